// What the routines that install, remove and cycle the OS-level supervisor share: their result
// shapes (the same on every platform, so callers treat them alike), the process functions and
// wait limits they take, the `PATH` they write into a service definition, and the seams that
// let the roads of every platform run on one machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc.hpp"
#include "supervisor/clean_kill.hpp"

namespace zv::supervisor {

// Arming: the service artefact installed (and started); the daemon-loop pid seen after it;
// why not all went well (empty on full success); how many `--serve` processes it stopped, and
// how many of those were workers of a daemon-loop that ran on (which starts them again); whether
// the daemon seen after ran before the arm (neither started nor restarted by it) and whether
// the arm restarted the running service (Linux).
struct ArmResult {
  bool installed_ok = false;
  std::optional<pid_t> daemon_pid;
  std::string info;
  int killed_serve = 0;
  int killed_supervised = 0;
  bool daemon_was_running = false;
  bool restarted = false;
  bool operator==(const ArmResult&) const = default;
};

// Disarming: "removed", "no-task" (macOS, Linux) or "missing" (Windows) when there was nothing
// to remove, "non-Windows" or "unsupported", or the failure's text; how many daemon-loop and
// `--serve` processes it stopped.
struct DisarmResult {
  std::string status;
  int killed = 0;
  bool operator==(const DisarmResult&) const = default;
};

// What a refresh of an installed service definition did: rewritten (and the manager told),
// or not (none installed, another copy's, or it already says what this installation would
// write); why a rewrite failed.
struct UnitRefresh {
  bool rewritten = false;
  std::string error;
};

// The process functions and wait limits of one call. An empty function is the platform's own
// (the `ps` lister and signal killer on macOS and Linux, the dispatching ones on Windows); an
// absent limit is the routine's default.
struct ServiceOptions {
  EnumerateFn enumerate;
  KillFn kill;
  std::optional<double> daemon_wait_s;  // the wait for a daemon-loop after the start
  double clean_kill_s = 8.0;            // the stop loop after a removal (and a Windows restart)
  // The caller wrote settings into the env file that the running backend read at its start (or
  // the running backend has them otherwise): an active unit is restarted to read them (Linux),
  // a running daemon stopped and started again (Windows). launchd's arm always starts it again.
  bool restart_running = false;
};

// "/opt/homebrew/bin", "/usr/local/bin", ~/.local/bin, ~/.cargo/bin.
std::vector<std::string> _lifecycle_path_dirs();
// The `PATH` every service definition sets: `_lifecycle_path_dirs`, then the system folders,
// each once (at its first place), empty entries skipped, joined with ":".
std::string _supervisor_path_value();

// The effective user id (arming and disarming refuse to work for root).
uid_t effective_uid();

namespace detail {

// Tests: the effective user id that `effective_uid` answers (no value: the real one).
void set_effective_uid_for_tests(std::optional<uid_t> uid);

// Starts a process that outlives the caller (the Windows arm's daemon-loop start); by default
// `core::spawn_detached`. Tests stand in for it to see the argument vector.
using DetachedStart = std::function<std::optional<pid_t>(
    const std::vector<std::string>& argv, const core::ProcOptions& opts, std::string* error)>;
std::optional<pid_t> start_detached(const std::vector<std::string>& argv,
                                    const core::ProcOptions& opts, std::string* error);
class ScopedDetachedStart {
 public:
  explicit ScopedDetachedStart(DetachedStart start);
  ~ScopedDetachedStart();
  ScopedDetachedStart(const ScopedDetachedStart&) = delete;
  ScopedDetachedStart& operator=(const ScopedDetachedStart&) = delete;

 private:
  DetachedStart previous_;
};

// The options with the platform's process functions filled in where empty.
ServiceOptions posix_ops(ServiceOptions opts);
ServiceOptions platform_ops(ServiceOptions opts);

// A failing tool's text: its standard error, else its standard output, else `fallback`,
// trimmed and cut to `max_chars` characters.
std::string tool_detail(const core::ProcResult& r, std::string_view fallback, size_t max_chars);

// The first control character (C0 or DEL) of `value`, or no value; what no service definition
// can carry in a path or a variable.
std::optional<char> control_char_in(std::string_view value);
// "path holds a control character (0x0a): '<path as quoted form>'".
std::string control_char_reason(std::string_view what, std::string_view value);

// Whether the command exited 0 (started, in time, not ended by a signal).
bool exited_zero(const core::ProcResult& r);

}  // namespace detail

}  // namespace zv::supervisor
