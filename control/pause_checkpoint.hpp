// The pause checkpoint: `checkpoint_pause.json` in the run folder holds what a resume needs to
// reopen the agents' conversations after the browser was closed for a pause. Written by the
// pause, read back and deleted by the resume; separate from the run checkpoint.
//
// A run folder that is empty means "no run folder": each function then does nothing. All
// three run to completion on the loop's thread.
#pragma once

#include <filesystem>
#include <optional>

#include "core/record.hpp"

namespace zv::control {

inline constexpr const char* PAUSE_CHECKPOINT_FILE = "checkpoint_pause.json";

// Writes the run-state snapshot, `timestamp` and `paused` (true), then `extra`'s fields (a
// new key goes last, a present one keeps its place and takes the new value). The text is made
// whole before the file is touched, so a value with no JSON form leaves an earlier file as it
// was. A failure to serialise or write is logged at WARN and not raised; a non-empty `extra`
// that is not an object raises.
void save_pause_checkpoint(const std::filesystem::path& queue_dir, const Record& extra = nullptr);

// The parsed file as it stands, or none: no run folder, no file, unreadable or not JSON.
// An error of the existence test other than a missing file reaches the caller.
std::optional<Record> load_pause_checkpoint(const std::filesystem::path& queue_dir);

// Deletes the file if it exists; a failed delete is ignored.
void clear_pause_checkpoint(const std::filesystem::path& queue_dir);

}  // namespace zv::control
