/*
 * Holds one pair of readings, wall time and wait-clock stamp, and derives later times from the
 * stamp's movement alone, so a wall-clock adjustment after the pair was taken does not shift the
 * results.
 */
#include "core/epoch_clock.hpp"

#include <chrono>
#include <mutex>

#include "core/loop.hpp"

namespace zv::core {

namespace {

struct Base {
  bool set = false;
  const WaitClock* clock = nullptr;
  std::int64_t wall_ms = 0;
  std::chrono::steady_clock::time_point at;
};

std::mutex g_mu;
Base g_base;

std::int64_t wall_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The caller holds g_mu, since the fields have to change together.
void rebase_locked(WaitClock& clock, std::optional<std::int64_t> at_ms) {
  g_base.set = true;
  g_base.clock = &clock;
  g_base.wall_ms = at_ms ? *at_ms : wall_now_ms();
  g_base.at = clock.stamp_now();
}

}  // namespace

std::int64_t epoch_now_ms() {
  WaitClock& clock = wait_clock();
  std::lock_guard lock(g_mu);
  if (!g_base.set || g_base.clock != &clock) rebase_locked(clock, std::nullopt);
  auto moved = clock.stamp_now() - g_base.at;
  // A base of 1000 ms and a movement of 250.9 ms give 1250.
  return g_base.wall_ms +
         std::chrono::duration_cast<std::chrono::milliseconds>(moved).count();
}

void rebase_epoch_clock(std::optional<std::int64_t> at_ms) {
  WaitClock& clock = wait_clock();
  std::lock_guard lock(g_mu);
  rebase_locked(clock, at_ms);
}

}  // namespace zv::core
