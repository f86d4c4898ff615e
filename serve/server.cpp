/*
 * Runs one worker of the server from its first lines to its exit. run_server sweeps old run
 * folders, connects to Firestore, replays kept writes, reads the previous process's jobs and gate
 * from the queue snapshot, starts the job worker and the loops, recovers interrupted runs, then
 * serves the local API until Ctrl+C, a taken port or a failure. That order matters: the snapshot
 * has to be read before this process's own intake can write it, and the gate has to stand before
 * the job worker starts. The steps share the gate keys in core::_QUEUE_STATE, the hooks and slots
 * behind one mutex, and the device command listener, which the shutdown lets go of.
 */
#include "serve/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cloud/analytics.hpp"
#include "cloud/connection.hpp"
#include "cloud/device_meta.hpp"
#include "cloud/end_writes.hpp"
#include "cloud/research_doc.hpp"
#include "control/login_close_watch.hpp"
#include "core/banner.hpp"
#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/hostfacts.hpp"
#include "core/interrupt.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/record_fields.hpp"
#include "core/spinner.hpp"
#include "core/state.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/enqueue.hpp"
#include "serve/heartbeat.hpp"
#include "serve/intake.hpp"
#include "serve/job_worker.hpp"
#include "serve/local_api.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/rehydrate.hpp"
#include "cloud/outbox.hpp"
#include "run/hand_over.hpp"
#include "serve/run_folders.hpp"
#include "serve/reconnect.hpp"
#include "serve/relink.hpp"
#include "serve/server_exit.hpp"

namespace zv::serve {

namespace fs = std::filesystem;
namespace rf = cloud::research_field;

namespace {

// Guards both g_hooks and g_slots. It is held only while one of them is copied or replaced, so no
// hook or slot ever runs under it.
std::mutex g_hooks_mu;
ServeHooks g_hooks;
ServeSlots g_slots;

std::string local_address(int port) { return "http://localhost:" + std::to_string(port); }

using cloud::detail::short8;

// How often the running worker looks for a hand-over left "handing over" without an entry, and
// how long such a delivery must have said so first (a sibling's hand-over under way is its own).
constexpr auto kSplitHandOverEvery = std::chrono::minutes(5);
// With a pass about every 5 minutes, a delivery that has said "handing over" for 30 s is left
// alone, and the next pass finds it well past 60 s and may finish it.
constexpr auto kSplitHandOverAge = std::chrono::seconds(60);

// The gate keys as the job worker reads them: text or nothing, and an integer.
void set_gate(const std::optional<std::string>& uid, const std::optional<std::string>& rid, long long be_done_at) {
  // A missing uid or rid is stored as an empty std::any, not as an empty string, so a cleared gate
  // reads as nothing at all.
  auto& st = core::_QUEUE_STATE;
  st.set("last_completed_uid", uid ? std::any(*uid) : std::any());
  st.set("last_completed_rid", rid ? std::any(*rid) : std::any());
  st.set("last_be_done_at", be_done_at);
}

// A value of another type counts as absent, so a damaged gate entry empties its key instead of
// throwing.
std::optional<std::string> text_or_none(const Record& gate, const char* key) {
  const Record& v = core::field(gate, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Reads a number however the snapshot holds it: 42 and "42" give 42, 12.9 gives 12, true gives 1,
// and null or an object gives 0. Only text that does not start as a number, or does not fit,
// throws; the callers compute this before set_gate is entered, so the gate keys then stay as they
// were.
long long integer_or_zero(const Record& v) {
  // Integers come before the general number branch, so a large one is not passed through a double,
  // which is exact only up to 2^53.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
      throw std::runtime_error("invalid literal for int(): '" + v.get<std::string>() + "'");
    }
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// Throws on an unreadable file as well as on one that is not JSON, so a caller never mistakes a
// torn snapshot for an empty one. Callers test for the file first, since its absence is an
// ordinary case.
Record read_snapshot(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  auto parsed = core::parse_record(*text);
  if (!parsed) throw std::runtime_error("the snapshot " + path.filename().string() + " is not valid JSON");
  return *parsed;
}

// A missing, null or empty gate comes back as an empty object, so the callers can look up its keys
// without a test of their own.
Record gate_of(const Record& snap) {
  const Record& g = core::field(snap, "gate");
  return core::truthy(g) ? g : Record::object();
}

// What the previous run's research says about the gate it left.
enum class PriorRun { keep, orphan_mark, orphan_clear };

// The default verdict is keep, which is what `return {}` means in judge_prior_run. The reason is
// only for the log line and stays empty for keep.
struct PriorVerdict {
  PriorRun what = PriorRun::keep;
  std::string reason;
};

// Decides from local signs first and from the research document last. Without a client nothing can
// be judged, so the gate is kept. Blocking, because of the document read.
PriorVerdict judge_prior_run(const std::string& uid, const std::string& rid) {
  auto db = cloud::_firebase_db.load();
  if (!db) return {};
  // Its end is on its way: a hand-over its folder began, or a write the outbox still keeps.
  if (run::folder_handing_over(uid, rid)) return {};
  // A kept write may still carry the final status, so the document could show "ongoing" for a run
  // that did end. Judging it now would mark a finished run as stopped.
  if (cloud::outbox::holds(rid)) return {};
  try {
    auto snap = db->document("users/" + uid + "/researches/" + rid).get();
    if (!snap.exists()) return {PriorRun::orphan_mark, "doc deleted"};
    const Record data = snap.data();
    const std::string status = core::text_at(data, rf::status);
    // "ongoing" after the back end finished is the web app's own phases at work: the gate holds.
    if (status == "queued" || (status == "ongoing" && !core::truthy(data, rf::beDone)))
      return {PriorRun::orphan_mark, "status=" + status};
    // These statuses are final already, so the gate is cleared and nothing is written to the
    // document. A status that none of the tests name, such as "completed", falls through to keep.
    if (status == "error" || status == "errored" || status == "stopped")
      return {PriorRun::orphan_clear, "status=" + status};
    return {};
  } catch (const std::exception& e) {
    // A failed read says nothing about the status, so the verdict frees the queue without touching
    // the document: orphan_clear, not orphan_mark.
    core::log(std::string("[queue-gate] orphan-check read failed — treating as orphan: ") + e.what(), "DEBUG");
    return {PriorRun::orphan_clear, "read failed"};
  }
}

// Tells a taken port from other bind failures by the error's text, in the several wordings and
// codes it can come with. Only a match leads to the special exit status in run_server.
bool port_taken_text(std::string text) {
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII text.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* w : {"address already in use", "10048", "errno 98", "only one usage of each socket address"})
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// An empty slot is passed over, so a loop nobody registered is simply not started. The task handle
// is not kept, so shut_down does not cancel these loops.
void start_slot(const LoopSlot& slot) {
  if (slot) core::Task::start(slot());
}

// The build this worker runs, when the program lies in a checkout.
void log_build_line() {
  // The line is a convenience for the log: without git, without a checkout, or after the 5 s
  // limit, the start goes on and nothing is logged.
  try {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(core::_program_dir(), ec);
    if (ec) dir = core::_program_dir();
    core::ProcOptions po;
    po.timeout = std::chrono::seconds(5);
    auto r = core::run_process({"git", "-C", dir.string(), "log", "-1", "--format=%h %cd %s",
                                "--date=format:%Y-%m-%d %H:%M"},
                               po);
    if (!r.ok()) return;
    const std::string line = core::strip(r.out);
    if (!line.empty()) core::log("[build] " + line);
  } catch (const std::exception&) {
  }
}

}  // namespace

// Set at the end of boot_with_firestore, and empty when there is no client, no pairing, no slot
// for it or a failed attach. Holding the registration is what lets shut_down unsubscribe.
std::optional<firebase::ListenerRegistration> _device_cmd_watch;

void set_serve_hooks(ServeHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}
// Returns a copy, so the caller can run a hook for as long as it takes without the lock, and a
// later set_serve_hooks does not change what it holds.
ServeHooks serve_hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}
// To take effect the slots must be set before run_server reaches its loops: it and
// boot_with_firestore each read them once, and a slot set later is not started by them.
void set_serve_slots(ServeSlots slots) {
  std::lock_guard lk(g_hooks_mu);
  g_slots = std::move(slots);
}
ServeSlots serve_slots() {
  std::lock_guard lk(g_hooks_mu);
  return g_slots;
}

namespace detail {

// Removes old run folders in `queues_root` and returns how many went. It first clears half-done
// removals and dead reservations, then looks at each folder's delivery status and age. Any
// exception ends the pass with a warning and the count so far, so a bad folder cannot stop the
// start.
int startup_sweep(const fs::path& queues_root, std::int64_t now_s) {
  int swept = 0;
  try {
    std::error_code ec;
    if (!fs::exists(queues_root, ec)) return 0;
    // What some job of the device still needs, read once a folder is old enough to go.
    std::optional<std::set<std::string>> in_line;
    remove_removal_leftovers(queues_root, "[startup-sweep] ");
    if (const int gone = sweep_reservations(queues_root); gone > 0)
      core::log("[startup-sweep] removed " + std::to_string(gone) + " run-name reservation(s) no live start holds");
    for (const auto& entry : fs::directory_iterator(queues_root)) {
      // is_directory follows links, so links are ruled out first; otherwise a link to a directory
      // elsewhere would count as a run folder.
      if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
      if (is_removal_name(entry.path().filename().string())) continue;  // another process's removal at work
      std::string status;
      try {
        const fs::path delivery = entry.path() / "delivery.json";
        if (fs::exists(delivery, ec))
          if (auto text = core::read_file(delivery))
            if (auto rec = core::parse_record(*text)) status = core::text_at(*rec, "status");
      } catch (const std::exception&) {
        status.clear();
      }
      // These folders stay whatever their age: they hold a finished result or a run that can still
      // be resumed. A folder with no readable delivery.json has an empty status and goes on to the
      // age test.
      if (status == "completed" || status == "paused" || status == "paused_backend_restart") continue;
      // The error_code form keeps a folder that vanished or cannot be read from ending the whole
      // pass; it is skipped.
      const auto mtime = fs::last_write_time(entry.path(), ec);
      if (ec) continue;
      const auto mtime_s = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                               .count();
      // A write time in the future gives a negative age, so such a folder stays as well.
      if (now_s - mtime_s < STALE_SECONDS) continue;
      // Read at most once in a pass, and not at all when nothing is old enough. It may be outdated
      // by the time a later folder is reached, which is why remove_run_folder reads the line again
      // under the folder's lock.
      if (!in_line) in_line = run_folders_in_line(queues_root);
      if (remove_run_folder(entry.path(), *in_line, "[startup-sweep] ").fate == FolderFate::removed) ++swept;
    }
  } catch (const std::exception& e) {
    core::log(std::string("[startup-sweep] failed: ") + e.what(), "WARN");
    return swept;
  }
  if (swept > 0) core::log("[startup-sweep] purged " + std::to_string(swept) + " stale run(s) older than 7 days");
  return swept;
}

// Keeps the previous process's jobs in memory before anything here can overwrite the snapshot.
// restore_pending_snapshot takes them from there later, not from the file.
void carry_snapshot_jobs() {
  std::vector<Record> jobs;
  try {
    const fs::path path = pending_queue_path();
    std::error_code ec;
    if (fs::exists(path, ec)) {
      const Record snap = read_snapshot(path);
      // The job that was running goes in front of the waiting ones, so the restore offers it to
      // the queue first.
      if (const Record& cur = core::field(snap, "current"); core::truthy(cur)) jobs.push_back(cur);
      for (const Record& j : core::list_at(snap, "pending")) jobs.push_back(j);
    }
  } catch (const std::exception&) {
    // A torn file carries nothing; the restore says why when it reads the file's gate.
    jobs.clear();
  }
  // Called even with an empty list, for a missing or torn file too, so the carried jobs always
  // reflect this start's reading.
  _carry_snapshot_jobs(std::move(jobs));
}

// Brings back the gate the last run left, or clears it when that run will not reach its end, so
// the queue does not wait for a run that is gone. It has to finish before the job worker starts. A
// failure is logged and the start goes on.
void pre_worker_gate_rehydrate() {
  try {
    const fs::path path = pending_queue_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    Record snap = read_snapshot(path);
    const Record gate = gate_of(snap);
    const std::string uid = core::text_at(gate, "last_completed_uid");
    const std::string rid = core::text_at(gate, "last_completed_rid");
    // Both names are needed to find the research document; with either missing, the gate keys are
    // left as they are.
    if (uid.empty() || rid.empty()) return;
    const PriorVerdict verdict = judge_prior_run(uid, rid);
    if (verdict.what == PriorRun::keep) {
      set_gate(uid, rid, integer_or_zero(core::field(gate, "last_be_done_at")));
      core::log("[queue-gate] pre-worker rehydrate: prior-run " + short8(rid) + "…");
      return;
    }
    core::log("[queue-gate] prior-run " + short8(rid) + "… orphaned (" + verdict.reason + ") — clearing gate state");
    if (verdict.what == PriorRun::orphan_mark) {
      // Under the common rule of every end: never over a hand-over, nor over a final status.
      cloud::StatusEnd mark;
      mark.patch = Record{{rf::status, "stopped"},
                          {rf::lastError, "Backend restarted before this run reached completion. Resubmit to retry."}};
      mark.over = {cloud::research_status::queued, cloud::research_status::ongoing};
      mark.what = "orphan mark";
      cloud::outbox::put(cloud::status_end_entry(uid, rid, mark));
    }
    // Memory is cleared before the file, so the queue is free even when the write below fails.
    set_gate(std::nullopt, std::nullopt, 0);
    try {
      // Only the gate of the snapshot is replaced; its jobs are written back as read.
      // restore_pending_snapshot reads this gate again, and without the nulls it would put the
      // orphaned run back.
      snap["gate"] = Record{{"last_completed_uid", nullptr}, {"last_completed_rid", nullptr}, {"last_be_done_at", 0}};
      detail::write_snapshot_file(path, snap);
    } catch (const std::exception& e) {
      core::log(std::string("[queue-gate] orphan-clear persist failed (continuing): ") + e.what(), "WARN");
    }
  } catch (const std::exception& e) {
    core::log(std::string("[queue-gate] pre-worker rehydrate failed (non-fatal): ") + e.what(), "WARN");
  }
}

// Returns the accounts the device is shared with, without the paired one, whose tree is scanned
// separately. Any failure or timeout gives an empty list, so recovery then covers the owner's runs
// alone.
asio::awaitable<std::vector<std::string>> read_sharer_list(std::string paired_uid) {
  std::vector<std::string> sharers;
  try {
    const std::string device = core::load_device_id().value_or("");
    if (device.empty()) co_return sharers;
    // The device id is captured by value because the read may outlive this coroutine: after a
    // timeout it is abandoned, not stopped.
    auto read = [device] {
      auto db = cloud::_firebase_db.load();
      if (!db) throw std::runtime_error("no Firestore client");
      return db->document("devices/" + device).get();
    };
    auto doc = co_await core::with_timeout(core::run_blocking_abandonable(std::move(read)),
                                           core::io_bound(std::chrono::milliseconds(10'000)));
    if (doc.exists())
      for (const Record& u : core::list_at(doc.data(), "sharedWith"))
        if (u.is_string() && !u.get<std::string>().empty() && u.get<std::string>() != paired_uid)
          sharers.push_back(u.get<std::string>());
  } catch (const std::exception& e) {
    // A cancel has to pass through here; otherwise it would look like a failed read and the boot
    // would go on.
    core::rethrow_if_cancelled();
    const bool timed_out = dynamic_cast<const core::TimeoutError*>(&e) != nullptr;
    core::log(std::string("[rehydrate:sharers] sharedWith read failed (") + (timed_out ? "" : e.what()) +
                  ") — owner-only rehydration",
              "WARN");
    // A failure partway through the list drops what was gathered, so the result is the full list
    // or none.
    sharers.clear();
  }
  co_return sharers;
}

// Puts the previous process's jobs back on the queue. `already` names the runs the recovery took
// up, which must not be queued twice; `mark_if_refused` names those it left to the snapshot, whose
// documents need a final word when the queue refuses them.
asio::awaitable<void> restore_pending_snapshot(std::shared_ptr<JobQueue> queue,
                                               std::set<std::string> already,
                                               std::set<std::string> mark_if_refused) {
  try {
    const fs::path path = pending_queue_path();
    std::error_code ec;
    const std::vector<Record> carried = _carried_snapshot_jobs();
    const bool on_disk = fs::exists(path, ec);
    // Carried jobs are enough to go on without a file; the file is needed only for its gate.
    if (!on_disk && carried.empty()) co_return;
    if (on_disk) {
      const Record gate = gate_of(read_snapshot(path));
      if (core::truthy(gate, "last_completed_uid")) {
        const std::optional<std::string> rid = text_or_none(gate, "last_completed_rid");
        set_gate(text_or_none(gate, "last_completed_uid"), rid, integer_or_zero(core::field(gate, "last_be_done_at")));
        core::log("[queue-gate] rehydrated prior-run state for " + short8(rid.value_or("")) + "…");
      }
    }
    try {
      // Jobs that this process's own intake put on the queue while the boot was under way count as
      // taken too.
      for (const Record& job : queue->snapshot()) {
        const std::string id = core::text_at(job, "research_id");
        if (!id.empty()) already.insert(id);
      }
    } catch (const std::exception&) {
    }
    // The jobs the previous process left, as the start-up read them before this process's own
    // intake could write the file: a job this process has taken since is in its line already.
    std::vector<Record> disk_jobs;
    for (const Record& j : carried) {
      const std::string id = core::text_at(j, "research_id");
      // A job without a research id cannot be matched against anything, so it is always kept.
      if (!id.empty() && (already.contains(id) || _handed_off_here(id))) continue;
      disk_jobs.push_back(j);
    }
    // A cancel heard since the listener started counts against every restored job: the job's
    // count of cancels starts at none.
    for (Record& j : disk_jobs)
      if (j.is_object()) j[kCancelsAt] = 0;
    // Every job stays in the snapshot until it is on the queue or refused for good: all are held
    // first, so each write of the snapshot during the restore still names the rest.
    _hold_jobs(disk_jobs, kDiskRestoreAllowedStatuses);
    // Comes after the hold: from here the held list names these jobs, and ending the carry any
    // earlier would leave a moment in which a snapshot write could lose them.
    _end_snapshot_carry();
    int restored = 0, skipped = 0;
    for (Record& job : disk_jobs) {
      std::string source = "disk-restore";
      std::vector<std::string> allowed = kDiskRestoreAllowedStatuses;
      // The ids are read out first because the job is moved into the call below and cannot be used
      // after it.
      const std::string uid = core::text_at(job, "uid");
      const std::string rid = core::text_at(job, "research_id");
      const std::string run_id = core::text_at(job, "run_id");
      const EnqueueVerdict verdict =
          co_await _enqueue_or_hold(queue, std::move(job), std::move(source), std::move(allowed));
      // Everything but `put` counts as skipped, a job that stays held included.
      ++(verdict == EnqueueVerdict::put ? restored : skipped);
      // A run the recovery left to the snapshot: not on the queue, so it waits for a Resume, or,
      // when its folder holds a Stop's `.stop`, ends stopped in its phase.
      if (verdict == EnqueueVerdict::refused && mark_if_refused.contains(rid) && stop_sentinel_of(run_id)) {
        // The stop comes before the restart mark, so a run the user stopped ends as stopped and is
        // not offered for a Resume.
        auto stop = [uid, rid, run_id] { return stop_in_its_phase(uid, rid, run_id); };
        if (const std::optional<int> phase = co_await core::run_blocking(std::move(stop)))
          core::log("[pending_queue] " + core::cut_chars(rid, 24) + "… not restored — its run folder holds .stop, "
                    "stopped in phase " + std::to_string(*phase));
      } else if (verdict == EnqueueVerdict::refused && mark_if_refused.contains(rid)) {
        // Given "ongoing" as the status to mark over, and logged only when the call says it did
        // mark.
        auto mark = [uid, rid] { return mark_backend_restart(uid, rid, cloud::research_status::ongoing); };
        if (co_await core::run_blocking(std::move(mark)))
          core::log("[pending_queue] " + core::cut_chars(rid, 24) + "… not restored — marked paused_backend_restart");
      }
    }
    if (restored != 0 || skipped != 0)
      core::log("[pending_queue] Disk snapshot processed: restored=" + std::to_string(restored) +
                ", skipped=" + std::to_string(skipped));
    else
      core::log("[pending_queue] Disk snapshot empty — nothing to restore");
  } catch (const std::exception& e) {
    core::log(std::string("[pending_queue] restore failed: ") + e.what(), "WARN");
  }
}

}  // namespace detail

namespace {

// Finishes, while the worker runs, a hand-over left "handing over" with no entry of it kept.
asio::awaitable<void> split_hand_over_loop() {
  for (;;) {
    // The wait stands first and outside the try: run_server has just made a pass of its own, and a
    // cancel during the wait ends the loop.
    co_await core::wait_clock().sleep(kSplitHandOverEvery);
    try {
      auto finish = [] { return run::finish_split_hand_overs(kSplitHandOverAge); };
      co_await core::run_blocking(std::move(finish));
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("[hand-over] the look for cut hand-overs failed: ") + e.what(), "WARN");
    }
  }
}

// The rest of the boot of a worker whose Firestore client is up, before the banner.
asio::awaitable<void> boot_with_firestore(std::shared_ptr<JobQueue> queue) {
  // The order here is loops, clean-up of this worker's old fields, recovery of interrupted runs,
  // restore of the snapshot, and last the command listener. The restore depends on what the
  // recovery reports.
  const ServeSlots slots = serve_slots();
  const std::string wid = std::to_string(core::WORKER_ID);
  if (slots.idle_rescan_loop) {
    start_slot(slots.idle_rescan_loop);
    core::log("[idle-rescan-loop] worker " + wid + ": started (level-triggered orphan recovery, ~15-25s)");
  }
  // Worker 1 alone starts these two loops, so the siblings on a device do not each repeat the same
  // sweep.
  if (core::WORKER_ID == 1) {
    if (slots.orphan_sweep_loop) {
      start_slot(slots.orphan_sweep_loop);
      core::log("[orphan-sweep] started (" + std::to_string(ORPHAN_SWEEP_INTERVAL_SEC) + "s interval)");
    }
    if (slots.dead_worker_reconcile_loop) {
      start_slot(slots.dead_worker_reconcile_loop);
      core::log("[dead-worker-reconcile] started (" + std::to_string(DEAD_WORKER_RECONCILE_INTERVAL_SEC) +
                "s interval)");
    }
  }
  const std::string paired_uid = core::load_paired_uid().value_or("");
  // Before anything started can run: the job worker's first pick-up writes these fields anew.
  _clear_current_run_id_best_effort("worker-" + wid + "-boot");
  if (core::WORKER_ID >= 2) core::_clear_worker_dead_marker(core::WORKER_ID);

  // Filled by reference during the recovery and read by the restore. If the recovery throws
  // halfway, the runs noted so far still count, and the restore goes ahead with them.
  RehydrationSets sets;
  if (!paired_uid.empty()) {
    int rehydrated = 0, orphaned = 0;
    const char* env = std::getenv("ENABLE_SHARER_REHYDRATION");
    core::log("[rehydration] worker " + wid + ": sharer-rehydration=" +
              (core::_sharer_rehydration_enabled() ? "on" : "off") + " (env=" +
              (env && *env ? std::string(env) : std::string("unset")) + ")");
    try {
      if (slots.rehydrate_ongoing_for_tree) {
        std::pair<int, int> counts;
        if (core::stdout_is_terminal()) {
          auto spinner = core::_async_spinner_ctx("Recovering interrupted runs");
          co_await spinner.enter();
          counts = co_await slots.rehydrate_ongoing_for_tree(paired_uid, paired_uid, sets);
          co_await spinner.leave();
        } else {
          counts = co_await slots.rehydrate_ongoing_for_tree(paired_uid, paired_uid, sets);
        }
        rehydrated += counts.first;
        orphaned += counts.second;
      }
      if (slots.scan_sharer_trees && core::_sharer_rehydration_enabled()) {
        const std::vector<std::string> sharers = co_await detail::read_sharer_list(paired_uid);
        const std::size_t n = sharers.size();
        std::pair<int, int> counts;
        if (n > 0 && core::stdout_is_terminal()) {
          auto spinner = core::_async_spinner_ctx("Recovering interrupted runs (" + std::to_string(n) + " devices)");
          co_await spinner.enter();
          counts = co_await slots.scan_sharer_trees(sharers, paired_uid, sets);
          co_await spinner.leave();
        } else {
          counts = co_await slots.scan_sharer_trees(sharers, paired_uid, sets);
        }
        rehydrated += counts.first;
        orphaned += counts.second;
        if (n > 0) core::log("[rehydrate:sharers] scanned " + std::to_string(n) + " sharer tree(s) (sharer-rehydration armed)");
      }
      if (rehydrated != 0 || orphaned != 0)
        core::log("Queue rehydration: auto-resumed " + std::to_string(rehydrated) + " supervised run(s), marked " +
                  std::to_string(orphaned) + " as paused_backend_restart");
    } catch (const std::exception& e) {
      core::log(std::string("Queue rehydration failed: ") + e.what(), "WARN");
    }
  }

  // Runs without a paired account too, with both sets empty, so waiting jobs are offered to the
  // queue either way.
  co_await detail::restore_pending_snapshot(queue, sets.rehydrated_rids, sets.left_to_restore);

  // The listener is attached after the restore, so a command finds the restored jobs already
  // queued or held. A failed attach costs only the commands; the worker still serves.
  try {
    const std::string uid = core::load_paired_uid().value_or("");
    const std::string device = core::load_device_id().value_or("");
    if (!uid.empty() && !device.empty() && slots.start_device_command_listener)
      _device_cmd_watch = slots.start_device_command_listener(uid, device);
  } catch (const std::exception& e) {
    core::log(std::string("[device-cmds] listener attach failed: ") + e.what(), "WARN");
  }
}

// The tasks that shut_down cancels. `heartbeat` holds the heartbeat loop on worker 1 and the
// presence loop on the others, and stays empty without Firestore.
struct Started {
  core::Task worker;
  core::Task heartbeat;
  core::Task login_watch;
};

// Runs on every way out of the serving part. It must not throw, since run_server still has an exit
// status or a kept failure to pass on; hence the catch of everything around the unsubscribe.
void shut_down(Started& started) {
  started.worker.cancel();
  if (started.heartbeat) started.heartbeat.cancel();
  started.login_watch.cancel();
  if (_device_cmd_watch) {
    try {
      _device_cmd_watch->unsubscribe();
    } catch (...) {
    }
    _device_cmd_watch.reset();
  }
}

}  // namespace

namespace {

// stdout is flushed before stderr is written and stderr before the last line, so the lines keep
// their order when both streams end in the same place.
void say_port_taken(int port) {
  const std::string line = kBindFailedLine + std::to_string(port) + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::printf("  %s  Port %d on 127.0.0.1 is held by another listener — not started.\n",
              core::_c(core::_WARN, "⚠").c_str(), port);
  std::fflush(stdout);
}

}  // namespace

// Gives a caller that finds the port taken before run_server the same words that a failed bind
// gives.
void refuse_taken_port(int port) { say_port_taken(port); }

// Returns normally after Ctrl+C, throws SystemExit with kPortTakenExitStatus when the port is
// held, and rethrows any other failure of the serving part. The local API is bound only at the
// end, so no request arrives before the boot is done.
asio::awaitable<void> run_server(int port) {
  // 1-3. The exit flag, the local API, `queues`.
  _exit_scheduled.store(false);
  // Shared, because the serving thread holds a reference of its own beside this coroutine's.
  auto api = std::make_shared<LocalApi>(port);
  const fs::path queues_root = core::_queues_dir();
  // 4. Old run folders (local files only: the client is not connected yet).
  detail::startup_sweep(queues_root, core::epoch_now_ms() / 1000);
  // 7. The job queue and its keys.
  std::shared_ptr<JobQueue> queue = prepare_job_worker();
  // 9. The start-up lines.
  core::log("Starting API server on " + local_address(port));
  log_build_line();
  core::log("  GET  /api/runs                     — List all runs");
  core::log("  POST /api/runs                     — Start new run {topic, email}");
  core::log("  GET  /api/runs/{id}                — Run details + meta");
  core::log("  GET  /api/runs/{id}/documents/{type} — Document content (brief/chatgpt/gemini/claude)");
  // 10. Firestore, without a time limit.
  auto connect = [] { return cloud::init_firebase(); };
  if (core::stdout_is_terminal()) {
    co_await core::with_async_spinner("Connecting to Firestore", core::run_blocking(std::move(connect)));
  } else {
    core::log("Connecting to Firestore…");
    co_await core::run_blocking(std::move(connect));
  }
  // Read once: the start listener, the heartbeat or presence loop and the whole Firestore boot
  // depend on this value, so a client that comes up later does not start them from here.
  const bool connected = cloud::_firebase_db.load() != nullptr;
  // The writes a kill or a refusing store left in this worker's outbox, and the hand-overs a kill
  // cut short, are tried before anything judges a research or takes a job.
  {
    // The outbox is started before the cut hand-overs are finished. The wait for the first tries
    // is bounded to about 15 s and left out without a client, where no write could go through.
    auto replay = [connected] {
      cloud::outbox::start();
      run::finish_split_hand_overs();
      if (connected && !cloud::outbox::entries().empty() &&
          !cloud::outbox::tried_all(core::io_bound(std::chrono::seconds(15))))
        core::log("[outbox] the kept writes are not all tried yet — going on meanwhile", "WARN");
    };
    co_await core::run_blocking(std::move(replay));
  }
  // 11-12. Averages, then the gate between runs.
  cloud::load_analytics();
  {
    // The jobs are carried before the gate step, which may rewrite the same file, and both finish
    // before the worker and the start listener below exist. Off the loop, because the gate step
    // may read Firestore.
    auto gate = [] {
      detail::carry_snapshot_jobs();
      detail::pre_worker_gate_rehydrate();
    };
    co_await core::run_blocking(std::move(gate));
  }
  // 13-17. The worker and the loops; none of them runs before the next wait.
  Started started;
  started.worker = start_job_worker(queue);
  started.login_watch = control::start_login_close_watch();
  if (connected) start_firestore_start_listener(queue, core::loop().get_executor());
  core::Task::start(_revoked_recovery_loop());
  core::Task::start(_firebase_reconnect_loop());
  core::Task::start(split_hand_over_loop());
  if (connected && core::WORKER_ID == 1) {
    started.heartbeat = core::Task::start(_heartbeat_loop());
    core::log("Heartbeat started (" + std::to_string(HEARTBEAT_INTERVAL_SEC) + "s interval)");
  } else if (connected) {
    started.heartbeat = core::Task::start(_device_presence_loop());
  }
  const ServeSlots slots = serve_slots();
  if (connected) start_slot(slots.zavuz_pulse_loop);

  // Boot of a worker with Firestore.
  if (connected) co_await boot_with_firestore(queue);

  // Banner, probe, banner.
  const std::string paired_uid = core::load_paired_uid().value_or("");
  const std::string device_id = core::load_device_id().value_or("");
  core::_branded_header("zavuz", core::_BOLD + core::_ACCENT, "standing watch");
  Record meta;
  if (core::stdout_is_terminal()) {
    auto fetch = [] { return cloud::_fetch_device_meta(); };
    meta = co_await core::with_async_spinner("Loading device identity", core::run_blocking(std::move(fetch)));
  } else {
    meta = cloud::_fetch_device_meta();
  }
  // The banner comes in two halves because the second one needs the supervised answer, which the
  // probes below find out.
  detail::banner_first_half_with(port, paired_uid, device_id, meta, core::_battery_state());
  const ServeHooks hooks = serve_hooks();
  // A listener that took the worker's address since the start's probe may still let go of it
  // (a worker of this slot on its way out): the bind waits for that, and a holder that stays
  // makes the bind refuse the start with its reason.
  try {
    // The hook is optional and its outcome is ignored, failures included: the bind below is what
    // decides whether the port is free.
    if (hooks.wait_for_port_free) {
      auto probe = [hooks, port] { return hooks.wait_for_port_free(port, kPortProbeSec); };
      co_await core::run_blocking(std::move(probe));
    }
  } catch (const std::exception&) {
  }
  bool supervised = false;
  if (hooks.detect_supervised) {
    try {
      auto detect = [hooks] { return hooks.detect_supervised(); };
      // Seconds become whole milliseconds here, so a limit of 1.5 would give 1500. A timeout, a
      // failure or a missing hook all leave `supervised` false.
      supervised = co_await core::with_timeout(core::run_blocking_abandonable(std::move(detect)),
                                               core::io_bound(std::chrono::milliseconds(static_cast<int>(kSupervisedProbeSec * 1000))));
    } catch (const std::exception&) {
      supervised = false;
    }
  }
  detail::banner_second_half_with(!paired_uid.empty() && !device_id.empty(), supervised);

  // Serving until Ctrl+C.
  std::exception_ptr failure;
  bool port_taken = false;
  try {
    // An empty string means the bind succeeded; otherwise it is the reason, which is sorted into a
    // taken port or any other error.
    const std::string bind_error = api->bind();
    if (!bind_error.empty()) {
      if (!port_taken_text(bind_error)) {
        std::string fix;
        if (core::to_lower_ascii(bind_error).find("permission denied") != std::string::npos)
          fix = " \u2014 a port below 1024 needs administrator rights: choose another with --port";
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + bind_error + fix);
      }
      port_taken = true;
    } else {
      // The event and the flag are shared with the serving thread, so they live as long as either
      // side needs them.
      auto ended = std::make_shared<core::Event>();
      auto served = std::make_shared<std::atomic<bool>>(false);
      // serve() blocks until the API stops, so it gets a thread of its own. The flag is stored
      // before the event is posted, so whoever has seen the event reads the final value.
      std::thread serving([api, ended, served] {
        served->store(api->serve());
        core::post_to_loop([ended] { ended->set(); });
      });
      int which = -1;
      try {
        // Gives the index of the event that came first: 0 for the interrupt, otherwise the end of
        // the API.
        which = co_await core::wait_first(core::interrupt_event(), *ended);
      } catch (...) {
        // The thread has to be stopped and joined before the exception goes on: destroying a
        // std::thread that is still joinable ends the process.
        api->stop();
        serving.join();
        throw;
      }
      api->stop();
      // Waiting for the event first keeps the loop free while the API winds down; the join after
      // it then has next to nothing left to wait for.
      co_await ended->wait();
      serving.join();
      if (which == 0) {
        // The interrupt has done its work as the normal end of serving, so it is taken back and no
        // failure is recorded.
        core::take_back_interrupt();
      } else {
        // Nobody asked the API to stop: the worker cannot be reached any more, so it ends in
        // error and its supervisor starts it again.
        core::log(fmt::format("Local API on 127.0.0.1:{} stopped serving ({}) — ending the worker", port,
                              served->load() ? "it returned on its own" : "its listening socket failed"),
                  "ERROR");
        // Caught just below and rethrown after the shutdown, so the worker's tasks are cancelled
        // before it ends in error.
        throw std::runtime_error("the local API stopped serving on 127.0.0.1:" + std::to_string(port));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (port_taken) say_port_taken(port);
  shut_down(started);
  // Comes after shut_down and before the rethrow; a taken port records no failure, so at most one
  // of the two lines throws.
  if (port_taken) throw core::SystemExit{kPortTakenExitStatus};
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zv::serve
