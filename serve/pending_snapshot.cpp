#include "serve/pending_snapshot.hpp"

#include <mutex>
#include <set>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/enqueue.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

namespace rf = cloud::research_field;
namespace fs = std::filesystem;

namespace {
std::mutex g_path_mu;
std::optional<fs::path> g_path;
// Every write of a snapshot file goes through this lock.
std::mutex g_write_mu;
std::mutex g_carry_mu;
std::vector<Record> g_carried;

Record text_or_null(const std::string& key) {
  std::any v = core::_QUEUE_STATE.get(key);
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  return nullptr;
}
}  // namespace

fs::path pending_queue_path_for(long long worker_id) {
  if (worker_id == 1) return core::_queues_dir() / "_pending_queue.json";
  return core::_queues_dir() / ("_pending_queue_worker_" + std::to_string(worker_id) + ".json");
}

void _carry_snapshot_jobs(std::vector<Record> jobs) {
  std::lock_guard lock(g_carry_mu);
  g_carried = std::move(jobs);
}

std::vector<Record> _carried_snapshot_jobs() {
  std::lock_guard lock(g_carry_mu);
  return g_carried;
}

void _end_snapshot_carry() {
  std::lock_guard lock(g_carry_mu);
  g_carried.clear();
}

namespace detail {
fs::path pending_queue_path() {
  std::lock_guard lock(g_path_mu);
  return g_path ? *g_path : pending_queue_path_for(core::WORKER_ID);
}
void set_pending_queue_path(fs::path path) {
  std::lock_guard lock(g_path_mu);
  g_path = std::move(path);
}
void write_snapshot_file(const fs::path& path, const Record& snap) {
  const std::string text = core::dumps_indented(snap, 2);
  std::lock_guard lock(g_write_mu);
  core::write_file_atomic(path, text);
}
}  // namespace detail

bool _persist_pending_queue(const std::optional<Record>& current_job, bool surface_failure) {
  const fs::path path = detail::pending_queue_path();
  try {
    // Composed and written under the one lock: a later write never puts an older line in place.
    std::lock_guard lock(g_write_mu);
    fs::create_directories(path.parent_path());
    // The job held at the gate is still to run: it leads the waiting ones, and the jobs held for
    // another try of the funnel follow them (each research once).
    Record pending = Record::array();
    std::set<std::string> seen;
    auto add = [&](Record job) {
      const std::string rid = core::text_at(job, "research_id");
      if (!rid.empty() && !seen.insert(rid).second) return;
      pending.push_back(std::move(job));
    };
    std::any held = core::_QUEUE_STATE.get("gate_pending_job");
    if (const Record* job = std::any_cast<Record>(&held); job && !job->is_null()) add(*job);
    try {
      if (auto q = registered_job_queue())
        for (auto& job : q->snapshot()) add(std::move(job));
    } catch (const std::exception&) {
    }
    // A held job of a research already waiting is left out; two held hand-offs of one research
    // (an older one whose verdict is still to come) are both kept.
    const std::set<std::string> waiting = seen;
    std::set<std::string> held_keys;
    for (auto& job : _held_jobs()) {
      const std::string rid = core::text_at(job, "research_id");
      if (!rid.empty() && waiting.contains(rid)) continue;
      if (!held_keys.insert(_hand_off_key(job)).second) continue;
      pending.push_back(std::move(job));
    }
    // The previous process's jobs the start-up has not taken over yet, each research once.
    std::set<std::string> held_rids;
    for (const Record& job : pending) held_rids.insert(core::text_at(job, "research_id"));
    for (Record& job : _carried_snapshot_jobs()) {
      const std::string rid = core::text_at(job, "research_id");
      if (rid.empty() || held_rids.insert(rid).second) pending.push_back(std::move(job));
    }
    Record gate{{"last_completed_uid", text_or_null("last_completed_uid")},
                {"last_completed_rid", text_or_null("last_completed_rid")},
                {"last_be_done_at", core::_QUEUE_STATE.get_or<long long>("last_be_done_at", 0)}};
    Record doc{{"ts_ms", core::epoch_now_ms()},
               {"current", current_job && !current_job->is_null() ? *current_job : Record(nullptr)},
               {"pending", std::move(pending)},
               {"gate", std::move(gate)}};
    core::write_file_atomic(path, core::dumps_indented(doc, 2));
    return true;
  } catch (const std::exception& e) {
    const std::string err = e.what();
    core::log("[pending_queue] persist failed: " + err, "WARN");
    if (surface_failure && current_job && cloud::_firebase_db.load()) {
      const std::string uid = core::text_at(*current_job, "uid");
      const std::string rid = core::text_at(*current_job, "research_id");
      if (!uid.empty() && !rid.empty()) {
        Record patch{{rf::status, "paused_backend_restart_failed"},
                     {rf::lastError, "Pipeline state could not be saved before backend restart (" +
                                         core::cut_chars(err, 120) +
                                         "). Tap Resume to attempt manual recovery from the last "
                                         "checkpoint, or Discard to abandon."}};
        if (cloud::_update_research_doc(uid, rid, patch))
          core::log("[pending_queue] Surfaced persist failure for " + core::cut_chars(rid, 24) +
                        " — FE will show recovery banner",
                    "WARN");
      }
    }
    return false;
  }
}

}  // namespace zv::serve
