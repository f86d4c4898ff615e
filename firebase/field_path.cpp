/*
 * Converts field paths between dotted text and segment lists. split_field_path walks the text once
 * with a small quoting state, and field_path_text quotes and escapes so that splitting its output
 * gives a non-empty path back unchanged.
 */
#include "firebase/field_path.hpp"

#include <stdexcept>

namespace zv::firebase {

namespace {

bool is_identifier(const std::string& s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

FieldPath split_field_path(std::string_view dotted) {
  FieldPath out;
  std::string cur;
  // was_quoted tells an explicit empty segment from a missing one, so "a.``" is accepted and "a."
  // throws.
  bool quoted = false, was_quoted = false;
  for (std::size_t i = 0; i < dotted.size(); ++i) {
    char c = dotted[i];
    if (quoted) {
      // The escaped character is taken as it is, so an escaped backtick does not end the segment.
      // A backslash as the very last character is kept, and the open quote then throws.
      if (c == '\\' && i + 1 < dotted.size()) {
        cur += dotted[++i];
      } else if (c == '`') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '`' && cur.empty()) {
      quoted = was_quoted = true;
    } else if (c == '.') {
      if (cur.empty() && !was_quoted)
        throw std::invalid_argument("empty segment in field path '" + std::string(dotted) + "'");
      out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is emptied before the next segment.
      cur.clear();
      was_quoted = false;
    } else {
      cur += c;
    }
  }
  if (quoted)
    throw std::invalid_argument("unclosed backtick in field path '" + std::string(dotted) + "'");
  if (cur.empty() && !was_quoted)
    throw std::invalid_argument("empty segment in field path '" + std::string(dotted) + "'");
  out.push_back(std::move(cur));
  return out;
}

std::string field_path_text(const FieldPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    const std::string& seg = path[i];
    if (is_identifier(seg)) {
      out += seg;
      continue;
    }
    out += '`';
    for (char c : seg) {
      if (c == '`' || c == '\\') out += '\\';
      out += c;
    }
    out += '`';
  }
  return out;
}

bool field_path_starts_with(const FieldPath& path, const FieldPath& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

}  // namespace zv::firebase
