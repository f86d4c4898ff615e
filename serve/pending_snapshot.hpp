// The worker's queue snapshot in `queues`: the job it runs, the jobs waiting (the one held at
// the gate first) and the gate's record of the previous run, rewritten in full whenever the
// local line changes, so that a restarted worker loses neither its jobs nor its gate.
#pragma once

#include <filesystem>
#include <optional>

#include "core/record.hpp"

namespace zv::serve {

// "_pending_queue.json" for worker 1, "_pending_queue_worker_<n>.json" for the others.
std::filesystem::path pending_queue_path_for(long long worker_id);

// Writes the snapshot through its ".json.tmp" sibling and a rename; true when it is in place.
// A failure logs at WARN, and with a current job that has its ids (and a client) marks its
// research "paused_backend_restart_failed". Never throws.
bool _persist_pending_queue(const std::optional<Record>& current_job = std::nullopt);

namespace detail {
// The path fixed at set-up (`pending_queue_path_for(WORKER_ID)` until then).
std::filesystem::path pending_queue_path();
void set_pending_queue_path(std::filesystem::path path);
}  // namespace detail

}  // namespace zv::serve
