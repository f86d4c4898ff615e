// The lifecycle waiter: a small detached program that completes a self-update or an
// uninstall after the program that started it has ended. Its text is a POSIX sh script, run
// by the system's /bin/sh, so it depends on nothing inside the installation it replaces.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

// The waiter's program text.
extern const std::string_view _LIFECYCLE_WAITER;

// The interpreter that runs it, outside any installation of ours.
inline constexpr std::string_view _LIFECYCLE_INTERPRETER = "/bin/sh";

// The argument vector that runs the waiter: the interpreter, "-c", the text, the name the
// script runs under, then `args` (launcher pid, lifecycle command, optionally "--then--" and
// the follow-up).
std::vector<std::string> _lifecycle_waiter_argv(const std::vector<std::string>& args);

// The waiter's environment: a copy of ours with the package tools' folders ahead of PATH
// ("/opt/homebrew/bin", "/usr/local/bin", ~/.local/bin, ~/.cargo/bin, then PATH's folders,
// each once, empty entries left out) and every given value set under its name.
std::map<std::string, std::string> _lifecycle_env(
    const std::map<std::string, std::optional<std::string>>& values);

// The command prefix that starts a process in a transient systemd user scope of its own:
// the systemd-run found on PATH, "--user", "--collect", "--quiet", "--". Empty when
// systemd-run is not on PATH or neither XDG_RUNTIME_DIR nor DBUS_SESSION_BUS_ADDRESS is set.
std::vector<std::string> _cgroup_escape_prefix();

// Whether a systemd user manager can be reached: systemd-run is on PATH and
// XDG_RUNTIME_DIR or DBUS_SESSION_BUS_ADDRESS is set.
bool _systemd_user_manager_reachable();

// The prefix that starts the waiter in a transient user unit of its own, outside the
// supervisor's control group: `_cgroup_escape_prefix` with PATH and each named
// variable with a non-empty value in `env` as --setenv=, then "--". Empty when no user
// manager is reachable.
std::vector<std::string> _lifecycle_escape_prefix(const std::map<std::string, std::string>& env,
                                                  const std::vector<std::string>& names);

}  // namespace zv::core
