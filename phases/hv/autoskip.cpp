/*
 * Ends an agent's part in a run when nobody has answered for it. Both finalisers build their text
 * with `_autoskip_details`, announce the skip as two events and only then close the tab, so a slow
 * or failed close can't hold the notice back. `_finalize_agent_autoskip` can also store a result
 * record, while `_hv_auto_skip_finalize` updates the shared controls, which running clearance
 * loops read. `autoskip_reason_for_status` supplies the reason, copy key and why that fit into
 * `AutoskipArgs`.
 */
#include "phases/hv/autoskip.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::phases {

namespace {

// Starts with a blank and a dash, so each sentence it is appended to must end without a full stop.
constexpr const char* kEnding = " — skipped so your run can finish. The other agents aren't affected.";

// "agent_skipped" and the notice that goes with it.
void emit_skip_and_notice(int phase, const std::string& key, const std::string& name,
                          const std::string& reason, size_t partial_chars, const std::string& notice) {
  cloud::emit_event("agent_skipped", Record(phase), key,
                    Record{{"reason", reason}, {"partial_chars", partial_chars}, {"detail", notice}});
  // An empty action list makes this a notice without buttons. The alert id depends on the key
  // alone: key "abc" gives "agent_abc_autoskip" however often it is emitted.
  cloud::emit_event("pipeline_warning", Record(phase), key,
                    Record{{"error", name + " skipped automatically"},
                           {"details", notice},
                           {"actions", Record::array()},
                           {"alert_id", "agent_" + key + "_autoskip"},
                           {"auto_clear_on_resume", true}});
}

}  // namespace

// Only "stuck" reads `why`, which must therefore be a predicate that follows the name: "Alpha"
// with "made no progress" starts the notice "Alpha made no progress — skipped so". A new copy key
// needs a branch here before a caller may use it, because the throw comes before any event is
// emitted.
std::string _autoskip_details(const std::string& copy_key, const std::string& name, const std::string& why) {
  std::string body;
  if (copy_key == "stuck")
    body = name + " " + why;
  else if (copy_key == "hard_cap_parked")
    body = name + " sat on an unanswered alert past the time limit";
  else if (copy_key == "setup_failed")
    body = name + " couldn't start (a platform-side setup or delivery problem) and its Retry/Skip alert wasn't answered";
  else if (copy_key == "mid_run_failed")
    body = name + " started fine but its research failed on the platform's side partway through, and its "
                  "Retry/Skip alert wasn't answered";
  else if (copy_key == "hard_retry_exhausted")
    body = name + " was retried and still couldn't produce a report";
  else if (copy_key == "claude_2artifact")
    body = name + "'s report never finished and the retry prompt went unanswered";
  else if (copy_key == "chat_mode")
    body = name + " couldn't run Deep Research and the continue-in-chat-mode alert went unanswered";
  else if (copy_key == "hv_wall")
    body = name + " stayed behind a human-verification check that wasn't solved";
  else
    throw std::invalid_argument("unknown auto-skip copy key: " + copy_key);
  return body + kEnding;
}

// Every status not matched here, the empty one included, counts as a failed set-up. "AGENT_ERROR"
// is lowered first and so gives the "mid_run_failed" copy key.
std::tuple<std::string, std::string, std::string> autoskip_reason_for_status(const std::string& status) {
  const std::string s = core::to_lower_ascii(status);
  if (s == "agent_error")
    return {"auto_skip_agent_error", "mid_run_failed", "its research failed on the platform's side partway through"};
  if (s == "hard_retry_failed" || s == "hard_retry_exhausted_dead_tab")
    return {"auto_skip_hard_retry_exhausted", "hard_retry_exhausted", "was retried and still produced no report"};
  return {"auto_skip_setup_failed", "setup_failed", "couldn't start"};
}

// The strings and pointers are taken by value so that the coroutine frame owns them across its
// awaits, even when the caller passed temporaries.
asio::awaitable<void> _close_skipped_agent_tab(browser::BrowserPtr browser, cdp::PagePtr page,
                                               std::string platform_key, std::string label, bool preserve_tab,
                                               std::string final_status) {
  // Runs before the check for a missing or closed page, so the agent is released from the run
  // state even when there is no tab left to close.
  try {
    control::_runtime.unregister_page(platform_key, final_status);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  if (!page || page->is_closed()) co_return;
  std::string failure;
  try {
    auto ctx = page->context();
    bool main_page = browser && browser->page == page;
    // The count includes this page, so one page or fewer means that closing it would leave the
    // context without a tab.
    const bool last_page = ctx && ctx->pages().size() <= 1;
    if (main_page && !preserve_tab && !last_page) {
      // A skip often finds the tab in front (a leg or a salvage switched to it): step off to
      // another agent's live tab, else any other tab, before closing it.
      cdp::PagePtr other;
      // The test against `page` is still needed after the unregistering above, since that may have
      // thrown and left this page in the list.
      for (const auto& [key, p] : control::_runtime.active_pages.items())
        if (p && p != page && !p->is_closed()) {
          other = p;
          break;
        }
      if (!other)
        for (const auto& p : ctx->pages())
          if (p && p != page && !p->is_closed()) {
            other = p;
            break;
          }
      if (other) {
        // Has its own handler so that a failed switch doesn't reach the outer one, which would
        // report a failed close. The next look at `browser->page` decides what happens instead.
        try {
          co_await browser->switch_to_page(other);
        } catch (...) {
          (void)browser::ordinary_failure_text();
        }
      }
      // Read again rather than assumed: if no other tab was found, or the switch failed and this
      // page is still current, the tab is kept. With two tabs and a successful switch, both flags
      // are false and the close goes ahead.
      main_page = browser->page == page;
    }
    if (preserve_tab || main_page || last_page) {
      core::log("[" + label + "] Skip: leaving the " + platform_key + " tab open (main/last tab)");
      co_return;
    }
    co_await page->close();
    core::log("[" + label + "] Skip: closed the " + platform_key + " tab");
    co_return;
  } catch (...) {
    failure = browser::ordinary_failure_text();
  }
  core::log("[" + label + "] Skip: couldn't close the " + platform_key + " tab: " + failure, "WARN");
}

// `args.results` is a borrowed pointer, used only before the first co_await: it must be valid when
// the coroutine starts running, but isn't touched after the tab close begins.
asio::awaitable<void> _finalize_agent_autoskip(browser::BrowserPtr browser, cdp::PagePtr page,
                                               std::string key, std::string name, AutoskipArgs args) {
  if (args.results) {
    // Replaces a record already stored under that name. The page is set to null because the tab is
    // about to go, and the elapsed time loses its fraction: 12.9 becomes 12.
    const std::string entry = args.results_name.empty() ? name : args.results_name;
    (*args.results)[entry] = Record{{"status", "auto_skipped"},
                                    {"text", args.partial},
                                    {"url", args.url},
                                    {"page", nullptr},
                                    {"elapsed_sec", static_cast<long long>(args.elapsed_sec)}};
  }
  const std::string notice = _autoskip_details(args.copy_key, name, args.why);
  emit_skip_and_notice(args.phase, key, name, args.reason, core::char_count(args.partial), notice);
  std::string failure;
  bool failed = false;
  // By now the record and events are out, so a failure here is logged and not passed on to the
  // caller.
  try {
    co_await _close_skipped_agent_tab(browser, page, key, name, false, args.final_status);
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) core::log("[" + name + "] Auto-skip finalize: tab close failed (" + failure + ")", "WARN");
}

asio::awaitable<void> _hv_auto_skip_finalize(browser::BrowserPtr browser, cdp::PagePtr page,
                                             std::string key, std::string label, int phase, bool preserve_tab,
                                             bool release_pause) {
  auto& c = control::_controls;
  // The key is compared as given, without lowering its case, so callers must use one spelling; the
  // clearance code passes it lower-cased.
  if (c.hv_auto_skipped.count(key)) {
    core::log("[" + label + "] HV auto-skip already finalized for " + key + " — nothing to do", "DEBUG");
    co_return;
  }
  // No co_await lies between the test and this insert, so another coroutine on the same thread
  // can't get in between and send a second notice.
  c.hv_auto_skipped.insert(key);
  // `HvClearance::_interrupted` reads this set, so a clearance still waiting on the same agent
  // ends at its next check.
  c.skipped_agents.add(key);
  emit_skip_and_notice(phase, key, label, "auto_skip_hv_unanswered", 0, _autoskip_details("hv_wall", label));
  // Released before the tab close is awaited, so the run isn't held up by it. The clearance chain
  // asks for this because its card took the pause; the set-up failure path took none and leaves it
  // alone.
  if (release_pause) c.end_card_pause();
  // This agent's card only: another agent's open card stays up.
  cloud::_clear_pending_decision(key);
  co_await _close_skipped_agent_tab(std::move(browser), std::move(page), key, label, preserve_tab, "skipped");
}

}  // namespace zv::phases
