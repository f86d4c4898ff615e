// Text helpers of the plug-in (it links no core library): code-point counts and cuts of UTF-8
// text, white-space trimming, Base64, path escaping and the key mask.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::narrate {

// Bytes read as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string utf8_repaired(std::string_view bytes);
// The first `n` code points of UTF-8 text.
std::string first_chars(std::string_view text, size_t n);
// Unicode white space removed at both ends (the characters a text strip removes: the ASCII
// blanks and controls 0x09-0x0D and 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string trimmed(std::string_view text);
// Standard Base64 with padding, no line breaks.
std::string base64(std::string_view data);
// Every byte but letters, digits and "-._~" percent-encoded: one path segment.
std::string path_segment(std::string_view text);
// Every occurrence of `secret` replaced by "***".
std::string masked(std::string text, const std::string& secret);

// A decimal integer, surrounding white space allowed, an optional sign; no value otherwise
// (also when it does not fit).
std::optional<long long> parse_integer(std::string_view text);
// A decimal floating-point number ("8", "0.45", "1e3", "inf", "nan"), surrounding white space
// allowed; no value otherwise.
std::optional<double> parse_real(std::string_view text);

}  // namespace zv::narrate
