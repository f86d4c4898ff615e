// The decision-card emitter: the one road by which a card with buttons reaches the web app,
// and the registries that say which cards are still live and which auto-skip deadlines are
// armed for the phase 2 poller's firer. Everything here runs on the event loop and takes no
// lock; nothing here awaits.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/record.hpp"

namespace zv::control {

// A card the emitter refuses to build (no intent and no explicit copy, or a deadline on a
// card that must never fire by itself).
struct DecisionError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The emitter's parameters with their defaults. Values that may be absent and are not texts
// are records: null means "not given".
struct DecisionArgs {
  std::optional<int> phase;   // required: the card's phase (0 to 3)
  std::string alert_id;       // required: chosen by the caller, qualified by phase
  std::optional<std::string> title;
  std::optional<std::string> details = std::string();
  Record actions = nullptr;   // a list of button records; null: from the catalogue
  std::optional<std::string> recoverability;
  std::optional<std::string> agent;
  Record dismissible = true;
  Record auto_skip_deadline = nullptr;  // epoch milliseconds; only its presence is tested
  std::optional<std::string> decision_id;
  std::optional<std::string> intent;
  Record facts = nullptr;     // template slots ("title", "details"); also for the AI copy
  std::string event_name = "pipeline_error";
  Record mirror = nullptr;    // the caller's own pendingDecision payload
  bool arm_registry = true;
  bool _ai_upgraded = false;
  // Further keywords, in the caller's order: they lead the event's data.
  Record extra = Record::object();
};

// Emits one card and registers it as live (and armed, with a deadline and `arm_registry`);
// returns its decision id. Raises DecisionError before anything is registered or emitted for
// a card without intent and copy, or with a deadline on a "blocker" or "infra" card; an
// intent outside the catalogue raises std::out_of_range.
std::string emit_decision(DecisionArgs args);

// Retires the armed deadlines and live ids of one agent's cards, or of every card with
// "__all__" (compared before any case change). An empty agent changes nothing. Never raises.
void _disarm_registry(const std::string& agent_or_all);

// Decision id -> armed auto-skip entry {"phase", "agent", "alert_id", "deadline",
// "recoverability"}, in arming order.
extern Record _pending_decisions;
// The decision ids of the live cards.
extern std::set<std::string> _active_decisions;
// Decision id -> the lower-cased agent of a live card (none for a run-level card).
extern std::map<std::string, std::optional<std::string>> _active_decision_agents;

// Load step: `_disarm_registry` as the emitter's `disarm_registry` hook, and `fail_agent` and
// `fail_phase` behind the card hooks that the layers below call.
void _init_decision_cards();

}  // namespace zv::control
