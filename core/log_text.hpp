// The two text forms values take inside log lines. Quoted: a text between single quotes
// (double quotes when it holds a single quote and no double quote), with backslashes, the
// quote, tab, line feed and carriage return escaped, and every character Python would not print
// (controls, format, surrogate, private-use and unassigned characters, line and paragraph
// separators, blanks other than the space) as \xNN, \uNNNN or \UNNNNNNNN; a missing value is
// None. The one home of this form: log lines and the env file's writer and reader use it. Plain: a
// text as it is, None, True/False, numbers in decimal, lists and records with their texts quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zv::core {

// 'it''s' -> "it's"; "a\nb" -> 'a\\nb'; no value -> None.
std::string quoted_form(std::optional<std::string_view> text);

// A value from outside (a document field) for a log line: the text as it is when it holds no
// control character (C0, DEL, C1), its quoted form otherwise, so a line feed or a terminal
// escape can neither break the line nor forge another. "gemini" -> "gemini";
// "a\nb" -> 'a\\nb'.
std::string shown_form(std::string_view text);

// The quoted form for a text and the plain form of a list or record item: texts quoted,
// null None, flags True/False, numbers in decimal, lists "[a, b]", records "{'k': v}".
std::string item_form(const Record& value);

// The plain form: a text as it is; every other value as `item_form` writes it.
std::string plain_form(const Record& value);

// JSON text with ", " between list items and ": " after keys, non-ASCII as itself.
std::string json_text(const Record& value);

}  // namespace zv::core
