// The process's one event loop, the pool for blocking work, and the wakeable waits that
// run control builds on.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace zv::core {

// The one io_context of the process. Run it on the main thread (`run_loop`).
asio::io_context& loop();

// Small pool for blocking work (HTTP requests, child processes, big file reads).
asio::thread_pool& blocking_pool();

// The pool of `run_blocking_abandonable` jobs, apart from `blocking_pool`: a job its caller
// gave up on can hold one of these threads, never one the other blocking work needs.
asio::thread_pool& abandonable_pool();

// True on a thread running an abandonable job whose caller has given up on it. Long blocking
// steps check it and end early (an HTTP transfer aborts); false on every other thread.
bool current_job_abandoned();

namespace detail {
// Installs `flag` as the abandon flag of the job on this thread while it lives.
class AbandonScope {
 public:
  explicit AbandonScope(const std::atomic<bool>* flag);
  ~AbandonScope();
  AbandonScope(const AbandonScope&) = delete;
  AbandonScope& operator=(const AbandonScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};
}  // namespace detail

// Runs the loop on the calling thread until it is stopped or runs out of work; the calling
// thread becomes the loop thread for `on_loop_thread`.
void run_loop();

// True on the thread currently running `run_loop` (or a `loop().run()` call through it).
bool on_loop_thread();

// Thread-safe hand-off of work to the loop thread.
void post_to_loop(std::function<void()> fn);

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result; an exception thrown by `fn` is rethrown in the coroutine.
// g++ 12 destroys a lambda temporary twice when it is created inside a co_await expression
// and captures something with a destructor (a string, a path): name such a lambda first,
// `auto job = [path] {...}; co_await run_blocking(std::move(job));`.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  // The work travels in a heap cell owned by plain completion handlers, never as a capture
  // of a coroutine lambda. The work guard that keeps the caller's context running while the
  // job is out travels back with the answer and is released on that context: once the answer
  // is posted the caller may finish and its context be destroyed (a test's own io_context),
  // so the pool thread touches that context no more after the post.
  auto cell = std::make_shared<F>(std::move(fn));
  auto initiate = [cell](auto handler) {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.untracked);
    auto work = asio::make_work_guard(home);
    asio::post(blocking_pool(), [cell, home, handler = std::move(handler),
                                 work = std::move(work)]() mutable {
      std::exception_ptr err;
      Slot slot{};
      try {
        if constexpr (std::is_void_v<R>) {
          (*cell)();
          slot = true;
        } else {
          slot.emplace((*cell)());
        }
      } catch (...) {
        err = std::current_exception();
      }
      asio::post(home, [handler = std::move(handler), work = std::move(work), err,
                        slot = std::move(slot)]() mutable {
        std::move(handler)(err, std::move(slot));
        work.reset();
      });
    });
  };
  Slot slot =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
          initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

namespace detail {
struct EventWaiter;
}

// Thrown by `with_timeout` when the time ran out.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flag that coroutines can wait on: set and clear are thread-safe and wake every waiter at
// once (the run-control stop, pause and resume events are these). A waiter woken by `set`
// counts the event as set even when it is cleared again before the waiter runs.
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;

  // Waits until the event is set or the timeout passes on the wait clock; true when it is
  // set. A cancelled task's wait ends by cancellation (asio::error::operation_aborted), not
  // with false.
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout =
                                 std::chrono::steady_clock::duration::max()) const;

  // Blocking wait for threads off the loop; true when set.
  bool wait_blocking(std::chrono::steady_clock::duration timeout =
                         std::chrono::steady_clock::duration::max()) const;

 private:
  friend asio::awaitable<int> wait_first(const Event& a, const Event& b);
  struct State;
  // Parks the calling task on `states` (tag = index) until one is set (its tag), the
  // deadline passes (-1) or the task is cancelled (throws).
  static asio::awaitable<int> park(std::vector<std::shared_ptr<State>> states,
                                   std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<State> state_;
};

// Waits, with no time-out, until `a` or `b` is set: 0 for `a`, 1 for `b`. One already set
// answers at once (`a` first); otherwise the first `set` wins, even if that event is cleared
// before this task runs again. A cancelled task's wait ends by cancellation.
asio::awaitable<int> wait_first(const Event& a, const Event& b);

// True when `e` is the cancellation of a task (asio::error::operation_aborted), which every
// error guard lets through.
bool is_cancellation(const std::exception_ptr& e);
// Inside a catch block: rethrows the exception being handled when it is a cancellation.
void rethrow_if_cancelled();
// Throws the cancellation when the current task has been asked to stop.
asio::awaitable<void> throw_if_cancelled();

// A task started on an executor that can be cancelled and awaited (the input dispatcher, a
// ticker, any wait that a caller may have to abandon).
class Task {
 public:
  Task() = default;  // no task
  // Starts `body` on `ex`; it first runs once the executor gets to it.
  static Task start(const asio::any_io_executor& ex, asio::awaitable<void> body);
  static Task start(asio::awaitable<void> body);  // on the process's loop

  explicit operator bool() const { return state_ != nullptr; }
  // Asks the task to stop: its current or next wait ends by cancellation. Safe from any
  // thread; nothing once the task has ended.
  void cancel() const;
  bool done() const;
  // Waits until the task has ended, however it ended; never throws the task's error.
  asio::awaitable<void> wait() const;
  // Waits at most `d` (on the wait clock) for the end; true when it ended. A cancelled
  // caller's wait ends by cancellation.
  asio::awaitable<bool> finished_within(std::chrono::steady_clock::duration d) const;
  // How it ended: null after a normal end (or while it runs).
  std::exception_ptr error() const;
  // Ended by cancellation.
  bool cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The monotonic clock and the sleep behind every wait of a run: the waits that poll against a
// deadline (decision waits, sleeps in slices), `sleep_for`, `Event::wait` with a time-out,
// `Task::finished_within` and so `with_timeout`. One installed clock governs every bound;
// tests install simulated or cut time in its place.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps `d`; a cancelled task's sleep ends by cancellation.
  virtual asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) = 0;
  // The length to ask of this clock for a bound that must last `d` of real time: a bound on
  // real I/O in flight (a store write, a browser command, an HTTP call), which no cut of the
  // clock may end while a reply is on its way. `d` on every clock whose sleeps keep real time.
  virtual std::chrono::steady_clock::duration whole(std::chrono::steady_clock::duration d) { return d; }
  // The reading behind epoch times (`core::epoch_now_ms`): they stamp documents that other
  // processes and the user's own clock compare with, so a clock that runs its time faster
  // than the wall keeps the wall's pace here. `now()` on every other clock.
  virtual std::chrono::steady_clock::time_point stamp_now() { return now(); }
};

// The installed clock: the loop's own steady clock and timers unless a test replaced it.
WaitClock& wait_clock();
// Installs `clock` (null restores the real one). Not for use while waits run.
void set_wait_clock(WaitClock* clock);

// A bound on real I/O (a store write, a browser command, an HTTP call) of `d` real time, as the
// installed clock counts it: pass it to `with_timeout`, `Event::wait` or `sleep_for`.
std::chrono::steady_clock::duration io_bound(std::chrono::steady_clock::duration d);

template <class Rep, class Period>
std::chrono::steady_clock::duration io_bound(std::chrono::duration<Rep, Period> d) {
  return io_bound(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

// Sleeps for `d` on the wait clock; a set `stop` ends the sleep at once. True when the whole
// time passed, false when the stop ended it (or was already set).
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, const Event* stop = nullptr);

template <class Rep, class Period>
asio::awaitable<bool> sleep_for(std::chrono::duration<Rep, Period> d, const Event* stop = nullptr) {
  return sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d), stop);
}

// Like `run_blocking`, but the wait for the result can be cancelled: a cancelled caller
// resumes at once with the cancellation, while the job runs on with what it owns (move
// everything it needs into `fn`) and its late result is dropped unseen. The job runs on
// `abandonable_pool`; once abandoned, `current_job_abandoned` is true inside it (an HTTP
// transfer then ends), and a job not yet started never starts.
template <class F>
auto run_blocking_abandonable(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  struct Shared {
    F fn;
    Event done;
    std::mutex mu;
    Slot slot{};
    std::exception_ptr err;
    std::atomic<bool> abandoned{false};
    explicit Shared(F f) : fn(std::move(f)) {}
  };
  auto shared = std::make_shared<Shared>(std::move(fn));
  asio::post(abandonable_pool(), [shared] {
    if (shared->abandoned) return;
    detail::AbandonScope scope(&shared->abandoned);
    Slot slot{};
    std::exception_ptr err;
    try {
      if constexpr (std::is_void_v<R>) {
        shared->fn();
        slot = true;
      } else {
        slot.emplace(shared->fn());
      }
    } catch (...) {
      err = std::current_exception();
    }
    {
      std::lock_guard lock(shared->mu);
      shared->slot = std::move(slot);
      shared->err = err;
    }
    shared->done.set();
  });
  std::exception_ptr cancelled;
  try {
    co_await shared->done.wait();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    shared->abandoned = true;
    std::rethrow_exception(cancelled);
  }
  std::lock_guard lock(shared->mu);
  if (shared->err) std::rethrow_exception(shared->err);
  if constexpr (!std::is_void_v<R>) co_return std::move(*shared->slot);
}

namespace detail {
template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> cell) {
  cell->emplace(co_await std::move(aw));
}
inline asio::awaitable<void> run_into(asio::awaitable<void> aw,
                                      std::shared_ptr<std::optional<bool>> cell) {
  co_await std::move(aw);
  cell->emplace(true);
}
}  // namespace detail

// Runs `aw` for at most `d` on the wait clock. When the time runs out, `aw` is cancelled and waited for until
// it has unwound, then TimeoutError is thrown (unless it finished after all). An error of
// `aw` is rethrown; a cancellation of the caller cancels `aw` too.
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> aw, std::chrono::steady_clock::duration d) {
  using Cell = std::conditional_t<std::is_void_v<T>, std::optional<bool>, std::optional<T>>;
  auto cell = std::make_shared<Cell>();
  auto ex = co_await asio::this_coro::executor;
  Task inner = Task::start(ex, detail::run_into(std::move(aw), cell));
  bool in_time = false;
  std::exception_ptr outer;
  try {
    in_time = co_await inner.finished_within(d);
  } catch (...) {
    outer = std::current_exception();
  }
  if (!in_time) inner.cancel();
  // A cancelled caller still waits for the inner task to unwind.
  if (outer) co_await asio::this_coro::reset_cancellation_state();
  co_await inner.wait();
  if (outer) std::rethrow_exception(outer);
  if (!cell->has_value()) {
    if (auto e = inner.error(); e && !(inner.cancelled() && !in_time)) std::rethrow_exception(e);
    throw TimeoutError("timed out");
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(**cell);
}

}  // namespace zv::core
