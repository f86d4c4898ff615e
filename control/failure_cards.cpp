/*
 * Raises the cards for a failed phase or a failed agent and records the failure once the card is
 * out. `fail_phase` fills the gaps in what the caller gave, lays the extras over a card record,
 * and sorts that record into the arguments of `emit_decision`. `fail_agent` goes there more
 * directly, with one of two fixed intents and the copy passed as facts. In both, an exception from
 * the emitter leaves the terminal status unwritten. `fail_agent` also stamps the time of its card,
 * which `_agent_error_recently_carded` compares with the clock later.
 */
#include "control/failure_cards.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include "cloud/terminal_status.hpp"
#include "control/cards.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/login_marker.hpp"
#include "core/state.hpp"

namespace zv::control {

const std::pair<std::string_view, std::string_view> _GEMINI_CANT_START = {
    "Gemini couldn't start Deep Research",
    "Gemini didn't begin its research — likely a platform-side glitch. Retry to try again, or "
    "Skip to continue without it."};

namespace {

// The parameters of fail_phase: as keys of its extras they are refused.
const std::set<std::string, std::less<>> kFailPhaseParams = {
    "phase",  "title",   "details", "agent",  "can_retry",      "error",       "reason",
    "actions", "mark_phase_errored", "mark_run_errored", "intent", "recoverability", "decision_id"};

// The card keys that go to named parameters of the emitter rather than into the event data.
const std::set<std::string, std::less<>> kCardKeys = {"error",      "details",  "actions",
                                                      "dismissible", "alert_id", "agent"};

// A missing key and a null both give no value, while an empty string is returned as a value.
// Anything else becomes its JSON text, so the number 5 gives "5".
std::optional<std::string> text_entry(const Record& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : core::dumps(*it);
}

// A negative phase counts as not given. With -1 passed and phase 3 live the result is 3; with
// nothing passed and a negative live phase it is 2.
int effective_phase(std::optional<int> phase) {
  if (phase && *phase >= 0) return *phase;
  const int live = _runtime.phase.load();
  if (live >= 0) return live;
  return 2;
}

}  // namespace

void fail_phase(int phase, FailPhaseArgs a) {
  if (!a.extra.is_object()) a.extra = Record::object();
  // Runs before anything is registered or emitted, so a refused key has no side effect. "title"
  // among the extras throws, for example, while "alert_id" passes.
  for (const auto& [key, value] : a.extra.items()) {
    if (kFailPhaseParams.count(key))
      throw std::invalid_argument(fmt::format("fail_phase: '{}' is a parameter, not an extra", key));
  }
  // 1. Legacy mapping.
  if (a.title && a.title->empty() && a.error && !a.error->empty()) a.title = a.error;
  // Empty details with the reason "no reply" become "no reply"; details that already have text
  // stay.
  if (a.details && a.details->empty() && a.reason && !a.reason->empty()) a.details = a.reason;
  // 2. A phase the run has not reached gets a quiet card and no errored tile.
  try {
    const int current = _runtime.phase.load();
    // If phase 3 fails while phase 1 is current, the mark is cleared. That adds `quiet` to the
    // card and also skips the errored status written after the emit.
    if (a.mark_phase_errored && phase > current) {
      core::log(fmt::format("[fail_phase] phase {} hasn't started (current={}) — demoting to "
                            "quiet card (no errored tile)",
                            phase, current));
      a.mark_phase_errored = false;
    }
  } catch (...) {
  }
  // 3. Buttons.
  if (a.actions.is_null()) {
    // This fallback intent only chooses the buttons. The card's own intent stays unset when the
    // caller gave none, so the event names none either.
    const std::string intent =
        a.intent ? *a.intent : (a.can_retry ? "phase_error" : "phase_error_noretry");
    std::optional<std::string_view> agent;
    if (a.agent) agent = *a.agent;
    a.actions = Record::array();
    for (auto& b : _alert_actions_for(intent, phase, agent)) a.actions.push_back(std::move(b));
  }
  // 4. Recoverability.
  if (!a.recoverability)
    a.recoverability = a.intent ? std::string(alert_intent(*a.intent).cls) : "recoverable";
  // 5. The card record, then the caller's extras over it.
  Record card = Record::object();
  // With a title, buttons and a recoverability all filled in by now, the card passes the emitter's
  // validation even without an intent.
  card["error"] = (a.title && !a.title->empty()) ? *a.title : std::string("phase error");
  card["details"] = a.details ? Record(*a.details) : Record();
  card["actions"] = a.actions;
  card["dismissible"] = true;
  // The default id depends on the phase alone, so two failures of phase 1 both get "phase1_error"
  // unless an extra replaces it.
  card["alert_id"] = "phase" + std::to_string(phase) + "_error";
  if (a.agent && !a.agent->empty()) card["agent"] = *a.agent;
  if (!a.mark_phase_errored) card["quiet"] = true;
  // The later write wins, so an extra can replace `alert_id`, `dismissible` or `quiet`. It cannot
  // replace the error text, details, buttons or agent, whose keys were refused above.
  for (const auto& [key, value] : a.extra.items()) card[key] = value;
  // 6, 7. Emit; extras naming an emitter parameter reach it.
  DecisionArgs d;
  d.phase = phase;
  d.agent = text_entry(card, "agent");
  d.title = text_entry(card, "error").value_or(std::string("phase error"));
  d.details = text_entry(card, "details").value_or(std::string());
  d.actions = card["actions"];
  d.dismissible = card.contains("dismissible") ? card["dismissible"] : Record(true);
  d.alert_id = text_entry(card, "alert_id").value_or(std::string());
  d.recoverability = a.recoverability;
  d.intent = a.intent;
  d.decision_id = a.decision_id;
  // Sorts what is left of the record. A deadline has to reach its own field: left among the extras
  // it would appear in the event but be neither armed nor checked against the card's class. Keys
  // with no field, such as `quiet`, go into the event's data.
  for (const auto& [key, value] : card.items()) {
    if (kCardKeys.count(key)) continue;
    if (key == "auto_skip_deadline") {
      d.auto_skip_deadline = value;
    } else if (key == "event_name") {
      d.event_name = value.is_string() ? value.get<std::string>() : core::dumps(value);
    } else if (key == "mirror") {
      d.mirror = value;
    } else if (key == "facts") {
      d.facts = value;
    } else if (key == "arm_registry") {
      d.arm_registry = core::truthy(value);
    } else if (key == "_ai_upgraded") {
      d._ai_upgraded = core::truthy(value);
    } else {
      d.extra[key] = value;
    }
  }
  // What a phase decision wait of this phase waits on (the terminal answers it).
  _controls.last_phase_card =
      Record{{"phase", phase}, {"title", d.title.value_or("")}, {"actions", d.actions}};
  // Moves `d` away, so `last_phase_card` has to be filled before this call.
  emit_decision(std::move(d));
  // 8.
  if (a.mark_phase_errored) cloud::_write_phase_terminal_status(phase, "errored");
  // 9.
  if (a.mark_run_errored) {
    // The card is already out here, so a failure to set the flag is swallowed and does not reach
    // the caller.
    try {
      core::_QUEUE_STATE.set("_errored", true);
    } catch (...) {
    }
  }
}

void fail_agent(const std::string& agent_key, const std::string& title, FailAgentArgs a) {
  // 1. The login command is closing the browser: the failure is its doing.
  bool login_teardown = false;
  // If the check itself throws, the flag stays false and the card is raised as usual.
  try {
    login_teardown = core::_login_interrupt_active();
  } catch (...) {
  }
  if (login_teardown) {
    core::log("[" + agent_key + "] fail_agent suppressed — login command is closing the browser (" +
                  title + ")",
              "WARN");
    // Leaves before any effect: no card, no time stamp and no errored status for the agent.
    return;
  }
  // 2-4.
  const int phase = effective_phase(a.phase);
  DecisionArgs d;
  d.phase = phase;
  d.agent = agent_key;
  d.intent = a.skip_only ? "agent_failed_handsoff" : "agent_failed";
  // Title and details go in as facts and `d.title` stays unset, so the emitter renders both from
  // the catalogue entry of the intent.
  d.facts = Record{{"title", title}, {"details", a.details}, {"agent", agent_key}};
  // Takes the phase already resolved above, so the id and the card name the same phase even if the
  // live phase changes.
  d.alert_id = _agent_error_alert_id(agent_key, phase);
  // A skip-only card gets no deadline even when the caller passed one, so nothing is armed for it.
  d.auto_skip_deadline = a.skip_only ? Record() : a.auto_skip_deadline;
  d.recoverability = a.recoverability;
  d.arm_registry = a.arm_registry;
  emit_decision(std::move(d));
  // 5. The stamp, after the card is out.
  _AGENT_ERROR_CARD_TS[agent_key] = core::wait_clock().now();
  // 6. The agent's tile reads errored after a reload.
  cloud::_write_agent_terminal_status(agent_key, "errored");
}

// For "gemini" in phase 2 this gives "phase2_agent_gemini_error". The key goes in as passed, with
// no change of case.
std::string _agent_error_alert_id(const std::string& agent_key, std::optional<int> phase) {
  return "phase" + std::to_string(effective_phase(phase)) + "_agent_" + agent_key + "_error";
}

bool _agent_error_recently_carded(const std::string& agent_key, double within) {
  try {
    auto it = _AGENT_ERROR_CARD_TS.find(agent_key);
    if (it == _AGENT_ERROR_CARD_TS.end()) return false;
    // The stamp was taken from the same wait clock, so the two times can be subtracted. The limit
    // is exclusive: with `within` at 30, an age of 29.9 s is recent and one of 30 s is not.
    const std::chrono::duration<double> age = core::wait_clock().now() - it->second;
    return age.count() < within;
  } catch (...) {
    // A failed lookup reads the same as an agent that never had a card.
    return false;
  }
}

// Returns the title first, then the details. The title is the same in both cases; `rejected` only
// changes the details.
std::pair<std::string, std::string> _brief_send_fail_copy(const std::string& platform,
                                                          bool rejected) {
  std::string title = "Couldn't send the brief to " + platform;
  if (rejected)
    return {std::move(title),
            platform + " kept rejecting the brief upload. Retry to try again, or Skip it."};
  return {std::move(title), "We couldn't hand the research brief to " + platform +
                                ". Retry to try again, or Skip it."};
}

}  // namespace zv::control
