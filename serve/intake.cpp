#include "serve/intake.hpp"

#include <time.h>

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "firebase/values.hpp"
#include "serve/enqueue.hpp"
#include "serve/pending_enq.hpp"
#include "serve/queue_claim.hpp"
#include "serve/queue_scan.hpp"
#include "serve/server_exit.hpp"

namespace zv::serve {

std::atomic<bool> _REST_DEFER_SEEN{false};

namespace detail {
std::int64_t process_start_ms = 0;
std::function<void(const std::string& doc_id)> before_hand_off;
}  // namespace detail

namespace {

namespace qd = cloud::queue_doc;
namespace dd = cloud::device_doc;
namespace rf = cloud::research_field;

constexpr std::int64_t ZOMBIE_GRACE_MS = 30'000;
constexpr std::int64_t ABANDONED_MAX_MS = 43'200'000;
constexpr std::int64_t BE_PHASES_TIMEOUT_SEC = 4200;
constexpr double kSharerTtlSec = 30.0;

// A field of the wrong type: the request gets an error naming it.
class BadField : public std::runtime_error {
 public:
  BadField(std::string field, const std::string& what)
      : std::runtime_error(what), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// The job ends its turn here: the queue document was handled (or left) as logged.
struct EndTurn {};

std::mutex g_mu;
firebase::ListenerRegistration g_listener;
detail::IntakeActions g_actions;

struct SharerCache {
  std::mutex mu;
  bool valid = false;
  std::int64_t at_ms = 0;
  std::set<std::string> sharers;
} g_sharers;

std::string rid8(const Record& d) { return core::cut_chars(core::text_at(d, qd::researchId), 8); }
std::string sb8(const Record& d) {
  std::string s = core::text_at(d, qd::submittedBy);
  return s.empty() ? "?" : core::cut_chars(s, 8);
}
std::string topic40q(const Record& d) {
  return core::quoted_form(core::cut_chars(core::text_at(d, qd::topic), 40));
}
std::string worker_prefix() { return "[start-listener] worker " + std::to_string(core::WORKER_ID); }

bool holds_value(const Record& d, const char* key) {
  return d.is_object() && d.contains(key) && !d[key].is_null();
}
std::optional<std::int64_t> positive_int(const Record& d, const char* key) {
  if (!d.is_object() || !d.contains(key)) return std::nullopt;
  const Record& v = d[key];
  if (v.is_boolean() || !v.is_number()) return std::nullopt;
  double x = v.get<double>();
  if (!std::isfinite(x) || !(x > 0)) return std::nullopt;
  return static_cast<std::int64_t>(x);
}
// The listener's reading of `action`: absent (or null) is "start"; anything else as stored.
std::optional<std::string> listener_action(const Record& d) {
  if (!holds_value(d, qd::action)) return std::string(qd::kStart);
  if (!d[qd::action].is_string()) return std::nullopt;
  return d[qd::action].get<std::string>();
}

// Text fields: absent or null is empty; another type is refused.
std::string strict_text(const Record& d, const char* key) {
  if (!holds_value(d, key)) return {};
  if (!d[key].is_string()) throw BadField(key, std::string("field '") + key + "' is not text");
  return d[key].get<std::string>();
}
Record strict_list(const Record& d, const char* key) {
  if (!holds_value(d, key)) return Record::array();
  const Record& v = d[key];
  if (v.is_array()) return v;
  if (!core::truthy(v)) return Record::array();
  throw BadField(key, std::string("field '") + key + "' is not a list");
}
Record strict_record(const Record& d, const char* key) {
  if (!holds_value(d, key)) return Record::object();
  const Record& v = d[key];
  if (v.is_object()) return v;
  throw BadField(key, std::string("field '") + key + "' is not a record");
}

void delete_queue_doc(const firebase::DocumentReference& ref) {
  try {
    ref.delete_();
  } catch (const std::exception&) {
  }
}

std::int64_t to_ms(const Record& v) {
  if (v.is_null()) return 0;
  if (auto ms = firebase::timestamp_ms(v)) return *ms;
  if (v.is_number() && !v.is_boolean()) {
    double x = v.get<double>();
    if (!std::isfinite(x)) throw std::invalid_argument("time value is not finite");
    return static_cast<std::int64_t>(x);
  }
  return 0;
}

// The sharers of the device (cached); none when the list cannot be read.
std::optional<std::set<std::string>> device_sharers(firebase::FirestoreClient& db,
                                                    const std::string& device_id) {
  const std::int64_t now = core::epoch_now_ms();
  {
    std::lock_guard lock(g_sharers.mu);
    if (g_sharers.valid && now - g_sharers.at_ms <= static_cast<std::int64_t>(kSharerTtlSec * 1000))
      return g_sharers.sharers;
  }
  std::set<std::string> out;
  try {
    firebase::DocumentSnapshot dev = db.document(dd::path(device_id)).get();
    for (const auto& s : dd::texts(dev.data(), dd::sharedWith))
      if (!s.empty()) out.insert(s);
  } catch (const std::exception& e) {
    core::log(std::string("[start-listener] sharedWith read failed: ") + e.what(), "DEBUG");
    return std::nullopt;
  }
  std::lock_guard lock(g_sharers.mu);
  g_sharers.valid = true;
  g_sharers.at_ms = now;
  g_sharers.sharers = out;
  return out;
}

// A request the intake will not take gets a clear error on its research document, only while
// that document is the version read and still shows "queued".
void mark_request_error(firebase::FirestoreClient& db, const std::string& uid,
                        const std::string& rid, const std::string& error) {
  if (uid.empty() || rid.empty()) return;
  try {
    firebase::DocumentReference ref = db.document(cloud::research_doc_path(uid, rid));
    firebase::DocumentSnapshot snap = ref.get();
    if (!snap.exists() || core::text_at(snap.data(), rf::status) != cloud::research_status::queued ||
        !snap.update_time())
      return;
    Record patch{{rf::status, "error"}, {rf::lastError, error}};
    cloud::_grpc_write_with_heal(
        [&] {
          ref.update(cloud::_be_payload(patch),
                     firebase::Precondition::last_update_time(*snap.update_time()));
        },
        "intake error " + core::short_id(rid));
  } catch (const std::exception& e) {
    core::log("[start-listener] error mark failed for " + core::short_id(rid) + "…: " + e.what(),
              "DEBUG");
  }
}

struct Listener {
  std::shared_ptr<JobQueue> job_queue;
  asio::any_io_executor loop;
  firebase::CollectionReference col;
};

// The claimed request's hand-off holds only while its document is the version the claim wrote.
struct Dropped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool not_found(const std::exception& e) {
  const auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e);
  return fe && fe->code() == firebase::StatusCode::NOT_FOUND;
}

// Stale-request rules; throws EndTurn when one fires (or a fresh claim stands).
void apply_stale_rules(firebase::FirestoreClient& db, const firebase::DocumentSnapshot& doc,
                       Record& data) {
  const std::int64_t now = core::epoch_now_ms();
  auto ts = positive_int(data, qd::timestamp);
  const std::int64_t age = ts ? now - *ts : 0;
  const std::string action = listener_action(data).value_or("");

  auto claimed_at = positive_int(data, qd::claimedAt);
  if (holds_value(data, qd::assignedWorker) && claimed_at) {
    const std::int64_t claim_age = now - *claimed_at;
    const Record& assigned = data[qd::assignedWorker];
    const bool own_before_start = assigned.is_number_integer() &&
                                  assigned.get<long long>() == core::WORKER_ID &&
                                  *claimed_at < detail::process_start_ms;
    if (claim_age <= ZOMBIE_GRACE_MS && !own_before_start) throw EndTurn{};
    core::log(fmt::format("Queue: stale-skip ZOMBIE {}… topic={} submittedBy={} assignedWorker={} "
                          "claimedAt={} age_since_claim={}s — releasing",
                          rid8(data), topic40q(data), sb8(data), core::text_form(assigned),
                          core::text_form(data[qd::claimedAt]), claim_age / 1000));
    // Nobody took it: the claim goes, the request stays and is handled as unclaimed.
    if (!doc.update_time() || !_release_queue_claim(doc.reference(), *doc.update_time(), "[start-listener]"))
      throw EndTurn{};
    data.erase(qd::assignedWorker);
    data.erase(qd::claimedAt);
  }

  if (age > ABANDONED_MAX_MS && action != qd::kCancel && !cloud::_worker_is_resting()) {
    auto stamp = positive_int(data, qd::restDeferredAt);
    const bool stamped = stamp && now - *stamp <= ABANDONED_MAX_MS;
    if (!stamped) {
      const std::string rid = core::text_at(data, qd::researchId);
      const std::string by = core::text_at(data, qd::submittedBy);
      if (action == qd::kStart && !rid.empty() && !by.empty()) {
        std::string status;
        try {
          firebase::DocumentSnapshot r = db.document(cloud::research_doc_path(by, rid)).get();
          if (r.exists()) status = core::text_at(r.data(), rf::status);
        } catch (const std::exception& e) {
          core::log("Queue: stale-skip ABANDONED health read failed for " + rid8(data) +
                        "… — keeping doc (transient): " + e.what(),
                    "DEBUG");
          throw EndTurn{};
        }
        if (status == cloud::research_status::queued) {
          core::log(fmt::format("Queue: stale-skip ABANDONED exempt {}… — research doc still "
                                "status=queued (parked run awaiting pickup; age={}s)",
                                rid8(data), age / 1000));
          throw EndTurn{};
        }
      }
      core::log(fmt::format("Queue: stale-skip ABANDONED {}… topic={} submittedBy={} age={}s — deleting",
                            rid8(data), topic40q(data), sb8(data), age / 1000));
      delete_queue_doc(doc.reference());
      throw EndTurn{};
    }
  }

  if (age == 0 && !holds_value(data, qd::assignedWorker) && action == qd::kStart) {
    try {
      const std::string rid = core::text_at(data, qd::researchId);
      const std::string u = core::text_at(data, qd::uid);
      if (!rid.empty() && !u.empty()) {
        firebase::DocumentSnapshot r = db.document(cloud::research_doc_path(u, rid)).get();
        if (r.exists()) {
          const Record& rd = r.data();
          std::int64_t rt = std::max(to_ms(rd.value(rf::updatedAt, Record())),
                                     to_ms(rd.value(rf::createdAt, Record())));
          std::int64_t rage = core::epoch_now_ms() - rt;
          if (rt > 0 && rage > ABANDONED_MAX_MS) {
            core::log(fmt::format("Queue: stale-skip ABANDONED-BY-RESEARCH {}… topic={} "
                                  "research_age={}s — deleting",
                                  core::cut_chars(rid, 24), topic40q(data), rage / 1000));
            delete_queue_doc(doc.reference());
            throw EndTurn{};
          }
        }
      }
    } catch (const EndTurn&) {
      throw;
    } catch (const std::exception& e) {
      core::log(std::string("Queue: research-doc staleness fallback failed (allowing through): ") +
                    e.what(),
                "DEBUG");
    }
  }
}

std::string local_stamp(std::int64_t epoch_ms) {
  time_t secs = static_cast<time_t>(epoch_ms / 1000);
  struct tm tm_local {};
  localtime_r(&secs, &tm_local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm_local);
  return buf;
}

void start_path(const Listener& l, firebase::FirestoreClient& db,
                const firebase::DocumentSnapshot& doc, const Record& data) {
  // Fields (a wrong type is refused, see BadField).
  const std::string uid = strict_text(data, qd::uid);
  const std::string rid = strict_text(data, qd::researchId);
  const std::string topic = core::strip(strict_text(data, qd::topic));
  const std::string email = strict_text(data, qd::email);
  const Record config = strict_record(data, qd::config);
  const std::string brief = core::strip(strict_text(data, qd::briefText));
  const Record sources = strict_list(data, qd::userSources);
  const Record links = strict_list(data, qd::userLinks);
  std::string sender = strict_text(data, qd::submittedBy);
  if (sender.empty()) sender = uid;

  if (topic.empty() || uid.empty() || rid.empty()) {
    core::log("Firestore start request missing fields: uid=" + uid + ", rid=" + rid +
                  ", topic=" + core::cut_chars(topic, 30),
              "WARN");
    std::string missing = topic.empty() ? "topic" : uid.empty() ? "uid" : "researchId";
    mark_request_error(db, uid, rid, "Research request is missing its " + missing + " field");
    delete_queue_doc(doc.reference());
    return;
  }

  try {
    firebase::DocumentSnapshot r = db.document(cloud::research_doc_path(uid, rid)).get();
    if (!r.exists()) {
      core::log("Queue: skipped — research doc " + rid + " no longer exists (user deleted chat?)");
      delete_queue_doc(doc.reference());
      return;
    }
    std::string status = core::text_at(r.data(), rf::status);
    if (cloud::status_in(cloud::kIntakeRefused, status)) {
      core::log("Queue: skipped — research " + core::cut_chars(rid, 24) + "… already status=" +
                status + " (cancel landed mid-claim?)");
      delete_queue_doc(doc.reference());
      return;
    }
    if (status == cloud::research_status::ongoing) {
      auto holders = core::_scan_sibling_locks_for_research(rid, core::WORKER_ID);
      if (!holders.empty()) {
        const Record& h = holders.front();
        core::log("Queue: skipped — research " + core::cut_chars(rid, 24) +
                  "… already running on sibling worker " + core::text_form(h["worker_id"]) +
                  " (PID " + core::text_form(h["pid"]) + "); duplicate queue doc, deleting");
        delete_queue_doc(doc.reference());
        return;
      }
    }
  } catch (const std::exception& e) {
    core::log(std::string("Queue: research-doc existence check failed (allowing through): ") +
                  e.what(),
              "WARN");
  }

  // The sender and the research owner must be the paired owner or one of the device's sharers.
  {
    auto owner = core::load_paired_uid();
    auto device_id = core::load_device_id();
    auto known = [&](const std::string& who, const std::optional<std::set<std::string>>& sharers) {
      return (owner && who == *owner) || (sharers && sharers->count(who));
    };
    if (!(owner && sender == *owner && uid == *owner)) {
      std::optional<std::set<std::string>> sharers;
      if (device_id) sharers = device_sharers(db, *device_id);
      if (!owner || !sharers) {
        core::log(worker_prefix() + ": sender check unavailable for " + core::short_id(rid) +
                      "… — leaving the request in the queue",
                  "WARN");
        return;
      }
      if (!known(sender, sharers) || !known(uid, sharers)) {
        core::log(worker_prefix() + ": refused request " + doc.id() + " from " +
                      core::cut_chars(sender, 8) + " (uid=" + core::cut_chars(uid, 8) +
                      "): neither the device owner nor a sharer",
                  "WARN");
        delete_queue_doc(doc.reference());
        mark_request_error(db, uid, rid, "Request refused: the sender may not use this device");
        return;
      }
    }
  }

  // Deferral and claim among several workers.
  const bool resting = cloud::_worker_is_resting();
  if (resting) _REST_DEFER_SEEN = true;
  const bool multi = core::load_worker_count() > 1;
  std::optional<ClaimResult> claim;
  if (resting) {
    core::log(worker_prefix() + ": resting — leaving " + core::short_id(rid) + "… for a sibling");
    return;
  }
  if (multi || _REST_DEFER_SEEN) {
    ClaimResult c = _try_claim_queue_doc(doc.reference(), core::WORKER_ID, "[start-listener]");
    const std::string tail = core::short_id(rid) + "… topic=" + topic40q(data) + " submittedBy=" + sb8(data);
    if (!c.claimed) {
      core::log(worker_prefix() + ": claim error — skipping " + tail + " (idle-rescan will retry)", "WARN");
      return;
    }
    if (!*c.claimed) {
      core::log(worker_prefix() + ": queue doc lost to sibling — skipping " + tail);
      return;
    }
    core::log(worker_prefix() + ": claimed " + tail);
    _pending_enq_inc();
    claim = c;
  }

  // Run id, status write and the queue document's delete, then the hand-off.
  const std::int64_t now = core::epoch_now_ms();
  const std::string run_id = make_run_id(topic, now);
  core::log("Firestore start: uid=" + core::cut_chars(uid, 8) + "... topic=" +
            core::cut_chars(topic, 40) + " run_id=" + run_id);
  const bool running = core::_QUEUE_STATE.get_or<bool>("running", false);
  const bool is_busy = running || !l.job_queue->empty();
  std::string last_rid = core::_QUEUE_STATE.get_or<std::string>("last_completed_rid", "");
  std::string last_uid = core::_QUEUE_STATE.get_or<std::string>("last_completed_uid", "");
  std::int64_t last_done = core::_QUEUE_STATE.get_or<long long>("last_be_done_at", 0);
  bool gate_will_block = false;
  if (!is_busy && !last_rid.empty() && !last_uid.empty() && last_done > 0 && rid != last_rid)
    gate_will_block = now < last_done + BE_PHASES_TIMEOUT_SEC * 1000;

  Record payload = Record::object();
  if (is_busy || gate_will_block) {
    GlobalPosition pos;
    try {
      pos = _compute_global_queue_position(l.col, doc.id());
    } catch (const std::exception& e) {
      core::log(worker_prefix() + ": global position calc failed (" + e.what() +
                    "); falling back to local qsize+1",
                "DEBUG");
      pos = {static_cast<std::int64_t>(l.job_queue->qsize()) + 1, "", ""};
    }
    if (pos.behind_rid.empty() && gate_will_block) {
      pos.behind_rid = last_rid;
      try {
        firebase::DocumentSnapshot prev = db.document(cloud::research_doc_path(last_uid, last_rid)).get();
        if (prev.exists()) {
          std::string t = core::text_at(prev.data(), rf::title);
          if (t.empty()) t = core::text_at(prev.data(), rf::topic);
          pos.behind_title = core::cut_chars(t, 60);
        }
      } catch (const std::exception&) {
      }
    }
    if (pos.behind_rid.empty()) {
      std::any cur = core::_QUEUE_STATE.get("current_job");
      if (const Record* job = std::any_cast<Record>(&cur); job && core::truthy(*job)) {
        pos.behind_rid = core::text_at(*job, "research_id");
        pos.behind_title = core::cut_chars(core::text_at(*job, "topic"), 60);
      }
    }
    payload = Record{{rf::backendRunId, run_id},
                     {rf::status, "queued"},
                     {rf::queuePosition, pos.position},
                     {rf::queuedBehindRunId, pos.behind_rid},
                     {rf::queuedBehindTitle, pos.behind_title}};
  } else {
    payload = Record{{rf::backendRunId, run_id},
                     {rf::status, "ongoing"},
                     {rf::assignedWorker, core::WORKER_ID},
                     {rf::pendingDecision, firebase::DELETE_FIELD}};
  }

  // One transaction: the status and the delete land together, and a claimed request only
  // while its document is still the version the claim wrote.
  firebase::DocumentReference qref = doc.reference();
  firebase::DocumentReference rref = db.document(cloud::research_doc_path(uid, rid));
  auto commit = [&](bool merge) {
    db.run_transaction([&](firebase::Transaction& tx) {
      firebase::DocumentSnapshot now_q = tx.get(qref);
      if (!now_q.exists()) throw Dropped("the queue document is gone");
      if (claim && now_q.update_time() != claim->update_time)
        throw Dropped("the queue document changed since the claim");
      if (merge)
        tx.set(rref, cloud::_be_payload(payload), true);
      else
        tx.update(rref, cloud::_be_payload(payload));
      tx.delete_(qref);
    });
  };
  if (detail::before_hand_off) detail::before_hand_off(doc.id());
  try {
    try {
      cloud::_grpc_write_with_heal([&] { commit(false); }, "start hand-off " + core::short_id(rid));
    } catch (const std::exception& e) {
      if (!not_found(e)) throw;
      // No research document yet: the merge set creates it.
      cloud::_grpc_write_with_heal([&] { commit(true); }, "start hand-off " + core::short_id(rid));
    }
  } catch (const Dropped& e) {
    core::log(worker_prefix() + ": hand-off dropped for " + core::short_id(rid) + "… (" + e.what() + ")");
    if (claim) _pending_enq_dec();
    return;
  } catch (const std::exception& e) {
    core::log(worker_prefix() + ": hand-off failed for " + core::short_id(rid) +
                  "… (left in the queue): " + e.what(),
              "WARN");
    if (claim) _pending_enq_dec();
    return;
  }

  Record job{{"topic", topic},   {"email", email},        {"config", config},
             {"run_id", run_id}, {"uid", uid},            {"research_id", rid},
             {"brief_text", brief}, {"user_sources", sources}, {"user_links", links}};
  std::shared_ptr<JobQueue> q = l.job_queue;
  post_intake_task(l.loop, [q, job]() { return _enqueue_with_position_refresh(q, job); });
}

void handle_change(const Listener& l, const firebase::DocumentChange& change) {
  if (change.type != firebase::DocumentChange::ADDED) return;
  const firebase::DocumentSnapshot& doc = change.document;
  Record data = doc.data();
  if (!data.is_object()) data = Record::object();
  if (qd::is_processed(data)) return;
  auto db = cloud::_firebase_db.load();
  if (!db) return;
  auto action = listener_action(data);
  // A worker on its way out takes no more work: the request waits for the next worker.
  if (_exit_scheduled && action == std::string(qd::kStart)) return;
  try {
    apply_stale_rules(*db, doc, data);
  } catch (const EndTurn&) {
    return;
  }
  if (!action) return;
  if (*action == qd::kCancel) {
    if (g_actions.cancel) g_actions.cancel(doc);
    return;
  }
  if (*action == qd::kResume) {
    if (g_actions.resume) g_actions.resume(doc);
    return;
  }
  if (*action != qd::kStart) return;
  start_path(l, *db, doc, data);
}

void on_snapshot(const Listener& l, const firebase::WatchSnapshot& snap) {
  for (const auto& change : snap.changes) {
    // Each change on its own: a bad document is logged and the snapshot goes on.
    try {
      handle_change(l, change);
    } catch (const BadField& e) {
      const Record& d = change.document.data();
      core::log(worker_prefix() + ": queue doc " + change.document.id() + " skipped: " + e.what(),
                "WARN");
      if (auto db = cloud::_firebase_db.load()) {
        std::string uid = d.is_object() && d.contains(qd::uid) && d[qd::uid].is_string() ? d[qd::uid].get<std::string>() : "";
        std::string rid = d.is_object() && d.contains(qd::researchId) && d[qd::researchId].is_string() ? d[qd::researchId].get<std::string>() : "";
        mark_request_error(*db, uid, rid, "Research request field '" + e.field() + "' has the wrong type");
      }
    } catch (const std::exception& e) {
      core::log(worker_prefix() + ": queue doc " + change.document.id() + " skipped: " + e.what(),
                "WARN");
    }
  }
}

// The intake's tasks on the loop, in posting order (touched on the loop thread only).
struct Serial {
  std::deque<std::function<asio::awaitable<void>()>> tasks;
  bool running = false;
};
std::map<void*, std::shared_ptr<Serial>> g_serials;  // by loop context, under g_mu

asio::awaitable<void> drain(std::shared_ptr<Serial> s) {
  while (!s->tasks.empty()) {
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    try {
      co_await task();
    } catch (...) {
      core::rethrow_if_cancelled();
      core::log("[start-listener] intake task failed", "WARN");
    }
  }
  s->running = false;
}

}  // namespace

std::string make_run_id(const std::string& topic, std::int64_t epoch_ms) {
  return core::safe_name(topic) + "_" + local_stamp(epoch_ms);
}

void post_intake_task(const asio::any_io_executor& loop, std::function<asio::awaitable<void>()> task) {
  std::shared_ptr<Serial> s;
  {
    std::lock_guard lock(g_mu);
    auto& slot = g_serials[&asio::query(loop, asio::execution::context)];
    if (!slot) slot = std::make_shared<Serial>();
    s = slot;
  }
  asio::post(loop, [loop, s, task = std::move(task)]() mutable {
    s->tasks.push_back(std::move(task));
    if (s->running) return;
    s->running = true;
    asio::co_spawn(loop, drain(s), asio::detached);
  });
}

asio::awaitable<void> _enqueue_with_position_refresh(std::shared_ptr<JobQueue> job_queue, Record job) {
  bool put = co_await _safe_enqueue(job_queue, std::move(job), "start-listener");
  if (!put) {
    _pending_enq_dec();
    co_return;
  }
  if (auto fn = core::_QUEUE_STATE.get_or<std::function<void()>>("recompute_fn", nullptr)) {
    try {
      fn();
    } catch (const std::exception& e) {
      core::log(std::string("[start-listener] post-enqueue recompute failed: ") + e.what(), "WARN");
    }
  }
  if (auto fn = core::_QUEUE_STATE.get_or<std::function<void()>>("recompute_deferred_fn", nullptr)) {
    try {
      asio::post(core::blocking_pool(), [fn] {
        try {
          fn();
        } catch (const std::exception& e) {
          core::log(std::string("[start-listener] deferred recompute failed: ") + e.what(), "WARN");
        }
      });
    } catch (const std::exception& e) {
      core::log(std::string("[start-listener] deferred-recompute launch failed: ") + e.what(), "WARN");
    }
  }
}

void start_firestore_start_listener(std::shared_ptr<JobQueue> job_queue,
                                    std::optional<asio::any_io_executor> loop) {
  auto db = cloud::_firebase_db.load();
  if (!db) return;
  auto device_id = core::load_device_id();
  if (!device_id || device_id->empty()) {
    core::log("deviceId missing — start listener not initialized; run --pair", "WARN");
    return;
  }
  if (detail::process_start_ms == 0) detail::process_start_ms = core::epoch_now_ms();
  auto l = std::make_shared<Listener>(Listener{
      std::move(job_queue), loop ? *loop : core::loop().get_executor(),
      db->collection(qd::collection_path(*device_id))});
  const std::string label = "devices/" + core::cut_chars(*device_id, 8) + "…/queue/";
  firebase::ListenerRegistration reg =
      l->col.on_snapshot([l](const firebase::WatchSnapshot& snap) { on_snapshot(*l, snap); });
  {
    std::lock_guard lock(g_mu);
    g_listener = reg;
  }
  core::log("Firestore start listener active on " + label);
}

void stop_firestore_start_listener() {
  firebase::ListenerRegistration reg;
  {
    std::lock_guard lock(g_mu);
    reg = std::move(g_listener);
    g_listener = {};
  }
  reg.unsubscribe();
}

namespace detail {
void set_intake_actions(IntakeActions actions) { g_actions = std::move(actions); }
void reset_sharer_cache() {
  std::lock_guard lock(g_sharers.mu);
  g_sharers.valid = false;
  g_sharers.sharers.clear();
}
}  // namespace detail

}  // namespace zv::serve
