/*
 * Holds a run while an agent's work tab shows a sign-in page, and reports how that ended: "ok",
 * "skipped" or "stop". The coroutine at the end raises the card and the pause, then polls for a
 * stop, a skip, a Retry or a wall that has gone by itself. Both ways to "ok" reload the work page
 * and need two clear looks at it before the agent's trust is restored. Running out of rounds, or
 * having nobody to answer, skips the agent. State lives partly in the pause object and partly in
 * the shared controls, which other tasks may change during any await.
 */
#include "control/login_pause.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>

#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "control/cards.hpp"
#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/state.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::control {

namespace {

using std::chrono::seconds;

// The timeout message at the end multiplies the round count by a literal 5, so the two must change
// together.
constexpr auto kPoll = seconds(5);
constexpr auto kSettle = seconds(3);
constexpr auto kAfterLoad = seconds(4);
constexpr cdp::Millis kLoadTimeout{30000};

Record one(const std::string& v) { return Record::array({v}); }

void emit_resumed(int phase, const char* reason) {
  cloud::emit_event("pipeline_resumed", Record(phase), {}, Record{{"reason", reason}});
}

// The dot test keeps a mere suffix from matching: "x.site.test" lies within "site.test" because
// index 11 - 9 - 1 = 1 holds a dot, while "mysite.test" has an "y" there and is refused.
bool host_within(const std::string& host, const std::string& base) {
  if (base.empty()) return false;
  if (host == base) return true;
  return host.size() > base.size() && host.compare(host.size() - base.size(), base.size(), base) == 0 &&
         host[host.size() - base.size() - 1] == '.';
}

}  // namespace

std::string _machine_name() {
  std::array<char, 256> host{};
  // The length passed leaves out the last byte, which stays zero, so even a cut-off name is
  // terminated.
  if (::gethostname(host.data(), host.size() - 1) != 0) return {};
  return host.data();
}

std::string _wt_repause_msg(const std::string& label) {
  return label + " still shows its sign-in page. Finish signing in using the open browser, then Retry.";
}

// The message and the alert id are built from the members, since the parameters have been moved
// from by then; label, phase and agent_key must therefore stay declared ahead of them. Phase 2
// with key "gemini" gives "phase2_login_required_gemini".
WorkTabLoginPause::WorkTabLoginPause(cdp::PagePtr page_, std::string agent_key_, int phase_,
                                     std::string label_, std::string work_url_)
    : page(std::move(page_)),
      agent_key(std::move(agent_key_)),
      phase(phase_),
      label(std::move(label_)),
      work_url(std::move(work_url_)),
      _wt_login_msg(label + " is signed out. Sign in using the open browser window — the run resumes "
                            "automatically once you're back in — or Skip " +
                    label + "."),
      _wt_alert_id("phase" + std::to_string(phase) + "_login_required_" + agent_key) {}

// Runs for the first card and again after a Retry that did not help. The alert id stays the same,
// and the decision id kept from the previous call is handed back to the emitter.
void WorkTabLoginPause::_card_and_pause(const std::string& message) {
  cloud::emit_event("agent_progress", Record(phase), agent_key,
                    Record{{"status", "needs_login"},
                           {"progress", label + ": login required ✗ (work-page check)"}});

  Record actions = Record::array();
  for (auto& b : _alert_actions_for("login_required", phase, agent_key)) actions.push_back(std::move(b));
  DecisionArgs d;
  d.intent = "login_required";
  d.event_name = "login_required";
  d.phase = phase;
  d.facts = Record{{"title", message}, {"details", ""}};
  d.actions = std::move(actions);
  d.alert_id = _wt_alert_id;
  d.decision_id = _wt_decision_id;
  Record extra = Record::object();
  extra["platforms"] = one(agent_key);
  extra["platformLabels"] = one(label);
  extra["machineName"] = _machine_name();
  extra["attempt"] = 1;
  extra["message"] = message;
  d.extra = std::move(extra);
  _wt_decision_id = emit_decision(std::move(d));

  // The target is set before the pause is requested, so whoever sees the pause can already tell
  // which agent it concerns.
  _controls.pause_target_agent.set(agent_key);
  _controls.request_pause("login_required");
  cloud::emit_event("pipeline_paused", Record(phase), {}, Record{{"reason", "login_required"}});

  Record payload = Record::object();
  payload["kind"] = "login_required";
  payload["phase"] = phase;
  payload["agent"] = agent_key;
  payload["platforms"] = one(agent_key);
  payload["platformLabels"] = one(label);
  payload["machineName"] = _machine_name();
  payload["attempt"] = 1;
  payload["message"] = message;
  payload["alert_id"] = _wt_alert_id;
  // Stored last, once card and pause are up; the skip, success and timeout ends each clear it
  // again.
  cloud::_persist_pending_decision(payload);
}

// One clear look is not enough, as a page in the middle of a redirect may briefly show no wall. A
// closed tab proves nothing and gives false, and is tested again after the wait because it may
// close meanwhile.
asio::awaitable<bool> WorkTabLoginPause::_wall_settled_gone() {
  if (!page || page->is_closed()) co_return false;
  auto first = co_await _page_shows_login_wall(page);
  if (first) co_return false;
  co_await core::wait_clock().sleep(kSettle);
  if (page->is_closed()) co_return false;
  auto second = co_await _page_shows_login_wall(page);
  co_return !second.has_value();
}

asio::awaitable<bool> WorkTabLoginPause::_confirm_on_work_page() {
  std::string failure;
  bool failed = false;
  try {
    if (!page) throw std::runtime_error("no tab");
    co_await page->goto_(work_url, "domcontentloaded", kLoadTimeout);
    co_await core::wait_clock().sleep(kAfterLoad);
  } catch (const std::exception& e) {
    // A cancellation must leave here, or it would be taken for a failed reload and the pause would
    // carry on.
    core::rethrow_if_cancelled();
    failed = true;
    failure = e.what();
  }
  if (failed)
    core::log("[" + label + "] login-pause reload failed (" + failure + ") — probing in place", "WARN");
  // A failed load does not decide the answer: the tab is judged by whatever it shows now.
  co_return co_await _wall_settled_gone();
}

// Also drops the timeout mark that an earlier unanswered pause may have left for this agent.
void WorkTabLoginPause::_restore_trust() {
  _controls.cookie_trust_broken.erase(agent_key);
  _controls.login_pause_timeout_agents.erase(agent_key);
  cloud::_clear_pending_decision();
  cloud::emit_event("agent_progress", Record(phase), agent_key,
                    Record{{"status", "verified"},
                           {"progress", label + ": sign-in confirmed on the work page ✓"}});
}

// An address without a readable host counts as not being on the work host, so the poll loop keeps
// waiting and does not touch the tab.
bool WorkTabLoginPause::_on_work_host() const {
  if (!page || page->is_closed()) return false;
  auto here = core::url_hostname(page->url());
  auto work = core::url_hostname(work_url);
  if (!here || !work) return false;
  return host_within(core::to_lower_ascii(*here), core::to_lower_ascii(*work));
}

asio::awaitable<std::string> _work_tab_login_pause(cdp::PagePtr page, std::string agent_key,
                                                   int phase, std::string label, std::string work_url) {
  // From here on use the members of s: apart from phase, the parameters have been moved from.
  WorkTabLoginPause s(std::move(page), std::move(agent_key), phase, std::move(label), std::move(work_url));
  // The card's Retry is its own: the phase budget leaves it alone.
  AwaitingUser awaiting(_controls);
  s._card_and_pause(s._wt_login_msg);
  // At the terminal with no key to come, the pause takes its unanswered end at once, as every
  // card does there; input that ends during it ends it so too.
  const PauseWithItsOwnEnd own_end;
  bool unanswerable = false;

  // Each pass uses up a round, a failed Retry included, so re-pausing does not restart the limit.
  // Time spent confirming comes on top of the counted seconds.
  for (int poll = 0; poll < _WORK_TAB_LOGIN_MAX_LOOPS; ++poll) {
    if (!_no_key_can_come()) co_await core::sleep_for(kPoll, core::_cli_mode ? &_cli_keys_closed() : nullptr);
    if ((unanswerable = _no_answer_can_come(s._wt_login_msg))) break;

    // The run's end announces the stop (once, and never an update's) and ends the card.
    if (_controls.is_stop()) {
      core::log("[" + s.label + "] stop heard during login_required");
      co_return "stop";
    }
    // Tested ahead of Retry, so a skip wins when both are waiting.
    if (_controls.skipped_agents.contains(s.agent_key)) {
      cloud::_clear_pending_decision();
      _controls.end_card_pause();
      emit_resumed(phase, "agent_skipped");
      co_return "skipped";
    }
    // The card's Retry, whatever else holds the pause (the user's Pause stays for the run's
    // next pause check), or the pause released by something else that lets the run go on.
    const bool retry = _controls.consume_retry_phase(Record(phase));
    if (retry || !_controls.is_pause()) {
      _controls.retry_init_verify = false;
      emit_resumed(phase, "retry");
      const bool confirmed = co_await s._confirm_on_work_page();
      if (confirmed) {
        // A skip may have come while the page was being confirmed; the next round then handles it
        // instead of trust being restored.
        if (_controls.skipped_agents.contains(s.agent_key)) continue;
        core::log("[" + s.label + "] sign-in confirmed after Retry ✓");
        s._restore_trust();
        co_return "ok";
      }
      core::log("[" + s.label + "] Retry tapped but the sign-in page is still showing — re-pausing", "WARN");
      // The pause may already have been released, so it is requested anew together with the card.
      s._card_and_pause(_wt_repause_msg(s.label));
      continue;
    }
    // Still paused. Only the work platform's own pages can show that the wall is gone: on
    // another host (a sign-in provider the fragments do not know) the sign-in is under way,
    // and sending the tab back to the work page would break it.
    if (!s._on_work_host()) continue;
    const bool gone = co_await s._wall_settled_gone();
    // The tab may have moved to a sign-in provider during the settle wait, and confirming would
    // navigate it away.
    if (!gone || !s._on_work_host()) continue;
    const bool confirmed = co_await s._confirm_on_work_page();
    // Unlike a failed Retry, this raises no new card: the first one and its pause are still
    // standing.
    if (!confirmed) continue;
    if (_controls.skipped_agents.contains(s.agent_key)) continue;
    core::log("[" + s.label + "] sign-in auto-detected on the work tab ✓");
    s._restore_trust();
    // Nobody pressed anything on this path, so the card's pause has to be ended here.
    _controls.end_card_pause();
    emit_resumed(phase, "login_cleared");
    co_return "ok";
  }

  if (unanswerable)
    core::log("[" + s.label + "] login_required: no answer can come — skipping " + s.label, "WARN");
  else
    core::log("[" + s.label + "] login_required timed out (" + std::to_string(_WORK_TAB_LOGIN_MAX_LOOPS * 5) +
                  "s) — skipping " + s.label,
              "WARN");
  // Both unanswered ends share this code and its timeout reason. The skip is recorded before the
  // pause ends, so whatever resumes finds the agent already skipped.
  _controls.skipped_agents.add(s.agent_key);
  _controls.auto_skip_reasons.set(s.agent_key, "login_required_timeout");
  _controls.login_pause_timeout_agents.insert(s.agent_key);
  cloud::_clear_pending_decision();
  cloud::emit_event("agent_skipped", Record(phase), s.agent_key, Record{{"reason", "login_required_timeout"}});
  emit_resumed(phase, "login_required_timeout");
  _controls.end_card_pause();
  co_return "skipped";
}

}  // namespace zv::control
