/*
 * Keeps one process-wide hook table behind a mutex; readers call their own copy without the lock.
 */
#include "serve/version_hooks.hpp"

#include <mutex>

namespace zv::serve {

namespace {
std::mutex g_mu;
VersionHooks g_hooks;
}  // namespace

void set_version_hooks(VersionHooks hooks) {
  std::lock_guard lock(g_mu);
  g_hooks = std::move(hooks);
}

VersionHooks version_hooks() {
  std::lock_guard lock(g_mu);
  return g_hooks;
}

}  // namespace zv::serve
