#include "cli/restart.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/service_settings.hpp"
#include "cli/version.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/worker.hpp"
#include "supervisor/supervisor_status.hpp"

namespace zv::cli {

namespace {

void line(const std::string& s) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The waiter that completes an update sets its `VX_LIFECYCLE_` variables for itself and the
// restart it runs; no other road sets them.
bool started_by_lifecycle_waiter() {
  const char* action = std::getenv("VX_LIFECYCLE_ACTION");
  return action != nullptr && *action != '\0';
}

}  // namespace

int run_restart() {
  using core::_c;
  core::_branded_header("recursus", core::_BOLD + core::_ACCENT, "return \u00b7 restart Zelvane");
  const std::string installed = _zv_version();
  const std::optional<std::string> running = _running_version();
  const std::string& prog = core::_PROG;

  if (!supervisor::_supervisor_installed()) {
    line("  On Startup isn't set up on this machine \u2014 nothing supervised to restart.");
    if (running) {
      line("  " + _c(core::_DIM, "Stop the running backend, then start it again:") + "  " +
           _c(core::_BOLD, prog + " --serve"));
    } else {
      line("  " + _c(core::_DIM, "Start the backend with") + "  " + _c(core::_BOLD, prog + " --serve") +
           "  " + _c(core::_DIM, "(or") + " " + _c(core::_BOLD, prog + " --resurrect") + " " +
           _c(core::_DIM, "for always-on)."));
    }
    line("");
    return 0;
  }

  if (running && *running != installed) {
    line("  Running  " + _c(core::_DIM, "v" + *running) + "  \u2192  installed  " +
         _c(core::_BOLD + core::_OK, "v" + installed));
  }
  // The restarted backend reads the default env file alone: what this command runs with goes
  // there first. Not when an update's waiter runs it: its environment is the old worker's,
  // copied whole, so it holds what the backend already had and would write over a value edited
  // in the file since.
  if (!started_by_lifecycle_waiter())
    for (const std::string& l : _hand_settings_to_service()) line(l);
  line("  Restarting the backend  " + _c(core::_DIM, "(v" + installed + ")"));
  std::fflush(stdout);
  auto [ok, message] = supervisor::_restart_supervisor();
  if (!ok) {
    line("  " + _c(core::_WARN, "\u26a0") + "  Couldn't restart the supervisor: " + message);
    line("  " + _c(core::_DIM, "Fallback:") + "  " + _c(core::_BOLD, prog + " --retire") + "  " +
         _c(core::_DIM, "then") + "  " + _c(core::_BOLD, prog + " --resurrect"));
    line("");
    return 1;
  }
  // The service manager's answer says only that it took the restart, not that the backend
  // started: a start that fails on its folders is retried in the background and reported by
  // nobody.
  const std::string down = supervisor::_backend_up_after_restart();
  if (!down.empty()) {
    line("  " + _c(core::_WARN, "\u26a0") + "  The backend did not start again: " + down + ".");
    line("  " + _c(core::_DIM, "Set On Startup up afresh with") + "  " + _c(core::_BOLD, prog + " --resurrect"));
    line("");
    return 1;
  }
  line("  " + _c(core::_OK, "\u2713") + "  Backend restarted on v" + installed + ".");
  line("  " + _c(core::_DIM,
                 "It reconnects in a few seconds \u2014 the device goes green in the app when it "
                 "is live."));
  line("");
  return 0;
}

}  // namespace zv::cli
