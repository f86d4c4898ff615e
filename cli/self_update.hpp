// Self-update, uninstall and the agent hand-off, through the per-user application installer
// `zv-apps`: how the program reaches it, which files it reads of it, and the detached waiter
// (core/lifecycle.hpp) that carries out an upgrade or an uninstall once this process has ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::cli {

// The installer's command name, the setting that names its applications folder, the record it
// keeps in each version folder, and its one backend tool (run by name).
inline constexpr const char* _INSTALLER = "zv-apps";
inline constexpr const char* _INSTALLER_HOME_SETTING = "ZV_APPS_HOME";
inline constexpr const char* _INSTALLER_METADATA = "zv-apps.json";
inline constexpr const char* _INSTALLER_BACKEND_TOOL = "tar";
// Where a user finds the installer: it ships in every release archive.
inline constexpr const char* _INSTALLER_DOCS =
    "the install.sh of an archive that scripts/package.sh makes installs it; the agent package "
    "itself must be on the package index that VX_PACKAGE_INDEX_URL names, exported in the shell";

// The applications folder the installer would use: $ZV_APPS_HOME, else ~/.local/share/zv-apps.
std::string _apps_home();

// How to invoke the installer: a one-item prefix, or none when it cannot be reached. Looks on
// PATH, then at ~/.local/bin/zv-apps (a regular executable file), then probes the installer in
// its own home, <apps>/zv-apps/bin/zv-apps --version (20 s).
std::optional<std::vector<std::string>> _installer_cmd();
// The console entry `zelvane`: on PATH, else <installer's folder>/zelvane/bin/zelvane when it
// exists; none when neither.
std::optional<std::string> _installed_zv_entry();
// The backend recorded in the installed version's zv-apps.json ("backend", trimmed, lower
// case); none when it cannot be told.
std::optional<std::string> _installer_recorded_backend();

// The folders an upgrade replaces under this process: in an installed copy the applications
// folder's link and this version's folder (as found and with links resolved); else none.
std::vector<std::string> _doomed_folders();
// Whether `exe`, as given or with links resolved, is one of `doomed` or lies beneath one
// (compared component by component, without touching the file system).
bool _is_doomed(const std::string& exe, const std::vector<std::string>& doomed);
// The interpreter for the waiter: `sh` on PATH unless it is doomed, else the system's
// /bin/sh unless that is; none when both are.
std::optional<std::string> _path_interpreter();
// Whether the installer carries its own backend tool: <apps>/zv-apps/bin/tar runs.
bool _pipx_bundles_uv();
// None when the upgrade looks runnable; else the text that refuses it before anything stops.
std::optional<std::string> _upgrade_preflight();

// Prepares and starts the detached waiter for `action` ("upgrade" or "uninstall"). Returns the
// started process's id, or none. See the waiter's contract in core/lifecycle.hpp.
std::optional<pid_t> _spawn_detached_lifecycle(const std::string& action, bool restart_after = false,
                                               std::optional<std::string> current = std::nullopt,
                                               std::optional<std::string> latest = std::nullopt);

// The headless core of an update: {state, current, latest, reason[, waiter_pid]}, state one of
// "already", "started", "failed", "unsupported". Prints nothing but what its callees print.
Record _perform_self_update(bool force_check = true, bool restart_after = false);
// `--update`: banner, outcome, restart advice. The exit status.
int _self_update();
// `--uninstall`: confirmation, On Startup off, then the detached removal. The exit status.
int _self_uninstall();
// `agent` outside a source checkout: zv-apps run zelvane-agent <args>, in the foreground.
int _delegate_agent_via_installer(const std::vector<std::string>& agent_args);

}  // namespace zv::cli
