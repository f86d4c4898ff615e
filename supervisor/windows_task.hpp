// The Windows supervisor: the per-user logon task that starts the daemon-loop, its respawn
// policy (a 5-minute repetition and restarts on failure, which the task tool cannot set), and
// the quiet arm and disarm around it.
#pragma once

#include <string>
#include <utility>

#include "supervisor/service_common.hpp"

namespace zv::supervisor {

// Off Windows: (false, none, "non-Windows", 0) and nothing else. Seeds the env file, creates
// (or replaces) the task, applies the respawn policy, and unless a daemon-loop already runs
// ("already running"; with `restart_running` it is stopped first, and named so only when it
// did not stop) stops every `--serve` process, starts a detached daemon-loop and waits (30 s by
// default) for one to appear.
ArmResult _arm_supervisor_quiet_windows(const ServiceOptions& opts = {});

// Deletes the task on Windows ("removed", "missing", or the failure's text; "non-Windows"
// elsewhere), then on every platform stops the program's daemon-loop and `--serve` processes
// (never the caller) until none is left or the stop loop's limit has passed.
DisarmResult _disarm_supervisor_quiet_windows(const ServiceOptions& opts = {});

// (true, "applied") or (false, the failure's text). Expects the task to exist.
std::pair<bool, std::string> _apply_supervisor_respawn_policy();

namespace detail {

// The task's action: `"<exe>" --daemon-loop --env-file "<env file>"`. No value, with the
// reason in `why`, when a path holds a double quote or a control character (the task's
// command line has no way to carry either).
std::optional<std::string> task_command_line(const std::string& exe, const std::string& env_file,
                                             std::string* why);

// The PowerShell script of the respawn policy.
std::string respawn_policy_script();

}  // namespace detail

}  // namespace zv::supervisor
