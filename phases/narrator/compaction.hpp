// Event compaction for narration: one pipeline event as one short line of text for the
// narrator's prompts, with a fixed set of data keys, capped values, the source hosts of link
// and progress events, and chat-thread chrome scrubbed from the free-text values.
#pragma once

#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zv::phases {

// A speaker label at the start of a text ("You said:", "Claude responded."), and a text that is
// nothing but chrome (a speaker label, "brief.md", "skip to content", "new chat").
extern const char* const _NARR_NOISE_PREFIX_RE;
extern const char* const _NARR_NOISE_LINE_RE;

// `s` trimmed, without one leading speaker label; "" for a value that is not a text, a blank
// text or one that is all chrome.
std::string _scrub_for_narrator(const Record& s);
std::string _scrub_for_narrator(std::string_view s);

// "type ph=N | agent=a | key=value | ... | host=h | label=l" (or "hosts=a,b"). Reads the record
// and changes nothing.
std::string _compact_event_for_narration(const Record& e);

}  // namespace zv::phases
