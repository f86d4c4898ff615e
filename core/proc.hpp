// Child processes from argument vectors (never a shell string built from input).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::core {

enum class Stdio { Capture, Null, Inherit, File, Fd };

struct ProcOptions {
  std::optional<std::string> stdin_text;  // written to the child's stdin, then closed
  bool stdin_inherit = false;             // without stdin_text: ours, not the null device
  Stdio out = Stdio::Capture;
  Stdio err = Stdio::Capture;
  std::string out_path, err_path;                    // for Stdio::File (appended)
  int out_fd = -1, err_fd = -1;                      // for Stdio::Fd: the caller's open file
  std::optional<std::chrono::milliseconds> timeout;  // then the child (group) is killed
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env_set;  // added to / replacing the inherited environment
  std::vector<std::string> env_unset;
  bool new_session = false;  // the child leads a new session and process group
  // Descriptors handed to the child besides its standard streams, as (ours, the child's
  // number): a channel such as a debugging pipe on the child's 3 and 4. Every other
  // descriptor is closed in the child.
  std::vector<std::pair<int, int>> pass_fds;
};

struct ProcResult {
  bool started = false;
  int exit_code = -1;   // when it exited normally
  int term_signal = 0;  // when a signal ended it
  bool timed_out = false;
  std::string out, err;  // captured output
  std::string error;     // why it could not start
  bool ok() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
ProcResult run_process(const std::vector<std::string>& argv, const ProcOptions& opts = {});

// Starts a child in a new session and returns at once; stdio defaults to the null device.
// No value when it could not start (`error` says why).
std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv, ProcOptions opts = {},
                                    std::string* error = nullptr);

// Writes to a pipe whose reader may be gone: SIGPIPE is blocked on this thread around the
// write, and one the write raised is taken off again, so the caller gets EPIPE and the
// process (which ignores SIGPIPE nowhere) lives on. Returns what write(2) returns.
ssize_t write_without_sigpipe(int fd, const void* data, size_t size);

// Waits up to `bound` for the child `pid` to end, then kills its process group (it leads
// one when started with `new_session`) and reaps it. Blocks: call it off the event loop.
// True when it ended by itself within the bound.
bool reap_child(pid_t pid, std::chrono::milliseconds bound);

// The same on a background thread of its own, for owners that cannot wait (destructors).
void reap_child_later(pid_t pid, std::chrono::milliseconds bound);

// A child that the caller owns and watches: started without a shell, asked for its exit
// without blocking or waited for, terminated or killed. It stays in the caller's process
// group unless `new_session` says otherwise; standard input defaults to the null device.
// Dropping the handle leaves the child running (whoever outlives it collects it).
class Child {
 public:
  // No value when it could not start (`error` says why).
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const ProcOptions& opts = {}, std::string* error = nullptr);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // The exit status once it has ended (a death by signal as the negated signal number), no
  // value while it runs. Never blocks.
  std::optional<int> poll();
  // Blocks until it ends; its exit status as `poll` gives it.
  int wait();
  // Waits at most `bound`; no value when it still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds bound);
  // The termination signal, or the kill signal; false (and `error`) when it cannot be sent.
  // A child that has already been collected is not signalled again (true).
  bool terminate(std::string* error = nullptr);
  bool kill(std::string* error = nullptr);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  bool signal(int sig, std::string* error);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Full path of an executable found on PATH, or empty.
std::string which(const std::string& name);

}  // namespace zv::core
