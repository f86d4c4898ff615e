// The idle rescan loop and the console pulse on the simulated clock: when the leaked
// listener-enqueue count is repaired, how the loops tick and how they end.
#include <gtest/gtest.h>

#include "../core/capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "serve/job_queue.hpp"
#include "serve/pending_enq.hpp"
#include "serve/recovery_loops.hpp"
#include "serve/server_exit.hpp"
#include "testkit/sim_clock.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using core::test::log_tails;
using Lines = std::vector<std::string>;

class RecoveryLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::_init_queue_state();
    _create_pending_enq_lock();
    detail::reset_exit_scheduled();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    saved_jitter_ = detail::rescan_jitter_sec;
    detail::rescan_jitter_sec = [] { return 0.0; };
    clock_ = std::make_unique<testkit::SimClock>();
    core::rebase_epoch_clock(1'800'000'000'000);
    register_job_queue(queue_);
  }
  void TearDown() override {
    register_job_queue(nullptr);
    detail::rescan_jitter_sec = saved_jitter_;
    detail::reset_exit_scheduled();
    core::WORKER_ID = saved_worker_;
    core::_init_queue_state();
    clock_.reset();
  }
  // Runs `loop` as a task until `end` (simulated), then cancels it; what it logged.
  std::string run_until(asio::awaitable<void> loop, std::chrono::seconds end) {
    return captured([&] {
      asio::io_context ctx;
      core::Task task = core::Task::start(ctx.get_executor(), std::move(loop));
      clock_->at(clock_->elapsed() + end, [task] { task.cancel(); });
      clock_->run(ctx);
      EXPECT_TRUE(task.done());
      EXPECT_TRUE(task.cancelled());
    });
  }

 public:
  // Changes `fn` makes at simulated time `at`.
  void at(std::chrono::seconds when, std::function<void()> fn) { clock_->at(when, std::move(fn)); }

 protected:

  std::unique_ptr<testkit::SimClock> clock_;
  std::shared_ptr<JobQueue> queue_ = std::make_shared<JobQueue>();

 private:
  int saved_worker_ = 1;
  std::function<double()> saved_jitter_;
};

const std::string kRepair = "[WARN] [idle-rescan] worker 1: clearing leaked busy-counter (idle 30s, pending=1)";

TEST_F(RecoveryLoopsTest, TheLeakedCounterIsRepairedOnlyAfterThirtySecondsIdle) {
  struct Case {
    std::string name;
    std::function<void(RecoveryLoopsTest&)> arrange;  // state and changes over simulated time
    std::chrono::seconds end;
    std::vector<int> repair_ticks;  // ticks (1 = at 15 s) whose end shows the counter reset
  };
  auto busy = [](std::function<void()> make_busy) {
    return [make_busy](RecoveryLoopsTest&) {
      _pending_enq_inc();
      make_busy();
    };
  };
  const std::vector<Case> cases = {
      {"idle with a count of 1: repaired at the third tick", [](RecoveryLoopsTest&) { _pending_enq_inc(); }, 50s, {3}},
      {"a run in progress", busy([] { core::_QUEUE_STATE.set("running", true); }), 200s, {}},
      {"a job queued", busy([] { registered_job_queue()->put_nowait(Record{{"research_id", "r"}}); }), 200s, {}},
      {"a job at the gate", busy([] { core::_QUEUE_STATE.set("gate_pending_job", Record{{"research_id", "r"}}); }), 200s, {}},
      {"an exit scheduled", busy([] { _exit_scheduled = true; }), 200s, {}},
      {"a count back to 0 ends the stretch; the next one starts afresh",
       [](RecoveryLoopsTest& t) {
         _pending_enq_inc();
         t.at(20s, [] { _pending_enq_reset(); });  // tick 2 (30 s) reads 0
         t.at(35s, [] { _pending_enq_inc(); });    // tick 3 (45 s) starts timing again
       },
       80s, {5}},
      {"a busy tick in between ends the stretch",
       [](RecoveryLoopsTest& t) {
         _pending_enq_inc();
         t.at(20s, [] { core::_QUEUE_STATE.set("running", true); });
         t.at(35s, [] { core::_QUEUE_STATE.set("running", false); });
       },
       80s, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    queue_ = std::make_shared<JobQueue>();
    register_job_queue(queue_);
    c.arrange(*this);
    std::vector<long long> seen;  // the counter at each pass
    RescanPass pass = [&seen]() -> asio::awaitable<void> {
      seen.push_back(_pending_enq_read());
      co_return;
    };
    const std::string out = run_until(_idle_rescan_loop(pass), c.end);
    EXPECT_EQ(lines_with(out, "clearing leaked").size(), c.repair_ticks.size()) << out;
    if (!c.repair_ticks.empty()) {
      EXPECT_EQ(lines_with(out, kRepair), Lines{kRepair}) << out;
      // The pass of the repairing tick already sees 0, the one before still 1.
      const int tick = c.repair_ticks[0];
      ASSERT_GE(seen.size(), static_cast<std::size_t>(tick));
      EXPECT_EQ(seen[tick - 1], 0) << out;
      EXPECT_EQ(seen[tick - 2], 1) << out;
    }
    // A pass on every tick, idle or not: 15 s apart with no jitter.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.end / 15s)) << out;
  }
}

TEST_F(RecoveryLoopsTest, ATickErrorIsLoggedAndTheLoopGoesOn) {
  int passes = 0;
  RescanPass pass = [&passes]() -> asio::awaitable<void> {
    if (++passes == 1) throw std::runtime_error("boom");
    co_return;
  };
  const std::string out = run_until(_idle_rescan_loop(pass), 40s);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(lines_with(out, "tick error"), Lines{"[WARN] [idle-rescan-loop] worker 1: tick error (non-fatal): boom"});
  // The pause is 15 s plus the jitter drawn for each tick.
  clock_->clear_sleeps();
  int draws = 0;
  detail::rescan_jitter_sec = [&draws] { return ++draws == 1 ? 10.0 : 2.5; };
  run_until(_idle_rescan_loop(pass), 40s);
  EXPECT_EQ(clock_->sleep_seconds(), (std::vector<double>{25.0, 17.5}));
}

TEST_F(RecoveryLoopsTest, CancelledLoopsEndQuietly) {
  // Cancelled in the middle of the first sleep, and in the middle of a pass.
  RescanPass slow = []() -> asio::awaitable<void> { co_await core::wait_clock().sleep(100s); };
  EXPECT_EQ(run_until(_idle_rescan_loop(slow), 5s), "");
  EXPECT_EQ(run_until(_idle_rescan_loop(slow), 20s), "");
  EXPECT_EQ(run_until(_zavuz_pulse_loop(), 30s), "");
}

TEST_F(RecoveryLoopsTest, ThePulseAlternatesOverTheLinesItWrites) {
  // Lines at 60 and 120 s; a run from 130 to 370 s; the next line at 420 s.
  at(130s, [] { core::_QUEUE_STATE.set("running", true); });
  at(370s, [] { core::_QUEUE_STATE.set("running", false); });
  // A job waiting at the gate is no run.
  core::_QUEUE_STATE.set("gate_pending_job", Record{{"research_id", "r"}});
  const std::string out = run_until(_zavuz_pulse_loop(), 430s);
  EXPECT_EQ(lines_with(out, "standing watch"),
            (Lines{"[INFO] [zavuz] worker 1: ◆ standing watch", "[INFO] [zavuz] worker 1: ◇ standing watch",
                   "[INFO] [zavuz] worker 1: ◆ standing watch"}))
      << out;
  EXPECT_EQ(clock_->count(60s), 8u);
}

}  // namespace
}  // namespace zv::serve
