/*
 * Checks a ledger of page interactions, both the records it keeps and the log lines it prints.
 * Noting an attempt appends a record to one shared list, logs a line and hands the outcome back;
 * the summary later walks that list, logs it and returns the counts. Since the list is shared, it
 * is emptied around each test, and log output is captured so that lines can be compared whole.
 */
#include "core/dom_ledger.hpp"

#include <gtest/gtest.h>

#include "capture.hpp"

namespace zv::core {
namespace {

using test::captured;
using test::log_tails;

class DomLedger : public ::testing::Test {
 protected:
  void SetUp() override { _dom_reset(); }
  void TearDown() override { _dom_reset(); }
};

// The outcomes "verified" and "already" log at INFO; others, even an unknown word like "weird",
// log at WARN. Empty fields are left out of the line, but a duration of 0 is printed, since zero
// differs from not given.
TEST_F(DomLedger, NoteRecordsLogsAndReturnsOutcome) {
  struct Case {
    std::string intent, outcome;
    DomNote note;
    std::string line;
  };
  // The line cuts 812.7 to 812 while the record keeps the fraction. The text "250" is accepted as
  // a number; "fast" is not.
  const Case cases[] = {
      {"chatgpt.select_model",
       "verified",
       {.phase = 1, .via = "picker", .press = "cdp", .ms = Record(812.7)},
       "[INFO] [dom] p1 chatgpt.select_model: verified via=picker press=cdp ms=812"},
      {"notebooklm.open_audio_menu",
       "already",
       {.phase = 3},
       "[INFO] [dom] p3 notebooklm.open_audio_menu: already"},
      {"gemini.setup_deep_research",
       "no_target",
       {.phase = 2, .ms = Record(0), .detail = "no button"},
       "[WARN] [dom] p2 gemini.setup_deep_research: no_target ms=0 \u2014 no button"},
      {"claude.setup_deep_research",
       "weird",
       {},
       "[WARN] [dom] p0 claude.setup_deep_research: weird"},
      {"x.y", "error", {.ms = Record("fast")}, "[WARN] [dom] p0 x.y: error"},
      {"x.z", "missed", {.ms = Record("250")}, "[WARN] [dom] p0 x.z: missed ms=250"},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string out = captured([&] { got = _dom_note(c.intent, c.outcome, c.note); });
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(log_tails(out), std::vector<std::string>{c.line});
  }
  ASSERT_EQ(_DOM_ATTEMPTS.size(), 6u);
  EXPECT_EQ(
      dumps(_DOM_ATTEMPTS[0]),
      R"({"phase": 1, "intent": "chatgpt.select_model", "outcome": "verified", "via": "picker", "press": "cdp", "ms": 812.7, "detail": ""})");
  // Without a duration the record has no "ms" key at all, whereas the text fields stay as empty
  // strings.
  EXPECT_EQ(
      dumps(_DOM_ATTEMPTS[1]),
      R"({"phase": 3, "intent": "notebooklm.open_audio_menu", "outcome": "already", "via": "", "press": "", "detail": ""})");
  // A duration that is no number stays in the record, only the line leaves it out.
  EXPECT_EQ(_DOM_ATTEMPTS[4]["ms"], "fast");
}

// The limit is 400 characters: 390 letters leave room for 10 of the 15 accented ones. Cutting at
// 400 bytes would keep just 5 of them.
TEST_F(DomLedger, LongDetailIsCut) {
  std::string long_detail(390, 'd');
  long_detail += "ééééééééééééééé";  // 405 characters, multi-byte at the cut
  std::string out = captured([&] { _dom_note("a.b", "unsure", {.detail = long_detail}); });
  std::string want = std::string(390, 'd') + "éééééééééé";
  EXPECT_EQ(_DOM_ATTEMPTS.back()["detail"], want);
  EXPECT_EQ(log_tails(out)[0], "[WARN] [dom] p0 a.b: unsure \u2014 " + want);
}

// An empty ledger is a warning even though nothing was missed, and it replaces the usual count
// line.
TEST_F(DomLedger, SummaryOfEmptyLedger) {
  Record v;
  std::string out = captured([&] { v = _dom_summary("run complete"); });
  EXPECT_EQ(dumps(v), R"({"total": 0, "ok": 0, "missed": 0})");
  EXPECT_EQ(log_tails(out),
            std::vector<std::string>{
                "[WARN] [dom-summary] run complete no DOM attempts were recorded this run"});
}

TEST_F(DomLedger, SummaryListsEveryAttemptAndIsRepeatable) {
  captured([] {
    _dom_note("chatgpt.select_model", "verified", {.phase = 1, .via = "menu", .ms = Record(5)});
    _dom_note("notebooklm.set_public_access", "unverified",
              {.phase = 3, .press = "js", .detail = "toggle stayed off"});
  });
  // The count line is a WARN because one attempt was missed, and the closing hint appears for the
  // same reason. The rows leave out the duration: the first attempt took 5 ms but shows no "ms=5".
  const std::vector<std::string> want = {
      "[WARN] [dom-summary] run failed 1/2 DOM intents handled without escalating (1 missed)",
      "[INFO] [dom-summary] run failed   \u2713 p1 chatgpt.select_model: verified via=menu",
      "[WARN] [dom-summary] run failed   \u2717 p3 notebooklm.set_public_access: unverified press=js \u2014 toggle stayed off",
      "[WARN] [dom-summary] run failed each \u2717 above is a place vision had to step in; the detail names what the "
      "page showed instead",
  };
  // The second round must give the same output, which shows that summarising neither empties nor
  // alters the ledger.
  for (int round = 0; round < 2; ++round) {
    Record v;
    std::string out = captured([&] { v = _dom_summary("run failed"); });
    EXPECT_EQ(dumps(v), R"({"total": 2, "ok": 1, "missed": 1})");
    EXPECT_EQ(log_tails(out), want);
  }
  EXPECT_EQ(_DOM_ATTEMPTS.size(), 2u);
}

// With nothing missed the count line drops to INFO and the closing hint is absent. Without a tag
// the text follows the prefix directly, and the row keeps its two-space indent.
TEST_F(DomLedger, SummaryAllHandledWithoutTag) {
  captured([] { _dom_note("a.b", "already"); });
  Record v;
  std::string out = captured([&] { v = _dom_summary(); });
  EXPECT_EQ(dumps(v), R"({"total": 1, "ok": 1, "missed": 0})");
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{
                "[INFO] [dom-summary] 1/1 DOM intents handled without escalating (0 missed)",
                "[INFO] [dom-summary]   \u2713 p0 a.b: already"}));
}

}  // namespace
}  // namespace zv::core
