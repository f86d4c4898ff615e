// Around an installed supervisor: whether its artefact is present, a restart in place through
// the service manager (so the daemon runs the code now on disk), and the On-Startup flag that
// the web app shows, mirrored into the device document. None of them throws.
#pragma once

#include <string>
#include <utility>

#include "supervisor/service_common.hpp"

namespace zv::supervisor {

// The agent file (macOS) or unit file (Linux) exists, or `schtasks /Query` exits 0 (Windows);
// false on any other platform and whenever it cannot tell. Loaded or running is not asked.
bool _supervisor_installed();

// (true, "restarted") or (false, why): "not installed" (nothing run), the tool's own text (at
// most 160 characters) or its fixed fallback, or the kind of error and its text when the
// tool could not run. On Windows the daemon-loop and `--serve` processes left after ending
// the task are stopped before it runs again: a daemon started outside the task would
// otherwise keep the lock and the fresh instance would exit at once. `opts` holds that stop.
// The unit (Linux) or the agent file (macOS) is first rewritten when it differs from what this
// installation writes (`_refresh_supervisor_unit_linux`, `_refresh_supervisor_plist_macos`).
std::pair<bool, std::string> _restart_supervisor(const ServiceOptions& opts = {});

// Whether the backend runs again after a restart: within `within_s` seconds the unit is
// active (Linux; elsewhere the service manager is not asked) and a `--daemon-loop` process
// other than this one is present. Empty when it is; else what was seen last: "the unit is
// <state>" or "no --daemon-loop process". Its pauses are the blocking clock's.
std::string _backend_up_after_restart(const ServiceOptions& opts = {}, double within_s = 10.0);

// Sets `supervised` on the device document through the device user's REST patch; true when
// the patch landed. Unpaired: a WARN line and nothing sent.
bool _write_supervised_flag(bool enabled);

}  // namespace zv::supervisor
