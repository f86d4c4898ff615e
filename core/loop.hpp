// The process's one event loop, the pool for blocking work, and the wakeable waits that
// run control builds on.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace zv::core {

// The one io_context of the process. Run it on the main thread (`run_loop`).
asio::io_context& loop();

// Small pool for blocking work (HTTP requests, child processes, big file reads).
asio::thread_pool& blocking_pool();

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
  // of a coroutine lambda.
  auto cell = std::make_shared<F>(std::move(fn));
  auto initiate = [cell](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(
        blocking_pool(), [cell, handler = std::move(handler), work = std::move(work)]() mutable {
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
          auto home = work.get_executor();
          asio::post(home, [handler = std::move(handler), err, slot = std::move(slot)]() mutable {
            std::move(handler)(err, std::move(slot));
          });
          work.reset();
        });
  };
  Slot slot =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
          initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

// A flag that coroutines can wait on: set and clear are thread-safe and wake every waiter at
// once (the run-control stop, pause and resume events are these).
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;

  // Waits until the event is set or the timeout passes; true when it is set.
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout =
                                 std::chrono::steady_clock::duration::max()) const;

  // Blocking wait for threads off the loop; true when set.
  bool wait_blocking(std::chrono::steady_clock::duration timeout =
                         std::chrono::steady_clock::duration::max()) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps for `d`; a set `stop` ends the sleep at once. True when the whole time passed,
// false when the stop ended it (or was already set).
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, const Event* stop = nullptr);

template <class Rep, class Period>
asio::awaitable<bool> sleep_for(std::chrono::duration<Rep, Period> d, const Event* stop = nullptr) {
  return sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d), stop);
}

}  // namespace zv::core
