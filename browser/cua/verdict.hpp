// Reads the free-text answer of a computer-use diagnosis of a chat page ("Stop button: no.
// Response complete.") as one of two verdicts. It leans towards "generating": an affirmed
// stop or loading indicator and any doubt win over a completion phrase, and a text that
// matches nothing is "generating", because a false "complete" makes the caller take an
// unfinished answer while a false "generating" only keeps it polling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::browser {

// "complete" or "generating". Pure; an absent text counts as empty.
std::string _classify_completion_verdict(std::optional<std::string_view> cua_text);

}  // namespace zv::browser
