// The restart command (`--restart`): moves a supervised backend onto the code now installed by
// restarting the OS supervisor in place. On Startup stays installed throughout.
#pragma once

namespace zv::cli {

// Prints the banner, the versions when they differ, and the outcome of one restart through the
// service manager (or the advice for a machine without a supervisor). The restart counts as
// done once the backend runs again (`_backend_up_after_restart`). The exit status: 0 when it
// was done or there is nothing supervised, 1 when the restart failed or the backend did not
// start again (then the fix is printed).
int run_restart();

}  // namespace zv::cli
