// The wall clock and the pauses of the supervisor's blocking code (the daemon and the lifecycle
// commands that wait for it): one thread, no event loop. A pause ends early on Ctrl+C. Tests put
// a clock of their own in place, so that long pauses and time limits run on simulated time.
#pragma once

#include <functional>

namespace zv::supervisor {

struct BlockingClock {
  // Seconds since the epoch, with fractions.
  std::function<double()> now;
  // Pauses for `seconds`; false when Ctrl+C came (also before the call), true otherwise.
  std::function<bool(double seconds)> sleep;
};

// The clock in use: the system's wall clock and pauses that wait on `core::interrupt_event()`,
// unless a `ScopedBlockingClock` stands in.
double blocking_now();
bool blocking_sleep(double seconds);
// The system's own.
BlockingClock system_blocking_clock();

class ScopedBlockingClock {
 public:
  explicit ScopedBlockingClock(BlockingClock clock);
  ~ScopedBlockingClock();
  ScopedBlockingClock(const ScopedBlockingClock&) = delete;
  ScopedBlockingClock& operator=(const ScopedBlockingClock&) = delete;

 private:
  BlockingClock previous_;
};

}  // namespace zv::supervisor
