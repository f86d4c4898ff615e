// The serving claim of a worker slot: one `--serve` process per slot. The worker holds an
// exclusive flock on the file beside the slot's browser profile (`browser-profile.serving`,
// `browser-profile-<n>.serving`) for its whole life, close-on-exec so that no Chrome or other
// child keeps it, and the kernel lets go of it when the process ends, killed or not. The file
// names its holder's pid. It is a lock of its own: the claim a terminal run takes on the slot
// (the `.slot` file) stands beside it.
#pragma once

#include <filesystem>
#include <optional>

namespace zv::core {

// How a `--serve` refused for its slot begins its one line on stderr; the supervisor reads it
// in the worker's log as it reads a taken port.
inline constexpr const char* kSlotServedLine = "[serve] slot taken: ";

std::filesystem::path _serving_claim_path(long long worker_id);

struct ServingClaimOutcome {
  enum class State { held, refused, no_lock };
  State state = State::no_lock;
  // refused: the pid of the process that serves the slot, 0 when the file does not name a live
  // one. no_lock: the errno of the step that failed (0 when the folder could not be made).
  long long holder_pid = 0;
  int error = 0;
};

// Takes `worker_id`'s serving claim for the rest of the process, without waiting. Refused only
// when another process holds it; no lock when the file cannot be made or the file system gives
// no lock. Taking it again in the process that holds it answers held. Logs nothing, writes
// nothing but the claim's file.
ServingClaimOutcome _take_serving_claim(long long worker_id);

// The pid of the process that serves `worker_id`'s slot now (this process's own when it holds
// the claim; 0 when a holder stands but its file names no live process), or nothing when no
// process holds the claim. Only looks: a claim free at the look is let go of at once.
std::optional<long long> _serving_claim_holder(long long worker_id);

// Whether a live process serves `worker_id`'s slot, as its serving claim answers: held (this
// process or another holds the claim), free (the claim's file stands and nobody holds it,
// whatever pid it names), or cannot tell (no claim file, as an older program leaves none; a
// file system that gives no lock; any other error). Only looks, as _serving_claim_holder does.
enum class SlotServing { held, free, cannot_tell };
SlotServing _slot_serving(long long worker_id);

// Whether this process holds `worker_id`'s serving claim.
bool _holds_serving_claim(long long worker_id);

}  // namespace zv::core
