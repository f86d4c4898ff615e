// Findings drawn from a report: the sentence around each cited URL, its section's title,
// and the URLs that give none.
#include "phases/recording/findings.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace zv::phases {
namespace {

using Urls = std::vector<std::string>;

// Runs _extract_findings on small reports and compares the results, in order, with the expected
// records. The findings helper copies each result into a Finding, whose memberwise equality lets
// whole vectors be compared at once. One table covers sentence bounds, titles and skipped URLs,
// while separate tests cover the limit on results and non-ASCII text.
struct Finding {
  std::string url, snippet, title;
  bool operator==(const Finding&) const = default;
};
// gtest finds this by argument-dependent lookup, so it must stay in Finding's namespace for
// failures to print readable fields.
void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.url << " | " << f.snippet << " | " << f.title << "}";
}

// The title comes from the "sourceTitle" key; the order of the results is kept, since the tests
// depend on it.
std::vector<Finding> findings(const std::string& text, const Urls& urls) {
  std::vector<Finding> out;
  for (const auto& f : _extract_findings(text, urls))
    out.push_back({f["url"], f["snippet"], f["sourceTitle"]});
  return out;
}

TEST(Findings, Table) {
  // The nearest heading above wins: the survey link gets "Results" and the later URL gets
  // "Method", never the level 1 "Overview".
  const std::string survey_report =
      "# Overview\n\nIntro text here.\n\n## Results\n\nThe effect was large according to "
      "[the survey](https://www.Example.org/s) and others. Next sentence.\n\n### Method\n\n"
      "Done with https://m.test/method in the lab, carefully and repeatedly.\n";
  // The sentence is 413 characters long, 380 of them before the space and the URL, so it must be
  // cut.
  const std::string long_sentence =
      "## Long\n\n" + std::string(380, 'w') + " https://l.test/x and more words.";
  // A full stop followed by a space or newline ends a sentence and is dropped from the snippet;
  // one that is the last character of the text stays, as in "older still." below. Without a usable
  // heading the title is the lowercased host, and an address with no host gives an empty title.
  // URLs are listed in unescaped form, so "\~" in a report has to match a plain "~".
  struct Case {
    const char* what;
    std::string text;
    Urls urls;
    std::vector<Finding> want;
  } cases[] = {
      {"an empty report", "", {"https://a.test"}, {}},
      {"no URLs", "text https://a.test", {}, {}},
      {"a Markdown link gives its label; the section above names it",
       survey_report,
       {"https://www.Example.org/s", "https://m.test/method"},
       {{"https://www.Example.org/s",
         "The effect was large according to the survey and others", "Results"},
        {"https://m.test/method", "Done with https://m.test/method in the lab, carefully and repeatedly",
         "Method"}}},
      {"no heading of levels 2 to 4: the host without www.",
       "# Title only\n\nWe rely on the figures at https://www.Data.Example.com/p for this claim. Then.",
       {"https://www.Data.Example.com/p"},
       {{"https://www.Data.Example.com/p",
         "We rely on the figures at https://www.Data.Example.com/p for this claim",
         "data.example.com"}}},
      {"a repeat and an absent URL give nothing more",
       "## Sec\n\nA sentence that cites https://a.test/1 in the middle of it. More.",
       {"https://absent.test", "https://a.test/1", "https://absent.test", "", "https://a.test/1"},
       {{"https://a.test/1", "A sentence that cites https://a.test/1 in the middle of it", "Sec"}}},
      {"a bare reference line is too short",
       "## Sources\n\n- https://ref.test/only\n\nMore text follows here after the list.",
       {"https://ref.test/only"},
       {}},
      {"a longer URL earlier in the text is where the shorter one is found",
       "## One\n\nFirst we cite https://p.test/a/longer in a sentence of its own. Next.\n\n## Two\n\n"
       "Then https://p.test/a alone in a second sentence here. End.",
       {"https://p.test/a"},
       {{"https://p.test/a", "First we cite https://p.test/a/longer in a sentence of its own", "One"}}},
      {"no boundary after the URL: the text's end",
       "## End\n\nThe last words point at https://e.test/z",
       {"https://e.test/z"},
       {{"https://e.test/z", "The last words point at https://e.test/z", "End"}}},
      {"escaped and linked addresses read as the page shows them",
       "## Costs \\*and\\* \\[risks]\n\nThe archive at https://a.test/\\~user/p\\_q holds the first survey. "
       "A summary is at [https://d.test/x_y\\~z](https://d.test/x_y~z) for later readers. "
       "The survey of <https://f.test/a_b> is older still.",
       {"https://a.test/~user/p_q", "https://d.test/x_y~z", "https://f.test/a_b"},
       {{"https://a.test/~user/p_q", "The archive at https://a.test/~user/p_q holds the first survey",
         "Costs *and* [risks]"},
        {"https://d.test/x_y~z", "A summary is at https://d.test/x_y~z for later readers", "Costs *and* [risks]"},
        {"https://f.test/a_b", "The survey of https://f.test/a_b is older still.", "Costs *and* [risks]"}}},
      {"an unparsable URL has no title",
       "This text names not-a-url-at-all in a long enough sentence here.",
       {"not-a-url-at-all"},
       {{"not-a-url-at-all", "This text names not-a-url-at-all in a long enough sentence here.", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(findings(c.text, c.urls), c.want) << c.what;

  // A long sentence is cut to 280 characters ending in an ellipsis.
  auto cut = findings(long_sentence, {"https://l.test/x"});
  // Stops the test here when nothing is found, as cut[0] would then read past the end.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(core::char_count(cut[0].snippet), 280u);
  // The ellipsis is one character but three bytes in UTF-8, so 279 characters of text precede it
  // and the last three bytes are compared.
  EXPECT_EQ(cut[0].snippet.substr(cut[0].snippet.size() - 3), "…");
}

// Fifteen URLs go in, the first absent from the text. The results are s0 to s11, with s12 and s13
// left out; if the absent one used up a place, only eleven would come back.
TEST(Findings, AtMostTwelveInTheListsOrder) {
  std::string text = "## All\n\n";
  Urls urls;
  for (int i = 0; i < 14; ++i) {
    urls.push_back("https://s" + std::to_string(i) + ".test/");
    text += "Sentence number " + std::to_string(i) + " cites " + urls.back() + " here. ";
  }
  urls.insert(urls.begin(), "https://nowhere.test/");  // skipped ones do not count
  auto got = findings(text, urls);
  ASSERT_EQ(got.size(), 12u);
  // The offset of one steps over the absent URL at the front of the list.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(got[i].url, urls[i + 1]);
}

// Ü, Ä and ü before the URL take two bytes each, so its byte offset is three more than its
// character offset; mixing the two would shift the snippet's edges. The comma does not end the
// sentence.
TEST(Findings, CharactersNotBytes) {
  const std::string text = "## Überblick\n\nÄrzte berichten über https://ä.test/x viel Gutes, schön. Ende.";
  auto got = findings(text, {"https://ä.test/x"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].snippet, "Ärzte berichten über https://ä.test/x viel Gutes, schön");
  EXPECT_EQ(got[0].title, "Überblick");
}

}  // namespace
}  // namespace zv::phases
