// Claude's Deep Research set-up by the page's own controls: the composer on its Chat segment,
// the model of the policy's family (kept when the trigger already shows it, else the highest
// row offered, with a periodic look for a newer one), Effort on Max and the Thinking switch as
// the policy asks, then the Research tool of the composer's tools menu. The model and the
// Research tool decide the result; effort and thinking misses only warn, for the computer-use
// validation that runs afterwards to repair.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cdp/page.hpp"

namespace zv::phases {

// The tools-menu buttons, tried in this order.
extern const std::vector<std::string> _CLAUDE_TOOLS_MENU_SELECTORS;
// The composer inputs clicked at the end, tried in this order.
extern const std::vector<std::string> _CLAUDE_COMPOSER_INPUT_SELECTORS;

// Set the first time the model-check stamp could not be stored, so that its warning appears at
// most once per process. Loop thread only.
extern bool _PROBE_STAMP_WARNED;
// Clears it (tests only).
void _reset_probe_stamp_warned_for_tests();

// True when a model label was kept or picked and the Research tool was found. `pin_model`
// picks that version exactly (older rows when it is not offered), `step_below` the highest
// strictly below it; `allow_probe` permits the periodic model-menu check. Writes
// `_P2_PICKED_VERSION["claude"]` and `_P2_THINKING_STATE["claude"]` on every path that reaches
// the tools menu; the version entry is removed at entry. Raises only a cancellation; every line
// is tagged "[setup_claude_dr]".
asio::awaitable<bool> setup_claude_dr(cdp::PagePtr page, std::optional<double> pin_model = std::nullopt,
                                      std::optional<double> step_below = std::nullopt,
                                      bool allow_probe = false);

// Fills the "claude" entry of the set-up table (phases/hv/setup_table.hpp).
void _register_claude_setup();

}  // namespace zv::phases
