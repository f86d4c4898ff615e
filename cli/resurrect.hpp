// The resurrect command (`--resurrect`): the command-line side of the app's On Startup switch.
// It has the service manager start the supervisor daemon at login and keep it running, marks the
// device as supervised and waits for the local API.
#pragma once

namespace zv::cli {

// Prints every step; returns normally on every road (refusals and failures are only printed).
// Ctrl+C is not caught.
void run_resurrect();

}  // namespace zv::cli
