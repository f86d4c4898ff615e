#include "serve/intake.hpp"

#include <time.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "cloud/status_mark.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/sentinels.hpp"
#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "firebase/values.hpp"
#include "cloud/end_writes.hpp"
#include "firebase/status.hpp"
#include "run/checkpoint.hpp"
#include "run/hand_over.hpp"
#include "serve/enqueue.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_enq.hpp"
#include "serve/queue_claim.hpp"
#include "serve/queue_eta.hpp"
#include "serve/queue_recompute.hpp"
#include "serve/queue_scan.hpp"
#include "serve/reconnect.hpp"
#include "serve/rehydrate.hpp"
#include "serve/run_folders.hpp"
#include "serve/server_exit.hpp"

namespace zv::serve {

std::atomic<bool> _REST_DEFER_SEEN{false};

namespace detail {
std::int64_t process_start_ms = 0;
std::function<void(const std::string& doc_id)> before_hand_off;
std::function<void()> before_hand_off_read_back;
std::function<void(const std::string& doc_id)> after_claim;
std::function<void()> before_sender_read;
std::function<void()> before_screening_read;
std::function<void()> before_cancel_read;
double defer_pause_sec = 0.6;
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

struct Listener;
std::mutex g_mu;
firebase::ListenerRegistration g_listener;
std::shared_ptr<Listener> g_current;  // the running listener, under g_mu
detail::IntakeActions g_actions;

// The requests the listener heard while the store client was away (the heartbeat dropped it; the
// listener's stream runs on its own connection and hears on): its watch holds them already and
// never brings them again, so they are kept, in the order heard and once per document, until a
// client is back. The lock is held while a change is kept or handled and through a whole
// hand-over: while any is kept, a change heard goes behind them (a start and a later cancel of
// it never swap).
struct KeptChanges {
  std::mutex mu;
  std::deque<std::string> paths;  // the documents, in the order heard
  std::set<std::string> ids;      // their ids
  std::atomic<size_t> count{0};   // how many, read without the lock (the loop never waits for it)
} g_kept;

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
    if (detail::before_sender_read) detail::before_sender_read();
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

// One transaction: the research document's status and the queue document's delete land
// together, and a claimed request only while its document is still the version the claim
// wrote. A missing research document is created by a merge with `create_missing`. `stays` when
// the request stays (the line says why).
HandOff hand_off(firebase::FirestoreClient& db, const firebase::DocumentSnapshot& doc,
                 const std::string& uid, const std::string& rid, const Record& payload,
                 const std::optional<ClaimResult>& claim, bool create_missing, const std::string& prefix,
                 const std::string& label) {
  std::optional<firebase::Timestamp> version;
  if (claim) version = claim->update_time;
  return _hand_off_request(db, doc.reference(), uid, rid, payload, claim.has_value(), version, create_missing, prefix,
                           label);
}

}  // namespace

namespace {
std::mutex g_handed_mu;
std::set<std::string> g_handed_off;
}  // namespace

bool _handed_off_here(const std::string& rid) {
  std::lock_guard lock(g_handed_mu);
  return g_handed_off.contains(rid);
}

void detail::forget_hand_offs() {
  std::lock_guard lock(g_handed_mu);
  g_handed_off.clear();
}

namespace {

// Whether a hand-off whose reply was lost has landed (`_hand_off_landed`), read up to three
// times. None when that cannot be read either.
std::optional<bool> hand_off_landed(firebase::FirestoreClient& db, const firebase::DocumentReference& qref,
                                    const std::string& uid, const std::string& rid, const Record& payload,
                                    bool gone_is_own) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      return _hand_off_landed(db, qref, uid, rid, payload, false, gone_is_own);
    } catch (const std::exception& e) {
      core::log(std::string("[hand-off] read-back failed: ") + e.what(), "DEBUG");
      if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {
// A resume hand-off's own mark among those of its run.
std::string new_hand_off_token() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}
}  // namespace

Record _unsettled_hand_off(Record job, const firebase::DocumentReference& queue_doc, const Record& payload,
                           bool claimed, std::uint64_t cancels_at) {
  Record fields = Record::object();
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (!firebase::detail::is_sentinel(it.value())) fields[it.key()] = it.value();
  job[kUnsettledHandOff] = Record{{"queue_doc", queue_doc.path()},
                                  {"fields", std::move(fields)},
                                  {"claimed", claimed},
                                  {"cancels_at", cancels_at}};
  return job;
}

HandOff _hand_off_request(firebase::FirestoreClient& db, const firebase::DocumentReference& qref,
                          const std::string& uid, const std::string& rid, const Record& payload, bool claimed,
                          const std::optional<firebase::Timestamp>& claim_version, bool create_missing,
                          const std::string& prefix, const std::string& label) {
  // Noted while the write is in flight, so that the start-up's recovery never takes the run for
  // one a restart interrupted; taken back when the hand-off did not land.
  {
    std::lock_guard lock(g_handed_mu);
    g_handed_off.insert(rid);
  }
  const std::uint64_t cancels_at = _cancels_seen(rid);
  auto forget = [&rid] {
    std::lock_guard lock(g_handed_mu);
    g_handed_off.erase(rid);
  };
  firebase::DocumentReference rref = db.document(cloud::research_doc_path(uid, rid));
  // The hand-off writes the research's status: a meta copy queued before it keeps its older one.
  cloud::detail::note_status_write(rid);
  auto commit = [&](bool merge) {
    db.run_transaction([&](firebase::Transaction& tx) {
      firebase::DocumentSnapshot now_q = tx.get(qref);
      if (!now_q.exists()) throw Dropped("the queue document is gone");
      if (claimed && now_q.update_time() != claim_version)
        throw Dropped("the queue document changed since the claim");
      if (merge)
        tx.set(rref, cloud::_be_payload(payload), true);
      else
        tx.update(rref, cloud::_be_payload(payload));
      tx.delete_(qref);
    });
  };
  try {
    try {
      cloud::_grpc_write_with_heal([&] { commit(false); }, label + core::short_id(rid));
    } catch (const std::exception& e) {
      if (!not_found(e)) throw;
      if (!create_missing) {
        // The user deleted the research meanwhile: the request goes with it.
        core::log(prefix + ": hand-off dropped for " + core::short_id(rid) + "… (the research document is gone)");
        delete_queue_doc(qref);
        forget();
        return HandOff::stays;
      }
      // No research document that this device could read: the merge set creates it.
      cloud::_grpc_write_with_heal([&] { commit(true); }, label + core::short_id(rid));
    }
  } catch (const Dropped& e) {
    core::log(prefix + ": hand-off dropped for " + core::short_id(rid) + "… (" + e.what() + ")");
    forget();
    return HandOff::stays;
  } catch (const std::exception& e) {
    // The commit may have landed with its reply lost: what the store shows decides, and while
    // it shows nothing the job is held as this process's own until it does.
    if (detail::before_hand_off_read_back) detail::before_hand_off_read_back();
    // A request found gone is this hand-off's own delete only while nothing else could remove it.
    const bool gone_is_own = (claimed || core::load_worker_count() <= 1) && _cancels_seen(rid) == cancels_at;
    const std::optional<bool> landed = hand_off_landed(db, qref, uid, rid, payload, gone_is_own);
    if (!landed) {
      core::log(prefix + ": hand-off of " + core::short_id(rid) +
                    "… unsettled (its reply and the read-backs failed) — held until the store shows whether it landed: " +
                    e.what(),
                "WARN");
      return HandOff::unsettled;
    }
    if (*landed) {
      core::log(prefix + ": hand-off reply lost for " + core::short_id(rid) + "… — it landed; going on (" + e.what() +
                    ")",
                "WARN");
      return HandOff::landed;
    }
    core::log(prefix + ": hand-off failed for " + core::short_id(rid) + "… (left in the queue): " + e.what(),
              "WARN");
    forget();
    // The claim goes with it, so that the next rescan takes the request at once.
    if (claimed && claim_version) _release_queue_claim(qref, *claim_version, prefix);
    return HandOff::failed;
  }
  return HandOff::landed;
}

namespace {

// The nine queue fields of a waiting request on its research document.
void write_queued_position(const Listener& l, const firebase::DocumentSnapshot& doc, const std::string& uid,
                           const std::string& rid, const std::string& fail_text) {
  try {
    Record e = _compute_queue_enrichment(l.col, doc.id(), uid);
    const std::int64_t position = e.value("position", 1LL);
    auto [eta_ms, computed_at] = _read_eta_inputs_and_compute(position);
    Record fields{{rf::status, "queued"},
                  {rf::queuePosition, position},
                  {rf::queuedBehindRunId, e.value("behind_rid", std::string())},
                  {rf::queuedBehindTitle, e.value("behind_title", std::string())},
                  {rf::queueTotalAhead, e.value("total_ahead", 0LL)},
                  {rf::queueAheadFromSelf, e.value("ahead_from_self", 0LL)},
                  {rf::queueAheadFromOthers, e.value("ahead_from_others", 0LL)},
                  {rf::queueEtaMs, eta_ms},
                  {rf::queueEtaComputedAt, computed_at}};
    // Only while the request still waits unclaimed, read in the same transaction: a sibling that
    // claimed and handed it off meanwhile has set the research "ongoing", which a late "queued"
    // must not overwrite.
    auto db = cloud::_firebase_db.load();
    if (!db) return;
    firebase::DocumentReference qref = doc.reference();
    firebase::DocumentReference rref = db->document(cloud::research_doc_path(uid, rid));
    bool written = false;
    cloud::_grpc_write_with_heal(
        [&] {
          db->run_transaction([&](firebase::Transaction& tx) {
            written = false;
            firebase::DocumentSnapshot now_q = tx.get(qref);
            if (!now_q.exists()) return;
            const Record& d = now_q.data();
            if (d.is_object() && d.contains(qd::assignedWorker) && core::truthy(d[qd::assignedWorker])) return;
            tx.update(rref, cloud::_be_payload(fields));
            written = true;
          });
        },
        "queued position " + core::short_id(rid) + "…");
    if (!written)
      core::log(worker_prefix() + ": " + core::short_id(rid) + "… claimed by a sibling meanwhile — skipping queued write",
                "DEBUG");
  } catch (const std::exception& e) {
    core::log(worker_prefix() + fail_text + core::short_id(rid) + "… (non-fatal): " + e.what(), "DEBUG");
  }
}

// The device-wide recompute on a thread of its own ("queueowners-defer").
void start_owner_recompute() {
  try {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "queueowners-def");
      try {
        _recompute_deferred_queue_positions();
      } catch (const std::exception&) {
      }
    });
    t.detach();
  } catch (const std::exception& e) {
    core::log(std::string("[start-listener] queueOwners recompute launch failed (non-fatal): ") + e.what(),
              "DEBUG");
  }
}

}  // namespace

StartScreen _screen_start_research(firebase::FirestoreClient& db, const std::string& uid,
                                   const std::string& rid) {
  StartScreen out;
  try {
    if (detail::before_screening_read) detail::before_screening_read();
    firebase::DocumentSnapshot r = db.document(cloud::research_doc_path(uid, rid)).get();
    if (!r.exists()) {
      core::log("Queue: skipped — research doc " + rid + " no longer exists (user deleted chat?)");
      out.go = false;
      return out;
    }
    out.read = true;
    out.status = core::text_at(r.data(), rf::status);
    if (cloud::status_in(cloud::kIntakeRefused, out.status)) {
      core::log("Queue: skipped — research " + core::cut_chars(rid, 24) + "… already status=" +
                out.status + " (cancel landed mid-claim?)");
      out.go = false;
      return out;
    }
    if (out.status == cloud::research_status::ongoing) {
      auto holders = core::_scan_sibling_locks_for_research(rid, core::WORKER_ID);
      if (!holders.empty()) {
        const Record& h = holders.front();
        core::log("Queue: skipped — research " + core::cut_chars(rid, 24) +
                  "… already running on sibling worker " + core::text_form(h["worker_id"]) +
                  " (PID " + core::text_form(h["pid"]) + "); duplicate queue doc, deleting");
        out.go = false;
        return out;
      }
    }
  } catch (const std::exception& e) {
    out.denied = cloud::_is_synth_permission_denied(std::current_exception());
    core::log(std::string("Queue: research-doc existence check failed (allowing through): ") +
                  e.what(),
              "WARN");
  }
  return out;
}

SenderVerdict _screen_sender(firebase::FirestoreClient& db, const std::string& sender, const std::string& uid,
                             const std::string& rid, const std::string& doc_id, const std::string& prefix) {
  auto owner = core::load_paired_uid();
  if (owner && sender == *owner && uid == *owner) return SenderVerdict::allowed;
  auto device_id = core::load_device_id();
  std::optional<std::set<std::string>> sharers;
  if (device_id) sharers = device_sharers(db, *device_id);
  if (!owner || !sharers) {
    core::log(prefix + ": sender check unavailable for " + core::short_id(rid) + "… — leaving the request in the queue",
              "WARN");
    return SenderVerdict::unknown;
  }
  auto known = [&](const std::string& who) { return who == *owner || sharers->count(who); };
  if (known(sender) && known(uid)) return SenderVerdict::allowed;
  core::log(prefix + ": refused request " + doc_id + " from " + core::cut_chars(sender, 8) + " (uid=" +
                core::cut_chars(uid, 8) + "): neither the device owner nor a sharer",
            "WARN");
  mark_request_error(db, uid, rid, "Request refused: the sender may not use this device");
  return SenderVerdict::refused;
}

namespace {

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

  const StartScreen screen = _screen_start_research(db, uid, rid);
  if (!screen.go) {
    delete_queue_doc(doc.reference());
    return;
  }

  switch (_screen_sender(db, sender, uid, rid, doc.id(), worker_prefix())) {
    case SenderVerdict::allowed:
      break;
    case SenderVerdict::unknown:
      return;
    case SenderVerdict::refused:
      delete_queue_doc(doc.reference());
      return;
  }

  // A second start of a research this worker already has in line: the run in line is its run,
  // and a hand-off would give the research a run id that never runs.
  if (_in_line_here(*l.job_queue, rid, doc.reference().path())) {
    core::log(worker_prefix() + ": " + core::short_id(rid) + "… is already in line here — its second start request " +
              doc.id() + " is dropped");
    delete_queue_doc(doc.reference());
    return;
  }

  // Deferral, FIFO turn and claim among several workers (or on a worker that has rested).
  const bool resting = cloud::_worker_is_resting();
  if (resting) _REST_DEFER_SEEN = true;
  const bool multi = core::load_worker_count() > 1;
  std::optional<ClaimResult> claim;
  if (resting || multi || _REST_DEFER_SEEN) {
    const std::string tail = core::short_id(rid) + "… topic=" + topic40q(data) + " submittedBy=" + sb8(data);
    std::string reason;
    if (resting)
      reason = "worker-resting";
    else if (core::_QUEUE_STATE.get_or<bool>("running", false))
      reason = "busy-running";
    else if (!l.job_queue->empty())
      reason = "queue-nonempty";
    else if (_pending_enq_read() > 0)
      reason = "claim-in-flight";
    if (!reason.empty()) {
      core::log(worker_prefix() + ": defer " + tail + " reason=" + reason);
      // A sibling that got the same change may claim it meanwhile.
      std::this_thread::sleep_for(std::chrono::duration<double>(detail::defer_pause_sec));
      try {
        firebase::DocumentSnapshot again = doc.reference().get();
        if (!again.exists()) {
          core::log(worker_prefix() + ": post-defer re-check " + core::short_id(rid) +
                        "… — sibling claimed + deleted, skipping queued write",
                    "DEBUG");
          return;
        }
        const Record& ad = again.data();
        if (ad.is_object() && ad.contains(qd::assignedWorker) && core::truthy(ad[qd::assignedWorker])) {
          core::log(worker_prefix() + ": post-defer re-check " + core::short_id(rid) +
                        "… — sibling claimed (worker=" + core::text_form(ad[qd::assignedWorker]) +
                        "), skipping queued write",
                    "DEBUG");
          return;
        }
      } catch (const std::exception& e) {
        core::log(worker_prefix() + ": post-defer re-check raised (allowing queued write): " + e.what(),
                  "DEBUG");
      }
      write_queued_position(l, doc, uid, rid, ": position write failed for ");
      if (resting) {
        try {
          doc.reference().update({{qd::restDeferredAt, core::epoch_now_ms()}});
        } catch (const std::exception& e) {
          core::log(std::string("[start-listener] restDeferredAt stamp failed (non-fatal): ") + e.what(),
                    "DEBUG");
        }
      }
      start_owner_recompute();
      return;
    }

    // FIFO turn: an older unclaimed start request goes first.
    try {
      auto docs = _scan_queue_docs(l.col);
      sort_fifo(docs);
      const firebase::DocumentSnapshot* head = nullptr;
      for (const auto& d : docs) {
        const Record& dd_ = d.data();
        Record f = dd_.is_object() ? dd_ : Record::object();
        if (qd::is_processed(f)) continue;
        if (f.contains(qd::assignedWorker) && core::truthy(f[qd::assignedWorker])) continue;
        if (!is_start_action(f)) continue;
        head = &d;
        break;
      }
      if (head && head->id() != doc.id()) {
        core::log(worker_prefix() + ": FIFO defer " + tail + " (older unclaimed " +
                  core::cut_chars(head->id(), 8) + "… is head)");
        write_queued_position(l, doc, uid, rid, ": FIFO-defer position write failed for ");
        start_owner_recompute();
        return;
      }
    } catch (const std::exception& e) {
      core::log(worker_prefix() + ": FIFO pre-query failed (proceeding): " + e.what(), "WARN");
    }

    ClaimResult c = _try_claim_queue_doc(doc.reference(), core::WORKER_ID, "[start-listener]");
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
    if (detail::after_claim) detail::after_claim(doc.id());
  }

  // Run id, status write and the queue document's delete, then the hand-off.
  const std::int64_t now = core::epoch_now_ms();
  // Its own folder name: none that a folder, a job of the device or another start has.
  ReservedRunName reserved_name(make_run_id(topic, now), rid);
  const std::string& run_id = reserved_name.name();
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

  if (detail::before_hand_off) detail::before_hand_off(doc.id());
  const std::uint64_t cancels_at = _cancels_seen(rid);
  const HandOff handed = hand_off(db, doc, uid, rid, payload, claim, screen.denied, worker_prefix(), "start hand-off ");
  if (handed == HandOff::stays || handed == HandOff::failed) {
    if (claim) _pending_enq_dec();
    return;
  }

  Record job{{"topic", topic},   {"email", email},        {"config", config},
             {"run_id", run_id}, {"uid", uid},            {"research_id", rid},
             {"brief_text", brief}, {"user_sources", sources}, {"user_links", links}};
  job[kCancelsAt] = cancels_at;
  // When the request was made: the run's command listener obeys a Stop made after it, however old.
  if (auto ts = positive_int(data, qd::timestamp)) job["request_ms"] = *ts;
  if (handed == HandOff::unsettled)
    job = _unsettled_hand_off(std::move(job), doc.reference(), payload, claim.has_value(), cancels_at);
  // Handed over, it has no queue document any more: the snapshot holds it until the funnel has
  // put it on the job queue or refused it.
  _hold_jobs(std::vector<Record>(1, job), kDefaultAllowedStatuses);
  persist_queue_snapshot();
  // The name is the job's now: its take-up, or its end without one, lets go of it.
  reserved_name.keep();
  std::shared_ptr<JobQueue> q = l.job_queue;
  HandedOff origin{doc.reference(), data, screen.read ? screen.status : std::string(cloud::research_status::queued)};
  post_intake_task(l.loop, [q, job, origin]() { return _enqueue_with_position_refresh(q, job, origin); });
}

// ---- cancel requests ------------------------------------------------------------------------

bool plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

std::string job_rid(const std::any& v) {
  if (const Record* r = std::any_cast<Record>(&v); r && r->is_object()) return core::text_at(*r, "research_id");
  return {};
}
std::string job_run_id(const std::any& v) {
  if (const Record* r = std::any_cast<Record>(&v); r && r->is_object()) return core::text_at(*r, "run_id");
  return {};
}

void touch_stop(const std::string& run_id) { control::touch_stop(run_id); }

Record cancel_patch(const char* summary, bool queued) {
  Record p{{rf::status, cloud::research_status::stopped}, {rf::summary, summary}, {rf::cancelled, true}};
  if (queued) p[rf::phase] = 0;
  for (const char* f : cloud::kQueueMarkers3) p[f] = firebase::DELETE_FIELD;
  // The cancel ends the run that raised a card: nothing hears its buttons.
  p[rf::pendingDecision] = firebase::DELETE_FIELD;
  return p;
}

// The owner's stop or cancel counts only from the paired owner; anyone else cancels as a user.
std::string effective_owner_control(const Record& data) {
  std::string oc = core::text_at(data, qd::ownerControl);
  if (oc.empty()) return oc;
  const std::string by = core::text_at(data, qd::submittedBy);
  if (by.empty()) return oc;
  auto owner = core::load_paired_uid();
  if (owner && by == *owner) return oc;
  return {};
}

std::string owner_suffix(const std::string& oc) { return oc.empty() ? "" : " (owner " + oc + ")"; }

void stop_run_folder(const std::string& run_id, const std::string& research_id);

// A resume at the gate has its folder and its records, which its resume flipped to "ongoing":
// they end with it, as the cancel of a resume that waits in line ends them. True for a resume.
bool end_resume_at_gate(const std::any& gate) {
  const Record* job = std::any_cast<Record>(&gate);
  if (!job || !job->is_object() || core::text_at(*job, "resume_dir").empty()) return false;
  stop_run_folder(core::text_at(*job, "run_id"), core::text_at(*job, "research_id"));
  return true;
}

void post_stop(const Listener& l) {
  asio::post(l.loop, [] {
    try {
      control::_controls.request_stop();
    } catch (const std::exception&) {
    }
  });
}

std::optional<Record> read_json_object(const std::filesystem::path& path);

// A run folder once a cancel ended its research: `.stop`, so that no Resume takes it again, and
// its records "stopped" where they say it goes on. Nothing where this device has no such folder,
// or where the folder is another research's run.
void stop_run_folder(const std::string& run_id, const std::string& research_id) {
  if (!plain_folder_name(run_id)) return;
  const auto dir = core::_queues_dir() / run_id;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  if (!folder_is_for(run_id, research_id, "Cancel: ")) return;
  touch_stop(run_id);
  for (const char* name : {"meta.json", "delivery.json"}) {
    try {
      auto file = read_json_object(dir / name);
      if (!file) continue;
      const std::string status = core::text_at(*file, "status");
      if (status != "ongoing" && status != "paused") continue;
      (*file)["status"] = "stopped";
      core::write_file_in_place(dir / name, core::dumps_indented(*file, 2));
    } catch (const std::exception& e) {
      core::log(std::string("Cancel: ") + name + " of " + run_id + " not written: " + e.what(), "WARN");
    }
  }
}

// A cancelled resume job's folder, and the resume request a held hand-off of it left in the
// device queue. Blocking.
void end_cancelled_resume(firebase::FirestoreClient* db, const Record& job) {
  stop_run_folder(core::text_at(job, "run_id"), core::text_at(job, "research_id"));
  const auto mark = job.find(kUnsettledHandOff);
  const std::string request = mark != job.end() && mark->is_object() ? core::text_at(*mark, "queue_doc") : "";
  if (!db || request.empty()) return;
  try {
    db->document(request).delete_();
  } catch (const std::exception& e) {
    core::log("Cancel: resume request of " + core::cut_chars(core::text_at(job, "research_id"), 8) +
                  "… not deleted: " + e.what(),
              "WARN");
  }
}

// A worker that holds nothing writes the cancel patch over a research that no live sibling runs
// and that is not final already, only on the version it read (a refused read writes as is). A run
// folder of the research on this device, when the read named one, ends with it.
void write_unheld_patch(firebase::FirestoreClient& db, const std::string& uid, const std::string& rid,
                        const Record& patch) {
  std::string run_id;
  firebase::DocumentReference ref = db.document(cloud::research_doc_path(uid, rid));
  std::optional<firebase::Timestamp> version;
  std::string read_status;
  Record to_write = patch;
  try {
    if (detail::before_cancel_read) detail::before_cancel_read();
    firebase::DocumentSnapshot snap = ref.get();
    if (!snap.exists()) return;
    const Record& d = snap.data();
    const std::string status = core::text_at(d, rf::status);
    if (cloud::status_in(cloud::kIntakeRefused, status)) {
      core::log("Cancel: rid=" + cloud::detail::short8(rid) + "… is " + status + " already", "DEBUG");
      return;
    }
    // An "ongoing" research is left only to a live sibling that holds it; with none it is stopped.
    if (status == cloud::research_status::ongoing && !core::_scan_sibling_locks_for_research(rid, core::WORKER_ID).empty()) {
      core::log("Cancel: rid=" + cloud::detail::short8(rid) + "… is ongoing on a live sibling — leaving it to that worker",
                "DEBUG");
      return;
    }
    // A research whose run has begun, whatever it shows now (the web app delivering its last
    // phases, a run whose worker is gone, one paused or marked for a restart), was never queued
    // here: it stops where it is, as a running one does.
    const auto phase = d.is_object() ? d.find(rf::phase) : d.end();
    const bool begun = (phase != d.end() && phase->is_number_integer() && phase->get<long long>() > 0) ||
                       (d.is_object() && d.contains(rf::beDone) && core::truthy(d[rf::beDone]));
    if (begun) {
      to_write.erase(rf::phase);
      if (const std::string s = core::text_at(to_write, rf::summary);
          s == "Cancelled while queued" || s == "Cancelled before starting")
        to_write[rf::summary] = "Cancelled";
    }
    version = snap.update_time();
    run_id = core::text_at(d, rf::backendRunId);
    read_status = status;
  } catch (const std::exception& e) {
    // Whether its run has begun is unknown: the phase stays as it is, and the summary says what
    // holds either way.
    to_write = patch;
    to_write.erase(rf::phase);
    if (core::text_at(to_write, rf::summary) == "Cancelled while queued") to_write[rf::summary] = "Cancelled";
    core::log("Cancel: research read failed for rid=" + cloud::detail::short8(rid) + "… (writing without a phase): " +
                  e.what(),
              "DEBUG");
  }
  // A write the store refuses is kept in the outbox and tried until it lands, over the status it
  // was meant to replace (any not final when the read failed).
  auto keep = [&](std::vector<std::string> over) {
    cloud::StatusEnd end;
    end.patch = to_write;
    end.over = std::move(over);
    end.over_hand_over = true;  // the user's own word: a research whose run has begun stops where it is
    end.what = "cancel";
    cloud::outbox::put(cloud::status_end_entry(uid, rid, end));
  };
  if (!version) {
    if (!cloud::_update_research_doc(uid, rid, to_write)) keep({});
    return;
  }
  cloud::detail::note_status_write(rid);
  try {
    cloud::_grpc_write_with_heal(
        [&] { ref.update(cloud::_be_payload(to_write), firebase::Precondition::last_update_time(*version)); },
        "cancel " + core::short_id(rid));
    stop_run_folder(run_id, rid);
  } catch (const firebase::FirestoreError& e) {
    if (e.code() == firebase::StatusCode::FAILED_PRECONDITION) {
      core::log("Cancel: rid=" + cloud::detail::short8(rid) + "… changed meanwhile — patch not written: " + e.what(),
                "DEBUG");
      return;
    }
    core::log("Cancel: rid=" + cloud::detail::short8(rid) + "… not written yet (" + e.what() + ") — kept in the outbox",
              "WARN");
    keep({read_status});
    stop_run_folder(run_id, rid);  // the cancel lands later: its run folder ends with it now
  } catch (const std::exception& e) {
    core::log("Cancel: rid=" + cloud::detail::short8(rid) + "… changed meanwhile — patch not written: " + e.what(),
              "DEBUG");
  }
}

// The cancel's patch for a job that no run took: an owner's control as the owner gave it, else
// "Cancelled before starting" in phase 0; a resume keeps its phase and says it was cancelled.
Record cancelled_job_patch(const std::string& oc, bool resume) {
  Record patch = cloud::_owner_control_patch(oc, resume);
  if (patch.empty()) patch = resume ? cancel_patch("Cancelled", false) : cancel_patch("Cancelled before starting", true);
  if (resume) patch.erase(rf::phase);
  return patch;
}

}  // namespace

void _stop_resume_folder(const Record& job) {
  if (core::text_at(job, "resume_dir").empty()) return;
  stop_run_folder(core::text_at(job, "run_id"), core::text_at(job, "research_id"));
}

void _end_cancelled_job(const Record& job) {
  const std::string uid = core::text_at(job, "uid");
  const std::string rid = core::text_at(job, "research_id");
  const bool resume = !core::text_at(job, "resume_dir").empty();
  auto db = cloud::_firebase_db.load();
  if (db && !uid.empty() && !rid.empty()) write_unheld_patch(*db, uid, rid, cancelled_job_patch(_cancel_owner_control(rid), resume));
  if (resume) end_cancelled_resume(db.get(), job);
}

namespace {

// The user's cancel or Stop of a research, through the outbox: on disk before it is announced and
// tried until it lands. It is the user's own word, so it is written over the hand-over too (a
// research whose run has begun stops where it is).
void put_cancel(const std::string& uid, const std::string& rid, const Record& patch) {
  cloud::StatusEnd end;
  end.patch = patch;
  end.over_final = true;
  end.over_hand_over = true;
  end.what = "cancel";
  cloud::outbox::put(cloud::status_end_entry(uid, rid, end));
}

asio::awaitable<void> _do_cancel(Listener l, std::string rid, std::string u,
                                 firebase::DocumentReference dref, std::string oc) {
  const std::string r8 = cloud::detail::short8(rid);
  try {
    // Decided in one stretch on the loop: where the job is now.
    const std::any gate = core::_QUEUE_STATE.get("gate_pending_job");
    const std::any cur = core::_QUEUE_STATE.get("current_job");
    const bool at_gate = job_rid(gate) == rid;
    const bool running = !at_gate && job_rid(cur) == rid;
    bool removed = false, in_queue = false;
    std::vector<Record> taken;
    if (!at_gate && !running) {
      in_queue = l.job_queue->filter_in_place([&rid, &taken](const Record& j) {
        if (core::text_at(j, "research_id") != rid) return true;
        taken.push_back(j);
        return false;
      }) > 0;
      // Its handed-off jobs that wait among the held ones end with it (the funnel never puts them);
      // a request one of them may have left in the device queue is looked for below.
      removed = _unhold_cancelled(rid, &taken) > 0 || in_queue;
      // A start that ends here is never taken up: its name is free again.
      for (const Record& j : taken)
        if (core::text_at(j, "resume_dir").empty()) release_run_name(core::text_at(j, "run_id"));
    }
    // A resume taken here ends as a resume: in its phase, its folder and its request with it.
    const bool resume_taken = std::any_of(taken.begin(), taken.end(), [](const Record& j) {
      return !core::text_at(j, "resume_dir").empty();
    });
    auto db = cloud::_firebase_db.load();

    if (at_gate || running) {
      core::log("Cancel: target " + r8 +
                (at_gate ? "… moved to gate wait between listener checks — requesting stop"
                         : "… popped to current_job between listener checks — routing to stop+exit") +
                owner_suffix(oc));
      const bool resume_at_gate = at_gate && end_resume_at_gate(gate);
      control::_controls.request_stop();
      if (running) touch_stop(job_run_id(cur));
      Record patch = cloud::_owner_control_patch(oc, running || resume_at_gate);
      if (patch.empty())
        patch = running || resume_at_gate ? cancel_patch("Cancelled", false) : cancel_patch("Cancelled while queued", false);
      // Kept with the client dropped too: it lands once one is back.
      auto write = [u, rid, patch, dref] {
        put_cancel(u, rid, patch);
        delete_queue_doc(dref);
      };
      co_await detail::offloop(std::move(write));
      if (running) control::_schedule_server_exit("token-cancel-current-late", {.after_run = true});
      co_return;
    }
    if (removed) persist_queue_snapshot();

    struct Found {
      bool deferred = false;
    };
    auto scan = [db, rid, col = l.col]() -> Found {
      Found f;
      if (!db) return f;
      try {
        for (const auto& d : _scan_queue_docs(col)) {
          const Record& dd_ = d.data();
          if (!dd_.is_object() || core::text_at(dd_, qd::researchId) != rid || !is_start_action(dd_)) continue;
          try {
            d.reference().delete_();
            core::log("Cancel: deferred start doc " + core::cut_chars(d.id(), 8) + "… deleted for rid=" +
                      cloud::detail::short8(rid) + "…");
          } catch (const std::exception& e) {
            core::log(std::string("Cancel: deferred start doc delete failed (non-fatal — sibling may have got it): ") +
                          e.what(),
                      "DEBUG");
          }
          f.deferred = true;
          break;
        }
      } catch (const std::exception& e) {
        core::log(std::string("Cancel: deferred start doc scan failed (non-fatal): ") + e.what(), "DEBUG");
      }
      return f;
    };
    Found found;
    if (!in_queue) found = co_await detail::offloop(std::move(scan));

    // An owner's Stop or cancel is written wherever the job is: with none held here it is written
    // as a cancel of a job no worker holds is (over no final status, never over a live sibling's).
    Record patch = cloud::_owner_control_patch(oc, false);
    // A job taken here is ended through the outbox with the client dropped too; one no worker
    // holds needs the research read first.
    if (db || removed) {
      if (resume_taken)
        patch = cancelled_job_patch(oc, true);
      else if (patch.empty())
        patch = cancel_patch(removed ? "Cancelled before starting" : "Cancelled while queued", true);
      auto write = [db, u, rid, patch, removed, taken] {
        if (removed)
          put_cancel(u, rid, patch);
        else if (db)
          write_unheld_patch(*db, u, rid, patch);
        for (const Record& job : taken)
          if (!core::text_at(job, "resume_dir").empty()) end_cancelled_resume(db.get(), job);
      };
      co_await detail::offloop(std::move(write));
      if (removed) {
        if (auto fn = core::_QUEUE_STATE.get_or<std::function<void()>>("recompute_fn", nullptr)) fn();
      } else if (auto fn = core::_QUEUE_STATE.get_or<std::function<void()>>("recompute_deferred_fn", nullptr)) {
        try {
          asio::post(core::blocking_pool(), [fn] {
            try {
              fn();
            } catch (const std::exception&) {
            }
          });
        } catch (const std::exception& e) {
          core::log(std::string("Cancel: deferred-recompute launch failed: ") + e.what(), "DEBUG");
        }
      }
    }
    core::log("Cancel: rid=" + r8 + "... removed_from_queue=" + (removed ? "True" : "False"));
    auto drop = [dref] { delete_queue_doc(dref); };
    co_await detail::offloop(std::move(drop));
  } catch (...) {
    core::rethrow_if_cancelled();
    try {
      throw;
    } catch (const std::exception& e) {
      core::log(std::string("Cancel queued failed: ") + e.what(), "WARN");
    } catch (...) {
      core::log("Cancel queued failed: unknown failure", "WARN");
    }
  }
}

void cancel_request(const Listener& l, firebase::FirestoreClient& db, const firebase::DocumentSnapshot& doc,
                    const Record& data) {
  const std::string rid = core::text_at(data, qd::researchId);
  const std::string u = core::text_at(data, qd::uid);
  if (rid.empty() || u.empty()) {
    core::log("Cancel: missing researchId/uid", "WARN");
    delete_queue_doc(doc.reference());
    return;
  }
  const std::string oc = effective_owner_control(data);
  _note_cancel_seen(rid, oc);
  const std::string r8 = cloud::detail::short8(rid);
  const std::any gate = core::_QUEUE_STATE.get("gate_pending_job");
  const std::any cur = core::_QUEUE_STATE.get("current_job");
  if (job_rid(gate) == rid) {
    core::log("Cancel: target " + r8 + "… is in gate wait — requesting stop + flipping status" + owner_suffix(oc));
    // A resume keeps its phase and says it was cancelled.
    const bool resume = end_resume_at_gate(gate);
    post_stop(l);
    Record patch = cloud::_owner_control_patch(oc, resume);
    if (patch.empty()) patch = resume ? cancel_patch("Cancelled", false) : cancel_patch("Cancelled while queued", false);
    (void)db;
    put_cancel(u, rid, patch);
    delete_queue_doc(doc.reference());
    return;
  }
  if (job_rid(cur) == rid) {
    core::log("Cancel: target " + r8 + "… is the running job — requesting stop + scheduling exit" + owner_suffix(oc));
    post_stop(l);
    touch_stop(job_run_id(cur));
    Record patch = cloud::_owner_control_patch(oc, true);
    if (patch.empty()) patch = cancel_patch("Cancelled", false);
    put_cancel(u, rid, patch);
    delete_queue_doc(doc.reference());
    control::_schedule_server_exit("token-cancel-current", {.after_run = true});
    return;
  }
  firebase::DocumentReference dref = doc.reference();
  Listener copy = l;
  post_intake_task(l.loop, [copy, rid, u, dref, oc]() { return _do_cancel(copy, rid, u, dref, oc); });
}

// ---- resume requests ------------------------------------------------------------------------

bool denied(const std::string& text) {
  return text.find("403") != std::string::npos || text.find("PERMISSION_DENIED") != std::string::npos ||
         text.find("Missing or insufficient permissions") != std::string::npos;
}

std::optional<Record> read_json_object(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  Record r = Record::parse(*text);
  if (!r.is_object()) throw std::runtime_error(path.filename().string() + " is not a JSON object");
  return r;
}

void resume_request(const Listener& l, firebase::FirestoreClient& db, const firebase::DocumentSnapshot& doc,
                    const Record& data) {
  const std::string uid = core::text_at(data, qd::uid);
  const std::string rid = core::text_at(data, qd::researchId);
  const std::string r8 = cloud::detail::short8(rid);
  const std::string wprefix = "[resume] worker " + std::to_string(core::WORKER_ID);
  if (uid.empty() || rid.empty()) {
    core::log("Resume: missing uid/researchId", "WARN");
    delete_queue_doc(doc.reference());
    return;
  }
  std::string run_id = core::strip(core::text_at(data, qd::backendRunId));
  Record research = Record::object();
  bool research_read = false;
  // The research is read even when the request names its run: a research the user deleted is
  // never brought back.
  try {
    firebase::DocumentSnapshot snap = db.document(cloud::research_doc_path(uid, rid)).get();
    if (!snap.exists()) {
      core::log("Resume: research " + r8 + "... not found", "WARN");
      delete_queue_doc(doc.reference());
      return;
    }
    if (snap.data().is_object()) research = snap.data();
    research_read = true;
    if (run_id.empty()) run_id = core::text_at(research, rf::backendRunId);
  } catch (const std::exception& e) {
    if (run_id.empty()) {
      if (denied(e.what()))
        core::log("Resume: read denied on research doc + no backendRunId in payload — drop queue entry", "WARN");
      else
        core::log(std::string("Resume: failed to read research doc: ") + e.what(), "WARN");
      delete_queue_doc(doc.reference());
      return;
    }
    core::log(std::string("Resume: research read failed (going on with the request's backendRunId): ") + e.what(),
              "DEBUG");
  }
  // A research in a final status stays as it is: a resume would set it back to "ongoing".
  if (const std::string status = core::text_at(research, rf::status);
      research_read && cloud::status_in(cloud::kIntakeRefused, status)) {
    core::log("Resume: research " + r8 + "... is " + status + " (final) — nothing to resume", "WARN");
    delete_queue_doc(doc.reference());
    return;
  }
  if (run_id.empty()) {
    core::log("Resume: research " + r8 + "... has no backendRunId", "WARN");
    delete_queue_doc(doc.reference());
    return;
  }
  const std::filesystem::path dir = core::_queues_dir() / run_id;
  std::error_code ec;
  if (!plain_folder_name(run_id) || !std::filesystem::is_directory(dir, ec)) {
    core::log("Resume: queue_dir missing for " + run_id + " — disk artifacts gone", "WARN");
    delete_queue_doc(doc.reference());
    return;
  }
  if (run::delivered_or_handing_over(run::delivery_status(dir))) {
    core::log("Resume: run " + run_id + " is complete (delivery.json) — nothing to resume", "WARN");
    // A hand-over a kill cut short is finished instead, once.
    run::finish_split_hand_over(dir);
    delete_queue_doc(doc.reference());
    return;
  }
  if (std::filesystem::exists(dir / ".stop", ec)) {
    core::log("Resume: run " + run_id + " marked .stop (terminal) — skipping", "WARN");
    delete_queue_doc(doc.reference());
    return;
  }
  // The folder must be this research's own run.
  {
    bool own = false;
    try {
      if (auto owner = read_json_object(dir / "owner.json"))
        own = core::text_at(*owner, "uid") == uid && core::text_at(*owner, "researchId") == rid;
    } catch (const std::exception&) {
    }
    if (!own) {
      core::log("Resume: run " + run_id + " does not belong to research " + r8 + "... — skipping", "WARN");
      delete_queue_doc(doc.reference());
      return;
    }
  }
  try {
    control::remove_sentinel(dir, control::kPauseSentinel);
  } catch (const std::exception& e) {
    core::log("Resume: .pause of run " + run_id + " not removed: " + e.what(), "WARN");
  }

  ClaimResult c = _try_claim_queue_doc(doc.reference(), core::WORKER_ID, "[resume]");
  if (!c.claimed) {
    core::log(wprefix + ": claim error — skipping " + run_id + " (replays on restart)", "WARN");
    return;
  }
  if (!*c.claimed) {
    core::log(wprefix + ": resume doc claimed by a sibling worker — skipping " + run_id);
    return;
  }

  Record config = Record::object();
  if (data.contains(qd::config) && data[qd::config].is_object()) config = data[qd::config];
  if (data.contains(qd::config) && !data[qd::config].is_null() && !data[qd::config].is_object() &&
      core::truthy(data[qd::config]))
    core::log("Resume: config merge failed: the request's config is not a record", "WARN");
  if (!config.empty()) {
    try {
      Record merged = read_json_object(dir / "config.json").value_or(Record::object());
      for (auto it = config.begin(); it != config.end(); ++it) merged[it.key()] = it.value();
      core::write_file_in_place(dir / "config.json", core::dumps_indented(merged, 2));
    } catch (const std::exception& e) {
      core::log(std::string("Resume: config merge failed: ") + e.what(), "WARN");
    }
  }
  for (const char* name : {"delivery.json", "meta.json"}) {
    try {
      auto file = read_json_object(dir / name);
      if (file && core::text_at(*file, "status") == "paused") {
        (*file)["status"] = "ongoing";
        core::write_file_in_place(dir / name, core::dumps_indented(*file, 2));
      }
    } catch (const std::exception&) {
    }
  }
  std::string topic;
  if (auto cp = run::load_checkpoint(dir)) topic = core::text_at(*cp, "topic");
  if (topic.empty() && research_read) topic = core::text_at(research, rf::topic);
  const std::string email = core::text_at(data, qd::email);

  Record payload{{rf::status, cloud::research_status::ongoing}, {rf::assignedWorker, core::WORKER_ID}};
  // The word that the research waits for a Resume (a restart's, a missing key's) is spent once
  // it is resumed: any later end (a Stop, whose folder no Resume takes) would otherwise show it.
  if (waits_for_resume_summary(core::text_at(research, rf::summary))) payload[rf::summary] = firebase::DELETE_FIELD;
  if (detail::before_hand_off) detail::before_hand_off(doc.id());
  const std::uint64_t cancels_at = _cancels_seen(rid);
  const HandOff handed = hand_off(db, doc, uid, rid, payload, c, false, wprefix, "resume hand-off ");
  if (handed == HandOff::stays) return;

  Record job{{"topic", topic}, {"email", email},     {"config", config},         {"run_id", run_id},
             {"uid", uid},     {"research_id", rid}, {"resume_dir", dir.string()}};
  if (auto ts = positive_int(data, qd::timestamp)) job["request_ms"] = *ts;
  std::shared_ptr<JobQueue> q = l.job_queue;
  if (handed == HandOff::failed) {
    // No loop looks at a resume request again: the job is held, marked as a hand-off that did not
    // land, and the worker's retry of its held jobs takes the request up again.
    // Its claim was released with the failure: a request found gone later was taken by another.
    job[kHandOffToken] = new_hand_off_token();
    job = _unsettled_hand_off(std::move(job), doc.reference(), payload, false, cancels_at);
    _hold_jobs(std::vector<Record>(1, job), kDefaultAllowedStatuses);
    persist_queue_snapshot();
    core::log(wprefix + ": resume of " + run_id + " held for the next retry (its hand-off failed)", "WARN");
    return;
  }
  if (handed == HandOff::unsettled) {
    // Held in the snapshot until the funnel's read shows whether the hand-off landed.
    job[kHandOffToken] = new_hand_off_token();
    job = _unsettled_hand_off(std::move(job), doc.reference(), payload, true, cancels_at);
    _hold_jobs(std::vector<Record>(1, job), kDefaultAllowedStatuses);
    persist_queue_snapshot();
    post_intake_task(l.loop, [q, job]() -> asio::awaitable<void> {
      (void)co_await _enqueue_or_hold(q, job, "resume");
    });
    return;
  }
  post_intake_task(l.loop, [q, job, rid, cancels_at]() -> asio::awaitable<void> {
    // A cancel seen since the hand-off began ends the resume before it is in line.
    if (_cancels_seen(rid) != cancels_at) {
      core::log("Resume: " + cloud::detail::short8(rid) + "... cancelled since its hand-off — not put on the queue");
      auto end = [job] { _end_cancelled_job(job); };
      co_await detail::offloop(std::move(end));
      co_return;
    }
    try {
      q->put_nowait(job);
    } catch (const std::exception& e) {
      core::log(std::string("Resume: put_nowait failed: ") + e.what(), "WARN");
      co_return;
    }
    persist_queue_snapshot();
    co_return;
  });
  core::log("Resume: re-enqueued " + run_id + " for rid=" + r8 + "...");
}

void handle_doc(const Listener& l, firebase::FirestoreClient& db, const firebase::DocumentSnapshot& doc) {
  Record data = doc.data();
  if (!data.is_object()) data = Record::object();
  if (qd::is_processed(data)) return;
  auto action = listener_action(data);
  // A worker on its way out takes no more work: the request waits for the next worker.
  if (_exit_scheduled && (action == std::string(qd::kStart) || action == std::string(qd::kResume))) {
    core::log("[start-listener] exit scheduled — " + *action + " request " + doc.id() + " left for the next worker");
    return;
  }
  try {
    apply_stale_rules(db, doc, data);
  } catch (const EndTurn&) {
    return;
  }
  if (!action) return;
  if (*action == qd::kCancel) {
    if (g_actions.cancel)
      g_actions.cancel(doc);
    else
      cancel_request(l, db, doc, data);
    return;
  }
  if (*action == qd::kResume) {
    if (g_actions.resume)
      g_actions.resume(doc);
    else
      resume_request(l, db, doc, data);
    return;
  }
  if (*action != qd::kStart) return;
  start_path(l, db, doc, data);
}

// One request on its own: a bad document is logged, and the listener goes on with the next.
void handle_logged(const Listener& l, firebase::FirestoreClient& db, const firebase::DocumentSnapshot& doc) {
  try {
    handle_doc(l, db, doc);
  } catch (const BadField& e) {
    const Record& d = doc.data();
    core::log(worker_prefix() + ": queue doc " + doc.id() + " skipped: " + e.what(), "WARN");
    std::string uid = d.is_object() && d.contains(qd::uid) && d[qd::uid].is_string() ? d[qd::uid].get<std::string>() : "";
    std::string rid = d.is_object() && d.contains(qd::researchId) && d[qd::researchId].is_string() ? d[qd::researchId].get<std::string>() : "";
    mark_request_error(db, uid, rid, "Research request field '" + e.field() + "' has the wrong type");
  } catch (const std::exception& e) {
    core::log(worker_prefix() + ": queue doc " + doc.id() + " skipped: " + e.what(), "WARN");
  }
}

// A request the listener heard: handled now, or kept while the client is away or while changes
// heard before it are kept.
void handle_change(const Listener& l, const firebase::DocumentChange& change) {
  if (change.type != firebase::DocumentChange::ADDED) return;
  const firebase::DocumentSnapshot& doc = change.document;
  if (const Record& data = doc.data(); data.is_object() && qd::is_processed(data)) return;
  std::unique_lock lock(g_kept.mu);
  auto db = cloud::_firebase_db.load();
  if (db && g_kept.paths.empty()) {
    handle_logged(l, *db, doc);
    return;
  }
  if (g_kept.ids.insert(doc.id()).second) {
    g_kept.paths.push_back(doc.reference().path());
    g_kept.count = g_kept.paths.size();
    core::log(worker_prefix() + ": queue doc " + doc.id() +
              (db ? " kept behind the requests heard before it" : " heard while the store client is away") +
              " — handled once they are");
  }
  lock.unlock();
  // Hearing it shows the store can be reached: the reconnect loop tries now.
  _wake_reconnect_loop();
}

}  // namespace

bool _kept_changes_waiting() { return g_kept.count.load() > 0; }

bool _hand_over_kept_changes() {
  std::lock_guard lock(g_kept.mu);
  std::shared_ptr<Listener> l;
  {
    std::lock_guard g(g_mu);
    l = g_current;
  }
  int handed = 0;
  while (!g_kept.paths.empty()) {
    auto db = cloud::_firebase_db.load();
    if (!db || !l) return false;
    const std::string path = g_kept.paths.front();
    std::optional<firebase::DocumentSnapshot> doc;
    try {
      doc.emplace(db->document(path).get());
    } catch (const std::exception& e) {
      core::log(worker_prefix() + ": reading the kept request " + path + " again failed (" + e.what() +
                    ") — kept, tried again",
                "WARN");
      return false;
    }
    g_kept.paths.pop_front();
    g_kept.ids.erase(doc->id());
    g_kept.count = g_kept.paths.size();
    ++handed;
    // Gone meanwhile, or handled by a sibling: nothing to do. The processed mark is looked at
    // by the handling itself.
    if (!doc->exists()) continue;
    handle_logged(*l, *db, *doc);
  }
  if (handed > 0)
    core::log(worker_prefix() + ": the store client is back — " + std::to_string(handed) +
              " request(s) heard meanwhile handed over");
  return true;
}

namespace {

// A resume request whose hand-off did not land, read again and taken up as the listener takes a
// new one; false when it cannot be read now.
bool retake_resume(const std::string& path) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(g_mu);
    l = g_current;
  }
  auto db = cloud::_firebase_db.load();
  if (!l || !db) return false;
  std::optional<firebase::DocumentSnapshot> read;
  try {
    read.emplace(db->document(path).get());
  } catch (const std::exception& e) {
    core::log("[resume] worker " + std::to_string(core::WORKER_ID) + ": reading the resume request " + path +
                  " again failed: " + e.what(),
              "WARN");
    return false;
  }
  const firebase::DocumentSnapshot& doc = *read;
  Record data = doc.data();
  if (!doc.exists() || !data.is_object() || qd::is_processed(data) || listener_action(data) != std::string(qd::kResume))
    return true;
  // The claim of the hand-off that did not land is still this worker's: it goes first.
  if (data.contains(qd::assignedWorker) && data[qd::assignedWorker].is_number_integer() &&
      data[qd::assignedWorker].get<long long>() == core::WORKER_ID) {
    if (!doc.update_time() || !_release_queue_claim(doc.reference(), *doc.update_time(), "[resume]")) return false;
    data.erase(qd::assignedWorker);
    data.erase(qd::claimedAt);
  }
  core::log("[resume] worker " + std::to_string(core::WORKER_ID) + ": resume request " + doc.id() +
            " taken up again (its hand-off did not land)");
  try {
    resume_request(*l, *db, doc, data);
  } catch (const std::exception& e) {
    core::log("[resume] worker " + std::to_string(core::WORKER_ID) + ": resume request " + doc.id() + " failed: " +
                  e.what(),
              "WARN");
  }
  return true;
}

std::atomic<std::uint64_t> g_snapshots{0};

void on_snapshot(const Listener& l, const firebase::WatchSnapshot& snap) {
  struct Counted {
    ~Counted() { g_snapshots.fetch_add(1); }
  } counted;
  for (const auto& change : snap.changes) {
    // Each change on its own: a bad document is logged and the snapshot goes on.
    try {
      handle_change(l, change);
    } catch (const std::exception& e) {
      core::log(worker_prefix() + ": queue doc " + change.document.id() + " skipped: " + e.what(), "WARN");
    }
  }
}

// The intake's tasks on the loop, in posting order (touched on the loop thread only).
struct Serial {
  std::deque<std::function<asio::awaitable<void>()>> tasks;
  bool running = false;
};

// Each loop's line of intake tasks, kept by the loop's own context and gone with it: a loop
// stopped while a task of its line ran never hands that line, still marked running, to a loop
// made later in the same place.
class IntakeLine : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit IntakeLine(asio::execution_context& owner) : service(owner) {}
  const std::shared_ptr<Serial> serial = std::make_shared<Serial>();

 private:
  void shutdown() override {}
};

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
  std::shared_ptr<Serial> s = asio::use_service<IntakeLine>(asio::query(loop, asio::execution::context)).serial;
  asio::post(loop, [loop, s, task = std::move(task)]() mutable {
    s->tasks.push_back(std::move(task));
    if (s->running) return;
    s->running = true;
    asio::co_spawn(loop, drain(s), asio::detached);
  });
}

bool _return_request_to_queue(firebase::FirestoreClient& db, const HandedOff& origin, const std::string& uid,
                              const std::string& rid, const std::string& run_id, const std::string& prefix) {
  try {
    firebase::DocumentReference rref = db.document(cloud::research_doc_path(uid, rid));
    firebase::DocumentSnapshot now = rref.get();
    if (!now.exists() || !now.update_time()) return true;
    const Record& d = now.data();
    const std::string status = core::text_at(d, rf::status);
    if (core::text_at(d, rf::backendRunId) != run_id ||
        (status != cloud::research_status::queued && status != cloud::research_status::ongoing))
      return true;
    Record request = origin.request.is_object() ? origin.request : Record::object();
    request.erase(qd::assignedWorker);
    request.erase(qd::claimedAt);
    Record patch{{rf::status, origin.status_before.empty() ? std::string(cloud::research_status::queued) : origin.status_before},
                 {rf::backendRunId, firebase::DELETE_FIELD}};
    auto batch = db.batch();
    batch.set(origin.queue_doc, request);
    batch.update(rref, cloud::_be_payload(patch), firebase::Precondition::last_update_time(*now.update_time()));
    cloud::_grpc_write_with_heal([&] { batch.commit(); }, "request put back " + core::short_id(rid));
    core::log(prefix + ": " + core::short_id(rid) + "… refused by the enqueue — the request is back in the device queue",
              "WARN");
    return true;
  } catch (const std::exception& e) {
    core::log(prefix + ": putting " + core::short_id(rid) + "… back in the device queue failed: " + e.what(), "WARN");
    return false;
  }
}

asio::awaitable<void> _enqueue_with_position_refresh(std::shared_ptr<JobQueue> job_queue, Record job,
                                                     HandedOff origin) {
  const std::string uid = core::text_at(job, "uid");
  const std::string rid = core::text_at(job, "research_id");
  const std::string run_id = core::text_at(job, "run_id");
  const EnqueueVerdict verdict = co_await _enqueue_or_hold(job_queue, std::move(job), "start-listener");
  if (verdict != EnqueueVerdict::put) {
    _pending_enq_dec();
    if (verdict == EnqueueVerdict::refused) {
      auto db = cloud::_firebase_db.load();
      auto back = [db, origin, uid, rid, run_id] {
        if (db) _return_request_to_queue(*db, origin, uid, rid, run_id, worker_prefix());
        release_run_name(run_id);  // the job ended without a take-up
      };
      co_await detail::offloop(std::move(back));
    }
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
  {
    std::lock_guard lock(g_mu);
    g_current = l;
  }
  detail::retake_resume = [](const std::string& path) { return retake_resume(path); };
  // It lives as long as the worker: a stream the store ends for good is opened again.
  auto reopening = std::make_shared<firebase::Reopening>(worker_prefix() + ": the queue listener", l->loop);
  firebase::ListenerRegistration reg = l->col.on_snapshot(
      [l, reopening](const firebase::WatchSnapshot& snap) {
        reopening->heard();
        on_snapshot(*l, snap);
      },
      reopening->on_error());
  reopening->attach(reg);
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
    g_current.reset();
  }
  reg.unsubscribe();
  // What it kept goes with it: a listener started again hears every open request anew.
  std::lock_guard lock(g_kept.mu);
  g_kept.paths.clear();
  g_kept.ids.clear();
  g_kept.count = 0;
}

namespace detail {
void set_intake_actions(IntakeActions actions) { g_actions = std::move(actions); }
void reset_sharer_cache() {
  std::lock_guard lock(g_sharers.mu);
  g_sharers.valid = false;
  g_sharers.sharers.clear();
}
std::uint64_t start_listener_snapshots() { return g_snapshots.load(); }
}  // namespace detail

}  // namespace zv::serve
