/*
 * Recovers, after a restart, the researches that the store still shows as ongoing or paused
 * although their process may be gone. Each document of a tree passes a fixed chain of checks
 * against locks, this process's own jobs, the device, the owning worker and the run folder; the
 * first that applies settles it, and what is left is resumed through the job queue or marked for a
 * later Resume. Marks and stops go through the outbox and name the status they replace, so newer
 * changes win. Settled ids are gathered in sets shared by the trees' scans. The installer at the
 * end plugs these scans and the background loops into the server's slots.
 */
#include "serve/rehydrate.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "cloud/connection.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "cloud/status_mark.hpp"
#include "control/sentinels.hpp"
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
#include "firebase/status.hpp"
#include "cloud/end_writes.hpp"
#include "run/checkpoint.hpp"
#include "run/hand_over.hpp"
#include "run/pipeline.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/job_queue.hpp"
#include "serve/job_worker.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/recovery_loops.hpp"
#include "serve/rescan.hpp"

namespace zv::serve {

namespace fs = std::filesystem;
namespace rf = cloud::research_field;

// Recognises, by its exact text or by the folder-refused test, a summary that tells of a run
// waiting for a Resume. Rewording one of these texts stops documents already stored with the old
// one from matching.
bool waits_for_resume_summary(const std::string& summary) {
  return summary == kRestartSummary || summary == run::kNoKeyResumeSummary || summary == run::kKeyUnreadResumeSummary ||
         run::is_folder_refused_resume_summary(summary);
}

namespace detail {

// Run ids come from store documents and are joined to the queues folder. An empty id or "." would
// mean that folder itself and ".." its parent, while a separator as in "a/b" would reach a deeper
// level.
bool plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// A missing, unreadable or malformed delivery record gives false, so callers then treat the run as
// one that still has to be recovered.
bool handed_off(const std::string& run_id) {
  if (!plain_folder_name(run_id)) return false;
  try {
    auto text = core::read_file(core::_queues_dir() / run_id / "delivery.json");
    if (!text) return false;
    auto rec = core::parse_record(*text);
    return rec && rec->is_object() && run::delivered_or_handing_over(core::text_at(*rec, "status"));
  } catch (const std::exception&) {
    return false;
  }
}

// True only when the mark has landed within the wait. False also covers a mark that the outbox
// will still write later, so a caller's count can be lower than the marks that finally land.
bool mark_backend_restart(const std::string& uid, const std::string& rid, const std::string& over) {
  if (!cloud::_firebase_db.load() || uid.empty() || rid.empty()) return false;
  const std::string r = core::cut_chars(rid, 24);
  // Through the outbox: a refusing store gets the mark later, and a cancel or Stop put before it
  // (or landed meanwhile) makes it no longer apply. The run that raised a card is gone: nothing
  // hears its buttons until a Resume starts one.
  cloud::StatusEnd mark;
  mark.patch = Record{{rf::status, cloud::research_status::paused_backend_restart},
                      {rf::summary, kRestartSummary},
                      {rf::pendingDecision, firebase::DELETE_FIELD}};
  mark.over = {over};
  mark.what = "restart mark";
  // Three results are possible: nothing yet, when the wait ran out; landed; or ended without
  // landing because the document no longer showed the expected status.
  const auto ended = cloud::end_write_blocking(cloud::status_end_entry(uid, rid, mark), cloud::kEndWriteWait);
  if (!ended) {
    core::log("Rehydrate: the paused_backend_restart mark of " + r + "… is not written yet — the outbox keeps trying it",
              "WARN");
    return false;
  }
  if (ended->outcome == cloud::outbox::Outcome::landed) return true;
  const std::string found = core::text_at(ended->result, "found");
  core::log("Rehydrate: " + r + "… not marked paused_backend_restart — it shows " +
                (found.empty() ? std::string("no research") : "\"" + found + "\"") + ", not \"" + over + "\"",
            "DEBUG");
  return false;
}

// The error-code form of the check does not throw; a path that cannot be examined counts as having
// no stop file.
bool stop_sentinel_of(const std::string& run_id) {
  std::error_code ec;
  return plain_folder_name(run_id) && fs::exists(core::_queues_dir() / run_id / ".stop", ec);
}

namespace {

// The run folder's own records of a research stopped in `phase`, each on its own.
void write_stopped_records(const std::string& run_id, int phase) {
  if (!plain_folder_name(run_id)) return;
  const fs::path dir = core::_queues_dir() / run_id;
  for (const char* name : {"meta.json", "delivery.json"}) {
    try {
      auto text = core::read_file(dir / name);
      Record rec = text ? core::parse_record(*text).value_or(Record::object()) : Record::object();
      if (!rec.is_object()) rec = Record::object();
      // A missing meta.json is not created, but a missing delivery.json is written anew with just
      // the status, so that later readers of the folder find the run ended.
      if (!text && std::string(name) == "meta.json") continue;
      rec["status"] = "stopped";
      if (std::string(name) == "meta.json") rec["phase"] = phase;
      core::write_file_in_place(dir / name, core::dumps_indented(rec, 2));
    } catch (const std::exception& e) {
      core::log(std::string("Rehydrate: ") + name + " of " + run_id + " not written (" + e.what() + ")", "WARN");
    }
  }
}

// A stop that landed with nobody waiting for it (past its wait, or kept from before this
// process): its run folder's records, as its waiter would have written them. It sends no event,
// as the stop that lands in time sends none.
void rehydrate_stop_ended(const cloud::outbox::Entry& e, const cloud::outbox::Ended& ended) {
  // When a waiter was still there it writes the records itself, so the hook acts only on a late
  // landing; a stop that did not land must leave the folder's records alone.
  if (ended.waited || ended.outcome != cloud::outbox::Outcome::landed) return;
  const int phase = ended.result.value("phase", 0);
  const std::string run_id = core::text_at(e.args, "run_id");
  core::log("Rehydrate: stop of " + core::cut_chars(e.rid, 24) + "… landed late — stopped in phase " +
            std::to_string(phase) + ", its run folder's records with it");
  write_stopped_records(run_id, phase);
}

}  // namespace

// Writes the stop to the store first and to the folder only after it has landed, so the folder
// never says "stopped" while the document was left at another status. Gives the phase the research
// stopped in, or nothing when the stop was refused, is still waiting in the outbox or could not be
// tried.
std::optional<int> stop_in_its_phase(const std::string& uid, const std::string& rid, const std::string& run_id,
                                     const std::string& over) {
  std::optional<int> phase;
  if (cloud::_firebase_db.load() && !uid.empty() && !rid.empty()) {
    static std::once_flag registered;
    // The rule must be known before the first entry of this kind is put, as it carries both the
    // write and the late-landing hook; the flag makes this path register it once.
    std::call_once(registered, _init_rehydrate_stop_rule);
    cloud::StatusEnd stop;
    stop.patch = Record{{rf::status, cloud::research_status::stopped}, {rf::pendingDecision, firebase::DELETE_FIELD}};
    stop.over = {over};
    // The phase is not part of the patch; it comes back in the result, and 0 stands in when the
    // result has none.
    stop.keep_phase = true;
    stop.what = "stop";
    cloud::outbox::Entry entry = cloud::status_end_entry(uid, rid, stop);
    // A kind of its own: when it lands late, its end hook writes this run folder's records.
    entry.kind = kRehydrateStopKind;
    // The hook receives just the entry, so the folder's name has to travel with it to be found
    // after a late landing or in a later process.
    entry.args["run_id"] = run_id;
    const auto ended = cloud::end_write_blocking(std::move(entry), cloud::kEndWriteWait);
    if (!ended) {
      core::log("Rehydrate: stop of " + core::cut_chars(rid, 24) + "… not written yet — the outbox keeps trying it",
                "WARN");
      return std::nullopt;
    }
    if (ended->outcome != cloud::outbox::Outcome::landed) return std::nullopt;
    phase = ended->result.value("phase", 0);
  }
  // Without a client, uid or research id no write was tried, and the folder stays untouched.
  if (!phase) return phase;
  write_stopped_records(run_id, *phase);
  return phase;
}

}  // namespace detail

void _init_rehydrate_stop_rule() {
  cloud::outbox::add_rule(kRehydrateStopKind, cloud::status_end_rule, detail::rehydrate_stop_ended);
}

namespace {

using namespace std::chrono_literals;

// Decides only how loudly a failed query is logged, for errors that carry the refusal in their
// text and not as a typed code.
bool denied_text(const std::string& text) {
  return text.find("403") != std::string::npos || text.find("PERMISSION_DENIED") != std::string::npos ||
         text.find("Missing or insufficient permissions") != std::string::npos;
}

// The research ids of this worker's queue snapshot (its running job and its waiting ones).
std::set<std::string> snapshot_rids() {
  std::set<std::string> out;
  try {
    auto text = core::read_file(detail::pending_queue_path());
    if (!text) return out;
    auto snap = core::parse_record(*text);
    if (!snap || !snap->is_object()) return out;
    const Record& cur = core::field(*snap, "current");
    if (cur.is_object() && !core::text_at(cur, "research_id").empty()) out.insert(core::text_at(cur, "research_id"));
    for (const Record& j : core::list_at(*snap, "pending"))
      if (!core::text_at(j, "research_id").empty()) out.insert(core::text_at(j, "research_id"));
  } catch (const std::exception&) {
  }
  return out;
}

// The device's `supervised` flag: the device document, else its older place in the owner's tree.
bool device_supervised(firebase::FirestoreClient& db, const std::string& device_id, const std::string& owner_uid,
                       const std::string& short_rid) {
  bool supervised = false;
  try {
    firebase::DocumentSnapshot d = db.document("devices/" + device_id).get();
    if (d.exists()) supervised = core::truthy(d.data(), "supervised");
  } catch (const std::exception& e) {
    core::log("Rehydrate: top-level device read failed for " + short_rid + "…: " + e.what(), "WARN");
  }
  // The second place is asked also when the first one exists and says false, so true in either is
  // enough. Failed reads count as false, which leads to a mark and not to an unasked resume.
  if (!supervised && !owner_uid.empty()) {
    try {
      firebase::DocumentSnapshot d = db.document("users/" + owner_uid + "/devices/" + device_id).get();
      if (d.exists()) supervised = core::truthy(d.data(), "supervised");
    } catch (const std::exception&) {
    }
  }
  return supervised;
}

// What the run folder offers a resume: the folder, its topic; none when it cannot resume.
struct ResumeFolder {
  bool ok = false;
  fs::path dir;
  std::string checkpoint_topic;
};
// A folder without a checkpoint still counts as resumable; its topic is then empty and the caller
// falls back to the document's. One holding a stop file is refused.
ResumeFolder resume_folder(const std::string& run_id) {
  ResumeFolder out;
  if (!detail::plain_folder_name(run_id)) return out;
  out.dir = core::_queues_dir() / run_id;
  if (!fs::is_directory(out.dir) || fs::exists(out.dir / ".stop")) return out;
  if (auto cp = run::load_checkpoint(out.dir)) out.checkpoint_topic = core::text_at(*cp, "topic");
  out.ok = true;
  return out;
}

std::string rid_of(const std::any& v) {
  if (const Record* r = std::any_cast<Record>(&v); r && r->is_object()) return core::text_at(*r, "research_id");
  return {};
}

// Whether this process holds the run now or has handed its request over since it started.
bool taken_here(const std::string& rid) {
  if (_handed_off_here(rid)) return true;
  if (rid_of(core::_QUEUE_STATE.get("current_job")) == rid || rid_of(core::_QUEUE_STATE.get("gate_pending_job")) == rid)
    return true;
  if (auto queue = registered_job_queue())
    for (const Record& job : queue->snapshot())
      if (core::text_at(job, "research_id") == rid) return true;
  return false;
}

bool has_run_folder(const std::string& run_id) {
  std::error_code ec;
  return detail::plain_folder_name(run_id) && fs::is_directory(core::_queues_dir() / run_id, ec);
}

}  // namespace

namespace {

// One status's researches of one tree: "ongoing" (interrupted runs: resumed on a supervised
// device, else marked) or "paused" (a pause whose run ended with its process: marked, never
// resumed, so that the web app's Resume finds a device that answers it).
asio::awaitable<std::pair<int, int>> rehydrate_status(std::string tree_uid, std::string owner_uid,
                                                      RehydrationSets& sets, std::string status) {
  // At least 1, so that worker 1 always counts as inside the fleet.
  const int fleet = std::max(1, core::load_worker_count());
  auto db = cloud::_firebase_db.load();
  // Thrown and not returned as (0, 0), so the caller can tell a tree that was not scanned from one
  // with nothing to do; the sharers' scan catches it per tree.
  if (!db) throw std::runtime_error("no Firestore client");
  const bool paused = status == cloud::research_status::paused;
  std::vector<firebase::DocumentSnapshot> docs;
  try {
    auto query = [db, tree_uid, status] {
      return db->collection("users/" + tree_uid + "/researches").where(rf::status, "==", status).get();
    };
    docs = co_await core::with_timeout(core::run_blocking_abandonable(std::move(query)), core::io_bound(15s));
  } catch (const core::TimeoutError&) {
    // Returning zeros lets the caller go on with the other status of the same tree.
    core::log("Rehydrate query (" + status + ") timed out after 15s — skipping", "WARN");
    co_return std::pair{0, 0};
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    const auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e);
    if (denied_text(e.what()) || (fe && fe->code() == firebase::StatusCode::PERMISSION_DENIED))
      core::log("[rehydrate:" + status + "] read denied for tree " + core::cut_chars(tree_uid, 12) +
                    "… — relying on device-queue + on-disk state",
                "DEBUG");
    else
      core::log("Rehydrate query (" + status + ") failed: " + e.what(), "WARN");
    co_return std::pair{0, 0};
  }

  auto read_snapshot = [] { return snapshot_rids(); };
  const std::set<std::string> in_snapshot = co_await detail::offloop(std::move(read_snapshot));
  const std::string this_device = core::load_device_id().value_or("");
  int resumed = 0, marked = 0;
  // The order of the checks matters: those that find the run alive or someone else's come before
  // any that write. Each path adds the id to `rehydrated_rids`, except a job left to the queue
  // snapshot, which goes to `left_to_restore` instead.
  for (const firebase::DocumentSnapshot& doc : docs) {
    const std::string rid = doc.id();
    const Record data = doc.data().is_object() ? doc.data() : Record::object();
    const std::string short_rid = core::cut_chars(rid, 24);

    auto scan = [rid] { return core::_scan_sibling_locks_for_research(rid, core::WORKER_ID); };
    const std::vector<Record> holders = co_await detail::offloop(std::move(scan));
    if (!holders.empty()) {
      sets.rehydrated_rids.insert(rid);
      const Record& h = holders.front();
      const long long started = core::field(h, "started_at").is_number() ? core::field(h, "started_at").get<long long>() : 0;
      core::log("[rehydrate] " + short_rid + "… already claimed by sibling worker " + core::text_form(h["worker_id"]) +
                " (PID " + core::text_form(h["pid"]) + ", started " +
                std::to_string((core::epoch_now_ms() - started) / 1000) +
                "s ago) — skipping auto-resume + paused mark to avoid dual-spawn");
      continue;
    }

    // A run this process has taken since it started (the listener runs before this recovery).
    if (taken_here(rid)) {
      sets.rehydrated_rids.insert(rid);
      core::log("[rehydrate] " + short_rid + "… taken by this worker since its start — not an interrupted run",
                "DEBUG");
      continue;
    }

    // A run on another device of the owner or a sharer is that device's to recover.
    const std::string device = core::text_at(data, "deviceId");
    // An absent device id does not exclude the document; it then passes on to the worker check.
    if (!device.empty() && device != this_device) {
      sets.rehydrated_rids.insert(rid);
      core::log("[rehydrate] " + short_rid + "… runs on device " + core::cut_chars(device, 12) +
                    "… — left to that device",
                "DEBUG");
      continue;
    }

    const int owner = cloud::_owner_worker_of(core::field(data, rf::assignedWorker));
    const bool own = owner == core::WORKER_ID;
    if (!own) {
      sets.rehydrated_rids.insert(rid);
      // With a fleet of 3, worker 2 leaves a run of worker 3 to it. A run of worker 5 has no
      // process to recover it, so worker 1 alone goes on with it and the others stop here; without
      // that limit each worker would write the same mark.
      if (owner <= fleet) {
        core::log("[rehydrate] " + short_rid + "… owned by sibling worker " + std::to_string(owner) + " (fleet=" +
                  std::to_string(fleet) + ") — leaving it for that worker's own rehydration (no paused mark)");
        continue;
      }
      if (core::WORKER_ID != 1) continue;
    }

    const std::string run_id = core::text_at(data, rf::backendRunId);
    auto delivered = [run_id] { return detail::handed_off(run_id); };
    // Asked before the stop file, so a run whose delivery was handed over is not turned into a
    // stopped one by a `.stop` that came late.
    if (co_await detail::offloop(std::move(delivered))) {
      sets.rehydrated_rids.insert(rid);
      core::log("[rehydrate] " + short_rid + "… delivery completed — the web app finishes it (no resume, no mark)",
                "DEBUG");
      continue;
    }

    // A Stop whose run ended before it wrote the stop (its worker killed after `.stop`): the
    // research ends "stopped" in its phase, as its stop exit would have left it; no Resume takes
    // a stopped folder.
    auto stopped = [run_id] { return detail::stop_sentinel_of(run_id); };
    if (co_await detail::offloop(std::move(stopped))) {
      sets.rehydrated_rids.insert(rid);
      auto end = [tree_uid, rid, run_id, status] { return detail::stop_in_its_phase(tree_uid, rid, run_id, status); };
      // The document is settled even when no phase comes back: the stop may still be waiting in
      // the outbox, and a restart mark on top would compete with it.
      if (const std::optional<int> phase = co_await detail::offloop(std::move(end)))
        core::log("[rehydrate] " + short_rid + "… its run folder holds .stop — stopped in phase " +
                  std::to_string(*phase) + " (its stop's end was never written)");
      continue;
    }

    // A cancel or an owner's Stop heard since this worker started (the listener runs before this
    // recovery) ends the research as the cancel asks, whatever its own write did.
    if (_cancels_seen(rid) != 0) {
      sets.rehydrated_rids.insert(rid);
      auto folder = [run_id] { return has_run_folder(run_id); };
      Record job{{"uid", tree_uid}, {"research_id", rid}, {"run_id", run_id}};
      // The folder is named only when it exists, since a cancelled request may never have started
      // a run.
      if (co_await detail::offloop(std::move(folder))) job["resume_dir"] = (core::_queues_dir() / run_id).string();
      auto end = [job] { _end_cancelled_job(job); };
      co_await detail::offloop(std::move(end));
      core::log("[rehydrate] " + short_rid + "… cancelled since this worker started — ended as its cancel asks");
      continue;
    }

    // A paused document goes straight to the mark at the end of the loop, whichever worker owns
    // it, and is never queued by itself.
    if (paused) {
      sets.rehydrated_rids.insert(rid);
      core::log("[rehydrate] " + short_rid + "… paused with no run behind it — marking paused_backend_restart "
                "(the web app's Resume takes it up)");
    } else if (!own) {
      core::log("[rehydrate] " + short_rid + "… owned by out-of-fleet worker " + std::to_string(owner) + " (fleet=" +
                std::to_string(fleet) +
                ") — marking paused_backend_restart (worker-1 safety net; a Resume re-routes it via claim)");
    } else {
      // A run this worker took but never started: its snapshot job offers it again.
      auto folder = [run_id] { return has_run_folder(run_id); };
      // Both conditions are needed: a snapshot job with a run folder has started and is treated as
      // interrupted, while one without a folder would lose its place if it were marked here.
      if (in_snapshot.contains(rid) && !co_await detail::offloop(std::move(folder))) {
        sets.left_to_restore.insert(rid);
        core::log("[rehydrate] " + short_rid + "… never started here — left to the queue snapshot", "DEBUG");
        continue;
      }
      sets.rehydrated_rids.insert(rid);
      bool supervised = false;
      // Without a device id there is no device document to ask, so the run is marked and not
      // resumed.
      if (!device.empty()) {
        auto read = [db, device, owner_uid, short_rid] { return device_supervised(*db, device, owner_uid, short_rid); };
        supervised = co_await detail::offloop(std::move(read));
      }
      if (supervised) {
        auto look = [run_id] { return resume_folder(run_id); };
        const ResumeFolder rf_ = co_await detail::offloop(std::move(look));
        Record config = core::field(data, rf::pipelineConfig).is_object() ? core::field(data, rf::pipelineConfig)
                                                                           : Record::object();
        // The document's key is renamed to the one the job carries. When `skipPhases` is already
        // there it wins and nothing is moved.
        if (config.contains("skippedPhases") && !config.contains("skipPhases")) {
          config["skipPhases"] = config["skippedPhases"];
          config.erase("skippedPhases");
        }
        // The checkpoint's topic comes first, as it is what the interrupted run worked with. If
        // both are empty there is nothing to start from, and the run is marked.
        const std::string topic = !rf_.checkpoint_topic.empty() ? rf_.checkpoint_topic : core::text_at(data, rf::topic);
        if (rf_.ok && !topic.empty()) {
          // A pause file left by the ended run has to go before the job is queued, or the resumed
          // run would find it and could pause again. A failed removal is logged and the resume
          // still goes ahead.
          auto unpause = [dir = rf_.dir] {
            try {
              control::remove_sentinel(dir, control::kPauseSentinel);
            } catch (const std::exception& e) {
              core::log(std::string("Rehydrate: .pause not removed: ") + e.what(), "WARN");
            }
          };
          co_await detail::offloop(std::move(unpause));
          std::shared_ptr<JobQueue> queue = registered_job_queue();
          if (!queue) {
            core::log("Rehydrate: no in-memory queue_ref yet (boot race) — cannot auto-resume " + short_rid +
                          "…, falling through to paused_backend_restart",
                      "WARN");
          } else {
            Record job{{"topic", topic},   {"email", ""},        {"config", config},
                       {"run_id", run_id}, {"resume_dir", rf_.dir.string()}, {"uid", tree_uid},
                       {"research_id", rid}};
            // Any cancel heard since the listener started counts against it.
            job[kCancelsAt] = 0;
            std::string source = "rehydrate-supervised-auto-resume";
            // A refused enqueue falls through to the mark, so the research does not stay "ongoing"
            // with no run behind it.
            if (co_await _safe_enqueue(queue, std::move(job), std::move(source))) {
              ++resumed;
              core::log("Rehydrate: auto-resumed " + short_rid + "… on supervised device");
              continue;
            }
          }
        }
      }
    }
    // The common end for paused runs, runs outside the fleet and all resumes that were not
    // possible. The status of this query is passed as the one to replace, so a document changed
    // since then is left as it is.
    auto mark = [tree_uid, rid, status] { return detail::mark_backend_restart(tree_uid, rid, status); };
    if (co_await detail::offloop(std::move(mark))) ++marked;
  }
  co_return std::pair{resumed, marked};
}

}  // namespace

// Scans the two statuses one after the other and adds up the counts: (2, 1) for ongoing and (0, 3)
// for paused give (2, 4). A run marked in the first scan has a status of its own and does not turn
// up in the second.
asio::awaitable<std::pair<int, int>> _rehydrate_ongoing_for_tree(std::string tree_uid, std::string owner_uid,
                                                                 RehydrationSets& sets) {
  std::pair<int, int> counts{0, 0};
  for (const char* status : {cloud::research_status::ongoing, cloud::research_status::paused}) {
    const auto one = co_await rehydrate_status(tree_uid, owner_uid, sets, status);
    counts.first += one.first;
    counts.second += one.second;
  }
  co_return counts;
}

// Goes through the sharers one at a time, so the shared sets are changed by one scan only. A tree
// that throws adds nothing to the counts, though ids it had already put in the sets stay there.
asio::awaitable<std::pair<int, int>> _scan_sharer_trees(std::vector<std::string> sharers, std::string owner_uid,
                                                        RehydrationSets& sets, TreeRehydrateSlot tree) {
  if (!tree)
    tree = [](std::string t, std::string o, RehydrationSets& s) {
      return _rehydrate_ongoing_for_tree(std::move(t), std::move(o), s);
    };
  int resumed = 0, marked = 0;
  for (const std::string& uid : sharers) {
    try {
      const auto counts = co_await tree(uid, owner_uid, sets);
      resumed += counts.first;
      marked += counts.second;
    } catch (const std::exception& e) {
      // A cancellation must leave the loop here; treated as a failed tree, it would let the scan
      // carry on with the next sharer.
      core::rethrow_if_cancelled();
      core::log("[rehydrate:sharers] tree " + core::cut_chars(uid, 12) + "… scan failed (" + e.what() + ") — skipping",
                "WARN");
    }
  }
  co_return std::pair{resumed, marked};
}

// Starts from the slots already set and replaces only the recovery ones, so slots installed by
// others survive in any order of installation. The wrappers call the loops without arguments,
// which selects the standard rescan and the standard queues folder.
void _install_recovery() {
  ServeSlots slots = serve_slots();
  slots.zavuz_pulse_loop = [] { return _zavuz_pulse_loop(); };
  slots.idle_rescan_loop = [] { return _idle_rescan_loop(); };
  slots.orphan_sweep_loop = [] { return _orphan_sweep_loop(); };
  slots.dead_worker_reconcile_loop = [] { return _dead_worker_reconcile_loop(); };
  slots.rehydrate_ongoing_for_tree = [](std::string tree, std::string owner, RehydrationSets& sets) {
    return _rehydrate_ongoing_for_tree(std::move(tree), std::move(owner), sets);
  };
  slots.scan_sharer_trees = [](std::vector<std::string> sharers, std::string owner, RehydrationSets& sets) {
    return _scan_sharer_trees(std::move(sharers), std::move(owner), sets);
  };
  set_serve_slots(std::move(slots));
  set_rescan_slot([] { return _rescan_queue_for_unclaimed(); });
}

}  // namespace zv::serve
