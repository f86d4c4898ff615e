// The one way to a page step that writes the desktop clipboard: the click of a control that
// copies (a Copy link or Create link button, a publish-and-copy press) or an input action of a
// computer-use mission that may copy. A page's copy lands on the desktop's one clipboard, where
// another worker that holds the clipboard lock may be about to read its own copy back, so such a
// step runs only under the held lock. Without it the step never starts, and the road takes its
// link from the page (a read-only share field, the page's own address) or reports it missing.
//
//   const bool clicked = co_await browser::copying(lock, tag + "Copy link", [&] { return button->click(); });
//
// A mission holds the lock only from its copy to the caller's last read, not for the model's
// turns: it runs without the lock and hands a CopyGuard to the action executor, which asks the
// guard before and after each input action.
//
//   auto guard = std::make_shared<browser::CopyGuard>(tag + "The share mission");
//   opts.copy_guard = guard;                          // the mission's agent loop
//   co_await agent_loop(client, browser, system, mission, opts);
//   std::string v = co_await read_os_clipboard(guard->lock());   // empty when nothing was copied
//   guard->release();
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "cdp/page.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"

namespace zv::browser {

template <class F>
using CopyingValue = typename std::invoke_result_t<F&>::value_type;

// What a gated step gives: for a step without a value, whether it ran; otherwise its value, or
// nothing when it did not run.
template <class F>
using CopyingResult =
    std::conditional_t<std::is_void_v<CopyingValue<F>>, bool, std::optional<CopyingValue<F>>>;

// Logs "<what> not done: it copies to the desktop clipboard, and the clipboard lock is not
// held": the line of a step that copies and was not taken for want of the lock.
void log_not_done(const std::string& what);

// Runs `step()` (a callable giving an awaitable) when `held` is held. Without the held lock it
// logs the not-done line (log_not_done) and runs nothing. What the step raises passes through.
template <class F>
asio::awaitable<CopyingResult<F>> copying(const core::ClipboardLock& held, std::string what, F step) {
  if (!held.held()) {
    log_not_done(what);
    co_return CopyingResult<F>{};
  }
  if constexpr (std::is_void_v<CopyingValue<F>>) {
    co_await step();
    co_return true;
  } else {
    co_return CopyingResult<F>(co_await step());
  }
}

// The page's own clipboard (navigator.clipboard in the page's main world), each call bounded at
// 2 s of real time; without the held lock, or without a page, they do nothing (read the empty
// text). Failures are ignored; a cancellation passes.
asio::awaitable<void> empty_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page);
asio::awaitable<std::string> read_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page);

// The clipboard lock of one computer-use mission that may copy. The mission runs without the
// lock; the action executor asks the guard before and after each input action (a click, a key,
// typing, a drag) and nothing else, so the model's turns, screenshots, scrolls and waits hold
// nothing while no copy has landed.
//
// Before an input action without the held lock, the guard takes it (waiting at most the lock's
// wait) and empties the desktop clipboard and the page's, so that whatever reads non-empty
// afterwards came from this mission. After the action it looks whether a copy landed (either
// clipboard no longer empty): then the lock stays held for the rest of the mission and for the
// caller's reads, until the caller's release (or the guard's end); else it is let go before the
// model's next turn. When the lock is not had within its wait (another holder kept it, or no
// folder gives one), the action is not done, the mission is to end, and every later input is
// refused at once: the lock is not waited for twice in one mission. A wait that the mission's
// own cap ends is said in one WARN line and ends the mission by its time-out. On the loop only.
class CopyGuard {
 public:
  // `what` names the mission in log lines ("[Gemini] The share mission").
  explicit CopyGuard(std::string what) : what_(std::move(what)) {}
  CopyGuard(const CopyGuard&) = delete;
  CopyGuard& operator=(const CopyGuard&) = delete;

  // Before an input action `action` on `page`: true when it may be done (the lock held, the
  // clipboards emptied when the lock was taken now); false when it must not (the lock not had;
  // one WARN line naming the action, the first time).
  asio::awaitable<bool> before_input(cdp::PagePtr page, std::string action);
  // After that action: keeps the lock when a copy landed, else lets it go.
  asio::awaitable<void> after_input(cdp::PagePtr page);

  // A copy landed during the mission: the lock is held from then on until release().
  bool copied() const { return copied_; }
  // An input was refused for want of the lock: the mission is to end.
  bool refused() const { return refused_; }
  // The lock for the caller's reads after the mission: held when a copy landed (or while an
  // input action's check was cut short), else not held, so the reads give the empty text.
  const core::ClipboardLock& lock() const { return lock_; }
  // After the caller's last read.
  void release() { lock_.release(); }

 private:
  std::string what_;
  core::ClipboardLock lock_;
  bool copied_ = false;
  bool refused_ = false;
};

using CopyGuardPtr = std::shared_ptr<CopyGuard>;

}  // namespace zv::browser
