#include "core/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zv::core {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits, then laid out as Python's repr does: positional for
  // exponents from -4 to 15, scientific otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp >= -5 + 1 && exp < 16) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(point)) + "." +
            digits.substr(static_cast<size_t>(point));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  }
  return neg ? "-" + out : out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes read as U+FFFD, one byte each.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void put_u(std::string& out, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

void put_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default: break;
    }
    if (b < 0x20) {
      put_u(out, b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (!ascii) {
      if (cp == 0xFFFD && i - start == 1)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.substr(start, i - start));
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      put_u(out, 0xD800 + static_cast<unsigned>(cp >> 10));
      put_u(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
      put_u(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

struct Style {
  int indent;  // < 0: one line
  const char* item_sep;
  const char* key_sep;
  bool ascii;
};

void put(std::string& out, const Record& v, const Style& st, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(st.indent * d), ' ');
  };
  switch (v.type()) {
    case Record::value_t::null: out += "null"; return;
    case Record::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Record::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Record::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Record::value_t::number_float: out += float_text(v.get<double>()); return;
    case Record::value_t::string:
      put_string(out, v.get_ref<const std::string&>(), st.ascii);
      return;
    case Record::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += st.item_sep;
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        put(out, item, st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case Record::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += st.item_sep;
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        put_string(out, key, st.ascii);
        out += st.key_sep;
        put(out, item, st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out += '}';
      return;
    }
    case Record::value_t::binary:
    case Record::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string dumps(const Record& value) {
  std::string out;
  put(out, value, {-1, ", ", ": ", true}, 0);
  return out;
}

std::string dumps_indented(const Record& value, int indent, bool ascii) {
  std::string out;
  put(out, value, {indent, ",", ": ", ascii}, 0);
  return out;
}

std::string dumps_compact(const Record& value) {
  std::string out;
  put(out, value, {-1, ",", ":", false}, 0);
  return out;
}

std::optional<Record> parse_record(std::string_view text) {
  auto r = Record::parse(text.begin(), text.end(), nullptr, false);
  if (r.is_discarded()) return std::nullopt;
  return r;
}

bool truthy(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null:
    case Record::value_t::discarded: return false;
    case Record::value_t::boolean: return value.get<bool>();
    case Record::value_t::number_integer: return value.get<long long>() != 0;
    case Record::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Record::value_t::number_float: return value.get<double>() != 0.0;
    case Record::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Record::value_t::binary: return !value.get_binary().empty();
    case Record::value_t::array:
    case Record::value_t::object: return !value.empty();
  }
  return true;
}

bool truthy(const Record& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && truthy(*it);
}

}  // namespace zv::core
