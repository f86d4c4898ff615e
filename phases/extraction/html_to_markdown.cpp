#include "phases/extraction/html_to_markdown.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "browser/extraction_hooks.hpp"
#include "core/text.hpp"

namespace zv::phases {

namespace {

// Only the nodes' own fields are read (no libxml2 call that hands back memory to free), so
// the library is reached through functions alone and can be opened on first use.
std::string_view name_of(const xmlNode* n) {
  return n->name ? std::string_view(reinterpret_cast<const char*>(n->name)) : std::string_view();
}

std::string attr(const xmlNode* n, std::string_view want) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    // The HTML parser lower-cases element and attribute names.
    if (!a->name || std::string_view(reinterpret_cast<const char*>(a->name)) != want) continue;
    std::string value;
    for (const xmlNode* c = a->children; c; c = c->next) {
      if (c->content) value += reinterpret_cast<const char*>(c->content);
    }
    return value;
  }
  return {};
}

bool is_dropped(std::string_view tag) {
  return tag == "img" || tag == "script" || tag == "style" || tag == "head" ||
         tag == "template";
}

bool is_block(std::string_view tag) {
  static constexpr std::string_view kBlocks[] = {
      "address", "article", "aside", "body", "center", "dd", "details", "dialog", "div", "dl",
      "dt", "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "html",
      "legend", "main", "nav", "section", "summary"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), tag) != std::end(kBlocks);
}

int heading_level(std::string_view tag) {
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return tag[1] - '0';
  return 0;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

// The text of a subtree, as `pre` and `code` show it: line breaks for `br`, dropped
// elements left out. Iterative.
std::string subtree_text(const xmlNode* root) {
  std::string out;
  std::vector<const xmlNode*> stack;
  for (const xmlNode* c = root->last; c; c = c->prev) stack.push_back(c);
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out += reinterpret_cast<const char*>(n->content);
    } else if (n->type == XML_ELEMENT_NODE) {
      const std::string_view tag = name_of(n);
      if (tag == "br") {
        out += '\n';
        continue;
      }
      if (is_dropped(tag)) continue;
      for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back(c);
    }
  }
  return out;
}

// The longest run of `ch` in `s`.
size_t longest_run(std::string_view s, char ch) {
  size_t best = 0, run = 0;
  for (char c : s) {
    run = c == ch ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::string code_language(const xmlNode* pre) {
  auto from_class = [](const std::string& cls) -> std::string {
    for (std::string_view prefix : {"language-", "lang-"}) {
      auto at = cls.find(prefix);
      if (at == std::string::npos) continue;
      at += prefix.size();
      auto end = at;
      while (end < cls.size() && !is_ascii_space(cls[end]) && cls[end] != '`') ++end;
      return cls.substr(at, end - at);
    }
    return {};
  };
  std::string lang = from_class(attr(pre, "class"));
  if (!lang.empty()) return lang;
  for (const xmlNode* c = pre->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && name_of(c) == "code") return from_class(attr(c, "class"));
  }
  return {};
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Whether `s` holds, from `at` (an "&"), what a Markdown reader takes for an entity reference:
// "&name;", "&#123;" or "&#x1F;".
bool entity_at(std::string_view s, size_t at) {
  size_t i = at + 1;
  auto run = [&](auto pred, size_t most) {
    const size_t from = i;
    while (i < s.size() && i - from < most && pred(s[i])) ++i;
    return i - from;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  size_t n = 0;
  if (i < s.size() && s[i] == '#') {
    ++i;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      ++i;
      n = run(hex, 6);
    } else {
      n = run(digit, 7);
    }
  } else if (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) {
    n = run(is_ascii_alnum, 32);
  }
  return n > 0 && i < s.size() && s[i] == ';';
}

// The characters that can start Markdown syntax anywhere in a line.
constexpr std::array<bool, 128> special_chars() {
  std::array<bool, 128> t{};
  for (char c : std::string_view("\\`*_~[]<&")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kMaySpecial = special_chars();

// Appends inline text (white space already collapsed) so that a reader gives back the same
// characters: backslashes before what would open emphasis, code, links, raw HTML, entities
// or strikethrough, and, when the text opens a line of its block (`line_start`), before what
// would make the line a heading, quote, list item, thematic break or setext underline.
// `prev` is the character before the text; `in_link` escapes "]" too.
void append_escaped(std::string& out, std::string_view s, bool line_start, char prev, bool in_link) {
  size_t i = 0;
  if (line_start && !s.empty()) {
    const char c = s[0];
    const char next = s.size() > 1 ? s[1] : ' ';
    if (c == '#') {
      size_t run = 0;
      while (run < s.size() && s[run] == '#') ++run;
      if (run <= 6 && (run == s.size() || s[run] == ' ')) out += '\\';
    } else if (c == '>' || (c == '+' && next == ' ') ||
               ((c == '-' || c == '=') && (next == ' ' || next == c))) {
      out += '\\';
    } else if (c >= '0' && c <= '9') {
      size_t d = 0;
      while (d < s.size() && d < 10 && s[d] >= '0' && s[d] <= '9') ++d;
      if (d <= 9 && d < s.size() && (s[d] == '.' || s[d] == ')') &&
          (d + 1 == s.size() || s[d + 1] == ' ')) {
        out.append(s.substr(0, d));
        out += '\\';
        i = d;
      }
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 128 || !kMaySpecial[u]) {
      out += c;
      continue;
    }
    bool escape = true;
    if (c == '_') {
      // Inside a word an underscore opens no emphasis.
      const char before = i > 0 ? s[i - 1] : prev;
      escape = !(is_ascii_alnum(before) && i + 1 < s.size() && is_ascii_alnum(s[i + 1]));
    } else if (c == ']') {
      escape = in_link;
    } else if (c == '<') {
      const char next = i + 1 < s.size() ? s[i + 1] : ' ';
      escape = std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!' ||
               next == '?';
    } else if (c == '&') {
      escape = entity_at(s, i);
    }
    if (escape) out += '\\';
    out += c;
  }
}

// A link destination as a reader gives it back: verbatim where it can stand bare, in angle
// brackets when it holds a space, a control character or "<" or ">" (or is empty), with
// backslashes before unbalanced parentheses and before what would read as an escape, and
// nothing that reads as an entity. Tabs and line ends are dropped, as browsers drop them
// from addresses.
std::string link_destination(std::string_view href) {
  std::string url;
  url.reserve(href.size());
  bool angle = false;
  int depth = 0;
  bool balanced = true;
  for (char c : href) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>') angle = true;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) balanced = false;
    url += c;
  }
  balanced = balanced && depth == 0;
  angle = angle || url.empty();
  std::string out;
  out.reserve(url.size() + 2);
  if (angle) out += '<';
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '&' && entity_at(url, i)) {
      // Not a backslash, which some readers take after the entity: the letter or digit that
      // makes it one, percent-encoded, which an address reads as the character itself.
      out += '&';
      if (url[i + 1] == '#') out += url[++i];
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto u = static_cast<unsigned char>(url[++i]);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
      continue;
    }
    const bool escape =
        (c == '\\' && i + 1 < url.size() && is_ascii_punct(url[i + 1])) ||
        (c == '\\' && i + 1 == url.size()) || (angle && (c == '<' || c == '>')) ||
        (!angle && !balanced && (c == '(' || c == ')'));
    if (escape) out += '\\';
    out += c;
  }
  if (angle) out += '>';
  return out;
}

struct Table {
  std::vector<std::vector<std::string>> rows;
  bool in_row = false;
};

struct List {
  bool ordered = false;
  long next = 1;
  int sep = 2;  // between its items: 1 for a tight list, 2 for a loose one
};

// Markdown can number a list from 0 to 999999999.
long list_start(const xmlNode* ol) {
  const std::string start = attr(ol, "start");
  if (start.empty()) return 1;
  try {
    return std::clamp(std::stol(start), 0L, 999999999L);
  } catch (const std::exception&) {
    return 1;  // a start that is not a number counts from 1
  }
}

// A list whose items hold paragraphs is loose: a reader wraps every item's text in a
// paragraph when items are apart by an empty line, and in none when they are not.
bool is_loose(const xmlNode* list) {
  for (const xmlNode* li = list->children; li; li = li->next) {
    if (li->type != XML_ELEMENT_NODE || name_of(li) != "li") continue;
    for (const xmlNode* c = li->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && name_of(c) == "p") return true;
    }
  }
  return false;
}

// Output with line prefixes (list continuation, quotes) and requested breaks that are
// written only when more content follows.
class Writer {
 public:
  Writer() { buffers_.emplace_back(); }

  // Asks for a line break (1) or an empty line (2) before the next content. Ignored right
  // after a list marker or quote marker: the first block of an item or quote starts on the
  // marker's line.
  void request_break(int n) {
    auto& b = cur();
    if (b.fresh) return;
    b.pending = std::max(b.pending, n);
    b.hard_breaks = 0;
  }

  // Content on the current line; at a line start the prefixes come first.
  void write(std::string_view s) {
    if (s.empty()) return;
    begin_content();
    cur().out += s;
  }

  // Inline text outside `pre`: white space collapsed, none at a line start; Markdown's
  // special characters escaped unless `escape` is false (markup of our own: code spans).
  void text(std::string_view raw, bool escape = true) {
    auto& b = cur();
    std::string s = collapse_spaces(raw);
    if (s.empty()) return;
    if (s.front() == ' ' && b.opened && b.pending == 0 && b.hard_breaks == 0) {
      // A space right inside an opener goes before it: "a<b> c</b>" is "a **c**".
      s.erase(0, 1);
      auto& out = b.out;
      if (b.opened_at > 0 && out[b.opened_at - 1] != ' ' && out[b.opened_at - 1] != '\n') {
        out.insert(b.opened_at, " ");
      }
    }
    if (!s.empty() && s.front() == ' ' &&
        (b.pending > 0 || b.hard_breaks > 0 || at_line_start() || ends_with_space())) {
      s.erase(0, 1);
    }
    if (s.empty()) return;
    if (!escape) {
      write(s);
      return;
    }
    const bool line_start =
        !b.cell && (b.fresh || b.pending > 0 || b.hard_breaks > 0 || at_line_start());
    begin_content();
    append_escaped(b.out, s, line_start, b.out.empty() ? '\n' : b.out.back(), links_ > 0);
  }

  // An inline opener ("**", "[") that the next text's leading space moves before.
  void open_inline(std::string_view opener) {
    write(opener);
    cur().opened = true;
    cur().opened_at = mark() - opener.size();
  }

  // A hard line break (`br`): a backslash at the line's end, written only when more inline
  // content follows on the block's next line; in a table cell, whose row is one line, the
  // element itself.
  void hard_break() {
    auto& b = cur();
    if (b.cell) {
      write("<br>");
      return;
    }
    if (b.fresh || b.pending > 0 || at_line_start()) return;
    ++b.hard_breaks;
  }

  // A line break inside the current block (code and table lines).
  void line_break() {
    flush_breaks();
    cur().out += '\n';
  }

  // Opens a list item or a quote: `marker` after the outer prefixes (on the current line
  // when it is itself a fresh marker's), `continuation` before each later line.
  void open_container(std::string_view marker, std::string continuation) {
    auto& b = cur();
    if (!b.fresh) {
      flush_breaks();
      if (!at_line_start()) b.out += '\n';
      b.out += b.prefix;
    }
    b.out += marker;
    b.hard_breaks = 0;
    b.opened = false;
    b.prefixes.push_back(std::move(continuation));
    rebuild_prefix();
    b.fresh = true;
  }

  // Closes the innermost list item or quote; `n` is the break before what follows.
  void close_container(int n) {
    auto& b = cur();
    if (!b.prefixes.empty()) b.prefixes.pop_back();
    rebuild_prefix();
    b.fresh = false;
    b.pending = n;
    b.hard_breaks = 0;
  }

  // The break before the next content becomes `n`, whatever the blocks inside asked for.
  void replace_break(int n) {
    auto& b = cur();
    if (b.fresh) return;
    b.pending = n;
    b.hard_breaks = 0;
  }

  bool fresh() const { return buffers_.back().fresh; }
  void restore_fresh(bool fresh) { cur().fresh = fresh; }
  void enter_link() { ++links_; }
  void leave_link() { --links_; }

  // Output into a buffer of its own (a table cell); `pop_buffer` gives it back.
  void push_cell() {
    buffers_.emplace_back();
    buffers_.back().cell = true;
  }
  std::string pop_cell() {
    std::string out = std::move(cur().out);
    buffers_.pop_back();
    return out;
  }

  size_t mark() const { return buffers_.back().out.size(); }
  // Drops what was written since `at` when it is only `opener` and spaces (an empty emphasis
  // or link, or one holding only white space, whose space moved before the opener or stayed
  // after it); one space stays where the text before does not already end in one.
  bool drop_if_only(size_t at, std::string_view opener) {
    auto& b = cur();
    auto& out = b.out;
    if (at > out.size()) return false;
    std::string rest;
    bool spaced = false;
    for (size_t i = at; i < out.size(); ++i) {
      if (out[i] == ' ') {
        spaced = true;
      } else {
        rest += out[i];
      }
    }
    if (rest != opener) return false;
    out.resize(at);
    b.opened = false;
    if (spaced && !out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    return true;
  }
  // Appends right after the last content, even when a break is pending; white space before
  // the closer moves after it.
  void close_inline(std::string_view s) {
    auto& out = cur().out;
    const bool spaced = !out.empty() && out.back() == ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += s;
    if (spaced) out += ' ';
  }
  // The character before the next content ("\n" at the start).
  char last() const {
    const auto& out = buffers_.back().out;
    return out.empty() ? '\n' : out.back();
  }
  // Puts a backslash before the character at `at` of the current output.
  void escape_at(size_t at) { cur().out.insert(at, "\\"); }
  // A heading's text may not end in what reads as its closing "#" run.
  void guard_heading_end() {
    auto& out = cur().out;
    size_t at = out.size();
    while (at > 0 && out[at - 1] == '#') --at;
    if (at < out.size() && at > 0 && out[at - 1] == ' ') out.insert(at, "\\");
  }

  std::string take() { return std::move(buffers_.front().out); }

 private:
  struct Buffer {
    std::string out;
    int pending = 0;      // 1: a line break, 2: an empty line, before the next content
    int hard_breaks = 0;  // `br`s waiting for the line's next content
    bool fresh = false;   // a list or quote marker was just written
    bool cell = false;    // a table cell: one line, breaks become spaces
    bool opened = false;  // an inline opener was the last thing written
    size_t opened_at = 0;
    std::vector<std::string> prefixes;
    std::string prefix;
  };

  Buffer& cur() { return buffers_.back(); }
  bool at_line_start() {
    const auto& out = cur().out;
    return out.empty() || out.back() == '\n';
  }
  bool ends_with_space() {
    const auto& out = cur().out;
    return !out.empty() && out.back() == ' ';
  }
  // Pending breaks and line breaks, then the prefixes at a line start.
  void begin_content() {
    auto& b = cur();
    b.opened = false;
    flush_breaks();
    for (; b.hard_breaks > 0; --b.hard_breaks) {
      while (!b.out.empty() && b.out.back() == ' ') b.out.pop_back();
      b.out += "\\\n";
      b.out += b.prefix;
    }
    if (at_line_start()) b.out += b.prefix;
    b.fresh = false;
  }
  // An empty line keeps the prefixes that continue a quote ("> " becomes ">"), so a quote's
  // blocks stay in one quote; the clean-up trims the rest.
  void flush_breaks() {
    auto& b = cur();
    if (b.pending == 0) return;
    const int pending = b.pending;
    b.pending = 0;
    if (b.out.empty()) return;
    if (b.cell) {
      if (b.out.back() != ' ') b.out += ' ';
      return;
    }
    if (b.out.back() != '\n') b.out += '\n';
    if (pending < 2) return;
    // Not twice: the line before may already be an empty one.
    const size_t end = b.out.size() - 1;
    const size_t begin = end == 0 ? 0 : b.out.rfind('\n', end - 1) + 1;
    bool blank = true;
    for (size_t i = begin; i < end && blank; ++i) blank = b.out[i] == ' ' || b.out[i] == '>';
    if (blank && end > 0) return;
    size_t keep = b.prefix.size();
    while (keep > 0 && b.prefix[keep - 1] == ' ') --keep;
    b.out.append(b.prefix, 0, keep);
    b.out += '\n';
  }
  void rebuild_prefix() {
    auto& b = cur();
    b.prefix.clear();
    for (const auto& s : b.prefixes) b.prefix += s;
  }

  std::vector<Buffer> buffers_;
  int links_ = 0;
};

std::string table_cell(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : core::strip(text)) {
    if (c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return core::strip(out);
}

// A pipe table, the first row its header. An empty line follows it: a line of text right
// after a table would be read as one more row.
void write_table(Writer& w, const Table& t, int sep) {
  size_t cols = 0;
  for (const auto& r : t.rows) cols = std::max(cols, r.size());
  if (cols == 0) return;
  w.request_break(sep);
  bool header = true;
  for (const auto& r : t.rows) {
    std::string line = "|";
    for (size_t i = 0; i < cols; ++i) line += " " + (i < r.size() ? r[i] : std::string()) + " |";
    w.write(line);
    w.line_break();
    if (header) {
      std::string sep_row = "|";
      for (size_t i = 0; i < cols; ++i) sep_row += " --- |";
      w.write(sep_row);
      w.line_break();
      header = false;
    }
  }
  w.request_break(2);
}

// What an element does when the walk leaves it.
enum class Exit { none, block, paragraph, heading, list, item, quote, emphasis, link, row, cell,
                  table };

struct Step {
  const xmlNode* node;
  bool leaving;
  Exit exit;
  size_t mark;
  std::string closer;
  bool fresh = false;  // the writer's state before an inline opener, for an empty one
};

std::string convert(const xmlDoc* doc) {
  Writer w;
  std::vector<Step> stack;
  std::vector<List> lists;
  std::vector<Table> tables;
  // The break between two blocks of the innermost item or quote: an empty line, or a line
  // break in a tight list's item.
  std::vector<int> seps;
  auto sep = [&seps] { return seps.empty() ? 2 : seps.back(); };
  int headings = 0;
  auto push_children = [&stack](const xmlNode* n) {
    for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back({c, false, Exit::none, 0, {}});
  };
  auto open_inline = [&w](Step& leave, std::string_view opener, std::string closer, Exit exit) {
    leave.fresh = w.fresh();
    w.open_inline(opener);
    leave.mark = w.mark() - opener.size();
    leave.closer = std::move(closer);
    leave.exit = exit;
  };
  push_children(reinterpret_cast<const xmlNode*>(doc));

  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    const xmlNode* n = step.node;
    if (step.leaving) {
      switch (step.exit) {
        case Exit::none:
          break;
        case Exit::block:
          w.request_break(1);
          break;
        case Exit::heading:
          --headings;
          w.guard_heading_end();
          w.request_break(sep());
          break;
        case Exit::paragraph:
          w.request_break(sep());
          break;
        case Exit::list:
          lists.pop_back();
          // What follows a list in its item is apart from it by an empty line: a line of
          // text would join the last item's paragraph. The next item's break replaces it.
          w.replace_break(2);
          break;
        case Exit::item:
          seps.pop_back();
          w.close_container(lists.empty() ? 1 : lists.back().sep);
          break;
        case Exit::quote:
          seps.pop_back();
          // A line of text right after a quote would continue the quote's paragraph.
          w.close_container(2);
          break;
        case Exit::emphasis:
        case Exit::link:
          if (step.exit == Exit::link) w.leave_link();
          if (w.drop_if_only(step.mark, step.exit == Exit::link ? "[" : step.closer)) {
            w.restore_fresh(step.fresh);
          } else {
            w.close_inline(step.closer);
          }
          break;
        case Exit::row:
          if (!tables.empty()) tables.back().in_row = false;
          break;
        case Exit::cell: {
          std::string cell = table_cell(w.pop_cell());
          if (!tables.empty()) {
            auto& t = tables.back();
            if (!t.in_row) {
              t.rows.emplace_back();
              t.in_row = true;
            }
            t.rows.back().push_back(std::move(cell));
          }
          break;
        }
        case Exit::table: {
          Table t = std::move(tables.back());
          tables.pop_back();
          write_table(w, t, sep());
          break;
        }
      }
      continue;
    }

    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) w.text(reinterpret_cast<const char*>(n->content));
      continue;
    }
    if (n->type != XML_ELEMENT_NODE) {
      if (n->type == XML_DOCUMENT_NODE || n->type == XML_HTML_DOCUMENT_NODE) push_children(n);
      continue;
    }

    const std::string_view tag = name_of(n);
    if (is_dropped(tag)) continue;
    Step leave{n, true, Exit::none, 0, {}};

    if (int level = heading_level(tag)) {
      w.request_break(sep());
      w.write(std::string(static_cast<size_t>(level), '#') + " ");
      ++headings;
      leave.exit = Exit::heading;
    } else if (tag == "p") {
      w.request_break(sep());
      leave.exit = Exit::paragraph;
    } else if (tag == "br") {
      // A heading is one line.
      if (headings > 0) {
        w.text(" ");
      } else {
        w.hard_break();
      }
      continue;
    } else if (tag == "hr") {
      // "---" right under a line of text would underline it as a heading, and after a list
      // marker the whole line would be the break.
      const bool bare = !w.fresh() && sep() == 2;
      w.request_break(sep());
      w.write(bare ? "---" : "***");
      w.request_break(sep());
      continue;
    } else if (tag == "pre") {
      std::string code = subtree_text(n);
      if (!code.empty() && code.front() == '\n') code.erase(0, 1);
      while (!code.empty() && code.back() == '\n') code.pop_back();
      const std::string fence(std::max<size_t>(3, longest_run(code, '`') + 1), '`');
      w.request_break(sep());
      w.write(fence + code_language(n));
      for (size_t at = 0; !code.empty() && at <= code.size();) {
        const size_t end = std::min(code.find('\n', at), code.size());
        w.line_break();
        // An empty code line still carries the prefixes of a list item or quote.
        w.write(end == at ? std::string_view(" ") : std::string_view(code).substr(at, end - at));
        at = end + 1;
      }
      w.line_break();
      w.write(fence);
      w.request_break(sep());
      continue;
    } else if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
      std::string code = collapse_spaces(subtree_text(n));
      if (code.empty()) continue;
      const std::string ticks(longest_run(code, '`') + 1, '`');
      const bool pad = code.front() == '`' || code.back() == '`';
      w.text(ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks, false);
      continue;
    } else if (tag == "ul" || tag == "ol" || tag == "menu") {
      w.request_break(sep());
      List l;
      l.ordered = tag == "ol";
      if (l.ordered) l.next = list_start(n);
      l.sep = is_loose(n) ? 2 : 1;
      lists.push_back(l);
      leave.exit = Exit::list;
    } else if (tag == "li") {
      std::string marker = "- ";
      if (!lists.empty() && lists.back().ordered) marker = std::to_string(lists.back().next++) + ". ";
      w.open_container(marker, std::string(marker.size(), ' '));
      seps.push_back(lists.empty() ? 1 : lists.back().sep);
      leave.exit = Exit::item;
    } else if (tag == "blockquote") {
      w.request_break(sep());
      w.open_container("> ", "> ");
      seps.push_back(2);
      leave.exit = Exit::quote;
    } else if (tag == "strong" || tag == "b") {
      open_inline(leave, "**", "**", Exit::emphasis);
    } else if (tag == "em" || tag == "i") {
      // Right after "**" an asterisk would merge into one run: "***x***" reads the other way
      // round.
      const bool after_star = w.last() == '*';
      open_inline(leave, after_star ? "_" : "*", after_star ? "_" : "*", Exit::emphasis);
    } else if (tag == "del" || tag == "s" || tag == "strike") {
      open_inline(leave, "~~", "~~", Exit::emphasis);
    } else if (tag == "a" && !attr(n, "href").empty()) {
      // "!" right before the link would make it an image.
      if (w.last() == '!') w.escape_at(w.mark() - 1);
      open_inline(leave, "[", "](" + link_destination(attr(n, "href")) + ")", Exit::link);
      w.enter_link();
    } else if (tag == "table") {
      tables.emplace_back();
      leave.exit = Exit::table;
    } else if (tag == "tr") {
      if (!tables.empty()) {
        tables.back().rows.emplace_back();
        tables.back().in_row = true;
      }
      leave.exit = Exit::row;
    } else if ((tag == "td" || tag == "th") && !tables.empty()) {
      w.push_cell();
      leave.exit = Exit::cell;
    } else if (tag == "caption" && !tables.empty()) {
      continue;
    } else if (is_block(tag)) {
      w.request_break(1);
      leave.exit = Exit::block;
    }
    stack.push_back(std::move(leave));
    push_children(n);
  }
  return w.take();
}

void init_library() {
  static std::once_flag once;
  // The stub of a library that cannot be opened throws here; the flag stays unset, so the
  // next conversion tries again.
  std::call_once(once, [] { xmlInitParser(); });
}

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

constexpr int kParseOptions = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                              HTML_PARSE_NOIMPLIED | XML_PARSE_HUGE;

}  // namespace

std::string _html_to_markdown_raw(std::string_view html) {
  if (html.empty()) return {};
  // One element around the fragment: without implied html and body elements, libxml2 2.9
  // closes no element that stands at the top of the document, so every later sibling would
  // land inside the first one.
  const std::string text = "<div>" + core::valid_utf8(html) + "</div>";
  std::unique_ptr<xmlDoc, DocDeleter> doc(
      htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kParseOptions));
  if (!doc) return {};
  return convert(doc.get());
}

std::string _clean_markdown(std::string_view md) {
  std::string out;
  bool prev_blank = false;
  size_t at = 0;
  while (at <= md.size()) {
    size_t end = md.find('\n', at);
    if (end == std::string_view::npos) end = md.size();
    const std::string_view line = md.substr(at, end - at);
    const bool blank = core::strip(line).empty();
    if (!(blank && prev_blank)) {
      if (at != 0 || !out.empty()) out += '\n';
      out += core::rstrip(line);
      prev_blank = blank;
    }
    at = end + 1;
  }
  return core::strip(out);
}

std::string html_to_markdown(std::string_view html) {
  try {
    init_library();
  } catch (const std::runtime_error&) {
    browser::_warn_converter_missing();
    return {};
  }
  if (html.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("HTML too large");
  return _clean_markdown(_html_to_markdown_raw(html));
}

}  // namespace zv::phases
