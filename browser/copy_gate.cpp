#include "browser/copy_gate.hpp"

#include <algorithm>
#include <chrono>

#include "browser/page_script.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser {

using namespace std::chrono_literals;

namespace {
constexpr cdp::Millis kPageClipboardWait{2000};
constexpr std::chrono::milliseconds kDesktopReadWait = 3s;
// Between two looks for a late copy.
constexpr std::chrono::milliseconds kLatePoll = 200ms;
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
  if (lock_.held()) {
    // Another input of this mission holds it right now (the vision leg's calls may overlap):
    // its copy is not to be emptied away.
    ++inputs_;
    co_return true;
  }
  if (refused_) co_return false;
  try {
    lock_ = co_await core::acquire_clipboard_lock(waits_);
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
  taken_ = core::wait_clock().now();
  ++inputs_;
  try {
    // Only a copy made from here on counts: what either clipboard held before is not this
    // mission's.
    co_await core::_arm_clipboard_async(lock_);
    co_await empty_page_clipboard(lock_, std::move(page));
  } catch (...) {
    end_input();
    throw;
  }
  co_return true;
}

void CopyGuard::end_input() {
  if (inputs_ > 0) --inputs_;
  if (inputs_ == 0) lock_.release();
}

asio::awaitable<void> CopyGuard::after_input(cdp::PagePtr page) {
  if (!lock_.held()) {
    end_input();
    co_return;
  }
  auto& clock = core::wait_clock();
  // The site's answer before a late copy is real time: the wait is whole on any clock.
  const auto deadline = std::min(clock.now() + core::io_bound(LATE_COPY_WAIT), taken_ + core::io_bound(HOLD_CAP));
  Copy seen;
  try {
    for (;;) {
      std::string desktop;
      try {
        desktop = co_await core::get_clipboard_within(lock_, kDesktopReadWait);
      } catch (...) {
        (void)ordinary_failure_text();
      }
      std::string on_page = co_await read_page_clipboard(lock_, page);
      // The newest word of each clipboard: a control may copy twice, the last one stands.
      if (!desktop.empty()) seen.desktop = std::move(desktop);
      if (!core::strip(on_page).empty()) seen.page = std::move(on_page);
      if (clock.now() >= deadline) break;
      co_await clock.sleep(kLatePoll);
    }
  } catch (...) {
    // The mission's cap (or a cancellation) cut the watch short: what had landed is still this
    // mission's copy.
    if (!seen.page.empty() || !seen.desktop.empty()) copies_.push_back(std::move(seen));
    end_input();
    throw;
  }
  if (!seen.page.empty() || !seen.desktop.empty()) copies_.push_back(std::move(seen));
  end_input();
}

std::string CopyGuard::latest(const std::function<bool(const std::string&)>& accept) const {
  for (auto c = copies_.rbegin(); c != copies_.rend(); ++c) {
    for (const std::string* text : {&c->page, &c->desktop}) {
      std::string v = core::strip(*text);
      if (!v.empty() && (!accept || accept(v))) return v;
    }
  }
  return std::string();
}

std::string CopyGuard::longest() const {
  std::string best;
  size_t best_len = 0;
  for (const auto& c : copies_) {
    for (const std::string* text : {&c.page, &c.desktop}) {
      std::string v = core::strip(*text);
      const size_t n = core::char_count(v);
      if (n > best_len) {
        best = std::move(v);
        best_len = n;
      }
    }
  }
  return best;
}

}  // namespace zv::browser
