// The narrator's text-model call: one system instruction and one user message in, one short
// text out. Gemini is asked first; every Gemini failure but a rate limit falls back to Claude,
// and a switch to Claude is logged once per caller-owned error holder with the reason Gemini
// gave. Blocking and touching no loop state: callers run it through `run_blocking`. The alert
// copy reaches it through the `control::set_text_narrator` seam, which the module load fills.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/llm/gemini.hpp"
#include "core/record.hpp"

namespace zv::phases {

// Sent in place of a user message that is empty or only white space.
inline constexpr std::string_view kDefaultNarrationUserMsg =
    "Narrate the current pipeline moment in one present-tense sentence.";

// (answer, 200); ("", 429) when Gemini or Claude is rate limited; (none, 0) when no answer
// could be had; ("", 200) only when Claude answered with no text. An empty `gemini_key` or a
// false `use_gemini` leaves Gemini out. `err_holder` (used by one call at a time) keeps
// `gemini_downgrade_logged` and `last_vendor` ("gemini" or "haiku" after an answered call);
// without one nothing is logged. Never raises.
std::pair<std::optional<std::string>, int> _call_text_narrator(
    const std::string& system, const std::string& user_msg, const std::string& gemini_key,
    bool use_gemini = true, Record* err_holder = nullptr, int max_tokens = 200);

// Why Gemini refused a call (any status but 200 and 429), from the reply's error body: the
// message with its status and first detail reason, the field violations after it; the
// whitespace-collapsed body when there is no message; "(no error body)" when that is empty.
// Raises (llm::ReplyShapeError) only for a truthy "error" member that is not an object.
std::string _gemini_error_detail(const core::llm::GeminiReply& resp);

// Why a 200 reply carried no text: "finishReason=..." and "blockReason=...", or
// "no finishReason and no blockReason". Never raises.
std::string _gemini_empty_reason(const Record& payload);

// Puts `_call_text_narrator` into the alert copy's seam.
void install_text_narrator();

}  // namespace zv::phases
