#include "serve/hard_reset.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/end_writes.hpp"
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/storage.hpp"
#include "control/controls.hpp"
#include "control/sentinels.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "run/folder_lock.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/job_queue.hpp"
#include "serve/queue_sweep.hpp"
#include "serve/run_folders.hpp"
#include "serve/server.hpp"
#include "serve/server_exit.hpp"

namespace zv::serve {

namespace fs = std::filesystem;

namespace detail {
std::function<void()> after_reset_read;
}  // namespace detail

namespace {

constexpr const char* P = "[device-cmds] HARD_RESET: ";

void info(const std::string& s) { core::log(P + s); }
void warn(const std::string& s) { core::log(P + s, "WARN"); }
void debug(const std::string& s) { core::log(P + s, "DEBUG"); }

Record stop_patch(const char* stopped_by) {
  Record p = Record::object();
  p["status"] = "stopped";
  p["summary"] = "Stopped by Reset Backend";
  p["stoppedBy"] = stopped_by;
  p["stoppedAt"] = core::epoch_now_ms();
  for (const char* f : cloud::kQueueMarkers3) p[f] = firebase::DELETE_FIELD;
  // The reset ends the run that raised a card: nothing hears its buttons.
  p[cloud::research_field::pendingDecision] = firebase::DELETE_FIELD;
  return p;
}

// The reset's stop, through the outbox: over no final status, and never over a research whose
// hand-over is under way or done (the web app runs its last phases).
void put_reset_stop(const std::string& uid, const std::string& rid, const char* stopped_by) {
  cloud::StatusEnd end;
  end.patch = stop_patch(stopped_by);
  end.what = "reset stop";
  cloud::outbox::put(cloud::status_end_entry(uid, rid, end));
}

std::optional<Record> current_job() {
  std::any cur = core::_QUEUE_STATE.get("current_job");
  if (const Record* r = std::any_cast<Record>(&cur); r && r->is_object()) return *r;
  return std::nullopt;
}

std::string text_or_empty(const std::optional<std::string>& v) { return v.value_or(""); }

// The snapshot writer under the reset lock; false when the serve process has not registered them.
bool persist_clean() {
  auto lock = core::_QUEUE_STATE.get_or<core::QueueLock>("_hard_reset_lock", nullptr);
  auto persist = core::_QUEUE_STATE.get_or<PersistFn>("persist_fn", nullptr);
  if (!lock || !persist) return false;
  std::lock_guard guard(*lock);
  persist(std::nullopt);
  return true;
}

void sweep_local_records(const std::optional<std::string>& active) {
  const fs::path root = core::_queues_dir();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  int swept = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::error_code sec;
    if (!entry.is_directory(sec)) continue;
    const std::string name = entry.path().filename().string();
    if (active && name == *active) continue;
    if (is_removal_name(name)) continue;  // being removed: no run's records any more
    const fs::path meta = entry.path() / "meta.json";
    auto text = core::read_file(meta);
    if (!text) continue;
    auto rec = core::parse_record(*text);
    if (!rec || !rec->is_object()) continue;
    const std::string status = core::to_lower_ascii(core::text_at(*rec, "status"));
    if (status != "ongoing" && status != "running" && status != "paused") continue;
    // A run of another process (a run at the terminal, a sibling worker's) works in the folder:
    // its records are its own. Marked under the folder's lock, taken without waiting.
    std::string holder;
    std::shared_ptr<run::FolderLock> held;
    try {
      held = run::FolderLock::take(entry.path(), "the reset's sweep (process " + std::to_string(::getpid()) + ")",
                                   &holder);
    } catch (const std::exception& e) {
      info("local meta.json sweep skipped " + name + ": its run lock cannot be taken (" + e.what() + ")");
      continue;
    }
    if (!held) {
      info("local meta.json sweep skipped " + name + ": its run is in use by " + holder);
      continue;
    }
    (*rec)["status"] = "stopped";
    (*rec)["stoppedAt"] = core::epoch_now_ms();
    (*rec)["stoppedBy"] = "hard_reset_sweep";
    try {
      core::write_file_in_place(meta, core::dumps_indented(*rec, 2, true));
      ++swept;
    } catch (...) {
    }
  }
  if (swept > 0) info("local meta.json sweep marked " + std::to_string(swept) + " stale dir(s) as stopped");
}

}  // namespace

void _run_hard_reset(const firebase::DocumentSnapshot& command, const std::optional<asio::any_io_executor>& loop) {
  auto& st = core::_QUEUE_STATE;
  // 1. The flag covers the job in flight now: the job worker skips that job's gate record and
  //    snapshot and then clears it; with no job in flight the reset clears it at its end.
  const std::optional<Record> job_at_start = current_job();
  if (detail::after_reset_read) detail::after_reset_read();
  st.set("_hard_reset_in_progress", true);
  st.set("_hard_reset_job_rid",
         job_at_start ? std::any(core::text_at(*job_at_start, "research_id")) : std::any());

  // The run in flight's folder: the armed one, or during take-up (before the run arms it) the
  // job's own, by its run id.
  std::optional<std::string> active;
  bool taking_up = false;
  if (auto t = core::_tracks_dir()) {
    active = t->filename().string();
  } else if (job_at_start) {
    const std::string run_id = core::text_at(*job_at_start, "run_id");
    // Only the job's own folder: a name another research's run holds is left to that run.
    if (control::plain_run_folder_name(run_id) &&
        folder_is_for(run_id, core::text_at(*job_at_start, "research_id"), "[hard-reset] "))
      active = run_id, taking_up = true;
  }
  const auto db = cloud::_firebase_db.load();

  // 2. Stop sentinel on the armed run's folder.
  if (active) {
    if (control::touch_stop(*active))
      info("marked .stop on active run " + *active);
    else
      warn(".stop touch failed for run " + *active);
    // No run has armed the folder yet: the records a resume flipped to "ongoing" are not a
    // run's to end, and end here.
    if (taking_up) _stop_resume_folder(*job_at_start);
  }

  // 3. The run in flight.
  try {
    const std::string uid = job_at_start ? core::text_at(*job_at_start, "uid") : "";
    const std::string rid = job_at_start ? core::text_at(*job_at_start, "research_id") : "";
    if (!uid.empty() && !rid.empty() && db) {
      put_reset_stop(uid, rid, "hard_reset_active");
      info("flipped active run " + core::cut_chars(rid, 24) + "… to stopped (preserved in listing)");
    }
  } catch (const std::exception& e) {
    warn(std::string("active-run cancel-flip failed: ") + e.what());
  }

  // 4. Uploads.
  try {
    const int residual = cloud::_wait_for_uploads_to_settle(5.0);
    if (residual > 0)
      warn(std::to_string(residual) + " upload(s) still in flight after 5s — exiting anyway");
    else
      info("uploads drained");
  } catch (const std::exception& e) {
    warn(std::string("upload-settle check failed: ") + e.what());
  }

  // 5. The gate.
  try {
    auto lock = st.get_or<core::QueueLock>("_hard_reset_lock", nullptr);
    auto persist = st.get_or<PersistFn>("persist_fn", nullptr);
    if (!lock || !persist) {
      warn("pre-init — gate clear skipped (no run_server yet)");
    } else {
      {
        std::lock_guard guard(*lock);
        st.set("last_completed_uid", std::any());
        st.set("last_completed_rid", std::any());
        st.set("last_be_done_at", 0LL);
        st.erase("gate_pending_job");
        persist(std::nullopt);
      }
      info("cleared queue-gate state and persisted clean snapshot");
    }
  } catch (const std::exception& e) {
    warn(std::string("gate clear/persist failed: ") + e.what());
  }

  // 6. The waiting jobs.
  try {
    std::vector<Record> drained;
    auto queue = registered_job_queue();
    if (!queue) {
      debug("no in-memory queue_ref yet (boot race) — skipping deque drain");
    } else {
      try {
        while (auto job = queue->take_front()) drained.push_back(std::move(*job));
      } catch (const std::exception& e) {
        warn(std::string("deque pop failed mid-drain: ") + e.what());
      }
    }
    // The jobs held in the snapshot for another try wait as the queued ones do.
    std::vector<Record> held = _drain_held_jobs();
    const std::string h = std::to_string(held.size());
    for (Record& job : held) drained.push_back(std::move(job));
    const std::string n = std::to_string(drained.size());
    info("drain found " + n + " queued job(s) (" + h + " held)");
    if (!drained.empty() && db) {
      info("draining " + n + " queued job(s) — flipping research status to stopped + cancelled");
      for (const Record& job : drained) {
        const std::string uid = core::text_at(job, "uid");
        const std::string rid = core::text_at(job, "research_id");
        if (uid.empty() || rid.empty()) continue;
        try {
          put_reset_stop(uid, rid, "hard_reset_drained");
        } catch (const std::exception& e) {
          warn("queued-research update failed for " + core::cut_chars(rid, 24) + "…: " + e.what());
        }
        try {
          const std::string device = text_or_empty(core::load_device_id());
          if (!device.empty()) {
            db->collection(cloud::queue_doc::collection_path(device))
                .where("researchId", "==", rid)
                .stream([](const firebase::DocumentSnapshot& d) {
                  try {
                    d.reference().delete_();
                  } catch (...) {
                  }
                  return true;
                });
          }
        } catch (const std::exception& e) {
          debug("queue-doc delete failed for " + core::cut_chars(rid, 24) + "…: " + e.what());
        }
      }
    } else if (!drained.empty()) {
      warn("drained " + n + " job(s) from memory (no Firestore client — research docs left as-is)");
    }
    try {
      if (persist_clean()) info("re-persisted clean snapshot post-drain");
    } catch (const std::exception& e) {
      warn(std::string("post-drain re-persist failed: ") + e.what());
    }
  } catch (const std::exception& e) {
    warn(std::string("queue drain failed: ") + e.what());
  }

  // 7. Every request of the device (worker 1).
  if (core::WORKER_ID == 1 && db) {
    try {
      std::string device;
      try {
        device = text_or_empty(core::load_device_id());
      } catch (...) {
      }
      if (device.empty()) {
        warn("skipping queue-collection sweep — device id missing");
      } else {
        int ok = 0, failed = 0;
        try {
          db->collection(cloud::queue_doc::collection_path(device)).stream([&](const firebase::DocumentSnapshot& d) {
            try {
              d.reference().delete_();
              ++ok;
            } catch (...) {
              ++failed;
            }
            return true;
          });
          if (ok > 0 || failed > 0)
            info("Firestore queue-collection sweep — deleted " + std::to_string(ok) + " doc(s), " +
                 std::to_string(failed) + " failed");
          else
            info("Firestore queue-collection sweep — already empty");
        } catch (const std::exception& e) {
          warn(std::string("Firestore queue-collection sweep failed: ") + e.what());
        }
      }
    } catch (const std::exception& e) {
      warn(std::string("queue-collection sweep wrapper failed: ") + e.what());
    }
  }

  // 8. The research documents of the owner and the sharers (worker 1).
  if (core::WORKER_ID == 1) {
    if (!db) {
      warn("skipping Firestore sweep — no _firebase_db");
    } else {
      try {
        std::string uid, device;
        try {
          uid = text_or_empty(core::load_paired_uid());
          device = text_or_empty(core::load_device_id());
        } catch (...) {
        }
        if (uid.empty() || device.empty()) {
          warn("skipping Firestore sweep — paired uid or device id missing");
        } else {
          try {
            const auto [swept, failed] = _sweep_stuck_research_docs_for_device(
                db, uid, device, "hard_reset_sweep", "Cancelled by Reset Backend");
            if (swept > 0 || failed > 0)
              info("Firestore sweep marked " + std::to_string(swept) + " stale run(s) as stopped (" +
                   std::to_string(failed) + " failed) — covers owner + sharer trees");
            else
              info("Firestore sweep — no stale ongoing/queued/paused/paused_backend_restart runs found (owner + sharers)");
          } catch (const std::exception& e) {
            warn(std::string("Firestore sweep query failed: ") + e.what());
          }
        }
      } catch (const std::exception& e) {
        warn(std::string("Firestore sweep wrapper failed: ") + e.what());
      }
    }
  }

  // 9. Local run records (worker 1).
  if (core::WORKER_ID == 1) {
    try {
      sweep_local_records(active);
    } catch (const std::exception& e) {
      warn(std::string("local meta.json sweep failed: ") + e.what());
    }
  }

  // 10. A supervisor daemon of this program.
  bool supervisor_alive = false;
  try {
    const auto hooks = serve_hooks();
    if (hooks.enumerate_research_py_procs) {
      const long long self = ::getpid();
      for (const auto& p : hooks.enumerate_research_py_procs()) {
        if (p.pid != self && p.role == "daemon-loop") {
          supervisor_alive = true;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    debug(std::string("supervisor detect failed (assuming foreground): ") + e.what());
  }

  // 11. The command document.
  try {
    command.reference().delete_();
  } catch (const std::exception& e) {
    debug("cmd-doc delete (post-sweep) failed for " + command.id() + ": " + e.what());
  }

  // 12. Exit under the supervisor, or stay up with the gate cleared. Either way the run in flight
  //     is stopped and ends as a stopped run does (its meta.json and delivery.json "stopped"
  //     beside the reset's research); under the supervisor the exit waits for that end.
  if (supervisor_alive) {
    if (loop) {
      try {
        asio::post(*loop, [] { control::_controls.request_stop(); });
      } catch (const std::exception& e) {
        warn(std::string("request_stop dispatch failed: ") + e.what());
      }
    }
    info("scheduling exit in 1.5s — daemon-loop will respawn");
    _schedule_server_exit("device-hard-reset", 1.5, {}, /*after_run=*/true);
    return;
  }
  info("foreground mode — clearing in-place (no daemon-loop detected)");
  if (loop) {
    try {
      asio::post(*loop, [] { control::_controls.request_stop(); });
      info("complete — active run signalled to stop, gate cleared, BE staying up");
    } catch (const std::exception& e) {
      warn(std::string("request_stop dispatch failed: ") + e.what());
    }
  } else {
    warn("no event loop ref — gate cleared, no active-run stop signal sent");
  }
  // The flag covers the job in flight at the start only. When that job is gone already (its end
  // steps may have looked for the flag before it was up), nothing else would clear it.
  const std::optional<Record> job_now = current_job();
  if (!job_at_start || !job_now ||
      core::text_at(*job_now, "research_id") != core::text_at(*job_at_start, "research_id")) {
    st.set("_hard_reset_in_progress", false);
    st.erase("_hard_reset_job_rid");
  }
}

}  // namespace zv::serve
