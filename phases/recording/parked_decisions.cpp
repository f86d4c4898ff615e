// What an answered (or timed-out) parked decision of a Phase 2 agent does: to the agent's
// pending record, the results, run control, the tab, and, where the agent is given up, the
// shared auto-skip finalisation.
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/recording/parked_decisions.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

constexpr auto kReloadTimeout = cdp::Millis(15000);
constexpr auto kAfterReload = 3s;

// Epoch seconds with a fraction, the scale in which the stamps of the pending record are set
// below.
double now_s() { return static_cast<double>(core::epoch_now_ms()) / 1000.0; }

// Cuts towards zero: 912.7 becomes 912.
long long whole(double v) { return static_cast<long long>(std::trunc(v)); }

// Auto-skips `name` through the shared finalisation and writes its record into `results`.
asio::awaitable<void> finalize(browser::BrowserPtr browser, const PendingPtr& p, std::string name, std::string key,
                               std::string reason, std::string copy_key, std::string partial, double elapsed,
                               NamedMap<AgentResult>* results, std::string why = {}) {
  // The finalisation writes into this local record, not into the shared results. It lives in the
  // coroutine frame and the call is awaited here, so the pointer handed over stays valid until the
  // call is done.
  Record written = Record::object();
  AutoskipArgs a;
  a.reason = std::move(reason);
  a.copy_key = std::move(copy_key);
  a.partial = std::move(partial);
  a.url = p ? p->url : std::string();
  a.elapsed_sec = static_cast<double>(whole(elapsed));
  a.why = std::move(why);
  a.phase = 2;
  a.results = &written;
  a.results_name = name;
  cdp::PagePtr page = p ? p->page : nullptr;
  co_await _finalize_agent_autoskip(browser, std::move(page), std::move(key), name, std::move(a));
  // Copied over only if the finalisation wrote an entry under this name; otherwise, or with a null
  // `results`, the earlier result stands.
  if (results && written.contains(name)) results->set(name, AgentResult{written[name], nullptr});
}

// The last step of each path that gives an agent up: finalisation and tab closing still need the
// page and address from the record, so the entry goes only after them.
void leave(NamedMap<PendingPtr>* pending, const std::string& name) {
  if (pending) pending->erase(name);
}

// Makes the tab current and sends `text` into its composer; failures are one WARN line.
asio::awaitable<void> follow_up(browser::BrowserPtr browser, cdp::PagePtr page, std::string text,
                                std::string platform, std::string label, std::string tag) {
  // A null browser skips the tab switch but the text is still sent. The outcome is not returned,
  // so callers reset their clocks whether or not the message arrived.
  try {
    if (browser) co_await browser->switch_to_page(page);
    (void)co_await control::paste_followup(page, std::move(text), std::move(platform), std::move(label));
  } catch (...) {
    core::log(tag + "Retry follow-up failed: " + browser::ordinary_failure_text(), "WARN");
  }
}

// Drops the evidence of the earlier completion after a follow-up. Without this, counts gathered on
// the old answer would carry over to the new one; the stamp makes the time since the last check
// start from now.
void reset_completion(PendingAgent& p) {
  p.done_count = 0;
  p.cua_confirmed = false;
  p.last_cua_check = now_s();
  p.empty_retries = 0;
}

}  // namespace

// Branches on `kind`, then on `action`. A retry alters the pending record in place and leaves the
// agent in rotation; giving up records a result first and erases the agent from `pending` last.
// Null `results`, `pending`, `browser` and `extract_fns` are tolerated, and the step that needs
// them is skipped or logged.
asio::awaitable<std::string> _resolve_parked_agent_decision(
    std::string kind, std::string action, PendingPtr p, std::string name, std::string key, double elapsed,
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, NamedMap<AgentResult>* results,
    NamedMap<PendingPtr>* pending, const std::map<std::string, ExtractFn>* extract_fns, long long max_wait_min,
    bool verbose) {
  const std::string tag = "[" + name + "] ";
  auto& controls = control::_controls;
  // Checked before everything else, so that no branch below can reload, switch to or close the tab
  // of a walled agent. The set is looked up by `key`, not by display name.
  if (controls.hv_blocked.count(key)) {
    core::log(tag + "parked-decision resolver: " + key +
                  " is verification-walled (hv_blocked) — hands-off no-op, never touching the wall",
              "WARN");
    co_return std::string("continue");
  }
  if (!p) co_return std::string("continue");
  PendingAgent& rec = *p;

  if (kind == "session_expiry") {
    if (action != "retry") co_return std::string("continue");
    std::string url;
    // The address is lowered so that the host comparison ignores case. Without a tab, or when
    // reading fails, it is empty and counts as not mounted, which leads into the reload branch.
    try {
      if (rec.page) url = core::to_lower_ascii(rec.page->url());
    } catch (...) {
      (void)browser::ordinary_failure_text();
      url.clear();
    }
    // A Gemini tab already on its own host keeps its page; every other agent is reloaded.
    const bool mounted_gemini = name == "Gemini" && url.find(browser::hosts::gemini) != std::string::npos;
    if (!mounted_gemini) {
      try {
        // A missing tab is thrown into the same handler as a failed reload, so both end as one
        // WARN line and the function goes on.
        if (!rec.page) throw std::runtime_error("no tab");
        co_await rec.page->reload("domcontentloaded", kReloadTimeout);
        co_await core::wait_clock().sleep(kAfterReload);
      } catch (...) {
        core::log(tag + "Reload after re-auth failed: " + browser::ordinary_failure_text(), "WARN");
      }
    }
    // Stamped even when the reload failed, so the time since the last sign-in check counts from
    // this answer in either case.
    rec.last_auth_check = now_s();
    co_return std::string("continue");
  }

  if (kind == "agent_error") {
    if (action == "retry") {
      core::log(tag + "error card retried — re-arming a HARD retry (a soft nudge cannot recover a page in a "
                      "failure state)");
      // Only files the request with run control; the pending record is not changed here.
      controls.request_retry_agent_hard(key);
      co_return std::string("continue");
    }
    // "wait_longer" extends nothing here: the agent stays parked-free in the rotation, and the
    // poller's own checks park it again with a fresh window while the error lasts.
    if (action == "wait_longer") co_return std::string("continue");
    // `r` points into the results, whose entry under this name finalize() may replace. Status and
    // text are therefore copied out before that call.
    const AgentResult* r = results ? results->find(name) : nullptr;
    std::string status = r ? core::text_at(r->record, "status") : std::string();
    // A missing result or a blank status still needs a reason for the skip, so it is treated as a
    // plain agent error.
    if (status.empty()) status = "agent_error";
    auto [reason, copy_key, cause] = autoskip_reason_for_status(status);
    core::log(tag + "error card sat unanswered for the full window — auto-skipping (" + cause + ")", "WARN");
    const std::string partial = r ? core::text_at(r->record, "text") : std::string();
    co_await finalize(browser, p, name, key, reason, copy_key, partial, elapsed, results, cause);
    control::_disarm_registry(key);
    leave(pending, name);
    co_return std::string("continue");
  }

  if (kind == "extract_empty_pw") {
    // With the attempts at zero and the history an empty list, extraction starts over. Any other
    // action leaves both as they are.
    if (action == "retry") {
      rec.extraction_attempts = 0;
      rec.flat_history = Record::array();
    }
    co_return std::string("continue");
  }

  if (kind == "extract_empty_cua") {
    if (action == "retry") {
      co_await follow_up(browser, rec.page,
                         "It looks like your final response didn't come through. Please output the complete "
                         "research report now — include all sources, sections, and findings. No preamble or "
                         "post-amble.",
                         core::to_lower_ascii(name), name + "-retry-empty", tag);
      // The elapsed time noted when the agent was parked is preferred, since `elapsed` may include
      // the wait for an answer. An absent value or one that truncates to 0 falls back to
      // `elapsed`.
      const long long parked = rec._empty_elapsed_at_park ? whole(*rec._empty_elapsed_at_park) : 0;
      const long long e = parked != 0 ? parked : whole(elapsed);
      // Gives back up to 900 s: parked at 3600 s, the agent now counts as 2700 s old. Parked at
      // 600 s, the difference is negative and is held at 0, so the clock starts from now and never
      // lies in the future.
      rec.start_time = now_s() - static_cast<double>(std::max(0LL, e - 900));
      reset_completion(rec);
      co_return std::string("continue");
    }
    if (action == "wait_longer") co_return std::string("continue");
    // Read before the tab is closed further down. A failed read leaves it empty, and the result is
    // recorded all the same.
    std::string url;
    try {
      if (rec.page) url = rec.page->url();
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    // The page is null because the tab is about to be closed; a later reader must not expect a
    // live handle from this result.
    if (results)
      results->set(name, AgentResult{Record{{"status", "empty"},
                                            {"text", ""},
                                            {"url", url},
                                            {"page", nullptr},
                                            {"elapsed_sec", whole(elapsed)}},
                                     nullptr});
    cloud::emit_event("agent_skipped", Record(2), key,
                      Record{{"reason", "accept_empty_unanswered_timeout"}, {"partial_chars", 0}});
    // The skip event carries the machine-readable reason, this one the text for the user. It
    // offers no actions, as the decision has already been taken.
    cloud::emit_event("pipeline_warning", Record(2), key,
                      Record{{"error", name + " finished empty — moved on"},
                             {"details", name + " came back empty and the retry prompt went unanswered — accepted "
                                                "the empty result so your run can finish. The other agents aren't "
                                                "affected."},
                             {"actions", Record::array()},
                             {"alert_id", "agent_" + key + "_autoskip"},
                             {"auto_clear_on_resume", true}});
    // Errors in closing the tab are caught here so that the agent still leaves `pending` below;
    // otherwise the poller would keep visiting it.
    try {
      co_await _close_skipped_agent_tab(browser, rec.page, key, name, false, "empty");
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    leave(pending, name);
    co_return std::string("continue");
  }

  if (kind == "claude_2artifact_hf") {
    // Sets the start so that 900 s of the wait remain. With `max_wait_min` 60 it becomes now -
    // 3600 + 900, so the agent counts as 2700 s old.
    const auto rewindow = [&rec, max_wait_min] {
      rec.start_time = now_s() - static_cast<double>(max_wait_min) * 60.0 + 900.0;
    };
    if (action == "retry") {
      // An answer wipes the earlier time-outs, so it again takes two unanswered windows in a row
      // to reach the automatic skip.
      rec.hf_timeouts = 0;
      co_await follow_up(browser, rec.page,
                         "Your research is incomplete — the final comprehensive report artifact is missing. Please "
                         "produce the complete research document artifact now — include every section, finding, "
                         "and source. This is the deliverable document, not the references list.",
                         "claude", "Claude-retry-artifact", "[Claude] ");
      rewindow();
      reset_completion(rec);
      co_return std::string("continue");
    }
    if (action == "wait_longer") co_return std::string("continue");
    rec.hf_timeouts += 1;
    // The first unanswered window makes the count 1 and only extends the wait. From the second on
    // the agent is skipped, provided auto_skip_stuck is on.
    if (rec.hf_timeouts >= 2 && control::_runtime.auto_skip_stuck) {
      core::log("[Claude] 2-artifact hard-fail timed out " + std::to_string(rec.hf_timeouts) +
                    "× without a user decision — auto-skipping agent",
                "WARN");
      // Last attempt to keep what the page already shows. If switching or extracting fails, or no
      // extractor is registered, the text is empty and the skip goes ahead without it.
      std::string partial;
      try {
        if (browser) co_await browser->switch_to_page(rec.page);
        const ExtractFn* fn = nullptr;
        if (extract_fns) {
          auto it = extract_fns->find(name);
          if (it != extract_fns->end() && it->second) fn = &it->second;
        }
        if (!fn) throw std::runtime_error("no report extractor for " + name);
        ExtractFn extract = *fn;
        partial = co_await extract(rec.page, browser, cua_client, name, verbose);
      } catch (...) {
        core::log("[Claude] Auto-skip salvage extract failed: " + browser::ordinary_failure_text(), "WARN");
        partial.clear();
      }
      co_await finalize(browser, p, name, key, "auto_skip_unanswered_timeout", "claude_2artifact", partial, elapsed,
                        results);
      leave(pending, name);
    } else if (rec.hf_timeouts < 2) {
      // First time-out: another 900 s, and the completion has to be established again.
      rewindow();
      rec.done_count = 0;
      rec.cua_confirmed = false;
    } else {
      // Reached from the second time-out on when automatic skipping is off. The completion is
      // cleared, but the clock is left alone, so time-outs cannot extend the wait without end.
      rec.done_count = 0;
      rec.cua_confirmed = false;
    }
    co_return std::string("continue");
  }

  if (kind == "chat_mode") {
    if (action == "continue_anyway") {
      // Kept per agent key: asked for research, got chat, and the user accepted it. The agent
      // stays in `pending` and its result is untouched, so the usual route finishes it.
      control::_runtime.agent_modes[key] =
          Record{{"requested", "research"}, {"actual", "chat"}, {"user_acknowledged_chat", true}};
      core::log(tag + "chat_mode KEPT — actual=chat acknowledged; finalizing the chat answer normally");
      co_return std::string("continue");
    }
    core::log(tag + "chat_mode " + action +
                  " → discarding chat output, greying + closing (no silent auto-degrade to chat without consent)",
              "WARN");
    // Every action but "continue_anyway" ends here, "retry" and "wait_longer" included; only a
    // time-out gets its own reason. The partial text is passed empty, so the chat answer is not
    // handed on as a report.
    co_await finalize(browser, p, name, key,
                      action == "timeout" ? "research_unavailable_timeout_default_skip" : "chat_mode_skip",
                      "chat_mode", "", elapsed, results);
    leave(pending, name);
    co_return std::string("continue");
  }

  // An unknown kind changes nothing.
  co_return std::string("continue");
}

}  // namespace zv::phases
