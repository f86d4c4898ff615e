/*
 * Turns a catalogue intent or explicit copy into a decision card, registers the card and sends it
 * out as an event. Three shared tables hold the state: armed deadlines, live ids, and the agent
 * behind each live id. `emit_decision` does its refusals first, then retires the agent's earlier
 * cards, and only then adds the new one, so a refused card leaves the tables as they were.
 * `_disarm_registry` clears the same tables for one agent or for all, and `_init_decision_cards`
 * puts it and the failure cards behind hooks.
 */
#include "control/decisions.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "control/alert_copy.hpp"
#include "control/card_hooks.hpp"
#include "control/failure_cards.hpp"
#include "control/cards.hpp"
#include "core/log_text.hpp"
#include "core/text.hpp"

namespace zv::control {

// A card with an armed deadline has its id in all three tables; a card without one is only in the
// two below. Whatever removes an id here has to remove it there too.
Record _pending_decisions = Record::object();
std::set<std::string> _active_decisions;
std::map<std::string, std::optional<std::string>> _active_decision_agents;

namespace {

// Retires one agent's armed entries and live ids; `keep` (this card's own id) stays live.
void retire_agent(const std::string& key, const std::string* keep) {
  // Ids are collected first and erased in a second loop, since erasing from a container while
  // iterating over it would invalidate the iterator.
  std::vector<std::string> armed;
  for (const auto& [id, entry] : _pending_decisions.items()) {
    const Record& a = entry["agent"];
    if (a.is_string() && a.get<std::string>() == key) armed.push_back(id);
  }
  // This pass does not look at `keep`: a card emitted again under its old id loses its old
  // deadline here, and `emit_decision` then makes the id live again.
  for (const auto& id : armed) {
    _pending_decisions.erase(id);
    _active_decisions.erase(id);
  }
  std::vector<std::string> live;
  for (const auto& [id, agent] : _active_decision_agents) {
    // Run-level cards are stored without an agent and so never match. With a null `keep`, the
    // agent's newest card goes as well.
    if (agent && *agent == key && (!keep || id != *keep)) live.push_back(id);
  }
  for (const auto& id : live) {
    _active_decisions.erase(id);
    _active_decision_agents.erase(id);
  }
}

Record text_or_null(const std::optional<std::string>& s) { return s ? Record(*s) : Record(); }

}  // namespace

std::string emit_decision(DecisionArgs a) {
  // 1. Catalogue expansion; what the caller passed always wins.
  const AlertIntent* entry = nullptr;
  if (a.intent) {
    entry = &alert_intent(*a.intent);
    if (!a.recoverability) a.recoverability = std::string(entry->cls);
    // Only null asks for the catalogue's buttons; an empty array from the caller is kept as it is.
    if (a.actions.is_null()) {
      std::optional<std::string_view> agent;
      if (a.agent) agent = *a.agent;
      a.actions = Record::array();
      for (auto& b : _alert_actions_for(*a.intent, a.phase, agent)) a.actions.push_back(std::move(b));
    }
    if (!a.title) {
      auto [title, details] = _render_alert(*a.intent, a.facts.is_null() ? nullptr : &a.facts);
      a.title = std::move(title);
      // Catalogue details come only together with the catalogue title. A caller that passes its
      // own title and empty details gets a card with empty details.
      if (!a.details || a.details->empty()) a.details = std::move(details);
    }
  }
  // 2. Validation.
  if (a.actions.is_null() || !a.recoverability || !a.title)
    throw DecisionError(
        "emit_decision needs either intent= or explicit title/actions/recoverability");
  // 3. Decision id: a given one is never replaced.
  const std::string did =
      (a.decision_id && !a.decision_id->empty()) ? *a.decision_id : _new_decision_id();
  // 4. Deadline guard.
  const std::string& rec = *a.recoverability;
  // Tested after the catalogue step, so a class taken from the intent is held to the same rule as
  // one the caller passed.
  if (!a.auto_skip_deadline.is_null() && (rec == "blocker" || rec == "infra"))
    throw DecisionError(fmt::format(
        "auto_skip_deadline armed on a {} card (alert_id={}) — blocker/infra never auto-fire",
        core::quoted_form(rec), core::quoted_form(a.alert_id)));
  // 5. Agent key.
  std::optional<std::string> key;
  // The tables hold the lower-cased key because `retire_agent` compares exactly; the event below
  // still carries the agent as the caller wrote it.
  if (a.agent) key = core::to_lower_ascii(*a.agent);
  // 6. A newer card for an agent retires that agent's older cards.
  if (key && !key->empty()) retire_agent(*key, &did);
  // 7. Arm.
  if (!a.auto_skip_deadline.is_null() && a.arm_registry) {
    // Arming has to follow the retirement above, which would otherwise erase this entry when the
    // id is the card's own.
    Record e = Record::object();
    e["phase"] = a.phase ? Record(*a.phase) : Record();
    e["agent"] = text_or_null(key);
    e["alert_id"] = a.alert_id;
    e["deadline"] = a.auto_skip_deadline;
    e["recoverability"] = rec;
    _pending_decisions[did] = std::move(e);
  }
  // 8. Live.
  _active_decisions.insert(did);
  _active_decision_agents[did] = key;
  // 9. The event's data: the caller's further keywords first, in their order.
  Record data = a.extra.is_object() ? a.extra : Record::object();
  if (!a.mirror.is_null()) data["suppress_generic_mirror"] = true;
  // These assignments come after the extras, so the emitter's value replaces an extra of the same
  // name. `intent` and `auto_skip_deadline` are written only when given; without them, an extra of
  // that name stays.
  data["error"] = *a.title;
  data["details"] = text_or_null(a.details);
  data["actions"] = a.actions;
  data["dismissible"] = a.dismissible;
  data["alert_id"] = a.alert_id;
  data["recoverability"] = rec;
  data["decision_id"] = did;
  if (a.intent) data["intent"] = *a.intent;
  if (!a.auto_skip_deadline.is_null()) data["auto_skip_deadline"] = a.auto_skip_deadline;
  // 10. Emit.
  std::optional<Record> phase;
  if (a.phase) phase = Record(*a.phase);
  // The id is already registered as live when the event goes out.
  cloud::emit_event(a.event_name, phase, a.agent.value_or(std::string()), std::move(data));
  // 11. The caller's own durable copy.
  if (!a.mirror.is_null()) cloud::_persist_pending_decision(a.mirror);
  // 12. The AI copy upgrade of the flagged intents.
  if (entry && !a._ai_upgraded && entry->ai_upgrade && _alert_ai_copy_enabled()) {
    // A card that comes in with `_ai_upgraded` set starts no further upgrade. The request carries
    // the same decision id and the title, details and buttons as they were just emitted.
    _spawn_alert_copy_upgrade(UpgradeRequest{.decision_id = did,
                                             .alert_id = a.alert_id,
                                             .intent = *a.intent,
                                             .phase = a.phase,
                                             .agent = a.agent,
                                             .base_title = *a.title,
                                             .base_details = a.details.value_or(std::string()),
                                             .facts = a.facts,
                                             .actions = a.actions});
  }
  // 13.
  return did;
}

void _disarm_registry(const std::string& agent_or_all) {
  try {
    if (agent_or_all == "__all__") {
      for (const auto& [id, entry] : _pending_decisions.items()) _active_decisions.erase(id);
      _pending_decisions.clear();
      _active_decisions.clear();
      _active_decision_agents.clear();
      return;
    }
    const std::string key = core::to_lower_ascii(agent_or_all);
    if (key.empty()) return;
    retire_agent(key, nullptr);
  } catch (...) {
  }
}

void _init_decision_cards() {
  // set_emitter_hooks replaces the whole table: keep what other owners installed.
  auto hooks = cloud::emitter_hooks();
  hooks.disarm_registry = [](const std::string& agent) { _disarm_registry(agent); };
  cloud::set_emitter_hooks(std::move(hooks));
  // The blocker cards the computer-use loop raises.
  set_card_hooks(CardHooks{
      .fail_agent =
          [](const std::string& agent, const std::string& title, const std::string& details,
             const std::string& recoverability) {
            // An empty recoverability means "not given" and leaves the default of the arguments in
            // place.
            FailAgentArgs args{.details = details};
            if (!recoverability.empty()) args.recoverability = recoverability;
            fail_agent(agent, title, std::move(args));
          },
      .fail_phase =
          [](int phase, const std::string& title, const std::string& details,
             const std::string& recoverability, const std::string& alert_id) {
            FailPhaseArgs args{.title = title, .details = details};
            if (!recoverability.empty()) args.recoverability = recoverability;
            // `alert_id` is no parameter of `fail_phase`, so it travels as an extra and replaces
            // the default id, which for phase 2 would be "phase2_error".
            if (!alert_id.empty()) args.extra["alert_id"] = alert_id;
            fail_phase(phase, std::move(args));
          }});
}

}  // namespace zv::control
