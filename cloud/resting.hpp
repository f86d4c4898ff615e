// Resting ("parked") workers: the owner can rest single workers from the web app, through the
// device document's `restingWorkerIds`. A resting worker takes no new research; while it rests,
// its keep-alive keeps the requests parked in the device queue fresh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "firebase/reference.hpp"
#include "core/record.hpp"
#include "core/unset_members.hpp"

namespace zv::cloud {

// The worker that owns a run, from the research document's `assignedWorker`: that number when
// it converts to 1 or more, else worker 1 (no value, "", 0 and anything non-numeric predate
// per-worker ownership).
int _owner_worker_of(const Record& assigned);

// Whether the device document lists this worker (`WORKER_ID`) as resting; the ids are cached
// for `ttl_sec`. Never throws: a failed read counts as awake.
bool _worker_is_resting(double ttl_sec = 3.0);

// One keep-alive pass over at most 20 parked requests, at most once per 60,000 ms: refreshes
// old `restDeferredAt` stamps, and sets a research document that shows "ongoing" although no
// worker ever took its request back to "queued" with its queue position and estimate. Blocking;
// never throws.
void _rest_keepalive_pass();

inline constexpr std::int64_t _STAMP_REFRESH_MS = 1'800'000;

// What the keep-alive uses of the device research queue: the queue position of one request,
// and the estimated start for a position. The device queue fills both at the module load; a
// test of this layer alone leaves them unset, and the failure values then answer (position 1,
// nothing ahead; no estimate).
struct QueueEstimates {
  std::function<Record(const firebase::CollectionReference& queue, const std::string& doc_id,
                       const std::string& owner_uid)>
      compute_queue_enrichment;
  std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t position)>
      read_eta_inputs_and_compute;
};
inline std::vector<std::string> unset_members(const QueueEstimates& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, compute_queue_enrichment);
  ZV_CHECK_MEMBER(u, t, read_eta_inputs_and_compute);
  return u.names;
}
void set_queue_estimates(QueueEstimates estimates);
QueueEstimates queue_estimates();

namespace detail {
// The clock of the cache and the pass spacing, in seconds since the epoch (replaceable for tests).
extern double (*rest_clock)();
// Forgets the cache and the last pass.
void reset_rest_state();
}  // namespace detail

}  // namespace zv::cloud
