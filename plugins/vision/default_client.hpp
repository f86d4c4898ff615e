// The process-wide vision client: built on first use from the environment (the host's key
// resolver, else ANTHROPIC_API_KEY), then shared by every caller for the life of the process,
// with its first key. Callers that ask while it is being built wait for that build; a failed
// build leaves none, and the next call tries again. Loop only.
#pragma once

#include <memory>

#include "plugins/vision/client.hpp"

namespace zv::vision {

void default_client(std::shared_ptr<plugin::Call> call,
                    plugin::DoneWith<std::shared_ptr<VisionClient>> done);

// Empties the process-wide client's ledger; does nothing (and builds nothing) before one exists.
void reset_default_metrics();

// Forgets the process-wide client; a new load of the plug-in starts without one.
void _forget_default_client();

}  // namespace zv::vision
