// The Linux supervisor: a systemd user unit that runs the launcher with `--daemon-loop` and
// the env file, restarted 10 s after every exit. Installing, removing, and the linger state
// of the account (whether the user's manager outlives logout).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "supervisor/service_common.hpp"

namespace zv::supervisor {

// The bound of one `systemctl --user restart` of the unit, wherever it runs (the arm, the
// restart command, the doctor's repair): the stop of a backend that ends its run takes a while.
inline constexpr std::chrono::milliseconds _UNIT_RESTART_TIMEOUT{30000};

// Refuses for root; seeds the env file, warns when linger is off, writes the unit (its working
// folder the stable program folder, its logs in `logs` there), reloads the
// manager, imports the captured graphical-session variables, enables and starts the unit
// (restarting it when it was active and `restart_running` is set), stops every `--serve`
// process that ran before the start and waits (5 s by default) for the daemon-loop.
ArmResult _arm_supervisor_linux(const ServiceOptions& opts = {});

// Refuses for root; disables and stops the unit, deletes its file, reloads the manager and
// clears every daemon-loop and `--serve` process (never the caller's own).
DisarmResult _disarm_supervisor_linux(const ServiceOptions& opts = {});

// Rewrites the installed unit when it runs this installation's launcher and differs from what
// this installation writes, keeping the graphical-session variables it holds: the mend for a
// unit whose working folder or log folder an upgrade removed (earlier versions named the
// version folder). No unit, or the unit of another copy of the program: nothing is done. A
// rewrite is followed by `daemon-reload` and `reset-failed`.
UnitRefresh _refresh_supervisor_unit_linux();

// "yes", "no" or "unknown" from `loginctl show-user <USER or LOGNAME> --property=Linger`.
std::string _check_linger_status();

namespace detail {

// What the unit file is made of.
struct UnitInputs {
  std::string module_dir;  // the working directory
  std::string launcher;
  std::string env_file;
  std::string path_value;
  std::vector<std::pair<std::string, std::string>> graphical;  // captured (name, value)
  std::string log_dir;                                         // the unit's log folder
};

// The unit file's text. Every value is written in systemd's own syntax ("%" as "%%"; quoted
// items with "\" and "\"" escaped; "$" as "$$" in the command's arguments), so a folder name
// cannot change what runs. Throws std::invalid_argument, with the reason, for a value that
// holds a control character (a line break would start a directive of its own) and for a
// launcher path that holds a quote or a backslash (systemd refuses to run such a path).
std::string unit_content(const UnitInputs& in);

// The graphical-session variables that a unit's text holds (as `unit_content` writes them),
// in their fixed order; a value holding a control character is left out.
std::vector<std::pair<std::string, std::string>> unit_graphical_vars(std::string_view unit_text);

// The graphical-session variables of this process that are set and not blank (trimmed), in
// their fixed order; one holding a control character is left out with a WARN line.
std::vector<std::pair<std::string, std::string>> captured_graphical_vars();

}  // namespace detail

}  // namespace zv::supervisor
