// Whether a platform's Deep Research mode is on in an agent's tab, read without touching it:
// "on", "off" (only on a positive reading of the off state) or "unknown".
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "cdp/page.hpp"

namespace zv::phases {

// One page-script read by platform key (any case): ChatGPT's composer probe, Gemini's
// placeholder, Claude's model family together with its Research tool (never "off"). Another
// key reads nothing and answers "unknown"; a failed read logs one INFO line and answers
// "unknown". Raises only a cancellation.
asio::awaitable<std::string> _dr_outcome_state(cdp::PagePtr page, std::optional<std::string> platform);

}  // namespace zv::phases
