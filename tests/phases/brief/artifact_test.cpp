// The brief as a value, the chip head and page length the paste check compares with, and the
// editing chords per system.
#include "phases/brief/artifact.hpp"

#include <gmock/gmock.h>

#include <chrono>

#include "phases/brief/paste.hpp"

namespace zv::phases {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reads the system clock in milliseconds since the epoch, the unit of extracted_at, so the two can
// be compared directly.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(BriefArtifact, CountsCodePointsAndKeepsLevelOneToThreeHeadings) {
  struct Case {
    const char* name;
    std::string text;
    // Hash marks and line feeds count too. "## Überblick — 😀\n" is 3 for the hashes and blank, 9
    // for the word, then 5 more with the emoji as one: 17.
    std::int64_t chars;
    // A title keeps its trailing blanks, as "Method  " shows. Four hashes, or hashes with no blank
    // after them, give no section.
    std::vector<std::string> sections;
  } cases[] = {
      {"headings of levels 1 to 4 and a hash run glued to a word",
       "# Scope\nintro\n## Method  \n#### Deep\n###Glued\n",
       45,
       {"Scope", "Method  "}},
      {"a heading whose blank runs into the next line", "#\n\nNext line\n", 13, {"Next line"}},
      {"non-ASCII text counts characters, not bytes", "## Überblick — 😀\n", 17, {"Überblick — 😀"}},
      {"no headings", "plain text", 10, {}},
      {"empty", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BriefArtifact a(c.text, "https://chatgpt.com/c/1", 1700000000123);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.url, "https://chatgpt.com/c/1");
    EXPECT_EQ(a.chars, c.chars);
    EXPECT_THAT(a.sections, ElementsAreArray(c.sections));
    EXPECT_EQ(a.extracted_at, 1700000000123);
  }
}

TEST(BriefArtifact, TakesTheConstructionTimeWhenNoTimeOrZeroIsGiven) {
  // An explicit zero must act like a missing time, otherwise the brief would be dated to 1970.
  for (std::optional<std::int64_t> given : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
    const auto before = now_ms();
    BriefArtifact a("x", "", given);
    const auto after = now_ms();
    EXPECT_GE(a.extracted_at, before);
    EXPECT_LE(a.extracted_at, after);
    EXPECT_EQ(a.url, "");
  }
}

// Trimming comes before the search for the line end, or a brief with leading blank lines would
// have an empty head. The cut counts characters: "Ünïcödé-läng" is 12 of them but 17 bytes.
TEST(BriefHead, IsTheFirstLineOfTheTrimmedTextCutToTwelveCharacters) {
  struct Case {
    std::string brief, head;
  } cases[] = {
      {"Research brief on tides\nmore", "Research bri"},
      {"\n\n   Short\r\nnext", "Short"},
      {"Ünïcödé-längé line", "Ünïcödé-läng"},
      {"   \n\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_brief_head(c.brief), c.head) << c.brief;
}

TEST(PageLength, CountsUtf16UnitsAsThePageDoes) {
  EXPECT_EQ(_page_length("abc"), 3u);
  EXPECT_EQ(_page_length("é—"), 2u);
  EXPECT_EQ(_page_length("😀a"), 3u);        // one pair of surrogates
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(_page_length("a\xff" "b"), 3u);  // an undecodable byte arrives as one character
}

TEST(EditChord, MetaWithTheEditorCommandOnMacOsControlElsewhere) {
  struct Case {
    const char* os;
    const char* action;
    std::string keys;
    std::vector<std::string> commands;
  } cases[] = {
      {"Darwin", "select_all", "Meta+a", {"selectAll"}},
      {"Darwin", "paste", "Meta+v", {"paste"}},
      {"Linux", "select_all", "Control+a", {}},
      {"Linux", "paste", "Control+v", {}},
      {"Windows", "paste", "Control+v", {}},
  };
  // The commands list has to be empty off macOS, not just ignored, since it is compared for each
  // case.
  for (const auto& c : cases) {
    auto chord = _edit_chord(c.action, c.os);
    EXPECT_EQ(chord.keys, c.keys) << c.os << " " << c.action;
    EXPECT_EQ(chord.commands, c.commands) << c.os << " " << c.action;
  }
}

TEST(PasteSelectors, PerPlatformWithTheGenericListForAnyOther) {
  EXPECT_THAT(_paste_selectors("claude"),
              ElementsAre(".ProseMirror", "div[contenteditable=\"true\"]", "textarea"));
  // For these platforms only one end of the list is pinned: the selector tried first, or the last
  // resort.
  EXPECT_EQ(_paste_selectors("chatgpt").front(), "#prompt-textarea");
  EXPECT_EQ(_paste_selectors("gemini").back(), "[aria-label*=\"prompt\"]");
  EXPECT_EQ(_paste_selectors("notebooklm").size(), 8u);
  // The capital C misses the three-entry "claude" list and gets the eight generic selectors, as
  // "notebooklm" does.
  EXPECT_EQ(_paste_selectors("Claude").size(), 8u);  // keys are looked up as given
}

}  // namespace
}  // namespace zv::phases
