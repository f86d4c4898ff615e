// The worker's queue snapshot in `queues`: the job it runs, the jobs waiting (the one held at
// the gate first) and the gate's record of the previous run, rewritten in full whenever the
// local line changes, so that a restarted worker loses neither its jobs nor its gate.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/record.hpp"

namespace zv::serve {

// "_pending_queue.json" for worker 1, "_pending_queue_worker_<n>.json" for the others.
std::filesystem::path pending_queue_path_for(long long worker_id);

// Writes the snapshot (the running job, the waiting and the held ones, the gate) through a
// temporary sibling of its own and a rename, under the one lock of every snapshot write; true
// when it is in place.
// A failure logs at WARN, and with a current job that has its ids (and a client) marks its
// research "paused_backend_restart_failed" unless `surface_failure` is false (the job worker's
// pick-up: the run goes on in this process and its end writes the snapshot again). Never throws.
bool _persist_pending_queue(const std::optional<Record>& current_job = std::nullopt, bool surface_failure = true);

// The jobs the previous process left in the snapshot (its run and its waiting jobs), read at the
// start-up before anything of this process can write the file: every write keeps them, after
// this process's own, until the start-up's restore has taken them over.
void _carry_snapshot_jobs(std::vector<Record> jobs);
std::vector<Record> _carried_snapshot_jobs();
void _end_snapshot_carry();

namespace detail {
// The path fixed at set-up (`pending_queue_path_for(WORKER_ID)` until then).
std::filesystem::path pending_queue_path();
void set_pending_queue_path(std::filesystem::path path);
// Puts `snap` in place at `path` under the snapshot writers' lock (throws on failure).
void write_snapshot_file(const std::filesystem::path& path, const Record& snap);
}  // namespace detail

}  // namespace zv::serve
