// Navigation and tabs of the session: the current tab (`page`), the tabs it opened or admitted
// (`_known_pages`), and the repair of a current tab that is missing or dies during a load.
#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "browser/browser.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser {

namespace {

constexpr const char* kWaitUntil = "domcontentloaded";
constexpr cdp::Millis kLoadTimeout{30000};
std::atomic<std::int64_t> load_timeout_override_ms{0};

cdp::Millis load_timeout() {
  const auto ms = load_timeout_override_ms.load();
  return ms > 0 ? cdp::Millis(ms) : kLoadTimeout;
}

// A load that failed because the tab, its context or the browser went away.
bool is_dead_tab_error(const std::exception& e) {
  auto text = core::to_lower_ascii(e.what());
  for (const char* phrase : {"target page", "browser has been closed", "page, context"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

// The context every tab opens in; an unstarted or closed session has none.
cdp::BrowserContext& live_context(const cdp::BrowserContextPtr& context) {
  if (!context) throw cdp::TargetClosedError("the session is not started");
  return *context;
}

}  // namespace

// The unqualified class name of an error ("TargetClosedError"), for log lines.
std::string _error_type_name(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : raw;
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void _set_load_timeout_for_tests(std::optional<cdp::Millis> timeout) {
  load_timeout_override_ms = timeout ? timeout->count() : 0;
}

void Browser::register_page(const cdp::PagePtr& p) {
  _known_pages.insert(p);
  try {
    std::weak_ptr<Browser> weak = weak_from_this();
    p->on_close([weak](std::shared_ptr<cdp::Page> closed) {
      if (auto self = weak.lock()) self->_known_pages.erase(closed);
    });
  } catch (const std::exception&) {
    // A tab that cannot report its close stays known; nothing else depends on it.
  }
}

asio::awaitable<void> Browser::navigate(std::string url) {
  core::log("Navigating: " + url);
  if (!page || page->is_closed()) {
    core::log("navigate: self.page closed — opening fresh page", "WARN");
    page = co_await live_context(context).new_page();
    register_page(page);
    _attach_file_handler(page);
  }
  bool retry = false;
  try {
    co_await page->goto_(url, kWaitUntil, load_timeout());
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    if (!is_dead_tab_error(e)) throw;
    core::log(
        "navigate: page died mid-goto (" + _error_type_name(e) + ") — recreating + retry once",
        "WARN");
    retry = true;
  }
  if (!retry) co_return;
  try {
    co_await page->close();
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
  page = co_await live_context(context).new_page();
  register_page(page);
  _attach_file_handler(page);
  co_await page->goto_(url, kWaitUntil, load_timeout());
}

asio::awaitable<cdp::PagePtr> Browser::open_registered_tab() {
  auto p = co_await live_context(context).new_page();
  register_page(p);
  co_return p;
}

asio::awaitable<cdp::PagePtr> Browser::new_tab(std::string url) {
  page = co_await live_context(context).new_page();
  auto p = page;
  register_page(p);
  if (!url.empty()) {
    core::log("New tab: " + url);
    // A tab whose load failed is closed before the error goes up: the caller never gets it.
    std::exception_ptr failed;
    try {
      co_await p->goto_(url, kWaitUntil, load_timeout());
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      if (!core::is_cancellation(failed)) {
        try {
          co_await p->close();
        } catch (const std::exception&) {
        }
      }
      std::rethrow_exception(failed);
    }
  }
  _attach_file_handler(p);
  co_return p;
}

asio::awaitable<cdp::PagePtr> Browser::open_isolated_tab(std::string url) {
  auto p = co_await open_registered_tab();
  if (!url.empty()) {
    core::log("New tab: " + url);
    // A tab whose load failed is closed before the error goes up: the caller never gets it.
    std::exception_ptr failed;
    try {
      co_await p->goto_(url, kWaitUntil, load_timeout());
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      if (!core::is_cancellation(failed)) {
        try {
          co_await p->close();
        } catch (const std::exception&) {
        }
      }
      std::rethrow_exception(failed);
    }
  }
  _attach_file_handler(p);
  co_return p;
}

asio::awaitable<void> Browser::switch_to_page(cdp::PagePtr target) {
  page = target;
  if (!target) throw cdp::TargetClosedError("no tab to bring to the front");
  co_await target->bring_to_front();
}

std::string Browser::current_url() const {
  if (!page) throw cdp::TargetClosedError("the session has no current tab");
  return page->url();
}

}  // namespace zv::browser
