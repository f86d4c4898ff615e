// How a served worker ends itself: once per process, after releasing its footprint on the
// device document, from a background thread that gives the run in flight a short delay to
// publish its stop, kills the process's descendants and ends the process with status 0.
#pragma once

#include <atomic>
#include <chrono>
#include <set>
#include <string>

namespace zv::serve {

// Set by the first `_schedule_server_exit`; never cleared.
extern std::atomic<bool> _exit_scheduled;

// The first call clears the device fields and starts the exit thread; later calls log
// "[<source>] Exit already scheduled — ignoring duplicate" and change nothing. Never blocks
// for the delay.
// `after_run` (a user's stop, a cancel of the running request): first wait for the run in
// flight to end (the job worker's job ended, or outside the worker the run's browser reference
// cleared by its clean-up), within `run_end_wait()`.
void _schedule_server_exit(const std::string& source, double delay_sec = 3.0,
                           const std::set<long long>& protect_pids = {}, bool after_run = false);

// How long the exit after a user's stop waits for the run's end: phase 2's stop grace from the
// budget's next tick, on the wait clock (the grace's own clock), then room for the stop writes
// and the browser's close, in real time (real I/O, whole under a scaled clock).
struct RunEndWait {
  std::chrono::steady_clock::duration grace;  // wait clock
  std::chrono::steady_clock::duration room;   // real time
};
RunEndWait run_end_wait();

// Removes this worker from `busyWorkerIds` and its `workers` entry; worker 1 also deletes the
// six current-run fields. Failures log at DEBUG; never throws.
void _clear_current_run_id_best_effort(const std::string& reason);

// Kills (SIGKILL) every descendant of this process but the protected pids; the number killed.
// Never throws.
int _reap_child_processes(const std::string& source, const std::set<long long>& protect_pids = {});

// Installs `_schedule_server_exit` as run control's exit (`control::set_server_exit_hook`).
void _install_server_exit_hook();

namespace detail {
// The exit thread's pause and its end of the process (replaceable for tests; `_exit` by
// default, which runs no exit handlers).
extern void (*exit_sleep)(double seconds);
extern void (*exit_process)(int status);
// Resets `_exit_scheduled` (tests only).
void reset_exit_scheduled();
}  // namespace detail

}  // namespace zv::serve
