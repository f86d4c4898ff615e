#include "browser/hooks.hpp"

#include "core/loop.hpp"

namespace zv::browser {

namespace {
BrowserHooks g_hooks;
}

// Hooks are installed at load and read on the loop only.
void set_browser_hooks(BrowserHooks hooks) { g_hooks = std::move(hooks); }
const BrowserHooks& browser_hooks() { return g_hooks; }

asio::awaitable<bool> _grant_clipboard_permission(cdp::PagePtr page) {
  auto fn = g_hooks.grant_clipboard_permission;
  if (!fn) co_return false;
  bool ok = false;
  try {
    ok = co_await fn(std::move(page));
  } catch (...) {
    core::rethrow_if_cancelled();  // a stopped run is not a failed grant
    ok = false;
  }
  co_return ok;
}

}  // namespace zv::browser
