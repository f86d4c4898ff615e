// The agent's own Retry after a research that failed in the page: when the assistant's answer
// says the research stopped or failed and offers Retry, Regenerate or Try again, one press
// of that control restarts it without a new chat.
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"

namespace zv::phases {

// No argument: {match, pressed} after pressing the first visible Retry, Regenerate or Try
// again control beside a research-failure message in the assistant area (never inside a
// sidebar, navigation or header), else null.
extern const std::string _INPAGE_RETRY_JS;

// Polls the page every 1.5 s until `max_wait_s` has passed; at the first failure message with
// its control, presses it once, logs "[<label>] In-page Retry auto-clicked: '<match>' (poll
// <n>)", emits "inpage_retry_clicked" and answers true; else false. Page errors are logged at
// DEBUG and never raised; a cancellation passes.
asio::awaitable<bool> _try_inpage_retry_on_research_fail(cdp::PagePtr page, std::string platform,
                                                         std::string label, double max_wait_s = 20);

}  // namespace zv::phases
