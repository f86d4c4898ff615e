// The verification clearance, the gate and the set-up failure card on the wall fixture in real
// headless Chromium, with every wait on a stepping clock: a wall that passes by itself, the
// pause with its card until the user solves the wall, Resume with the wall still up, Skip and
// Stop, the card's window with and without auto-skip, the gate's second run (never for a
// Cloudflare wall), and a phase 2 set-up that failed on a wall.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "tests/cdp/harness.hpp"
#include "cloud/pending_decision.hpp"
#include "control/cards_fixture.hpp"
#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/state.hpp"
#include "phases/hv/clearance.hpp"
#include "phases/hv/setup_table.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using Duration = std::chrono::steady_clock::duration;

const std::string kWall = "https://claude.ai/wall.html";
// Compared with both the card's message and its details. The kind is part of the text, so it fits
// only a clearance run with the kind "reCAPTCHA", which is clearance()'s default.
const std::string kCardMsg =
    "Claude is showing a human-verification check (reCAPTCHA). Solve it in the open browser window — the run "
    "resumes automatically once it's cleared — or Skip Claude.";

// Every set-up the clearance asks for, by tab.
std::vector<cdp::PagePtr> g_setups;
// Stands in the set-up table as the entry for "claude". It reports success at once, so a test
// reads from g_setups whether a set-up was asked for, how often and on which tab.
asio::awaitable<bool> recording_setup(cdp::PagePtr page) {
  g_setups.push_back(std::move(page));
  co_return true;
}

// A test sets the wall with show(), puts its script of the user's acts in `at`, and runs
// clearance() or gate(). Both mark where the event list stood and capture the log, so events(),
// trail() and lines_with() speak of the latest run only. The controls, the runtime and the set-up
// table are global to the process, which is why SetUp and TearDown both clear them.
class HvClearanceTest : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    control::test::begin_offline_cards();
    control::_controls.reset();
    control::_runtime.reset();
    g_setups.clear();
    register_setup_entry("claude", recording_setup);
    // This browser object is not started. It wraps the context and pages that the base fixture has
    // already opened, so the profile path goes unused.
    b = std::make_shared<browser::Browser>(profile.path() / "unused", true);
    b->context = ctx;
    // The browser's current page is the first page, while the wall is shown on `tab`. clearance()
    // is handed `tab` directly, but the gate looks at b->page, so a gate test must point that at
    // `tab` first.
    b->page = first_page();
    tab = run(ctx->new_page());
    clock = std::make_unique<testkit::StepClock>();
    // Runs at each sleep of the code under test and tells the waits apart by their length: 5 s is
    // a poll of the pause, 3 s a self-clear probe. The counters go up before `at` is asked, so
    // `polls == 1` in a test's hook means that the first poll's sleep is under way. A returned
    // string is a page script, which is how a wall gets solved in mid-wait.
    clock->on_sleep = [this](Duration d, Duration) -> std::optional<std::string> {
      if (d == Duration(5s)) ++polls;
      // The pause has a 3 s sleep of its own, the second look once the wall seems gone. Without
      // the check on `polls` that sleep would count as an eleventh self-clear probe.
      if (d == Duration(3s) && polls == 0) ++self_probes;
      if (at) return at(d);
      return std::nullopt;
    };
  }
  // Takes recording_setup out of the global table again and resets the controls, so that a test
  // which ended on a Stop or a Skip does not hand it to the next one.
  void TearDown() override {
    clock.reset();
    clear_setup_entries();
    control::test::end_cards();
    control::_controls.reset();
    control::_runtime.reset();
    testkit::BrowserTest::TearDown();
  }

  // `page` (the agent's tab unless told) shows the wall fixture with `state`.
  void show(const Record& state, cdp::PagePtr page = nullptr) {
    // The state goes to the server before the page is loaded, and the clock is then pointed at
    // that same page, so that a script returned from the sleep hook reaches the wall on show.
    if (!page) page = tab;
    server.set_state("claude.ai-wall", state);
    run(page->goto_(kWall, "load"));
    clock->page = page;
  }
  // Gives only the script's text; the wall changes when a hook returns it to the clock. The "app"
  // face it switches to is the one the tables use for a page without a wall.
  static std::optional<std::string> solve() { return "window.zvWall('app')"; }

  // Takes the event mark before the call, so events left by earlier cases of the same test stay
  // out of trail(). It does not reset the controls, the counters or the clock's sleeps: a test
  // that calls it in a loop must do that itself for each case.
  bool clearance(int phase = 2, const std::string& kind = "reCAPTCHA") {
    from_ = core::_recent_events.items().size();
    bool cleared = false;
    out = captured([&] {
      cleared = run(wait_for_verification_clearance(b, nullptr, tab, "claude", "Claude", phase, kind));
    });
    return cleared;
  }
  // Like clearance(), but through the gate and with phase 3 fixed. No tab is passed: the gate
  // works on b->page, and a null page there is a case of its own.
  bool gate() {
    from_ = core::_recent_events.items().size();
    bool clear = false;
    out = captured([&] { clear = run(check_hv_gate(b, nullptr, "claude", "Claude", 3)); });
    return clear;
  }

  // Cuts the list at the index noted before the run, which holds as long as the list only grows at
  // its end during that run.
  std::vector<Record> events() const {
    const auto all = testkit::recent_events();
    return {all.begin() + static_cast<long>(from_), all.end()};
  }
  std::vector<Record> events_of(const std::string& type) const {
    std::vector<Record> hits;
    for (auto& e : events())
      if (e["type"] == type) hits.push_back(e);
    return hits;
  }
  // Each event as its type, and its reason when it has one.
  std::vector<std::string> trail() const {
    // For example, a resume whose data has the reason "hv_cleared" reads
    // "pipeline_resumed:hv_cleared", and an event without a reason, such as "pipeline_warning"
    // here, stays its bare type.
    std::vector<std::string> t;
    for (auto& e : events()) {
      std::string s = e["type"];
      const Record data = e.value("data", Record::object());
      // The card's reason is the kind of wall, such as "reCAPTCHA", not a cause. Leaving it out
      // lets the same expected trail serve every kind.
      if (e["type"] != "human_verification_required" && data.contains("reason"))
        s += ":" + data["reason"].get<std::string>();
      t.push_back(s);
    }
    return t;
  }
  std::vector<std::string> lines_with(const std::string& part) const { return core::test::lines_with(out, part); }
  // The seconds of the sleeps after the 30 s of self-clear probes.
  std::vector<double> pause_sleeps() const {
    // Ten probes of 3 s make up the 30 s, so sleeps of ten 3s and then 5, 5, 3 give {5, 5, 3}. The
    // min keeps the start within the vector: with fewer than ten sleeps the result is empty.
    auto s = clock->sleep_seconds();
    return {s.begin() + std::min<long>(10, static_cast<long>(s.size())), s.end()};
  }

  browser::BrowserPtr b;
  cdp::PagePtr tab;
  std::unique_ptr<testkit::StepClock> clock;
  // The test's own part of the sleep hook. Left empty, nobody acts during the waits. It stays set
  // until it is assigned again, so a loop over cases gives it a new function each time.
  std::function<std::optional<std::string>(Duration)> at;
  int polls = 0;
  int self_probes = 0;
  std::string out;
  // The event mark of the one test that calls the set-up failure card directly and so does not
  // pass through clearance() or gate(), which keep theirs in from_.
  size_t from_events_ = 0;

 private:
  size_t from_ = 0;
};

TEST_F(HvClearanceTest, WallThatPassesByItselfRaisesNoCard) {
  show(Record{{"face", "turnstile"}});
  // The second probe is already counted when this runs, so the wall goes during the second 3 s
  // sleep and the look after it ends the wait. That gives the sleeps {3, 3}, with no poll and no
  // further confirming sleep.
  at = [&](Duration) -> std::optional<std::string> {
    if (self_probes == 2) return solve();
    return std::nullopt;
  };
  EXPECT_TRUE(clearance(2, "Cloudflare"));
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{3, 3}));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(control::_controls.is_pause());
  EXPECT_TRUE(control::_controls.hv_blocked.empty());
  EXPECT_EQ(lines_with("passed by itself").size(), 1u) << out;
  // A phase 2 tab is set up again once its wall is gone.
  ASSERT_EQ(g_setups.size(), 1u);
  EXPECT_EQ(g_setups[0], tab);
}

// Follows one whole pause: ten probes in vain, the card, one poll with the wall up, one with it
// gone and a confirming look. What the controls hold during the pause is copied out at poll 1,
// because the release clears it before clearance() returns.
TEST_F(HvClearanceTest, PauseShowsTheCardUntilTheUserSolvesTheWall) {
  show(Record{{"face", "recaptcha"}, {"title", "Security check"}});
  std::string reason, target, blocked;
  at = [&](Duration d) -> std::optional<std::string> {
    if (d != Duration(5s)) return std::nullopt;
    if (polls == 1) {
      reason = control::_controls.pause_reason.get();
      target = control::_controls.pause_target_agent.get();
      // The count comes first because operator[] would add an empty entry for an agent that has
      // none, and so change the map the test is looking at.
      blocked = control::_controls.hv_blocked.count("claude") ? control::_controls.hv_blocked["claude"] : "-";
    }
    if (polls == 2) return solve();
    return std::nullopt;
  };
  EXPECT_TRUE(clearance());
  EXPECT_EQ(self_probes, 10);
  // Poll 1 sees the wall; poll 2 sees it gone and again 3 s later.
  EXPECT_EQ(pause_sleeps(), (std::vector<double>{5, 5, 3}));
  EXPECT_EQ(reason, "human_verification_required");
  EXPECT_EQ(target, "claude");
  EXPECT_EQ(blocked, "Security check");
  EXPECT_EQ(trail(), (std::vector<std::string>{"human_verification_required", "pipeline_paused:human_verification_required",
                                               "pipeline_resumed:hv_cleared"}));

  // at(0) throws when no card was raised, which fails the test here instead of reading past an
  // empty list.
  const Record card = events_of("human_verification_required").at(0);
  EXPECT_EQ(card["phase"], 2);
  EXPECT_EQ(card["agent"], "claude");
  const Record& d = card["data"];
  EXPECT_EQ(d["platform"], "claude");
  EXPECT_EQ(d["platformLabel"], "Claude");
  EXPECT_EQ(d["reason"], "reCAPTCHA");
  EXPECT_EQ(d["message"], kCardMsg);
  EXPECT_EQ(d["details"], kCardMsg);
  EXPECT_EQ(d["error"], "Claude needs a human-verification check solved");
  EXPECT_EQ(d["intent"], "hv_solvable");
  EXPECT_EQ(d["recoverability"], "blocker");
  // Built from the phase and the agent: phase 2 and "claude" give "phase2_claude_hv", and the
  // phase 3 run of the next test gives "phase3_claude_hv".
  EXPECT_EQ(d["alert_id"], "phase2_claude_hv");
  EXPECT_FALSE(d.contains("auto_skip_deadline"));
  // Compared as dumped text, so the order of the buttons and of the keys in each one counts as
  // well as the values. Resume is a command without an agent, while Skip must name the one it
  // skips.
  EXPECT_EQ(d["actions"].dump(),
            R"([{"id":"resume","label":"Resume","style":"primary","command":{"action":"resume"}},)"
            R"({"id":"skip","label":"Skip","style":"default","command":{"action":"skip_agent","agent":"claude"}}])");
  EXPECT_EQ(lines_with("[pending-decision] persisted"),
            (std::vector<std::string>{"[INFO] [pending-decision] persisted kind=human_verification_required "
                                      "phase=2 agent=claude alert_id=phase2_claude_hv"}));

  // Released, the wall forgotten, the card retracted, the tab set up again.
  EXPECT_FALSE(control::_controls.is_pause());
  EXPECT_TRUE(control::_controls.hv_blocked.empty());
  EXPECT_FALSE(cloud::_pending_decision_active);
  ASSERT_EQ(g_setups.size(), 1u);
  EXPECT_EQ(g_setups[0], tab);
  EXPECT_EQ(lines_with("solved in the browser").size(), 1u) << out;
}

TEST_F(HvClearanceTest, ResumeWithTheWallUpShowsTheSameCardAgain) {
  // A title of a single space counts as no title, which is what brings out the stock title checked
  // at the end.
  show(Record{{"face", "recaptcha"}, {"title", " "}});
  at = [&](Duration d) -> std::optional<std::string> {
    if (d != Duration(5s)) return std::nullopt;
    // The poll count runs on across both cards. Poll 1 belongs to the first card, whose Resume
    // leads to a new look that still finds the wall; the Stop at poll 3 falls under the second
    // card and ends the loop.
    if (polls == 1) control::_controls.request_resume();
    if (polls == 3) control::_controls.request_stop();
    return std::nullopt;
  };
  EXPECT_FALSE(clearance(3));
  // The stop is the run's end's to announce, with the card's end.
  EXPECT_EQ(trail(), (std::vector<std::string>{"human_verification_required", "pipeline_paused:human_verification_required",
                                               "pipeline_resumed:resume", "human_verification_required",
                                               "pipeline_paused:human_verification_required"}));
  const auto cards = events_of("human_verification_required");
  ASSERT_EQ(cards.size(), 2u);
  // The repeated card keeps its decision id, so it is the same question asked again and not a
  // second one, although its message has changed.
  EXPECT_EQ(cards[1]["data"]["decision_id"], cards[0]["data"]["decision_id"]);
  EXPECT_EQ(cards[1]["data"]["alert_id"], "phase3_claude_hv");
  EXPECT_EQ(cards[1]["data"]["message"],
            "Claude still shows its human-verification check. Solve it in the open browser window, then Resume.");
  EXPECT_EQ(lines_with("[WARN] [Claude] Resume tapped but the verification check is still showing").size(), 1u);
  // A wall the run stopped on stays on record; a title-less wall has the stock title.
  EXPECT_EQ(control::_controls.hv_blocked.at("claude"), "Human verification challenge");
  EXPECT_TRUE(cloud::_pending_decision_active);
  EXPECT_TRUE(g_setups.empty());
}

// Crosses Skip and Stop with the two places where they can arrive, the self-clear probes and the
// pause. All four end in false without a set-up; they differ in the events, in the pause left
// behind and in whether a card stays pending.
TEST_F(HvClearanceTest, SkipAndStopEndTheClearance) {
  struct Case {
    std::string name;
    int at_poll;  // 0: during the self-clear probes
    bool stop;
    std::vector<std::string> trail;
  };
  const std::string card = "human_verification_required";
  const std::string paused = "pipeline_paused:human_verification_required";
  const std::vector<Case> cases = {
      {"skip during the pause", 2, false, {card, paused, "pipeline_resumed:agent_skipped"}},
      {"stop during the pause", 1, true, {card, paused}},
      {"skip before the card", 0, false, {}},
      {"stop before the card", 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Stop or Skip of the case before would otherwise still stand and end this one at its
    // start.
    control::_controls.reset();
    cloud::_pending_decision_active = false;  // a stop's card is left to the run's end
    polls = self_probes = 0;
    clock->clear_sleeps();
    show(Record{{"face", "hcaptcha"}});
    at = [&](Duration d) -> std::optional<std::string> {
      // Picks the single sleep at which the user acts: the fourth 3 s probe for the cases before
      // the card, or the given 5 s poll for those during the pause.
      const bool now = c.at_poll == 0 ? (d == Duration(3s) && self_probes == 4) : (d == Duration(5s) && polls == c.at_poll);
      if (now) c.stop ? control::_controls.request_stop() : control::_controls.request_skip_agent("claude");
      return std::nullopt;
    };
    EXPECT_FALSE(clearance());
    EXPECT_EQ(trail(), c.trail);
    // A Skip lets the run go on; a Stop ends it where it stands, paused or not.
    if (!c.stop) {
      EXPECT_FALSE(control::_controls.is_pause());
    }
    // A stop during the pause leaves its card to the run's end, which announces the stop.
    EXPECT_EQ(cloud::_pending_decision_active, c.stop && c.at_poll > 0);
    // The request comes during the fourth probe's sleep, and there is no fifth: it is heeded after
    // the sleep under way, not after the full ten probes.
    if (c.at_poll == 0) {
      EXPECT_EQ(clock->sleep_seconds().size(), 4u);
    }
  }
  EXPECT_TRUE(g_setups.empty());
}

// No `at` is set, so nobody answers. The window of 60 s in polls of 5 s runs out at poll 12, and
// the clearance then skips the agent itself, closes its tab and lifts the pause so that the run
// can go on.
TEST_F(HvClearanceTest, UnansweredCardAutoSkipsWhenAutoSkipIsOn) {
  testkit::ScopedEnv window("VX_AUTO_SKIP_UNACTED_SEC", "60");
  control::_runtime.auto_skip_stuck = true;
  // Makes the tab known to the runtime as the agent's, as it would be in a run.
  control::_runtime.register_page("claude", tab);
  show(Record{{"face", "recaptcha"}});
  EXPECT_FALSE(clearance());
  EXPECT_EQ(polls, 12);
  EXPECT_EQ(trail(), (std::vector<std::string>{"human_verification_required", "pipeline_paused:human_verification_required",
                                               "agent_skipped:auto_skip_hv_unanswered", "pipeline_warning",
                                               "pipeline_resumed:auto_skip_hv_unanswered"}));
  auto& c = control::_controls;
  // The automatic skip leaves two records: the agent is skipped as with a user's Skip, and it is
  // also noted as skipped over an unanswered wall. A person's Skip leaves the second one out, as
  // the next test shows.
  EXPECT_TRUE(c.hv_auto_skipped.count("claude"));
  EXPECT_TRUE(c.skipped_agents.contains("claude"));
  EXPECT_FALSE(c.is_pause());
  EXPECT_FALSE(cloud::_pending_decision_active);
  EXPECT_TRUE(tab->is_closed());
  EXPECT_EQ(control::_runtime.agent_statuses["claude"], "skipped");
  EXPECT_EQ(lines_with("[INFO] [Claude] Skip: closed the claude tab").size(), 1u) << out;
  EXPECT_EQ(lines_with("[WARN] [Claude] verification card unanswered for 60s").size(), 1u) << out;
}

TEST_F(HvClearanceTest, WithoutAutoSkipTheCardWaitsForAPerson) {
  testkit::ScopedEnv window("VX_AUTO_SKIP_UNACTED_SEC", "60");
  control::_runtime.auto_skip_stuck = false;
  show(Record{{"face", "recaptcha"}});
  at = [&](Duration d) -> std::optional<std::string> {
    // With the switch off nothing else ends the wait, so the hook must. A Skip at poll 400 keeps
    // the test finite while proving that the 60 s window was passed over.
    if (d == Duration(5s) && polls == 400) control::_controls.request_skip_agent("claude");
    return std::nullopt;
  };
  EXPECT_FALSE(clearance());
  EXPECT_EQ(polls, 400);  // 2000 s of polls, far past the window
  EXPECT_TRUE(events_of("agent_skipped").empty());
  EXPECT_FALSE(control::_controls.hv_auto_skipped.count("claude"));
  EXPECT_FALSE(tab->is_closed());
}

// At the terminal where no key can come, the card takes at once the end it takes unanswered,
// whatever the auto-skip switch says, and says so; the run is not stopped.
TEST_F(HvClearanceTest, AtTheTerminalWithNoKeyToComeTheCardEndsUnansweredAtOnce) {
  control::_runtime.auto_skip_stuck = false;
  control::_runtime.register_page("claude", tab);
  show(Record{{"face", "recaptcha"}});
  // Turns the terminal mode on for one scope. The destructor turns it off again even when the call
  // throws, since the flag is global and would reach the tests that follow.
  struct Terminal {
    Terminal() {
      core::_cli_mode = true;
      control::_set_cli_keys_open(false);
    }
    ~Terminal() { core::_cli_mode = false; }
  };
  // Starts as true so that the expectation below can only hold when the call itself has answered
  // false.
  bool cleared = true;
  {
    const Terminal at_the_terminal;
    cleared = clearance();
  }
  EXPECT_FALSE(cleared);
  EXPECT_EQ(polls, 0) << "the card waited for an answer";
  EXPECT_EQ(trail(), (std::vector<std::string>{"human_verification_required", "pipeline_paused:human_verification_required",
                                               "agent_skipped:auto_skip_hv_unanswered", "pipeline_warning",
                                               "pipeline_resumed:auto_skip_hv_unanswered"}));
  auto& c = control::_controls;
  EXPECT_TRUE(c.skipped_agents.contains("claude"));
  EXPECT_FALSE(c.is_pause());
  EXPECT_FALSE(c.is_stop());
  EXPECT_FALSE(cloud::_pending_decision_active);
  EXPECT_EQ(lines_with("no answer can come from here (standard input is not a terminal or at its end): it ends as "
                       "unanswered")
                .size(),
            1u)
      << out;
}

TEST_F(HvClearanceTest, GateRunsTheChainOnceMoreExceptForCloudflare) {
  // The gate probes the browser's current page, which SetUp left on the first page, so without
  // this it would not see the wall.
  b->page = tab;
  struct Case {
    std::string name;
    Record state;
    bool stop;  // stop at the first poll of the pause; otherwise the wall passes by itself
    bool clear;
    // Counted after the ten probes of the first run. {5} is the one poll at which the Stop comes.
    // {5, 3} has one more 3 s sleep, from the second run's first probe, after which the Stop that
    // still stands ends that run too.
    std::vector<double> tail;  // the sleeps after the first chain's pause
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"no wall", {{"face", "app"}}, false, true, {}, ""},
      {"wall that passes", {{"face", "hcaptcha"}}, false, true, {}, "[INFO] [Claude] verification check passed by itself ✓"},
      {"Cloudflare wall", {{"face", "turnstile"}}, true, false, {5},
       "[WARN] [Claude] Cloudflare wall — not re-running the clearance chain (more navigations raise the score); "
       "aborting phase"},
      {"other wall", {{"face", "recaptcha"}}, true, false, {5, 3},
       "[ERROR] [Claude] HV clearance failed after silent retry — aborting phase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    cloud::_pending_decision_active = false;  // a stop's card is left to the run's end
    polls = self_probes = 0;
    clock->clear_sleeps();
    show(c.state);
    at = [&](Duration d) -> std::optional<std::string> {
      if (c.stop && d == Duration(5s) && polls == 1) control::_controls.request_stop();
      // The wall goes at the first probe, before a card is due. The row without a wall does not
      // sleep at all, so this is not reached there.
      if (!c.stop && self_probes == 1) return solve();
      return std::nullopt;
    };
    EXPECT_EQ(gate(), c.clear);
    auto lines = core::test::log_tails(out);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Without a wall the gate must cost nothing: no log line and no sleep.
    if (c.last_line.empty()) {
      EXPECT_TRUE(lines.empty()) << out;
      EXPECT_TRUE(clock->sleeps().empty());
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    EXPECT_EQ(lines_with("Phase 3: HV gate detected (").size(), 1u) << out;
    if (c.stop) {
      EXPECT_EQ(pause_sleeps(), c.tail);
      // The second run of the chain opens with no line of its own and never shows the card again.
      EXPECT_EQ(lines_with("waiting up to 30s").size(), 1u) << out;
      EXPECT_EQ(events_of("human_verification_required").size(), 1u);
    }
    EXPECT_TRUE(g_setups.empty());  // phase 3: no Deep Research set-up
  }
}

// A probe that cannot be made counts as no wall. The phase goes on with a warning, and no card is
// raised.
TEST_F(HvClearanceTest, GateAssumesClearWhenThereIsNothingToProbe) {
  b->page = nullptr;
  EXPECT_TRUE(gate());
  EXPECT_EQ(lines_with("[WARN] [Claude] HV detection errored (no current page) — assuming clear").size(), 1u) << out;
  EXPECT_TRUE(events().empty());
}

// The failure card asks for no wait: it decides at once. With a wall, on the page or on record, it
// returns true after either skipping the agent or raising an error card, depending on the
// auto-skip switch. Without one it returns false and leaves no event.
TEST_F(HvClearanceTest, SetupFailureOnAWall) {
  struct Case {
    std::string name;
    Record state;
    bool sticky;     // the wall was recorded earlier
    bool auto_skip;
    bool handled;
    bool untrusted;  // the agent's saved session is no longer trusted
    std::string card;  // the event that tells the user
  };
  // The rows vary one thing at a time. In "recorded wall" the page shows the plain chat, so the
  // earlier record alone must be enough; in the signed-out row the wall is handled as usual and
  // the agent's saved session loses its trust as well.
  const std::vector<Case> cases = {
      {"live wall, auto-skip", {{"face", "recaptcha"}, {"title", "Verify"}}, false, true, true, false, "agent_skipped"},
      {"live wall, no auto-skip", {{"face", "recaptcha"}}, false, false, true, false, "pipeline_error"},
      {"recorded wall", {{"face", "app"}}, true, false, true, false, "pipeline_error"},
      {"wall on a signed-out page", {{"face", {"signed_out", "hcaptcha"}}}, false, true, true, true, "agent_skipped"},
      {"no wall", {{"face", "app"}}, false, true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::_runtime.auto_skip_stuck = c.auto_skip;
    // A row that skipped the agent closed this tab, so the next row needs a new one.
    if (tab->is_closed()) tab = run(ctx->new_page());
    show(c.state);
    // Must follow the reset above, which empties the record.
    if (c.sticky) control::_controls.hv_blocked["claude"] = "Earlier wall";
    from_events_ = core::_recent_events.items().size();
    bool handled = false;
    out = captured([&] { handled = run(_hv_setup_fail_card(b, tab, "claude", "2A")); });
    EXPECT_EQ(handled, c.handled) << out;
    auto& ctl = control::_controls;
    EXPECT_EQ(ctl.cookie_trust_broken.count("claude") > 0, c.untrusted);
    const auto all = testkit::recent_events();
    const std::vector<Record> ev(all.begin() + static_cast<long>(from_events_), all.end());
    if (c.card.empty()) {
      EXPECT_TRUE(ev.empty());
      EXPECT_TRUE(ctl.hv_blocked.empty());
      continue;
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0]["type"], c.card);
    if (c.name == "live wall, auto-skip") {
      EXPECT_EQ(ctl.hv_blocked.at("claude"), "Verify");
    }
    // A wall on record keeps its first title; the look at the page, which shows no wall now, does
    // not replace it.
    if (c.sticky) {
      EXPECT_EQ(ctl.hv_blocked.at("claude"), "Earlier wall");
    }
    if (c.card == "agent_skipped") {
      EXPECT_TRUE(ctl.hv_auto_skipped.count("claude"));
      EXPECT_EQ(ev[0]["data"]["detail"],
                "Claude stayed behind a human-verification check that wasn't solved — skipped so your run can finish. "
                "The other agents aren't affected.");
      EXPECT_TRUE(tab->is_closed());
    } else {
      const Record& d = ev[0]["data"];
      EXPECT_EQ(d["error"], "Claude hit a human-verification check");
      // Skip is the sole action here, without the Resume of the clearance card. Raising the card
      // skips nobody yet, so the agent must still be absent from the skipped ones.
      ASSERT_EQ(d["actions"].size(), 1u);
      EXPECT_EQ(d["actions"][0]["command"].dump(), R"({"action":"skip_agent","agent":"claude"})");
      EXPECT_FALSE(ctl.skipped_agents.contains("claude"));
    }
  }
}

}  // namespace
}  // namespace zv::phases
