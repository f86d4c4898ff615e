#include "serve/enqueue.hpp"

#include <filesystem>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace zv::serve {

namespace {

std::string text_of(const Record& job, const char* key) {
  if (!job.is_object()) return {};
  auto it = job.find(key);
  if (it == job.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string statuses_text(const std::vector<std::string>& allowed) {
  std::string out = "(";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) out += ", ";
    out += "'" + allowed[i] + "'";
  }
  return out + ")";
}

bool denied_text(const std::string& text) {
  return text.find("403") != std::string::npos ||
         text.find("PERMISSION_DENIED") != std::string::npos ||
         text.find("Missing or insufficient permissions") != std::string::npos;
}

// What the research-document read found.
struct ReadOutcome {
  bool exists = false;
  std::optional<std::string> status;  // none: no `status` (or not text)
  std::optional<std::string> error;   // the read failed
};

}  // namespace

void persist_queue_snapshot() {
  auto fn = core::_QUEUE_STATE.get_or<PersistFn>("persist_fn", nullptr);
  if (!fn) return;
  if (core::_QUEUE_STATE.get_or<bool>("_hard_reset_in_progress", false)) return;
  std::optional<Record> current;
  std::any cur = core::_QUEUE_STATE.get("current_job");
  if (const Record* r = std::any_cast<Record>(&cur); r && !r->is_null()) current = *r;
  auto lock = core::_QUEUE_STATE.get_or<core::QueueLock>("_hard_reset_lock", nullptr);
  try {
    if (lock) {
      std::lock_guard guard(*lock);
      if (!core::_QUEUE_STATE.get_or<bool>("_hard_reset_in_progress", false)) fn(current);
    } else {
      fn(current);
    }
  } catch (const std::exception& e) {
    core::log(std::string("[pending_queue] persist failed: ") + e.what(), "WARN");
  }
}

asio::awaitable<bool> _safe_enqueue(std::shared_ptr<JobQueue> job_queue, Record job,
                                    std::string source, std::vector<std::string> allowed) {
  const std::string tag = "[safe_enqueue:" + source;
  const std::string rid = text_of(job, "research_id");
  const std::string uid = text_of(job, "uid");
  if (rid.empty() || uid.empty()) {
    core::log(tag + "] skipped — missing research_id/uid", "WARN");
    co_return false;
  }
  const std::string rid24 = core::cut_chars(rid, 24);

  // A run that was stopped for good leaves its sentinel in the run folder.
  std::optional<std::filesystem::path> sentinel;
  if (std::string dir = text_of(job, "resume_dir"); !dir.empty())
    sentinel = std::filesystem::path(dir) / ".stop";
  else if (std::string run_id = text_of(job, "run_id"); !run_id.empty())
    sentinel = core::_queues_dir() / run_id / ".stop";
  if (sentinel) {
    std::error_code ec;
    if (std::filesystem::exists(*sentinel, ec) && !ec) {
      core::log(tag + "] skipped — run " + rid24 + "… has .stop sentinel (terminally stopped)");
      co_return false;
    }
  }

  auto db = cloud::_firebase_db.load();
  if (!db) {
    core::log(tag + "] skipped — Firestore unavailable", "WARN");
    co_return false;
  }
  auto read = [db, uid, rid]() -> ReadOutcome {
    ReadOutcome out;
    try {
      firebase::DocumentSnapshot snap = db->document(cloud::research_doc_path(uid, rid)).get();
      out.exists = snap.exists();
      const Record& d = snap.data();
      if (d.is_object() && d.contains("status") && d["status"].is_string())
        out.status = d["status"].get<std::string>();
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };
  ReadOutcome found = co_await core::run_blocking(std::move(read));
  if (found.error) {
    if (denied_text(*found.error)) {
      core::log(tag + "] existence check denied (user-mode read rule blocks synth user) — "
                      "trusting FE-side queue write",
                "DEBUG");
    } else {
      core::log(tag + "] skipped — Firestore check failed for " + rid24 + "…: " + *found.error,
                "WARN");
      co_return false;
    }
  } else if (!found.exists) {
    core::log(tag + "] skipped — research " + rid24 + "… no longer exists in Firestore");
    co_return false;
  } else if (!found.status ||
             std::find(allowed.begin(), allowed.end(), *found.status) == allowed.end()) {
    core::log(tag + "] skipped — research " + rid24 + "… status=" + found.status.value_or("None") +
              " (not in " + statuses_text(allowed) + ")");
    co_return false;
  }

  try {
    job_queue->put_nowait(std::move(job));
  } catch (const std::exception& e) {
    core::log(tag + "] put_nowait failed: " + e.what(), "WARN");
    co_return false;
  }
  persist_queue_snapshot();
  co_return true;
}

}  // namespace zv::serve
