// The current run's Firestore context: which research document the run's writers address,
// the run folder's owner marker and the run command listener. Armed when a run starts,
// disarmed in its final clean-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/commands.hpp"

namespace zv::serve {

// Sets the run identity (and event sequence 0); writes `owner.json` in the run folder
// `queues/<run_id>` when all three names are set (a failure logs "owner.json write failed: "
// at WARN); with a Firestore client and both ids, starts the run command listener (posting
// through `post`, else the process's loop) and logs "Firestore bridge active: ...". A failure
// to subscribe reaches the caller.
// `request_ms` is when the request that started the run was made; `owner.json` keeps it as
// "requestMs", so that a run brought back without one (rehydration, the restore) continues
// from the request of the run before it. The listener obeys a Stop made after that time.
void setup_firestore_run(const std::string& uid, const std::string& research_id,
                         std::optional<control::PostFn> post = std::nullopt,
                         const std::string& run_id = {},
                         std::optional<std::int64_t> request_ms = std::nullopt);

// Ends the run command listener when one is held, then clears the identity. Safe to call
// without a set-up, and twice.
void teardown_firestore_run();

}  // namespace zv::serve
