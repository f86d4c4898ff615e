/*
 * Decides whether this worker is resting and runs a paced pass over the device queue that
 * re-stamps waiting requests and puts drifted research documents back to "queued". Three pieces of
 * state live here: the cached resting ids, the time of the last pass and the two queue estimate
 * hooks. Each has its own mutex, held just long enough to copy or replace the value, so no
 * Firestore call runs under a lock. The cache age and the pass spacing both read
 * `detail::rest_clock`. Failures end in a DEBUG line and a fallback value rather than an
 * exception.
 */
#include "cloud/resting.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::cloud {

using core::log;
namespace qd = queue_doc;

namespace {

// Wall time rather than a steady clock, because the keep-alive writes it into queue documents as
// epoch milliseconds and compares it with stamps read back from them.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct RestingCache {
  // Zero makes the first call read the device document, since epoch seconds minus 0 exceed any
  // ordinary TTL.
  double at = 0.0;
  std::vector<long long> ids;
};
std::mutex resting_mu;
RestingCache _RESTING_CACHE;

std::mutex keepalive_mu;
// Zero lets the first pass run at once.
std::int64_t keepalive_last_ms = 0;  // _REST_KEEPALIVE_STATE["last_ms"]

std::mutex estimates_mu;
QueueEstimates estimates;

// Hands out a copy, so the hooks run without the lock and a concurrent `set_queue_estimates`
// cannot destroy a function while it is being called.
QueueEstimates current_estimates() {
  std::lock_guard lock(estimates_mu);
  return estimates;
}

// Stands in when no enrichment hook is set. The keys must stay those that the heal step reads from
// a real enrichment.
Record default_enrichment() {
  return Record{{"position", 1},
                {"total_ahead", 0},
                {"ahead_from_self", 0},
                {"ahead_from_others", 0},
                {"other_uids", Record::array()},
                {"behind_rid", ""},
                {"behind_title", ""},
                {"behind_uid", ""}};
}

using detail::short8;

// A null pointer stands for an absent field, so absent and non-numeric stamps take the same path.
bool is_number(const Record* v) { return v != nullptr && v->is_number() && !v->is_boolean(); }

}  // namespace

namespace detail {
double (*rest_clock)() = &wall_clock;
void reset_rest_state() {
  {
    std::lock_guard lock(resting_mu);
    _RESTING_CACHE = {};
  }
  std::lock_guard lock(keepalive_mu);
  keepalive_last_ms = 0;
}
}  // namespace detail

QueueEstimates queue_estimates() { return current_estimates(); }

// Replaces both hooks together; a heal that already took its copy finishes with the old pair.
void set_queue_estimates(QueueEstimates e) {
  std::lock_guard lock(estimates_mu);
  estimates = std::move(e);
}

// Reduces each kind of value to an optional integer and then applies one range rule at the end.
// For example true gives 1, 2.9 gives 2, -4 gives 1, and 5000000000 is capped at 1073741824.
int _owner_worker_of(const Record& assigned) {
  std::optional<long long> n;
  if (assigned.is_boolean()) {
    n = assigned.get<bool>() ? 1 : 0;
  } else if (assigned.is_number_integer()) {
    n = assigned.get<long long>();
  } else if (assigned.is_number_unsigned()) {
    n = 1 << 30;
  } else if (assigned.is_number_float()) {
    double d = assigned.get<double>();
    // The clamp comes before the cast because converting a double outside the range of `long long`
    // is undefined. NaN and infinity leave `n` empty and so end as worker 1.
    if (std::isfinite(d)) n = static_cast<long long>(std::clamp(std::trunc(d), -1e18, 1e18));
  } else if (assigned.is_string()) {
    n = core::parse_decimal_int(assigned.get_ref<const std::string&>());
  }
  if (!n || *n < 1) return 1;
  // The cap of 2^30 keeps the narrowing to `int` in range.
  return static_cast<int>(std::min<long long>(*n, 1 << 30));
}

// Works on a private copy of the cache and stores a new one after a read. Callers that find it
// expired at the same moment may each read the document, and the last to finish sets the cache.
bool _worker_is_resting(double ttl_sec) {
  double now = detail::rest_clock();
  RestingCache cache;
  {
    std::lock_guard lock(resting_mu);
    cache = _RESTING_CACHE;
  }
  // The comparison is strict: with a TTL of 3.0, ids read at 100.0 still answer at 103.0 and are
  // read again after that.
  if (now - cache.at > ttl_sec) {
    std::vector<long long> ids;
    try {
      auto db = _firebase_db.load();
      auto device_id = core::load_device_id();
      // Without a database or a device id the list stays empty, and that empty list is cached like
      // a real answer.
      if (db && device_id && !device_id->empty()) {
        auto snap = db->document(device_doc::path(*device_id)).get();
        ids = device_doc::resting_ids(snap.data());
      }
    } catch (const std::exception& e) {
      // The empty list of a failed read is cached too, so an outage does not cost one failing read
      // per call. A worker that was resting counts as awake until a later read succeeds.
      ids.clear();
      log(std::string("[rest-gate] restingWorkerIds read failed (treating as awake): ") + e.what(),
          "DEBUG");
    }
    cache = {now, std::move(ids)};
    std::lock_guard lock(resting_mu);
    _RESTING_CACHE = cache;
  }
  for (long long id : cache.ids) {
    if (id == core::WORKER_ID) return true;
  }
  return false;
}

// Filters the queue down to unclaimed start requests, then gives each one two independent steps: a
// stamp on the queue document and a heal of the research document. Inner handlers confine an error
// to one request or one step.
void _rest_keepalive_pass() {
  try {
    auto now_ms = static_cast<std::int64_t>(std::llround(detail::rest_clock() * 1000.0));
    {
      std::lock_guard lock(keepalive_mu);
      // With the last pass at 1,000,000 ms, a call at 1,059,999 returns and one at 1,060,000 runs.
      if (now_ms - keepalive_last_ms < 60'000) return;
      keepalive_last_ms = now_ms;  // before any Firestore access: a failed pass counts too
    }
    auto device_id = core::load_device_id();
    auto db = _firebase_db.load();
    // The interval is already used up here, so a device without an id or a database is tried again
    // a minute later, not on the next call.
    if (!device_id || device_id->empty() || !db) return;
    firebase::CollectionReference queue = db->collection(qd::collection_path(*device_id));
    std::vector<firebase::DocumentSnapshot> docs;
    try {
      // The limit applies before the filter below, so claimed, processed and non-start entries
      // also use up the 20 places.
      docs = queue.limit(20).get();
    } catch (const std::exception& e) {
      log(fmt::format("[rest-keepalive] worker {}: scan failed (non-fatal): {}", core::WORKER_ID,
                      e.what()),
          "DEBUG");
      return;
    }
    for (const auto& doc : docs) {
      const Record& q = doc.data();
      if (qd::is_processed(q) || qd::is_claimed(q) || qd::action_of(q) != qd::kStart) continue;
      std::string rid = device_doc::text(q, qd::researchId);
      std::string owner = device_doc::text(q, qd::submittedBy);
      // `submittedBy` wins over `uid`. Both the owner and the research id become path segments, so
      // a request that lacks either is skipped.
      if (owner.empty()) owner = device_doc::text(q, qd::uid);
      if (rid.empty() || owner.empty()) continue;
      firebase::DocumentReference research = db->document("users/" + owner + "/researches/" + rid);

      std::optional<firebase::DocumentSnapshot> rsnap;
      try {
        rsnap = research.get();
      } catch (const std::exception& e) {
        log(fmt::format("[rest-keepalive] status read failed for {}… (non-fatal): {}", short8(rid),
                        e.what()),
            "DEBUG");
        // One unreadable research document costs just its own request; the loop goes on with the
        // next.
        continue;
      }
      const Record& rdata = rsnap->data();
      std::string status = device_doc::text(rdata, "status");

      // Stamp: keep the parked request clear of the intake's abandoned rule.
      if (rsnap->exists() && (status == "queued" || status == "ongoing")) {
        const Record* stamp = q.contains(qd::restDeferredAt) ? &q[qd::restDeferredAt] : nullptr;
        // An absent or non-numeric stamp is written at once, a numeric one when it is more than
        // 1,800,000 ms (30 minutes) old. This spares a write per request on every pass.
        if (!is_number(stamp) ||
            now_ms - stamp->get<double>() > static_cast<double>(_STAMP_REFRESH_MS)) {
          try {
            // Touches this single field. A failure is logged and the heal below still gets its
            // turn.
            doc.reference().update({{qd::restDeferredAt, now_ms}});
          } catch (const std::exception& e) {
            log(fmt::format("[rest-keepalive] stamp failed for {}… (non-fatal): {}", short8(rid),
                            e.what()),
                "DEBUG");
          }
        }
      }

      // Heal: "ongoing" although no worker ever took the request.
      if (!(rsnap->exists() && status == "ongoing" &&
            device_doc::text(rdata, "backendRunId").empty()))
        continue;
      try {
        // One copy serves both hook calls, so a replacement in between cannot mix two sets.
        QueueEstimates est = current_estimates();
        Record enrich = est.compute_queue_enrichment
                            ? est.compute_queue_enrichment(queue, doc.id(), owner)
                            : default_enrichment();
        // The same position goes into the document and into the estimate, which keeps the two
        // consistent.
        std::int64_t position = enrich.value("position", 1);
        // -1 marks a missing estimate, dated with the time of this pass.
        auto [eta_ms, eta_at] = est.read_eta_inputs_and_compute
                                    ? est.read_eta_inputs_and_compute(position)
                                    : std::pair<std::int64_t, std::int64_t>{-1, now_ms};
        // Built before the transaction, so a rerun repeats the claim and status tests but reuses
        // these figures.
        Record fields{{"status", "queued"},
                      {"queuePosition", position},
                      {"queuedBehindRunId", enrich.value("behind_rid", "")},
                      {"queuedBehindTitle", enrich.value("behind_title", "")},
                      {"queueTotalAhead", enrich.value("total_ahead", 0)},
                      {"queueAheadFromSelf", enrich.value("ahead_from_self", 0)},
                      {"queueAheadFromOthers", enrich.value("ahead_from_others", 0)},
                      {"queueEtaMs", eta_ms},
                      {"queueEtaComputedAt", eta_at}};
        // The re-tests and the write are one transaction: a sibling's claim of the request or
        // start of the run in between makes it read again and leave the document alone.
        firebase::DocumentReference qref = doc.reference();
        bool healed = _grpc_write_with_heal(
            [&] {
              return db->run_transaction([&](firebase::Transaction& tx) {
                // Both reads come before the update because a Firestore transaction requires its
                // reads to precede its writes.
                firebase::DocumentSnapshot qnow = tx.get(qref);
                firebase::DocumentSnapshot rnow = tx.get(research);
                // A queue document that is gone or claimed means the request is no longer waiting,
                // so "ongoing" may be right and must not be overwritten.
                if (!qnow.exists() || qd::is_claimed(qnow.data())) return false;
                if (!rnow.exists() || device_doc::text(rnow.data(), "status") != "ongoing" ||
                    !device_doc::text(rnow.data(), "backendRunId").empty()) {
                  return false;
                }
                tx.update(research, _be_payload(fields));
                return true;
              });
            },
            "rest-keepalive " + short8(rid));
        if (healed) {
          log(fmt::format(
                  "[rest-keepalive] worker {}: re-asserted status=queued for {}… (doc had drifted to "
                  "'ongoing' with no claim)",
                  core::WORKER_ID, short8(rid)),
              "INFO");
        }
      } catch (const std::exception& e) {
        log(fmt::format("[rest-keepalive] re-assert failed for {}… (non-fatal): {}", short8(rid),
                        e.what()),
            "DEBUG");
      }
    }
  } catch (const std::exception& e) {
    // Catches what the inner handlers do not cover, such as an exception from loading the device
    // id.
    log(fmt::format("[rest-keepalive] worker {}: scan failed (non-fatal): {}", core::WORKER_ID,
                    e.what()),
        "DEBUG");
  }
}

}  // namespace zv::cloud
