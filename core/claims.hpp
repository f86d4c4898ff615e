// Worker claim locks and dead markers: the small JSON files in `queues` through which the
// workers of a device and the supervisor see each other. Every call goes to the disk; no
// state, no lock, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::core {

// A claim lock older than this never counts as live (its pid may have been reused).
inline constexpr std::int64_t _WORKER_LOCK_PID_REUSE_MAX_AGE_MS = 28'800'000;
// A dead marker counts only once it is at least this old.
inline constexpr std::int64_t DEAD_WORKER_MARKER_GRACE_MS = 60'000;

// queues/.worker.<n>.lock and queues/.worker.<n>.dead.
std::filesystem::path _worker_lock_path(long long worker_id);
std::filesystem::path _worker_dead_marker_path(long long worker_id);

// Write to a temporary sibling and rename over the target; never throw (a failure is
// logged at DEBUG and leaves the previous file as it was).
void _write_worker_lock(long long worker_id, const std::string& research_id,
                        const std::string& run_id);
void _write_worker_dead_marker(long long worker_id, std::optional<long long> pid = std::nullopt,
                               long long crash_count = 0);

// Remove the file when it exists; never throw, log nothing.
void _delete_worker_lock(long long worker_id);
void _clear_worker_dead_marker(long long worker_id);

// Worker numbers (2 up to the configured worker count) whose dead marker is at least
// DEAD_WORKER_MARKER_GRACE_MS old.
std::set<long long> _read_dead_worker_ids();

// Claim records {worker_id, pid, research_id, started_at} of live claims on `research_id` (""
// matches any research) by any process but this one: only a lock of `exclude_worker_id` that
// names this process's pid is left out, so a live lock of another process of the same worker
// id counts.
std::vector<Record> _scan_sibling_locks_for_research(const std::string& research_id,
                                                     long long exclude_worker_id);

// The `run_id` of every live claim lock, this worker's own included: the run folders that
// some worker of the device is running now.
std::set<std::string> _live_claim_run_ids();

// The `research_id` of a live claim lock whose `run_id` is `run_id` (this worker's own included),
// or nothing when no live lock names that run.
std::optional<std::string> _live_claim_research_of(const std::string& run_id);

// Whether the claim lock at `path`, read as `rec`, stands for a live worker's run: this
// process's own; else as its slot's serving claim answers (this process's own slot, held here:
// a lock naming another process is a dead run's, and is removed; another slot: live while its
// claim is held, dead once it is free); only when the claim cannot tell, while its pid exists
// and it is younger than _WORKER_LOCK_PID_REUSE_MAX_AGE_MS at `now` (epoch ms).
bool _worker_lock_is_live(const std::filesystem::path& path, const Record& rec, std::int64_t now);

// Whether a process with this id exists now (a refusal for lack of permission counts as alive).
bool _pid_exists(long long pid);

// Where `_read_dead_worker_ids` takes the device's worker count from: the device
// configuration's `load_worker_count` unless another reader is set. Null restores it.
void set_worker_count_reader(std::function<long long()> reader);

}  // namespace zv::core
