// Simulated time for the waits that poll against a deadline: while it is installed, their
// clock stands still until every ready task on the loop has run, then jumps to the next
// sleeper's wake-up time (or to the next scheduled action). Tests step through polls,
// deadlines and slices without waiting.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/loop.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::testkit {

class SimClock final : public TestWaitClock {
 public:
  SimClock();

  Clock::time_point now() override { return now_; }
  asio::awaitable<void> sleep(Clock::duration d) override;

  // Simulated time since the clock was made.
  Clock::duration elapsed() const { return now_ - start_; }
  // Runs `fn` on the loop thread once simulated time reaches `elapsed() == at` (before the
  // sleepers due at the same moment wake).
  void at(Clock::duration at, std::function<void()> fn);

  // Runs `ctx` until it has no work left and nothing sleeps or is scheduled; whenever no
  // handler is ready, moves time to the next wake-up. Returns the simulated time it ended at.
  Clock::duration run(asio::io_context& ctx);

  // While set and true, `run` waits for handlers (work in flight on other threads) instead of
  // moving time.
  std::function<bool()> hold;

 private:
  struct Sleeper;
  void advance_to(Clock::time_point t);

  Clock::time_point start_;
  Clock::time_point now_;
  std::multimap<Clock::time_point, std::shared_ptr<Sleeper>> sleepers_;
  std::multimap<Clock::time_point, std::function<void()>> actions_;
};

}  // namespace zv::testkit
