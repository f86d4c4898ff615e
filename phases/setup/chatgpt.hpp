// ChatGPT's Deep Research set-up by the page's own controls: read the composer first and never
// press the tool when Deep Research is already on (a second press adds a second Deep
// Research), else open the composer's tools menu, press the Deep Research row once and verify.
// With `allow_model_pick` (the initial phase-2 set-up only) it then runs the effort-tier
// picker, whose verdict never changes the result.
#pragma once

#include <asio.hpp>

#include <string>
#include <vector>

#include "cdp/page.hpp"

namespace zv::phases {

// The tools-menu buttons, tried in this order.
extern const std::vector<std::string> _CHATGPT_TOOLS_MENU_SELECTORS;
// No argument: up to 30 {role, text, aria, testid, cls} of the shown menu rows, buttons, links
// and list items, for the log when no tool row could be pressed.
extern const std::string _CHATGPT_TOOLS_MENU_DUMP_JS;

// True when Deep Research is on (found on, or switched on and verified). Raises only a
// cancellation; every branch logs one line tagged "[setup_chatgpt_dr]".
asio::awaitable<bool> setup_chatgpt_dr(cdp::PagePtr page, bool allow_model_pick = false);

// The effort-tier picker on the phase-2 composer ("already", "selected", "no_target",
// "unverified" or "unsure" when it raised), with a shadow observation of
// "chatgpt.select_model" when the self-healing plug-in is on. Raises only a cancellation.
asio::awaitable<std::string> _chatgpt_p2_effort_tier(cdp::PagePtr page);

// Fills the "chatgpt" entry of the set-up table (phases/hv/setup_table.hpp).
void _register_chatgpt_setup();

}  // namespace zv::phases
