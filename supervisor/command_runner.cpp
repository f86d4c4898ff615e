/*
 * Runs commands through a replaceable runner and turns exceptions into a result with an error
 * text. Callers pass that result to `command_finished` or `command_failure` to tell a real exit
 * status from a failed start or a time-out.
 */
#include "supervisor/command_runner.hpp"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zv::supervisor {

namespace {

std::mutex g_mu;
CommandRunner g_runner;  // empty: the real one

core::ProcResult real_run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return core::run_process(
      argv, {.out = core::Stdio::Capture, .err = core::Stdio::Capture, .timeout = timeout});
}

}  // namespace

core::ProcResult run_command(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout) {
  CommandRunner runner;
  {
    // The runner is copied so that the lock is not held while the command runs.
    std::lock_guard lk(g_mu);
    runner = g_runner;
  }
  try {
    if (runner) return runner(argv, timeout);
    return real_run(argv, timeout);
  } catch (const std::exception& e) {
    core::ProcResult r;
    r.error = e.what();
    return r;
  }
}

bool command_finished(const core::ProcResult& r) {
  return r.started && !r.timed_out && r.term_signal == 0;
}

std::string command_failure(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const core::ProcResult& r) {
  if (!r.started) {
    if (!r.error.empty()) return r.error;
    return "could not start " + (argv.empty() ? std::string("the command") : argv[0]);
  }
  if (r.timed_out) {
    // Whole seconds only: a time-out of 2500 ms is reported as 2.
    return fmt::format("Command '{}' timed out after {} seconds", fmt::join(argv, " "),
                       timeout.count() / 1000);
  }
  return {};
}

// Replacements nest: each object keeps the runner it displaced, so they must end in reverse order
// of creation.
ScopedCommandRunner::ScopedCommandRunner(CommandRunner runner) {
  std::lock_guard lk(g_mu);
  previous_ = std::move(g_runner);
  g_runner = std::move(runner);
}

ScopedCommandRunner::~ScopedCommandRunner() {
  std::lock_guard lk(g_mu);
  g_runner = std::move(previous_);
}

}  // namespace zv::supervisor
