// The popup guard: every new page of the context is closed unless its address settles on an
// allowed host, or the session itself opened or admitted it.
#include <chrono>

#include "browser/browser.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::browser {

using namespace std::chrono_literals;

namespace {

bool blank(const std::string& address) { return address.empty() || address == "about:blank"; }

}  // namespace

bool _popup_host_allowed(std::string_view host) {
  std::string h = core::to_lower_ascii(host);
  if (h.rfind("www.", 0) == 0) h.erase(0, 4);
  if (h.empty()) return false;
  for (auto entry : Browser::_POPUP_ALLOWED_HOSTS)
    if (core::host_is_or_under(h, entry)) return true;
  return false;
}

asio::awaitable<void> Browser::_guard_popup(cdp::PagePtr p) {
  return guard_popup(weak_from_this(), std::move(p));
}

// Holds the session weakly: a guard still waiting when the session or the page goes away
// ends quietly.
asio::awaitable<void> Browser::guard_popup(std::weak_ptr<Browser> weak, cdp::PagePtr p) {
  std::string error;
  try {
    {
      auto self = weak.lock();
      if (!self || self->is_known(p)) co_return;
    }
    std::string address;
    for (int i = 0; i < 8; ++i) {
      if (p->is_closed() || weak.expired()) co_return;
      address = p->url();
      if (!blank(address)) break;
      co_await core::sleep_for(500ms);
    }
    // A popup that is still blank stays open, and is judged on its first real address:
    // otherwise a page that waits out the polls before navigating escapes the guard.
    while (blank(address)) {
      if (p->is_closed()) co_return;
      {
        // A page the session has adopted meanwhile needs no more watching.
        auto self = weak.lock();
        if (!self || self->is_known(p)) co_return;
      }
      co_await core::sleep_for(500ms);
      if (p->is_closed()) co_return;
      address = p->url();
    }
    auto host = core::url_hostname(address).value_or("");
    auto self = weak.lock();
    if (!self) co_return;
    if (_popup_host_allowed(host)) {
      self->_known_pages.insert(p);
      co_return;
    }
    // The session may have adopted the page while the guard waited for its address.
    if (self->is_known(p) || p->is_closed()) co_return;
    self.reset();
    // A sign-in callback carries its code and state in the query: neither reaches the log.
    core::log("[popup-guard] Closing off-allowlist popup: " + host + " (" +
              core::cut_chars(core::url_without_query(address), 80) + ")");
    std::string close_error;
    try {
      co_await p->close();
    } catch (const std::exception& e) {
      close_error = e.what();
      if (close_error.empty()) close_error = "close failed";
    }
    if (!close_error.empty()) core::log("[popup-guard] close failed: " + close_error, "WARN");
    co_return;
  } catch (const std::exception& e) {
    error = e.what();
  }
  core::log("[popup-guard] error: " + error, "WARN");
}

}  // namespace zv::browser
