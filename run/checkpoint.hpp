// The run folder's `checkpoint.json` (what each completed phase produced) and the resume
// decision drawn from the folder's files. Both run synchronously on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/record.hpp"

namespace zv::run {

// Writes {last_completed_phase, timestamp (local ISO time), the caller's `fields` in their
// order (one named like the first two replaces it), then tier_escalation_history,
// agent_states and last_event_id from the run state when the caller passed none}. The file
// is replaced through a rename, so a kill mid-write leaves the previous checkpoint whole.
// A failure to serialise or write raises; a failing run-state snapshot is ignored. The
// checkpoint's timestamp.
std::string save_checkpoint(const std::filesystem::path& queue_dir, int phase,
                     const Record& fields = Record::object());

// The parsed checkpoint object, or none: missing, unreadable, not JSON or not an object.
std::optional<Record> load_checkpoint(const std::filesystem::path& queue_dir);

// (phase, description): where a resumed run starts, from the first rule the folder meets.
// Phase 3's output counts as done (4) only when the checkpoint names the audio file it
// recorded: an audio file in `podcasts/` alone may be a download that never reached Storage.
// An unreadable `delivery.json` is passed over; other file-system failures raise.
std::pair<int, std::string> detect_resume_phase(const std::filesystem::path& queue_dir);

// `status` of the folder's `delivery.json`; "" when it is missing, unreadable or has none.
std::string delivery_status(const std::filesystem::path& queue_dir);

}  // namespace zv::run
