// Leg 2D of phase 2: on Gemini's tab alone, from the submitted research plan to research
// running. It presses an enabled Start research button and confirms the press took, clicks
// Gemini's own Regenerate when the plan fails, raises an early non-blocking card when nothing
// happens for too long (and retracts it once the plan starts), hands a plan that keeps
// streaming to the round-robin, falls back to computer use when no button ever shows, and
// writes Gemini's record. Every wait and elapsed time is the wait clock's.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "browser/claude/question_cards.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/gemini/generation.hpp"
#include "browser/gemini/kickoff.hpp"
#include "browser/gemini/progress.hpp"
#include "browser/observers.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/agent_start/inpage_retry.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/phase2/phase2.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts only Regenerate clicks that the page helper reported as made. Reaching 3 stops further
// clicks in the wait loop and also brings the early card forward, without waiting for `alert_sec`.
constexpr long long _GEMINI_MAX_PLAN_REGEN = 3;
constexpr double _GEMINI_REGEN_COOLDOWN_SEC = 45;
// Bounds the rounds of the computer-use recovery. It is separate from the wait loop's count, so a
// plan already regenerated 3 times there still gets 3 recovery rounds.
constexpr long long _FALLBACK_MAX_REGEN = 3;
// The streaming window is three snapshot gaps long, so one failed or idle read between two
// "generating" reads does not by itself make a live plan look stalled.
constexpr double kStreamingWindow = 45, kSnapshotGap = 15, kClaudeProbeGap = 30, kDiagAfter = 90;

// Lists up to 12 buttons of at least 8 by 8 pixels, for the log alone. querySelector takes the
// first match in document order, not in the order of the selector list, so an enclosing main wins
// over a message inside it.
const char* const kStallDiagJs = R"JS(() => {
  const scope = document.querySelector('message-content, model-response, .response-container, main') || document.body;
  const out = [];
  for (const b of scope.querySelectorAll('button, [role="button"]')) {
    const r = b.getBoundingClientRect();
    if (r.width < 8 || r.height < 8) continue;
    out.push({ aria: (b.getAttribute('aria-label') || '').slice(0, 40), title: (b.getAttribute('title') || '').slice(0, 40),
               cls: String(b.className || '').slice(0, 60), svg: !!b.querySelector('svg'),
               txt: (b.textContent || '').trim().slice(0, 30) });
    if (out.length >= 12) break;
  }
  return JSON.stringify(out);
})JS";

const char* const kStartMessage =
    "If an ENABLED (blue) 'Start research' button is visible, click it ONCE. If it is grayed out/disabled or the page "
    "shows research progress or a finished report, do NOT click \u2014 say 'research already running'. Only on a "
    "failed plan ('something went wrong') click Retry/Regenerate once. Do NOT type anything.";

// An unset variable gives the fallback silently, and text that is no integer gives it with a
// warning. A parsed number is returned as it stands, with no range applied.
long long plan_setting(const char* name, long long fallback) {
  auto raw = core::env_value(name);
  if (!raw) return fallback;
  if (auto v = core::parse_decimal_int(*raw)) return *v;
  core::log(fmt::format("{} is not an integer \u2014 using {}", name, fallback), "WARN");
  return fallback;
}

// Seconds on a steady scale with an arbitrary start: only the difference of two readings means
// anything. The record's start time therefore comes from `_p2_epoch_seconds` instead.
double seconds_now() { return std::chrono::duration<double>(core::wait_clock().now().time_since_epoch()).count(); }

// Progress events are informative only, so a standard exception from emitting one is dropped here
// and the leg goes on.
void progress(const char* key, Record data) {
  try {
    cloud::emit_event("agent_progress", Record(2), key, std::move(data));
  } catch (const std::exception&) {
  }
}

// Dereferences `client`, so the caller must rule out null first; the factory in `recovery` does
// that and answers an error record instead.
asio::awaitable<Record> gemini_start_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                         bool verbose) {
  browser::AgentLoopOptions options;
  options.model = outside::models::CUA_MODEL;
  options.max_iterations = 10;
  options.verbose = verbose;
  co_return co_await browser::agent_loop(*client, std::move(browser),
                                         std::string(outside::prompts::PROMPT_GEMINI_START_RESEARCH), kStartMessage,
                                         options);
}

// The state of one leg 2D.
struct GeminiStartLeg {
  // Held by reference: the run must outlive the leg, and the leg's one lasting result is the
  // "Gemini" entry it sets in `run.agents`.
  Phase2Run& run;
  cdp::PagePtr page;
  // With these defaults a silent page gets its card after 240 s and goes to recovery at 300 s,
  // while a page still streaming is handed off at 360 s. The 900 s cap bounds a streaming wait
  // when the hand-off limit is set above it.
  long long wait_sec = 300, alert_sec = 240, cap_sec = 900, handoff_sec = 360;
  // These flags decide the branch taken in `verify_and_record`. `start_clicked` means a confirmed
  // click when set by the wait loop, but in the recovery it is set as soon as the click script
  // reports success.
  bool start_clicked = false, _gemini_2d_skipped = false, _streaming_handoff = false, _plan_alert_emitted = false;
  long long _regen_count = 0;
  bool _regen_cap_emitted = false, _logged_stall_diag = false;
  double loop_start = 0, _last_stream_seen_at = 0;
  std::optional<double> last_snapshot, last_regen, last_claude_probe;  // none: never yet

  bool skipped() const { return control::_controls.skipped_agents.contains("gemini"); }

  // Gemini's tab went away (closed before the leg or during it): the leg ends, and Gemini goes
  // to the round-robin as it is, whose tab check fails it alone.
  bool _tab_lost = false;
  // The answer latches: once the tab is found null or closed, later calls return true without
  // looking again, and the warning is logged once. Code that only needs the earlier finding reads
  // `_tab_lost` directly.
  bool tab_lost() {
    if (_tab_lost) return true;
    if (page && !page->is_closed()) return false;
    _tab_lost = true;
    core::log("[2D] Gemini's tab is gone \u2014 Gemini fails alone; the other agents go on", "WARN");
    return true;
  }

  // Does nothing unless the wait loop raised its early card, so each path that sees Gemini start
  // can call it freely. `where` only labels the log line.
  void _retract_plan_alert(const std::string& where) {
    if (!_plan_alert_emitted) return;
    try {
      cloud::emit_event("pipeline_warning", Record(2), "gemini",
                        Record{{"error", "Gemini's research plan started"},
                               {"details", "Gemini recovered and began its deep research."},
                               {"actions", Record::array()},
                               {"alert_id", control::_agent_error_alert_id("gemini", 2)},
                               {"auto_clear_on_resume", true}});
      cloud::_clear_pending_decision(std::string("gemini"));
      // The card marked Gemini errored; it is running after all.
      cloud::_write_agent_terminal_status("gemini", "running");
    } catch (const std::exception&) {
    }
    // Cleared outside the try block, so a retraction that failed halfway is not attempted again by
    // a later caller.
    _plan_alert_emitted = false;
    core::log("[2D] Retracted the early plan-stall card \u2014 plan recovered (" + where + ")");
  }

  // Consumes the skip marker and keeps the fact in `_gemini_2d_skipped`, which the rest of the leg
  // reads. The tab is closed here, so callers must leave their loop straight afterwards and not
  // touch the page.
  asio::awaitable<void> finalise_skip(const char* line) {
    core::log(line);
    control::_controls.consume_skip_marker("gemini");
    _gemini_2d_skipped = true;
    cloud::emit_event("agent_skipped", Record(2), "gemini", Record{{"reason", "user_skip"}});
    co_await _close_skipped_agent_tab(run.browser, page, "gemini", "Gemini");
  }

  // The click script on the tab brought to the front; a failure is no click.
  asio::awaitable<bool> click() {
    // Unlike `click_attempt`, this does not watch whether the button goes away: true means only
    // that the script reported a click. The recovery relies on the later verification for the
    // rest.
    bool clicked = false;
    try {
      co_await run.browser->switch_to_page(page);
      clicked = co_await browser::gemini::_gemini_click_start(page);
    } catch (...) {
      (void)browser::ordinary_failure_text();
      clicked = false;
    }
    co_return clicked;
  }

  // A failed read or a reply that is not an object becomes an empty object, so callers can look up
  // "status" without checks and a failed read does not count as streaming.
  asio::awaitable<Record> snapshot() {
    Record snap = Record::object();
    try {
      snap = co_await browser::gemini::scrape_progress_gemini(page);
    } catch (...) {
      (void)browser::ordinary_failure_text();
      snap = Record::object();
    }
    if (!snap.is_object()) snap = Record::object();
    co_return snap;
  }

  // D. One click attempt with its confirmation watch; true when the click took.
  asio::awaitable<bool> click_attempt() {
    // Brings the tab forward, runs the click script and then watches for the button to disappear,
    // since a reported click alone does not prove that the page accepted it. No button to click
    // returns false at once, without the watch.
    try {
      co_await run.browser->switch_to_page(page);
      const bool clicked = co_await browser::gemini::_gemini_click_start(page);
      if (!clicked) co_return false;
      bool took = false, reclicked = false;
      // Ten probes 3 s apart make a watch of 30 s. A click that does not take therefore lengthens
      // the wait loop's pass by about that much.
      for (int probe = 1; probe <= 10; ++probe) {
        co_await core::sleep_for(3s);
        bool present = false;
        try {
          present = co_await browser::gemini::_gemini_start_present(page);
        } catch (...) {
          (void)browser::ordinary_failure_text();
          present = false;
        }
        if (!present) {
          took = true;
          break;
        }
        // The fifth probe falls 15 s after the click. The one re-click leaves five more probes,
        // another 15 s, for the page to react before the attempt is given up.
        if (probe == 5 && !reclicked) {
          reclicked = true;
          core::log("[2D] 'Start research' still present 15s after the click \u2014 one re-click, then waiting again");
          try {
            (void)co_await browser::gemini::_gemini_click_start(page);
          } catch (...) {
            (void)browser::ordinary_failure_text();
          }
        }
      }
      if (took) {
        core::log("[2D] Clicked 'Start research' via JS \u2713 (confirmed it took)");
        start_clicked = true;
        _retract_plan_alert("main loop");
        co_await core::sleep_for(5s);
        co_return true;
      }
      core::log("[2D] 'Start research' click didn't take after a patient re-click (30s watch) \u2014 continuing to poll",
                "WARN");
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    co_return false;
  }

  // E. Gemini's own Regenerate, or the stall diagnosis.
  asio::awaitable<void> regenerate(long long elapsed) {
    const double now = seconds_now();
    // At the regeneration limit, on a stop or during the cooldown the method returns before
    // anything else, so the stall diagnosis is not reached on those passes either.
    if (_regen_count >= _GEMINI_MAX_PLAN_REGEN || control::_controls.is_stop()) co_return;
    // No earlier click means no cooldown, so the first failure can be answered at once. After a
    // click at 100 s, the next try is possible only once more than 45 s have passed, that is,
    // after 145 s.
    if (last_regen && now - *last_regen <= _GEMINI_REGEN_COOLDOWN_SEC) co_return;
    bool clicked = false;
    try {
      clicked = co_await _try_inpage_retry_on_research_fail(page, "gemini", "2D-plan", 4);
    } catch (...) {
      (void)browser::ordinary_failure_text();
      clicked = false;
    }
    if (clicked) {
      ++_regen_count;
      // The clock is read again because the helper may have taken a while; the cooldown has to run
      // from the click and not from the start of the method.
      last_regen = seconds_now();
      core::log(fmt::format("[2D] Gemini plan failed \u2014 auto-clicked Regenerate {}/{}; re-drafting plan, will "
                            "re-check for 'Start research'",
                            _regen_count, _GEMINI_MAX_PLAN_REGEN));
      progress("gemini", Record{{"status", "generating"}, {"stage", "planning"},
                                {"progress", fmt::format("Gemini plan hit an error \u2014 retrying ({}/{})\u2026",
                                                         _regen_count, _GEMINI_MAX_PLAN_REGEN)}});
    } else if (!_logged_stall_diag && elapsed > kDiagAfter) {
      try {
        Record diag = co_await browser::eval_script(page, kStallDiagJs);
        core::log(fmt::format("[2D] Gemini plan stall diag @ {}s (no labeled Retry found, no 'Start research'): {}",
                              elapsed, diag.is_string() ? diag.get<std::string>() : diag.dump()),
                  "WARN");
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
      // Set even when the page could not be read, so the diagnosis is attempted once per leg and
      // does not fill the log on each pass.
      _logged_stall_diag = true;
    }
  }

  // G. The plan snapshot with its event, then Claude's question cards.
  asio::awaitable<void> snapshot_and_claude() {
    const double now = seconds_now();
    // Returning here also holds back the Claude probe below. With passes of about 10 s, snapshots
    // fall at 0, 20 and 40 s; Claude, probed at 0 s, is not yet due at 20 s and is probed again at
    // 40 s.
    if (last_snapshot && now - *last_snapshot < kSnapshotGap) co_return;
    try {
      Record snap = co_await browser::gemini::scrape_progress_gemini(page);
      if (!snap.is_object()) snap = Record::object();
      const std::string status = core::text_at(snap, "status");
      // The wait loop's only sign of a live plan, taken from the raw status and not from the one
      // shown. The loop computes `streaming_recent` before this call, so a new sighting first
      // counts on the next pass.
      if (status == "generating") _last_stream_seen_at = seconds_now();
      // A status of "complete" or "done" here can concern only the plan, so it is shown as
      // "generating"; otherwise the agent would appear finished before its research began. An
      // empty status is shown the same way.
      const std::string shown =
          status.empty() || status == "complete" || status == "done" ? std::string("generating") : status;
      const std::string text = core::text_at(snap, "progress");
      Record urls = core::list_at(snap, "source_urls"), steps = core::list_at(snap, "steps");
      Record first50 = Record::array(), last3 = Record::array();
      // Keeps the event small: the first 50 addresses and the last 3 steps. With 7 steps the
      // second loop starts at index 4 and takes 4, 5 and 6; with 3 or fewer it starts at 0 and
      // takes them all.
      for (size_t i = 0; i < urls.size() && i < 50; ++i) first50.push_back(urls[i]);
      for (size_t i = steps.size() > 3 ? steps.size() - 3 : 0; i < steps.size(); ++i) last3.push_back(steps[i]);
      // A count that is not a number becomes 0, and a fraction is cut off, so 3.9 is sent as 3.
      auto whole = [&](const char* k) {
        const Record& v = core::field(snap, k);
        return v.is_number() ? static_cast<long long>(v.get<double>()) : 0LL;
      };
      cloud::emit_event("agent_progress", Record(2), "gemini",
                        Record{{"status", shown},
                               {"stage", "planning"},
                               {"progress", text.empty() ? std::string("Gemini drafting research plan...") : text},
                               {"sources", whole("sources")},
                               {"source_urls", first50},
                               {"partial_text_len", whole("partial_text_len")},
                               {"steps", last3},
                               {"plan", core::cut_chars(core::text_at(snap, "plan"), 500)}});
      // Set only after the read and the event succeeded, so a failed snapshot is tried again on
      // the next pass instead of waiting out the gap.
      last_snapshot = seconds_now();
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    if (last_claude_probe && seconds_now() - *last_claude_probe < kClaudeProbeGap) co_return;
    // Set before the attempt, the reverse of the snapshot's order: a Claude probe that fails still
    // waits its full 30 s.
    last_claude_probe = seconds_now();
    try {
      // Claude's clarifying questions would otherwise hold up its research for as long as this leg
      // waits on Gemini. Claude may have no entry or no open tab, and then there is nothing to do.
      const P2Agent* claude = run.agents.find("Claude");
      cdp::PagePtr tab = claude ? claude->page : nullptr;
      if (tab && !tab->is_closed()) {
        const long long n = co_await browser::claude::_claude_skip_question_cards(tab, "Claude/2D-bg");
        if (n > 0)
          cloud::emit_event("agent_progress", Record(2), "claude",
                            Record{{"status", "generating"},
                                   {"progress", "Claude asked " + std::to_string(n) +
                                                    " clarifying question(s) \u2014 skipped them so the research starts."}});
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }

  void raise_card() {
    try {
      control::FailAgentArgs args;
      args.details = std::string(control::_GEMINI_CANT_START.second);
      control::fail_agent("gemini", std::string(control::_GEMINI_CANT_START.first), std::move(args));
    } catch (const std::exception&) {
    }
  }

  // C. The wait loop; false when it ended in a way that skips the recovery.
  asio::awaitable<bool> wait_loop() {
    // Returns true only when the wait limit or the hard cap sends the leg to recovery. A confirmed
    // click, a hand-off, a stop, a skip and a lost tab all return false, and their flags tell
    // `verify_and_record` which it was.
    auto& c = control::_controls;
    for (;;) {
      if (tab_lost()) co_return false;
      const double now = seconds_now();
      // Measured once per pass, before the click watch. A pass that begins at 235 s compares 235
      // with the 240 s alert limit even if the watch then takes 30 s, so the card waits for the
      // next pass.
      const long long elapsed = static_cast<long long>(now - loop_start);
      const bool streaming_recent = now - _last_stream_seen_at < kStreamingWindow;
      // Tested before the cap, so a plan seen streaming within the last 45 s goes to the
      // round-robin and not to a recovery that could click Regenerate on live work.
      if (elapsed >= handoff_sec && streaming_recent) {
        _streaming_handoff = true;
        core::log(fmt::format("[2D] Still streaming at {}s (\u2265 {}s) \u2014 a plan never streams this long, so "
                              "Gemini has almost certainly auto-started its research. Handing off to the round-robin "
                              "(detectors decide; its watch leg clicks a late 'Start research' if one appears)",
                              elapsed, handoff_sec));
        co_return false;
      }
      // Unlike the ordinary limit below, the cap ignores streaming, so a plan that keeps drafting
      // cannot hold the leg here without end.
      if (elapsed >= cap_sec) {
        core::log(fmt::format("[2D] Plan wait hard cap reached ({}s \u2265 {}s) \u2014 handing off to recovery",
                              elapsed, cap_sec),
                  "WARN");
        co_return true;
      }
      // Example with the default 300 s: if "generating" was last seen at 270 s, the gap at 300 s
      // is 30 s and the wait goes on; at 316 s it is 46 s, past the window, and recovery begins.
      if (elapsed >= wait_sec && !streaming_recent) co_return true;
      if (c.is_stop()) {
        core::log("[2D] Stop requested during plan wait \u2014 exiting loop");
        co_return false;
      }
      if (c.is_pause()) {
        co_await c.wait_if_paused();
        // A stop can arrive while the run is paused, so it is checked again before anything more
        // is done on the page.
        if (c.is_stop()) co_return false;
      }
      if (skipped()) {
        co_await finalise_skip("[2D] User skipped Gemini during the plan wait \u2014 finalizing skip");
        co_return false;
      }
      const bool took = co_await click_attempt();
      if (took) co_return false;
      co_await regenerate(elapsed);
      // Announces the limit once. The flag also stays set as a reason for the card below, which
      // can then appear long before `alert_sec`.
      if (_regen_count >= _GEMINI_MAX_PLAN_REGEN && !_regen_cap_emitted && !c.is_stop()) {
        _regen_cap_emitted = true;
        core::log(fmt::format("[2D] Gemini plan auto-regenerate exhausted ({} tries) \u2014 still no 'Start "
                              "research'; will keep polling then escalate",
                              _regen_count),
                  "WARN");
        progress("gemini", Record{{"status", "generating"}, {"stage", "planning"},
                                  {"progress", fmt::format("Gemini's plan keeps failing \u2014 retried {}\u00d7 and "
                                                           "still waiting\u2026",
                                                           _regen_count)}});
      }
      // The card needs a plan that is not streaming, plus either spent regenerations or more than
      // `alert_sec` elapsed. The loop keeps polling behind it, so a late start can still retract
      // it.
      if (!_plan_alert_emitted && !c.is_stop() && !streaming_recent && (_regen_cap_emitted || elapsed > alert_sec)) {
        // Set before the card is raised, so a failure inside `raise_card` does not lead to a new
        // attempt on each pass.
        _plan_alert_emitted = true;
        core::log(fmt::format("[2D] Plan not started after {}s (regens={}) \u2014 surfacing early [Retry][Skip] card "
                              "(non-blocking; recovery continues)",
                              elapsed, _regen_count),
                  "WARN");
        raise_card();
      }
      co_await snapshot_and_claude();
      if (elapsed >= wait_sec)
        core::log(fmt::format("[2D] Plan still visibly streaming \u2014 extended wait ({}s / hard cap {}s)", elapsed,
                              cap_sec));
      else
        core::log(fmt::format("[2D] Still waiting for Gemini research plan... ({}s / {}s)", elapsed, wait_sec));
      co_await core::sleep_for(10s);
    }
  }

  // H. The computer-use recovery.
  asio::awaitable<void> recovery() {
    // Each round tries the cheapest way first: read the status, try the click script, and only
    // then let computer use act and poll for the button it may have brought back.
    auto& c = control::_controls;
    core::log(fmt::format("[2D] No 'Start research' after {}s \u2014 CUA recovery: retry the plan (\u2264{}\u00d7) "
                          "until 'Start research' appears, then click it",
                          wait_sec, _FALLBACK_MAX_REGEN));
    for (long long k = 1; k <= _FALLBACK_MAX_REGEN; ++k) {
      if (c.is_stop() || tab_lost()) co_return;
      if (skipped()) {
        co_await finalise_skip("[2D] User skipped Gemini during CUA recovery \u2014 finalizing skip");
        co_return;
      }
      Record snap = co_await snapshot();
      // Checked before any click, because a retry now would interrupt a draft that has come back
      // to life by itself.
      if (core::text_at(snap, "status") == "generating") {
        _streaming_handoff = true;
        core::log("[2D] Gemini is streaming again mid-recovery \u2014 standing down the CUA ladder and handing off to "
                  "the round-robin");
        co_return;
      }
      const bool clicked = co_await click();
      if (clicked) {
        start_clicked = true;
        core::log("[2D] CUA recovery: clicked 'Start research' via JS \u2713");
        _retract_plan_alert("CUA recovery");
        co_await core::sleep_for(5s);
        co_return;
      }
      core::log(fmt::format("[2D] CUA recovery: plan not ready \u2014 CUA retrying the plan (attempt {}/{})", k,
                            _FALLBACK_MAX_REGEN));
      try {
        co_await run.browser->switch_to_page(page);
      } catch (...) {
        (void)browser::ordinary_failure_text();
        // Failing to bring the tab forward ends the recovery only if the tab is really gone; any
        // other failure still lets the round go on.
        if (tab_lost()) co_return;
      }
      browser::HotspotStep step;
      step.hotspot_id = "gemini-start";
      step.phase = 2;
      step.platform = "gemini";
      step.current_step = "start_or_regenerate_plan";
      step.context_hint =
          "Gemini plan not ready \u2014 click an ENABLED (blue) 'Start research' button ONCE if present; if it is "
          "grayed/disabled or research is already running, do NOT click (say 'research already running'); else click "
          "the Retry/Regenerate control on the 'something went wrong' error once. NEVER type";
      step.expected_outcome = "the research plan starts or is re-drafted";
      const core::llm::AnthropicClient* client = run.cua_client;
      browser::BrowserPtr b = run.browser;
      const bool verbose = run.verbose;
      // Captures copies and not the leg itself, so the factory does not depend on this object once
      // `step` is moved away. The client stays a borrowed pointer.
      step.cua_coro_factory = [client, b, verbose]() -> asio::awaitable<Record> {
        if (!client) co_return Record{{"status", "error"}, {"text", "no computer-use client"}};
        co_return co_await gemini_start_cua(client, b, verbose);
      };
      step.mission_prompt = std::string(outside::prompts::PROMPT_GEMINI_START_RESEARCH);
      step.act_timeout_s = 120;
      (void)co_await browser::_shadow_observed_cua(page, std::move(step));
      progress("gemini", Record{{"status", "generating"}, {"stage", "planning"},
                                {"progress", fmt::format("Gemini's plan didn't start \u2014 retrying ({}/{})\u2026", k,
                                                         _FALLBACK_MAX_REGEN)}});
      // Up to 24 tries with 5 s between them give a re-drafted plan at least two minutes to show
      // its button before the next round acts on it again.
      for (int i = 0; i < 24; ++i) {
        // Only leaves this poll. The top of the next round then ends on the stop or lost tab, or
        // finalises the skip; after the last round there is no next top, and `after_recovery`
        // deals with a pending skip.
        if (c.is_stop() || skipped() || tab_lost()) break;
        const bool now_clicked = co_await click();
        if (now_clicked) {
          start_clicked = true;
          core::log("[2D] CUA recovery: 'Start research' appeared after re-draft \u2014 clicked \u2713");
          _retract_plan_alert("CUA recovery re-draft");
          co_await core::sleep_for(5s);
          break;
        }
        co_await core::sleep_for(5s);
      }
      if (start_clicked) co_return;
    }
  }

  // I. The end of the recovery.
  asio::awaitable<void> after_recovery() {
    // Reads the flag and does not call `tab_lost()`, because a finalised skip has closed the tab
    // by design and a fresh look would log it as lost.
    if (_tab_lost) co_return;
    if (!_gemini_2d_skipped && !start_clicked && skipped())
      co_await finalise_skip("[2D] User skipped Gemini at the end of CUA recovery \u2014 finalizing skip");
    if (!start_clicked && !_gemini_2d_skipped && !_streaming_handoff) {
      core::log(fmt::format("[2D] CUA recovery exhausted ({} attempts) \u2014 plan never produced a clickable 'Start "
                            "research'",
                            _FALLBACK_MAX_REGEN),
                "WARN");
      // The last poll may have ended just as Gemini resumed, so the status is read once more
      // before the agent is declared failed.
      Record snap = co_await snapshot();
      if (core::text_at(snap, "status") == "generating") {
        _streaming_handoff = true;
        core::log("[2D] Final probe: Gemini is streaming \u2014 suppressing the 'couldn't start' card and handing off to "
                  "the round-robin");
      } else if (!control::_controls.is_stop()) {
        // Nothing later in this leg retracts this card: the branch that follows for an unclicked
        // button only logs.
        control::FailAgentArgs args;
        args.details = std::string(control::_GEMINI_CANT_START.second);
        control::fail_agent("gemini", std::string(control::_GEMINI_CANT_START.first), std::move(args));
      }
    }
  }

  // J. Verification and the record.
  asio::awaitable<void> verify_and_record() {
    // Stays false on each path but one: only a reported click with no skip, lost tab, stop or
    // hand-off gets the page check.
    bool verified = false;
    if (_gemini_2d_skipped) {
      core::log("[2D] Gemini skipped during the plan wait \u2014 tab closed, not handed to the round-robin");
    } else if (_tab_lost) {
      core::log("[2D] Gemini handed to the round-robin without its tab");
    } else if (control::_controls.is_stop()) {
      core::log("[2D] Stop requested \u2014 skipping Gemini verify");
    } else if (_streaming_handoff) {
      core::log("[2D] Gemini handed off while streaming \u2014 round-robin detectors decide (late 'Start research' is "
                "clicked by the watch leg)");
      try {
        // Gemini is at work after all, so an early card still on show is withdrawn before the
        // progress event reports it as generating.
        _retract_plan_alert("streaming hand-off");
        cloud::emit_event("agent_progress", Record(2), "gemini",
                          Record{{"status", "generating"}, {"stage", "planning"},
                                 {"progress", "Gemini is taking its time \u2014 monitoring in the background while the "
                                              "other agents are polled"}});
      } catch (const std::exception&) {
      }
    } else if (!start_clicked) {
      core::log("[2D] 'Start research' never confirmed-clicked \u2014 not marking Gemini as researching (avoids a false "
                "'running' on a stale/failed plan)",
                "WARN");
    } else {
      try {
        verified = co_await browser::gemini::verify_gemini_generating(page);
      } catch (...) {
        (void)browser::ordinary_failure_text();
        verified = false;
      }
      if (!verified)
        core::log("[2D] Instant DOM verify didn't confirm \u2014 the cycle-1 Gemini leg re-checks (click was confirmed; "
                  "detectors decide)",
                  "WARN");
    }
    // A skipped Gemini gets no record, so the round-robin does not take it up. Each other outcome
    // is recorded, even a stop or a lost tab, with the fields below telling the cases apart.
    if (!_gemini_2d_skipped) {
      P2Agent record;
      record.page = page;
      record.verified = verified;
      record.url = page ? page->url() : std::string();
      record.research_started_at = _p2_epoch_seconds();
      // A click that the check did not confirm gives `needs_start_verify` true and `verified`
      // false; a streaming hand-off without a click leaves both false and sets
      // `gemini_watch_start` instead.
      record.needs_start_verify = start_clicked && !verified;
      record.gemini_watch_start = _streaming_handoff;
      run.agents.set("Gemini", record);
    }
    if (verified) {
      cloud::emit_event("agent_progress", Record(2), "gemini",
                        Record{{"status", "generating"}, {"stage", "researching"},
                               {"progress", "Gemini Deep Research plan created and started"}});
      core::log("[2D] Gemini is researching \u2713");
      (void)co_await browser::inject_agent_observer(page, "gemini");
    } else if (_streaming_handoff) {
      core::log("[2D] Gemini streaming hand-off \u2014 round-robin takes it from here");
    } else if (!_gemini_2d_skipped && !_tab_lost) {
      core::log("[2D] Gemini may not be running", "WARN");
    }
  }
};

}  // namespace

asio::awaitable<void> _p2_gemini_research_start(Phase2Run& run) {
  GeminiStartLeg leg{run, run.gemini_page};
  core::log("\n--- 2D: Gemini \u2014 waiting for research plan + clicking 'Start research' (focused, no rotation) ---");
  try {
    co_await run.browser->switch_to_page(leg.page);
  } catch (...) {
    (void)browser::ordinary_failure_text();  // a tab already gone ends the wait below
  }
  co_await core::sleep_for(2s);
  leg.wait_sec = plan_setting("GEMINI_PLAN_WAIT_SEC", 300);
  leg.alert_sec = plan_setting("GEMINI_PLAN_ALERT_SEC", 240);
  leg.cap_sec = plan_setting("GEMINI_PLAN_STREAM_MAX_SEC", 900);
  leg.handoff_sec = plan_setting("GEMINI_PLAN_STREAM_HANDOFF_SEC", 360);
  // Starting the stream time at the loop's start makes the first 45 s count as streaming. Even
  // with a wait limit of 10 s, recovery therefore does not begin before 45 s.
  leg.loop_start = leg._last_stream_seen_at = seconds_now();
  const bool recover = co_await leg.wait_loop();
  if (recover && !leg.start_clicked && !control::_controls.is_stop()) {
    co_await leg.recovery();
    co_await leg.after_recovery();
  }
  // Reached whether or not a recovery ran, because Gemini's record and the closing log line depend
  // on it for each way the wait can end.
  co_await leg.verify_and_record();
}

}  // namespace zv::phases
