// Gemini right after its brief: whether the deep research really started (or already ended),
// whether Gemini only acknowledged the brief and stalled, the escalating nudges for that stall,
// and the Start research button scripts. Every reading is one page-script evaluation of the
// body's rendered text (its first 8000 characters), cheap enough for every poll tick, and a
// failed read never reports a start or a stall.
#pragma once

#include <asio.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "cdp/page.hpp"
#include "core/regex.hpp"

namespace zv::browser::gemini {

// The patterns searched in the page-text sample (caseless, UTF): an acknowledgement of the
// brief, the running-research card ("Researching 12 websites") and the completion line.
const core::Regex& _GEMINI_KICKOFF_ACK_RE();
const core::Regex& _GEMINI_RESEARCH_CARD_RE();
const core::Regex& _GEMINI_COMPLETION_RE();

// The nudges, in order of escalation.
inline constexpr std::array<std::string_view, 3> _GEMINI_KICKOFF_NUDGES = {
    "Please proceed with the deep research now.", "Are you researching?", "Done?"};

// The Start research button test, as the body of a page script: buttons and role="button"
// elements in document order whose text or aria-label holds "start research", enabled (neither
// disabled nor aria-disabled "true") and at least 8 x 8 pixels.
extern const std::string _GEMINI_START_PREDICATE_JS;
// No-argument page scripts built from that body: the first passing button clicked (true), or
// only found (true); false when none passes.
extern const std::string _GEMINI_CLICK_START_JS;
extern const std::string _GEMINI_START_PRESENT_JS;

// The two scripts evaluated in `page`; raise what the evaluation raises.
asio::awaitable<bool> _gemini_click_start(cdp::PagePtr page);
asio::awaitable<bool> _gemini_start_present(cdp::PagePtr page);

// The page-text sample: the body's rendered text cut to 8000 characters. Raises what the
// evaluation raises.
asio::awaitable<std::string> _gemini_page_sample(cdp::PagePtr page);

// The research card or the completion line is in the sample; false when the page cannot be read.
asio::awaitable<bool> _gemini_research_started(cdp::PagePtr page);

// (pending, reason): (true, "ack-no-card") when Gemini acknowledged without a research card or
// completion; otherwise false with "evaluate-failed", "empty-body", "completion-present",
// "card-present" or "no-ack-yet".
asio::awaitable<std::pair<bool, std::string>> _gemini_kickoff_pending(cdp::PagePtr page);

// Sends the nudge of `attempt_idx` (clamped to the texts) as a follow-up; true when pasted and
// sent.
asio::awaitable<bool> _gemini_send_kickoff_nudge(cdp::PagePtr page, std::string label, long long attempt_idx);

}  // namespace zv::browser::gemini
