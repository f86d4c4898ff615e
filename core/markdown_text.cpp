/*
 * Turns Markdown into plain text one line at a time. `markdown_plain_text` walks the lines and
 * holds the only state that crosses them, the open code block; `fence_of` tells it where a block
 * opens or closes. Lines outside a block go to `inline_text`, a left-to-right scan that asks
 * `autolink_at` and `link_at` whether a construct starts at the current offset. Those two answer
 * with the offset to go on from, or with nothing, and then the character is copied as it stands.
 */
#include "core/markdown_text.hpp"

#include <optional>

namespace zv::core {

namespace {

// The four ranges cover ASCII punctuation. Bytes of a multi-byte UTF-8 character fall outside
// them, so a backslash before one stays in the text.
bool is_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string inline_text(std::string_view s);

// An autolink `<scheme:…>` at `at`: the address and the offset after its ">".
std::optional<std::pair<std::string, size_t>> autolink_at(std::string_view s, size_t at) {
  size_t i = at + 1;
  if (i >= s.size() || !is_alpha(s[i])) return std::nullopt;
  const size_t scheme_from = i;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '.' ||
                          s[i] == '-'))
    ++i;
  const size_t scheme = i - scheme_from;
  // `<div>` fails here because no colon follows its letters, and `<b:c>` because its scheme has
  // one character; both stay as written.
  if (scheme < 2 || scheme > 32 || i >= s.size() || s[i] != ':') return std::nullopt;
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (s[i] == '>') return std::make_pair(std::string(s.substr(at + 1, i - at - 1)), i + 1);
    if (u <= 0x20 || s[i] == '<') return std::nullopt;
  }
  return std::nullopt;
}

struct Link {
  std::string_view text;  // as written
  std::string address;    // escapes removed
  size_t end = 0;         // the offset after its ")"
};

// A link `[text](address "title")` opening at `at` (a "[").
std::optional<Link> link_at(std::string_view s, size_t at) {
  size_t j = at + 1;
  // Brackets nest, so `[a [b] c](u)` ends its text at the second `]`; an escaped bracket is jumped
  // over and does not count.
  int depth = 1;
  while (j < s.size()) {
    if (s[j] == '\\' && j + 1 < s.size()) {
      j += 2;
      continue;
    }
    if (s[j] == '[') ++depth;
    if (s[j] == ']' && --depth == 0) break;
    ++j;
  }
  if (j >= s.size() || j + 1 >= s.size() || s[j + 1] != '(') return std::nullopt;
  Link link;
  // This is a view into `s`, so a `Link` must not outlive the line it was read from.
  link.text = s.substr(at + 1, j - at - 1);
  size_t k = j + 2;
  while (k < s.size() && is_space(s[k])) ++k;
  // Between angle brackets the address may hold spaces and unpaired parentheses, which would end
  // the bare form below.
  if (k < s.size() && s[k] == '<') {
    for (++k;; ++k) {
      if (k >= s.size() || s[k] == '<') return std::nullopt;
      if (s[k] == '\\' && k + 1 < s.size() && is_punct(s[k + 1])) {
        link.address += s[++k];
        continue;
      }
      if (s[k] == '>') break;
      link.address += s[k];
    }
    ++k;
  } else {
    // Counts the parentheses open inside a bare address. In `[x](a_(b))` the first `)` finds 1 and
    // is kept, the second finds 0 and ends the address as `a_(b)`.
    int parens = 0;
    for (; k < s.size(); ++k) {
      const char c = s[k];
      if (c == '\\' && k + 1 < s.size() && is_punct(s[k + 1])) {
        link.address += s[++k];
        continue;
      }
      if (static_cast<unsigned char>(c) <= 0x20) break;
      if (c == '(') ++parens;
      if (c == ')' && parens-- == 0) break;
      link.address += c;
    }
  }
  while (k < s.size() && is_space(s[k])) ++k;
  // A title is only checked for its closing mark and then dropped; an unclosed one means there is
  // no link here.
  if (k < s.size() && (s[k] == '"' || s[k] == '\'' || s[k] == '(')) {
    const char close = s[k] == '(' ? ')' : s[k];
    for (++k; k < s.size() && s[k] != close; ++k)
      if (s[k] == '\\') ++k;
    if (k >= s.size()) return std::nullopt;
    ++k;
    while (k < s.size() && is_space(s[k])) ++k;
  }
  if (k >= s.size() || s[k] != ')') return std::nullopt;
  link.end = k + 1;
  return link;
}

std::string inline_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size() && is_punct(s[i + 1])) {
        out += s[i + 1];
        i += 2;
      } else if (i + 1 == s.size()) {
        ++i;  // a hard line break
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    if (c == '`') {
      size_t run = 0;
      while (i + run < s.size() && s[i + run] == '`') ++run;
      // The closer is a run of exactly as many backticks.
      size_t close = i + run;
      // An opener of two backticks passes over a single one inside the code and stops at the next
      // pair. Skipping a whole run of `n` keeps part of a longer run from matching.
      for (;;) {
        close = s.find('`', close);
        if (close == std::string_view::npos) break;
        size_t n = 0;
        while (close + n < s.size() && s[close + n] == '`') ++n;
        if (n == run) break;
        close += n;
      }
      if (close == std::string_view::npos) {
        // With no closer the whole run is copied at once, otherwise its later backticks would be
        // tried as shorter openers.
        out.append(s.substr(i, run));
        i += run;
        continue;
      }
      std::string_view code = s.substr(i + run, close - i - run);
      // One space comes off each end, which lets code begin or end with a backtick; a span of
      // nothing but spaces keeps them all.
      if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
          code.find_first_not_of(' ') != std::string_view::npos)
        code = code.substr(1, code.size() - 2);
      out.append(code);
      i = close + run;
      continue;
    }
    if (c == '<') {
      if (auto a = autolink_at(s, i)) {
        out += a->first;
        i = a->second;
        continue;
      }
    } else if (c == '[') {
      if (auto link = link_at(s, i)) {
        // The text may hold escapes or code of its own, so it is read by the same rules before it
        // is compared with the address. It is shorter than `s`, so the recursion ends.
        const std::string text = inline_text(link->text);
        if (text.empty() || text == link->address) {
          out += link->address;
        } else if (link->address.empty()) {
          out += text;
        } else {
          out += text + " (" + link->address + ")";
        }
        i = link->end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// The fence that opens or closes a code block on this line ("```" or "~~~" and longer),
// after the line's quote markers, a list marker and indentation.
std::optional<std::pair<char, size_t>> fence_of(std::string_view line) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (is_space(line[i]) || line[i] == '>')) ++i;
    size_t d = i;
    while (d < line.size() && is_digit(line[d])) ++d;
    if (i < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+') &&
        i + 1 < line.size() && line[i + 1] == ' ') {
      i += 2;
      continue;
    }
    // In `> 1. ~~~` the quote mark goes first, then the list number, and the next pass stops at
    // the tildes with a run of 3.
    if (d > i && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') && line[d + 1] == ' ') {
      i = d + 2;
      continue;
    }
    break;
  }
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == line[i]) ++n;
  if (n < 3) return std::nullopt;
  return std::make_pair(line[i], n);
}

}  // namespace

std::string markdown_plain_text(std::string_view md) {
  std::string out;
  out.reserve(md.size());
  char fence_char = 0;  // the open code block's fence character; 0 outside one
  size_t fence_len = 0;
  size_t at = 0;
  for (;;) {
    size_t end = md.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = md.size();
    const std::string_view line = md.substr(at, end - at);
    if (fence_char != 0) {
      out.append(line);
      auto f = fence_of(line);
      // A block opened with four backticks is not closed by three, nor by tildes, so a shorter
      // fence shown inside it stays content.
      if (f && f->first == fence_char && f->second >= fence_len) fence_char = 0;
    } else if (auto f = fence_of(line)) {
      out.append(line);
      fence_char = f->first;
      fence_len = f->second;
    } else {
      out += inline_text(line);
    }
    if (last) break;
    // Written only between lines, so a final newline is neither added nor lost.
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace zv::core
