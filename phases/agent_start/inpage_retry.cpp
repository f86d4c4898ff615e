/*
 * Presses a page's own retry control once a research run shows a failure message. The injected
 * script does both the finding and the clicking, and the coroutine repeats it until a press is
 * reported or the wait budget is spent. An object from the script means the click has already
 * happened; null means nothing was pressed.
 */
#include "phases/agent_start/inpage_retry.hpp"

#include <chrono>

#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

// The whole label must be a retry word, so "Retry" counts but "Retry now" does not. Ancestors
// precede their descendants in document order, so overwriting the match ends on the innermost
// block; with separate failure messages the last one wins.
const std::string _INPAGE_RETRY_JS = R"JS(() => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const FAIL = /research (?:has )?(?:stopped|failed)|(?:failed|unable) to (?:generate|complete|run|continue)|something went wrong|encountered an (?:issue|error)|(?:couldn't|could not) (?:complete|finish) (?:the |this |your )?research/i;
  const CONTROL = /^(?:retry|regenerate|try again)$/i;
  const CHROME = 'nav, aside, header, [role="navigation"], [role="complementary"], [class*="sidebar" i], [data-testid*="sidebar" i]';
  const shown = (e) => e.getClientRects().length > 0;
  const inChrome = (e) => !!e.closest(CHROME);
  const label = (e) => norm(e.textContent) || norm(e.getAttribute('aria-label'));
  const controls = Array.from(document.querySelectorAll('button, [role="button"], a'))
      .filter((b) => shown(b) && !inChrome(b) && CONTROL.test(label(b)));
  if (!controls.length) return null;
  // The deepest shown block outside the chrome that states a failure.
  let message = null, match = '';
  for (const e of document.querySelectorAll('p, div, span, li, [role="alert"]')) {
    if (!shown(e) || inChrome(e)) continue;
    const m = norm(e.textContent).match(FAIL);
    if (!m) continue;
    message = e;
    match = m[0];
  }
  if (!message) return null;
  // The control closest to the message: the first one inside the nearest ancestor holding both.
  for (let scope = message; scope && scope !== document.documentElement; scope = scope.parentElement) {
    const near = controls.find((b) => scope.contains(b));
    if (near) {
      near.click();
      return {match, pressed: label(near)};
    }
  }
  return null;
})JS";

asio::awaitable<bool> _try_inpage_retry_on_research_fail(cdp::PagePtr page, std::string platform,
                                                         std::string label, double max_wait_s) {
  double waited = 0;  // the polls' own waits; the probes take no time of the budget
  for (int poll = 1;; ++poll) {
    Record hit;
    try {
      hit = co_await browser::eval_script(page, _INPAGE_RETRY_JS);
    } catch (...) {
      core::log("[" + label + "] in-page retry probe failed (" + platform + "): " + browser::ordinary_failure_text(),
                "DEBUG");
      // A failed probe counts as nothing found, and polling goes on within the same budget.
      hit = Record();
    }
    // Return at once here, since another probe could press the control a second time.
    if (hit.is_object()) {
      const std::string match = hit.value("match", std::string());
      core::log("[" + label + "] In-page Retry auto-clicked: '" + match + "' (poll " + std::to_string(poll) + ")");
      cloud::emit_event("inpage_retry_clicked", std::nullopt, platform, Record{{"match", match}});
      co_return true;
    }
    // Checked before sleeping, so a budget of 4.0 gives probes at 0, 1.5 and 3.0, and a budget of
    // 0 still gives one.
    if (waited + 1.5 > max_wait_s) break;
    co_await core::sleep_for(1500ms);
    waited += 1.5;
  }
  co_return false;
}

}  // namespace zv::phases
