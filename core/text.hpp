// Text helpers that behave like the Python string operations our formats were defined with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

// White space as str.strip() knows it (ASCII and Unicode spaces) when `chars` is empty;
// otherwise strips the given ASCII characters.
std::string strip(std::string_view s, std::string_view chars = {});
std::string lstrip(std::string_view s, std::string_view chars = {});
std::string rstrip(std::string_view s, std::string_view chars = {});

// str.splitlines(): \n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028 and U+2029 end lines;
// no empty last piece for a trailing break.
std::vector<std::string> splitlines(std::string_view s);

// str.split() with no separator: runs of white space separate, none at the ends.
std::vector<std::string> split_whitespace(std::string_view s);

// Number of code points in UTF-8 text.
size_t char_count(std::string_view s);

// The first `n` code points (s[:n] on a Python string).
std::string cut_chars(std::string_view s, size_t n);

// Ids in log lines: the first 8 characters.
std::string short_id(std::string_view id);

std::string to_lower_ascii(std::string_view s);

// Title case: in each run of letters the first is upper-cased and the rest lower-cased
// ("youtube" -> "Youtube", "my-agent2x" -> "My-Agent2X"). Case changes apply to ASCII
// letters; other code points count as letters and are kept as they are.
std::string title_case(std::string_view s);

// Decodes the code point at byte `i` (strict UTF-8: no overlong forms, no surrogates) and
// advances `i` past it; no value (and `i` unchanged) for an invalid sequence.
std::optional<char32_t> utf8_next(std::string_view s, size_t& i);

// Byte offset of the first invalid UTF-8 sequence, or npos.
size_t invalid_utf8_at(std::string_view s);

// The text with invalid UTF-8 bytes replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

}  // namespace zv::core
