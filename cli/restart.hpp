// The restart command (`--restart`): moves a supervised backend onto the code now installed by
// restarting the OS supervisor in place. On Startup stays installed throughout.
#pragma once

namespace zv::cli {

// Prints the banner, the versions when they differ, and the outcome of one restart through the
// service manager (or the advice for a machine without a supervisor). Returns normally on every
// road; a failed restart is only reported.
void run_restart();

}  // namespace zv::cli
