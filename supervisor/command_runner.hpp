// The one way the supervisor layer runs an operating-system command (ps, lsof, wmic, taskkill,
// netstat, launchctl, systemctl, ...): an argument vector and a time-out, never a shell.
// Tests put a runner of their own in its place to record the argument vectors and answer
// with scripted exit codes and text, which is how the tools of other platforms are exercised.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/proc.hpp"

namespace zv::supervisor {

using CommandRunner = std::function<core::ProcResult(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout)>;

// Runs `argv` with standard output and standard error captured, killing it after `timeout`.
// The result says whether it started, timed out, and how it ended; it never throws.
core::ProcResult run_command(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout);

// True when the command started, finished within its time-out and was not ended by a signal
// (whatever its exit status).
bool command_finished(const core::ProcResult& r);

// Why a command gave no exit status: the reason it could not start, or "Command '<argv>' timed
// out after N seconds"; empty when it ended by itself (a signal counts as a non-zero exit).
std::string command_failure(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const core::ProcResult& r);

// Replaces the runner for its lifetime and restores the previous one after (tests).
class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(CommandRunner runner);
  ~ScopedCommandRunner();
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  CommandRunner previous_;
};

}  // namespace zv::supervisor
