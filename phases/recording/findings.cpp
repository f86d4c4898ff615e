#include "phases/recording/findings.hpp"

#include <set>
#include <utility>

#include "core/markdown_text.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::phases {

namespace {

const core::Regex& heading_re() {
  static const core::Regex re(R"(^#{2,4}\s+(.{2,80})$)", {.multiline = true});
  return re;
}
// A sentence boundary: ". ", "! ", "? ", a blank line, or a line break before a heading.
// Two constants of one pattern: the scan back to a sentence's start and the one forward to
// its end.
const core::Regex& sent_head_re() {
  static const core::Regex re(R"((?:[.!?]\s|\n\n|\n#{1,4}\s))", {.multiline = true});
  return re;
}
const core::Regex& sent_tail_re() {
  static const core::Regex re(R"((?:[.!?]\s|\n\n|\n#{1,4}\s))", {.multiline = true});
  return re;
}
const core::Regex& md_link_re() {
  static const core::Regex re(R"(\[([^\]]{1,200})\]\(([^)]+)\))");
  return re;
}
// An address in parentheses, as the plain text writes a link's address after its text.
const core::Regex& link_address_re() {
  static const core::Regex re(R"(\s*\(https?://[^\s()]+\))");
  return re;
}
const core::Regex& whitespace_re() {
  static const core::Regex re(R"(\s+)");
  return re;
}

// The byte offset `n` characters after `pos` (or the text's end).
size_t advance_chars(std::string_view text, size_t pos, size_t n) {
  while (n > 0 && pos < text.size()) {
    size_t at = pos;
    if (!core::utf8_next(text, at)) at = pos + 1;
    pos = at;
    --n;
  }
  return pos;
}

std::string host_title(const std::string& url) {
  auto host = core::url_hostname(url);
  if (!host) return "";
  std::string h = core::to_lower_ascii(*host);
  if (h.rfind("www.", 0) == 0) h = h.substr(4);
  return h;
}

}  // namespace

Record _extract_findings(const std::string& report_md,
                         const std::vector<std::string>& source_urls) {
  Record findings = Record::array();
  if (report_md.empty() || source_urls.empty()) return findings;
  // The report as the text it shows: an address written "a\_b" or linked reads as itself.
  const std::string plain = core::markdown_plain_text(report_md);
  const std::string_view text(plain);

  std::vector<std::pair<size_t, std::string>> headings;
  for (const auto& m : heading_re().find_all(text))
    headings.emplace_back(m.position(0), core::strip(m.str(1)));

  std::set<std::string> seen;
  for (const auto& url : source_urls) {
    if (findings.size() >= kMaxFindings) break;
    if (url.empty() || !seen.insert(url).second) continue;
    const size_t at = text.find(url);
    if (at == std::string_view::npos) continue;
    const size_t occ_end = at + url.size();

    size_t start = 0;
    const std::string_view before = text.substr(0, at);
    for (size_t from = 0; from <= before.size();) {
      auto m = sent_head_re().search(before, from);
      if (!m) break;
      start = m->end(0);
      from = m->end(0) > m->position(0) ? m->end(0) : m->end(0) + 1;
    }
    size_t end = 0;
    if (auto m = sent_tail_re().search(text, occ_end)) {
      end = m->position(0);
    } else {
      end = advance_chars(text, occ_end, 200);
    }
    std::string slice = core::strip(text.substr(start, end - start));
    if (core::char_count(slice) < 30) continue;
    std::string snippet = md_link_re().replace(slice, "$1");
    snippet = link_address_re().replace(snippet, "");
    snippet = core::strip(whitespace_re().replace(snippet, " "));
    if (core::char_count(snippet) > 280) snippet = core::rstrip(core::cut_chars(snippet, 279)) + "…";

    std::string title;
    for (const auto& [offset, heading] : headings) {
      if (offset > at) break;
      title = heading;
    }
    if (title.empty()) title = host_title(url);

    Record f = Record::object();
    f["url"] = url;
    f["snippet"] = snippet;
    f["sourceTitle"] = core::cut_chars(title, 80);
    findings.push_back(std::move(f));
  }
  return findings;
}

}  // namespace zv::phases
