#include "phases/links/share_kit.hpp"

#include <chrono>
#include <exception>

#include "browser/browser.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"

namespace zv::phases::share_kit {

using namespace std::chrono_literals;

namespace {
constexpr auto kPageClipboardWait = 2000ms;
constexpr auto kOsClipboardWait = 3s;
}  // namespace

asio::awaitable<core::ClipboardLock> lock_clipboard(std::string tag) {
  try {
    co_return co_await core::acquire_clipboard_lock();
  } catch (const core::ClipboardBusy& e) {
    core::log(tag + "share-link read runs without the clipboard lock: " + e.what(), "WARN");
  }
  co_return core::ClipboardLock();
}

asio::awaitable<void> empty_page_clipboard(cdp::PagePtr page) {
  try {
    (void)co_await page->evaluate("() => navigator.clipboard.writeText('')", kPageClipboardWait);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

asio::awaitable<std::string> read_page_clipboard(cdp::PagePtr page) {
  try {
    const Record r = co_await page->evaluate("() => navigator.clipboard.readText()", kPageClipboardWait);
    if (r.is_string()) co_return r.get<std::string>();
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return std::string();
}

asio::awaitable<std::string> read_os_clipboard() {
  try {
    auto job = [] { return core::get_clipboard(); };
    co_return co_await core::with_timeout(core::run_blocking_abandonable(std::move(job)),
                                          core::io_bound(kOsClipboardWait));
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return std::string();
}

std::pair<std::string, std::string> current_failure() {
  const std::string text = browser::ordinary_failure_text();
  try {
    throw;
  } catch (const std::exception& e) {
    return {browser::_error_type_name(e), text};
  }
}

}  // namespace zv::phases::share_kit
