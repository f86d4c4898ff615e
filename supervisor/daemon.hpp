// The supervisor daemon (`--daemon-loop`): what the OS service manager keeps running. It takes
// the single-instance lock, sweeps leftover processes, checks that the program's modules load,
// and then keeps the device's `--serve` workers alive: one as a blocking child, or several
// polled children with a health watchdog, with restart delays, crash-loop rules and port-conflict
// recovery. One blocking thread, no event loop; it never touches Firestore, the keystore or a
// browser.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/lazy_module.hpp"
#include "core/record.hpp"
#include "supervisor/ports.hpp"
#include "supervisor/processes.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;

// Limits shared by both loops and the watchdog; no setting changes them.
inline constexpr double CRASH_WINDOW_SEC = 30;
inline constexpr int CRASH_THRESHOLD = 3;
inline constexpr double WATCHDOG_HANG_SEC = 180;
inline constexpr double WATCHDOG_HANG_RUNNING_SEC = 420;
inline constexpr double WATCHDOG_TICK_STALE_SEC = 120;
inline constexpr double WATCHDOG_OFFLINE_SEC = 150;
inline constexpr int WATCHDOG_KILL_THRESHOLD = 3;
inline constexpr double WATCHDOG_KILL_WINDOW_SEC = 600;
// How long a worker may outlive the watchdog's terminate request before it is killed.
inline constexpr double WATCHDOG_TERM_GRACE_SEC = 10;

// A started worker as the daemon sees it.
class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
  virtual pid_t pid() const = 0;
  // Its exit status once it has ended (a death by signal as the negated signal), else none.
  virtual std::optional<int> poll() = 0;
  // Blocks until it ends (its status) or Ctrl+C comes (no value).
  virtual std::optional<int> wait_or_interrupt() = 0;
  // Gives it `seconds` to end by itself, then kills it and waits for it.
  virtual void end_within(double seconds) = 0;
  // The termination or the kill signal; throws std::runtime_error when it cannot be sent.
  virtual void terminate() = 0;
  virtual void kill() = 0;
  // Closes the daemon's handles on the worker's two log files.
  virtual void close_logs() = 0;
};

// What one worker start gives: the process, or why the logs could not be opened or the
// process not started.
struct WorkerStart {
  std::unique_ptr<WorkerProcess> process;
  std::string open_error;
  std::string start_error;
};

// The start-up values, and the seams through which the loops reach the clock, processes,
// ports and files (all the system's own in `system_daemon_context`).
struct DaemonContext {
  int port = 8000;
  std::string script_path;  // the launcher
  std::string worker_exe;   // what every worker start runs
  pid_t self_pid = 0;
  int n_workers = 1;
  fs::path log_dir;
  fs::path serve_log, serve_err;  // worker 1's logs, also the daemon's own

  std::function<double()> now;
  // Pauses; false when Ctrl+C came.
  std::function<bool(double seconds)> sleep;
  std::function<bool()> interrupted;
  std::function<WorkerStart(const std::vector<std::string>& argv, const fs::path& out_log,
                            const fs::path& err_log)>
      spawn;
  std::function<std::optional<Record>(int port)> probe;
  std::function<ProcList()> enumerate;
  std::function<int(const std::vector<pid_t>&)> kill_pids;
  std::function<bool(int port, double max_wait_s)> wait_port_free;
  // Ends this installation's worker on a port; another program there is named and left.
  std::function<PortFreeing(int port)> free_port;
  std::function<bool(const fs::path& err_log, std::optional<std::uintmax_t> since)> port_conflict;
  // A worker refused because another process serves its slot: what told it, and the freeing
  // of that process.
  std::function<bool(const fs::path& err_log, std::optional<std::uintmax_t> since)> slot_taken;
  std::function<std::vector<pid_t>(int worker_id)> free_slot;
  std::function<void(long long k, long long pid, long long crash_count)> write_dead_marker;
  std::function<void(const std::string& msg)> audit;
};

// A context on the system's clock and processes, for a daemon on `port`.
DaemonContext system_daemon_context(int port);

// The daemon: start-up, then the loop its worker count chooses. Returns after a refused second
// start or when the multi-worker loop gives up on an unexpected error; ends through
// core::SystemExit{0} after an interrupt and core::SystemExit{2} when a module cannot be loaded.
void run_daemon_loop(int port);
void run_daemon(DaemonContext& c);

// Appends "[HH:MM:SS] [daemon-loop] <msg>" to the daemon's `backend.log`; never fails.
void _sup_audit(const std::string& msg);
// Worker k's (out, err) log paths in the context's log folder.
std::pair<fs::path, fs::path> _open_logs(const DaemonContext& c, int k);

// GET http://127.0.0.1:<port>/api/health within 3 s: the answer when it is a JSON object whose
// stamps are numbers (or absent), else no value. Never throws.
std::optional<Record> _probe_worker_health(int port);

// A worker and what its slot keeps across its starts: each multi-worker slot's, and the
// single-worker loop's one (where only the history and the port are used).
struct WorkerRecord {
  std::unique_ptr<WorkerProcess> process;
  int port = 0;
  std::uintmax_t err_log_size_at_start = 0;
  std::vector<double> crash_window;
  int restarts = 0;
  std::vector<double> watchdog_window;
  std::optional<double> unreachable_since;
  bool last_running = false;
  bool watchdog_killing = false;
  bool watchdog_gaveup = false;
  std::optional<double> terminate_sent_at;
  bool watchdog_killed = false;
  // The other programs whose hold of the slot's port the log has told (0: a hold by nobody
  // this user can see, or one no listing could tell), each once while its hold lasts.
  std::set<pid_t> told_holders;
};

void _watchdog_check(DaemonContext& c, int k, WorkerRecord& st);
void _watchdog_respawn(DaemonContext& c, int k, WorkerRecord& st, const std::string& reason);

// The two loops (the tail of `run_daemon`).
void single_worker_loop(DaemonContext& c);
void multi_worker_loop(DaemonContext& c);

namespace detail {
// "[1, 2]".
std::string pid_list(const std::vector<pid_t>& pids);
// `VX_ORPHAN_MAX_AGE_HOURS` as the sweep reads it: 4 unless it is a number.
double orphan_max_age_hours(const char* value);
// The entries of the modules that cannot be loaded: "<what> (<type>: <error>)".
std::vector<std::string> import_probe_missing(const std::vector<zv_lazy_module*>& modules);
// The modules the probe loads (those this build opens on first use).
std::vector<zv_lazy_module*> probed_modules();
// The abort message of a failed probe.
std::string abort_message(const std::vector<std::string>& missing, const std::string& worker_exe);
}  // namespace detail

}  // namespace zv::supervisor
