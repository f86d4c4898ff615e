// Text helpers of the plug-in: UTF-8 code points, Unicode white space and lower case, the
// comparison form of a label, a value's printed form and decimal rounding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

// The code points of UTF-8 text; an invalid byte stands for itself (U+0080..U+00FF).
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

bool is_unicode_space(char32_t c);
// Lower case by the full Unicode mapping, as a page script's toLowerCase gives it (U+0130 to
// "i" and a combining dot; a capital sigma at a word's end to the final form).
std::string lower_unicode(std::string_view s);

// A label's comparison form: split at runs of Unicode white space, joined by one space,
// lower-cased. Empty input gives "".
std::string _norm(std::string_view s);

// Number of code points, and of UTF-16 units.
std::size_t codepoint_count(std::string_view s);
std::size_t utf16_count(std::string_view s);
// The first `n` UTF-16 units of `s` (a surrogate pair cut in half keeps its first half out).
std::string utf16_prefix(std::string_view s, std::size_t n);

// `v` rounded to `places` decimals, exactly from the double's value, ties to the even digit.
double round_places(double v, int places);

// A value's printed form in a log line: text in single quotes, records as {'key': value}.
std::string repr(const Record& v);

}  // namespace zv::mendrel
