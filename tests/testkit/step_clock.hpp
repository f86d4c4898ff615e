// A wait clock for waits that run against a real page: every sleep returns at once (after
// letting the loop's other work run) and adds its length to simulated time; before it
// returns, `on_sleep` may hand back a script that is run on `page`, so a test changes the page
// at a chosen moment of the wait.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cdp/page.hpp"
#include "core/loop.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::testkit {

class StepClock final : public TestWaitClock {
 public:
  Clock::time_point now() override { return start_ + elapsed_; }
  asio::awaitable<void> sleep(Clock::duration d) override {
    co_await core::throw_if_cancelled();
    record(d);
    if (d > Clock::duration::zero()) elapsed_ += d;
    std::optional<std::string> script;
    if (on_sleep) script = on_sleep(d, elapsed_);
    if (script && page) co_await page->evaluate(*script);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }

  Clock::duration elapsed() const { return elapsed_; }

  // Called after each sleep with its length and the simulated time so far; a script it
  // returns runs on `page`.
  std::function<std::optional<std::string>(Clock::duration, Clock::duration)> on_sleep;
  cdp::PagePtr page;

 private:
  Clock::time_point start_ = Clock::time_point(std::chrono::hours(1000));
  Clock::duration elapsed_{};
};

}  // namespace zv::testkit
