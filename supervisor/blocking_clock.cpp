/*
 * Routes the time and pauses of blocking code through one replaceable clock. Each call copies the
 * clock under the mutex and runs the copy after releasing it, so a long pause does not block a
 * replacement.
 */
#include "supervisor/blocking_clock.hpp"

#include <chrono>
#include <mutex>

#include "core/interrupt.hpp"

namespace zv::supervisor {

namespace {

std::mutex g_mu;
// Callers must hold `g_mu`, since this returns a reference to the shared clock.
BlockingClock& current() {
  static BlockingClock clock = system_blocking_clock();
  return clock;
}

BlockingClock snapshot() {
  std::lock_guard lk(g_mu);
  return current();
}

}  // namespace

BlockingClock system_blocking_clock() {
  BlockingClock c;
  c.now = [] {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  };
  c.sleep = [](double seconds) {
    if (core::interrupt_requested()) return false;
    auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    // The wait reports whether the interrupt came, so the result is inverted: true means the full
    // pause passed.
    return !core::interrupt_event().wait_blocking(d);
  };
  return c;
}

double blocking_now() { return snapshot().now(); }
bool blocking_sleep(double seconds) { return snapshot().sleep(seconds); }

ScopedBlockingClock::ScopedBlockingClock(BlockingClock clock) {
  std::lock_guard lk(g_mu);
  previous_ = current();
  current() = std::move(clock);
}

ScopedBlockingClock::~ScopedBlockingClock() {
  std::lock_guard lk(g_mu);
  current() = std::move(previous_);
}

}  // namespace zv::supervisor
