// Versions: the installed one, the one this process serves, the one the live worker runs,
// the newest published one, and how the command line tells the user about the differences.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace zv::cli {

// The installed version ("0.1.12"), looked up at every call: in an installed copy the version
// the installer's record at <apps>/zelvane/zv-apps.json names (an upgrade moves it on while
// this process runs); elsewhere, or when that record cannot be read, the build's own version,
// or a label beginning with "(" when the build carries none.
std::string _zv_version();

// Captures `_zv_version` as the serving version; called once while the module loads.
void _init_boot_version();
// The version this process started with; no value when it could not be captured.
std::optional<std::string> _serving_version();

// running-version.json in the state folder.
std::string _running_version_path();
// Records this process as the live worker (the version it serves, pid, started_at). Never throws.
void _write_running_version();
// The version of the live worker, or none (no record, stale record, unreadable record).
std::optional<std::string> _running_version();
// Whether a process with that id exists and may be signalled by us.
bool _pid_alive(long long pid);
// (running, installed) when a live worker runs another version than the installed one.
std::optional<std::pair<std::string, std::string>> _restart_pending();
// The two lines that tell the user to restart onto the installed build.
std::vector<std::string> _restart_hint_lines();
// The nudge printed before most commands when a restart is pending. Never throws.
void _warn_if_restart_pending();

// True only when version text `a` is strictly newer than `b`; false for unreadable texts.
bool _version_gt(const std::string& a, const std::string& b);
// Whether the program runs from a development tree (the agent front door beside the module).
bool _is_source_checkout();
// The newest version on the package index (cached 24 h in the state folder), or none.
// Never throws, prints nothing. Blocks up to the request's time-out.
std::optional<std::string> _latest_on_pypi(bool force = false);
// The published version when it is newer than the installed one, else none.
std::optional<std::string> _check_newer_version(bool force = false);
// `_check_newer_version` worked out once per process.
std::optional<std::string> _newer_version_notice();
// {version, updateAvailable, sourceCheckout} for the device document.
Record _device_version_fields(bool force = false);

// Relative path, inside the agent folder beside the module, of the agent package's front door.
inline constexpr const char* _AGENT_FRONT_DOOR = "facade/front-door";

namespace detail {
// Forgets the memo of `_newer_version_notice` (tests).
void reset_version_notice_memo();
}  // namespace detail

}  // namespace zv::cli
