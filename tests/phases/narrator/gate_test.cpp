// The narration gate at its edges: the acceptance test's lengths, question marks, first and
// last words, assistant phrases and contraction artefacts; the skip token's wrappings and near
// misses; the paraphrase test's word sets and threshold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phases/narrator/gate.hpp"

namespace zv::phases {
namespace {

// A line of exactly `n` characters: `head`, then z's, then a full stop.
std::string of_length(const std::string& head, size_t n) {
  return head + std::string(n - head.size() - 1, 'z') + ".";
}

TEST(NarrationGate, Acceptance) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", false},
      {"Twenty", false},
      {"Engaged in", false},
      {"Gemini is at step 4.", true},                  // five words, 20 characters
      {"Gemini compiles regional statistics.", true},  // four words, 36 characters
      {"Gemini reads ten docs", false},                // four words, 21 characters
      {"Gemini reads ten docs.", true},                // four words, 22 characters
      {of_length("Gemini reads ", 160), true},
      {of_length("Gemini reads ", 161), false},
      {"Gemini read the sources?" + std::string(" ") + std::string(27, 'z') + ".", false},  // "?" 30th from the end
      {"Gemini read the sources?" + std::string(" ") + std::string(28, 'z') + ".", true},   // 31st
      {"Could, the agent read faster now.", false},
      {"Could the agent read faster now.", false},
      {"What's new: Gemini reads the sources.", true},
      {"I Cannot see the page right now.", false},
      {"Gemini waits without more data from the page.", false},
      {"I can\u2019t see the page right now.", true},  // a typographic apostrophe
      {"Gemini lac\u212As sufficient data now.", false},  // the Kelvin sign lowers to "k"
      {"\u0130 cannot see the page right now.", true},
      {"Gemini is reading its sources through.", false},
      {"Gemini is measuring network throughput.", true},
      {"Reading two sources from", false},
      {"Reading two sources from.", false},
      {"Gemini reads the sources, and.", false},
  };
  for (char q : {'"', '\''}) {
    for (char l : {'d', 's', 't', 'r'}) {
      const std::string rest = " unambiguous reading of the sources.";
      cases.push_back({std::string(1, q) + l + rest, false});
      cases.push_back({"  " + std::string(1, q) + l + rest, false});
      cases.push_back({std::string(1, q) + static_cast<char>(l - 'a' + 'A') + rest, true});
    }
  }
  for (const auto& c : cases) EXPECT_EQ(_is_acceptable_narration(c.text), c.ok) << c.text;
}

TEST(NarrationGate, SkipToken) {
  for (const char* yes : {"SKIP", "SKIP.", "Skip!", "skip,", "\"SKIP\"", "'SKIP'", "`SKIP`", "```SKIP```",
                          "  SKIP  ", "Output: SKIP", "output:skip", "OUTPUT: skip because", "SKIP - data too thin",
                          "SKIP\nThe data is too thin.", "\"'SKIP'\"", "\" SKIP \""}) {
    EXPECT_TRUE(_is_skip_token(yes)) << yes;
  }
  for (const char* no : {"", "Skipping ahead", "skipped", "Output - SKIP", "'\"SKIP\"'", "SKIP?", "SKIPS",
                         "skip\tthis", "Output SKIP", "Gemini: SKIP", "S K I P"}) {
    EXPECT_FALSE(_is_skip_token(no)) << no;
  }
}

TEST(NarrationGate, Paraphrase) {
  const std::vector<std::string> w = {"alpha", "bravo", "charlie", "delta",   "echo",   "foxtrot", "golf",
                                      "hotel", "india", "juliet",  "kilo",    "lima",   "mike",    "november",
                                      "oscar", "papa",  "quebec",  "romeo",   "sierra", "tango",   "uniform",
                                      "victor", "whiskey", "xray", "yankee"};
  auto line = [&](std::vector<int> idx) {
    std::string s;
    for (int i : idx) s += w[i] + ", ";
    return s;
  };
  auto range = [](int a, int b) {
    std::vector<int> v;
    for (int i = a; i < b; ++i) v.push_back(i);
    return v;
  };
  auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 13 shared of 20: exactly 0.65; 16 shared of 25: 0.64.
  const std::string a65 = line(join(range(0, 13), range(13, 17)));
  const std::string b65 = line(join(range(0, 13), range(17, 20)));
  const std::string a64 = line(join(range(0, 16), range(16, 21)));
  const std::string b64 = line(join(range(0, 16), range(21, 25)));
  const std::string battery = "ChatGPT is reading sources about battery chemistry";
  struct Case {
    std::string a, b;
    bool similar;
  };
  const std::vector<Case> cases = {
      {"", battery, false},
      {battery, "", false},
      {"ChatGPT read 12 new pages", "ChatGPT read 12 new pages", false},  // three content words
      {battery, battery, true},
      {battery, "ChatGPT keeps reading sources about battery chemistry", true},  // 6/7
      {a65, b65, true},
      {a64, b64, false},
      {"Gemini with Claude from ChatGPT", "Gemini with Claude from ChatGPT", false},  // stopwords
      {"Gemini pr\u00fcft Quellen \u00fcber Batterien", "Gemini pr\u00fcft Quellen \u00fcber Batterien",
       false},  // non-ASCII letters end a run
      {"GEMINI READS SOURCES QUICKLY", "gemini reads sources quickly", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_too_similar_to_recent(c.a, c.b), c.similar) << c.a << " | " << c.b;
  EXPECT_FALSE(_too_similar_to_recent(battery, "ChatGPT keeps reading sources about battery chemistry", 0.9));
}

}  // namespace
}  // namespace zv::phases
