// A one-line activity indicator for steps that wait without printing: drawn by a thread of
// its own (so it keeps moving while the wrapped call blocks the event loop), stopped and
// wiped when its scope is left.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace zv::core {

// Ten Braille frames, drawn in this order.
inline constexpr std::string_view _SPINNER_FRAMES =
    "\u280b\u2819\u2839\u2838\u283c\u2834\u2826\u2827\u2807\u280f";

namespace detail {

// What the drawing thread shares with the spinner; the thread keeps it alive on its own, so
// a thread given up on after the join time-out never outlives what it reads.
struct SpinnerState;

class SpinnerCore {
 public:
  explicit SpinnerCore(std::string label);
  ~SpinnerCore();
  SpinnerCore(const SpinnerCore&) = delete;
  SpinnerCore& operator=(const SpinnerCore&) = delete;

  // The label is read afresh for every frame.
  std::string label() const;
  void set_label(std::string label);

  void enter();
  void leave();
  bool entered() const { return entered_; }

 private:
  std::shared_ptr<SpinnerState> state_;
  bool entered_ = false;
  bool left_ = false;
};

}  // namespace detail

// For blocking code: enter(), run the block, leave() (also left by the destructor when the
// block ended by an exception).
class _SyncSpinnerCtx {
 public:
  explicit _SyncSpinnerCtx(std::string label) : core_(std::move(label)) {}
  ~_SyncSpinnerCtx() {
    if (core_.entered()) core_.leave();
  }
  _SyncSpinnerCtx& enter() {
    core_.enter();
    return *this;
  }
  void leave() { core_.leave(); }
  std::string label() const { return core_.label(); }
  void set_label(std::string label) { core_.set_label(std::move(label)); }

 private:
  detail::SpinnerCore core_;
};

// For coroutines: `co_await enter()` and `co_await leave()`; neither suspends.
class _AsyncSpinnerCtx {
 public:
  explicit _AsyncSpinnerCtx(std::string label) : core_(std::move(label)) {}
  ~_AsyncSpinnerCtx() {
    if (core_.entered()) core_.leave();
  }
  asio::awaitable<_AsyncSpinnerCtx*> enter() {
    core_.enter();
    co_return this;
  }
  asio::awaitable<void> leave() {
    core_.leave();
    co_return;
  }
  std::string label() const { return core_.label(); }
  void set_label(std::string label) { core_.set_label(std::move(label)); }

 private:
  detail::SpinnerCore core_;
};

_SyncSpinnerCtx _sync_spinner_ctx(std::string label);
_AsyncSpinnerCtx _async_spinner_ctx(std::string label);

// Runs `block` inside a spinner scope; an exception of the block reaches the caller after the
// spinner has stopped and wiped its line.
template <class F>
auto with_spinner(std::string label, F&& block) {
  _SyncSpinnerCtx spinner(std::move(label));
  spinner.enter();
  struct Leave {
    _SyncSpinnerCtx& s;
    ~Leave() { s.leave(); }
  } leave{spinner};
  return block();
}

// The coroutine form: awaits `body` inside a spinner scope.
template <class T>
asio::awaitable<T> with_async_spinner(std::string label, asio::awaitable<T> body) {
  auto spinner = _async_spinner_ctx(std::move(label));
  co_await spinner.enter();
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(body);
    } catch (...) {
      error = std::current_exception();
    }
    co_await spinner.leave();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await std::move(body));
    } catch (...) {
      error = std::current_exception();
    }
    co_await spinner.leave();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace zv::core
