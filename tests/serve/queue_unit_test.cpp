// The device queue's arithmetic and in-memory parts: the start estimate on a fixed clock, the
// pending-enqueue counter, the job queue.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <new>
#include <string>
#include <vector>

#include "cloud/analytics.hpp"
#include "core/epoch_clock.hpp"
#include "core/state.hpp"
#include "serve/intake.hpp"
#include "serve/job_queue.hpp"
#include "serve/pending_enq.hpp"
#include "serve/queue_eta.hpp"
#include "serve/queue_scan.hpp"
#include "testkit/sim_clock.hpp"

namespace zv::serve {
namespace {

constexpr std::int64_t T = 1'800'000'000'000;  // the fixed epoch of the tests

class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::detail::set_phase_averages({});
    core::rebase_epoch_clock(T);
  }
  void TearDown() override {
    cloud::detail::set_phase_averages({});
  }
  testkit::SimClock clock_;  // stands still: the epoch stays at T
};

TEST_F(FixedClock, PhaseEstimatesAndTypicalRun) {
  EXPECT_EQ(_typical_run_ms(), 3'060'000);
  EXPECT_EQ(_phase_estimate_ms(2), 1'320'000);
  EXPECT_EQ(_phase_estimate_ms(6), 0);
  EXPECT_EQ(_phase_estimate_ms(-1), 0);

  cloud::detail::set_phase_averages({{2, 600.9}});
  EXPECT_EQ(_phase_estimate_ms(2), 600'900);
  EXPECT_EQ(_phase_estimate_ms(1), 420'000);
  EXPECT_EQ(_typical_run_ms(), 2'340'900);
  EXPECT_EQ(_estimate_queue_eta_ms(2, 0, 1, 1), 600'900 + 1'080'000 + 180'000 + 30'000);

  // An average of 0 or below falls back to the table, phase by phase.
  cloud::detail::set_phase_averages({{1, 0.0}, {3, -5.0}, {4, 12.34567}});
  EXPECT_EQ(_phase_estimate_ms(1), 420'000);
  EXPECT_EQ(_phase_estimate_ms(3), 1'080'000);
  EXPECT_EQ(_phase_estimate_ms(4), 12'345);
}

TEST_F(FixedClock, StartEstimates) {
  struct Case {
    std::int64_t phase, started, position, workers, want;
  };
  const Case cases[] = {
      {2, 0, 0, 1, 0},
      {2, 0, -3, 1, 0},
      {2, 0, 1, 1, 2'610'000},                      // head in phase 2, start unknown
      {0, 0, 1, 1, 3'060'000},                      // no phase reported yet
      {0, 0, 4, 1, 12'240'000},                     // three whole runs more
      {1, T - 100'000, 3, 2, 5'990'000},            // one rotation of two workers
      {3, T - 2'000'000, 1, 1, 210'000},            // the phase overran its estimate
      {2, T + 50'000, 1, 1, 2'610'000},             // a start in the future: nothing elapsed
      {7, 0, 1, 1, 30'000},                         // clamped to phase 5
      {-1, 0, 1, 1, 3'060'000},                     // clamped to phase 0
      {2, 0, 2, 2, 2'610'000},                      // second of two workers waits as the first
      {2, 0, 2, 0, 5'670'000},                      // 0 workers counts as one
      {2, 0, 2, -2, 5'670'000},
      {2, 0, 5, 2, 8'730'000},
      {2, 0, 5, 3, 5'670'000},
      {2, T - 600'000, 2, 1, 5'070'000},
      {2, T - 600'000, 3, 2, 5'070'000},
      {2, T - 2'000'000, 1, 1, 1'290'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_estimate_queue_eta_ms(c.phase, c.started, c.position, c.workers), c.want)
        << "phase " << c.phase << " started " << c.started << " position " << c.position
        << " workers " << c.workers;
}

TEST(FieldInt, WholeNumbersOnly) {
  EXPECT_EQ(detail::field_int(Record(3)), 3);
  EXPECT_EQ(detail::field_int(Record(2.9)), 2);
  EXPECT_EQ(detail::field_int(Record(-2.9)), -2);
  EXPECT_EQ(detail::field_int(Record(" 12 ")), 12);
  for (const char* bad : {R"("abc")", R"("1.5")", "true", "[1]", R"("")"})
    EXPECT_THROW(detail::field_int(Record::parse(bad)), std::invalid_argument) << bad;
}

TEST(FifoTime, SubmittedAtThenTimestamp) {
  Record server = Record{{"__timestamp__", {{"seconds", 1000}, {"nanos", 999'000'000}}}};
  struct Case {
    Record data;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {Record{{"submittedAt", server}, {"timestamp", 5}}, 1'000'999},
      {Record{{"submittedAt", "yesterday"}, {"timestamp", 42.7}}, 42},
      {Record{{"timestamp", 0}}, std::nullopt},
      {Record{{"timestamp", -4}}, std::nullopt},
      {Record{{"timestamp", "77"}}, std::nullopt},
      {Record{{"timestamp", std::numeric_limits<double>::infinity()}}, std::nullopt},
      {Record::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_queue_doc_fifo_ms(c.data), c.want) << c.data.dump();
}

TEST(PendingEnqueueCounter, OneTable) {
  core::_init_queue_state();
  // Before the serve process made the lock, and with it.
  for (bool with_lock : {false, true}) {
    core::_init_queue_state();
    if (with_lock) _create_pending_enq_lock();
    EXPECT_EQ(core::_QUEUE_STATE.get_or<core::QueueLock>("_pending_enq_lock", nullptr) != nullptr,
              with_lock);
    struct Step {
      void (*op)();
      long long want;
    };
    const Step steps[] = {{nullptr, 0},           {_pending_enq_inc, 1}, {_pending_enq_inc, 2},
                          {_pending_enq_dec, 1},  {_pending_enq_dec, 0}, {_pending_enq_dec, 0},
                          {_pending_enq_inc, 1},  {_pending_enq_inc, 2}, {_pending_enq_inc, 3},
                          {_pending_enq_reset, 0}, {_pending_enq_dec, 0}};
    int i = 0;
    for (const auto& s : steps) {
      if (s.op) s.op();
      EXPECT_EQ(_pending_enq_read(), s.want) << "step " << i << " lock " << with_lock;
      ++i;
    }
  }
  core::_init_queue_state();
}

TEST(JobQueue, FifoCopyFilterAndAwaitedTake) {
  JobQueue q;
  q.put_nowait({{"research_id", "a"}});
  q.put_nowait({{"research_id", "b"}});
  q.put_nowait({{"research_id", "c"}});
  auto copy = q.snapshot();
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0]["research_id"], "a");
  EXPECT_EQ(q.qsize(), 3u);  // the copy takes nothing
  EXPECT_EQ(q.filter_in_place([](const Record& j) { return j["research_id"] != "b"; }), 1u);
  EXPECT_EQ(q.qsize(), 2u);

  asio::io_context ctx;
  std::vector<std::string> taken;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          Record job = co_await q.get();
          taken.push_back(job["research_id"].get<std::string>());
          q.task_done();
        }
      },
      asio::detached);
  while (ctx.poll() > 0) {
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "c"}));  // the third take waits
  asio::post(ctx, [&] { q.put_nowait({{"research_id", "d"}}); });
  ctx.restart();
  ctx.run();
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.unfinished(), 0u);
}

asio::awaitable<void> note(std::vector<std::string>* ran, std::string what) {
  ran->push_back(std::move(what));
  co_return;
}
asio::awaitable<void> note_after(std::vector<std::string>* ran, asio::steady_timer* wait, std::string what) {
  ran->push_back(what + ", waiting");
  co_await wait->async_wait(asio::use_awaitable);
  ran->push_back(what + ", after its wait");
}

// A loop stopped while one of its intake tasks waited, then a loop made in the very same place:
// the new loop's tasks run, and none of the old loop's is taken up by it.
TEST(IntakeTasks, ALoopMadeWhereAStoppedOneWasRunsItsOwnTasks) {
  alignas(asio::io_context) unsigned char place[sizeof(asio::io_context)];
  std::vector<std::string> ran;
  auto* old_loop = new (place) asio::io_context;
  {
    asio::steady_timer never(*old_loop, std::chrono::hours(1));
    post_intake_task(old_loop->get_executor(), [&ran, &never] { return note_after(&ran, &never, "old first"); });
    post_intake_task(old_loop->get_executor(), [&ran] { return note(&ran, "old second"); });
    old_loop->poll();
    old_loop->stop();
  }
  old_loop->~io_context();
  auto* new_loop = new (place) asio::io_context;
  ASSERT_EQ(static_cast<void*>(&asio::query(new_loop->get_executor(), asio::execution::context)),
            static_cast<void*>(place));
  post_intake_task(new_loop->get_executor(), [&ran] { return note(&ran, "new"); });
  new_loop->poll();
  new_loop->~io_context();
  EXPECT_EQ(ran, (std::vector<std::string>{"old first, waiting", "new"}));
}

}  // namespace
}  // namespace zv::serve
