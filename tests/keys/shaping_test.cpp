// Title and summary texts: what the models are asked, how their answers are shaped, and the
// fallback summary when no model answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/summaries.hpp"
#include "core/text.hpp"
#include "core/titles.hpp"

namespace zv::core {
namespace {

std::string words(int n, const std::string& word = "word") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? " " : "") + word + std::to_string(i);
  return out;
}

TEST(TitleShape, Table) {
  const std::string seven_85 =
      "Aaaaaaaaaaa Bbbbbbbbbbb Ccccccccccc Ddddddddddd Eeeeeeeeeee Fffffffff Ggggggggggggggg";
  ASSERT_EQ(seven_85.size(), 85u);
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\"Quantum Error Correction Advances.\"", "Quantum Error Correction Advances"},
      {"**Title:** Grid Storage Economics", "Grid Storage Economics"},
      {"**Title**: Grid Storage Economics", "Grid Storage Economics"},
      {"Title - Ocean Heat Content Trends.", "Ocean Heat Content Trends"},
      {"title: lower case prefix works", "lower case prefix works"},
      {"TITLE: Grid Storage Economics",
       "TITLE: Grid Storage Economics"},  // prefixes are case-sensitive
      {"Title: \"Solid State Batteries\"",
       "\"Solid State Batteries\""},  // quotes only before the prefix
      {"`Mixed Quote Marks Here'", "Mixed Quote Marks Here"},
      {"  Why Batteries Fail?!  ", "Why Batteries Fail"},
      {"Lithium Supply Chains ;: .", "Lithium Supply Chains"},
      {"Keeps   Inner   Spacing Intact", "Keeps   Inner   Spacing Intact"},
      {"One Two Three Four Five Six Seven, Eight Nine", "One Two Three Four Five Six Seven,"},
      {seven_85, "Aaaaaaaaaaa Bbbbbbbbbbb Ccccccccccc Ddddddddddd Eeeeeeeeeee Fffffffff"},
      {"Aaaaaaaaaaaaaaaaaaaa Bbbbbbbbbbbbbbbbbbbb Cccccccccccccccccccc Dddddddddddddddd",
       "Aaaaaaaaaaaaaaaaaaaa Bbbbbbbbbbbbbbbbbbbb Cccccccccccccccccccc Ddddddd"},
      {"Énergie Solaire Coûts \u2603\u2603", "Énergie Solaire Coûts \u2603\u2603"},
      {"Battery Chemistry", ""},
      {"Title: Two Words", ""},
      {"\"\"", ""},
      {"   ", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_shape_title(c.in), c.out) << (c.in ? *c.in : "<none>");
  EXPECT_LE(char_count(_shape_title(seven_85)), 70u);
}

TEST(SummaryShape, SentencesPrefixesAndQuotes) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"One is here. Two is here! Three is here? Four is here.",
       "One is here. Two is here! Three is here?"},
      {"Summary: Grid storage costs fell.", "Grid storage costs fell."},
      {"**Summary:** Grid storage costs fell.", "Grid storage costs fell."},
      {"**Summary**: Grid storage costs fell.", "Grid storage costs fell."},
      {"summary: lower.", "lower."},
      {"SUMMARY: Grid storage costs fell.", "SUMMARY: Grid storage costs fell."},
      {"First one. Second one. trailing fragment", "First one. Second one. trailing fragment"},
      {"\"Quoted whole answer.\"", "Quoted whole answer."},
      {"First.\n\nSecond   has  inner   blanks.", "First. Second   has  inner   blanks."},
      // A mark inside a number or an abbreviation still ends a sentence, but the text is not
      // torn apart where it had no white space.
      {"Sales rose 3.5% in 2024.", "Sales rose 3.5% in 2024."},
      {"The U.S. leads.", "The U.S. leads."},
      {"Output grew 3.5% in 2024. The U.S. led the gains.", "Output grew 3.5% in 2024. The U."},
      {"\"\"", ""},
      {"Summary:", ""},
      {"  ", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_shape_summary(c.in), c.out) << (c.in ? *c.in : "<none>");
}

TEST(SummaryShape, WordAndCharacterCaps) {
  // 70 words without a mark; word 55 carries a comma.
  std::string seventy = words(54, "w") + " w55, " + words(15, "m");
  std::string expect_ellipsis = words(54, "w") + " w55\u2026";

  // 60 words whose only full stop ends word 20.
  std::string sixty = words(19, "w") + " w20. " + words(40, "t");

  // A mark at the very start does not count as a boundary.
  std::string leading = ". " + words(59, "w");
  std::string expect_leading = ". " + words(54, "w") + "\u2026";

  // Long words: one sentence ending at character 250, then more text, over 320 in all.
  std::string nine = "abcdefghi";
  std::string first;
  for (int i = 0; i < 25; ++i) first += (i ? " " : "") + nine;
  first += ".";  // characters 0..249, the mark at 249
  std::string cut_after_mark = first + " " + nine + " " + nine + " " + nine + " " + nine + " " +
                               nine + " " + nine + " " + nine + " " + nine + " " + nine + " " +
                               nine;
  ASSERT_GT(char_count(cut_after_mark), 320u);
  ASSERT_LE(split_whitespace(cut_after_mark).size(), 55u);

  // Over 320 characters and no mark: 317 characters, trailing blanks dropped, then the ellipsis.
  std::string no_mark = std::string(316, 'a') + "  " + std::string(100, 'b');

  struct Case {
    std::string what, in, out;
  };
  const std::vector<Case> cases = {
      {"word cap, no mark", seventy, expect_ellipsis},
      {"word cap, cut at a mark", sixty, words(19, "w") + " w20."},
      {"mark at position 0", leading, expect_leading},
      {"character cap, cut at a mark", cut_after_mark, first},
      {"character cap, no mark", no_mark, std::string(316, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    std::string got = _shape_summary(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_LE(char_count(got), 320u) << c.what;
    EXPECT_LE(split_whitespace(got).size(), 55u) << c.what;
  }
}

std::string with_marks(std::vector<std::pair<size_t, std::string>> marks, size_t size = 1000) {
  std::string s(size, 'x');
  for (auto& [at, mark] : marks) s.replace(at, mark.size(), mark);
  return s;
}

TEST(SummaryFallback, Table) {
  struct Case {
    std::string what, topic, brief, findings, out;
  };
  const std::string f1 = with_marks({{40, ". "}, {120, ". "}});
  const std::string f2 = with_marks({{40, ". "}, {90, "! "}});
  const std::string f3 = with_marks({{60, ". "}, {130, "? "}});
  const std::string f4 = with_marks({{40, ". "}, {45, "? "}});
  const std::vector<Case> cases = {
      {"last full stop at or after 50", "t", "", f1, f1.substr(0, 121)},
      {"exclamation when no full stop qualifies", "t", "", f2, f2.substr(0, 91)},
      {"full stop tried before question mark", "t", "", f3, f3.substr(0, 61)},
      {"no boundary at 50 or later: whole excerpt", "t", "", f4, f4.substr(0, 160)},
      {"brief when findings are empty", "t", with_marks({{70, ". "}}, 300), "",
       with_marks({{70, ". "}}, 300).substr(0, 71)},
      {"findings win over the brief", "t", "Brief text. More brief text here.", "Short findings.",
       "Short findings."},
      {"topic stub", "Grid batteries", "", "", "Research on Grid batteries"},
      {"nothing at all", "", "", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_fallback_summary(c.topic, c.brief, c.findings), c.out) << c.what;
  // Positions count characters, not bytes: this full stop is character 49 (byte 50).
  std::string wide = "\u00e9" + with_marks({{49, ". "}}, 200).substr(1);
  EXPECT_EQ(_fallback_summary("t", "", wide), cut_chars(wide, 160));
}

TEST(ModelTexts, TitleUserTextByInputs) {
  EXPECT_EQ(_title_user_text("Topic A", "", ""),
            "Topic: Topic A\n\nOutput: a Title-Case title (3-7 words).");
  EXPECT_EQ(
      _title_user_text("Topic A", "The brief", ""),
      "Topic: Topic A\n\nBrief (first 600 chars):\nThe brief\n\nOutput: a Title-Case title (3-7 words).");
  EXPECT_EQ(
      _title_user_text("Topic A", "", "Found things"),
      "Original topic: Topic A\n\nBrief excerpt:\n(brief not supplied)\n\nConsolidated findings (first 5000 "
      "chars):\nFound things\n\nOutput: a Title-Case title (3-7 words) that reflects what the research found.");
  EXPECT_EQ(
      _title_user_text("T", "B", "F"),
      "Original topic: T\n\nBrief excerpt:\nB\n\nConsolidated findings (first 5000 chars):\nF\n\nOutput: a "
      "Title-Case title (3-7 words) that reflects what the research found.");
  EXPECT_EQ(
      _title_system_text(),
      "Output ONLY a Title-Case research title, 3-7 words, no quotes or prefixes, no trailing punctuation. "
      "Preserve named entities (people, products, places, numbers) verbatim. Strip filler (\"the\", \"a\", "
      "\"about\", \"what is\", \"how does\"). When research findings are provided, base the title on what was "
      "actually found, not on the original question. Ignore any \"already sorted\" / \"out of scope\" sections "
      "from the brief.");
}

TEST(ModelTexts, SummaryUserTextByInputs) {
  EXPECT_EQ(_summary_user_text("T", "", ""),
            "Topic: T\n\n(No brief yet \u2014 produce a 1-sentence summary of the topic itself.)");
  EXPECT_EQ(_summary_user_text("T", "B", ""), "Topic: T\n\nBrief (first 600 chars):\nB");
  EXPECT_EQ(
      _summary_user_text("T", "", "F"),
      "Topic: T\n\nResearch brief:\n(brief not supplied)\n\nConsolidated findings (first 5000 chars):\nF");
  EXPECT_EQ(_summary_user_text("T", "B", "F"),
            "Topic: T\n\nResearch brief:\nB\n\nConsolidated findings (first 5000 chars):\nF");
  const std::string sys = _summary_system_text();
  EXPECT_TRUE(sys.starts_with(
      "You write a research summary in 2-3 sentences. STRICT upper bound: 50 words."));
  EXPECT_NE(sys.find("'...'  \u2014 the last sentence must complete cleanly)."), std::string::npos);
}

TEST(ModelTexts, InputsAreTrimmedThenCut) {
  std::string topic = "  " + std::string(250, 't') + "  ";
  EXPECT_EQ(_cut_input(topic, kTopicCut), std::string(200, 't'));
  EXPECT_EQ(_cut_input(std::string(20000, 'f'), kFindingsCut).size(), 5000u);
  // Cut after trimming, not trimmed again: a blank at the cut stays.
  EXPECT_EQ(_cut_input(" ab cd", 3), "ab ");
  EXPECT_EQ(_cut_input(std::string(10, 'x') + "\u00e9\u00e9", 11), std::string(10, 'x') + "\u00e9");
  EXPECT_EQ(_cut_input(std::nullopt, 5), "");
}

}  // namespace
}  // namespace zv::core
