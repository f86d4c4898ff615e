// The pause wait, the decision waits and the sleep in slices, on a real loop with simulated
// time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "core/capture.hpp"
#include "core/state.hpp"
#include "testkit/sim_clock.hpp"

namespace zv::control {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::log_tails;
using testkit::SimClock;

// Runs `body` as a task on `ctx` under the simulated clock until nothing is left to do.
struct SimLoop {
  asio::io_context ctx;
  SimClock clock;
  // The body runs once go() is called, not here. A test can thus start several waits side by side
  // and capture their output from the first line.
  core::Task start(asio::awaitable<void> body) {
    return core::Task::start(ctx.get_executor(), std::move(body));
  }
  // Returns when nothing is left to run, even if a task still waits on an event that nobody has
  // set. It can be called again after more work has been queued.
  void go() { clock.run(ctx); }
};

// The controls are held by reference, so they must outlive the loop; the tests declare them ahead
// of it.
asio::awaitable<void> pause_wait(PipelineControls& c) { co_await c.wait_if_paused(); }

// The result is written when the wait returns. A cancelled wait leaves it empty, which
// ACancelledWaitEndsByCancellation checks.
asio::awaitable<void> phase_wait(PipelineControls& c, int phase, double timeout,
                                 std::optional<std::string>& out) {
  out = co_await c.await_phase_decision(phase, timeout);
}

// The agent is taken by value: the body starts later, inside go(), when a temporary string made at
// the call is already gone.
asio::awaitable<void> agent_wait(PipelineControls& c, std::string agent, double timeout,
                                 std::optional<std::string>& out) {
  out = co_await c.await_agent_decision(std::move(agent), timeout);
}

// Slices of 10 seconds, so the controls are looked at about that often during the sleep.
asio::awaitable<void> sleep_in_slices(PipelineControls& c, double seconds,
                                      std::optional<Record> skip, std::optional<std::string>& out) {
  out = co_await c.interruptible_sleep(seconds, 10, std::move(skip));
}

// Meant to be cancelled. Getting past the sleep is itself the failure.
asio::awaitable<void> long_sleep(PipelineControls& c) {
  co_await c.interruptible_sleep(600);
  ADD_FAILURE() << "sleep returned";
}

// A run at the terminal; `keys` whether its key reader can still hear a key.
struct CliMode {
  // Both old values are saved before either is changed, and the destructor puts them back, so a
  // failed assertion that leaves the test early does not leave later tests in command-line mode.
  explicit CliMode(bool on, bool keys = true) : old(core::_cli_mode), old_keys(_cli_keys_can_come()) {
    core::_cli_mode = on;
    _set_cli_keys_open(keys);
  }
  ~CliMode() {
    core::_cli_mode = old;
    _set_cli_keys_open(old_keys);
  }
  bool old, old_keys;
};

// Without a pause the wait neither logs nor clears the resume event, which was set beforehand to
// show this.
TEST(PauseWait, ReturnsAtOnceWhenNotPaused) {
  PipelineControls c;
  SimLoop run;
  c.resume_event.set();
  auto task = run.start(pause_wait(c));
  const std::string out = captured([&] { run.go(); });
  EXPECT_TRUE(task.done());
  EXPECT_EQ(out, "");
  EXPECT_TRUE(c.resume_event.is_set()) << "left as it was";
}

// Both signals are there before the wait first runs. The stop is looked at first and ends the
// wait, and the pause with its reason stays in place, since nobody resumed it.
TEST(PauseWait, AStopWinsOverAResume) {
  PipelineControls c;
  SimLoop run;
  c.request_pause("login_required");
  c.request_stop();
  c.resume_event.set();
  auto task = run.start(pause_wait(c));
  const std::string out = captured([&] { run.go(); });
  EXPECT_TRUE(task.done());
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{"[INFO] Pipeline paused — waiting for resume or stop...",
                                      "[INFO] Stop received while paused"}));
  EXPECT_TRUE(c.is_pause());
  EXPECT_EQ(c.pause_reason.get(), "login_required");

  // Stopped while waiting: the same.
  PipelineControls d;
  SimLoop run2;
  d.request_pause();
  run2.clock.at(3s, [&] { d.request_stop(); });
  auto task2 = run2.start(pause_wait(d));
  const std::string out2 = captured([&] { run2.go(); });
  EXPECT_TRUE(task2.done());
  // at() throws when the second line is missing, so a short log fails the test cleanly.
  EXPECT_EQ(log_tails(out2).at(1), "[INFO] Stop received while paused");
  EXPECT_TRUE(d.is_pause());
}

// A resume given before the pause does not count towards it. The first go() therefore ends with
// both tasks still waiting.
TEST(PauseWait, ALeftoverResumeDoesNotEndANewPauseAndEveryWaiterWakes) {
  PipelineControls c;
  SimLoop run;
  c.request_resume();  // left over from an earlier pause
  c.request_pause("pro_required");
  auto first = run.start(pause_wait(c));
  auto second = run.start(pause_wait(c));
  captured([&] { run.go(); });
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());

  // The resume is taken back before the waiters run: both still count it.
  run.clock.at(run.clock.elapsed() + 1s, [&] {
    c.request_resume();
    // Clears the event in the same callback, before either waiter can run. A waiter that looked
    // only at the event's state on waking would go back to sleep.
    c.resume_event.clear();
  });
  const std::string out = captured([&] { run.go(); });
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{"[INFO] Resumed from pause", "[INFO] Resumed from pause"}));
  EXPECT_FALSE(c.is_pause());
}

// The reason picks the menu by its exact text: "Login_Required" falls through to the general menu,
// which repeats the reason as given, and an empty reason becomes "pipeline paused". Where the
// target agent is empty, the menus that name one say "agent" or "agent link".
TEST(PauseWait, ACommandLineRunPrintsTheMenuForItsReason) {
  struct Case {
    std::string reason;
    std::string target;
    std::string menu;
  };
  const std::vector<Case> cases = {
      {"login_required", "",
       "\n[PAUSE] login_required — log in via the open browser, then:\n"
       "  r) resume (re-check after login)   s) skip phase\n> \n"},
      {"pro_required", "chatgpt",
       "\n[PAUSE] pro_required — upgrade in the browser, then:\n"
       "  r) resume (re-check after upgrade)   s) skip phase   c) continue with Free\n> \n"},
      {"agent_link_failed", "gemini",
       "\n[PAUSE] agent_link_failed — gemini link failed.\n"
       "  r) resume (retry gemini)   s) skip gemini\n> \n"},
      {"agent_link_failed", "",
       "\n[PAUSE] agent_link_failed — agent link failed.\n"
       "  r) resume (retry agent)   s) skip agent\n> \n"},
      {"human_verification_required", "claude",
       "\n[PAUSE] human_verification_required — solve in browser for claude, then:\n"
       "  r) resume (re-check verification)   s) skip claude\n> \n"},
      {"human_verification_required", "",
       "\n[PAUSE] human_verification_required — solve in browser for agent, then:\n"
       "  r) resume (re-check verification)   s) skip agent\n> \n"},
      {"cua_unavailable", "",
       "\n[PAUSE] cua_unavailable — fix Anthropic key/cap, then:\n"
       "  r) resume (retry CUA)   (Ctrl+C to stop — vision/CUA is required infrastructure)\n> \n"},
      {"Login_Required", "",
       "\n[PAUSE] Login_Required — waiting.\n  r) resume   s) skip phase\n> \n"},
      {"", "", "\n[PAUSE] pipeline paused — waiting.\n  r) resume   s) skip phase\n> \n"},
  };
  CliMode cli(true);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason + "/" + tc.target);
    EXPECT_EQ(pause_menu(tc.reason, tc.target), tc.menu);
    PipelineControls c;
    SimLoop run;
    c.pause_target_agent.set(tc.target);
    c.request_pause(tc.reason);
    // Asked for up front, so that the wait prints its menu and then ends without a key press.
    c.request_stop();
    auto task = run.start(pause_wait(c));
    const std::string out = captured([&] { run.go(); });
    ASSERT_TRUE(task.done());
    // The menu alone, then the stop line: no "Pipeline paused" line in a command-line run.
    ASSERT_EQ(out.substr(0, tc.menu.size()), tc.menu);
    EXPECT_EQ(log_tails(out.substr(tc.menu.size())),
              (std::vector<std::string>{"[INFO] Stop received while paused"}));
  }
}

// The deadline of a phase wait also lets go of the pause behind it: the resume event is set and
// both the reason and the target are cleared. An agent's wait does not do this, as
// AZeroTimeOutLooksAtNothing relies on the phase wait for it.
TEST(DecisionWaits, ThePhaseDeadlineReleasesAPauseAndTheFlagFollowsTheWait) {
  PipelineControls c;
  SimLoop run;
  c.pause_target_agent.set("claude");
  c.request_pause("agent_link_failed");
  std::optional<std::string> result;
  std::vector<bool> awaiting;
  // Read one second into the wait. Collecting it in a vector also shows that the callback ran, and
  // ran once.
  run.clock.at(1s, [&] { awaiting.push_back(c._awaiting_user); });
  auto task = run.start(phase_wait(c, 2, 5.0, result));
  run.go();
  EXPECT_EQ(result, "timeout");
  EXPECT_EQ(run.clock.elapsed(), 5s);
  EXPECT_EQ(awaiting, std::vector<bool>{true});
  EXPECT_FALSE(c._awaiting_user);
  EXPECT_FALSE(c.is_pause());
  EXPECT_TRUE(c.resume_event.is_set());
  EXPECT_EQ(c.pause_reason.get(), "");
  EXPECT_EQ(c.pause_target_agent.get(), "");

  // An answer: the flag is cleared too; a request in the last sleep is never looked at.
  struct Case {
    const char* name;
    // Applied two seconds into a wait of four, which leaves time for a poll to see the request
    // before the deadline.
    std::function<void(PipelineControls&)> at_2s;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"retry", [](PipelineControls& p) { p.request_retry_phase(2); }, "retry"},
      {"skip", [](PipelineControls& p) { p.request_skip_phase("2"); }, "skip"},
      {"another phase", [](PipelineControls& p) { p.request_skip_phase(3); }, "timeout"},
      {"stop over queued requests",
       [](PipelineControls& p) {
         // The retry is queued ahead of the stop, yet the answer is "stop": the order of the
         // checks decides and not the order of arrival.
         p.request_retry_phase(2);
         p.request_stop();
       },
       "stop"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipelineControls p;
    SimLoop r;
    std::optional<std::string> got;
    r.clock.at(2s, [&] { tc.at_2s(p); });
    r.start(phase_wait(p, 2, 4.0, got));
    r.go();
    EXPECT_EQ(got, tc.result);
    EXPECT_FALSE(p._awaiting_user);
  }

  // A request that lands in the last poll before the deadline stays queued.
  PipelineControls late;
  SimLoop r;
  std::optional<std::string> got;
  // Falls into the final sleep before the 4 s deadline. On waking, the wait sees that its time is
  // over and does not look at the requests again.
  r.clock.at(3750ms, [&] { late.request_retry_phase(2); });
  r.start(phase_wait(late, 2, 4.0, got));
  r.go();
  EXPECT_EQ(got, "timeout");
  EXPECT_TRUE(late.retry_phase_requested.count(2));
}

// The card a phase wait waits on: its menu in a command-line run, and the card the terminal
// reader answers while the wait lasts (none after it).
TEST(DecisionWaits, ACommandLineRunPrintsTheCardItWaitsOn) {
  // All buttons share one id, because the menu goes by the action in the command: "Retry from
  // checkpoint" with retry_phase is offered under r.
  const auto button = [](const char* label, const char* action, int phase) {
    return Record{
        {"id", "x"}, {"label", label}, {"command", Record{{"action", action}, {"phase", phase}}}};
  };
  struct Case {
    const char* name;
    Record last_card;  // the last phase card raised
    std::string menu;
  };
  // The menu lists the buttons that r and s can answer, with their own labels in lower case. A
  // brief_input button is left out, and if nothing remains the line says Ctrl+C. A card of another
  // phase is not shown: with phase 1's card raised, a wait on phase 2 prints its own question with
  // retry and skip.
  const std::vector<Case> cases = {
      {"retry only",
       Record{{"phase", 2},
              {"title", "Couldn't start the browser"},
              {"actions", Record::array({button("Retry", "retry_phase", 2)})}},
       "\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n"},
      {"the card's own labels",
       Record{{"phase", 2},
              {"title", "This step seems stuck"},
              {"actions", Record::array({button("Retry from checkpoint", "retry_phase", 2),
                                         button("Skip phase", "skip_phase", 2)})}},
       "\n[CARD] This step seems stuck — waiting for your answer:\n  r) retry from checkpoint   s) skip phase\n> \n"},
      {"skip only, beside a button the keys do not answer",
       Record{{"phase", 2},
              {"title", "Write your brief"},
              {"actions", Record::array({button("Send brief", "brief_input", 2),
                                         button("Skip", "skip_phase", 2)})}},
       "\n[CARD] Write your brief — waiting for your answer:\n  s) skip\n> \n"},
      {"no key answers it",
       Record{{"phase", 2},
              {"title", "Over to you"},
              {"actions", Record::array({button("Send", "brief_input", 2)})}},
       "\n[CARD] Over to you — waiting for your answer:\n  Ctrl+C to stop\n> \n"},
      {"the last card is another phase's: the wait's own answers",
       Record{{"phase", 1}, {"title", "Phase 1 card"}, {"actions", Record::array()}},
       "\n[CARD] Phase 2 is waiting for your decision — waiting for your answer:\n  r) retry   s) skip\n> \n"},
  };
  CliMode cli(true);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipelineControls c;
    SimLoop run;
    c.last_phase_card = tc.last_card;
    Record seen;
    // Copies the card while the wait still holds it, then ends the wait with a skip; afterwards
    // waiting_card is null again.
    run.clock.at(1s, [&] {
      seen = c.waiting_card.get();
      c.request_skip_phase(2);
    });
    std::optional<std::string> got;
    auto task = run.start(phase_wait(c, 2, 60.0, got));
    const std::string out = captured([&] { run.go(); });
    EXPECT_EQ(got, "skip");
    EXPECT_EQ(out, tc.menu);
    // The held card alone gives the same menu, so whoever reads it during the wait offers the same
    // keys as were printed.
    EXPECT_EQ(card_menu(seen), tc.menu);
    EXPECT_TRUE(c.waiting_card.get().is_null());
  }
}

// At the terminal with no key to come, a card prints no keys and ends as unanswered at once
// (its pause let go of), a card whose keys end while it waits ends within a poll, an agent's
// wait ends at once, and a pause, which has no end of its own, ends the run.
TEST(DecisionWaits, WithNoKeyToComeAtTheTerminalEveryWaitTakesItsUnansweredEnd) {
  const std::string unanswered =
      "[WARN] [CARD] Over to you — no answer can come from here (standard input is not a terminal or "
      "at its end): it ends as unanswered";
  // No buttons at all, so the menu for it, where one is printed, offers just Ctrl+C.
  const Record card{{"phase", 2}, {"title", "Over to you"}, {"actions", Record::array()}};
  {
    CliMode cli(true, false);
    PipelineControls c;
    SimLoop run;
    c.last_phase_card = card;
    c.request_pause("phase_timeout");
    std::optional<std::string> phase, agent;
    // The waits are given a day and 90 seconds, yet both must end with no simulated time gone by.
    run.start(phase_wait(c, 2, 86400.0, phase));
    run.start(agent_wait(c, "claude", 90, agent));
    const std::string out = captured([&] { run.go(); });
    EXPECT_EQ(phase, "timeout");
    EXPECT_EQ(agent, "timeout");
    EXPECT_EQ(run.clock.elapsed(), 0s);
    // One warning for two waits: the phase wait reports its card, and the agent's wait ends
    // without a line.
    EXPECT_EQ(log_tails(out), std::vector<std::string>{unanswered});
    EXPECT_FALSE(c.is_pause());
  }
  {
    CliMode cli(true, true);
    PipelineControls c;
    SimLoop run;
    c.last_phase_card = card;
    // The keys are still open when the wait begins, so the menu is printed as usual; ten seconds
    // later the reader closes and the next poll has to notice.
    run.clock.at(10s, [] { _set_cli_keys_open(false); });
    std::optional<std::string> phase;
    run.start(phase_wait(c, 2, 86400.0, phase));
    const std::string out = captured([&] { run.go(); });
    EXPECT_EQ(phase, "timeout");
    // An upper bound and not an exact time, which leaves the length of a poll open up to a second.
    EXPECT_LE(run.clock.elapsed(), 11s);
    const std::string menu = "\n[CARD] Over to you — waiting for your answer:\n  Ctrl+C to stop\n> \n";
    ASSERT_EQ(out.substr(0, menu.size()), menu);
    EXPECT_EQ(log_tails(out.substr(menu.size())), std::vector<std::string>{unanswered});
  }
  {
    CliMode cli(true, false);
    PipelineControls c;
    SimLoop run;
    // A pause has no deadline to run into, so with no key to come it would wait for good. It asks
    // for a stop in the user's name instead.
    c.request_pause("login_required");
    auto task = run.start(pause_wait(c));
    const std::string out = captured([&] { run.go(); });
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(c.is_stop());
    EXPECT_TRUE(c.user_stop) << "the run ends through its stop exit";
    EXPECT_EQ(log_tails(out),
              std::vector<std::string>{"[WARN] [PAUSE] login_required — no answer can come from here "
                                       "(standard input is not a terminal or at its end): the run ends here"});
  }
}

// The deadline is checked ahead of the requests. With a stop, a retry and a pause all waiting,
// both waits still answer "timeout", and the retry stays queued.
TEST(DecisionWaits, AZeroTimeOutLooksAtNothing) {
  PipelineControls c;
  SimLoop run;
  c.request_stop();
  c.request_retry_agent("claude");
  c.request_pause();
  std::optional<std::string> agent, phase;
  run.start(agent_wait(c, "claude", 0, agent));
  run.start(phase_wait(c, 1, 0, phase));
  run.go();
  EXPECT_EQ(agent, "timeout");
  EXPECT_EQ(phase, "timeout");
  EXPECT_TRUE(c.retry_agents.count("claude"));
  EXPECT_FALSE(c.is_pause()) << "the phase wait still releases the pause at its deadline";
  EXPECT_EQ(run.clock.elapsed(), 0s);
}

// One "continue anyway" answers one wait and is used up by it. The other wait runs on to its 60 s
// limit.
TEST(DecisionWaits, AgentWaitChecksInOrderAndShareOneContinueAnyway) {
  PipelineControls c;
  SimLoop run;
  std::optional<std::string> a, b;
  run.start(agent_wait(c, "claude", 60, a));
  run.start(agent_wait(c, "gemini", 60, b));
  run.clock.at(7s, [&] { c.set_continue_anyway(); });
  run.go();
  // Adds the two comparisons as 0 or 1. Which wait gets the answer is left open; that exactly one
  // does is not.
  const int continued = (a == "continue_anyway") + (b == "continue_anyway");
  EXPECT_EQ(continued, 1);
  EXPECT_TRUE(a == "timeout" || b == "timeout");
  EXPECT_FALSE(c.continue_anyway);

  // A padded display name finds its key; skip comes last and stays.
  PipelineControls d;
  SimLoop r;
  std::optional<std::string> first, second, third;
  // A hard retry is reported as a plain "retry".
  d.request_retry_agent_hard("claude");
  r.start(agent_wait(d, "  Claude ", 60, first));
  r.go();
  EXPECT_EQ(first, "retry");
  d.skipped_agents.add("claude");
  // Queued next to a skip that is already in place. The second wait returns "wait_longer" and uses
  // it up; the third finds the skip, which is not used up by being read.
  d.request_wait_longer_agent("claude");
  r.start(agent_wait(d, "claude", 60, second));
  // Run to the end before the next wait starts, so that the two do not compete for the same
  // requests.
  r.go();
  r.start(agent_wait(d, "claude", 60, third));
  r.go();
  EXPECT_EQ(second, "wait_longer");
  EXPECT_EQ(third, "skip");
  EXPECT_TRUE(d.skipped_agents.contains("claude"));
}

// Cancels one wait of each kind while all four are pending. Cancellation is not an answer: no
// result is written, and the pause keeps its reason and target, where a phase timeout would have
// cleared them.
TEST(DecisionWaits, ACancelledWaitEndsByCancellation) {
  PipelineControls c;
  SimLoop run;
  c.request_pause("login_required");
  c.pause_target_agent.set("gemini");
  std::optional<std::string> phase, agent;
  auto phase_task = run.start(phase_wait(c, 1, 86400, phase));
  auto agent_task = run.start(agent_wait(c, "claude", 300, agent));
  auto pause_task = run.start(pause_wait(c));
  auto sleep_task = run.start(long_sleep(c));
  run.clock.at(3s, [&] {
    // Checked just before the cancel, so that the false afterwards shows the flag being cleared on
    // this way out too.
    EXPECT_TRUE(c._awaiting_user);
    phase_task.cancel();
    agent_task.cancel();
    pause_task.cancel();
    sleep_task.cancel();
  });
  captured([&] { run.go(); });
  for (auto* t : {&phase_task, &agent_task, &pause_task, &sleep_task}) {
    EXPECT_TRUE(t->done());
    EXPECT_TRUE(t->cancelled());
  }
  EXPECT_FALSE(phase);
  EXPECT_FALSE(agent);
  EXPECT_FALSE(c._awaiting_user);
  EXPECT_TRUE(c.is_pause());
  EXPECT_EQ(c.pause_reason.get(), "login_required");
  EXPECT_EQ(c.pause_target_agent.get(), "gemini");
  // No time passes after the cancel, so none of the waits, up to a day long, has left a timer
  // running.
  EXPECT_EQ(run.clock.elapsed(), 3s);
}

// The controls are looked at after each slice and not before the first, so a stop that is already
// set still costs 10 s. If a stop and a pause are both set, the stop is reported.
TEST(InterruptibleSleep, SlicesAndWhatEndsThem) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    double seconds;
    // A Record, because the phase may come as a number or as text. "3" is read as 3, and "three"
    // matches no phase and lets the sleep run its full time.
    std::optional<Record> skip_phase;
    std::function<void(PipelineControls&)> before;
    std::optional<std::string> result;
    // The sleeps in order, the last one cut to what remains: 25 s becomes 10, 10 and 5. Zero and
    // negative times give no sleep at all.
    std::vector<SimClock::Clock::duration> slices;
  };
  auto nothing = [](PipelineControls&) {};
  const std::vector<Case> cases = {
      {"full time", 25, std::nullopt, nothing, std::nullopt, {10s, 10s, 5s}},
      {"zero", 0, std::nullopt, nothing, std::nullopt, {}},
      {"negative", -3, std::nullopt, nothing, std::nullopt, {}},
      {"stop already set: after the first slice",
       25,
       std::nullopt,
       [](PipelineControls& c) { c.request_stop(); },
       "stop",
       {10s}},
      {"stop and pause",
       25,
       std::nullopt,
       [](PipelineControls& c) {
         c.request_pause();
         c.request_stop();
       },
       "stop",
       {10s}},
      {"pause", 25, std::nullopt, [](PipelineControls& c) { c.request_pause(); }, "pause", {10s}},
      {"skip of the phase",
       25,
       Record(3),
       [](PipelineControls& c) { c.skipped_phases.insert(3); },
       "skip",
       {10s}},
      {"skip phase as text",
       25,
       Record("3"),
       [](PipelineControls& c) { c.skipped_phases.insert(3); },
       "skip",
       {10s}},
      {"skip phase that is no number",
       25,
       Record("three"),
       [](PipelineControls& c) { c.skipped_phases.insert(3); },
       std::nullopt,
       {10s, 10s, 5s}},
      {"no skip phase given",
       25,
       std::nullopt,
       [](PipelineControls& c) { c.skipped_phases.insert(3); },
       std::nullopt,
       {10s, 10s, 5s}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipelineControls c;
    SimLoop run;
    tc.before(c);
    // Starts with a value that no case expects, so that the empty result of a full sleep must have
    // been written by the sleep itself.
    std::optional<std::string> got = "unset";
    run.start(sleep_in_slices(c, tc.seconds, tc.skip_phase, got));
    run.go();
    EXPECT_EQ(got, tc.result);
    EXPECT_EQ(run.clock.sleeps(), tc.slices);
    if (tc.result == "skip") {
      // Reading the skip does not remove it, so code that runs after the sleep can still see it.
      EXPECT_TRUE(c.skipped_phases.count(3)) << "the phase stays";
    }
  }

  // A skip noticed after the slice in which it came.
  PipelineControls c;
  SimLoop run;
  std::optional<std::string> got;
  // At 13 s the second slice, from 10 s to 20 s, is under way. The skip is noticed when that slice
  // ends, hence 20 s below.
  run.clock.at(13s, [&] { c.request_skip_phase(3); });
  run.start(sleep_in_slices(c, 60, Record(3), got));
  run.go();
  EXPECT_EQ(got, "skip");
  EXPECT_EQ(run.clock.elapsed(), 20s);
}

}  // namespace
}  // namespace zv::control
