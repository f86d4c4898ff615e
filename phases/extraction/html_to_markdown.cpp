#include "phases/extraction/html_to_markdown.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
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

struct Table {
  std::vector<std::vector<std::string>> rows;
  bool in_row = false;
};

struct List {
  bool ordered = false;
  int next = 1;
};

// Output with line prefixes (list continuation, quotes) and requested breaks that are
// written only when more content follows.
class Writer {
 public:
  struct Buffer {
    std::string out;
    int pending = 0;  // 1: a line break, 2: a blank line, before the next content
  };

  Writer() { buffers_.emplace_back(); }

  void request_break(int n) { cur().pending = std::max(cur().pending, n); }

  // Content on the current line; at a line start the prefixes come first.
  void write(std::string_view s) {
    if (s.empty()) return;
    opened_ = false;
    flush_breaks();
    if (at_line_start()) cur().out += prefix();
    cur().out += s;
  }

  // Inline text outside `pre`: white space collapsed, none at a line start.
  void text(std::string_view raw) {
    std::string s = collapse_spaces(raw);
    if (s.empty()) return;
    if (s.front() == ' ' && opened_ && cur().pending == 0) {
      // A space right inside an opener goes before it: "a<b> c</b>" is "a **c**".
      s.erase(0, 1);
      auto& out = cur().out;
      if (opened_at_ > 0 && out[opened_at_ - 1] != ' ' && out[opened_at_ - 1] != '\n') {
        out.insert(opened_at_, " ");
      }
    }
    if (!s.empty() && s.front() == ' ' &&
        (cur().pending > 0 || at_line_start() || ends_with_space())) {
      s.erase(0, 1);
    }
    if (s.empty()) return;
    write(s);
  }

  // An inline opener ("**", "[") that the next text's leading space moves before.
  void open_inline(std::string_view opener) {
    text(opener);
    opened_ = true;
    opened_at_ = mark() - opener.size();
  }

  // A line break inside the current block.
  void line_break() {
    flush_breaks();
    cur().out += '\n';
  }

  // Starts a line with `marker` after the outer prefixes; later lines of the item get
  // `continuation`.
  void start_item(const std::string& marker, std::string continuation) {
    flush_breaks();
    if (!cur().out.empty() && cur().out.back() != '\n') cur().out += '\n';
    cur().out += prefix() + marker;
    push_prefix(std::move(continuation));
  }

  void push_prefix(std::string p) {
    prefixes_.push_back(std::move(p));
    rebuild_prefix();
  }
  void pop_prefix() {
    if (!prefixes_.empty()) prefixes_.pop_back();
    rebuild_prefix();
  }

  // Output into a buffer of its own (a table cell); `pop_buffer` gives it back.
  void push_buffer() {
    buffers_.emplace_back();
    saved_prefixes_.push_back(std::move(prefixes_));
    prefixes_.clear();
    rebuild_prefix();
  }
  std::string pop_buffer() {
    std::string out = std::move(cur().out);
    buffers_.pop_back();
    prefixes_ = std::move(saved_prefixes_.back());
    saved_prefixes_.pop_back();
    rebuild_prefix();
    return out;
  }

  size_t mark() const { return buffers_.back().out.size(); }
  // Drops what was written since `at` when it is only `opener` (an empty emphasis or link).
  bool drop_if_only(size_t at, std::string_view opener) {
    auto& out = cur().out;
    if (out.size() == at + opener.size() && out.compare(at, opener.size(), opener) == 0) {
      out.resize(at);
      return true;
    }
    return false;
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

  std::string take() { return std::move(buffers_.front().out); }

 private:
  Buffer& cur() { return buffers_.back(); }
  bool at_line_start() {
    const auto& out = cur().out;
    return out.empty() || out.back() == '\n';
  }
  bool ends_with_space() {
    const auto& out = cur().out;
    return !out.empty() && out.back() == ' ';
  }
  void flush_breaks() {
    auto& b = cur();
    if (b.pending == 0) return;
    if (!b.out.empty()) {
      int have = 0;
      for (auto it = b.out.rbegin(); it != b.out.rend() && *it == '\n' && have < 2; ++it) ++have;
      for (int i = have; i < b.pending; ++i) b.out += '\n';
    }
    b.pending = 0;
  }
  const std::string& prefix() const { return prefix_; }
  void rebuild_prefix() {
    prefix_.clear();
    for (const auto& s : prefixes_) prefix_ += s;
  }

  std::vector<Buffer> buffers_;
  std::vector<std::string> prefixes_;
  std::string prefix_;
  bool opened_ = false;
  size_t opened_at_ = 0;
  std::vector<std::vector<std::string>> saved_prefixes_;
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

void write_table(Writer& w, const Table& t) {
  size_t cols = 0;
  for (const auto& r : t.rows) cols = std::max(cols, r.size());
  if (cols == 0) return;
  w.request_break(2);
  bool header = true;
  for (const auto& r : t.rows) {
    std::string line = "|";
    for (size_t i = 0; i < cols; ++i) line += " " + (i < r.size() ? r[i] : std::string()) + " |";
    w.write(line);
    w.line_break();
    if (header) {
      std::string sep = "|";
      for (size_t i = 0; i < cols; ++i) sep += " --- |";
      w.write(sep);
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
};

std::string convert(const xmlDoc* doc) {
  Writer w;
  std::vector<Step> stack;
  std::vector<List> lists;
  std::vector<Table> tables;
  auto push_children = [&stack](const xmlNode* n) {
    for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back({c, false, Exit::none, 0, {}});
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
        case Exit::paragraph:
        case Exit::heading:
          w.request_break(2);
          break;
        case Exit::list:
          lists.pop_back();
          w.request_break(lists.empty() ? 2 : 1);
          break;
        case Exit::item:
          w.pop_prefix();
          w.request_break(1);
          break;
        case Exit::quote:
          w.pop_prefix();
          w.request_break(2);
          break;
        case Exit::emphasis:
        case Exit::link:
          if (!w.drop_if_only(step.mark, step.exit == Exit::link ? "[" : step.closer)) {
            w.close_inline(step.closer);
          }
          break;
        case Exit::row:
          if (!tables.empty()) tables.back().in_row = false;
          break;
        case Exit::cell: {
          std::string cell = table_cell(w.pop_buffer());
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
          write_table(w, t);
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
      w.request_break(2);
      w.write(std::string(static_cast<size_t>(level), '#') + " ");
      leave.exit = Exit::heading;
    } else if (tag == "p") {
      w.request_break(2);
      leave.exit = Exit::paragraph;
    } else if (tag == "br") {
      w.line_break();
      continue;
    } else if (tag == "hr") {
      w.request_break(2);
      w.write("---");
      w.request_break(2);
      continue;
    } else if (tag == "pre") {
      std::string code = subtree_text(n);
      if (!code.empty() && code.front() == '\n') code.erase(0, 1);
      while (!code.empty() && code.back() == '\n') code.pop_back();
      const std::string fence(std::max<size_t>(3, longest_run(code, '`') + 1), '`');
      w.request_break(2);
      w.write(fence + code_language(n));
      size_t at = 0;
      while (true) {
        w.line_break();
        const size_t end = code.find('\n', at);
        const std::string_view line =
            std::string_view(code).substr(at, end == std::string::npos ? std::string::npos : end - at);
        // An empty code line still carries the prefixes of a list item.
        if (line.empty()) {
          w.write("");
        } else {
          w.write(line);
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (!code.empty()) w.line_break();
      w.write(fence);
      w.request_break(2);
      continue;
    } else if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
      std::string code = collapse_spaces(subtree_text(n));
      if (code.empty()) continue;
      const std::string ticks(longest_run(code, '`') + 1, '`');
      const bool pad = code.front() == '`' || code.back() == '`';
      w.text(ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks);
      continue;
    } else if (tag == "ul" || tag == "ol" || tag == "menu") {
      w.request_break(lists.empty() ? 2 : 1);
      List l;
      l.ordered = tag == "ol";
      if (l.ordered) {
        const std::string start = attr(n, "start");
        try {
          if (!start.empty()) l.next = std::stoi(start);
        } catch (const std::exception&) {
          // a start that is not a number counts from 1
        }
      }
      lists.push_back(l);
      leave.exit = Exit::list;
    } else if (tag == "li") {
      std::string marker = "- ";
      if (!lists.empty() && lists.back().ordered) marker = std::to_string(lists.back().next++) + ". ";
      w.start_item(marker, std::string(marker.size(), ' '));
      leave.exit = Exit::item;
    } else if (tag == "blockquote") {
      w.request_break(2);
      w.push_prefix("> ");
      leave.exit = Exit::quote;
    } else if (tag == "strong" || tag == "b") {
      w.open_inline("**");
      leave.mark = w.mark() - 2;
      leave.closer = "**";
      leave.exit = Exit::emphasis;
    } else if (tag == "em" || tag == "i") {
      w.open_inline("*");
      leave.mark = w.mark() - 1;
      leave.closer = "*";
      leave.exit = Exit::emphasis;
    } else if (tag == "del" || tag == "s" || tag == "strike") {
      w.open_inline("~~");
      leave.mark = w.mark() - 2;
      leave.closer = "~~";
      leave.exit = Exit::emphasis;
    } else if (tag == "a" && !attr(n, "href").empty()) {
      w.open_inline("[");
      leave.mark = w.mark() - 1;
      leave.closer = "](" + attr(n, "href") + ")";
      leave.exit = Exit::link;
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
      w.push_buffer();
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
