// Phase budgets on simulated time: the runner's exits (result, stop, soft decisions, the hard
// ceiling, the phase's own failure), paused time left out of the count, and the ceiling's card
// with the user's answer.
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/control/cards_fixture.hpp"
#include "control/controls.hpp"
#include "core/capture.hpp"
#include "core/loop.hpp"
#include "run/budget.hpp"
#include "testkit/records.hpp"
#include "testkit/sim_clock.hpp"

namespace zv::run {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Runs a coroutine to its end on simulated time and gives its value or rethrows its error. The
// clock has to drive the context before get(): no other thread runs it, so get() would otherwise
// block forever.
template <class T>
T on_sim(testkit::SimClock& clock, asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  clock.run(ctx);
  return fut.get();
}

// A phase that sleeps `length` of simulated time (cut short by a stop when `stop_aware`) and
// gives 7; `ended` says whether it ran to its end or was cancelled.
struct Phase {
  Clock::duration length;
  bool stop_aware = false;
  // Shared because factory() copies the members into its lambda: the test still reads the final
  // state here after the coroutine is gone.
  std::shared_ptr<std::string> ended = std::make_shared<std::string>("not started");
  // The captures live in the returned function object, not in the coroutine's frame, so whoever
  // calls it must keep that object alive until the coroutine has ended.
  std::function<asio::awaitable<int>()> factory() const {
    return [length = length, stop_aware = stop_aware, ended = ended]() -> asio::awaitable<int> {
      *ended = "running";
      try {
        // A stop merely shortens this sleep: the phase goes on to "finished" and gives 7. The
        // plain sleep ends early through an exception alone, which is recorded as "cancelled".
        if (stop_aware)
          (void)co_await core::sleep_for(length, &control::_controls.stop_event);
        else
          co_await core::wait_clock().sleep(length);
      } catch (...) {
        *ended = "cancelled";
        // Passed on so that the runner awaiting the phase sees the cancellation or failure instead
        // of a result.
        throw;
      }
      *ended = "finished";
      co_return 7;
    };
  }
};

class Budgets : public control::test::OfflineCardsTest {
 protected:
  // The controls are one object shared by the whole process, so a stop or pause left by one test
  // would steer the next. They are reset on both sides, inside the base fixture's own set-up and
  // tear-down.
  void SetUp() override {
    control::test::OfflineCardsTest::SetUp();
    control::_controls.reset();
  }
  void TearDown() override {
    control::_controls.reset();
    control::test::OfflineCardsTest::TearDown();
  }
  // Runs the budget and says how it ended: "result 7", or the error's kind and text.
  std::string outcome(testkit::SimClock& clock, const Phase& phase, int max_min, bool soft, bool ends_on_stop = false) {
    try {
      int r = on_sim(clock, _await_phase_with_active_deadline<int>(1, max_min, phase.factory(), soft, ends_on_stop));
      return "result " + std::to_string(r);
    } catch (const _PhaseSoftDecision& e) {
      return "soft " + e.decision + " (" + e.what() + ")";
    } catch (const PhaseStopped& e) {
      // The mark shows that a user's stop also counts as a cancellation for code that asks
      // core::is_cancellation, not just as an error of its own type.
      return std::string("stopped ") + (core::is_cancellation(std::current_exception()) ? "[cancellation] " : "") +
             e.what();
    } catch (const core::TimeoutError& e) {
      return std::string("timeout ") + e.what();
    }
  }
};

// The expected times follow from a look at the phase every 5 s: one that ends after 1 s is noticed
// at 5 s, and a skip asked at 92 s is taken at 95 s. A retry asked at 20 s waits for the warning
// at 60 s and is taken at the next look, 65 s. A stop the phase ignores is followed by a cancel
// 120 s later, 90 + 120 = 210 s.
TEST_F(Budgets, TheRunnerEndsAsTheUserAndTheClockSay) {
  struct Case {
    const char* name;
    Clock::duration length;
    int max_min;
    // Decides what happens at max_min: a soft budget warns and keeps polling for the user's retry
    // or skip, a hard one cancels the phase with a time-out.
    bool soft;
    std::function<void(testkit::SimClock&)> script;  // what the user does, on the clock
    std::string want;
    // When the runner returned, which can be later than the phase's own end.
    Clock::duration ends_at;
    const char* phase_end;
    size_t warnings;
    bool ends_on_stop = false;  // the stage leaves the phase to end itself at a stop
    bool stop_aware = false;    // ... and the phase does
  } cases[] = {
      {"a quick phase waits for the first tick", 1s, 60, true, nullptr, "result 7", 5s, "finished", 0},
      {"one warning, then the phase's own result", 20min, 1, true, nullptr, "result 7", 20min, "finished", 1},
      {"a stop during the warning wins over the soft decision", 20min, 1, true,
       [](testkit::SimClock& c) {
         // Both requests arrive together at 90 s, after the warning at 60 s, so the runner has to
         // choose between them and the stop must win.
         c.at(90s, [] { control::_controls.request_retry_phase(Record(1)); control::_controls.request_stop(); });
       },
       "stopped [cancellation] phase 1 stopped by user", 90s, "cancelled", 1},
      {"a phase that ends itself at a stop gives its own result", 20min, 60, true,
       [](testkit::SimClock& c) { c.at(90s, [] { control::_controls.request_stop(); }); }, "result 7", 90s,
       "finished", 0, true, true},
      {"one that does not end within two minutes of the stop is cancelled", 20min, 60, true,
       [](testkit::SimClock& c) { c.at(90s, [] { control::_controls.request_stop(); }); },
       "stopped [cancellation] phase 1 stopped by user", 210s, "cancelled", 0, true, false},
      {"a retry before the warning waits for it", 20min, 1, true,
       [](testkit::SimClock& c) { c.at(20s, [] { control::_controls.request_retry_phase(Record(1)); }); },
       "soft retry (phase soft decision: retry)", 65s, "cancelled", 1},
      {"a skip after the warning", 20min, 1, true,
       [](testkit::SimClock& c) { c.at(92s, [] { control::_controls.request_skip_phase(Record(1)); }); },
       "soft skip (phase soft decision: skip)", 95s, "cancelled", 1},
      {"the hard ceiling after 180 active ticks", 2h, 15, false, nullptr,
       "timeout phase 1 exceeded 15-min active-time budget", 15min, "cancelled", 0},
      {"paused time does not count", 2h, 15, false,
       [](testkit::SimClock& c) {
         // The looks from 5 s to 3600 s fall in the pause and do not count. The first active one
         // is at 3605 s and the 180th at 3605 + 179 × 5 = 4500 s, which is 1 h 15 min.
         c.at(1s, [] { control::_controls.request_pause(); });
         c.at(3601s, [] { control::_controls.request_resume(); });
       },
       "timeout phase 1 exceeded 15-min active-time budget", 1h + 15min, "cancelled", 0},
      {"nor does the time a card of the phase waits for the user", 2h, 15, false,
       [](testkit::SimClock& c) {
         c.at(1s, [] { control::_controls._awaiting_user = true; });
         c.at(3601s, [] { control::_controls._awaiting_user = false; });
       },
       "timeout phase 1 exceeded 15-min active-time budget", 1h + 15min, "cancelled", 0},
      {"no warning that no action is needed while a card waits", 20min, 1, true,
       [](testkit::SimClock& c) {
         // The card waits until 1170 s and the phase ends at 1200 s, so about 30 s count as
         // active, short of the 60 s that would bring the warning.
         c.at(1s, [] { control::_controls._awaiting_user = true; });
         c.at(19min + 30s, [] { control::_controls._awaiting_user = false; });
       },
       "result 7", 20min, "finished", 0},
      {"a phase that finished is taken before a skip of the same tick", 92s, 1, true,
       [](testkit::SimClock& c) { c.at(93s, [] { control::_controls.request_skip_phase(Record(1)); }); },
       "result 7", 95s, "finished", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and events outlive a case, so both are cleared: a leftover stop would end the next
    // run and old events would spoil its warning count.
    control::_controls.reset();
    cloud::detail::clear_recent_events();
    testkit::SimClock clock;
    // The user's actions are put on the clock before the run starts, since nothing else can act
    // while it is being driven.
    if (c.script) c.script(clock);
    Phase phase{c.length, c.stop_aware};
    std::string out;
    std::string got;
    out = captured([&] { got = outcome(clock, phase, c.max_min, c.soft, c.ends_on_stop); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(clock.elapsed(), c.ends_at);
    EXPECT_EQ(*phase.ended, c.phase_end);
    EXPECT_EQ(testkit::recent_events_of("pipeline_warning").size(), c.warnings);
    // A soft budget must not leave the pipeline paused; the hard cases are not held to this.
    EXPECT_FALSE(control::_controls.is_pause() && c.soft);
    if (c.warnings) {
      // Twelve looks of 5 s make 60 s, so the line comes at the first look that reaches the limit,
      // and it comes once although polling goes on.
      EXPECT_THAT(lines_with(out, "soft warn emitted"),
                  ElementsAre("[WARN] Phase 1: active-time 60s past 60s — soft warn emitted, polling continues"));
    }
  }
  // The retry asked before the warning was taken by the runner once the warning was up.
  EXPECT_FALSE(control::_controls.consume_retry_phase(Record(1)));
}

TEST_F(Budgets, TheWarningCardAndTheHardCeilingsLines) {
  testkit::SimClock clock;
  Phase phase{20min};
  captured([&] { outcome(clock, phase, 1, true); });
  auto warnings = testkit::recent_events_of("pipeline_warning");
  ASSERT_EQ(warnings.size(), 1u);
  const Record& data = warnings[0]["data"];
  EXPECT_EQ(data["error"], "This step is taking a while");
  EXPECT_EQ(data["alertType"], "warn");
  EXPECT_EQ(data["message"], "This step is taking a while");
  // The card merely informs: it offers no buttons and can be dismissed, and the phase keeps
  // running behind it.
  EXPECT_EQ(data["actions"], Record::array());
  EXPECT_EQ(data["dismissible"], true);
  EXPECT_THAT(data["alert_id"].get<std::string>(), HasSubstr("phase1_soft_timeout_"));

  // A fresh clock, so that the 15 minutes, 900 s in the log line, are counted from zero.
  testkit::SimClock hard_clock;
  Phase long_phase{2h};
  std::string out = captured([&] { outcome(hard_clock, long_phase, 15, false); });
  // The warning is logged before the cancel and the drain after it. The drain line's ending is
  // left open, and no soft warning may appear between them.
  EXPECT_THAT(lines_with(out, "Phase 1: "),
              ElementsAre("[WARN] Phase 1: active-time 900s exceeded 900s — cancelling for user decision",
                          HasSubstr("[DEBUG] Phase 1: drained ")));
}

TEST_F(Budgets, ThePhasesOwnTimeOutPassesUnchanged) {
  testkit::SimClock clock;
  // Throws the same type the ceiling uses, so the text alone tells the two apart. The 120-minute
  // budget keeps the ceiling out of reach, and the failure at 12 s surfaces at the 15 s look.
  auto factory = []() -> asio::awaitable<int> {
    co_await core::wait_clock().sleep(12s);
    throw core::TimeoutError("the page never answered");
  };
  try {
    on_sim(clock, _await_phase_with_active_deadline<int>(2, 120, factory, true));
    ADD_FAILURE() << "no failure";
  } catch (const core::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "the page never answered");
  }
  EXPECT_EQ(clock.elapsed(), 15s);
}

TEST_F(Budgets, TheCeilingsCardPausesUntilTheUserAnswers) {
  for (const char* answer : {"retry", "skip", "stop"}) {
    SCOPED_TRACE(answer);
    control::_controls.reset();
    cloud::detail::clear_recent_events();
    control::_disarm_registry("__all__");
    testkit::SimClock clock;
    bool paused_while_waiting = false;
    // The pause is sampled before the answer is given, because the answer ends the wait. Retry and
    // skip name phase 3, the phase being decided; a stop names none.
    clock.at(10s, [&] {
      paused_while_waiting = control::_controls.is_pause();
      // Copied to a string because comparing a const char* with a literal would compare addresses.
      const std::string a = answer;
      if (a == "retry") control::_controls.request_retry_phase(Record(3));
      if (a == "skip") control::_controls.request_skip_phase(Record(3));
      if (a == "stop") control::_controls.request_stop();
    });
    std::string decision;
    captured([&] { decision = on_sim(clock, _phase_timeout_decision(3, 15, std::string("notebooklm"))); });
    EXPECT_EQ(decision, answer);
    EXPECT_TRUE(paused_while_waiting);
    auto cards = testkit::recent_events_of("pipeline_error");
    ASSERT_EQ(cards.size(), 1u);
    const Record& card = cards[0]["data"];
    EXPECT_EQ(card["alert_id"], "phase3_timeout");
    // The agent sits on the event itself, beside "data", not inside the card.
    EXPECT_EQ(cards[0]["agent"], "notebooklm");
    EXPECT_EQ(card["error"], "This step seems stuck");
    ASSERT_EQ(card["actions"].size(), 2u);
    EXPECT_EQ(card["actions"][0]["command"], (Record{{"action", "retry_phase"}, {"phase", 3}}));
    EXPECT_EQ(card["actions"][1]["label"], "Skip phase");
    auto paused = testkit::recent_events_of("pipeline_paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["data"]["reason"], "phase_timeout");
    // Every answer, stop included, ends the pause with one resumed event whose reason carries the
    // answer, such as "phase_timeout_skip".
    auto resumed = testkit::recent_events_of("pipeline_resumed");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0]["data"]["reason"], std::string("phase_timeout_") + answer);
  }
}

}  // namespace
}  // namespace zv::run
