// One worker process from its start to its end (`--serve`): the local API, the sweep of old run
// folders, the job queue and its hooks, the Firestore connection, the gate between runs, the
// job worker and the background loops; with Firestore also the boot clean-up on the device
// document, the recovery of interrupted runs, the queue snapshot put back and the
// device-command listener; then the console banner and serving on 127.0.0.1 until Ctrl+C.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/unset_members.hpp"
#include "firebase/listener.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

// Run folders older than this are swept at start-up unless their delivery status keeps them.
inline constexpr std::int64_t STALE_SECONDS = 604'800;
inline constexpr int ORPHAN_SWEEP_INTERVAL_SEC = 300;
inline constexpr int ORPHAN_SWEEP_MIN_AGE_SEC = 300;
inline constexpr int DEAD_WORKER_RECONCILE_INTERVAL_SEC = 90;
// How long the pre-bind probe waits for the port, and the banner for the supervised check.
inline constexpr double kPortProbeSec = 6.0;
inline constexpr double kSupervisedProbeSec = 8.0;
// The stderr line by which the supervisor tells a port conflict from a crash.
inline constexpr const char* kBindFailedLine = "[serve] bind failed: address already in use (EADDRINUSE) on port ";
// Status of a worker whose port was taken at bind time.
inline constexpr int kPortTakenExitStatus = 3;
// What a start says when another listener holds its address (127.0.0.1, or the port on every
// address) through the start's probe: the supervisor's stderr line and the "not started" line,
// as a bind refused later says.
void refuse_taken_port(int port);

// What the worker needs of the supervisor layer above it; the command line's module load fills
// it. Empty slots: not supervised, and the port counts as free.
// A process of the program as the supervisor lists it: its pid and its role ("daemon-loop",
// "serve" or "other").
struct ProgramProc {
  long long pid = 0;
  std::string role;
};
struct ServeHooks {
  std::function<bool()> detect_supervised;
  std::function<bool(int port, double max_wait_s)> wait_for_port_free;
  // The program's processes; empty when unset.
  std::function<std::vector<ProgramProc>()> enumerate_research_py_procs;
  // Launches the detached upgrade: {state, current, latest, reason, waiter_pid}. Empty: this
  // build has no self-update.
  std::function<Record(bool force_check, bool restart_after)> perform_self_update;
};
inline std::vector<std::string> unset_members(const ServeHooks& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, detect_supervised);
  ZV_CHECK_MEMBER(u, t, wait_for_port_free);
  ZV_CHECK_MEMBER(u, t, enumerate_research_py_procs);
  ZV_CHECK_MEMBER(u, t, perform_self_update);
  return u.names;
}
void set_serve_hooks(ServeHooks hooks);
ServeHooks serve_hooks();

// The loops and recoveries that later parts of the worker install. An empty slot starts
// nothing and logs no "started" line; an empty recovery counts 0 and 0.
using LoopSlot = std::function<asio::awaitable<void>()>;
// What the recovery of interrupted runs tells the snapshot restore that follows it: the research
// ids it dealt with (the restore leaves them out), and this worker's runs that never started
// (the restore offers them and marks each one it cannot put on the queue).
struct RehydrationSets {
  std::set<std::string> rehydrated_rids;
  std::set<std::string> left_to_restore;
};
// (tree uid, owner uid, the sets so far) -> (resumed, marked paused).
using TreeRehydrateSlot = std::function<asio::awaitable<std::pair<int, int>>(
    std::string tree_uid, std::string owner_uid, RehydrationSets& sets)>;
// (sharer uids, owner uid, the sets so far) -> (resumed, marked paused).
using SharerScanSlot = std::function<asio::awaitable<std::pair<int, int>>(
    std::vector<std::string> sharers, std::string owner_uid, RehydrationSets& sets)>;
// (paired uid, device id) -> the subscription of the device's commands; none when none started.
using CommandListenerSlot = std::function<std::optional<firebase::ListenerRegistration>(
    const std::string& uid, const std::string& device_id)>;
struct ServeSlots {
  LoopSlot zavuz_pulse_loop;
  LoopSlot idle_rescan_loop;
  LoopSlot orphan_sweep_loop;
  LoopSlot dead_worker_reconcile_loop;
  TreeRehydrateSlot rehydrate_ongoing_for_tree;
  SharerScanSlot scan_sharer_trees;
  CommandListenerSlot start_device_command_listener;
};
inline std::vector<std::string> unset_members(const ServeSlots& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, zavuz_pulse_loop);
  ZV_CHECK_MEMBER(u, t, idle_rescan_loop);
  ZV_CHECK_MEMBER(u, t, orphan_sweep_loop);
  ZV_CHECK_MEMBER(u, t, dead_worker_reconcile_loop);
  ZV_CHECK_MEMBER(u, t, rehydrate_ongoing_for_tree);
  ZV_CHECK_MEMBER(u, t, scan_sharer_trees);
  ZV_CHECK_MEMBER(u, t, start_device_command_listener);
  return u.names;
}
void set_serve_slots(ServeSlots slots);
ServeSlots serve_slots();

// The device-command subscription while the worker serves; dropped at shutdown. Loop thread.
extern std::optional<firebase::ListenerRegistration> _device_cmd_watch;

// The worker's body on the process's loop. Returns once serving has stopped (Ctrl+C); a port
// taken at bind time ends it with core::SystemExit{3} after the stderr line; any other failure
// reaches the caller.
asio::awaitable<void> run_server(int port);

// The pieces of the start-up, each as the start-up runs it (tests).
namespace detail {
// Removes the run folders of `queues_root` at least STALE_SECONDS old (by `now_s`) whose
// delivery status is not kept; the number removed (failed removals counted too).
int startup_sweep(const std::filesystem::path& queues_root, std::int64_t now_s);
// Reads the jobs of this worker's snapshot as the previous process left them, for the restore
// below (before anything of this process can write the snapshot).
void carry_snapshot_jobs();
// Restores the gate keys from this worker's snapshot, checking the previous run's research
// when Firestore is up (the loop thread, before the job worker starts).
void pre_worker_gate_rehydrate();
// Offers the carried snapshot jobs to the funnel, skipping `already_rehydrated` and waiting ones. Each
// stays in the snapshot until it is on the queue or refused for good (one the funnel cannot check
// is held for another try); a job of `mark_if_refused` that the funnel refuses is marked
// "paused_backend_restart" while its research still shows "ongoing".
asio::awaitable<void> restore_pending_snapshot(std::shared_ptr<JobQueue> queue,
                                               std::set<std::string> already_rehydrated,
                                               std::set<std::string> mark_if_refused = {});
// The sharers whose trees the start-up scans: the device document's `sharedWith` without the
// owner, empty and non-text entries, in order (a repeated uid stays); empty without a device id,
// a device document or when the read fails or takes over 10 s (WARN).
asio::awaitable<std::vector<std::string>> read_sharer_list(std::string paired_uid);
// The banner's two halves around the port probe.
void banner_first_half_with(int port, const std::string& paired_uid, const std::string& device_id,
                            const Record& meta, const std::string& battery);
void banner_second_half_with(bool paired, bool supervised);
}  // namespace detail

}  // namespace zv::serve
