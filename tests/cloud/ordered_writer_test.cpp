// The ordered background writer: one job at a time in posting order, and a drain that waits
// for what was posted before it, not for an empty queue.
#include "cloud/ordered_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "../core/capture.hpp"

namespace zv::cloud {
namespace {

using namespace std::chrono_literals;

// A writer's thread lives as long as the process, as the process's own writers do.
OrderedWriter& leaked(const char* name) { return *new OrderedWriter(name); }

TEST(OrderedWriter, RunsJobsInPostingOrderAndSurvivesAThrowingJob) {
  OrderedWriter& w = leaked("test-order");
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) {
    if (i == 10) w.post([] { throw std::runtime_error("boom"); });
    w.post([&seen, i] { seen.push_back(i); });
  }
  ASSERT_TRUE(w.drain(10s));
  std::vector<int> want;
  for (int i = 0; i < 50; ++i) want.push_back(i);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(w.pending(), 0u);
}

// Every job posts the next before it ends, so the queue is never empty: the drain must still end
// once the jobs posted before it have run.
TEST(OrderedWriter, DrainEndsUnderSteadyPosting) {
  OrderedWriter& w = leaked("test-steady");
  std::atomic<bool> stop{false};
  std::atomic<int> chain{0};
  std::function<void()> link = [&] {
    ++chain;
    if (!stop) w.post(link);
  };
  w.post(link);
  std::atomic<bool> marker{false};
  w.post([&] { marker = true; });
  EXPECT_TRUE(w.drain(20s));
  EXPECT_TRUE(marker);
  EXPECT_GT(w.pending(), 0u) << "the chain still runs";
  stop = true;
  ASSERT_TRUE(w.drain(20s));
}

TEST(OrderedWriter, DrainGivesUpAtItsBound) {
  OrderedWriter& w = leaked("test-bound");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  w.post([gate] { gate.wait(); });
  w.post([] {});
  EXPECT_FALSE(w.drain(50ms));
  EXPECT_EQ(w.pending(), 2u);
  release.set_value();
  EXPECT_TRUE(w.drain(20s));
  EXPECT_EQ(w.pending(), 0u);
}

TEST(OrderedWriter, ExitDrainCountsWhatItDropsAndSaysSo) {
  ASSERT_EQ(drain_writers_at_exit(20s), 0u);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  event_writer().post([gate] { gate.wait(); });
  status_writer().post([] {});
  status_writer().post([gate] { gate.wait(); });
  size_t dropped = 0;
  std::string out = core::test::captured([&] { dropped = drain_writers_at_exit(100ms); });
  EXPECT_EQ(dropped, 2u);
  EXPECT_NE(out.find("[exit] 2 queued Firestore write(s) not done after 0.1 s"), std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  release.set_value();
  EXPECT_EQ(drain_writers_at_exit(20s), 0u);
}

}  // namespace
}  // namespace zv::cloud
