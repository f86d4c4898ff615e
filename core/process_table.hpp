// The operating system's process table: list processes with their name and command line,
// ask whether a pid lives, and terminate, kill and wait for one process. On Linux it reads
// /proc. Callers load it where they use it and treat a failed load as "nothing runs".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zv::core {

// A per-process operation failed; the two subclasses are the cases callers skip a process for.
class ProcessError : public std::runtime_error {
 public:
  ProcessError(pid_t pid, const std::string& what) : std::runtime_error(what), pid_(pid) {}
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The process has ended (a zombie counts as ended) or its pid now belongs to another process.
class NoSuchProcess : public ProcessError {
 public:
  explicit NoSuchProcess(pid_t pid);
};

class AccessDenied : public ProcessError {
 public:
  explicit AccessDenied(pid_t pid);
};

// The table cannot be used at all.
class ProcessTableUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of an enumeration; a field that could not be read is empty.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;  // the parent's pid (0 when it could not be read)
  std::string name;
  std::vector<std::string> cmdline;
};

// A handle on one process. It is bound to the process that held the pid when the handle was
// made, so a pid that a later process reuses reads as ended and is never signalled.
class Process {
 public:
  // Throws NoSuchProcess when no such process runs.
  explicit Process(pid_t pid);
  pid_t pid() const { return pid_; }
  // Seconds since the epoch. Throws NoSuchProcess or AccessDenied.
  double create_time() const;
  // False once it has ended (zombie included) or its pid was reused.
  bool is_running() const;
  // SIGTERM and SIGKILL. Throw NoSuchProcess or AccessDenied.
  void terminate() const;
  void kill() const;
  // Blocks until the process ended or `timeout` passed; true when it ended.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  void signal(int sig) const;
  pid_t pid_;
  unsigned long long start_ticks_ = 0;
};

class ProcessTable {
 public:
  pid_t current_pid() const;
  // One pass over every process; processes that end during the pass are left out. Throws
  // ProcessTableUnavailable when the table cannot be listed.
  std::vector<ProcessInfo> processes() const;
  // Whether some process (not a thread, not a zombie) has this pid now.
  bool pid_exists(pid_t pid) const;
  // Throws NoSuchProcess.
  Process process(pid_t pid) const { return Process(pid); }
  // Blocks up to `timeout` for the processes to end; gives (ended, still alive).
  std::pair<std::vector<Process>, std::vector<Process>> wait_procs(
      std::vector<Process> procs, std::chrono::milliseconds timeout) const;
};

using ProcessTableLoader = std::function<std::shared_ptr<const ProcessTable>()>;

// Loads the facility. Throws ProcessTableUnavailable (or whatever a test loader throws).
std::shared_ptr<const ProcessTable> load_process_table();

// Tests only: replaces the loader (an empty function restores the real one).
void _set_process_table_loader_for_tests(ProcessTableLoader loader);

}  // namespace zv::core
