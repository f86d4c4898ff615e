// The wait clocks tests install in place of the real one. Each installs itself while it lives
// (the destructor puts the real clock back) and keeps every sleep asked for, in order; what a
// sleep does and what "now" is differs by clock.
//
// The installed clock governs every bound of the code under test: its sleeps and polls, and
// also `sleep_for`, `Event::wait` with a time-out and `with_timeout`. Which clock to take:
// - where a bound covers real I/O in flight (a browser, a model peer, an emulator), the scaled
//   clock (`ScaledClock`, real timers at a fraction), so no bound expires while a reply is on
//   its way;
// - the simulated clock (`SimClock`) or the stepping clock (`StepClock`) only where every wait
//   of the code under test is the clock's own: both let a bound pass at once, whatever is in
//   flight.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/loop.hpp"

namespace zv::testkit {

class TestWaitClock : public core::WaitClock {
 public:
  using Clock = std::chrono::steady_clock;
  TestWaitClock() { core::set_wait_clock(this); }
  ~TestWaitClock() override { core::set_wait_clock(nullptr); }
  TestWaitClock(const TestWaitClock&) = delete;
  TestWaitClock& operator=(const TestWaitClock&) = delete;

  // Every sleep asked for, in order.
  const std::vector<Clock::duration>& sleeps() const { return sleeps_; }
  void clear_sleeps() { sleeps_.clear(); }
  // How many of the sleeps were `d` long.
  size_t count(Clock::duration d) const {
    return static_cast<size_t>(std::count(sleeps_.begin(), sleeps_.end(), d));
  }
  // Seconds of every sleep, in order.
  std::vector<double> sleep_seconds() const {
    std::vector<double> out;
    for (auto d : sleeps_) out.push_back(std::chrono::duration<double>(d).count());
    return out;
  }

 protected:
  void record(Clock::duration d) { sleeps_.push_back(d); }

 private:
  std::vector<Clock::duration> sleeps_;
};

// Real time with every sleep cut to 1/`divisor` of its length: the waits of a test take
// milliseconds and the test reads back the lengths that were asked. `on_sleep` (if set) runs
// inside each sleep before the cut wait.
class ScaledClock : public TestWaitClock {
 public:
  explicit ScaledClock(int divisor) : divisor_(divisor) {}

  Clock::time_point now() override { return Clock::now(); }
  asio::awaitable<void> sleep(Clock::duration d) override {
    record(d);
    if (on_sleep) co_await on_sleep(d);
    const auto start = Clock::now();
    asio::steady_timer t(co_await asio::this_coro::executor, d / divisor_);
    co_await t.async_wait(asio::use_awaitable);
    if (!kept_bound_ || d != kept_bound_->length) co_return;
    // A bound around real I/O: past its cut length it ends only once the test holds the call
    // (`cut` true), else it runs its whole length.
    while (!kept_bound_->cut() && Clock::now() - start < d) {
      t.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(20), d - (Clock::now() - start)));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  // Sleeps of `length` are a bound around I/O that really runs (a store write): they are cut
  // like the others only while `cut` holds (the test keeps the call from answering), so that
  // no reply still on its way is cut off on a loaded machine.
  void keep_bound(Clock::duration length, std::function<bool()> cut) {
    kept_bound_ = KeptBound{length, std::move(cut)};
  }

  std::function<asio::awaitable<void>(Clock::duration)> on_sleep;

 private:
  struct KeptBound {
    Clock::duration length;
    std::function<bool()> cut;
  };
  int divisor_;
  std::optional<KeptBound> kept_bound_;
};

// The scaled clock whose "now" runs as fast as its sleeps, `divisor` times real time from the
// clock's creation: for code that measures a window by the clock's time (a 25 s verification
// window) as well as sleeping inside it.
class FastClock : public ScaledClock {
 public:
  explicit FastClock(int divisor) : ScaledClock(divisor), divisor_(divisor), origin_(Clock::now()) {}

  Clock::time_point now() override { return origin_ + (Clock::now() - origin_) * divisor_; }

 private:
  int divisor_;
  Clock::time_point origin_;
};

}  // namespace zv::testkit
