/*
 * Runs the endless repair and watch loops of a worker, each sleeping, doing one tick and logging
 * any error that is not a cancellation so that the next tick still comes. Disk and store work is
 * pushed off the loop's thread, and the results are awaited before the next step. The two
 * store-backed repairs work from evidence: a folder is removed only after two reads find its
 * research missing, and a run is marked only after locks, delivery and stop records have been
 * looked at. Their writes and removals go through helpers shared with the start-up recovery.
 */
#include "serve/recovery_loops.hpp"

#include <chrono>
#include <random>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/job_queue.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_enq.hpp"
#include "serve/rehydrate.hpp"
#include "serve/rescan.hpp"
#include "serve/run_folders.hpp"
#include "serve/server.hpp"
#include "serve/server_exit.hpp"

namespace zv::serve {

namespace fs = std::filesystem;
namespace rf = cloud::research_field;

namespace detail {
// Each thread seeds and keeps its own generator, so calls from several threads need no lock. Being
// a variable, the whole function can be replaced for a fixed pause.
std::function<double()> rescan_jitter_sec = [] {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, kIdleRescanJitterSec)(gen);
};
}  // namespace detail

namespace {

using namespace std::chrono_literals;

std::string wid() { return std::to_string(core::WORKER_ID); }

// A stored bool counts as it is and a record by its own truthiness; a value of another type counts
// as true merely by being there, and a missing key as false.
bool state_truthy(const char* key) {
  std::any v = core::_QUEUE_STATE.get(key);
  if (const bool* b = std::any_cast<bool>(&v)) return *b;
  if (const Record* r = std::any_cast<Record>(&v)) return core::truthy(*r);
  return v.has_value();
}

// The cast is needed because fractional seconds do not convert implicitly to the clock's integer
// ticks; 17.5 becomes 17.5 s worth of ticks, not 17 s.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The delivery status of a run folder: empty when `delivery.json` is missing, unreadable or
// not an object.
std::string delivery_status(const fs::path& dir) {
  try {
    auto text = core::read_file(dir / "delivery.json");
    if (!text) return {};
    auto rec = core::parse_record(*text);
    if (!rec || !rec->is_object()) return {};
    return core::text_at(*rec, "status");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// The counter moves only when a line is written, so the glyph still alternates after a long run
// during which ticks were skipped.
asio::awaitable<void> _zavuz_pulse_loop() {
  long long lines = 0;
  while (true) {
    co_await core::wait_clock().sleep(std::chrono::seconds(kPulseIntervalSec));
    if (state_truthy("running")) continue;
    core::log("[zavuz] worker " + wid() + ": " + (lines % 2 == 0 ? "◆" : "◇") + " standing watch");
    ++lines;
  }
}

asio::awaitable<void> _idle_rescan_loop(RescanPass pass) {
  if (!pass) pass = [] { return _rescan_queue_for_unclaimed(); };
  std::int64_t idle_since = 0;
  while (true) {
    co_await core::wait_clock().sleep(seconds(kIdleRescanBaseSec + detail::rescan_jitter_sec()));
    try {
      const std::shared_ptr<JobQueue> queue = registered_job_queue();
      // Idle needs all four: no run, nothing queued, no job held at the gate and no exit
      // scheduled. A queue that is not registered yet counts as empty.
      const bool idle = !state_truthy("running") && (!queue || queue->empty()) && !state_truthy("gate_pending_job") &&
                        !_exit_scheduled.load();
      // The count must stay above 0 on an idle worker over several ticks before it is cleared, as
      // a request just being enqueued also raises it. With quick passes and pauses of 20 s, the
      // first tick notes the time, the second sees 20,000 ms and waits, and the third sees 40,000
      // ms and resets.
      if (idle && _pending_enq_read() > 0) {
        const std::int64_t now = core::epoch_now_ms();
        if (idle_since == 0) {
          idle_since = now;
        } else if (now - idle_since >= kStuckCounterResetMs) {
          core::log("[idle-rescan] worker " + wid() + ": clearing leaked busy-counter (idle " +
                        std::to_string(kStuckCounterResetMs / 1000) + "s, pending=" +
                        std::to_string(_pending_enq_read()) + ")",
                    "WARN");
          _pending_enq_reset();
          idle_since = 0;
        }
      } else {
        // One busy tick, or a count back at 0, starts the measurement over, so separate short
        // spells never add up to the limit.
        idle_since = 0;
      }
      // The pass runs on busy ticks too, and awaiting it here is what keeps two passes from
      // overlapping.
      co_await pass();
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log("[idle-rescan-loop] worker " + wid() + ": tick error (non-fatal): " + e.what(), "WARN");
    }
  }
}

namespace detail {

// Filters folders by cheap local evidence first and asks the store only about those left. Without
// a client nothing can be proved missing, so the pass ends with 0.
asio::awaitable<int> orphan_sweep_pass(fs::path queues_root) {
  auto db = cloud::_firebase_db.load();
  std::error_code ec;
  if (!db || !fs::exists(queues_root, ec)) co_return 0;
  // Taken once in seconds, so every folder of the pass is aged against the same moment however
  // long the store reads take.
  const std::int64_t pass_s = core::epoch_now_ms() / 1000;
  int swept = 0;
  auto list = [queues_root] {
    std::vector<fs::directory_entry> out;
    for (const auto& e : fs::directory_iterator(queues_root)) out.push_back(e);
    return out;
  };
  // The whole listing is collected before the first removal, so no directory iterator is open
  // while its entries disappear.
  const std::vector<fs::directory_entry> entries = co_await detail::offloop(std::move(list));
  for (const fs::directory_entry& entry : entries) {
    // What the folder rule needs of the disk, read off the loop: kind, age, delivery, owner.
    struct Look {
      bool candidate = false;
      std::string uid, rid;
    };
    auto look = [entry, pass_s] {
      Look out;
      std::error_code ec;
      // A symbolic link is no run folder, whatever it points at.
      if (entry.is_symlink(ec) || !entry.is_directory(ec)) return out;
      if (is_removal_name(entry.path().filename().string())) return out;  // being removed already
      const auto mtime = fs::last_write_time(entry.path(), ec);
      if (ec) return out;
      const auto mtime_s =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch())
              .count();
      // Folders younger than the limit stay, which leaves time for a research document to appear;
      // a modification time in the future gives a negative age and stays as well.
      if (pass_s - mtime_s < ORPHAN_SWEEP_MIN_AGE_SEC) return out;
      const std::string status = delivery_status(entry.path());
      // An empty status covers a missing or unreadable delivery record, so a folder is kept
      // whenever its state is not known to be past queued and ongoing.
      if (status.empty() || status == "queued" || status == "ongoing") return out;
      try {
        auto text = core::read_file(entry.path() / "owner.json");
        if (!text) return out;
        auto rec = core::parse_record(*text);
        if (!rec || !rec->is_object()) return out;
        out.uid = core::text_at(*rec, "uid");
        out.rid = core::text_at(*rec, "researchId");
      } catch (const std::exception&) {
        return out;
      }
      // Without both the uid and the research id there is no document path to ask for, so the
      // folder is kept.
      out.candidate = !out.uid.empty() && !out.rid.empty();
      return out;
    };
    const Look l = co_await detail::offloop(std::move(look));
    if (!l.candidate) continue;
    // A failed read answers "not missing": only a read that succeeds and finds no document may
    // lead to a removal. It is called twice, which is why it is passed by copy below and not
    // moved.
    auto missing = [db, path = cloud::research_doc_path(l.uid, l.rid)] {
      try {
        return !db->document(path).get().exists();
      } catch (const std::exception&) {
        return false;
      }
    };
    if (!co_await detail::offloop(missing)) continue;
    // The second read after 250 ms guards against one passing answer; both must find the document
    // absent.
    co_await core::wait_clock().sleep(250ms);
    if (!co_await detail::offloop(missing)) continue;
    // The research is gone, but the folder goes only when no run of the device needs it.
    auto remove = [path = entry.path(), queues_root] {
      return remove_run_folder(path, run_folders_in_line(queues_root), "[orphan-sweep] ").fate ==
             FolderFate::removed;
    };
    if (co_await detail::offloop(std::move(remove))) ++swept;
  }
  if (swept > 0) core::log("[orphan-sweep] purged " + std::to_string(swept) + " orphan(s) (Firestore research doc missing)");
  co_return swept;
}

}  // namespace detail

asio::awaitable<void> _orphan_sweep_loop(fs::path queues_root) {
  if (queues_root.empty()) queues_root = core::_queues_dir();
  while (true) {
    co_await core::wait_clock().sleep(std::chrono::seconds(ORPHAN_SWEEP_INTERVAL_SEC));
    try {
      co_await detail::orphan_sweep_pass(queues_root);
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("[orphan-sweep] iteration failed: ") + e.what(), "WARN");
    }
  }
}

// Asks for the tree's ongoing runs once, then drops each one that shows a sign of life or belongs
// elsewhere, and marks the rest. Runs ended as stopped are not part of the returned number.
asio::awaitable<int> _reconcile_dead_worker_runs(std::string tree_uid, std::set<long long> dead_ids) {
  auto db = cloud::_firebase_db.load();
  if (dead_ids.empty() || !db) co_return 0;
  std::vector<firebase::DocumentSnapshot> docs;
  try {
    auto query = [db, tree_uid] {
      return db->collection("users/" + tree_uid + "/researches").where(rf::status, "==", "ongoing").get();
    };
    // The query lambda holds the client and the uid by value, so it needs nothing of this
    // coroutine should the wait end before the query does.
    docs = co_await core::with_timeout(core::run_blocking_abandonable(std::move(query)), core::io_bound(15s));
  } catch (const core::TimeoutError&) {
    core::log("[dead-worker-reconcile] ongoing-query timed out after 15s — skipping", "WARN");
    co_return 0;
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("[dead-worker-reconcile] ongoing-query failed (") + e.what() + ") — skipping", "WARN");
    co_return 0;
  }
  const std::string this_device = core::load_device_id().value_or("");
  int marked = 0;
  for (const firebase::DocumentSnapshot& doc : docs) {
    const std::string rid = doc.id();
    const Record data = doc.data().is_object() ? doc.data() : Record::object();
    const std::string short_rid = core::cut_chars(rid, 24);
    const int owner = cloud::_owner_worker_of(core::field(data, rf::assignedWorker));
    if (!dead_ids.contains(owner)) continue;
    const std::string device = core::text_at(data, "deviceId");
    // A document without a device id is taken as this device's; only a different, non-empty id
    // excludes it.
    if (!device.empty() && device != this_device) {
      core::log("[dead-worker-reconcile] " + short_rid + "… runs on device " + core::cut_chars(device, 12) +
                    "… — not this device's to mark",
                "DEBUG");
      continue;
    }
    const std::string run_id = core::text_at(data, rf::backendRunId);
    // Either a sibling's lock on the research or a delivery already handed over means the run
    // needs no mark. Both look at the disk, so they run off the loop.
    auto held = [rid, run_id] {
      if (!core::_scan_sibling_locks_for_research(rid, core::WORKER_ID).empty()) return true;
      return detail::handed_off(run_id);
    };
    if (co_await detail::offloop(std::move(held))) continue;
    // A run killed after its Stop's `.stop`, before its end: it ends "stopped" in its phase, as
    // its stop exit would have left it (no Resume takes a stopped folder).
    auto stopped = [run_id] { return detail::stop_sentinel_of(run_id); };
    if (co_await detail::offloop(std::move(stopped))) {
      auto end = [tree_uid, rid, run_id] { return detail::stop_in_its_phase(tree_uid, rid, run_id); };
      if (const std::optional<int> phase = co_await detail::offloop(std::move(end)))
        core::log("[dead-worker-reconcile] " + short_rid + "… owned by dead worker " + std::to_string(owner) +
                  " — its run folder holds .stop: stopped in phase " + std::to_string(*phase));
      continue;
    }
    // The expected status "ongoing" goes with the mark, so a document that has moved on since the
    // query keeps its newer status.
    auto mark = [tree_uid, rid] { return detail::mark_backend_restart(tree_uid, rid, cloud::research_status::ongoing); };
    if (co_await detail::offloop(std::move(mark))) {
      ++marked;
      core::log("[dead-worker-reconcile] " + short_rid + "… owned by dead worker " + std::to_string(owner) +
                " — marked paused_backend_restart");
    } else {
      core::log("[dead-worker-reconcile] mark failed for " + short_rid + "…", "WARN");
    }
  }
  co_return marked;
}

// The checks go from cheap to costly: without a client, dead workers or a paired uid the tick ends
// before any store query. Each continue leads back to the sleep, so none of them spins.
asio::awaitable<void> _dead_worker_reconcile_loop() {
  while (true) {
    co_await core::wait_clock().sleep(std::chrono::seconds(DEAD_WORKER_RECONCILE_INTERVAL_SEC));
    try {
      if (!cloud::_firebase_db.load()) continue;
      auto read = [] { return core::_read_dead_worker_ids(); };
      const std::set<long long> dead = co_await detail::offloop(std::move(read));
      if (dead.empty()) continue;
      const std::string uid = core::load_paired_uid().value_or("");
      if (uid.empty()) continue;
      const int n = co_await _reconcile_dead_worker_runs(uid, dead);
      if (n > 0) {
        std::string ids;
        for (long long id : dead) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        core::log("[dead-worker-reconcile] marked " + std::to_string(n) +
                  " abandoned run(s) paused_backend_restart (dead workers: [" + ids + "])");
      }
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("[dead-worker-reconcile] iteration failed: ") + e.what(), "WARN");
    }
  }
}

}  // namespace zv::serve
