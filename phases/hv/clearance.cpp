/*
 * Waits out a human-verification check on an agent's tab, then asks the user to solve it, and
 * skips the agent if the card goes unanswered. `check_hv_gate` probes the current page before a
 * phase and may run the chain twice, while `wait_for_verification_clearance` runs it once for a
 * wall its caller has found. One `HvClearance` holds the state of a run: its probes refresh the
 * wall's kind and title, and its card method marks the agent blocked, sends the card and pauses.
 * Stop, skip and resume arrive through the shared controls, which the chain looks at again after
 * its waits. True means that work may go on, false that the run was stopped or the agent skipped.
 * `_hv_setup_fail_card` stands apart: it deals with a set-up that has already stopped and waits
 * for nobody.
 */
#include "phases/hv/clearance.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "control/cards.hpp"
#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "control/windows.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/state.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/hv/detect.hpp"
#include "phases/hv/setup_table.hpp"

namespace zv::phases {

namespace {

using std::chrono::seconds;

// The opening log line multiplies the probe count by a literal 3 to state the wait, so a change
// here must be made there too.
constexpr auto kSelfClearProbe = seconds(3);
constexpr auto kPoll = seconds(5);
// The gap between the two clear probes that `_clear_twice` asks for.
constexpr auto kSettle = seconds(3);
constexpr auto kGateRetry = seconds(3);
// Serves as the card's event name, the stored decision's kind and the reason of the pause, which
// keeps the three in step.
constexpr const char* kReason = "human_verification_required";

void emit_resumed(int phase, const std::string& key, const char* reason) {
  cloud::emit_event("pipeline_resumed", Record(phase), key, Record{{"reason", reason}});
}

// Keeps the `hv_blocked` entry readable when the probe gave no title.
std::string wall_title(const std::string& title) { return title.empty() ? _HV_DEFAULT_TITLE : title; }

// The chain of one clearance; `quiet` leaves out its opening line (the gate's second run).
asio::awaitable<bool> clearance_chain(browser::BrowserPtr browser, cdp::PagePtr page,
                                      std::string platform, std::string label, int phase,
                                      std::string kind, bool verbose, bool quiet) {
  // The arguments are moved from here on, so later code must read them through `s`. Its key is the
  // lower-cased platform, the form used for the shared sets.
  HvClearance s(std::move(browser), std::move(page), std::move(platform), std::move(label), phase,
                std::move(kind), verbose);
  auto& c = control::_controls;
  // A stop or skip that came before the chain ends it with no card and no event, and withdraws a
  // decision still pending for the agent.
  if (s._interrupted()) {
    cloud::_clear_pending_decision(s.key);
    co_return false;
  }
  if (!quiet)
    core::log("[" + s.label + "] verification check (" + s.kind + ") on the " + s.key +
              " tab — waiting up to " + std::to_string(_HV_SELF_CLEAR_PROBES * 3) + "s for it to pass");

  // A check that passes by itself (the browser is vetted, the page reloads) needs no one.
  for (int i = 0; i < _HV_SELF_CLEAR_PROBES; ++i) {
    // Sleeps before probing because the wall has only just been seen. A check that passes after
    // five seconds is noticed by the second probe, at about six.
    co_await core::wait_clock().sleep(kSelfClearProbe);
    if (s._interrupted()) {
      cloud::_clear_pending_decision(s.key);
      co_return false;
    }
    // One clear probe is enough here. No card or pause exists yet, so there is nothing to take
    // back and no resume event to send.
    const bool gone = co_await s._probe_clear();
    if (gone) {
      core::log("[" + s.label + "] verification check passed by itself ✓");
      co_return co_await s._cleared();
    }
  }

  // Then the user solves it in the open browser window.
  s._card_and_pause(_hv_card_msg(s.label, s.kind));
  const double window = control::unacted_window_sec(control::_runtime.auto_skip_stuck);
  // Set once, before the loop: a re-pause doesn't restart the window. With a window of 600 s and a
  // re-pause at 400 s, the agent is skipped at about 600 s, not 1000.
  const auto since = core::wait_clock().now();
  // At the terminal with no key to come, the card takes its unanswered end at once, as every
  // card does there; input that ends during it ends it so too.
  const control::PauseWithItsOwnEnd own_end;
  // The order of the tests matters. Stop, skip and time-out come before the test for a released
  // pause, because a pause that ended through one of them would otherwise be taken for Resume.
  for (;;) {
    if (!control::_no_key_can_come())
      co_await core::sleep_for(kPoll, core::_cli_mode ? &control::_cli_keys_closed() : nullptr);
    if (control::_no_answer_can_come(_hv_card_msg(s.label, s.kind))) {
      co_await _hv_auto_skip_finalize(s.browser, s.page, s.key, s.label, s.phase, false, true);
      emit_resumed(s.phase, s.key, "auto_skip_hv_unanswered");
      co_return false;
    }
    // The run's end announces the stop (once, and never an update's) and ends the card.
    if (c.is_stop()) {
      core::log("[" + s.label + "] stop heard during " + kReason);
      co_return false;
    }
    if (c.skipped_agents.contains(s.key)) {
      cloud::_clear_pending_decision(s.key);
      // The pause may already have been lifted along with the skip, so it is ended only while it
      // is still on.
      if (c.is_pause()) c.end_card_pause();
      emit_resumed(s.phase, s.key, "agent_skipped");
      co_return false;
    }
    const double waited = std::chrono::duration<double>(core::wait_clock().now() - since).count();
    // A window of zero or less means no time limit. The test runs once per turn, so the skip comes
    // at the first look after the window has passed, a few seconds late at most turns.
    if (window > 0 && waited >= window) {
      core::log("[" + s.label + "] verification card unanswered for " + std::to_string(static_cast<long long>(window)) +
                    "s — auto-skipping " + s.label + " (wall left untouched)",
                "WARN");
      co_await _hv_auto_skip_finalize(s.browser, s.page, s.key, s.label, s.phase, false, true);
      emit_resumed(s.phase, s.key, "auto_skip_hv_unanswered");
      co_return false;
    }
    // The resume event goes out before the page is probed. If the wall is still there, the new
    // card sends its own paused event, so the two kinds keep alternating.
    if (!c.is_pause()) {
      // Released: the user tapped Resume (or something else let the run go on).
      emit_resumed(s.phase, s.key, "resume");
      const bool gone = co_await s._clear_twice();
      if (gone) {
        // The probes take several seconds, in which a skip can arrive. Going round again lets the
        // skip branch above end the chain instead of reporting success.
        if (c.skipped_agents.contains(s.key)) continue;
        core::log("[" + s.label + "] verification cleared after Resume ✓");
        co_return co_await s._cleared();
      }
      core::log("[" + s.label + "] Resume tapped but the verification check is still showing — re-pausing",
                "WARN");
      s._card_and_pause(_hv_repause_msg(s.label));
      continue;
    }
    // The page is probed while the pause is on, so solving the check in the browser is enough and
    // nobody has to press Resume.
    const bool gone = co_await s._clear_twice();
    if (!gone) continue;
    // A stop or skip that came during the probes wins over a cleared wall; the next turn handles
    // it.
    if (c.is_stop() || c.skipped_agents.contains(s.key)) continue;
    core::log("[" + s.label + "] verification solved in the browser ✓");
    // The pause is ended before `_cleared`, whose set-up in phase 2 may take time, so the run
    // isn't held for it.
    c.end_card_pause();
    emit_resumed(s.phase, s.key, "hv_cleared");
    co_return co_await s._cleared();
  }
}

}  // namespace

std::string _hv_card_msg(const std::string& label, const std::string& kind) {
  return label + " is showing a human-verification check (" + kind +
         "). Solve it in the open browser window — the run resumes automatically once it's cleared — or "
         "Skip " +
         label + ".";
}

std::string _hv_repause_msg(const std::string& label) {
  return label + " still shows its human-verification check. Solve it in the open browser window, then Resume.";
}

// Members are initialised in the order of their declaration, not of this list, so `key` must be
// declared before `_hv_alert_id`, which is built from it. Phase 2 with platform "ABC" gives
// "phase2_abc_hv".
HvClearance::HvClearance(browser::BrowserPtr browser_, cdp::PagePtr page_, std::string platform_,
                         std::string label_, int phase_, std::string kind_, bool verbose_)
    : browser(std::move(browser_)),
      page(std::move(page_)),
      key(core::to_lower_ascii(platform_)),
      label(std::move(label_)),
      phase(phase_),
      verbose(verbose_),
      _hv_alert_id("phase" + std::to_string(phase_) + "_" + key + "_hv"),
      kind(std::move(kind_)) {}

bool HvClearance::_interrupted() const {
  return control::_controls.is_stop() || control::_controls.skipped_agents.contains(key);
}

// Kind and title change only when a wall is seen, so after a clear probe they still describe the
// last wall. A different wall on a later probe replaces them, and the next card names the new one.
asio::awaitable<bool> HvClearance::_probe_clear() {
  const HvProbe p = co_await _hv_probe(page, key, label);
  if (verbose)
    core::log("[" + label + "] verification probe: " + (p.blocked ? "wall (" + p.kind + ")" : "clear"), "DEBUG");
  if (!p.blocked) co_return true;
  kind = p.kind;
  title = p.title;
  co_return false;
}

// A page caught between the wall and its content can look clear for a moment, so it must look
// clear twice, 3 s apart. Clear and then blocked gives false; blocked at first gives false at
// once, without the sleep.
asio::awaitable<bool> HvClearance::_clear_twice() {
  const bool first = co_await _probe_clear();
  if (!first) co_return false;
  co_await core::wait_clock().sleep(kSettle);
  const bool second = co_await _probe_clear();
  co_return second;
}

void HvClearance::_card_and_pause(const std::string& message) {
  auto& c = control::_controls;
  // This mark outlives the chain unless `_cleared` erases it. `_hv_setup_fail_card` relies on it
  // to recognise a wall that its own probe no longer sees.
  c.hv_blocked[key] = wall_title(title);

  Record actions = Record::array();
  for (auto& b : control::_alert_actions_for("hv_solvable", phase, key)) actions.push_back(std::move(b));
  control::DecisionArgs d;
  d.intent = "hv_solvable";
  d.event_name = kReason;
  d.phase = phase;
  d.agent = key;
  d.facts = Record{{"title", label + " needs a human-verification check solved"}, {"details", message}};
  d.actions = std::move(actions);
  d.alert_id = _hv_alert_id;
  // On a re-pause this hands back the id that the previous card returned, so both cards refer to
  // one decision; the id is stored again below.
  d.decision_id = _hv_decision_id;
  d.extra = Record{{"platform", key}, {"platformLabel", label}, {"reason", kind}, {"message", message}};
  _hv_decision_id = control::emit_decision(std::move(d));

  // Repeats the card's facts for the stored decision. Its agent is the same key that
  // `_clear_pending_decision` is later called with.
  Record payload = Record::object();
  payload["kind"] = kReason;
  payload["phase"] = phase;
  payload["agent"] = key;
  payload["platformLabel"] = label;
  payload["reason"] = kind;
  payload["message"] = message;
  payload["alert_id"] = _hv_alert_id;
  cloud::_persist_pending_decision(payload);

  // Set before the pause is requested, so that whoever sees the pause can already tell which agent
  // it is for.
  c.pause_target_agent.set(key);
  c.request_pause(kReason);
  cloud::emit_event("pipeline_paused", Record(phase), {}, Record{{"reason", kReason}});
}

// Forgets the block and the decision, then in phase 2 runs the agent's set-up on the page. The
// result is true even if that set-up fails: it answers only whether the wall is gone, and the
// failure is left as a WARN line.
asio::awaitable<bool> HvClearance::_cleared() {
  control::_controls.hv_blocked.erase(key);
  cloud::_clear_pending_decision(key);
  if (phase == 2) {
    std::string failure;
    bool failed = false;
    try {
      (void)co_await run_setup_entry(key, page, label);
    } catch (...) {
      failure = browser::ordinary_failure_text();
      failed = true;
    }
    if (failed) core::log("[" + label + "] set-up after the verification check failed: " + failure, "WARN");
  }
  co_return true;
}

asio::awaitable<bool> wait_for_verification_clearance(browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      cdp::PagePtr page, std::string platform,
                                                      std::string label, int phase, std::string kind,
                                                      bool verbose) {
  (void)cua_client;  // a model never solves a wall
  co_return co_await clearance_chain(std::move(browser), std::move(page), std::move(platform), std::move(label),
                                     phase, std::move(kind), verbose, false);
}

// True lets the phase start: no wall, a cleared wall, or a probe that failed. The page is read
// once, so both runs of the chain work on the same tab even if the browser's current page changes
// in between.
asio::awaitable<bool> check_hv_gate(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                                    std::string platform, std::string label, int phase, bool verbose) {
  (void)cua_client;
  HvProbe probe;
  cdp::PagePtr page;
  std::string failure;
  bool errored = false;
  try {
    // Thrown so that a missing browser or page takes the same path as a failed probe: a WARN line,
    // and the phase goes ahead.
    if (!browser || !browser->page) throw std::runtime_error("no current page");
    page = browser->page;
    probe = co_await _hv_probe(page, platform, label);
  } catch (...) {
    failure = browser::ordinary_failure_text();
    errored = true;
  }
  if (errored) {
    core::log("[" + label + "] HV detection errored (" + failure + ") — assuming clear", "WARN");
    co_return true;
  }
  if (!probe.blocked) co_return true;

  core::log("[" + label + "] Phase " + std::to_string(phase) + ": HV gate detected (" + probe.kind +
                ") — clearing before phase work",
            "WARN");
  // The arguments are copied, not moved, because the second run below needs them again.
  const bool cleared = co_await clearance_chain(browser, page, platform, label, phase, probe.kind, verbose, false);
  if (cleared) co_return true;
  // Compares the kind seen at the gate. The chain keeps its own copy, so a different wall met
  // later doesn't change this choice.
  if (probe.kind == "Cloudflare") {
    core::log("[" + label +
                  "] Cloudflare wall — not re-running the clearance chain (more navigations raise the score); "
                  "aborting phase",
              "WARN");
    co_return false;
  }
  co_await core::wait_clock().sleep(kGateRetry);
  // A stop or skip still in force ends this run at its first test, without another card. Otherwise
  // it is a full run with a fresh window, and only the opening line and the probe logging are left
  // out.
  const bool retried = co_await clearance_chain(browser, page, platform, label, phase, probe.kind, false, true);
  if (retried) co_return true;
  core::log("[" + label + "] HV clearance failed after silent retry — aborting phase", "ERROR");
  co_return false;
}

// True means the failed set-up has been dealt with here, by a skip or a card; false means no wall
// is known and the caller still has the failure to handle.
asio::awaitable<bool> _hv_setup_fail_card(browser::BrowserPtr browser, cdp::PagePtr page,
                                          std::string key, std::string label) {
  auto& c = control::_controls;
  key = core::to_lower_ascii(key);
  const std::string name = control::_agent_display_name(key);
  HvProbe live;
  if (page && !page->is_closed()) live = co_await _hv_probe(page, key, label);
  if (live.blocked) c.hv_blocked[key] = wall_title(live.title);
  // An earlier mark counts as much as a live wall, so a set-up that stopped at a check is still
  // recognised when the page now looks clear.
  if (!live.blocked && !c.hv_blocked.count(key)) co_return false;

  const std::string why = live.blocked ? "a human-verification check (" + live.kind + ")"
                                       : "a human-verification check seen earlier";
  // Looked at before the choice between skip and card, so the agent's saved session is marked as
  // not trusted in both cases.
  const std::optional<std::string> wall = co_await control::_page_shows_login_wall(page);
  if (wall) {
    c.cookie_trust_broken.insert(key);
    core::log("[" + label + "] " + name + " shows " + *wall + " behind the verification check — its saved "
                  "session is not trusted",
              "WARN");
  }
  if (control::_runtime.auto_skip_stuck) {
    core::log("[" + label + "] " + name + " set-up stopped at " + why + " — auto-skipping", "WARN");
    // Leaves `release_pause` at false, since this path has paused nothing and must not end a pause
    // that belongs to another agent's card.
    co_await _hv_auto_skip_finalize(browser, page, key, name, 2);
    co_return true;
  }
  core::log("[" + label + "] " + name + " set-up stopped at " + why + " — Skip-only card", "WARN");
  control::FailAgentArgs args;
  args.details = name + "'s tab is showing a human-verification check, so its research couldn't start. Skip " +
                 name + " to let the run finish without it.";
  args.skip_only = true;
  control::fail_agent(key, name + " hit a human-verification check", std::move(args));
  co_return true;
}

}  // namespace zv::phases
