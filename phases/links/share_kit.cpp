/*
 * Gives a share-link read its clipboard steps, tied together by one lock object: lock_clipboard
 * yields it and the other steps borrow it by reference, so the caller must keep it alive until the
 * last awaited read. Arming belongs between taking the lock and pressing copy, as arming later
 * would empty out the copied link. Page access is passed on to the browser layer, desktop reads to
 * core.
 */
#include "phases/links/share_kit.hpp"

#include <chrono>
#include <exception>

#include "browser/browser.hpp"
#include "browser/copy_gate.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"

namespace zv::phases::share_kit {

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::milliseconds kOsClipboardWait = 3s;
}  // namespace

asio::awaitable<core::ClipboardLock> lock_clipboard(std::string tag, core::ClipboardWaitsPtr waits) {
  try {
    co_return co_await core::acquire_clipboard_lock(std::move(waits));
  } catch (const core::ClipboardBusy& e) {
    core::log(tag + "clipboard busy — nothing is copied, the share link is read from the page only (" + e.what() +
                  ")",
              "WARN");
  }
  // Reached only when the lock was busy; another exception from the acquire goes to the caller.
  co_return core::ClipboardLock();
}

asio::awaitable<void> empty_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page) {
  co_await browser::empty_page_clipboard(held, std::move(page));
}

asio::awaitable<core::ArmedClipboard> arm_clipboards(const core::ClipboardLock& held, cdp::PagePtr page) {
  co_return co_await browser::arm_clipboards(held, std::move(page));
}

asio::awaitable<std::string> read_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page) {
  co_return co_await browser::read_page_clipboard(held, std::move(page));
}

asio::awaitable<std::string> read_os_clipboard(const core::ClipboardLock& held) {
  if (!held.held()) co_return std::string();
  try {
    co_return co_await core::get_clipboard_within(held, kOsClipboardWait);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return std::string();
}

asio::awaitable<std::pair<std::string, std::string>> read_after_copy(
    const core::ClipboardLock& held, std::function<bool(const std::string&)> accept) {
  if (!held.held()) co_return std::pair<std::string, std::string>{};
  co_return co_await core::_read_clipboard_after_copy(held, std::move(accept));
}

std::pair<std::string, std::string> current_failure() {
  // Comes first because a cancellation leaves through this call. The bare throw below raises the
  // same exception again to learn its type, and outside a catch handler it would terminate the
  // process.
  const std::string text = browser::ordinary_failure_text();
  try {
    throw;
  } catch (const std::exception& e) {
    return {browser::_error_type_name(e), text};
  }
}

}  // namespace zv::phases::share_kit
