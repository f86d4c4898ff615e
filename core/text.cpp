/*
 * Trims, splits, counts and cuts UTF-8 text by code point, not by byte. The walker each() passes
 * decoded code points with their byte offsets to a callback, and the white-space, line, count and
 * cut functions are built on it; they accept broken input, taking a bad byte as one U+FFFD.
 * utf8_next() is a separate, stricter decoder that reports bad input to its caller. Results are
 * new strings, not views into the argument.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cctype>

namespace zv::core {

namespace {

// Length of the UTF-8 sequence at s[i] when it is well formed, else 0.
size_t seq_len(std::string_view s, size_t i) {
  // Checks the range of the lead byte and the form of the bytes after it, no more: E0 80 80 passes
  // with length 3 though it is overlong. valid_utf8() makes the remaining checks itself.
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80                  ? 1
               : (b >= 0xC2 && b < 0xE0) ? 2
               : (b >= 0xE0 && b < 0xF0) ? 3
               : (b >= 0xF0 && b < 0xF5) ? 4
                                         : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return len;
}

// Needs the nonzero length that seq_len() gave for the same position. C3 A9 starts as 3 and
// becomes 0xE9.
char32_t decode(std::string_view s, size_t i, size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Walks code points: calls f(begin, len, cp); invalid bytes come as one byte with U+FFFD.
template <class F>
void each(std::string_view s, F&& f) {
  // The callback returns false to stop the walk. An invalid byte still advances by one, so the
  // loop ends on any input.
  for (size_t i = 0; i < s.size();) {
    size_t len = seq_len(s, i);
    char32_t cp = len ? decode(s, i, len) : 0xFFFD;
    if (!len) len = 1;
    if (!f(i, len, cp)) return;
    i += len;
  }
}

std::pair<size_t, size_t> strip_span(std::string_view s, std::string_view chars, bool left,
                                     bool right) {
  size_t b = 0, e = s.size();
  // This branch compares single bytes, which is why the set must be ASCII: a longer character in
  // it could match part of another one and cut through it.
  if (!chars.empty()) {
    if (left)
      while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
    if (right)
      while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
    return {b, e};
  }
  if (left) {
    // Stays at the end when no other character is found, so text of white space alone gives an
    // empty span.
    b = s.size();
    each(s, [&](size_t at, size_t, char32_t cp) {
      if (is_space(cp)) return true;
      b = at;
      return false;
    });
  }
  if (right) {
    // The walk only goes forward, so the right end is found by remembering where the last
    // non-space character ended. Starting from b keeps the end from falling before the beginning.
    size_t last_end = b;
    each(s.substr(0, e), [&](size_t at, size_t len, char32_t cp) {
      if (at >= b && !is_space(cp)) last_end = at + len;
      return true;
    });
    e = std::max(b, last_end);
  }
  return {b, e};
}

}  // namespace

std::string strip(std::string_view s, std::string_view chars) {
  auto [b, e] = strip_span(s, chars, true, true);
  return std::string(s.substr(b, e - b));
}
std::string lstrip(std::string_view s, std::string_view chars) {
  auto [b, e] = strip_span(s, chars, true, false);
  return std::string(s.substr(b, e - b));
}
std::string rstrip(std::string_view s, std::string_view chars) {
  auto [b, e] = strip_span(s, chars, false, true);
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Makes \r\n one break. In "a\r\nb" the \r emits "a" and moves start to 2; the \n then only
  // moves start to 3, and "b" follows after the walk.
  bool skip_lf = false;
  each(s, [&](size_t at, size_t len, char32_t cp) {
    if (skip_lf) {
      skip_lf = false;
      if (cp == '\n') {
        start = at + len;
        return true;
      }
    }
    if (is_line_break(cp)) {
      out.emplace_back(s.substr(start, at - start));
      start = at + len;
      skip_lf = cp == '\r';
    }
    return true;
  });
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  size_t start = std::string_view::npos;
  each(s, [&](size_t at, size_t, char32_t cp) {
    if (is_space(cp)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    return true;
  });
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  each(s, [&](size_t, size_t, char32_t) {
    ++n;
    return true;
  });
  return n;
}

std::string cut_chars(std::string_view s, size_t n) {
  size_t seen = 0, end = 0;
  each(s, [&](size_t at, size_t len, char32_t) {
    // Tested before counting, so n = 0 gives an empty string. The end moves by whole sequences and
    // never splits one: "aéb" cut to 2 is three bytes long.
    if (seen == n) return false;
    ++seen;
    end = at + len;
    return true;
  });
  return std::string(s.substr(0, end));
}

std::string short_id(std::string_view id) { return cut_chars(id, 8); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // from 0x80 up can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string title_case(std::string_view s) {
  std::string out(s);
  bool in_word = false;
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    // Digits and punctuation close a word, so "3d" becomes "3D". The lead byte of a non-ASCII
    // letter opens one, so "éA" becomes "éa".
    if (std::isalpha(u)) {
      c = static_cast<char>(in_word ? std::tolower(u) : std::toupper(u));
      in_word = true;
    } else if (u >= 0x80) {
      // A byte of a non-ASCII code point: part of the run of letters.
      if ((u & 0xC0) == 0xC0) in_word = true;
    } else {
      in_word = false;
    }
  }
  return out;
}

// The caller must keep i below s.size(), as the first byte is read without a check.
std::optional<char32_t> utf8_next(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = 0;
  // min is the smallest value that needs the chosen length. C0 80 decodes to 0, which is below
  // 0x80, and is refused as overlong.
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

size_t invalid_utf8_at(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    if (!utf8_next(s, i)) return at;
  }
  return std::string_view::npos;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = seq_len(s, i);
    if (len) {
      char32_t cp = decode(s, i, len);
      // Two-byte forms need no check here, since seq_len() already refuses the leads C0 and C1.
      bool bad = (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                 (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
      if (!bad) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
    }
    // Moves on by one byte, not by the whole sequence: the surrogate ED A0 80 becomes three
    // replacement characters.
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
}

}  // namespace zv::core
