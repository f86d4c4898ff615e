/*
 * Polls while the login marker holds and closes the run's browser, remembering the launch it
 * closed last so that later rounds leave that one alone.
 */
#include "control/login_close_watch.hpp"

#include <memory>

#include "control/commands.hpp"
#include "core/console.hpp"
#include "core/login_marker.hpp"

namespace zv::control {

namespace {

asio::awaitable<void> watch(std::chrono::milliseconds every) {
  // The launch closed last: the browser object and its launch token.
  std::weak_ptr<RunBrowser> closed_browser;
  const void* closed_token = nullptr;
  bool closed_any = false;
  for (;;) {
    co_await core::sleep_for(every);
    if (!core::_login_interrupt_active()) continue;
    auto browser = _active_browser_ref.load();
    if (!browser || !browser->context_set()) continue;
    const void* token = browser->launch_token();
    // Neither pointer ordering before the other means both share one owner, a test that works even
    // after the old browser is gone. The same object with a new launch token counts as a new
    // launch and is closed again.
    if (closed_any && !closed_browser.owner_before(browser) &&
        !browser.owner_before(closed_browser) && token == closed_token)
      continue;
    closed_browser = browser;
    closed_token = token;
    closed_any = true;
    core::log("[login] closing the run's browser for the sign-in command");
    co_await browser->close();
  }
}

}  // namespace

core::Task start_login_close_watch(std::chrono::milliseconds every) {
  return core::Task::start(watch(every));
}

}  // namespace zv::control
