#include "plugins/mendrel/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "plugins/mendrel/unicode_tables.hpp"

namespace zv::mendrel {

namespace {

bool in_ranges(const ucd::Range* r, std::size_t n, char32_t c) {
  const ucd::Range* end = r + n;
  auto it = std::upper_bound(r, end, c, [](char32_t v, const ucd::Range& x) { return v < x.first; });
  if (it == r) return false;
  --it;
  return c >= it->first && c <= it->last;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const ucd::CaseMap* end = ucd::kLower + ucd::kLowerCount;
  auto it = std::lower_bound(ucd::kLower, end, c,
                             [](const ucd::CaseMap& x, char32_t v) { return x.from < v; });
  if (it != end && it->from == c) return it->to;
  return c;
}

bool is_cased(char32_t c) { return in_ranges(ucd::kCased, ucd::kCasedCount, c); }
bool is_case_ignorable(char32_t c) {
  return in_ranges(ucd::kCaseIgnorable, ucd::kCaseIgnorableCount, c);
}

// The final-sigma context: a cased letter before (looking through case-ignorable ones) and
// none after.
bool final_sigma(const std::u32string& s, std::size_t i) {
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (is_case_ignorable(s[j])) continue;
    before = is_cased(s[j]);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (is_case_ignorable(s[j])) continue;
    return !is_cased(s[j]);
  }
  return true;
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One code point from `s` at `i` (advanced); false at an invalid sequence (`i` then moves one).
bool next_cp(std::string_view s, std::size_t& i, char32_t& c) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  int n = 0;
  if (b < 0x80) {
    c = b;
    ++i;
    return true;
  }
  if (b >= 0xC2 && b <= 0xDF) n = 1, c = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 2, c = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 3, c = b & 0x07;
  else {
    c = b;
    ++i;
    return false;
  }
  if (i + n >= s.size()) {
    c = b;
    ++i;
    return false;
  }
  char32_t v = c;
  for (int k = 1; k <= n; ++k) {
    unsigned char x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) {
      c = b;
      ++i;
      return false;
    }
    v = (v << 6) | (x & 0x3F);
  }
  static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    c = b;
    ++i;
    return false;
  }
  c = v;
  i += n + 1;
  return true;
}

}  // namespace

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    next_cp(s, i, c);
    out += c;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) put_utf8(out, c);
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t c;
  while (i < s.size())
    if (!next_cp(s, i, c)) return false;
  return true;
}

bool is_unicode_space(char32_t c) {
  return std::find(ucd::kWhiteSpace, ucd::kWhiteSpace + ucd::kWhiteSpaceCount, c) !=
         ucd::kWhiteSpace + ucd::kWhiteSpaceCount;
}

std::string lower_unicode(std::string_view s) {
  std::u32string in = decode_utf8(s);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == 0x130) {
      out += U'i';
      out += char32_t(0x307);
    } else if (c == 0x3A3) {
      out += final_sigma(in, i) ? char32_t(0x3C2) : char32_t(0x3C3);
    } else {
      out += simple_lower(c);
    }
  }
  return encode_utf8(out);
}

std::string _norm(std::string_view s) {
  if (s.empty()) return "";
  std::u32string in = decode_utf8(s);
  std::u32string joined;
  bool pending = false;
  for (char32_t c : in) {
    if (is_unicode_space(c)) {
      pending = !joined.empty();
      continue;
    }
    if (pending) joined += U' ';
    pending = false;
    joined += c;
  }
  return lower_unicode(encode_utf8(joined));
}

std::size_t codepoint_count(std::string_view s) { return decode_utf8(s).size(); }

std::size_t utf16_count(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : decode_utf8(s)) n += c >= 0x10000 ? 2 : 1;
  return n;
}

std::string utf16_prefix(std::string_view s, std::size_t n) {
  std::u32string out;
  std::size_t units = 0;
  for (char32_t c : decode_utf8(s)) {
    std::size_t w = c >= 0x10000 ? 2 : 1;
    if (units + w > n) break;
    units += w;
    out += c;
  }
  return encode_utf8(out);
}

double round_places(double v, int places) {
  if (!std::isfinite(v)) return v;
  // printf rounds the exact binary value, ties to even in the default rounding mode.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return std::strtod(buf, nullptr);
}

namespace {

std::string repr_text(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

}  // namespace

std::string repr(const Record& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return repr_text(v.get<std::string>());
  if (v.is_number_float()) return core::float_text(v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      out += repr(x);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += repr_text(it.key()) + ": " + repr(it.value());
    }
    return out + "}";
  }
  return v.dump();
}

}  // namespace zv::mendrel
