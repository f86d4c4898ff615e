// Claude's interactive question cards (one clarifying question at a time, numbered options, a
// "something else" row, often a pager such as "2 of 5", and Skip) hold its research back. The
// skipper clicks Skip until no card remains and counts a skip only when the card went away or
// its pager moved, so a caller that repeats it on every pass never loops on a stuck card.
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"

namespace zv::browser::claude {

// Page script taking one argument, `doClick`; returns {present, clicked, pager}: whether a
// question card's enabled, rendered Skip button was found (climbing at most 8 ancestors, never
// past one whose text exceeds 1500 characters), whether it was clicked, and the card's pager
// text ("" when it shows none).
extern const char* const _CLAUDE_QUESTION_CARD_JS;

// At most `max_skips` passes of probe, click, 1.5 s and re-probe; the number of skips that took
// effect. Never raises but for a cancellation.
asio::awaitable<long long> _claude_skip_question_cards(cdp::PagePtr page, std::string label, long long max_skips = 6);

}  // namespace zv::browser::claude
