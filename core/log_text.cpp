/*
 * Renders texts and Record values as single strings for log lines, in a Python-like form and in a
 * JSON form. `quoted_form` does the escaping; `shown_form` calls it only for texts with control
 * characters, and `item_form` for each string and object key it meets. `item_form` and `json_text`
 * call themselves for nested values, while `plain_form` differs from `item_form` only for a string
 * at the top. The functions share no mutable state.
 */
#include "core/log_text.hpp"

#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace {

// Python's printable rule: not a control, format, surrogate, private-use or unassigned
// character, not a line or paragraph separator, and no blank but the space.
bool is_printable(std::string_view one_char) {
  // The lookahead takes the plain space out of the blanks, so " " is printable while U+00A0 is
  // not. The expression is built once, on the first call.
  static const Regex re(R"(\A(?:[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Zl}\p{Zp}]|(?! )\p{Zs})\z)");
  return !re.full_match(one_char);
}

}  // namespace

std::string shown_form(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where `char` is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 0x20 without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls are the byte 0xC2 followed by 0x80 to 0x9F: U+0085 is C2 85, while
    // C2 A0 is U+00A0 and does not count here. The length test comes first, so a text ending in
    // 0xC2 is not read past its end.
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return quoted_form(text);
  }
  return std::string(text);
}

std::string quoted_form(std::optional<std::string_view> text) {
  if (!text) return "None";
  std::string_view s = *text;
  // Double quotes are chosen only when they save escaping. A text with both kinds, a'b"c, stays in
  // single quotes and becomes 'a\'b"c'.
  const char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos)
                     ? '"'
                     : '\'';
  std::string out(1, q);
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    auto cp = utf8_next(s, i);
    if (!cp) {  // a stray byte stays visible instead of breaking the line
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      // Steps over exactly one byte, wherever `utf8_next` left `i`, so decoding resumes at the
      // next byte and the loop moves on.
      i = start + 1;
      continue;
    }
    // Escaped so that a backslash followed by "n" in the text cannot be mistaken for a line feed.
    if (*cp == '\\') {
      out += "\\\\";
    } else if (*cp == static_cast<char32_t>(q)) {
      out += '\\';
      out += q;
    } else if (*cp == '\n') {
      out += "\\n";
    } else if (*cp == '\r') {
      out += "\\r";
    } else if (*cp == '\t') {
      out += "\\t";
    } else if (!is_printable(s.substr(start, i - start))) {
      const auto v = static_cast<unsigned>(*cp);
      out += v < 0x100     ? fmt::format("\\x{:02x}", v)
             : v < 0x10000 ? fmt::format("\\u{:04x}", v)
                           : fmt::format("\\U{:08x}", v);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += q;
  return out;
}

std::string item_form(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null: return "None";
    case Record::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Record::value_t::string: return quoted_form(value.get_ref<const std::string&>());
    case Record::value_t::number_integer: return std::to_string(value.get<long long>());
    // Kept apart from the signed case because values above the `long long` maximum would not fit
    // there.
    case Record::value_t::number_unsigned: return std::to_string(value.get<unsigned long long>());
    case Record::value_t::number_float: return float_text(value.get<double>());
    case Record::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += item_form(item);
      }
      return out + "]";
    }
    case Record::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quoted_form(it.key()) + ": " + item_form(it.value());
      }
      return out + "}";
    }
    default: return "None";
  }
}

// Only a string at the top stays bare: "a" gives a, but ["a"] gives ['a']. Its control characters
// pass through unescaped, unlike in `shown_form`.
std::string plain_form(const Record& value) {
  if (value.is_string()) return value.get<std::string>();
  return item_form(value);
}

// Walks lists and objects itself because a compact `dump` puts no space after separators: it would
// write {"a":[1,2]} where this gives {"a": [1, 2]}.
std::string json_text(const Record& value) {
  switch (value.type()) {
    case Record::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += json_text(item);
      }
      return out + "]";
    }
    case Record::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key is wrapped in a Record so that `dump` quotes and escapes it. With the `replace`
        // handler, invalid UTF-8 becomes U+FFFD instead of throwing.
        out += Record(it.key()).dump(-1, ' ', false, Record::error_handler_t::replace) + ": " +
               json_text(it.value());
      }
      return out + "}";
    }
    case Record::value_t::number_float: return float_text(value.get<double>());
    default: return value.dump(-1, ' ', false, Record::error_handler_t::replace);
  }
}

}  // namespace zv::core
