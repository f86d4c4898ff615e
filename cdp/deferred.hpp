// A one-shot result that a coroutine on the loop can wait for with a deadline. Completed and
// awaited on the loop thread only.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/errors.hpp"
#include "cdp/types.hpp"

namespace zv::cdp {

template <class T>
class Deferred {
 public:
  explicit Deferred(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}

  bool done() const { return state_->done; }
  void resolve(T value) {
    if (state_->done) return;
    state_->value = std::move(value);
    state_->done = true;
    state_->wake_all();
  }
  void reject(std::exception_ptr e) {
    if (state_->done) return;
    state_->error = std::move(e);
    state_->done = true;
    state_->wake_all();
  }

  // Waits until resolved or rejected; past `deadline` throws TimeoutError(timeout_text). A
  // wait cancelled from outside (the awaiting task's cancellation slot) ends with the
  // cancellation (asio::system_error with operation_aborted), never as a time-out. Each
  // waiter has a timer of its own: one waiter's deadline never ends another's wait.
  asio::awaitable<T> wait(Clock::time_point deadline, std::string timeout_text) const {
    return settled<false>(state_, deadline, std::move(timeout_text));
  }
  asio::awaitable<T> wait(Millis timeout, std::string timeout_text) const {
    return wait(deadline_after(timeout), std::move(timeout_text));
  }
  // The same for the one waiter the result is for (a command's reply, whose only waiter is
  // the command), without a deadline of its own: whoever made the result times it out by
  // rejecting it (the command registry's one timer). The value is moved out to the waiter,
  // not copied.
  asio::awaitable<T> take() const {
    return settled<true>(state_, Clock::time_point::max(), std::string());
  }

  // A time-out of 0 (or less) means no deadline: only for waits that something else bounds
  // (a download the browser reports on, a close that the pipe ends).
  static Clock::time_point deadline_after(Millis timeout) {
    if (timeout.count() <= 0 || timeout > std::chrono::hours(24 * 365))
      return Clock::time_point::max();
    return Clock::now() + timeout;
  }

 private:
  struct State;

  // The one body of both waits. The waiter parks on a timer of its own, which the result's
  // end cancels; a timer without a deadline is never put in the loop's timer queue, so a
  // wait whose deadline someone else keeps costs no timer update of the loop.
  template <bool Move>
  static asio::awaitable<T> settled(std::shared_ptr<State> st, Clock::time_point deadline,
                                    std::string timeout_text) {
    if (!st->done) {
      auto timer = std::make_shared<asio::steady_timer>(st->ex, deadline);
      st->timers.push_back(timer);
      std::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(st->timers, timer);
      if (!st->done) {
        if (ec == asio::error::operation_aborted)
          throw asio::system_error(asio::error::operation_aborted);
        throw TimeoutError(timeout_text);
      }
    }
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (Move)
      co_return std::move(*st->value);
    else
      co_return *st->value;
  }

  struct State {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
    void wake_all() {
      // Each woken waiter finds its timer gone from the list; none is parked after the end.
      auto parked = std::move(timers);
      timers.clear();
      for (const auto& t : parked) t->cancel();
    }
    asio::any_io_executor ex;
    std::vector<std::shared_ptr<asio::steady_timer>> timers;  // one per waiter parked now
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zv::cdp
