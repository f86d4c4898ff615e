/*
 * Starts child processes with posix_spawn, feeds and captures their streams, and collects their
 * exit statuses. Every launch goes through `spawn`, which prepares streams, descriptors,
 * environment and program path, and reports failure as a negative pid with a text. On top of it,
 * `run_process` runs a child to its end under an optional deadline, `Child` is a handle to poll,
 * wait for or signal, and `spawn_detached` returns just a pid. A child's status can be collected
 * only once, so a given pid should have a single owner that waits for it.
 */
#include "core/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace zv::core {

// Behaves like write(), but a closed reader gives only EPIPE and no signal. SIGPIPE is blocked for
// this thread during the write, and the one the write raised is consumed before the old mask
// returns; otherwise it would be delivered at that moment.
ssize_t write_without_sigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else and must stay pending, so it is not
  // consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, data, size);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The signal calls above may change errno, and callers such as run_process decide by the value
  // the write left.
  errno = saved;
  return w;
}

namespace {

// Owns both ends of a pipe, with -1 for a closed end. Pass it by reference, since a copy would
// close the same descriptors twice. O_CLOEXEC keeps the ends out of other children; the dup2 in
// `wire` gives the intended child a copy without that flag.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

std::vector<std::string> build_env(const ProcOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    // Splits at the first '=', so "A=b=c" gives key A with value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& k : opts.env_unset) env.erase(k);
  for (const auto& [k, v] : opts.env_set) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  std::string error;
};

// Wires one of the child's standard streams.
bool wire(posix_spawn_file_actions_t* fa, int target, Stdio mode, const std::string& path,
          int fd, Pipe& pipe, bool child_reads) {
  // These actions are only recorded here and run in the child, in order. A log file that can't be
  // opened therefore shows up as a posix_spawn error, not as a failure of this function.
  switch (mode) {
    case Stdio::Inherit: return true;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(fa, target, "/dev/null",
                                              child_reads ? O_RDONLY : O_WRONLY, 0) == 0;
    case Stdio::File:
      return posix_spawn_file_actions_addopen(fa, target, path.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0644) == 0;
    case Stdio::Fd:
      return fd >= 0 && posix_spawn_file_actions_adddup2(fa, fd, target) == 0;
    case Stdio::Capture:
      if (!pipe.open()) return false;
      return posix_spawn_file_actions_adddup2(fa, child_reads ? pipe.r : pipe.w, target) == 0;
  }
  return false;
}

Spawned spawn(const std::vector<std::string>& argv, const ProcOptions& opts, Pipe& in, Pipe& out,
              Pipe& err, Stdio in_mode) {
  Spawned s;
  if (argv.empty()) {
    s.error = "empty argument vector";
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Signal masks and ignored signals survive exec. The child therefore starts with nothing blocked
  // and default handling, whatever this process has set for itself.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  bool wired = wire(&fa, 0, in_mode, "", -1, in, true) &&
               wire(&fa, 1, opts.out, opts.out_path, opts.out_fd, out, false) &&
               wire(&fa, 2, opts.err, opts.err_path, opts.err_fd, err, false);
  // The directory change is recorded after the stream actions, so a relative output path is
  // resolved from the parent's directory, while a relative program path containing a slash is
  // resolved from `cwd`.
  if (wired && opts.cwd) wired = posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str()) == 0;
  // Passed descriptors travel through high copies, so that a dup2 onto one child number never
  // overwrites the source of another.
  std::vector<int> copies;
  int first_closed = 3;
  for (const auto& [ours, theirs] : opts.pass_fds) {
    if (!wired) break;
    int copy = ::fcntl(ours, F_DUPFD_CLOEXEC, 64);
    // Numbers 0 to 2 belong to the standard streams wired above, so a passed descriptor can't
    // target them.
    if (copy < 0 || theirs < 3) {
      if (copy >= 0) ::close(copy);
      wired = false;
      break;
    }
    copies.push_back(copy);
    wired = posix_spawn_file_actions_adddup2(&fa, copy, theirs) == 0;
    // Closing starts one above the highest target, so the passed descriptors survive: targets 3
    // and 4 give 5.
    first_closed = std::max(first_closed, theirs + 1);
  }
  // The child gets its standard streams (and the passed descriptors) and nothing else: an
  // inherited descriptor (a test harness's capture pipe, a lock file) would otherwise stay
  // open for as long as the child or anything it forks lives.
  if (wired) wired = posix_spawn_file_actions_addclosefrom_np(&fa, first_closed) == 0;
  if (!wired) {
    s.error = std::string("could not set up the child's streams: ") + std::strerror(errno);
  } else {
    // Both pointer arrays borrow their strings from `argv` and `env`, which must stay unchanged
    // until posix_spawn returns. Each array needs its closing null.
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    auto env = build_env(opts);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // Look the program up on the PATH the child will see.
    std::string prog = argv[0];
    if (prog.find('/') == std::string::npos) {
      auto it = opts.env_set.find("PATH");
      std::string found;
      if (it != opts.env_set.end()) {
        std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", it->second.c_str(), 1);
        found = which(prog);
        ::setenv("PATH", saved.c_str(), 1);
      } else {
        found = which(prog);
      }
      // posix_spawn does not search PATH itself. When nothing was found, the bare name is tried as
      // a relative path, and a failure is reported below.
      if (!found.empty()) prog = found;
    }
    int rc = posix_spawn(&s.pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data());
    // posix_spawn returns its error number instead of setting errno. The pid is reset because
    // callers recognise failure by a negative value.
    if (rc != 0) {
      s.pid = -1;
      s.error = "could not start " + argv[0] + ": " + std::strerror(rc);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (int c : copies) ::close(c);
  return s;
}

}  // namespace

// Returns true when the child ended by itself within `bound` or is no longer ours to wait for, and
// false when it had to be killed. The status is checked before the clock, so a zero bound still
// gives one chance.
bool reap_child(pid_t pid, std::chrono::milliseconds bound) {
  if (pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(5000);
  }
  // Its group first (helpers it started), then the child itself if it leads none.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// Returns at once and drops the result. After this call nothing else should wait for `pid`, as the
// background thread collects its status.
void reap_child_later(pid_t pid, std::chrono::milliseconds bound) {
  if (pid <= 0) return;
  std::thread([pid, bound] { reap_child(pid, bound); }).detach();
}

namespace {
// Folds both endings into one number: exit code 3 gives 3, death by SIGKILL gives -9.
int status_code(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

std::optional<Child> Child::start(const std::vector<std::string>& argv, const ProcOptions& opts,
                                  std::string* error) {
  ProcOptions o = opts;
  // Nobody would read a captured stream here, and the pipes close when this function returns, so
  // capture becomes /dev/null.
  if (o.out == Stdio::Capture) o.out = Stdio::Null;
  if (o.err == Stdio::Capture) o.err = Stdio::Null;
  Pipe in, out, err;
  auto s = spawn(argv, o, in, out, err, o.stdin_inherit ? Stdio::Inherit : Stdio::Null);
  if (s.pid < 0) {
    if (error) *error = s.error;
    return std::nullopt;
  }
  return Child(s.pid);
}

// The moved-from handle gets pid -1, which turns its later poll, wait and signal calls into
// no-ops.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  pid_ = other.pid_;
  status_ = other.status_;
  other.pid_ = -1;
  return *this;
}

std::optional<int> Child::poll() {
  // The first collected status is kept, because waitpid hands it out once and the system may then
  // reuse the pid.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == pid_) status_ = status_code(status);
  return status_;
}

int Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, 0);
  } while (w < 0 && errno == EINTR);
  status_ = w == pid_ ? status_code(status) : -1;
  return *status_;
}

// Running out of time only returns nullopt; the child keeps running and can be waited for again.
std::optional<int> Child::wait_for(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto rc = poll()) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

bool Child::signal(int sig, std::string* error) {
  // Once the status is collected the pid may belong to another process, so nothing is sent and the
  // call counts as a success.
  if (status_ || pid_ <= 0) return true;
  if (::kill(pid_, sig) == 0) return true;
  if (error) *error = std::strerror(errno);
  return false;
}

bool Child::terminate(std::string* error) { return signal(SIGTERM, error); }
bool Child::kill(std::string* error) { return signal(SIGKILL, error); }

std::string which(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = ::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // With `<=`, an empty element after a trailing colon is visited too; empty elements mean the
  // current directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st {};
    // Directories usually pass the X_OK test as well, hence the check for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return {};
}

ProcResult run_process(const std::vector<std::string>& argv, const ProcOptions& opts) {
  ProcResult res;
  Pipe in, out, err;
  Stdio in_mode = opts.stdin_text ? Stdio::Capture : opts.stdin_inherit ? Stdio::Inherit : Stdio::Null;
  auto s = spawn(argv, opts, in, out, err, in_mode);
  if (s.pid < 0) {
    res.error = s.error;
    return res;
  }
  res.started = true;
  // The parent must drop the child's ends: while it held a write end itself, reading would never
  // reach end of file.
  Pipe::close_fd(in.r);
  Pipe::close_fd(out.w);
  Pipe::close_fd(err.w);

  std::string_view to_write =
      opts.stdin_text ? std::string_view(*opts.stdin_text) : std::string_view{};
  // Non-blocking, so a child that stops reading can't stall this loop while its own output pipe
  // fills up. With empty text the pipe closes at once and the child reads end of file.
  if (in.w >= 0) {
    ::fcntl(in.w, F_SETFL, O_NONBLOCK);
    if (to_write.empty()) Pipe::close_fd(in.w);
  }
  auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                               : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
    std::vector<pollfd> fds;
    if (out.r >= 0) fds.push_back({out.r, POLLIN, 0});
    if (err.r >= 0) fds.push_back({err.r, POLLIN, 0});
    if (in.w >= 0) fds.push_back({in.w, POLLOUT, 0});
    int wait_ms = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so 0.7 ms left counts as expired.
      if (left.count() <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : fds) {
      if (!f.revents) continue;
      if (f.fd == in.w) {
        ssize_t w = write_without_sigpipe(in.w, to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        // A child that closes its input early is no error: the unsent text is dropped and its
        // output is still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) to_write = {};
        if (to_write.empty() || (f.revents & (POLLERR | POLLHUP))) Pipe::close_fd(in.w);
        continue;
      }
      // A hang-up also leads here, so buffered output is read until read() returns 0 and the end
      // is closed.
      ssize_t r = ::read(f.fd, buf, sizeof buf);
      if (r > 0) {
        (f.fd == out.r ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        Pipe::close_fd(f.fd == out.r ? out.r : err.r);
      }
    }
  }
  int status = 0;
  if (res.timed_out) {
    ::kill(opts.new_session ? -s.pid : s.pid, SIGKILL);
    ::waitpid(s.pid, &status, 0);
  } else {
    // Output closed; the child may still run (it closed its streams): wait out the deadline.
    while (true) {
      // Without a timeout this blocks until the child ends; with one it polls, so the deadline
      // still applies.
      pid_t w = ::waitpid(s.pid, &status, opts.timeout ? WNOHANG : 0);
      if (w == s.pid) break;
      if (w < 0 && errno != EINTR) break;
      if (w == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          res.timed_out = true;
          ::kill(opts.new_session ? -s.pid : s.pid, SIGKILL);
          ::waitpid(s.pid, &status, 0);
          break;
        }
        ::usleep(2000);
      }
    }
  }
  // After a timeout, only death by a signal is recorded; a normal exit that came just before the
  // kill leaves `exit_code` unset.
  if (!res.timed_out || WIFSIGNALED(status)) {
    if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  }
  return res;
}

// The new session makes the child a group leader, so reap_child can kill its helpers too. It is
// still a child of this process, and the caller must have the returned pid reaped or it stays a
// zombie after it ends.
std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv, ProcOptions opts,
                                    std::string* error) {
  opts.new_session = true;
  if (opts.out == Stdio::Capture) opts.out = Stdio::Null;
  if (opts.err == Stdio::Capture) opts.err = Stdio::Null;
  Pipe in, out, err;
  auto s = spawn(argv, opts, in, out, err, Stdio::Null);
  if (s.pid < 0) {
    if (error) *error = s.error;
    return std::nullopt;
  }
  return s.pid;
}

}  // namespace zv::core
