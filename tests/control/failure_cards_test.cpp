// The failure cards without Firestore: fail_phase's legacy mapping, buttons, quiet demotion
// and extras; fail_agent's intents, phase resolution, the login-teardown suppression and the
// 45-second guard; the fixed copy; the card hooks the layers below call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cards_fixture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/card_hooks.hpp"
#include "control/cards.hpp"
#include "control/commands.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/login_marker.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::log_tails;
using namespace std::chrono_literals;

// A monotonic clock that stands where the test puts it.
class ManualClock final : public testkit::TestWaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return t; }
  // Returns without suspending: the wait is recorded and t jumps forward by it, so code that
  // sleeps sees the time as passed while the test spends none.
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) override {
    record(d);
    t += d;
    co_return;
  }
  // Starting 1000 hours past the epoch keeps a default-constructed time point from ever looking
  // recent.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
};

// Gives each test no agent stamps, a fresh queue state and phase 2 as the live phase. The tests
// rely on that phase: cards for phase 2 are raised undemoted, and agent cards given no phase
// resolve to it.
class FailureCardsTest : public test::OfflineCardsTest {
 protected:
  void SetUp() override {
    test::OfflineCardsTest::SetUp();
    // The stamps are global, so one left by an earlier test would break the checks that this map
    // is empty.
    _AGENT_ERROR_CARD_TS.clear();
    core::_QUEUE_STATE.init();
    _runtime.phase = 2;
  }
  void TearDown() override {
    test::OfflineCardsTest::TearDown();
    // An empty set replaces the hooks, so that a later test does not call through the ones used
    // here.
    set_card_hooks({});
    _runtime.phase = 0;
  }
  // Keeps the order of the actions array, so comparing the result checks the order of the buttons
  // as well as their names.
  static std::vector<std::string> labels(const Record& data) {
    std::vector<std::string> out;
    for (const auto& b : data["actions"]) out.push_back(b["label"].get<std::string>());
    return out;
  }
  // A key that was never set reads as false, the same as after init().
  static bool errored_flag() { return core::_QUEUE_STATE.get_or("_errored", false); }
};

TEST_F(FailureCardsTest, PhaseCardTitlesDetailsAndButtons) {
  struct Case {
    const char* name;
    FailPhaseArgs args;
    std::string title, details;
    std::vector<std::string> labels;
  };
  std::vector<Case> cases = {
      {"legacy tag as title", {.title = "", .error = "timeout", .reason = "took too long"},
       "timeout", "took too long", {"Retry", "Skip"}},
      {"no title, no tag", {}, "phase error", "", {"Retry", "Skip"}},
      {"a title ignores the tag", {.title = "Phase 1 failed", .error = "tag"}, "Phase 1 failed", "",
       {"Retry", "Skip"}},
      {"a missing title is not replaced", {.title = std::nullopt, .error = "tag"}, "phase error", "",
       {"Retry", "Skip"}},
      {"given details win", {.details = "D", .reason = "R"}, "phase error", "D", {"Retry", "Skip"}},
      {"no retry", {.can_retry = false}, "phase error", "", {"Skip"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The card's phase equals the live one, so no demotion applies and the check for a missing
    // "quiet" key below holds.
    fail_phase(2, c.args);
    const Record d = last()["data"];
    EXPECT_EQ(d["error"], c.title);
    EXPECT_EQ(d["details"], c.details);
    EXPECT_EQ(labels(d), c.labels);
    // Skip is last in every case, and with can_retry false it is the only button. Comparing the
    // dumped text also pins the order of the command's keys.
    EXPECT_EQ(d["actions"].back()["command"].dump(), R"({"action":"skip_phase","phase":2})");
    EXPECT_EQ(d["alert_id"], "phase2_error");
    EXPECT_EQ(d["recoverability"], "recoverable");
    EXPECT_FALSE(d.contains("intent"));  // the button intent is not carried
    EXPECT_FALSE(d.contains("quiet"));
  }
  EXPECT_TRUE(errored_flag());
  // A caller's intent sets buttons, class and the event's intent; a caller's class wins.
  fail_phase(0, {.intent = "cua_unavailable"});
  // No class was passed here: "blocker" comes from the intent alone, where the cards above got
  // "recoverable".
  EXPECT_EQ(last()["data"]["recoverability"], "blocker");
  EXPECT_EQ(last()["data"]["intent"], "cua_unavailable");
  fail_phase(1, {.recoverability = "blocker"});
  EXPECT_EQ(last()["data"]["recoverability"], "blocker");
}

TEST_F(FailureCardsTest, ALaterPhaseIsDemotedToAQuietCard) {
  _runtime.phase = 0;
  std::string out = captured([] { fail_phase(3, {.title = "No files"}); });
  EXPECT_EQ(log_tails(out)[0],
            "[INFO] [fail_phase] phase 3 hasn't started (current=0) — demoting to quiet card (no "
            "errored tile)");
  EXPECT_EQ(last()["data"]["quiet"], true);
  EXPECT_FALSE(cloud::_pending_decision_active);  // a quiet card gets no durable copy
  // Demotion keeps the card quiet but does not spare the queue: its errored flag is set all the
  // same.
  EXPECT_TRUE(errored_flag());

  // With force_mirror the durable copy is still written.
  out = captured([] { fail_phase(3, {.extra = {{"force_mirror", true}}}); });
  // force_mirror brings back the durable copy only. The card stays quiet, and the key is used up
  // instead of travelling in the data.
  EXPECT_TRUE(cloud::_pending_decision_active);
  EXPECT_EQ(last()["data"]["quiet"], true);
  EXPECT_FALSE(last()["data"].contains("force_mirror"));

  // The current phase or an earlier one is not demoted; mark_phase_errored false is quiet
  // without the line.
  _runtime.phase = 2;
  // With phase 2 live, 2 is equal and 1 is lower; only a higher number, such as 3 against 0 above,
  // counts as not started.
  for (int p : {2, 1}) {
    out = captured([p] { fail_phase(p); });
    EXPECT_EQ(out.find("hasn't started"), std::string::npos);
    EXPECT_FALSE(last()["data"].contains("quiet"));
  }
  // Phase 2 is live, so the quiet mark can only come from the argument; the missing log line tells
  // this path from a demotion.
  out = captured([] { fail_phase(2, {.mark_phase_errored = false}); });
  EXPECT_EQ(out.find("hasn't started"), std::string::npos);
  EXPECT_EQ(last()["data"]["quiet"], true);
}

TEST_F(FailureCardsTest, ExtrasReplaceCardKeysReachEmitterParametersOrTravelAsData) {
  Record extra = Record::object();
  extra["source"] = "orchestrator";
  extra["alert_id"] = "phase2_no_agents";
  extra["dismissible"] = false;
  extra["auto_skip_deadline"] = 1'700'000'000'000;
  extra["event_name"] = "pipeline_warning";
  fail_phase(2, {.title = "No agents left", .agent = "Gemini", .extra = extra});
  const Record ev = last();
  // event_name became the type of the event, which is why it is absent from the data keys compared
  // below.
  EXPECT_EQ(ev["type"], "pipeline_warning");
  EXPECT_EQ(ev["agent"], "Gemini");
  const Record& d = ev["data"];
  const std::vector<std::string> keys = testkit::keys_of(d);
  // The order counts too: source, dismissible and alert_id appear among the card's own keys, while
  // auto_skip_deadline follows decision_id at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "error", "details", "actions", "dismissible",
                                            "alert_id", "recoverability", "decision_id",
                                            "auto_skip_deadline"}));
  EXPECT_EQ(d["alert_id"], "phase2_no_agents");
  EXPECT_EQ(d["dismissible"], false);
  const std::string id = d["decision_id"];
  // Stops the test if the id is missing, so the subscript on the next line is reached only with an
  // existing entry.
  ASSERT_TRUE(_pending_decisions.contains(id));
  // The pending entry holds the agent in lower case, although the event itself keeps the caller's
  // "Gemini".
  EXPECT_EQ(_pending_decisions[id]["agent"], "gemini");

  // A mirror extra is persisted in place of the generic copy.
  fail_phase(1, {.extra = {{"mirror", {{"kind", "custom"}, {"decision_id", "decX"}}}}});
  EXPECT_EQ(cloud::_pending_decision_did, Record("decX"));

  // A fail_phase parameter is no extra; an unknown intent raises before anything is written.
  const size_t before = ring().size();
  // The cards above have set the errored flag. It is reset here so that the last check shows that
  // neither throwing call sets it.
  core::_QUEUE_STATE.init();
  EXPECT_THROW(fail_phase(2, {.extra = {{"title", "x"}}}), std::invalid_argument);
  EXPECT_THROW(fail_phase(2, {.intent = "nope"}), std::out_of_range);
  EXPECT_EQ(ring().size(), before);
  EXPECT_FALSE(errored_flag());

  // Explicit empty buttons: no durable copy.
  cloud::_pending_decision_active = false;
  fail_phase(2, {.actions = Record::array()});
  EXPECT_FALSE(cloud::_pending_decision_active);
}

TEST_F(FailureCardsTest, TwoPhaseCardsStayLiveUnlessTheyNameAnAgent) {
  fail_phase(2);
  const std::string a = last()["data"]["decision_id"];
  fail_phase(2);
  const std::string b = last()["data"]["decision_id"];
  EXPECT_NE(a, b);
  // Neither card names an agent, so the second does not retire the first. For "claude" below, the
  // newer card removes the older one's decision.
  EXPECT_TRUE(_active_decisions.count(a) && _active_decisions.count(b));
  fail_phase(2, {.agent = "claude"});
  const std::string c = last()["data"]["decision_id"];
  fail_phase(2, {.agent = "claude"});
  EXPECT_FALSE(_active_decisions.count(c));
}

TEST_F(FailureCardsTest, AgentCardIntentsAndPhaseResolution) {
  fail_agent("gemini", std::string(_GEMINI_CANT_START.first),
             {.details = std::string(_GEMINI_CANT_START.second)});
  // Fatal on failure, because the checks that follow read the last event.
  ASSERT_EQ(ring().size(), 1u);
  Record ev = last();
  EXPECT_EQ(ev["type"], "pipeline_error");
  EXPECT_EQ(ev["data"]["intent"], "agent_failed");
  EXPECT_EQ(ev["data"]["error"], "Gemini couldn't start Deep Research");
  EXPECT_EQ(ev["data"]["details"], std::string(_GEMINI_CANT_START.second));
  EXPECT_EQ(labels(ev["data"]), (std::vector<std::string>{"Retry", "Skip"}));
  EXPECT_EQ(ev["data"]["alert_id"], "phase2_agent_gemini_error");
  EXPECT_TRUE(_AGENT_ERROR_CARD_TS.count("gemini"));

  // skip_only changes the intent to the hands-off one, and the deadline of 99 is dropped without
  // an error. A blocker card given a deadline throws instead.
  fail_agent("gemini", "Verification wall", {.skip_only = true, .auto_skip_deadline = 99});
  ev = last();
  EXPECT_EQ(ev["data"]["intent"], "agent_failed_handsoff");
  EXPECT_EQ(labels(ev["data"]), (std::vector<std::string>{"Skip"}));
  EXPECT_EQ(ev["data"]["actions"][0]["style"], "primary");
  EXPECT_EQ(ev["data"]["recoverability"], "hands_off");
  EXPECT_FALSE(ev["data"].contains("auto_skip_deadline"));

  struct Case {
    std::optional<int> given;
    int live;
    const char* id;
  };
  // A given 0 beats live phase 2, so zero is a real phase and not a missing one. With nothing
  // given the live phase is used, 0 included, and when both are -1 the result is phase 2.
  for (const Case& c : {Case{std::nullopt, 1, "phase1_agent_chatgpt_error"},
                        Case{0, 2, "phase0_agent_chatgpt_error"},
                        Case{-1, -1, "phase2_agent_chatgpt_error"},
                        Case{std::nullopt, 0, "phase0_agent_chatgpt_error"}}) {
    _runtime.phase = c.live;
    // The helper and the raised card must agree on the id, so both are checked against the same
    // string.
    EXPECT_EQ(_agent_error_alert_id("chatgpt", c.given), c.id);
    fail_agent("chatgpt", "t", {.phase = c.given});
    EXPECT_EQ(last()["data"]["alert_id"], c.id);
  }
}

TEST_F(FailureCardsTest, ALoginCommandClosingTheBrowserSuppressesTheCard) {
  core::_write_login_marker();
  const std::string out = captured([] { fail_agent("claude", "Browser closed"); });
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{"[WARN] [claude] fail_agent suppressed — login command is "
                                      "closing the browser (Browser closed)"}));
  EXPECT_TRUE(ring().empty());
  // A suppressed card leaves no stamp either, so the guard does not take it for one that was
  // shown.
  EXPECT_TRUE(_AGENT_ERROR_CARD_TS.empty());
  // The same call now writes its event, which shows that the marker alone held it back.
  core::_clear_login_marker();
  fail_agent("claude", "Browser closed");
  EXPECT_EQ(ring().size(), 1u);
}

TEST_F(FailureCardsTest, TheGuardMeasuresFortyFiveSecondsOnTheMonotonicClock) {
  // Declared before the first card, so that the stamps and the later checks read the same clock.
  ManualClock clock;
  fail_agent("gemini", "t");
  fail_agent("ChatGPT", "t");
  EXPECT_TRUE(_agent_error_recently_carded("gemini"));
  EXPECT_FALSE(_agent_error_recently_carded("claude"));
  EXPECT_FALSE(_agent_error_recently_carded("chatgpt"));  // stamped as "ChatGPT"
  // 44.9 s is still recent, and 100 ms more makes exactly 45 s, which is not: the limit itself
  // lies outside the window. The same age passes with a window of 60.
  clock.t += 44900ms;
  EXPECT_TRUE(_agent_error_recently_carded("gemini"));
  clock.t += 100ms;
  EXPECT_FALSE(_agent_error_recently_carded("gemini"));  // exactly 45 s
  EXPECT_TRUE(_agent_error_recently_carded("gemini", 60));

  // A skip command for the agent removes the stamp.
  fail_agent("gemini", "t");
  EXPECT_TRUE(_agent_error_recently_carded("gemini"));
  // Runs the posted function at once on this thread, so the removal of the stamp is done before
  // the next check.
  PostFn now = [](std::string, std::function<void()> fn) { fn(); };
  run_agent_phase_command("skip_agent", Record{{"agent", "gemini"}}, now, [] {});
  EXPECT_FALSE(_agent_error_recently_carded("gemini"));
}

TEST_F(FailureCardsTest, ARefusedDeadlineLeavesNoStamp) {
  // The refusal comes before any effect: a stamp left behind would make the guard report a card
  // that was never written.
  EXPECT_THROW(fail_agent("claude", "t", {.auto_skip_deadline = 5, .recoverability = "blocker"}),
               DecisionError);
  EXPECT_TRUE(_AGENT_ERROR_CARD_TS.empty());
  EXPECT_TRUE(ring().empty());
}

TEST_F(FailureCardsTest, FixedCopy) {
  EXPECT_EQ(_brief_send_fail_copy("Gemini"),
            std::make_pair(std::string("Couldn't send the brief to Gemini"),
                           std::string("We couldn't hand the research brief to Gemini. Retry to "
                                       "try again, or Skip it.")));
  EXPECT_EQ(_brief_send_fail_copy("Gemini", true).second,
            "Gemini kept rejecting the brief upload. Retry to try again, or Skip it.");
}

TEST_F(FailureCardsTest, TheCardHooksRaiseTheBlockerCards) {
  // Plain strings in place of an argument struct select the hook overload. It takes no phase, so
  // the id below comes from live phase 2.
  control::fail_agent("claude", "API key was rejected", "Paste a working key", "blocker");
  Record d = last()["data"];
  EXPECT_EQ(d["recoverability"], "blocker");
  EXPECT_EQ(d["alert_id"], "phase2_agent_claude_error");
  EXPECT_EQ(d["details"], "Paste a working key");
  // The last argument replaces the default id, which would be built from the phase as
  // "phase1_error".
  control::fail_phase(1, "API key is over its limit", "cap", "blocker", "phase1_ai_cap");
  d = last()["data"];
  EXPECT_EQ(d["alert_id"], "phase1_ai_cap");
  EXPECT_EQ(d["recoverability"], "blocker");
  EXPECT_EQ(d["error"], "API key is over its limit");
}

}  // namespace
}  // namespace zv::control
