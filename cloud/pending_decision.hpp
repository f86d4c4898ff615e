// The durable copy of the open decision card on the research document (`pendingDecision`),
// and the process's memory of which card it last wrote.
#pragma once

#include <optional>
#include <string>

#include "core/record.hpp"

namespace zv::cloud {

// The card this process last persisted; touched on the event loop only.
extern bool _pending_decision_active;
extern std::optional<std::string> _pending_decision_agent;
extern std::optional<Record> _pending_decision_did;
extern std::optional<int> _pending_decision_phase;  // the payload's phase, when it names one

// Writes {pendingDecision: payload} to the current run's document (queued on the ordered
// status writer, so a later clear lands after it) and sets the mirror. Never throws.
void _persist_pending_decision(const Record& payload);

// Removes `pendingDecision` unless `agent` is given and the mirrored card belongs to another
// agent; an agent's auto-skip deadlines are disarmed either way. Never throws.
void _clear_pending_decision(const std::optional<std::string>& agent = std::nullopt);

// Removes the live card's `pendingDecision` when it is a card of `phase` (or names no phase):
// the card's answer was taken, or its phase is over. A card of another phase, or none live in
// this process, is left as it is. Never throws.
void _clear_pending_decision_of_phase(int phase);

}  // namespace zv::cloud
