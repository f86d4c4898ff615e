// A visible cue of the agent being polled: the latest response on its tab is selected as text
// and the page's selection is cleared again 900 ms later by a timer in the page. One page-script
// evaluation; every failure is silent.
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>

#include "cdp/page.hpp"

namespace zv::browser {

// The response selector list of a display name ("ChatGPT", "Gemini", "Claude", exactly); any
// other name gets the generic list.
std::string_view _spotlight_selectors(std::string_view agent_name);

// Selects the last matching response that is more than 18 px high and near the viewport (the
// last match when none is), then clears the selection 900 ms later. Nothing for an absent page.
asio::awaitable<void> _spotlight_latest_response(cdp::PagePtr page, std::string agent_name);

}  // namespace zv::browser
