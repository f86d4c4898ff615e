#include "browser/copy_gate.hpp"

#include <chrono>

#include "browser/page_script.hpp"
#include "core/loop.hpp"

namespace zv::browser {

using namespace std::chrono_literals;

namespace {
constexpr cdp::Millis kPageClipboardWait{2000};
constexpr std::chrono::milliseconds kDesktopReadWait = 3s;
}  // namespace

void log_not_done(const std::string& what) {
  core::log(what + " not done: it copies to the desktop clipboard, and the clipboard lock is not held");
}

asio::awaitable<void> empty_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page) {
  if (!held.held() || !page) co_return;
  try {
    (void)co_await page->evaluate("() => navigator.clipboard.writeText('')", kPageClipboardWait);
  } catch (...) {
    (void)ordinary_failure_text();
  }
}

asio::awaitable<std::string> read_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page) {
  if (!held.held() || !page) co_return std::string();
  try {
    const Record r = co_await page->evaluate("() => navigator.clipboard.readText()", kPageClipboardWait);
    if (r.is_string()) co_return r.get<std::string>();
  } catch (...) {
    (void)ordinary_failure_text();
  }
  co_return std::string();
}

asio::awaitable<bool> CopyGuard::before_input(cdp::PagePtr page, std::string action) {
  if (lock_.held()) co_return true;
  if (refused_) co_return false;
  try {
    lock_ = co_await core::acquire_clipboard_lock();
  } catch (const core::ClipboardBusy& e) {
    refused_ = true;
    core::log(what_ + ": '" + action + "' not done: it may copy to the desktop clipboard, and the clipboard lock was "
                  "not had (" + e.what() + ") — the mission ends",
              "WARN");
    co_return false;
  } catch (...) {
    // The mission's own time ran out while the lock was held elsewhere.
    refused_ = true;
    core::log(what_ + ": '" + action + "' not done: the mission ended while it waited for the clipboard lock",
              "WARN");
    throw;
  }
  // Only a copy made from here on counts: what either clipboard held before is not this
  // mission's.
  co_await core::_arm_clipboard_async(lock_);
  co_await empty_page_clipboard(lock_, std::move(page));
  co_return true;
}

asio::awaitable<void> CopyGuard::after_input(cdp::PagePtr page) {
  if (copied_ || !lock_.held()) co_return;
  bool landed = false;
  try {
    landed = !(co_await core::get_clipboard_within(lock_, kDesktopReadWait)).empty();
  } catch (...) {
    (void)ordinary_failure_text();
  }
  if (!landed) landed = !(co_await read_page_clipboard(lock_, std::move(page))).empty();
  if (landed) {
    copied_ = true;
    co_return;
  }
  lock_.release();
}

}  // namespace zv::browser
