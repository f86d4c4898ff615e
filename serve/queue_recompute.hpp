// The device-wide recompute of queue positions: every unclaimed start request of the device
// queue gets its place, the request ahead, the counts ahead by submitter and its expected
// start written to its research document, and the device document's `queueOwners` lists this
// worker's waiting jobs and then those requests. One pass at a time per process; a trigger
// while one runs is dropped. Blocking: never on the event loop.
#pragma once

#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::serve {

// The owner entries of the jobs waiting on this worker's job queue, positions 1 to N in queue
// order (jobs without uid or research id get none); empty on a device with more than one
// worker, without a job queue or when it cannot be read. Never throws.
std::vector<Record> _local_pending_owner_entries();

// One pass unless another one holds `_ETA_RECOMPUTE_LOCK` (then nothing at all).
void _recompute_deferred_queue_positions();
// The pass itself, while the caller holds the lock.
void _recompute_deferred_queue_positions_locked();

// One research-document update of a batch: `users/{uid}/researches/{research_id}` with `patch`.
struct ResearchPatch {
  std::string uid;
  std::string research_id;
  Record patch;
};

// Writes `chunk` as one batch of updates (each patch through `_be_payload`) through the
// healing wrapper, labelled `what`. When the batch fails, logs `fail_line` + the error at
// WARN; when it failed because a research document no longer exists, then writes the updates
// one by one and skips each missing document with a DEBUG line (`tag` leads it), so one
// deleted research does not hold back the others. Never throws.
void _commit_research_patches(const std::vector<ResearchPatch>& chunk, const std::string& what,
                              const std::string& fail_line, const std::string& tag);

}  // namespace zv::serve
