/*
 * Sleeping coroutines park on timers that never expire, keyed by simulated wake time; run() drains
 * the loop and, once no handler is ready, moves now_ to the earliest sleeper or action. Both a due
 * wake-up and a real cancellation reach the sleeper as a cancelled timer, so Sleeper::woken tells
 * them apart.
 */
#include "testkit/sim_clock.hpp"

#include <system_error>

namespace zv::testkit {

struct SimClock::Sleeper {
  explicit Sleeper(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool woken = false;
};

SimClock::SimClock() : start_(Clock::time_point(std::chrono::hours(1000))), now_(start_) {}

asio::awaitable<void> SimClock::sleep(Clock::duration d) {
  co_await core::throw_if_cancelled();
  record(d);
  if (d <= Clock::duration::zero()) co_return;
  auto s = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
  s->timer.expires_at(Clock::time_point::max());
  auto it = sleepers_.emplace(now_ + d, s);
  std::error_code ec;
  co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // advance_to has already erased a woken sleeper's entry, so `it` is valid only on the cancelled
  // path below.
  if (s->woken) co_return;
  sleepers_.erase(it);
  throw std::system_error(asio::error::operation_aborted, "cancelled");
}

void SimClock::at(Clock::duration at, std::function<void()> fn) {
  actions_.emplace(start_ + at, std::move(fn));
}

void SimClock::advance_to(Clock::time_point t) {
  if (t > now_) now_ = t;
  while (!actions_.empty() && actions_.begin()->first <= now_) {
    auto fn = std::move(actions_.begin()->second);
    // Erased before the call, so fn may schedule more actions; one already due runs in this same
    // loop.
    actions_.erase(actions_.begin());
    fn();
  }
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    auto s = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    s->woken = true;
    s->timer.cancel();
  }
}

SimClock::Clock::duration SimClock::run(asio::io_context& ctx) {
  for (;;) {
    // Once out of work the context counts as stopped, and runs nothing more until restarted.
    ctx.restart();
    while (ctx.poll() > 0) {
    }
    if (hold && hold()) {
      ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(2));
      continue;
    }
    // Nothing ready: jump to the next moment something happens.
    Clock::time_point next = Clock::time_point::max();
    if (!sleepers_.empty()) next = sleepers_.begin()->first;
    if (!actions_.empty() && actions_.begin()->first < next) next = actions_.begin()->first;
    if (next == Clock::time_point::max()) break;
    advance_to(next);
  }
  return elapsed();
}

}  // namespace zv::testkit
