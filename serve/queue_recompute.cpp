/*
 * Renumbers the device's whole line from one scan of the queue collection: this worker's own
 * waiting jobs come first, the unclaimed start requests follow in first-in-first-out order, and
 * positions run on across both. The pass reads the running phase once, turns each request into an
 * owner entry and a research patch, publishes the owners and then commits the patches in chunks. A
 * failed scan ends the pass before anything is written, while a failed device read or owner update
 * does not hold back the patches.
 */
#include "serve/queue_recompute.hpp"

#include <mutex>

#include <fmt/format.h>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "firebase/values.hpp"
#include "serve/job_queue.hpp"
#include "serve/queue_eta.hpp"
#include "serve/queue_scan.hpp"

namespace zv::serve {

namespace {

namespace qd = cloud::queue_doc;
namespace dd = cloud::device_doc;
namespace rf = cloud::research_field;

// Most updates one batch carries; a failed commit falls back to single writes for its own chunk
// only.
constexpr std::size_t CHUNK = 450;

std::string field_text(const Record& data, const char* key) { return core::text_at(data, key); }

// Rethrowing recovers the dynamic type behind the pointer. `p` must not be null, since rethrowing
// an empty pointer is undefined.
bool not_found(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const firebase::FirestoreError& e) {
    return e.code() == firebase::StatusCode::NOT_FOUND;
  } catch (...) {
    return false;
  }
}

// Replaces the whole field, so an empty list clears the entries of an earlier pass. A failure is
// never passed on to the caller.
void publish_owners(firebase::FirestoreClient& db, const std::string& device_id,
                    const std::vector<Record>& owners, bool log_failure) {
  Record list = Record::array();
  for (const auto& o : owners) list.push_back(o);
  try {
    db.document(dd::path(device_id)).update({{dd::queueOwners, list}});
  } catch (const std::exception& e) {
    if (log_failure)
      core::log(
          std::string("[deferred-recompute] queueOwners publish failed (best-effort): ") + e.what(),
          "DEBUG");
  }
}

}  // namespace

std::vector<Record> _local_pending_owner_entries() {
  std::vector<Record> out;
  try {
    int workers = core::load_worker_count();
    if (workers > 1) return out;
    auto queue = registered_job_queue();
    if (!queue) return out;
    for (const Record& job : queue->snapshot()) {
      std::string uid = core::strip(field_text(job, "uid"));
      std::string rid = core::strip(field_text(job, "research_id"));
      // Skipped before numbering, which keeps these positions dense: when the second of three jobs
      // lacks a uid, the third gets position 2.
      if (uid.empty() || rid.empty()) continue;
      out.push_back(dd::queue_owner_of(uid, rid, field_text(job, "topic"),
                                       static_cast<long long>(out.size()) + 1));
    }
  } catch (const std::exception&) {
    // Drops what was gathered before the failure, so the caller numbers from the full list or from
    // none.
    out.clear();
  }
  return out;
}

void _recompute_deferred_queue_positions() {
  // Does not wait. Once taken, the lock is held over the whole pass, store calls included.
  std::unique_lock lock(core::_ETA_RECOMPUTE_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) return;
  _recompute_deferred_queue_positions_locked();
}

void _commit_research_patches(const std::vector<ResearchPatch>& chunk, const std::string& what,
                              const std::string& fail_line, const std::string& tag) {
  // The client is loaded and the batch built inside the callable, so each time the wrapper invokes
  // it, it works with the client current at that moment and with a fresh batch.
  auto commit_chunk = [&chunk] {
    auto db = cloud::_firebase_db.load();
    if (!db) throw std::runtime_error("Firestore client is gone");
    firebase::WriteBatch batch = db->batch();
    for (const auto& p : chunk)
      batch.update(db->document(cloud::research_doc_path(p.uid, p.research_id)),
                   cloud::_be_payload(p.patch));
    batch.commit();
  };
  std::exception_ptr failure;
  try {
    cloud::_grpc_write_with_heal(commit_chunk, what);
    return;
  } catch (const std::exception& e) {
    core::log(fail_line + e.what(), "WARN");
    // Keeps the exception alive beyond the handler, so that the single writes below run outside
    // it.
    failure = std::current_exception();
  }
  // A batch applies whole or not at all, so nothing of the chunk has been written at this point.
  // Only a missing document is a cause that single writes can get around: with one of 450 deleted,
  // the other 449 can still land.
  if (!not_found(failure)) return;
  // One missing research document fails the whole batch: write the others one by one.
  for (const auto& p : chunk) {
    try {
      cloud::_grpc_write_with_heal(
          [&p] {
            auto db = cloud::_firebase_db.load();
            if (!db) throw std::runtime_error("Firestore client is gone");
            db->document(cloud::research_doc_path(p.uid, p.research_id))
                .update(cloud::_be_payload(p.patch));
          },
          what + " " + core::short_id(p.research_id));
    } catch (const std::exception& e) {
      if (not_found(std::current_exception()))
        core::log(tag + " research " + core::short_id(p.research_id) + "… is gone — skipped",
                  "DEBUG");
      else
        core::log(tag + " update failed for " + core::short_id(p.research_id) + "…: " + e.what(),
                  "DEBUG");
    }
  }
}

void _recompute_deferred_queue_positions_locked() {
  auto db = cloud::_firebase_db.load();
  if (!db) return;
  auto device_id = core::load_device_id();
  if (!device_id || device_id->empty()) return;

  const std::vector<Record> local = _local_pending_owner_entries();
  const std::size_t L = local.size();

  std::vector<firebase::DocumentSnapshot> docs;
  try {
    docs = _scan_queue_docs(db->collection(qd::collection_path(*device_id)));
  } catch (const std::exception& e) {
    core::log(std::string("[deferred-recompute] scan failed (best-effort): ") + e.what(), "DEBUG");
    // An unread queue must not pass for an empty one, which would publish a list without the
    // waiting requests.
    return;
  }
  sort_fifo(docs);
  // Holds pointers into `docs`, which must not be sorted or resized from here on.
  std::vector<const firebase::DocumentSnapshot*> line;
  for (const auto& snap : docs) {
    const Record& data = snap.data();
    if (qd::is_processed(data) || qd::is_claimed(data) || !is_start_action(data)) continue;
    line.push_back(&snap);
  }
  // Nothing waits in the cloud queue, yet the list is still published, so that requests which have
  // left the line disappear from it.
  if (line.empty()) {
    publish_owners(*db, *device_id, local, false);
    return;
  }

  // The run in progress, as the device document records it.
  std::int64_t head_phase = 0, phase_start = 0, workers = 1;
  try {
    firebase::DocumentSnapshot dev = db->document(dd::path(*device_id)).get();
    if (dev.exists()) {
      const Record& d = dev.data();
      if (core::truthy(d, dd::currentRunPhase)) head_phase = detail::field_int(d[dd::currentRunPhase]);
      if (core::truthy(d, dd::currentRunPhaseStartedAt))
        phase_start = detail::field_int(d[dd::currentRunPhaseStartedAt]);
      if (core::truthy(d, dd::workerCount))
        workers = detail::field_int(d[dd::workerCount]);
      else
        workers = core::load_worker_count();
    }
  } catch (const std::exception& e) {
    // Values parsed before the throw stay in force and the others keep their defaults (phase 0,
    // unknown start, one worker). Positions do not depend on them, only the estimate and its
    // rounds do.
    core::log(std::string("[deferred-recompute] device-doc read failed (best-effort): ") + e.what(),
              "DEBUG");
  }
  const std::int64_t now = core::epoch_now_ms();

  std::vector<Record> owners = local;
  std::vector<ResearchPatch> patches;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const Record& data = line[i]->data();
    std::string uid = core::strip(field_text(data, qd::uid));
    std::string rid = core::strip(field_text(data, qd::researchId));
    if (uid.empty() || rid.empty()) continue;
    // `i` also counts requests skipped above, so these keep their place in the line. With two
    // local jobs the first request gets 3; if it is skipped, the next one still gets 4.
    const std::int64_t position = static_cast<std::int64_t>(L + i + 1);
    owners.push_back(dd::queue_owner_of(qd::owner_uid(data), rid, field_text(data, qd::topic),
                                        position));
    std::int64_t self = 0, others = 0;
    // Sorts everything ahead into two counts, so `self` + `others` equals L + i, which is
    // `position` - 1. With one local job of the same uid and two requests ahead, one of them its
    // own, position 4 has 2 from self and 1 from others.
    for (const auto& entry : local) (core::text_at(entry, "uid") == uid ? self : others) += 1;
    for (std::size_t k = 0; k < i; ++k) {
      const Record& ahead = line[k]->data();
      std::string by = field_text(ahead, qd::submittedBy);
      if (by.empty()) by = field_text(ahead, qd::uid);
      (by == uid ? self : others) += 1;
    }
    const std::int64_t eta = _estimate_queue_eta_ms(head_phase, phase_start, position, workers);
    Record patch = Record::object();
    patch[rf::queuePosition] = position;
    // The one ahead is the previous request or, for the first request, the last local job.
    if (i > 0) {
      const Record& prev = line[i - 1]->data();
      patch[rf::queuedBehindRunId] = field_text(prev, qd::researchId);
      patch[rf::queuedBehindTitle] = dd::title_of(field_text(prev, qd::topic));
    } else if (L > 0) {
      patch[rf::queuedBehindRunId] = core::text_at(local.back(), "runId");
      patch[rf::queuedBehindTitle] = core::text_at(local.back(), "title");
    }
    patch[rf::queueTotalAhead] = position - 1;
    patch[rf::queueAheadFromSelf] = self;
    patch[rf::queueAheadFromOthers] = others;
    patch[rf::queueEtaMs] = eta;
    patch[rf::queueEtaComputedAt] = now;
    // An update leaves unnamed fields as they are, so the head must delete these two explicitly,
    // or it would go on showing the request that was ahead of it in an earlier pass.
    if (i == 0 && L == 0) {
      patch[rf::queuedBehindRunId] = firebase::DELETE_FIELD;
      patch[rf::queuedBehindTitle] = firebase::DELETE_FIELD;
    }
    patches.push_back({uid, rid, std::move(patch)});
  }

  publish_owners(*db, *device_id, owners, true);
  for (std::size_t s = 0; s < patches.size(); s += CHUNK) {
    std::vector<ResearchPatch> chunk(
        patches.begin() + static_cast<std::ptrdiff_t>(s),
        patches.begin() + static_cast<std::ptrdiff_t>(std::min(patches.size(), s + CHUNK)));
    // The upper bound is nominal: 1000 patches go out as 450, 450 and 100, and the last chunk is
    // labelled [900:1350].
    std::string range = fmt::format("[{}:{}]", s, s + CHUNK);
    _commit_research_patches(chunk, "deferred queue-pos batch " + range,
                             "[deferred-recompute] batch commit failed " + range + ": ",
                             "[deferred-recompute]");
  }
}

}  // namespace zv::serve
