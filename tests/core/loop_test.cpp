/*
 * Exercises events, sleeps, blocking work, posting and task handles of the coroutine layer. Most
 * tests drive a private io_context by hand: poll() runs coroutines until they are parked on a
 * wait, the test then sets an event or cancels, and run() carries them to their end. One test uses
 * the shared loop instead, with a work guard to keep it alive. Order matters throughout, since an
 * event set before the waiters are parked would test a different path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/loop.hpp"

using namespace std::chrono_literals;
using zv::core::Event;

namespace {

// Runs one coroutine to completion on a private io_context driven by this thread.
template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> aw) {
  // The handler writes to these locals by reference, which holds because run() returns only after
  // the coroutine has finished. One that never finishes would block here.
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    out = std::move(v);
  });
  ctx.run();
  // A context that has run out of work stays stopped, and a later run() would return at once;
  // restarting lets one test call this helper several times.
  ctx.restart();
  // Comes before the result is used: after an exception, the value handed to the handler is only a
  // default one.
  if (err) std::rethrow_exception(err);
  return *out;
}

}  // namespace

TEST(EventLoop, StopWakesSleepAtOnce) {
  asio::io_context ctx;
  Event stop;
  // Sets the event from a second thread, so the wake has to cross threads into the context that is
  // running the sleep.
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    stop.set();
  });
  auto t0 = std::chrono::steady_clock::now();
  bool slept = run_on(ctx, zv::core::sleep_for(60s, &stop));
  auto took = std::chrono::steady_clock::now() - t0;
  setter.join();
  EXPECT_FALSE(slept);
  // Far above the 20 ms delay to tolerate a slow machine, yet far below the 60 s the sleep would
  // take if the event did not wake it.
  EXPECT_LT(took, 5s);
  // Already set: returns without waiting.
  EXPECT_FALSE(run_on(ctx, zv::core::sleep_for(60s, &stop)));
  stop.clear();
  // The result tells the two endings apart: true when the full time passed, false when the event
  // cut it short.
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
  // Parks all three coroutines on the event first; otherwise they might find it already set and
  // never be woken as waiters.
  ctx.poll();
  std::thread setter([&] { ev.set(); });
  ctx.run();
  setter.join();
  EXPECT_EQ(woken, 3);
  // The event stays set after waking its waiters, so even a zero time-out succeeds.
  EXPECT_TRUE(ev.wait_blocking(0ms));
}

TEST(EventLoop, BlockingWorkResultsAndExceptionsReachTheCoroutine) {
  asio::io_context ctx;
  auto caller = std::this_thread::get_id();
  auto work_thread = run_on(ctx, zv::core::run_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(work_thread, caller);

  auto failing = []() -> asio::awaitable<std::string> {
    try {
      // The exception is thrown on the work thread and has to surface at this co_await, where an
      // ordinary catch by type can handle it.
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
      // The job owns its string and is moved into the call, so it must stay alive until the work
      // thread has run it. Fifty rounds give a lifetime error more chances to show; the last job,
      // with i = 49, yields the prefix followed by "49".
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
  // Without the guard, run_loop() could find no work and return before the other thread has
  // posted. The posted function releases it, which is what lets the loop end.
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
  // The same thread is no longer the loop thread once run_loop() has returned.
  EXPECT_FALSE(zv::core::on_loop_thread());
}

namespace {

// Appends 0 when `a` came first and 1 for `b`. The reference parameters are not copied into the
// coroutine, so the events and the vector must outlive it.
asio::awaitable<void> record_first(const Event& a, const Event& b, std::vector<int>& out) {
  out.push_back(co_await zv::core::wait_first(a, b));
}

}  // namespace

TEST(EventLoop, FirstOfTwoEventsCountsTheWakeEvenWhenClearedAgain) {
  asio::io_context ctx;
  Event a, b;
  std::vector<int> got;
  // Already set: answers at once, the first event first.
  a.set();
  b.set();
  asio::co_spawn(ctx, record_first(a, b, got), asio::detached);
  ctx.run();
  ctx.restart();
  EXPECT_EQ(got, std::vector<int>{0});
  a.clear();
  b.clear();

  // Two waiters; `b` is set and cleared again before either runs: both still saw `b`.
  got.clear();
  asio::co_spawn(ctx, record_first(a, b, got), asio::detached);
  asio::co_spawn(ctx, record_first(a, b, got), asio::detached);
  // Both waiters must be parked before `b` is set, since a coroutine starting after the clear
  // would find neither event set.
  ctx.poll();
  b.set();
  b.clear();
  a.set();  // later: does not change what the waiters saw
  ctx.run();
  EXPECT_EQ(got, (std::vector<int>{1, 1}));
}

TEST(EventLoop, CancelledTasksEndTheirWaitsByCancellation) {
  asio::io_context ctx;
  Event ev;
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
  };
  // Each body is a lambda with captures, and its coroutine reads them through the lambda object.
  // The vector keeps those objects alive until the tasks have ended.
  std::vector<Case> cases = {
      {"event wait",
       [&]() -> asio::awaitable<void> {
         co_await ev.wait();
         ADD_FAILURE() << "wait returned";
       }},
      {"event wait with a time-out",
       [&]() -> asio::awaitable<void> {
         co_await ev.wait(1h);
         ADD_FAILURE() << "wait returned";
       }},
      {"first of two",
       [&]() -> asio::awaitable<void> {
         co_await zv::core::wait_first(ev, ev);
         ADD_FAILURE() << "wait returned";
       }},
      {"sleep with a stop event",
       [&]() -> asio::awaitable<void> {
         co_await zv::core::sleep_for(1h, &ev);
         ADD_FAILURE() << "sleep returned";
       }},
      {"wait clock sleep",
       [&]() -> asio::awaitable<void> {
         co_await zv::core::wait_clock().sleep(1h);
         ADD_FAILURE() << "sleep returned";
       }},
      {"guarded wait",
       [&]() -> asio::awaitable<void> {
         // A catch-all also catches the cancellation and would let the task end normally. The
         // guard throws it on, so the line after it must not be reached.
         try {
           co_await ev.wait();
         } catch (...) {
           zv::core::rethrow_if_cancelled();
           ADD_FAILURE() << "guard kept the cancellation";
         }
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = zv::core::Task::start(ctx.get_executor(), c.body());
    ctx.poll();
    EXPECT_FALSE(task.done());
    task.cancel();
    // Gives the cancelled coroutine the chance to unwind; the task is checked for its end only
    // after this.
    ctx.run();
    ctx.restart();
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(task.cancelled());
    EXPECT_TRUE(zv::core::is_cancellation(task.error()));
  }
  // Cancelling a waiter must not set the event, which others may still be waiting on.
  EXPECT_FALSE(ev.is_set());
}

// A loop destroyed while its task waits on an event (a test's loop between two cases, the
// worker's loop at its exit) takes the task with it, and the task leaves the event: a `set`
// afterwards posts nothing for it, not even to a loop made in the very same place, and the event
// ends after the loop without touching it.
TEST(EventLoop, ALoopDestroyedWhileItsTaskWaitsLeavesNoWaiterOnTheEvent) {
  Event ev, other;
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
  };
  std::vector<Case> cases = {
      {"event wait", [&]() -> asio::awaitable<void> { co_await ev.wait(); }},
      {"event wait with a time-out", [&]() -> asio::awaitable<void> { co_await ev.wait(1h); }},
      {"first of two", [&]() -> asio::awaitable<void> { co_await zv::core::wait_first(other, ev); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw storage lets the second loop be built at the address of the first, so a stale pointer
    // kept by the event would reach a live loop and show up as a posted handler. Placement new
    // means both destructors are called by hand.
    alignas(asio::io_context) unsigned char place[sizeof(asio::io_context)];
    auto* old_loop = new (place) asio::io_context;
    bool ended = false;
    asio::co_spawn(*old_loop, c.body(), [&ended](std::exception_ptr) { ended = true; });
    old_loop->poll();
    ASSERT_FALSE(ended);
    old_loop->~io_context();
    auto* new_loop = new (place) asio::io_context;
    ev.set();
    other.set();
    // poll() returns the number of handlers it ran; zero proves that neither set() posted anything
    // for the destroyed task.
    EXPECT_EQ(new_loop->poll(), 0u);
    new_loop->~io_context();
    EXPECT_FALSE(ended);
    // Both events are shared by all cases; left set, they would let the next case's wait finish at
    // once.
    ev.clear();
    other.clear();
  }
}

TEST(EventLoop, TaskHandleReportsItsEndAndCanBeAwaited) {
  asio::io_context ctx;
  Event go;
  auto worker = [&]() -> asio::awaitable<void> {
    co_await go.wait();
    throw std::runtime_error("failed");
  };
  auto task = zv::core::Task::start(ctx.get_executor(), worker());
  std::vector<std::string> seen;
  auto watcher = [&]() -> asio::awaitable<void> {
    co_await task.wait();
    seen.push_back(task.done() ? "done" : "running");
  };
  asio::co_spawn(ctx, watcher(), asio::detached);
  // Brings the worker to its event and the watcher to the task before anything is set, so an entry
  // in `seen` here would mean wait() had returned too early.
  ctx.poll();
  EXPECT_TRUE(seen.empty());
  go.set();
  ctx.run();
  ctx.restart();
  EXPECT_EQ(seen, std::vector<std::string>{"done"});
  EXPECT_FALSE(task.cancelled());
  // An ordinary exception is kept in the handle, not thrown out of run(), and is not mistaken for
  // a cancellation.
  ASSERT_TRUE(task.error());
  EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
  // Cancelling an ended task changes nothing.
  task.cancel();
  ctx.run();
  EXPECT_FALSE(task.cancelled());
  // A default-made handle refers to no task and tests as false.
  EXPECT_FALSE(zv::core::Task());
}
