/*
 * Keeps the open decision card in two places: the `pendingDecision` field of the current run's
 * document, and four process variables that mirror it. Persisting queues the field write and then
 * fills the mirror. Clearing consults the mirror first, to see whether the card belongs to the
 * agent or phase being cleared, and only then queues the field's deletion. The mirror tells what
 * was queued, not what the store accepted, since the result of the queued write is dropped.
 */
#include "cloud/pending_decision.hpp"

#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/text.hpp"

namespace zv::cloud {

bool _pending_decision_active = false;
std::optional<std::string> _pending_decision_agent;
std::optional<Record> _pending_decision_did;
std::optional<int> _pending_decision_phase;

namespace {

// The field write on the current run's document, in order with the other status writes.
void queue_research_update(Record updates) {
  // The identity is taken now and captured by value, so a write that runs after the process has
  // moved to another run still reaches the run it was queued for.
  auto id = current_run_identity();
  if (!id.set()) return;
  status_writer().post([id, updates = std::move(updates)] {
    (void)_update_research_doc(id.uid, id.research_id, updates);
  });
}

// For log lines only: a missing or null member gives "None", a string goes unquoted, true gives
// "True" and the number 2 gives "2".
std::string shown(const Record& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key) || payload[key].is_null()) return "None";
  const Record& v = payload[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return core::dumps(v);
}

}  // namespace

void _persist_pending_decision(const Record& payload) {
  try {
    // Queued before the mirror changes: if this throws, the mirror still describes the previous
    // card.
    queue_research_update(Record{{research_field::pendingDecision, payload}});
    _pending_decision_active = true;
    _pending_decision_agent.reset();
    if (payload.is_object() && payload.contains("agent") && payload["agent"].is_string()) {
      // Lower-cased here and in `_clear_pending_decision`, so the comparison there ignores case.
      auto a = core::to_lower_ascii(payload["agent"].get<std::string>());
      if (!a.empty()) _pending_decision_agent = a;
    }
    _pending_decision_did.reset();
    if (payload.is_object() && payload.contains("decision_id") && !payload["decision_id"].is_null())
      _pending_decision_did = payload["decision_id"];
    // Reset first, so that a payload without an integer phase does not inherit the previous
    // card's.
    _pending_decision_phase.reset();
    if (payload.is_object() && payload.contains("phase") && payload["phase"].is_number_integer())
      _pending_decision_phase = payload["phase"].get<int>();
    core::log("[pending-decision] persisted kind=" + shown(payload, "kind") +
              " phase=" + shown(payload, "phase") + " agent=" + shown(payload, "agent") +
              " alert_id=" + shown(payload, "alert_id"));
  } catch (const std::exception& e) {
    core::log(std::string("[pending-decision] persist failed (non-fatal): ") + e.what(), "DEBUG");
  }
}

void _clear_pending_decision(const std::optional<std::string>& agent) {
  std::optional<std::string> a;
  if (agent && !agent->empty()) a = core::to_lower_ascii(*agent);
  if (a) {
    try {
      // Done before the ownership test, so the deadlines go even when the card stays; a failure
      // here must not stop the clear.
      emitter_hooks_disarm_registry(*a);
    } catch (...) {
    }
    // A mirrored card that names no agent does not match this test and is removed for whichever
    // agent asks.
    if (_pending_decision_active && _pending_decision_agent && *_pending_decision_agent != *a) {
      core::log("[pending-decision] keep — " + *a + " skip/retry but live mirror targets " +
                    *_pending_decision_agent,
                "DEBUG");
      return;
    }
  }
  try {
    Record updates = Record::object();
    updates[research_field::pendingDecision] = firebase::DELETE_FIELD;
    // Queued even with no live mirror, which also removes a card that an earlier process left in
    // the document.
    queue_research_update(std::move(updates));
    if (_pending_decision_active) {
      core::log("[pending-decision] cleared (decision resolved)");
      _pending_decision_active = false;
    }
    _pending_decision_agent.reset();
    _pending_decision_did.reset();
    _pending_decision_phase.reset();
  } catch (const std::exception& e) {
    core::log(std::string("[pending-decision] clear failed (non-fatal): ") + e.what(), "DEBUG");
  }
}

void _clear_pending_decision_of_phase(int phase) {
  if (!_pending_decision_active) return;
  // With phase 2 mirrored, a call for 3 returns here; with no phase mirrored, the call goes on to
  // clear.
  if (_pending_decision_phase && *_pending_decision_phase != phase) return;
  _clear_pending_decision();
}

}  // namespace zv::cloud
