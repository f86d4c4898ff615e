// The resurrect command (`--resurrect`): the command-line side of the app's On Startup switch.
// It has the service manager start the supervisor daemon at login and keep it running, marks the
// device as supervised and waits for the local API.
#pragma once

namespace zv::cli {

// Prints every step. True when On Startup is installed and its daemon runs (or the local API
// answers); false on a refusal or a failed step, which the steps name. Ctrl+C is not caught.
bool run_resurrect();

}  // namespace zv::cli
