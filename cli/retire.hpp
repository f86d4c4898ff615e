// The retire command (`--retire`): switches On Startup off for good. The service manager's
// artefact goes, every supervisor daemon and worker of this user stops (manual runs and other
// commands are left alone) and the device document stops showing the device as supervised.
#pragma once

#include <string>
#include <string_view>

namespace zv::cli {

// Prints every step. True when On Startup ended off (nothing to retire counts); false when the
// service manager's artefact could not be removed or a process would not stop, or on an
// unsupported platform. Ctrl+C is not caught.
bool run_retire();

// A manual run's command line as the retire command shows it: the part after the launcher's
// name (the whole line without it), the value of an API-key option ("--api-key X",
// "--api-key=X", "-k X") as "***", cut to 60 characters.
std::string _manual_run_excerpt(std::string_view cmdline);

// "2h", "59m", "0m", or "?" for an unknown or zero age.
std::string _manual_run_age(double age_s, bool known);

}  // namespace zv::cli
