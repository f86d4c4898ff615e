// Claude's clarification check and reply, and the question-card skipper, on the claude.ai
// clarify and cards fixtures, with the scaled wait clock for their pauses.
#include <gmock/gmock.h>

#include <memory>

#include "browser/claude/clarification.hpp"
#include "browser/claude/question_cards.hpp"
#include "tests/browser/research_page.hpp"
#include "tests/core/capture.hpp"
#include "testkit/wait_clocks.hpp"

using zv::Record;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace claude = zv::browser::claude;

namespace {

Record msg(const std::string& under, const std::string& text) { return {{"under", under}, {"text", text}}; }

class ClaudeRescue : public zv::testkit::ResearchPageTest {
 protected:
  void SetUp() override {
    ResearchPageTest::SetUp();
    clock_ = std::make_unique<zv::testkit::ScaledClock>(10);
  }
  void TearDown() override {
    clock_.reset();
    ResearchPageTest::TearDown();
  }
  zv::cdp::PagePtr clarify(Record state) {
    server.set_state("claude-clarify", std::move(state));
    return BrowserTest::open("claude.ai", "/clarify.html");
  }
  zv::cdp::PagePtr cards(Record state) {
    server.set_state("claude-cards", std::move(state));
    return BrowserTest::open("claude.ai", "/cards.html");
  }
  Record sent(const zv::cdp::PagePtr& page) { return run(page->evaluate("window.__sent")); }
  int skips(const zv::cdp::PagePtr& page) { return std::stoi(run(page->evaluate("document.body.dataset.skips")).get<std::string>()); }

  std::unique_ptr<zv::testkit::ScaledClock> clock_;
};

// --- the check ----------------------------------------------------------------------------

TEST_F(ClaudeRescue, TheCheckReadsTheLastMessageUnderTheFirstSelectorThatHoldsMoreThan30Characters) {
  const std::string s30(30, 'a'), question = "Which regions matter most to you?";
  const std::string ask = "Which years? Which regions? Once you confirm these details, I\u2019ll start the research.";
  struct Case {
    const char* what;
    Record messages;
    bool matched;
    std::string text;
    long long questions;
  } cases[] = {
      {"30 characters under the first selector fall through to the next",
       Record::array({msg("font", s30), msg("role", ask)}), true, ask, 2},
      {"31 characters count", Record::array({msg("font", std::string(31, 'b')), msg("role", ask)}), false,
       std::string(31, 'b'), 0},
      {"the last element of a selector, not the first", Record::array({msg("font", ask), msg("font", question)}), false, question,
       1},
      {"the third selector", Record::array({msg("prose", ask)}), true, ask, 2},
      {"nothing above 30 characters anywhere", Record::array({msg("font", s30), msg("prose", "short?")}), false, "", 0},
  };
  for (const auto& c : cases) {
    auto page = clarify({{"messages", c.messages}});
    auto got = run(claude::_claude_asking_clarification(page));
    EXPECT_EQ(got.matched, c.matched) << c.what;
    EXPECT_EQ(got.last_text, c.text) << c.what;
    EXPECT_EQ(got.q_count, c.questions) << c.what;
  }
}

TEST_F(ClaudeRescue, TheSignOffIsLookedForInTheLast600Characters) {
  const std::string signoff = "Once you confirm these details, I\u2019ll start the research.";
  // A sign-off followed by 600 characters of the message: out of the tail.
  const std::string early = "Which years? " + signoff + " " + std::string(600, 'z');
  auto page = clarify({{"messages", Record::array({msg("font", early)})}});
  auto got = run(claude::_claude_asking_clarification(page));
  EXPECT_FALSE(got.matched);
  EXPECT_EQ(got.q_count, 1);
  // The tail counts code points: 500 two-byte characters after the sign-off keep it inside the
  // last 600 characters (though not inside the last 600 bytes).
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "\u00e9";
  const std::string late = std::string(700, 'z') + " Which years? " + signoff + " " + accents;
  page = clarify({{"messages", Record::array({msg("font", late)})}});
  EXPECT_TRUE(run(claude::_claude_asking_clarification(page)).matched);
}

TEST(ClarificationSignOff, ThePatternAsATable) {
  struct Case {
    const char* text;
    bool match;
  } cases[] = {
      {"Once you confirm these details, I\u2019ll start the research", true},
      {"Once you confirm these details. I\u2019ll start the research", false},
      {"Once you confirm these details, I'll start the research", true},
      {"Once you confirm these details, Ill start the research", true},
      {"Let me know your preferences and I will kick off the deep research", true},
      {"let me know and I will research it", false},
      {"With those answers I'll get started on the\nresearch", true},
      {"ONCE YOU CLARIFY, I WILL BEGIN THE RESEARCH", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(claude::_CLAUDE_CLARIFICATION_SIGNOFF_RE().search(c.text).has_value(), c.match) << c.text;
}

// --- the reply ----------------------------------------------------------------------------

TEST_F(ClaudeRescue, TheReplyIsTypedIntoTheFirstComposerAndSentByButtonElseByEnter) {
  const std::string reply(claude::_CLAUDE_CLARIFICATION_REPLY);
  struct Case {
    const char* what;
    Record state;
    const char* via;
    const char* line;
  } cases[] = {
      {"the editable composer and its Send", Record::object(), "button",
       "[INFO] [Claude] Sent clarification-defer reply via button[data-testid=\"send-button\"]: 'Up to Claude to "
       "decide for the best output.'"},
      {"a textarea only", {{"composer", "textarea"}}, "button", nullptr},
      {"a disabled Send: Enter", {{"send", "disabled"}}, "enter",
       "[INFO] [Claude] Sent clarification-defer reply via Enter: 'Up to Claude to decide for the best output.'"},
      {"no Send at all: Enter", {{"composer", "textarea"}, {"send", "none"}}, "enter", nullptr},
  };
  for (const auto& c : cases) {
    auto page = clarify(c.state);
    bool ok = false;
    auto lines = zv::core::test::log_tails(
        zv::core::test::captured([&] { ok = run(claude::_claude_send_clarification_reply(page, "Claude")); }));
    EXPECT_TRUE(ok) << c.what;
    Record s = sent(page);
    ASSERT_EQ(s.size(), 1u) << c.what << " " << s.dump();
    EXPECT_EQ(s[0]["via"], c.via) << c.what;
    EXPECT_EQ(s[0]["text"], reply) << c.what;
    if (c.line) {
      EXPECT_THAT(lines, Contains(std::string(c.line))) << c.what;
    }
  }
  // Two pauses around the typing, and the 10 ms key delay between strokes.
  EXPECT_EQ(clock_->count(std::chrono::milliseconds(300)), 4u);
  EXPECT_EQ(clock_->count(std::chrono::milliseconds(400)), 4u);
  EXPECT_EQ(clock_->count(std::chrono::milliseconds(10)), 4 * (reply.size() - 1));
}

TEST_F(ClaudeRescue, NoComposerGivesFalseAfterOneWarningWithoutEnter) {
  auto page = clarify({{"composer", "none"}});
  bool ok = true;
  auto lines = zv::core::test::log_tails(
      zv::core::test::captured([&] { ok = run(claude::_claude_send_clarification_reply(page, "Claude")); }));
  EXPECT_FALSE(ok);
  std::vector<std::string> warns;
  for (auto& l : lines)
    if (l.rfind("[WARN]", 0) == 0) warns.push_back(l);
  EXPECT_THAT(warns, ElementsAre("[WARN] [Claude] No composer found for clarification reply"));
  EXPECT_THAT(sent(page), IsEmpty());
  EXPECT_THAT(clock_->sleeps(), IsEmpty());
}

// --- question cards -----------------------------------------------------------------------

Record card(const std::string& pager, bool something_else = false) {
  Record c = {{"question", "Which regions should the research cover?"},
              {"options", {"Europe and the Mediterranean", "The Pacific coasts"}},
              {"else", something_else}};
  if (!pager.empty()) c["pager"] = pager;
  return c;
}

TEST_F(ClaudeRescue, SkipsCountOnlyWhenTheCardGoesOrItsPagerMoves) {
  struct Case {
    const char* what;
    Record state;
    long long want;
    int presses;  // Skip presses the page saw
    std::vector<std::string> lines;
  } cases[] = {
      {"no Skip on the page", {{"cards", Record::array()}}, 0, 0, {}},
      {"a Skip outside any card", {{"loose_skip", true}}, 0, 0, {}},
      {"a Skip inside 1500+ characters of prose holding 3 of 7", {{"prose", 1600}}, 0, 0, {}},
      {"a pager that advances, then a card that goes away",
       {{"cards", Record::array({card("1 of 3"), card("2 of 3"), card("3 of 3")})}}, 3, 3,
       {"[INFO] [Claude] Clarifying-question card (1 of 3) \u2014 Skip #1 took effect",
        "[INFO] [Claude] Clarifying-question card (2 of 3) \u2014 Skip #2 took effect",
        "[INFO] [Claude] Clarifying-question card (3 of 3) \u2014 Skip #3 took effect",
        "[INFO] [Claude] Skipped 3 clarifying question(s) \u2014 research can start"}},
      {"a stuck pager", {{"cards", Record::array({card("1 of 3")})}, {"on_skip", "stick"}}, 0, 1,
       {"[INFO] [Claude] Skip click didn't advance the card (1 of 3) \u2014 stopping (ineffective)"}},
      {"the next question under the same pager", {{"cards", Record::array({card("1 of 3"), card("1 of 3")})}}, 0, 1,
       {"[INFO] [Claude] Skip click didn't advance the card (1 of 3) \u2014 stopping (ineffective)"}},
      {"no pager: a card found again is ineffective", {{"cards", Record::array({card("", true), card("", true)})}}, 0,
       1, {"[INFO] [Claude] Skip click didn't advance the card (no pager) \u2014 stopping (ineffective)"}},
      {"no pager, a card that goes away", {{"cards", Record::array({card("", true)})}}, 1, 1,
       {"[INFO] [Claude] Clarifying-question card (no pager) \u2014 Skip #1 took effect",
        "[INFO] [Claude] Skipped 1 clarifying question(s) \u2014 research can start"}},
      {"a disabled Skip", {{"cards", Record::array({card("1 of 3")})}, {"skip", "disabled"}}, 0, 0, {}},
      {"an aria-disabled Skip", {{"cards", Record::array({card("1 of 3")})}, {"skip", "aria-disabled"}}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto page = cards(c.state);
    clock_->clear_sleeps();
    long long got = -1;
    auto lines = zv::core::test::log_tails(
        zv::core::test::captured([&] { got = run(claude::_claude_skip_question_cards(page, "Claude")); }));
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(skips(page), c.presses) << c.what;
    std::vector<std::string> info;
    for (auto& l : lines)
      if (l.rfind("[INFO]", 0) == 0) info.push_back(l);
    EXPECT_EQ(info, c.lines) << c.what;
    // One 1.5 s settle per press.
    EXPECT_EQ(clock_->count(std::chrono::milliseconds(1500)), static_cast<size_t>(c.presses)) << c.what;
  }
}

TEST_F(ClaudeRescue, SixCardsAtMostPerCallTheSeventhWaits) {
  Record seven = Record::array();
  for (int i = 1; i <= 7; ++i) seven.push_back(card(std::to_string(i) + " of 7"));
  auto page = cards({{"cards", seven}});
  EXPECT_EQ(run(claude::_claude_skip_question_cards(page, "Claude")), 6);
  EXPECT_EQ(skips(page), 6);
  EXPECT_THAT(run(page->evaluate("document.getElementById('card-slot').innerText")).get<std::string>(),
              HasSubstr("7 of 7"));
  EXPECT_EQ(run(claude::_claude_skip_question_cards(page, "Claude")), 1);
}

TEST_F(ClaudeRescue, AClosedTabEndsTheSkipperAtItsFirstProbe) {
  auto page = cards({{"cards", Record::array({card("1 of 3")})}});
  run(page->close());
  long long got = -1;
  auto lines = zv::core::test::log_tails(
      zv::core::test::captured([&] { got = run(claude::_claude_skip_question_cards(page, "Claude")); }));
  EXPECT_EQ(got, 0);
  EXPECT_THAT(lines, Contains(HasSubstr("[DEBUG] [Claude] Question-card probe failed (")));
}

}  // namespace
