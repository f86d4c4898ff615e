// One asynchronous plug-in call as the host runs it: the `plugin::Call` and `plugin::Page` a
// plug-in entry is handed (the tab's screenshot and input, a timer, a hand-off to the loop, the
// call's cancellation), the slot its completion callback fills, and the wait for that answer.
// Shared by every plug-in whose entries take the vision table's asynchronous form.
//
//   auto call = std::make_shared<HostCall>(page, co_await asio::this_coro::executor);
//   auto pending = std::make_shared<Pending<Record>>();
//   auto done = completion(pending);
//   try { entry(call, args, done); } catch (...) { done(std::current_exception(), Record()); }
//   Record answer = co_await await_answer(call, pending);
#pragma once

#include <asio.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "browser/copy_gate.hpp"
#include "cdp/page.hpp"
#include "core/loop.hpp"
#include "core/plugin_api.hpp"
#include "core/record.hpp"

namespace zv::browser {

namespace detail {

// The host's cancellation as an error of a plug-in operation.
std::exception_ptr cancellation();

// Calls a plug-in's completion callback; a failure of the callback itself is dropped.
void notify(const plugin::Done& done, std::exception_ptr err);
template <class T>
void notify(const plugin::DoneWith<T>& done, std::exception_ptr err, T value) {
  if (!done) return;
  try {
    done(err, std::move(value));
  } catch (...) {
  }
}

enum class InputOp { click, wheel, type, press };

// The page operations behind `HostCall`, each completing through its callback. With a copy
// guard, a click, typing and a key press go through it, and one it refuses fails without
// reaching the page.
asio::awaitable<void> screenshot_op(cdp::PagePtr page, plugin::DoneWith<plugin::Screenshot> done);
asio::awaitable<void> input_op(cdp::PagePtr page, InputOp op, double a, double b, std::string text,
                               int delay_ms, plugin::Done done, CopyGuardPtr guard = nullptr);
asio::awaitable<void> sleep_op(double seconds, plugin::Done done);

}  // namespace detail

class HostCall final : public plugin::Call,
                       public plugin::Page,
                       public std::enable_shared_from_this<HostCall> {
 public:
  HostCall(cdp::PagePtr page, asio::any_io_executor ex)
      : page_(std::move(page)), ex_(std::move(ex)) {}

  plugin::Page& page() override { return *this; }

  void screenshot(plugin::DoneWith<plugin::Screenshot> done) override;
  void click(double x, double y, plugin::Done done) override;
  void wheel(double dx, double dy, plugin::Done done) override;
  void type(std::string text, int delay_ms, plugin::Done done) override;
  void press(std::string key, plugin::Done done) override;
  bool is_closed() const override { return !page_ || page_->is_closed(); }

  void sleep(double seconds, plugin::Done done) override;
  void post(std::function<void()> fn) override;
  void on_cancel(std::function<void()> fn) override;
  bool cancelled() const override { return cancelled_; }

  // The host stopped waiting for the call: its operations end and the plug-in is told.
  void cancel();
  // The call is over: operations still running are abandoned, new ones fail.
  void end();
  // The clipboard guard of a mission that may copy, for the call's input (none by default).
  void set_copy_guard(CopyGuardPtr guard) { guard_ = std::move(guard); }

 private:
  template <class D>
  bool refuse(D& done);
  void start_input(detail::InputOp op, double a, double b, std::string text, int delay,
                   plugin::Done done);
  void track(core::Task t);

  cdp::PagePtr page_;
  asio::any_io_executor ex_;
  CopyGuardPtr guard_;
  bool cancelled_ = false;
  bool ended_ = false;
  std::vector<core::Task> tasks_;
  std::vector<std::function<void()>> cancel_fns_;
};

// The outcome of one asynchronous entry, filled by its completion callback.
template <class T>
struct Pending {
  core::Event done;
  bool fired = false;
  std::exception_ptr err;
  std::optional<T> value;
};

// The completion callback of an entry: the first call wins, later ones are dropped.
template <class T>
plugin::DoneWith<T> completion(std::shared_ptr<Pending<T>> p) {
  return [p](std::exception_ptr err, T value) {
    if (p->fired) return;
    p->fired = true;
    p->err = err;
    if (!err) p->value = std::move(value);
    p->done.set();
  };
}

// Waits for the plug-in's answer; a cancelled waiter cancels the call and ends by its
// cancellation. The plug-in's error is rethrown.
template <class T>
asio::awaitable<T> await_answer(std::shared_ptr<HostCall> call, std::shared_ptr<Pending<T>> p) {
  std::exception_ptr cancelled;
  try {
    co_await p->done.wait();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    call->cancel();
    std::rethrow_exception(cancelled);
  }
  call->end();
  if (p->err) std::rethrow_exception(p->err);
  if (!p->value) throw std::runtime_error("plug-in gave no result");
  co_return std::move(*p->value);
}

}  // namespace zv::browser
