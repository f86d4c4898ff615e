/*
 * Carries out what a plug-in asks of its page or timer, each as a task on the call's executor that
 * reports through a completion callback. The HostCall methods first refuse work on an ended call,
 * then start the operation and track its task. Both cancel and end stop the tracked tasks, and
 * cancel also runs the registered handlers. The operations hold their own page and guard pointers
 * and so do not refer back to the HostCall.
 */
#include "browser/cua/host_call.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "cdp/errors.hpp"

namespace zv::browser {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// Throws rather than returning null; the callers sit inside a try, so the error reaches the
// plug-in's callback.
cdp::PagePtr live(const cdp::PagePtr& page) {
  if (!page) throw cdp::TargetClosedError("no page");
  if (page->is_closed()) throw cdp::TargetClosedError();
  return page;
}

// The page's device pixel ratio; 1.0 for a missing, zero or unreadable answer and for a failed
// evaluation (a cancellation still ends the operation).
asio::awaitable<double> device_pixel_ratio(cdp::PagePtr page) {
  double dpr = 1.0;
  try {
    Record v = co_await page->evaluate("window.devicePixelRatio");
    if (v.is_number()) {
      double d = v.get<double>();
      if (std::isfinite(d) && d > 0) dpr = d;
    }
  } catch (...) {
    if (core::is_cancellation(std::current_exception())) throw;
  }
  co_return dpr;
}

}  // namespace

std::exception_ptr cancellation() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}

void notify(const plugin::Done& done, std::exception_ptr err) {
  if (!done) return;
  try {
    done(err);
  } catch (...) {
    // the plug-in's own callback failing is no business of the host's operation
  }
}

asio::awaitable<void> screenshot_op(cdp::PagePtr page, plugin::DoneWith<plugin::Screenshot> done) {
  std::exception_ptr err;
  plugin::Screenshot shot;
  try {
    auto p = live(page);
    shot.png = co_await p->screenshot();
    if (auto vp = p->viewport_size()) {
      shot.width_css = vp->width;
      shot.height_css = vp->height;
    } else {
      // Without a set viewport the window is measured instead. An answer of another shape leaves
      // the sizes at their defaults.
      Record size = co_await p->evaluate("() => [window.innerWidth, window.innerHeight]");
      if (size.is_array() && size.size() == 2 && size[0].is_number() && size[1].is_number()) {
        shot.width_css = size[0].get<int>();
        shot.height_css = size[1].get<int>();
      }
    }
    shot.dpr = co_await device_pixel_ratio(p);
  } catch (...) {
    err = std::current_exception();
  }
  // Placed after the try so the callback fires once for success and failure alike. On an error the
  // picture may be partly filled.
  notify(done, err, std::move(shot));
}

// For a click a and b are the position, for the wheel the scroll distances; typing and key presses
// ignore them.
asio::awaitable<void> input_op(cdp::PagePtr page, InputOp op, double a, double b, std::string text,
                               int delay_ms, plugin::Done done, CopyGuardPtr guard) {
  std::exception_ptr err;
  // Scrolling cannot copy, so it skips the guard.
  if (op == InputOp::wheel) guard.reset();
  // The input's hold, until after_input ends it; a failed, cancelled or abandoned input lets
  // it go.
  struct InputHold {
    CopyGuard* guard = nullptr;
    // Also covers a coroutine destroyed while suspended, when the code after the catch never runs.
    ~InputHold() {
      if (guard) guard->end_input();
    }
  } hold;
  try {
    auto p = live(page);
    if (guard) {
      // Indexed by InputOp, so the order must follow the enum: type is 2 and gives "type".
      static constexpr const char* kNames[] = {"click", "wheel", "type", "press"};
      const bool may = co_await guard->before_input(p, kNames[static_cast<int>(op)]);
      if (!may) throw std::runtime_error("not done: the clipboard lock was not had");
      // Set only once the guard agreed, so a refused input releases nothing.
      hold.guard = guard.get();
    }
    switch (op) {
      case InputOp::click:
        co_await p->mouse().click(a, b);
        break;
      case InputOp::wheel:
        co_await p->mouse().wheel(a, b);
        break;
      case InputOp::type:
        co_await p->keyboard().type(std::move(text), cdp::Millis(delay_ms));
        break;
      case InputOp::press:
        co_await p->keyboard().press(std::move(text));
        break;
    }
    if (hold.guard) {
      // The guard waits for a copy that lands late, keeps it and lets the lock go.
      hold.guard = nullptr;
      co_await guard->after_input(p);
    }
  } catch (...) {
    err = std::current_exception();
  }
  // Reached with a hold only if the input failed. It is released before the callback, which may
  // start the next input straight away.
  if (hold.guard) {
    hold.guard->end_input();
    hold.guard = nullptr;
  }
  notify(done, err);
}

asio::awaitable<void> sleep_op(double seconds, plugin::Done done) {
  std::exception_ptr err;
  try {
    // On the wait clock, like every pause of a run: a test's clock reads the lengths asked.
    co_await core::wait_clock().sleep(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds))));
  } catch (...) {
    err = std::current_exception();
  }
  notify(done, err);
}

}  // namespace detail

void HostCall::screenshot(plugin::DoneWith<plugin::Screenshot> done) {
  if (refuse(done)) return;
  track(core::Task::start(ex_, detail::screenshot_op(page_, std::move(done))));
}
void HostCall::click(double x, double y, plugin::Done done) {
  start_input(detail::InputOp::click, x, y, {}, 0, std::move(done));
}
void HostCall::wheel(double dx, double dy, plugin::Done done) {
  start_input(detail::InputOp::wheel, dx, dy, {}, 0, std::move(done));
}
void HostCall::type(std::string text, int delay_ms, plugin::Done done) {
  start_input(detail::InputOp::type, 0, 0, std::move(text), delay_ms, std::move(done));
}
void HostCall::press(std::string key, plugin::Done done) {
  start_input(detail::InputOp::press, 0, 0, std::move(key), 0, std::move(done));
}

void HostCall::sleep(double seconds, plugin::Done done) {
  if (refuse(done)) return;
  track(core::Task::start(ex_, detail::sleep_op(seconds, std::move(done))));
}

// The function runs later on the executor, even if the call has ended by then, and what it throws
// is dropped.
void HostCall::post(std::function<void()> fn) {
  if (!fn) return;
  asio::post(ex_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
  });
}

void HostCall::on_cancel(std::function<void()> fn) {
  if (!fn) return;
  // Tested before ended_, because cancel sets both. A late handler still runs, but on a call that
  // ended normally it is discarded.
  if (cancelled_) {
    post(std::move(fn));
    return;
  }
  if (!ended_) cancel_fns_.push_back(std::move(fn));
}

void HostCall::cancel() {
  if (ended_) return;
  // Must precede end, which clears the handlers unless the call is marked cancelled.
  cancelled_ = true;
  end();
  // Moved out first, so a handler that calls on_cancel cannot disturb the list being walked.
  auto fns = std::move(cancel_fns_);
  cancel_fns_.clear();
  for (auto& fn : fns) {
    try {
      fn();
    } catch (...) {
    }
  }
}

void HostCall::end() {
  // Set first, so an operation requested while the tasks are being cancelled is refused instead of
  // joining the list.
  ended_ = true;
  for (auto& t : tasks_) t.cancel();
  tasks_.clear();
  if (!cancelled_) cancel_fns_.clear();
}

// Takes done away only when it returns true; after false the caller still owns it. The callback is
// posted, so it never runs inside the plug-in's own request.
template <class D>
bool HostCall::refuse(D& done) {
  if (!ended_) return false;
  auto err = detail::cancellation();
  asio::post(ex_, [done = std::move(done), err]() mutable {
    if constexpr (std::is_same_v<D, plugin::Done>) {
      detail::notify(done, err);
    } else {
      detail::notify(done, err, plugin::Screenshot{});
    }
  });
  return true;
}

void HostCall::start_input(detail::InputOp op, double a, double b, std::string text, int delay,
                           plugin::Done done) {
  if (refuse(done)) return;
  // The guard pointer is passed as it stands now; a later set_copy_guard affects only inputs
  // started afterwards.
  track(core::Task::start(ex_, detail::input_op(page_, op, a, b, std::move(text), delay, std::move(done), guard_)));
}

void HostCall::track(core::Task t) {
  // Finished tasks are dropped at each addition, so the list does not grow with the length of the
  // call.
  tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [](const core::Task& x) { return x.done(); }),
               tasks_.end());
  tasks_.push_back(std::move(t));
}

}  // namespace zv::browser
