// Whether the OS service manager keeps the supervisor daemon alive on this machine (the installed
// task, agent or unit is the only source of truth for that).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/platform.hpp"

namespace zv::supervisor {

// The platform dispatch and the launcher path live in core/platform (every folder asks them).
using core::_launcher_path;
using core::_supervisor_platform;

// True when the service manager of this platform reports the supervisor as installed, enabled
// or running; false otherwise and on an unsupported platform. Never throws; blocks for the
// probes (each at most 5 s).
bool _detect_supervised();
// The same for a given platform name (as `_supervisor_platform` spells it).
bool _detect_supervised_on(std::string_view platform);

// `launchctl print gui/<uid>/<label>`, then `launchctl list <label>`: true when either exits 0.
// A probe that cannot run logs a WARN line and counts as false.
bool _detect_supervised_macos();
// `systemctl --user is-enabled <unit>` (exit 0 or an enabled-like answer), then
// `systemctl --user is-active <unit>` (exit 0 or "active"). A probe that cannot run logs a
// WARN line and counts as false.
bool _detect_supervised_linux();
// `schtasks /Query /TN <task>`: true exactly when it exits 0. Logs nothing.
bool _detect_supervised_windows();

namespace detail {
// The argument vectors of the probes, in the order they run.
std::vector<std::vector<std::string>> macos_probe_argvs();
std::vector<std::vector<std::string>> linux_probe_argvs();
std::vector<std::string> windows_probe_argv();
// Whether `systemctl is-enabled` output (trimmed) names a state that starts the unit.
bool is_enabled_answer(std::string_view out);
}  // namespace detail

}  // namespace zv::supervisor
