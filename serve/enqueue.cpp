#include "serve/enqueue.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "cloud/connection.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/intake.hpp"
#include "serve/queue_claim.hpp"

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

namespace {

// How the funnel's check ended.
enum class Check { ok, refused, transient };

// The funnel's check of one job; the line says why a job does not pass.
asio::awaitable<Check> check_job(const Record& job, const std::string& tag, const std::vector<std::string>& allowed) {
  const std::string rid = text_of(job, "research_id");
  const std::string uid = text_of(job, "uid");
  if (rid.empty() || uid.empty()) {
    core::log(tag + "] skipped — missing research_id/uid", "WARN");
    co_return Check::refused;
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
      co_return Check::refused;
    }
  }

  if (detail::before_funnel_read) detail::before_funnel_read();
  auto db = cloud::_firebase_db.load();
  if (!db) {
    core::log(tag + "] skipped — Firestore unavailable", "WARN");
    co_return Check::transient;
  }
  auto read = [db, uid, rid]() -> ReadOutcome {
    ReadOutcome out;
    if (detail::at_funnel_read) detail::at_funnel_read();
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
      co_return Check::transient;
    }
  } else if (!found.exists) {
    core::log(tag + "] skipped — research " + rid24 + "… no longer exists in Firestore");
    co_return Check::refused;
  } else if (!found.status ||
             std::find(allowed.begin(), allowed.end(), *found.status) == allowed.end()) {
    core::log(tag + "] skipped — research " + rid24 + "… status=" + found.status.value_or("None") +
              " (not in " + statuses_text(allowed) + ")");
    co_return Check::refused;
  }
  co_return Check::ok;
}

struct Held {
  Record job;
  std::vector<std::string> allowed;
  bool cancel_seen = false;  // a cancel of its research came since it was held
  std::uint64_t order = 0;   // when its hand-off was first held: a larger one is newer
};

// A held job's own hand-off: a verdict on one hand-off acts on its job alone, never on the job of
// a newer hand-off of the same research.
bool same_hand_off(const Held& h, const Record& job) { return _hand_off_key(h.job) == _hand_off_key(job); }
std::mutex g_held_mu;
std::vector<Held> g_held;
std::uint64_t g_hold_order = 0;  // under `g_held_mu`
// The cancels seen of each research, under `g_held_mu`: how many, and when the last came (a tick
// of all of them), so that the map keeps the most recent ones.
struct CancelsSeen {
  std::uint64_t count = 0;
  std::uint64_t last = 0;
  std::string owner_control;  // the last cancel's owner's control ("stop", "cancel"), if any
};
std::map<std::string, CancelsSeen> g_cancels;
std::uint64_t g_cancel_tick = 0;
// Moved by each drain of the held jobs, under `g_held_mu`.
std::uint64_t g_drains = 0;

std::uint64_t drains() {
  std::lock_guard lock(g_held_mu);
  return g_drains;
}

std::uint64_t cancels_locked(const std::string& rid) {
  const auto it = g_cancels.find(rid);
  return it == g_cancels.end() ? 0 : it->second.count;
}

// Whether `job` says a cancel came since its hand-off began: its snapshot's mark, or a count of
// cancels that moved since the hand-off noted it. Under `g_held_mu`.
bool job_saw_cancel_locked(const Record& job) {
  if (!job.is_object()) return false;
  if (job.value(kCancelSeen, false) == true) return true;
  const std::uint64_t now = cancels_locked(text_of(job, "research_id"));
  auto moved = [now](const Record& at) { return at.is_number_unsigned() || at.is_number_integer() ? at != now : false; };
  if (auto at = job.find(kCancelsAt); at != job.end() && moved(*at)) return true;
  if (auto mark = job.find(kUnsettledHandOff); mark != job.end() && mark->is_object())
    if (auto at = mark->find("cancels_at"); at != mark->end() && moved(*at)) return true;
  return false;
}

// Keeps `job` among the held ones (in place of an earlier copy of the same hand-off, whose seen
// cancel it keeps). A job from a snapshot brings the cancel it saw (`kCancelSeen`).
void hold(Record job, const std::vector<std::string>& allowed) {
  std::lock_guard lock(g_held_mu);
  const bool cancelled = job_saw_cancel_locked(job);
  if (job.is_object()) {
    job.erase(kCancelSeen);
    job.erase(kCancelsAt);
    if (auto mark = job.find(kUnsettledHandOff); mark != job.end() && mark->is_object()) mark->erase("cancels_at");
  }
  for (Held& h : g_held)
    if (same_hand_off(h, job)) {
      h.job = std::move(job);
      h.allowed = allowed;
      h.cancel_seen = h.cancel_seen || cancelled;
      return;
    }
  g_held.push_back(Held{std::move(job), allowed, cancelled, ++g_hold_order});
}

// Takes the held copy of `job`'s hand-off away; true when there was one.
bool unhold(const Record& job) {
  std::lock_guard lock(g_held_mu);
  auto it = std::find_if(g_held.begin(), g_held.end(), [&](const Held& h) { return same_hand_off(h, job); });
  if (it == g_held.end()) return false;
  g_held.erase(it);
  return true;
}

// Whether `job`'s hand-off is among the held ones.
bool still_held(const Record& job) {
  std::lock_guard lock(g_held_mu);
  return std::any_of(g_held.begin(), g_held.end(), [&](const Held& h) { return same_hand_off(h, job); });
}

// Whether a hand-off of `job`'s research held after `job`'s own is among the held ones: the newer
// hand-off is the one the research names, so it stands.
bool newer_held(const Record& job) {
  std::lock_guard lock(g_held_mu);
  const std::string rid = text_of(job, "research_id");
  auto own = std::find_if(g_held.begin(), g_held.end(), [&](const Held& h) { return same_hand_off(h, job); });
  if (own == g_held.end()) return false;
  return std::any_of(g_held.begin(), g_held.end(), [&](const Held& h) {
    return text_of(h.job, "research_id") == rid && h.order > own->order;
  });
}

// Takes `job`'s hand-off and the older held hand-offs of its research away: the research's run
// is this one now. A newer one stays (it is offered on its own).
void unhold_up_to(const Record& job) {
  std::lock_guard lock(g_held_mu);
  const std::string rid = text_of(job, "research_id");
  auto own = std::find_if(g_held.begin(), g_held.end(), [&](const Held& h) { return same_hand_off(h, job); });
  const std::uint64_t upto = own == g_held.end() ? ~std::uint64_t{0} : own->order;
  std::erase_if(g_held, [&](const Held& h) { return text_of(h.job, "research_id") == rid && h.order <= upto; });
}

// Whether a cancel of the research came since `job`'s hand-off began.
bool cancel_seen_for(const Record& job) {
  std::lock_guard lock(g_held_mu);
  if (job_saw_cancel_locked(job)) return true;
  return std::any_of(g_held.begin(), g_held.end(), [&](const Held& h) { return same_hand_off(h, job) && h.cancel_seen; });
}

// Whether the hand-off `job`'s mark names landed (see `_hand_off_landed`). None while that
// cannot be read.
std::optional<bool> hand_off_landed(const Record& job) {
  auto db = cloud::_firebase_db.load();
  if (!db) return std::nullopt;
  const Record& mark = job[kUnsettledHandOff];
  // A request found gone is the hand-off's own delete only where its claim held it (or no sibling
  // exists) and no cancel of the research came since.
  const bool claimed = mark.is_object() && mark.value("claimed", false) == true;
  const bool gone_is_own = !cancel_seen_for(job) && (claimed || core::load_worker_count() <= 1);
  const std::string queue_doc = text_of(mark, "queue_doc");
  if (queue_doc.empty()) return false;
  auto f = mark.find("fields");
  const Record fields = f != mark.end() && f->is_object() ? *f : Record::object();
  try {
    return _hand_off_landed(*db, db->document(queue_doc), text_of(job, "uid"), text_of(job, "research_id"), fields,
                            true, gone_is_own);
  } catch (const std::exception& e) {
    core::log(std::string("[safe_enqueue] hand-off read-back failed: ") + e.what(), "DEBUG");
    return std::nullopt;
  }
}

// The researches whose offer to the funnel is being checked (on the loop only).
std::set<std::string> g_offered;

// Whether `rid` is on the queue, held at the gate or running.
bool in_line(const JobQueue& queue, const std::string& rid) {
  for (const char* key : {"current_job", "gate_pending_job"}) {
    std::any v = core::_QUEUE_STATE.get(key);
    if (const Record* r = std::any_cast<Record>(&v); r && r->is_object() && text_of(*r, "research_id") == rid)
      return true;
  }
  for (const Record& j : queue.snapshot())
    if (text_of(j, "research_id") == rid) return true;
  return false;
}

}  // namespace

namespace {
// The end of a job a cancel took (see `_end_cancelled_job`), off the loop.
asio::awaitable<EnqueueVerdict> end_cancelled(Record job) {
  auto end = [job = std::move(job)] { _end_cancelled_job(job); };
  co_await core::run_blocking(std::move(end));
  co_return EnqueueVerdict::cancelled;
}
}  // namespace

asio::awaitable<bool> _safe_enqueue(std::shared_ptr<JobQueue> job_queue, Record job,
                                    std::string source, std::vector<std::string> allowed) {
  const std::string tag = "[safe_enqueue:" + source;
  // A cancel of the research seen since the job's count (the whole process for a job the
  // start-up offers, whose count is 0) ends it, before the check and right before the put.
  const std::string rid = text_of(job, "research_id");
  const std::uint64_t cancels_at = job.contains(kCancelsAt) && job[kCancelsAt].is_number_integer()
                                       ? job[kCancelsAt].get<std::uint64_t>()
                                       : _cancels_seen(rid);
  auto cancelled = [&] { return !rid.empty() && _cancels_seen(rid) != cancels_at; };
  auto drop_cancelled = [&] {
    core::log(tag + "] " + core::cut_chars(rid, 24) + "… dropped — its research was cancelled");
    return job;
  };
  if (cancelled()) {
    co_await end_cancelled(drop_cancelled());
    co_return false;
  }
  if (co_await check_job(job, tag, allowed) != Check::ok) co_return false;
  if (cancelled()) {
    co_await end_cancelled(drop_cancelled());
    co_return false;
  }
  job.erase(kCancelsAt);
  try {
    job_queue->put_nowait(std::move(job));
  } catch (const std::exception& e) {
    core::log(tag + "] put_nowait failed: " + e.what(), "WARN");
    co_return false;
  }
  persist_queue_snapshot();
  co_return true;
}

asio::awaitable<EnqueueVerdict> _enqueue_or_hold(std::shared_ptr<JobQueue> job_queue, Record job,
                                                 std::string source, std::vector<std::string> allowed) {
  const std::string tag = "[safe_enqueue:" + source;
  const std::string rid = text_of(job, "research_id");
  const std::string rid24 = core::cut_chars(rid, 24);
  // One research takes one place: a job already in line (or running) is not put again, and
  // while one offer of a research is being checked, another waits for its outcome.
  if (!rid.empty() && in_line(*job_queue, rid)) {
    if (unhold(job)) persist_queue_snapshot();
    co_return EnqueueVerdict::put;
  }
  if (!rid.empty() && !g_offered.insert(rid).second) co_return EnqueueVerdict::held;
  struct Offered {
    std::string rid;
    ~Offered() { g_offered.erase(rid); }
  } offered{rid};
  // A drain of the held jobs while the offer is checked takes this job too.
  const std::uint64_t drains_at_offer = drains();
  auto drained = [&] {
    if (drains() == drains_at_offer) return false;
    core::log(tag + "] " + rid24 + "… dropped — the held jobs were drained while it was checked");
    return true;
  };
  // A cancel of the research seen since the hand-off began (before the offer, or while it is
  // checked) ends the job, whatever the research shows: its read may be refused, the cancel's
  // write may have failed, an owner's stop writes nothing here.
  const std::uint64_t cancels_at_offer = _cancels_seen(rid);
  auto cancelled = [&] { return !rid.empty() && (_cancels_seen(rid) != cancels_at_offer || cancel_seen_for(job)); };
  // The job ends with the cancel: the cancel's end is written here too, for a cancel whose own
  // write failed or that found nothing to write over (an owner's Stop heard before the job was).
  auto drop_cancelled = [&] {
    core::log(tag + "] " + rid24 + "… dropped — its research was cancelled since its hand-off");
    if (unhold(job)) persist_queue_snapshot();
    return job;
  };
  if (cancelled()) co_return co_await end_cancelled(drop_cancelled());
  if (job.is_object() && job.contains(kUnsettledHandOff)) {
    auto read = [job] { return hand_off_landed(job); };
    const std::optional<bool> landed = co_await core::run_blocking(std::move(read));
    if (drained()) co_return EnqueueVerdict::refused;
    if (!landed) {
      hold(job, allowed);
      core::log(tag + "] " + rid24 + "… hand-off still unsettled — held in the queue snapshot until the store shows it",
                "WARN");
      persist_queue_snapshot();
      co_return EnqueueVerdict::held;
    }
    // A request that a cancel deleted while it was read is not the hand-off's own landing, and a
    // cancelled research's resume is not taken up again.
    if (cancelled()) co_return co_await end_cancelled(drop_cancelled());
    if (!*landed) {
      core::log(tag + "] skipped — the hand-off of " + rid24 + "… did not land (its request waits in the device queue)",
                "WARN");
      if (unhold(job)) persist_queue_snapshot();
      // A start request waits for the rescan; a resume request, which no loop looks at again, is
      // taken up again here.
      if (!text_of(job, "resume_dir").empty() && detail::retake_resume) {
        auto again = [path = text_of(job[kUnsettledHandOff], "queue_doc")] { return detail::retake_resume(path); };
        if (!co_await core::run_blocking(std::move(again))) {
          hold(job, allowed);
          core::log(tag + "] " + rid24 + "… held until its resume request can be read again", "WARN");
          persist_queue_snapshot();
          co_return EnqueueVerdict::held;
        }
      }
      co_return EnqueueVerdict::refused;
    }
    core::log(tag + "] the hand-off of " + rid24 + "… landed");
    job.erase(kUnsettledHandOff);
    hold(job, allowed);
  }
  const Check check = co_await check_job(job, tag, allowed);
  if (drained()) co_return EnqueueVerdict::refused;
  if (check == Check::refused) {
    if (unhold(job)) persist_queue_snapshot();
    co_return EnqueueVerdict::refused;
  }
  if (check == Check::ok) {
    // Read again right before the put, in the same stretch on the loop as the put.
    if (cancelled()) co_return co_await end_cancelled(drop_cancelled());
    if (newer_held(job)) {
      core::log(tag + "] " + rid24 + "… dropped — a newer hand-off of its research is held");
      if (unhold(job)) persist_queue_snapshot();
      co_return EnqueueVerdict::refused;
    }
    try {
      // The put and the end of the hold are one step on the loop: the next snapshot has the job once.
      // The research's run is this one now: an older hand-off of it still held (its verdict to come)
      // goes with it.
      Record put = job;
      if (put.is_object()) put.erase(kCancelsAt);
      job_queue->put_nowait(std::move(put));
      unhold_up_to(job);
      persist_queue_snapshot();
      co_return EnqueueVerdict::put;
    } catch (const std::exception& e) {
      core::log(tag + "] put_nowait failed: " + e.what(), "WARN");
    }
  }
  hold(job, allowed);
  core::log(tag + "] " + rid24 + "… held in the queue snapshot for another try", "WARN");
  persist_queue_snapshot();
  co_return EnqueueVerdict::held;
}

void _hold_jobs(const std::vector<Record>& jobs, const std::vector<std::string>& allowed) {
  for (const Record& job : jobs) hold(job, allowed);
}

std::vector<Record> _held_jobs() {
  std::lock_guard lock(g_held_mu);
  std::vector<Record> out;
  for (const Held& h : g_held) {
    out.push_back(h.job);
    if (h.cancel_seen && out.back().is_object()) out.back()[kCancelSeen] = true;
  }
  return out;
}

std::string _hand_off_key(const Record& job) {
  return text_of(job, "research_id") + '\n' + text_of(job, "run_id") + '\n' + text_of(job, kHandOffToken);
}

std::uint64_t _cancels_seen(const std::string& rid) {
  std::lock_guard lock(g_held_mu);
  return cancels_locked(rid);
}

std::string _cancel_owner_control(const std::string& rid) {
  std::lock_guard lock(g_held_mu);
  const auto it = g_cancels.find(rid);
  return it == g_cancels.end() ? std::string() : it->second.owner_control;
}

bool _in_line_here(const JobQueue& queue, const std::string& rid, const std::string& queue_doc) {
  if (rid.empty()) return false;
  if (in_line(queue, rid)) return true;
  std::lock_guard lock(g_held_mu);
  return std::any_of(g_held.begin(), g_held.end(), [&](const Held& h) {
    if (text_of(h.job, "research_id") != rid) return false;
    // The held job's own request, still there: its hand-off did not land, and this request is the
    // one that stands for the research (unless the user has cancelled it since).
    const auto mark = h.job.find(kUnsettledHandOff);
    const bool own = mark != h.job.end() && !queue_doc.empty() && text_of(*mark, "queue_doc") == queue_doc;
    return !own || h.cancel_seen;
  });
}

void _note_cancel_seen(const std::string& rid, const std::string& owner_control) {
  bool held = false;
  {
    std::lock_guard lock(g_held_mu);
    CancelsSeen& seen = g_cancels[rid];
    ++seen.count;
    seen.owner_control = owner_control;
    seen.last = ++g_cancel_tick;
    // Bounded: the researches cancelled longest ago go first, those with held jobs last (a hand-off
    // in flight for a forgotten research then reads as cancelled, never the other way).
    while (g_cancels.size() > kCancelsKept) {
      auto oldest = g_cancels.end();
      for (int pass = 0; pass < 2 && oldest == g_cancels.end(); ++pass)
        for (auto it = g_cancels.begin(); it != g_cancels.end(); ++it) {
          if (it->first == rid) continue;
          const bool has_held = std::any_of(g_held.begin(), g_held.end(), [&](const Held& h) {
            return text_of(h.job, "research_id") == it->first;
          });
          if (pass == 0 && has_held) continue;
          if (oldest == g_cancels.end() || it->second.last < oldest->second.last) oldest = it;
        }
      if (oldest == g_cancels.end()) break;
      g_cancels.erase(oldest);
    }
    for (Held& h : g_held)
      if (text_of(h.job, "research_id") == rid) {
        held = held || !h.cancel_seen;
        h.cancel_seen = true;
      }
  }
  // The snapshot keeps it: a restart still knows the cancel came.
  if (held) persist_queue_snapshot();
}

bool _hand_off_landed(firebase::FirestoreClient& db, const firebase::DocumentReference& queue_doc,
                      const std::string& uid, const std::string& rid, const Record& fields, bool release_own_claim,
                      bool gone_is_own) {
  firebase::DocumentSnapshot q = queue_doc.get();
  if (q.exists()) {
    // It did not land: this worker's claim goes, so that the request is free at once.
    const Record& qd = q.data();
    if (release_own_claim && q.update_time() && qd.is_object() && qd.contains("assignedWorker") &&
        qd["assignedWorker"].is_number_integer() && qd["assignedWorker"].get<long long>() == core::WORKER_ID)
      (void)_release_queue_claim(queue_doc, *q.update_time(), "[safe_enqueue]");
    return false;
  }
  std::optional<firebase::DocumentSnapshot> r;
  try {
    r.emplace(db.document(cloud::research_doc_path(uid, rid)).get());
  } catch (const std::exception&) {
    // The store's rules keep the research from this device: the request is gone, which counts as
    // the hand-off's own delete only where nothing else can have removed it (a cancel, a sibling).
    if (cloud::_is_synth_permission_denied(std::current_exception())) return gone_is_own;
    throw;
  }
  if (!r->exists()) return false;
  // The run id the hand-off gave the research tells it apart; without one (a resume), the status
  // and the worker it set. Never the queue fields, which a recompute moves after a hand-off.
  const Record& d = r->data();
  std::vector<const char*> keys;
  if (fields.contains("backendRunId"))
    keys = {"backendRunId"};
  else
    keys = {"status", "assignedWorker"};
  for (const char* key : keys) {
    if (!fields.contains(key)) continue;
    if (!d.is_object() || !d.contains(key) || d[key] != fields[key]) return false;
  }
  return true;
}

std::vector<Record> _drain_held_jobs() {
  std::lock_guard lock(g_held_mu);
  ++g_drains;
  std::vector<Record> out;
  for (Held& h : g_held) out.push_back(std::move(h.job));
  g_held.clear();
  return out;
}

int _unhold_cancelled(const std::string& rid, std::vector<Record>* jobs) {
  int taken = 0;
  {
    std::lock_guard lock(g_held_mu);
    taken = static_cast<int>(std::erase_if(g_held, [&](const Held& h) {
      const bool goes = h.cancel_seen && text_of(h.job, "research_id") == rid;
      if (goes && jobs) jobs->push_back(h.job);
      return goes;
    }));
  }
  if (taken > 0) persist_queue_snapshot();
  return taken;
}

asio::awaitable<int> _retry_held_jobs(std::shared_ptr<JobQueue> job_queue) {
  std::vector<Held> held;
  {
    std::lock_guard lock(g_held_mu);
    held = g_held;
  }
  int put = 0;
  for (Held& h : held) {
    // Taken away meanwhile (a cancel, an earlier verdict, a drain): nothing is left to offer.
    if (!still_held(h.job)) continue;
    std::string source = "held-retry";
    if (co_await _enqueue_or_hold(job_queue, std::move(h.job), std::move(source), std::move(h.allowed)) ==
        EnqueueVerdict::put)
      ++put;
  }
  co_return put;
}

namespace detail {
std::function<bool(const std::string& queue_doc)> retake_resume;
std::function<void()> before_funnel_read;
std::function<void()> at_funnel_read;
void clear_held_jobs() {
  std::lock_guard lock(g_held_mu);
  g_held.clear();
  g_cancels.clear();
}
std::size_t cancels_remembered() {
  std::lock_guard lock(g_held_mu);
  return g_cancels.size();
}
}  // namespace detail

}  // namespace zv::serve
