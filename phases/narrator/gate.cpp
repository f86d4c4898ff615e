#include "phases/narrator/gate.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::phases {

namespace {

template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Lower case as Unicode has it, for comparison with tables that hold only ASCII: the one
// letter outside ASCII whose lower case is ASCII is the Kelvin sign (to "k"); every other
// letter either is ASCII or stays outside it, so it can never complete an ASCII entry.
std::string lower(std::string_view s) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, kKelvin.size()) == kKelvin) {
      out.push_back('k');
      i += kKelvin.size();
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return core::to_lower_ascii(out);
}

// The last `n` code points of `s` (the whole of it when it is shorter).
std::string_view last_chars(std::string_view s, size_t n) {
  const size_t total = core::char_count(s);
  if (total <= n) return s;
  size_t i = 0;
  for (size_t skip = total - n; skip > 0 && i < s.size(); --skip) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(i);
}

constexpr std::string_view kWordPunct = ",.:;!?";

std::set<std::string> content_words(std::string_view text) {
  static const core::Regex run("[a-zA-Z]{4,}");
  std::set<std::string> words;
  for (const auto& m : run.find_all(text)) {
    std::string w = core::to_lower_ascii(m.str());
    if (!in_table(_NARRATION_STOPWORDS, w)) words.insert(std::move(w));
  }
  return words;
}

}  // namespace

bool _is_acceptable_narration(std::string_view s) {
  if (s.empty()) return false;
  const std::vector<std::string> words = core::split_whitespace(s);
  const size_t n = core::char_count(s);
  if (words.size() < 5 && n < 22) return false;  // a fragment
  if (n > 160) return false;                      // prose
  if (last_chars(s, 30).find('?') != std::string_view::npos) return false;
  if (!words.empty() && in_table(_NARR_WH_LEADING, lower(core::rstrip(words.front(), kWordPunct))))
    return false;
  const std::string low = lower(s);
  for (auto phrase : _NARR_REFUSAL_SUBSTRINGS)
    if (low.find(phrase) != std::string::npos) return false;
  if (!words.empty() && in_table(_NARR_STOPWORD_TAILS, lower(core::rstrip(words.back(), kWordPunct))))
    return false;
  const std::string head = core::lstrip(s);
  if (head.size() >= 2 && (head[0] == '"' || head[0] == '\'') &&
      std::string_view("dstr").find(head[1]) != std::string_view::npos)
    return false;  // the broken tail of a contraction
  return true;
}

bool _is_skip_token(std::string_view text) {
  if (text.empty()) return false;
  std::string t = core::strip(text);
  t = core::strip(t, "\"");
  t = core::strip(t, "'");
  t = core::strip(t, "`");
  t = lower(core::strip(t));
  if (t == "skip" || t == "skip." || t == "skip," || t == "skip!") return true;
  for (std::string_view lead : {"output: skip", "output:skip", "skip ", "skip\n"})
    if (t.starts_with(lead)) return true;
  return false;
}

bool _too_similar_to_recent(std::string_view new_text, std::string_view prev_text,
                            double threshold) {
  if (new_text.empty() || prev_text.empty()) return false;
  const auto a = content_words(new_text);
  const auto b = content_words(prev_text);
  if (a.size() < 4 || b.size() < 4) return false;
  size_t common = 0;
  for (const auto& w : a) common += b.count(w);
  const size_t all = a.size() + b.size() - common;
  return static_cast<double>(common) / static_cast<double>(all) >= threshold;
}

}  // namespace zv::phases
