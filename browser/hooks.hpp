// What the browser session calls in subsystems built above it. Each member is installed by
// its owner at the module load (required); a test of the layers below leaves it unset, and an
// unset member then reports failure.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>
#include <vector>

#include "cdp/page.hpp"
#include "core/unset_members.hpp"

namespace zv::browser {

struct BrowserHooks {
  // Brief delivery: the browser-wide clipboard grant for a new session; true on success.
  std::function<asio::awaitable<bool>(cdp::PagePtr page)> grant_clipboard_permission;
};

inline std::vector<std::string> unset_members(const BrowserHooks& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, grant_clipboard_permission);
  return u.names;
}

void set_browser_hooks(BrowserHooks hooks);
const BrowserHooks& browser_hooks();

// The installed clipboard grant, or false when none is installed; only a cancellation passes.
asio::awaitable<bool> _grant_clipboard_permission(cdp::PagePtr page);

}  // namespace zv::browser
