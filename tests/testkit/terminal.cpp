/*
 * Forks a child onto a pty or a pair of pipes, feeds its input and gathers its output into one
 * growing buffer. Reading happens only while the test waits or drains, always through read_some,
 * so the buffer stands still in between. On a pty both descriptors are the same one, and eof_
 * stays set once output has ended. pid_ becomes -1 when the child is reaped, which keeps the
 * destructor from signalling a process id that is no longer the child's.
 */
#include "testkit/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/proc.hpp"

namespace zv::test {

namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& env = {},
                             const std::vector<std::string>& unset = {}) {
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  for (const auto& k : unset) ::unsetenv(k.c_str());
  // The pointers borrow argv's strings, which outlive the execv call. If execv fails, _exit ends
  // the child with 127 without running the test process's exit handlers in the copy.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// What is typed into a child that has ended (its input pipe closed: EPIPE, or a pty whose other
// side is gone: EIO) goes nowhere, as on a user's terminal; the test reads what the child did.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = core::write_without_sigpipe(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == EIO)) return;
    if (n < 0) throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
    // A write may take only part of the data; the next one resumes at the first byte not yet
    // taken.
    done += static_cast<size_t>(n);
  }
}

}  // namespace

ChildTerminal::ChildTerminal(const std::vector<std::string>& argv, bool tty)
    : ChildTerminal(argv, tty, false, {}) {}

ChildTerminal::ChildTerminal(const std::vector<std::string>& argv, bool tty, bool echo,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             const std::vector<std::string>& unset)
    : tty_(tty) {
  if (tty) {
    int master = -1;
    struct termios tio {};
    ::cfmakeraw(&tio);
    // Line discipline as a user's terminal has it, without echo.
    tio.c_iflag = ICRNL;
    tio.c_oflag = OPOST | ONLCR;
    // ICANON gives the end-of-file byte its meaning and ISIG the interrupt byte. end_input and
    // interrupt type these two, 4 and 3, so the values set below must match theirs.
    tio.c_lflag = ICANON | ISIG;
    if (echo) tio.c_lflag |= ECHO | ECHOE | ECHOK;
    tio.c_cflag = CS8 | CREAD;
    tio.c_cc[VEOF] = 4;
    tio.c_cc[VINTR] = 3;
    tio.c_cc[VMIN] = 1;
    pid_ = ::forkpty(&master, nullptr, &tio, nullptr);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) exec_child(argv, env, unset);
    in_fd_ = out_fd_ = master;
  } else {
    int in[2], out[2];
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0, 1 and 2
    // stay open. A child still holding in[1] would never see end-of-file on its own input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      exec_child(argv, env, unset);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
  }
}

ChildTerminal::~ChildTerminal() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // On a pty the shared descriptor is closed once, through out_fd_.
  if (in_fd_ >= 0 && in_fd_ != out_fd_) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

void ChildTerminal::type(const std::string& line) { write_all(in_fd_, line + "\n"); }

void ChildTerminal::end_input() {
  if (tty_) {
    // The byte means end-of-file only at the start of a line, which is where type() leaves the
    // cursor with its newline.
    write_all(in_fd_, "\x04");
  } else if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

void ChildTerminal::hang_up() {
  if (!tty_ || out_fd_ < 0) return;
  ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
  // With this set, wait_exit skips its read loop and wait_for judges only what was read before.
  eof_ = true;
}

void ChildTerminal::interrupt() {
  if (tty_) {
    write_all(in_fd_, "\x03");
  } else if (pid_ > 0) {
    ::kill(pid_, SIGINT);
  }
}

bool ChildTerminal::echo_on() const {
  struct termios tio {};
  return tty_ && ::tcgetattr(in_fd_, &tio) == 0 && (tio.c_lflag & ECHO);
}

bool ChildTerminal::read_some(std::chrono::milliseconds wait) {
  if (eof_) return false;
  struct pollfd p {
    out_fd_, POLLIN, 0
  };
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A time-out is not end of output, so this is still true; the callers keep their own deadlines.
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    // A pty reads EIO once the child's side is closed.
    if (n == 0 || errno != EINTR) eof_ = true;
    return !eof_;
  }
  // ONLCR makes the pty send "\r\n" for a newline; without the "\r", needles and line splits work
  // alike on pty and pipe.
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] != '\r') out_ += buf[i];
  return true;
}

bool ChildTerminal::wait_for(const std::string& needle, size_t from,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the whole buffer from `from` each time, so a needle split across two reads is still
  // found.
  while (out_.find(needle, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return out_.find(needle, from) != std::string::npos;
    read_some(left);
  }
  return true;
}

int ChildTerminal::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    read_some(left);
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  // A child killed by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> ChildTerminal::lines_from(size_t from) const {
  std::vector<std::string> lines;
  size_t start = from;
  while (start < out_.size()) {
    size_t end = out_.find('\n', start);
    // An unfinished last line still counts: "a\nb" gives "a" and "b", while "a\n" gives only "a".
    if (end == std::string::npos) end = out_.size();
    lines.push_back(out_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace zv::test
