// The single-page poller's steps on simulated time without a browser: the exits, the
// heartbeat and the tail line, the confirmation without computer use, the stall window and the
// stall, the poll's own limit, the panel-walk and narration merges, and the "agent_progress"
// events.
#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/control/cards_fixture.hpp"
#include "browser/observers.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/login_marker.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "phases/poller/poller.hpp"
#include "testkit/records.hpp"
#include "testkit/sim_clock.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::log_tails;
using ::testing::Contains;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A page check that answers from a script (false once it runs out).
struct Script {
  // Used up from the front, one answer per reading.
  std::vector<bool> answers;
  // Goes on counting past the last answer, so a test that compares it with the number of answers
  // also notices one reading too many.
  size_t calls = 0;
};
// Takes the shared pointer by value: the coroutine frame then owns a share, and the script
// survives until the reading is done. The page is ignored.
asio::awaitable<bool> scripted(std::shared_ptr<Script> s, cdp::PagePtr) {
  // The bound is tested first, so an exhausted script yields false, "not generating", instead of
  // reading past the end.
  bool r = s->calls < s->answers.size() && s->answers[s->calls];
  ++s->calls;
  co_return r;
}

// Runs `aw` on a loop of its own under `clock`; the value or what it threw.
template <class T>
T on_sim(testkit::SimClock& clock, asio::awaitable<T> aw) {
  // The coroutine is only queued by co_spawn; the clock then drives the loop and moves simulated
  // time from one sleep to the next. The future carries the value or rethrows the exception in the
  // test, after the loop has run.
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  clock.run(ctx);
  return fut.get();
}

asio::awaitable<void> sleep_s(double s) {
  // Converts fractional seconds to the clock's own duration and waits on the poller's wait clock,
  // so the simulated time applies here too.
  co_await core::wait_clock().sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}

// Runs the poller's steps one by one without a session. Controls, runtime and last progress are
// process-wide, so they are reset before each test; otherwise a skip or a fingerprint from an
// earlier one would still count.
class PollSteps : public control::test::OfflineCardsTest {
 protected:
  void SetUp() override {
    control::test::OfflineCardsTest::SetUp();
    control::_controls.reset();
    control::_runtime.reset();
    core::_last_progress = Record::object();
  }
  void TearDown() override {
    // Undone before the base fixture goes, in the reverse order of SetUp.
    control::_controls.reset();
    control::test::OfflineCardsTest::TearDown();
  }
  // Poll arguments for `label` without a page or computer use, and a check from `answers`.
  PollArgs args(std::string label = "Phase1", int phase = 1, std::vector<bool> answers = {}) {
    // A new script for each call. The member points at the latest one, so a test can read its call
    // count after the poll has run.
    script = std::make_shared<Script>();
    script->answers = std::move(answers);
    // The lambda captures this local copy and not the member, so an earlier poll keeps its own
    // script when args() is called again.
    auto s = script;
    PollArgs a;
    // `page` is not set anywhere here: the check has to work with an empty handle, and check_tab()
    // sees the handle as unusable.
    a.verify_fn = [s](cdp::PagePtr p) { return scripted(s, p); };
    a.label = std::move(label);
    a.poll_interval = 30;
    a.max_wait_min = 45;
    a.phase = phase;
    return a;
  }
  std::shared_ptr<Script> script;
};

// --- exits ---------------------------------------------------------------------------------------

TEST_F(PollSteps, AnUnusableTabHandleIsABrowserFailure) {
  // The label is Phase1 in every row, so what changes the banner is the phase number: phase 1
  // gives no agent, phase 2 names chatgpt. The login marker turns the same failure into an
  // interruption without a banner.
  struct Case {
    const char* name;
    int phase;
    bool login_marker;
    const char* kind;
    const char* banner_agent;  // null: no banner
  } cases[] = {
      {"phase 1, no sign-in running", 1, false, "browser_crash", ""},
      {"phase 2 names the agent", 2, false, "browser_crash", "chatgpt"},
      {"sign-in command holds the browser", 1, true, "login_interrupt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::detail::clear_recent_events();
    // Emptied for each row, so the kind compared below was written by this check and is not left
    // over from the row before.
    control::_runtime.last_failure_kind.clear();
    if (c.login_marker) core::_write_login_marker();
    testkit::SimClock clock;
    SinglePagePoll poll(args("Phase1", c.phase));
    std::string out = captured([&] { EXPECT_FALSE(poll.check_tab()); });
    // Removed before the assertions, because a failing ASSERT_EQ would leave the test with the
    // marker in place.
    core::_clear_login_marker();
    EXPECT_THAT(log_tails(out), Contains("[WARN] [Phase1] Page handle invalid \u2014 treating as crash"));
    EXPECT_EQ(control::_runtime.last_failure_kind, c.kind);
    auto banners = testkit::recent_events_of("pipeline_warning");
    if (!c.banner_agent) {
      EXPECT_TRUE(banners.empty());
      continue;
    }
    ASSERT_EQ(banners.size(), 1u);
    // A banner without an agent reads as an empty string here, which is what the first row
    // expects.
    EXPECT_EQ(banners[0].value("agent", std::string()), c.banner_agent);
    EXPECT_EQ(banners[0]["phase"], c.phase);
  }
}

// The checks return true to go on and false to end the poll. The three requests differ in who
// clears them: an agent skip stays set, a phase skip is used up by the check that sees it.
TEST_F(PollSteps, StopAndSkips) {
  testkit::SimClock clock;
  SinglePagePoll poll(args());
  EXPECT_TRUE(poll.check_stop());
  EXPECT_TRUE(poll.check_agent_skip());
  EXPECT_TRUE(poll.check_phase_skip());

  // An agent skip ends the poll and stays for the caller.
  control::_controls.request_skip_agent("chatgpt");
  std::string out = captured([&] { EXPECT_FALSE(poll.check_agent_skip()); });
  EXPECT_EQ(log_tails(out), std::vector<std::string>{"[INFO] [Phase1] SKIP requested for agent \u2014 aborting poll"});
  EXPECT_TRUE(control::_controls.skipped_agents.contains("chatgpt"));
  // Asking twice gives the same answer, since the check reads the agent skip without removing it.
  EXPECT_FALSE(poll.check_agent_skip());

  // A phase skip is consumed by the poll that sees it.
  control::_controls.request_skip_phase(Record(1));
  out = captured([&] { EXPECT_FALSE(poll.check_phase_skip()); });
  EXPECT_EQ(log_tails(out), std::vector<std::string>{"[INFO] [Phase1] SKIP requested for phase 1 \u2014 aborting poll"});
  // True again: the check before it consumed the skip, so the next poll of this phase would not be
  // ended by it.
  EXPECT_TRUE(poll.check_phase_skip());

  control::_controls.request_stop();
  out = captured([&] { EXPECT_FALSE(poll.check_stop()); });
  EXPECT_EQ(log_tails(out), std::vector<std::string>{"[INFO] [Phase1] STOP requested \u2014 aborting poll"});
}

TEST_F(PollSteps, WhatEndsAPause) {
  struct Case {
    const char* name;
    // What is pending when the pause ends. `go_on` is the result of handle_pause(): true carries
    // on with the same tick, false ends the poll.
    bool context, stop;
    bool go_on;
    const char* line;
  } cases[] = {
      {"a resume goes on in the same tick", false, false, true, nullptr},
      {"extra context signals a restart", true, false, false,
       "[INFO] [Phase1] Extra context during pause \u2014 signalling phase restart"},
      {"a stop beats buffered context", true, true, false, "[INFO] [Phase1] STOP after pause \u2014 aborting poll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    // Reset by hand, because a restart requested in the second row would otherwise still be set in
    // the third.
    control::_runtime.restart_requested = false;
    cloud::detail::clear_recent_events();
    testkit::SimClock clock;
    SinglePagePoll poll(args());
    // Opens the flat window at the start, so that the pause lies wholly inside it.
    poll.stall_window_start = _poll_now();
    const double opened = *poll.stall_window_start;
    if (c.context) control::_controls.add_context("also cover 2024");
    control::_controls.request_pause("user");
    // Scheduled before the run, since handle_pause() waits until something ends the pause. Both a
    // stop and a resume arrive after 600 s.
    clock.at(600s, [&] {
      if (c.stop)
        control::_controls.request_stop();
      else
        control::_controls.request_resume();
    });
    bool go_on = false;
    std::string out = captured([&] { go_on = on_sim(clock, poll.handle_pause()); });
    EXPECT_EQ(go_on, c.go_on);
    if (c.line) {
      EXPECT_THAT(log_tails(out), Contains(c.line));
    }
    // Buffered context asks for a restart unless a stop came as well; with both, the run is ending
    // and nothing is restarted.
    EXPECT_EQ(control::_runtime.restart_requested, c.context && !c.stop);
    if (c.context) {
      // The context is looked at but not taken, so it is still there for the phase when it starts
      // again.
      EXPECT_EQ(control::_controls.peek_extra_context(), "also cover 2024");
    }
    // The paused time never counts as flat time.
    EXPECT_DOUBLE_EQ(*poll.stall_window_start, opened + 600);
    auto paused = testkit::recent_events_of("pipeline_paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["phase"], 1);
  }
}

TEST_F(PollSteps, HeartbeatAndTailLine) {
  testkit::SimClock clock;
  SinglePagePoll poll(args());
  std::string out = captured([&] {
    // The lambda takes the poll as a parameter and captures nothing. Parameters are copied into
    // the coroutine frame, while captures would live in a temporary lambda that is gone before the
    // coroutine finishes.
    on_sim(clock, [](SinglePagePoll* p) -> asio::awaitable<void> {
      co_await sleep_s(59);
      // At 59 s no heartbeat is due yet, so this call must leave no event; the single one counted
      // below comes from the second call.
      p->heartbeat();
      co_await p->tail();  // 59 s: still 0 minutes
      p->heartbeat();      // 89 s
    }(&poll));
  });
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Phase1] Still generating... (0m elapsed)"));
  // The tail sleeps for the poll interval set in args(), which takes the time from 59 to 89 s.
  EXPECT_EQ(clock.sleeps().back(), 30s);
  auto beats = testkit::recent_events_of("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["phase"], 1);
  EXPECT_EQ(beats[0]["agent"], "chatgpt");
  // The heartbeat remembers the moment it was sent, 89 s, and not the minute that had passed, so
  // the next one is measured from there.
  EXPECT_DOUBLE_EQ(poll.last_heartbeat - poll.wait_start, 89);
}

// --- confirmation without computer use ------------------------------------------------------------

TEST_F(PollSteps, ConfirmationWithoutComputerUse) {
  using C = SinglePagePoll::Confirm;
  // One row per way out of confirm(). The scripted answers are the readings in order: the first is
  // the reading of this tick, the second, where there is one, is the re-check after the 3 s pause.
  struct Case {
    const char* name;
    int counter_before;
    std::vector<bool> answers;
    C want;
    std::vector<double> sleeps;
    // A generating reading sets the run of quiet readings back to 0. A generating re-check does
    // not: the count stays at 2, so the next quiet reading need not wait the 5 s again.
    int counter_after;
  } cases[] = {
      {"a generating reading resets the run", 3, {true}, C::generating, {}, 0},
      {"a first not-generating reading only waits", 0, {false}, C::next_tick, {5}, 1},
      {"a second one and a not-generating re-check complete", 1, {false, false}, C::complete, {3}, 2},
      {"a generating re-check goes on to the tail", 1, {false, true}, C::tail, {3}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SimClock clock;
    SinglePagePoll poll(args("Phase1-followup", 1, c.answers));
    poll.consecutive_not_generating = c.counter_before;
    // Rows that start inside a run count as already checked, which leaves the re-check as the
    // remaining step.
    poll.cua_checked = c.counter_before > 0;
    C got{};
    std::string out = captured([&] { got = on_sim(clock, poll.confirm()); });
    EXPECT_EQ(got, c.want);
    // Compares the full list of pauses: a first quiet reading waits 5 s without a re-check, a
    // second one waits 3 s and then reads again.
    EXPECT_EQ(clock.sleep_seconds(), c.sleeps);
    EXPECT_EQ(poll.consecutive_not_generating, c.counter_after);
    // Every scripted answer is read and none is asked for beyond them.
    EXPECT_EQ(script->calls, c.answers.size());
    auto lines = log_tails(out);
    // Completion is the one outcome that prints, with 3 s elapsed because the re-check pause is
    // all the time that has passed. The tail prints its own line elsewhere.
    if (c.want == C::complete)
      EXPECT_EQ(lines, std::vector<std::string>{"[INFO] [Phase1-followup] Response complete (3s)"});
    else
      EXPECT_TRUE(lines.empty()) << out;
  }
}

// --- the confirmation's verdict ----------------------------------------------------------------

TEST(PollRules, ConfirmationVerdicts) {
  // A completion phrase beats a generating one, as the first two rows show. Otherwise "still
  // generating", "needs click", or a yes directly after the Stop button or loading indicator
  // question means generating. A yes before the question, or far behind it, does not count. Text
  // without any of these, even empty text, reads as complete.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"response complete. still generating? no", "complete"},
      {"still generating and response complete", "complete"},
      {"it is still generating", "generating"},
      {"the start button needs click", "generating"},
      {"stop button: yes", "generating"},
      {"loading indicator visible: yes", "generating"},
      {"yes, i see it. stop button gone", "complete"},
      {"stop button: not visible at all, and the whole reply is there: yes", "complete"},
      {"", "complete"},
      {"the answer looks finished", "complete"},
  };
  for (const auto& c : cases) EXPECT_EQ(_confirm_verdict(c.text), c.want) << c.text;
}

// --- stall window, stall ----------------------------------------------------------------------------

TEST_F(PollSteps, TheWindowOpensOnFlatContentOnly) {
  // One tick's sizes and whether the window must be open after it. The first tick of a row grows
  // from nothing, so it does not open the window.
  struct Tick {
    long long len, sources, steps;
    bool open;
  };
  // Traced for "steps close it": 100 characters and 1 step are growth, the same again opens the
  // window, and 2 steps close it although the text stayed at 100. Steps count as growth, yet steps
  // alone, without text or sources, do not open a window.
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"no text and no sources never open it", {{0, 0, 0, false}, {0, 0, 3, false}, {0, 0, 3, false}}},
      {"flat text opens it on the next tick", {{100, 0, 0, false}, {100, 0, 0, true}, {100, 0, 0, true}}},
      {"sources alone open it", {{0, 2, 0, false}, {0, 2, 0, true}}},
      {"a shrinking text is flat", {{900, 0, 0, false}, {400, 0, 0, true}}},
      {"steps close it", {{100, 0, 1, false}, {100, 0, 1, true}, {100, 0, 2, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SimClock clock;
    // A new poll for each row, because the sizes last seen are kept in the poll.
    SinglePagePoll poll(args());
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const auto& t = c.ticks[i];
      // Growth is measured against the earlier ticks, so 900 followed by 400 characters is no
      // growth and opens the window just as equal text does.
      poll.update_window(t.len, t.sources, t.steps);
      EXPECT_EQ(poll.stall_window_start.has_value(), t.open) << "tick " << i;
    }
  }
}

// Two separate brakes hold the safety net back: the flag that says it was asked and the time of
// its next check. Growth from 100 to 120 characters releases the first and leaves the second, so a
// growing page cannot bring the next question forward.
TEST_F(PollSteps, GrowthReArmsTheSafetyNetButKeepsItsNextCheck) {
  testkit::SimClock clock;
  SinglePagePoll poll(args());
  poll.update_window(100, 0, 0);
  poll.safety_net_cua_asked = true;
  poll._safety_net_next_check = 1234.5;
  poll.update_window(120, 0, 0);
  EXPECT_FALSE(poll.safety_net_cua_asked);
  EXPECT_EQ(poll._safety_net_next_check, 1234.5);
  EXPECT_EQ(poll.last_seen_len, 120);
}

// The follow-up poll waits on ChatGPT as the brief's poll does: its skip is ChatGPT's.
TEST_F(PollSteps, AFollowUpPollIsChatGPTs) {
  // The agent comes from the label, and the suffix must not hide it: a skip requested for
  // "chatgpt" has to reach this poll as well.
  testkit::SimClock clock;
  SinglePagePoll poll(args("Phase1-followup"));
  EXPECT_EQ(poll.agent_key, "chatgpt");
  EXPECT_TRUE(poll.check_agent_skip());
  control::_controls.request_skip_agent("chatgpt");
  std::string out = captured([&] { EXPECT_FALSE(poll.check_agent_skip()); });
  EXPECT_EQ(log_tails(out),
            std::vector<std::string>{"[INFO] [Phase1-followup] SKIP requested for agent \u2014 aborting poll"});
}

// Opens the window and runs the generating branch after `flat` seconds, with a pause of
// `paused` seconds inside the window first.
struct StallRun {
  // Filled in by the coroutine through a pointer, so that the test can check an exception it never
  // sees thrown.
  bool raised = false;
  bool limit = false;  // raised as the poll's limit, not as a stall
  std::string what;
  std::string out;
};

// `flat` counts the seconds after the pause, not from the opening of the window. Whoever passes a
// pause must first schedule its resume on the clock, or handle_pause() would not return.
asio::awaitable<void> flat_then_check(SinglePagePoll* poll, double paused, double flat, StallRun* r) {
  // Recorded twice on purpose: the first update counts as growth, the second opens the window. The
  // three sizes come back in the stall message.
  poll->update_window(2500, 4, 3);
  poll->update_window(2500, 4, 3);
  if (paused > 0) {
    control::_controls.request_pause("user");
    co_await poll->handle_pause();
  }
  co_await sleep_s(flat);
  try {
    (void)co_await poll->safety_net_and_stall();
  } catch (const browser::_BriefStreamStalled& e) {
    // The limit's exception derives from the stall's, so one handler catches both and the cast
    // tells which of them it was.
    r->limit = dynamic_cast<const _PollLimitReached*>(&e) != nullptr;
    r->raised = true;
    r->what = e.what();
  }
}

TEST_F(PollSteps, TheStallAfterTwentyFlatMinutes) {
  // Here `flat` is the whole time since the window opened, pause included. In the third row 1201 s
  // minus 600 s paused leaves 601 s, no stall; in the fourth 1801 minus 600 leaves 1201 s, one
  // second over the bound. Exactly 1200 s is still allowed.
  struct Case {
    const char* name;
    double paused, flat;
    bool raised;
  } cases[] = {
      {"1200 s flat", 0, 1200, false},
      {"1201 s flat", 0, 1201, true},
      {"a 10-minute pause delays it", 600, 1201, false},
      {"by 10 minutes", 600, 1801, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    testkit::SimClock clock;
    // The resume has to be on the clock before the run starts, since the coroutine pauses itself
    // and nothing else would wake it.
    if (c.paused > 0) clock.at(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.paused)),
                               [] { control::_controls.request_resume(); });
    // There is no computer use in these arguments, so no safety-net question can settle the poll
    // first and the stall check decides.
    SinglePagePoll poll(args());
    StallRun r;
    r.out = captured([&] { on_sim(clock, flat_then_check(&poll, c.paused, c.flat - c.paused, &r)); });
    EXPECT_EQ(r.raised, c.raised);
    if (!c.raised) continue;
    // Both raising rows report 1201: the message gives the unpaused seconds, not the time on the
    // clock.
    const std::string secs = std::to_string(static_cast<long long>(c.flat - c.paused));
    EXPECT_EQ(r.what, "phase 1 response stalled (text=2500, sources=4, steps=3; flat for " + secs + "s)");
    // 1201 s is far below the poll's 45 minutes, so this must be a plain stall and not the limit.
    EXPECT_FALSE(r.limit);
    EXPECT_THAT(log_tails(r.out),
                Contains("[WARN] [Phase1] Stall detected: text=2500, sources=4, steps=3 \u2014 all flat for " + secs +
                         "s while detector says generating \u2192 surfacing for user decision (Retry/Skip)"));
  }
}

// Waits `waited` seconds (`paused` of them in a pause) and checks the limit.
asio::awaitable<void> wait_then_limit(SinglePagePoll* poll, double paused, double waited, StallRun* r) {
  if (paused > 0) {
    control::_controls.request_pause("user");
    co_await poll->handle_pause();
  }
  // `waited` includes the pause, so only the rest is slept here and the check falls exactly
  // `waited` seconds after the start.
  co_await sleep_s(waited - paused);
  try {
    // The limit check returns nothing and reports by throwing, through the same base type as a
    // stall, so callers that handle stalls also handle the limit.
    poll->check_limit();
  } catch (const browser::_BriefStreamStalled& e) {
    r->raised = true;
    r->limit = dynamic_cast<const _PollLimitReached*>(&e) != nullptr;
    r->what = e.what();
  }
}

// Whatever the page shows (no text, no sources: no stall window ever opens), a poll ends by
// its own limit of unpaused time.
TEST_F(PollSteps, EveryPollEndsByItsOwnLimit) {
  // The limit is reached at equality: 45 minutes are 2700 s, so 2699 passes and 2700 raises. A 600
  // s pause moves the follow-up's 900 s to 1500 on the clock, hence 1499 passes. A limit of 0
  // switches the check off, even after 100 hours.
  struct Case {
    const char* name;
    std::string label;
    double max_wait_min, paused, waited;
    bool raised;
  } cases[] = {
      {"the brief's 45 minutes, a second short", "Phase1", 45, 0, 2699, false},
      {"the brief's 45 minutes", "Phase1", 45, 0, 2700, true},
      {"the follow-up's 15 minutes", "Phase1-followup", 15, 0, 900, true},
      {"a pause is not counted", "Phase1-followup", 15, 600, 1499, false},
      {"nor is it lost", "Phase1-followup", 15, 600, 1500, true},
      {"no limit", "Phase1", 0, 0, 360000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    testkit::SimClock clock;
    if (c.paused > 0) clock.at(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.paused)),
                               [] { control::_controls.request_resume(); });
    auto a = args(c.label);
    // Replaces the 45 minutes from args(), since the limit belongs to the single poll and not to
    // its label.
    a.max_wait_min = c.max_wait_min;
    SinglePagePoll poll(std::move(a));
    StallRun r;
    r.out = captured([&] { on_sim(clock, wait_then_limit(&poll, c.paused, c.waited, &r)); });
    EXPECT_EQ(r.raised, c.raised);
    if (!c.raised) continue;
    // Whole minutes, to match the message, which prints 45 and not 45.0.
    const std::string mins = std::to_string(static_cast<int>(c.max_wait_min));
    EXPECT_EQ(r.what, "phase 1 response not finished within " + mins + " min");
    EXPECT_TRUE(r.limit);
    EXPECT_THAT(log_tails(r.out), Contains("[WARN] [" + c.label + "] No completion after " + mins +
                                           " min (the poll's limit) \u2192 surfacing for user decision (Retry/Skip)"));
  }
}

// --- the panel walk -------------------------------------------------------------------------------

TEST(PollRules, PanelWalkMerge) {
  // Leaves the title key out altogether when none is given, so the rows can tell a missing title
  // from an empty one.
  auto item = [](const std::string& url, const char* title = nullptr) {
    Record r = {{"url", url}};
    if (title) r["title"] = title;
    return r;
  };
  Record many = Record::array();
  // Ten more than the 50 that are kept, with the index in the address so that the cut can be
  // located.
  for (int i = 0; i < 60; ++i) many.push_back(item("https://s.example/" + std::to_string(i), "t"));
  // After a merge `sources` is the number of merged addresses: 7 becomes 3 in the first row, and 0
  // where only items or sections came in. A missing title does not erase "Old A", while "  New B "
  // is trimmed and replaces "Old B". A blank progress text is filled, and a search count of 0 is
  // not taken over.
  struct Case {
    const char* name;
    Record snap, walk, want;
    // The function's result: whether the walk brought something worth a log line. Items or
    // sections alone do not.
    bool logs;
  } cases[] = {
      {"lists joined without repeats",
       {{"source_urls", {"https://a.example/", "https://b.example/"}}, {"steps", Record::array({"Searching"})}, {"sources", 7}},
       {{"source_urls", {"https://b.example/", "https://c.example/"}}, {"steps", {"Searching", "Reading"}},
        {"searches", 3}},
       {{"source_urls", {"https://a.example/", "https://b.example/", "https://c.example/"}},
        {"steps", {"Searching", "Reading"}},
        {"sources", 3},
        {"searches", 3},
        {"panel_open", true}},
       true},
      {"items keep a title they had, take a new one, drop what is no map or has no url",
       {{"source_items", {item("https://a.example/", "Old A"), item("https://b.example/", "Old B")}}},
       {{"source_items",
         {item("https://a.example/"), item("https://b.example/", "  New B "), "https://x.example/", Record{{"title", "no url"}},
          item("https://c.example/")}}},
       {{"source_items", {item("https://a.example/", "Old A"), item("https://b.example/", "New B"),
                          item("https://c.example/", "")}},
        {"sources", 0},
        {"panel_open", true}},
       false},
      {"at most 50 items", Record::object(), {{"source_items", many}}, Record(), false},
      {"sections only: panel open, sources recounted, no line",
       {{"sources", 9}, {"progress", " "}},
       {{"sections", Record::array({"Intro"})}, {"progress", "Reading 9 sources"}, {"searches", 0}},
       {{"sources", 0}, {"progress", "Reading 9 sources"}, {"sections", Record::array({"Intro"})}, {"panel_open", true}},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record snap = c.snap.is_null() ? Record::object() : c.snap;
    EXPECT_EQ(_merge_panel_walk(snap, c.walk), c.logs);
    // A null `want` marks the row with the 50-item cap, which checks the count and the last item
    // instead of writing out the whole snapshot.
    if (c.want.is_null()) {
      ASSERT_EQ(snap["source_items"].size(), 50u);
      // Index 49 holds item 49, so the first 50 are kept in their order and the surplus is dropped
      // from the end.
      EXPECT_EQ(snap["source_items"][49]["url"], "https://s.example/49");
      continue;
    }
    EXPECT_EQ(testkit::unordered(snap), testkit::unordered(c.want));
    // Compares the items as text as well, so that their order counts. A list absent on both sides
    // reads as empty and matches.
    EXPECT_EQ(snap.value("source_items", Record::array()).dump(), c.want.value("source_items", Record::array()).dump());
  }
}

// --- narration and events ---------------------------------------------------------------------------

TEST(PollRules, NarrationMerge) {
  Record steps = Record::array();
  // Fourteen steps are one below the cap of 15, so two new ones are enough to push the oldest out.
  for (int i = 0; i < 14; ++i) steps.push_back("step " + std::to_string(i));
  // Longer than the 80 characters that are compared, so the two variants ending in "a" and "b"
  // count as the same step.
  const std::string long_step(90, 'x');
  // The bound is inclusive: 0.29 leaves the snapshot untouched even with a longer progress text,
  // 0.3 merges. Confidence may also arrive as text, as "0.9" does. Progress is replaced by a
  // longer text but not by a shorter one, and zero observed sources add no field.
  struct Case {
    const char* name;
    Record narration;
    bool merged;
    Record want;  // fields of the snapshot after the merge
  } cases[] = {
      {"below 0.3 changes nothing", {{"confidence", 0.29}, {"narration", "n"}, {"progress", "a longer text"}}, false,
       {{"progress", "Reading"}, {"steps", steps}}},
      {"0.3 merges",
       {{"confidence", 0.3}, {"narration", "Reading the papers"}, {"phase_signal", "researching"},
        {"progress", "Reading eleven papers"}, {"sections", Record::array({"Intro"})}, {"sources_observed", 6},
        {"steps", {"step 13", long_step + "a", long_step + "b", "new"}}},
       true,
       {{"progress", "Reading eleven papers"},
        {"sections", Record::array({"Intro"})},
        {"observed_sources", 6}}},
      {"a shorter progress text and no sources are not taken",
       {{"confidence", "0.9"}, {"progress", "Read"}, {"sources_observed", 0}}, true, {{"progress", "Reading"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record snap = {{"progress", "Reading"}, {"steps", steps}};
    std::string narration, signal;
    EXPECT_EQ(_merge_narration(snap, c.narration, "Reading", narration, signal), c.merged);
    // Checks the listed fields alone; others in the snapshot are free to differ.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(snap[k], v) << k;
    if (std::string(c.name) == "0.3 merges") {
      EXPECT_EQ(narration, "Reading the papers");
      EXPECT_EQ(signal, "researching");
      // Same first 80 characters and repeats are skipped; the newest 15 stay.
      ASSERT_EQ(snap["steps"].size(), 15u);
      EXPECT_EQ(snap["steps"][0], "step 1");
      EXPECT_EQ(snap["steps"][13], long_step + "a");
      EXPECT_EQ(snap["steps"][14], "new");
    }
  }
}

TEST_F(PollSteps, WhenANarrationIsDue) {
  // Sets the tick length. The tick number is the elapsed time divided by it and rounded down: 45 s
  // is tick 1, 60 s is tick 2.
  core::POLL_PRO = 30;
  // Three reasons make a narration due: little on the page after more than 20 s, an open panel
  // after more than 30 s, or a tick number divisible by the forcing interval. That interval is 2
  // when unset or unreadable, and 0 switches forcing off. At 90 s, tick 3 is due with "3" but not
  // with "2.5", which counts as 2.
  struct Case {
    const char* name;
    Record snap;
    long long elapsed;
    std::optional<std::string> every_n;
    bool due;
  } cases[] = {
      {"little shown after 20 s", {{"steps", Record::array()}}, 21, std::nullopt, true},
      {"little shown at 20 s", Record::object(), 20, std::nullopt, false},
      {"open panel after 30 s", {{"steps", {"a", "b"}}, {"sources", 3}, {"panel_open", true}}, 31, std::nullopt, true},
      {"busy page, tick 1", {{"steps", {"a", "b"}}, {"sources", 3}}, 45, std::nullopt, false},
      {"busy page, tick 2 is forced", {{"steps", {"a", "b"}}, {"sources", 3}}, 60, std::nullopt, true},
      {"busy page, tick 3", {{"steps", {"a", "b"}}, {"sources", 3}}, 90, std::nullopt, false},
      {"busy page, tick 4", {{"steps", {"a", "b"}}, {"sources", 3}}, 120, std::nullopt, true},
      {"busy page, tick 6", {{"steps", {"a", "b"}}, {"sources", 3}}, 180, std::nullopt, true},
      {"every 3rd tick", {{"steps", {"a", "b"}}, {"sources", 3}}, 90, "3", true},
      {"forcing off", {{"steps", {"a", "b"}}, {"sources", 3}}, 60, "0", false},
      {"not a whole number counts as 2", {{"steps", {"a", "b"}}, {"sources", 3}}, 60, "two", true},
      {"the same bad value again", {{"steps", {"a", "b"}}, {"sources", 3}}, 120, "two", true},
      {"another bad value", {{"steps", {"a", "b"}}, {"sources", 3}}, 90, "2.5", false},
  };
  testkit::SimClock clock;
  // One poll serves all rows, so the log collected over them shows when a bad setting is reported
  // again.
  SinglePagePoll poll(args());
  std::string out = captured([&] {
    for (const auto& c : cases) {
      // Lives for one pass of the loop, so a row without a value does not inherit the setting of
      // the row before.
      testkit::ScopedEnv env("GEMINI_NARRATE_FORCE_EVERY_N", c.every_n);
      EXPECT_EQ(poll.narration_due(c.snap, c.elapsed), c.due) << c.name;
    }
  });
  // Three rows hold a bad value but two warnings appear: "two" is reported once, and a different
  // bad value is reported anew.
  EXPECT_EQ(log_tails(out), (std::vector<std::string>{
                                "[WARN] GEMINI_NARRATE_FORCE_EVERY_N=\"two\" is not a whole number; using 2",
                                "[WARN] GEMINI_NARRATE_FORCE_EVERY_N=\"2.5\" is not a whole number; using 2"}));
}

class PollEvents : public PollSteps {
 protected:
  // Publishes `snap` (with the narration) at `elapsed` seconds; the new "agent_progress" events.
  std::vector<Record> publish(SinglePagePoll& poll, Record snap, long long elapsed, long long merged_len,
                              Record narration = Record()) {
    // Makes the returned list hold the events of this call alone, so a size of 0 means that
    // nothing was published.
    cloud::detail::clear_recent_events();
    // The text length and the preview are supplied directly, in place of what the poll would have
    // merged from the page.
    SinglePagePoll::Merged m;
    m.partial_len = merged_len;
    m.preview = "preview";
    out = captured([&] { poll.publish(snap, elapsed, m, narration); });
    return testkit::recent_events_of("agent_progress");
  }
  // The log of the latest publish() call, overwritten by the next one.
  std::string out;
};

TEST_F(PollEvents, TheEventCarriesItsFieldsInOrder) {
  testkit::SimClock clock;
  SinglePagePoll poll(args());
  // Fields missing here, such as `source_items` and `plan`, must still appear in the event;
  // `sourceItems`, for example, comes out as an empty list.
  Record snap = {{"status", "generating"}, {"progress", "Searching"}, {"sources", 2},
                 {"source_urls", {"https://a.example/", "https://b.example/"}}, {"sections", Record::array({"Intro"})},
                 {"steps", Record::array({"Searching"})}, {"model", "o3-pro"}, {"title", "Brief"}, {"panel_open", true},
                 {"searches", 4}, {"observed_sources", 1}};
  auto events = publish(poll, snap, 95, 640);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], 1);
  EXPECT_EQ(events[0]["agent"], "chatgpt");
  const Record& d = events[0]["data"];
  // The list is compared in order and in full, so adding, dropping or moving a field breaks this
  // check and has to be done here too.
  EXPECT_EQ(testkit::keys_of(d),
            (std::vector<std::string>{"phase", "agent", "status", "stage", "progress", "sources", "sourceUrls",
                                      "sourceItems", "sections", "partialTextLen", "partialTextPreview", "model",
                                      "thinking", "steps", "plan", "toolUses", "title", "scrapeHealth",
                                      "scrapeSource", "visionNarration", "phaseSignal", "panelOpen",
                                      "observedSources", "searches", "elapsedSec", "expectedMinutes"}));
  EXPECT_EQ(d["stage"], "writing");
  EXPECT_EQ(d["scrapeHealth"], "full");
  EXPECT_EQ(d["scrapeSource"], "dom");
  EXPECT_EQ(d["partialTextLen"], 640);
  EXPECT_EQ(d["partialTextPreview"], "preview");
  EXPECT_EQ(d["sourceItems"], Record::array());
  EXPECT_EQ(d["elapsedSec"], 95);
  EXPECT_EQ(d["expectedMinutes"], 27);
  auto& history = control::_runtime.agent_progress_history["chatgpt"];
  ASSERT_EQ(history.size(), 1u);
  // History points carry milliseconds, 95 s as 95000, and counts in place of lists: one section,
  // two sources.
  EXPECT_EQ(history[0].dump(), Record({{"t", 95000}, {"sources", 2}, {"chars", 640}, {"sections", 1},
                                       {"searches", 4}, {"sectionsDone", 0}, {"sectionsTotal", 0}})
                                   .dump());
  // The fingerprint under the poll's key, its keys sorted.
  const std::string fp = core::_last_progress["p1:Phase1"].get<std::string>();
  auto parsed = Record::parse(fp);
  auto keys = testkit::keys_of(parsed);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Fewer keys than the 26 of the event: the fingerprint covers a part of the picture, and a field
  // outside it cannot cause an event by changing.
  EXPECT_EQ(keys.size(), 14u);
}

TEST_F(PollEvents, ExtendedThinking) {
  // Little text under an idle or generating status is shown as thinking, with limited health. At
  // 250 characters the length is added to the text, at 150 it is not, and at 500 the status stays
  // as it was. Another status, such as scrape_error, is kept however short the text. The label
  // picks the wording: Gemini plans, Claude thinks.
  struct Case {
    const char* name;
    const char* status;
    long long len;
    const char* agent_label;
    const char* want_status;
    const char* want_progress;
    const char* health;
  } cases[] = {
      {"150 chars", "idle", 150, "Phase1", "extended_thinking", "Extended Thinking active", "limited"},
      {"250 chars", "generating", 250, "Phase1", "extended_thinking", "Extended Thinking active \u00b7 250 chars drafted",
       "limited"},
      {"500 chars", "idle", 500, "Phase1", "idle", "", "full"},
      {"another status", "scrape_error", 10, "Phase1", "scrape_error", "", "full"},
      {"Gemini plans", "idle", 0, "Gemini", "extended_thinking", "Planning active", "limited"},
      {"Claude thinks", "idle", 0, "Claude", "extended_thinking", "Thinking active", "limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with the same label share one fingerprint key; clearing it keeps an earlier row from
    // suppressing the event of a later one.
    core::_last_progress = Record::object();
    testkit::SimClock clock;
    SinglePagePoll poll(args(c.agent_label, 2));
    auto events = publish(poll, {{"status", c.status}, {"sources", 0}}, 40, c.len);
    ASSERT_EQ(events.size(), 1u);
    const Record& d = events[0]["data"];
    EXPECT_EQ(d["status"], c.want_status);
    EXPECT_EQ(d["progress"], c.want_progress);
    EXPECT_EQ(d["scrapeHealth"], c.health);
    EXPECT_EQ(d["stage"], "");
  }
}

TEST_F(PollEvents, ANarrationShowsInTheEvent) {
  testkit::SimClock clock;
  SinglePagePoll poll(args());
  // Little text and an idle status would give the standard thinking message; a narration at
  // exactly 0.3 is accepted and takes its place.
  auto events = publish(poll, {{"status", "idle"}, {"sources", 0}}, 40, 100,
                        {{"confidence", 0.3}, {"narration", "Planning the search"}, {"phase_signal", "planning"}});
  ASSERT_EQ(events.size(), 1u);
  const Record& d = events[0]["data"];
  EXPECT_EQ(d["scrapeSource"], "vision");
  EXPECT_EQ(d["visionNarration"], "Planning the search");
  EXPECT_EQ(d["phaseSignal"], "planning");
  // The extended-thinking text is the narration.
  EXPECT_EQ(d["progress"], "Planning the search");
  // The line reports steps+=0, since this narration brought none, and still counts as a hit.
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Phase1] narrate hit: phase_signal=planning conf=0.30 steps+=0 "
                                       "narration=\"Planning the search\""));
}

TEST_F(PollEvents, OnlyAChangedPicturePublishes) {
  testkit::SimClock clock;
  SinglePagePoll poll(args());
  Record snap = {{"status", "generating"}, {"sources", 3}, {"progress", "Reading"}};
  // Elapsed time enters the comparison in buckets of 30 s: 40 and 59 both fall into bucket 1,
  // while 60 starts bucket 2.
  EXPECT_EQ(publish(poll, snap, 40, 100).size(), 1u);
  // Same picture in the same 30 s bucket: nothing, and no history point.
  EXPECT_EQ(publish(poll, snap, 59, 100).size(), 0u);
  // A suppressed event adds no point either, so the history grows in step with what was published.
  EXPECT_EQ(control::_runtime.agent_progress_history["chatgpt"].size(), 1u);
  // The next 30 s bucket publishes.
  EXPECT_EQ(publish(poll, snap, 60, 100).size(), 1u);
  // A new poll of the same phase and label publishes only when its picture differs.
  SinglePagePoll again(args());
  // The last fingerprint is kept outside the poll, under phase and label, so a new poll object
  // does not repeat a picture that was already shown.
  EXPECT_EQ(publish(again, snap, 60, 100).size(), 0u);
  // One more character, 101 instead of 100, is enough to make the picture a new one.
  EXPECT_EQ(publish(again, snap, 60, 101).size(), 1u);

  // The 241st point drops the first.
  for (long long t = 90; control::_runtime.agent_progress_history["chatgpt"].size() < 240; t += 30)
    publish(poll, snap, t, 100);
  // A copy and not a reference, because the next publish() removes this very element from the
  // front.
  const Record first = control::_runtime.agent_progress_history["chatgpt"][0];
  publish(poll, snap, 99999, 100);
  auto& history = control::_runtime.agent_progress_history["chatgpt"];
  // The size stays at 240 while the front changes and the new point, 99999 s in milliseconds,
  // stands at the end.
  ASSERT_EQ(history.size(), 240u);
  EXPECT_NE(history[0], first);
  EXPECT_EQ(history[239]["t"], 99999000);
}

}  // namespace
}  // namespace zv::phases
