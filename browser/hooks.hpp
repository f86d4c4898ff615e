// What the browser session calls in subsystems built above it. Each member is installed by
// its owner at start-up; an unset member reports failure.
#pragma once

#include <asio.hpp>

#include <functional>

#include "cdp/page.hpp"

namespace zv::browser {

struct BrowserHooks {
  // Brief delivery: the browser-wide clipboard grant for a new session; true on success.
  std::function<asio::awaitable<bool>(cdp::PagePtr page)> grant_clipboard_permission;
};

void set_browser_hooks(BrowserHooks hooks);
const BrowserHooks& browser_hooks();

// The installed clipboard grant, or false when none is installed; only a cancellation passes.
asio::awaitable<bool> _grant_clipboard_permission(cdp::PagePtr page);

}  // namespace zv::browser
