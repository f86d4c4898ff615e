// The current run's Firestore context: which research document the run's writers address,
// the run folder's owner marker and the run command listener. Armed when a run starts,
// disarmed in its final clean-up.
#pragma once

#include <optional>
#include <string>

#include "control/commands.hpp"

namespace zv::serve {

// Sets the run identity (and event sequence 0); writes `owner.json` in the run folder
// `queues/<run_id>` when all three names are set (a failure logs "owner.json write failed: "
// at WARN); with a Firestore client and both ids, starts the run command listener (posting
// through `post`, else the process's loop) and logs "Firestore bridge active: ...". A failure
// to subscribe reaches the caller.
void setup_firestore_run(const std::string& uid, const std::string& research_id,
                         std::optional<control::PostFn> post = std::nullopt,
                         const std::string& run_id = {});

// Ends the run command listener when one is held, then clears the identity. Safe to call
// without a set-up, and twice.
void teardown_firestore_run();

}  // namespace zv::serve
