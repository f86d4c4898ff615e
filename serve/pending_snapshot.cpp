#include "serve/pending_snapshot.hpp"

#include <fstream>
#include <mutex>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

namespace rf = cloud::research_field;
namespace fs = std::filesystem;

namespace {
std::mutex g_path_mu;
std::optional<fs::path> g_path;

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

namespace detail {
fs::path pending_queue_path() {
  std::lock_guard lock(g_path_mu);
  return g_path ? *g_path : pending_queue_path_for(core::WORKER_ID);
}
void set_pending_queue_path(fs::path path) {
  std::lock_guard lock(g_path_mu);
  g_path = std::move(path);
}
}  // namespace detail

bool _persist_pending_queue(const std::optional<Record>& current_job) {
  const fs::path path = detail::pending_queue_path();
  try {
    fs::create_directories(path.parent_path());
    // The job held at the gate is still to run: it leads the waiting ones.
    Record pending = Record::array();
    std::any held = core::_QUEUE_STATE.get("gate_pending_job");
    if (const Record* job = std::any_cast<Record>(&held); job && !job->is_null()) pending.push_back(*job);
    try {
      if (auto q = registered_job_queue())
        for (auto& job : q->snapshot()) pending.push_back(std::move(job));
    } catch (const std::exception&) {
    }
    Record gate{{"last_completed_uid", text_or_null("last_completed_uid")},
                {"last_completed_rid", text_or_null("last_completed_rid")},
                {"last_be_done_at", core::_QUEUE_STATE.get_or<long long>("last_be_done_at", 0)}};
    Record doc{{"ts_ms", core::epoch_now_ms()},
               {"current", current_job && !current_job->is_null() ? *current_job : Record(nullptr)},
               {"pending", std::move(pending)},
               {"gate", std::move(gate)}};
    const std::string text = core::dumps_indented(doc, 2);
    fs::path tmp = path;
    tmp.replace_extension(".json.tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
      out << text;
      out.flush();
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
    return true;
  } catch (const std::exception& e) {
    const std::string err = e.what();
    core::log("[pending_queue] persist failed: " + err, "WARN");
    if (current_job && cloud::_firebase_db.load()) {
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
