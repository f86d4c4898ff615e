#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/loop.hpp"

using namespace std::chrono_literals;
using zv::core::Event;

namespace {

// Runs one coroutine to completion on a private io_context driven by this thread.
template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    out = std::move(v);
  });
  ctx.run();
  ctx.restart();
  if (err) std::rethrow_exception(err);
  return *out;
}

}  // namespace

TEST(EventLoop, StopWakesSleepAtOnce) {
  asio::io_context ctx;
  Event stop;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    stop.set();
  });
  auto t0 = std::chrono::steady_clock::now();
  bool slept = run_on(ctx, zv::core::sleep_for(60s, &stop));
  auto took = std::chrono::steady_clock::now() - t0;
  setter.join();
  EXPECT_FALSE(slept);
  EXPECT_LT(took, 5s);
  // Already set: returns without waiting.
  EXPECT_FALSE(run_on(ctx, zv::core::sleep_for(60s, &stop)));
  stop.clear();
  EXPECT_TRUE(run_on(ctx, zv::core::sleep_for(1ms, &stop)));
}

TEST(EventLoop, EventWaitTimesOutAndWakesEveryWaiter) {
  asio::io_context ctx;
  Event ev;
  EXPECT_FALSE(run_on(ctx, ev.wait(5ms)));
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          if (co_await ev.wait()) ++woken;
        },
        asio::detached);
  ctx.poll();
  std::thread setter([&] { ev.set(); });
  ctx.run();
  setter.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(ev.wait_blocking(0ms));
}

TEST(EventLoop, BlockingWorkResultsAndExceptionsReachTheCoroutine) {
  asio::io_context ctx;
  auto caller = std::this_thread::get_id();
  auto work_thread = run_on(ctx, zv::core::run_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(work_thread, caller);

  auto failing = []() -> asio::awaitable<std::string> {
    try {
      co_await zv::core::run_blocking([]() -> int { throw std::runtime_error("boom"); });
      co_return "no exception";
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
  };
  EXPECT_EQ(run_on(ctx, failing()), "caught boom");

  // The coroutine resumes on its own thread, not the pool's.
  auto resumed = []() -> asio::awaitable<std::thread::id> {
    co_await zv::core::run_blocking([] { return 1; });
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ(run_on(ctx, resumed()), caller);
}

TEST(EventLoop, BlockingWorkOwnsItsCapturedState) {
  asio::io_context ctx;
  auto repeat = []() -> asio::awaitable<std::string> {
    std::string last;
    for (int i = 0; i < 50; ++i) {
      auto job = [prefix = std::string(64, 'p'), i] { return prefix + std::to_string(i); };
      last = co_await zv::core::run_blocking(std::move(job));
    }
    co_return last;
  };
  EXPECT_EQ(run_on(ctx, repeat()), std::string(64, 'p') + "49");
}

TEST(EventLoop, PostedWorkRunsOnTheLoopThread) {
  std::atomic<bool> ran_on_loop{false};
  std::thread::id loop_thread;
  auto guard = asio::make_work_guard(zv::core::loop());
  std::thread poster([&] {
    zv::core::post_to_loop([&] {
      ran_on_loop = zv::core::on_loop_thread();
      loop_thread = std::this_thread::get_id();
      guard.reset();
    });
  });
  zv::core::run_loop();
  poster.join();
  EXPECT_TRUE(ran_on_loop);
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  EXPECT_FALSE(zv::core::on_loop_thread());
}
