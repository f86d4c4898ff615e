// The recovery of interrupted runs at a worker's start-up: every "ongoing" research of a user
// tree (the paired owner's, then each sharer's) that this worker owns on this device is put back
// on its job queue to resume from its run folder when an OS supervisor keeps the device's
// backend running, and otherwise marked "paused_backend_restart" so that the web app offers a
// Resume; every "paused" one whose run ended with its process is marked alike (never resumed).
// And the marks shared with worker 1's reconcile of dead workers' runs.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/server.hpp"

namespace zv::serve {

inline constexpr const char* kRestartSummary =
    "Backend restarted mid-run — hit Resume to pick up from the last checkpoint.";

// Whether `summary` is the word of a research that waits for the user's Resume (the restart's,
// a resume's missing key, a run refused its folder): spent once the research is resumed.
bool waits_for_resume_summary(const std::string& summary);

// One tree, its "ongoing" researches then its "paused" ones: (runs put back on the queue, runs
// marked). A query's denial and its 15 s limit add nothing for that status; any failure not
// caught per run ends the call.
asio::awaitable<std::pair<int, int>> _rehydrate_ongoing_for_tree(std::string tree_uid, std::string owner_uid,
                                                                 RehydrationSets& sets);
// Each sharer's tree in order, one after another, through `tree` (`_rehydrate_ongoing_for_tree`
// unless given); a failing tree is logged and skipped. The totals over the trees scanned.
asio::awaitable<std::pair<int, int>> _scan_sharer_trees(std::vector<std::string> sharers, std::string owner_uid,
                                                        RehydrationSets& sets, TreeRehydrateSlot tree = nullptr);

// Fills the start-up's loop and recovery slots and the job worker's rescan slot.
void _install_recovery();

// The outbox kind of a start-up stop (a run folder holding `.stop` whose research was never
// stopped): the status end's rule, and an end hook that writes the run folder's records (its
// args name the run) when the stop lands with nobody waiting for it.
inline constexpr const char* kRehydrateStopKind = "rehydrate_stop";
// Registers its rule (the module load calls it, before any replay).
void _init_rehydrate_stop_rule();

namespace detail {
// One plain folder name inside `queues` (no separator, not "." or "..").
bool plain_folder_name(const std::string& name);
// Whether the run folder `run_id` reports its delivery "completed": the web app's server
// finishes such a run without any worker.
bool handed_off(const std::string& run_id);
// Whether the run folder `run_id` (a plain folder name) holds `.stop`.
bool stop_sentinel_of(const std::string& run_id);
// The end of a Stop whose run never wrote it: the research, while it still shows `over` ("ongoing",
// or "paused" for a run stopped at its pause), "stopped" in the phase it shows (its card gone),
// then the run folder's meta.json (when there is one) and delivery.json "stopped". The phase when
// the research was written; none otherwise (a stop the store refuses is kept by the outbox, and
// its end hook writes the folder's records when it lands). Blocking.
std::optional<int> stop_in_its_phase(const std::string& uid, const std::string& rid, const std::string& run_id,
                                     const std::string& over = "ongoing");
// The restart mark ("paused_backend_restart" with the Resume summary), written in one
// transaction only while the research shows `over` (the status the mark replaces: "ongoing" for
// an interrupted run, "paused" for a pause no run holds any more): a cancel, a Stop or a Resume
// that landed since the research was read keeps its own status. True when the mark was written;
// a research that moved on or a failed write is logged and gives false. Blocking.
bool mark_backend_restart(const std::string& uid, const std::string& rid, const std::string& over);
}  // namespace detail

}  // namespace zv::serve
