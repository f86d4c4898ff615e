/*
 * Turns a run's topic, brief and findings into a short summary and passes it to the research
 * update hook. The worker takes the models' text if there is any, else an excerpt, and both go
 * through the same shaping. Shaping runs in a fixed order: outer quotes, a leading label, the
 * sentence limit, then the word and character limits, each working on what the step before left. A
 * failed model call becomes an empty string, which selects the fallback; other exceptions in the
 * worker are logged and go no further.
 */
#include "core/summaries.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "core/cloud_hooks.hpp"
#include "core/console.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/titles.hpp"

namespace zv::core {

namespace {

// Position (in characters) of the byte offset `byte` of `s`.
size_t char_pos(std::string_view s, size_t byte) { return char_count(s.substr(0, byte)); }

// Decodes the code point starting at byte `i` of valid UTF-8 text; sets `len`.
char32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A byte that cannot lead, or a sequence that would run past the
  // end, counts as one byte, so the caller moves forward and no read leaves the text.
  len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  // The shift leaves just the payload bits of the lead byte. For E2 80 A6, len is 3 and the mask
  // 0x0F, so cp starts as 2 and ends as U+2026.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_space_cp(char32_t cp) {
  // The white space that strip() removes.
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

std::string unquote(const std::string& t) {
  // The two quotes need not be of the same kind, and one layer is removed. A text that is a single
  // quote is its own front and back and gives an empty string.
  if (!t.empty() && is_quote(t.front()) && is_quote(t.back())) {
    if (t.size() == 1) return {};
    return strip(std::string_view(t).substr(1, t.size() - 2));
  }
  return t;
}

// Largest position of ".", "!" or "?" in `s`, or npos.
size_t last_mark(std::string_view s) {
  size_t best = std::string_view::npos;
  for (char m : {'.', '!', '?'}) {
    size_t p = s.rfind(m);
    if (p != std::string_view::npos && (best == std::string_view::npos || p > best)) best = p;
  }
  return best;
}

}  // namespace

std::string _summary_system_text() {
  return "You write a research summary in 2-3 sentences. STRICT upper bound: 50 words. Treat 45-50 as the target. "
         "Summarize what the research found \u2014 concrete, specific, no hedging, no marketing language. Every word "
         "must earn its place: prefer one strong noun-phrase over a meandering clause; cut adjectives that don't carry "
         "meaning. Write in plain prose, the same style as the research report itself. No preamble, no labels, no "
         "markdown, no lead-in phrase like 'This research...' or 'Summary:'. Just the summary paragraph, fully "
         "self-contained (no trailing fragment or '...'  \u2014 the last sentence must complete cleanly).";
}

std::string _summary_user_text(const std::string& topic, const std::string& brief,
                               const std::string& findings) {
  // Findings win over the brief, and the brief over the bare topic. The character limits named in
  // these texts are not applied here; the inputs must arrive already cut.
  if (!findings.empty())
    return "Topic: " + topic + "\n\nResearch brief:\n" +
           (brief.empty() ? "(brief not supplied)" : brief) +
           "\n\nConsolidated findings (first 5000 chars):\n" + findings;
  if (!brief.empty()) return "Topic: " + topic + "\n\nBrief (first 600 chars):\n" + brief;
  return "Topic: " + topic +
         "\n\n(No brief yet \u2014 produce a 1-sentence summary of the topic itself.)";
}

std::string _try_llm_summary(const std::string& topic, const std::string& brief,
                             const std::string& findings) {
  try {
    return _llm_cascade(CascadeRequest{"[summary]", _summary_system_text(),
                                       _summary_user_text(topic, brief, findings), 400, 0.2});
  } catch (...) {
    return {};
  }
}

std::string _fallback_summary(const std::string& topic, const std::string& brief,
                              const std::string& findings) {
  const std::string& source = !findings.empty() ? findings : brief;
  if (source.empty()) return topic.empty() ? std::string() : "Research on " + topic;
  // The cut to 160 comes first, so the search below sees only the excerpt. The last ". " is tried
  // before "! " and "? ", and one before character 50 is passed over as too short: a ". " at 120
  // gives the first 121 characters, while one at 30 with no other boundary returns the whole
  // excerpt.
  std::string excerpt = strip(cut_chars(source, 160));
  for (std::string_view boundary : {". ", "! ", "? "}) {
    size_t at = excerpt.rfind(boundary);
    // rfind() gives a byte offset, so it is converted before being compared with a limit in
    // characters.
    if (at != std::string::npos && char_pos(excerpt, at) >= 50) return excerpt.substr(0, at + 1);
  }
  return excerpt;
}

std::string _shape_summary(const std::optional<std::string>& text) {
  std::string t = strip(text.value_or(""));
  if (t.empty()) return {};
  t = unquote(t);
  // Comes after unquoting, so a label inside the quotes is found too. At most one label is
  // removed.
  for (std::string_view p : {"Summary:", "Summary -", "summary:", "**Summary**:", "**Summary:**"}) {
    if (t.starts_with(p)) {
      t = strip(std::string_view(t).substr(p.size()));
      break;
    }
  }

  // Sentences: every mark ends one. A sentence whose mark is followed directly by more text
  // ("3.5%", "U.S.") is glued to the next one without a blank, so the text reads as it came.
  std::vector<std::string> sentences;
  std::vector<bool> glued;  // glued[i]: no white space after sentence i's mark
  std::string buf;
  size_t i = 0;
  // Stopping at three pieces is what enforces the sentence limit; the remaining text is dropped.
  // Marks inside numbers use up pieces as well: "Up 3.5%. More." splits into "Up 3.", "5%." and
  // "More.", and the first is glued to the second when they are joined.
  while (i < t.size() && sentences.size() < 3) {
    size_t len = 0;
    char32_t cp = code_point_at(t, i, len);
    buf.append(t, i, len);
    i += len;
    if (cp == '.' || cp == '!' || cp == '?') {
      sentences.push_back(strip(buf));
      buf.clear();
      bool next_is_text = false;
      if (i < t.size()) {
        size_t nlen = 0;
        next_is_text = !is_space_cp(code_point_at(t, i, nlen));
      }
      glued.push_back(next_is_text);
    }
  }
  // Text after the last mark is kept as a piece of its own only when fewer than three were found;
  // otherwise buf is empty here.
  if (sentences.size() < 3) {
    if (std::string rest = strip(buf); !rest.empty()) {
      sentences.push_back(rest);
      glued.push_back(false);
    }
  }
  if (!sentences.empty()) {
    std::string joined;
    for (size_t k = 0; k < sentences.size(); ++k) {
      // Pieces were stripped, so a line break or several blanks between two sentences becomes one
      // blank.
      if (k > 0 && !glued[k - 1]) joined += ' ';
      joined += sentences[k];
    }
    t = std::move(joined);
  }

  auto words = split_whitespace(t);
  // Up to 55 words the text keeps its own spacing. Above that it is rebuilt from the first 55 and
  // cut back to the last mark among them, or ends in an ellipsis when there is none.
  if (words.size() > 55) {
    std::string prefix;
    for (size_t k = 0; k < 55; ++k) {
      if (k) prefix += ' ';
      prefix += words[k];
    }
    size_t b = last_mark(prefix);
    if (b != std::string::npos && b > 0)
      t = prefix.substr(0, b + 1);
    else
      t = rstrip(prefix, ",;:") + "\u2026";
  }
  // Checked after the word limit, since 55 long words can still exceed 320 characters. Without a
  // mark to cut at, 317 characters and the ellipsis make 318 at most.
  if (char_count(t) > 320) {
    std::string prefix = cut_chars(t, 320);
    size_t b = last_mark(prefix);
    if (b != std::string::npos && b > 0)
      t = prefix.substr(0, b + 1);
    else
      t = rstrip(cut_chars(t, 317)) + "\u2026";
  }
  return t;
}

void _generate_research_summary_worker(const std::string& topic, const std::string& brief,
                                       const std::string& findings, const std::optional<ResearchRef>& research) {
  try {
    // The target is chosen before the model call, so a change of the current run during the call
    // does not redirect the write.
    const ResearchRef ref = research ? *research : current_research();
    std::string text = _try_llm_summary(topic, brief, findings);
    if (text.empty()) text = _fallback_summary(topic, brief, findings);
    std::string summary = _shape_summary(text);
    // Nothing is written for an empty summary, so the update hook is not called with a blank
    // field.
    if (summary.empty()) return;
    auto hooks = cloud_hooks();
    if (hooks.update_research) hooks.update_research(ref.uid, ref.research_id, Record{{"summary", summary}});
  } catch (const std::exception& e) {
    log(std::string("[summary] worker failed: ") + e.what(), "WARN");
  } catch (...) {
    log("[summary] worker failed: unknown error", "WARN");
  }
}

void _generate_research_summary_async(const std::optional<std::string>& topic,
                                      const std::optional<std::string>& brief_text,
                                      const std::optional<std::string>& findings_text) {
  detail::start_research_writer("research-summary", "[summary]", topic, brief_text, findings_text,
                                &_generate_research_summary_worker);
}

}  // namespace zv::core
