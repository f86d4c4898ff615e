// The conditional claim of one queue document among the workers of a device: read it, refuse
// it when it is gone, claimed or processed, else write `assignedWorker` and `claimedAt` under
// the read's update time, so that of several workers that read one version exactly one wins.
// And the release of a claim nobody acted on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "firebase/client.hpp"

namespace zv::serve {

struct ClaimResult {
  // true: this worker owns the request; false: another worker has it, or it is gone or
  // processed; none: undecided (logged), the document stays unclaimed.
  std::optional<bool> claimed;
  // The update time of the version the claim wrote (when claimed).
  std::optional<firebase::Timestamp> update_time;
  // The `claimedAt` the winning write carried (when claimed).
  std::int64_t claimed_at = 0;
  bool won() const { return claimed.value_or(false); }
};

// Transient failures (UNAVAILABLE, DEADLINE_EXCEEDED, UNAUTHENTICATED, INTERNAL) of the read
// or the update take a next attempt after 0.25 s x the attempt number, up to `max_attempts`.
// An update whose reply was lost but which landed is recognised on the next attempt's read
// (this worker's id and this call's `claimedAt`) and counts as won. Blocking; never throws.
ClaimResult _try_claim_queue_doc(const firebase::DocumentReference& doc_ref, long long worker_id,
                                 const std::string& log_prefix = "[claim]", int max_attempts = 3);

// Removes `assignedWorker` and `claimedAt` while the document is still the version read
// (`update_time`); true when it did. Any failure (another write came first, the document is
// gone, the store) is false, with a DEBUG line for unexpected ones. Never throws.
bool _release_queue_claim(const firebase::DocumentReference& doc_ref,
                          const firebase::Timestamp& update_time,
                          const std::string& log_prefix = "[claim]");

namespace detail {
// The blocking pause between attempts, in seconds (replaceable for tests).
extern void (*claim_sleep)(double seconds);
}  // namespace detail

}  // namespace zv::serve
