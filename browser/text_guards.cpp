#include "browser/text_guards.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include "core/markdown_text.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::browser {

namespace {

using core::Regex;
using core::RegexFlags;

// Unicode whitespace as these screens count it. PCRE2's own \s leaves out U+001C to U+001F
// and takes in U+180E, so the patterns below are written with \s and \S and compiled with
// this set in their place.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{0b}\\x{0c}\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

std::string with_space_set(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[++i];
      if (n == 's') {
        out += in_class ? std::string(kSpaceSet) : "[" + std::string(kSpaceSet) + "]";
      } else if (n == 'S') {
        if (in_class) throw std::logic_error("\\S inside a character class");
        out += "[^" + std::string(kSpaceSet) + "]";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (c == '[' && !in_class)
      in_class = true;
    else if (c == ']' && in_class)
      in_class = false;
    out += c;
  }
  return out;
}

Regex pattern(std::string_view p, RegexFlags flags = {}) { return Regex(with_space_set(p), flags); }

constexpr RegexFlags kIcase{.icase = true};
constexpr RegexFlags kMulti{.multiline = true};
constexpr RegexFlags kIcaseMulti{.icase = true, .multiline = true};

const Regex& nav_markers_re() {
  static const Regex re = pattern(
      R"(\b(new\s+chat|recents?|projects|search|topic\s+generator|starred|chats?\b)\b)", kIcase);
  return re;
}
const Regex& chat_role_re() {
  static const Regex re =
      pattern(R"(^\s*(?:you|chatgpt|gemini|claude|notebooklm|gpt)\s+(?:said|responded)\b)", kIcase);
  return re;
}
const Regex& heading_re() {
  static const Regex re = pattern(R"(^#{1,3}\s+\S)", kMulti);
  return re;
}
const Regex& checkbox_re() {
  static const Regex re = pattern(R"(^\s*[-*]?\s*\[[ xX]\]\s+\S)", kMulti);
  return re;
}
const Regex& reading_re() {
  static const Regex re =
      pattern(R"(^\s*(?:reading|checking|analyzing|searching)\s+(?:source\s+)?\d+)", kIcaseMulti);
  return re;
}
// A source line: a numbered line that opens with an address, or a line (bulleted or not) that
// holds nothing but one address, as a copied list of bare links reads.
const Regex& url_line_re() {
  static const Regex re = pattern(
      R"(^(?:\d+\\?[\.\)]?\s*(?:https?://|[a-z0-9.-]+\.[a-z]{2,}/)|(?:\\?[-*+\x{2022}]\s*)?<?(?:https?://|[a-z0-9.-]+\.[a-z]{2,}/)\S*$))",
      kIcase);
  return re;
}
// Claude's finished-research banner: middle dot, bullet, em dash, hyphen or whitespace
// between the words and the source count.
const Regex& research_banner_re() {
  static const Regex re = pattern(
      R"(research\s+complete(?:d)?\s*[\x{b7}\x{2022}\x{2014}\-\s]+\d[\d,]*\s+sources?)", kIcase);
  return re;
}
const Regex& gemini_toolbar_re() {
  static const Regex re = pattern(R"(^\s*ContentsShare & Export\s*$\n+\s*Create\s*$\n+)", kMulti);
  return re;
}
const Regex& gemini_sources_label_re() {
  static const Regex re = pattern(R"(^\s*Sources used in the report\s*$)", kMulti);
  return re;
}
const Regex& url_scheme_re() {
  static const Regex re("https?://");
  return re;
}
const Regex& lf_run_re() {
  static const Regex re("\n{3,}");
  return re;
}

// The text cut at every LF; a trailing LF leaves an empty last piece.
std::vector<std::string_view> lf_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    auto at = text.find('\n', from);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

// The text cut at every pair of LFs, left to right without overlap.
std::vector<std::string_view> chunks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    auto at = text.find("\n\n", from);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  out.push_back(text.substr(from));
  return out;
}

}  // namespace

bool _looks_like_nav_sidebar(std::optional<std::string_view> md) {
  if (!md || md->empty()) return false;
  const std::string plain = core::markdown_plain_text(*md);
  const std::optional<std::string_view> text = std::string_view(plain);
  std::string head = core::cut_chars(*text, 500);
  std::set<std::string> nav_hits;
  for (const auto& m : nav_markers_re().find_all(head))
    nav_hits.insert(core::to_lower_ascii(m.str()));
  if (nav_hits.size() < 3) return false;
  size_t long_lines = 0;
  for (auto line : lf_lines(*text))
    if (core::char_count(core::strip(line)) > 100) ++long_lines;
  if (long_lines >= 3) return false;
  if (core::char_count(*text) >= 8000) return false;
  return true;
}

bool _is_sources_not_document(std::optional<std::string_view> md, std::string_view platform, bool task_lists) {
  (void)platform;  // every rule holds for every agent
  if (!md || md->empty()) return false;
  // The rules read the text the Markdown shows: "- \[x] step" is a checklist line and
  // "[https://a.test/](https://a.test/)" one address.
  const std::string plain = core::markdown_plain_text(*md);
  const std::string_view t = plain;
  const size_t length = core::char_count(t);
  if (length < 200) return false;

  const auto all_lines = core::splitlines(t);
  size_t chat_chrome_lines = 0;
  std::vector<std::string> lines;  // the trimmed non-blank lines
  for (const auto& line : all_lines) {
    if (chat_role_re().match(line)) ++chat_chrome_lines;
    auto trimmed = core::strip(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  const size_t headings = heading_re().find_all(t).size();
  size_t paragraphs = 0;
  bool long_paragraph = false;
  for (auto chunk : chunks(t)) {
    size_t n = core::char_count(chunk);
    if (n > 100) ++paragraphs;
    if (n >= 200) long_paragraph = true;
  }
  const size_t checkbox_lines = task_lists ? checkbox_re().find_all(t).size() : 0;
  const size_t reading_lines = reading_re().find_all(t).size();
  const size_t total_nonempty = lines.empty() ? 1 : lines.size();
  const double checklist_ratio =
      static_cast<double>(checkbox_lines) / static_cast<double>(total_nonempty);
  size_t url_only = 0, progress_only = 0;
  for (const auto& line : lines) {
    if (url_line_re().match(line)) ++url_only;
    if ((task_lists && checkbox_re().match(line)) || reading_re().match(line)) ++progress_only;
  }

  // A copied chat transcript, whatever else it holds.
  if (chat_chrome_lines >= 2) return true;
  // Strong document signals win over the rejection rules below.
  if (length >= 4000 && headings >= 2 && long_paragraph) return false;
  if (headings >= 3 && paragraphs >= 5) return false;
  if (headings >= 2 && research_banner_re().search(t)) return false;
  // Checklists: four progress lines reject on their own; checkboxes only where they make up
  // more than 15 % of the lines, so a report with a short methodology checklist passes.
  if ((checkbox_lines >= 4 || reading_lines >= 4) && headings < 2 && length < 5000) {
    if (reading_lines >= 4 || checklist_ratio > 0.15) return true;
  }
  // At any length, checkbox and progress lines making up most of the lines.
  if ((checkbox_lines >= 4 || reading_lines >= 4) && headings < 2 && progress_only * 2 > lines.size()) return true;
  // A list of addresses: eight address lines in a short text, or, at any length, address
  // lines making up most of the lines of a text with almost no headings.
  if (url_only >= 8 && headings < 2 && length >= 800 && length <= 3000) return true;
  if (url_only >= 8 && headings < 2 && url_only * 2 > lines.size()) return true;
  return false;
}

std::optional<std::string> _strip_gemini_panel_noise(std::optional<std::string_view> md) {
  if (!md) return std::nullopt;
  if (md->empty()) return std::string();
  std::string s = gemini_toolbar_re().replace(*md, "");
  // The label is Gemini's own, never an author's heading; only a link close after it shows
  // the citation list has begun.
  if (auto m = gemini_sources_label_re().search(s)) {
    auto lookahead = core::cut_chars(std::string_view(s).substr(m->end()), 200);
    if (url_scheme_re().search(lookahead))
      s = core::rstrip(std::string_view(s).substr(0, m->position()));
  }
  return lf_run_re().replace(s, "\n\n");
}

}  // namespace zv::browser

namespace zv::browser {

std::string _strip_chatgpt_citation_tokens(std::string_view md) {
  // U+E200 and U+E201 in UTF-8. A match is an opener and the first closer after it; an
  // opener with no closer after it ends the search, since no later opener has one either.
  constexpr std::string_view kOpen = "\xEE\x88\x80", kClose = "\xEE\x88\x81";
  std::string out;
  size_t at = 0;
  while (at < md.size()) {
    size_t open = md.find(kOpen, at);
    if (open == std::string_view::npos) break;
    size_t close = md.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    out.append(md.substr(at, open - at));
    at = close + kClose.size();
  }
  out.append(md.substr(at));
  return out;
}

}  // namespace zv::browser
