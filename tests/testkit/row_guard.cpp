// The guard of one test process (a row): started by it as it begins, it outlives it and, once it
// has ended however it ended (passed, failed, crashed, killed by ctest's time limit or by hand),
// ends what the row left running and removes the row's folders. A row that dies in the middle
// leaves the program's daemons and workers, browsers and emulators behind: they live on under
// the row's temporary home, hold its ports and load the machine for the rows after it.
//
//   zv_row_guard <token> <program folder>
//
// What belongs to the row is known by what it holds, never by a pid alone: the row's token in
// its environment (everything the row started inherits it) or a home inside one of the row's
// temporary folders (what was started with an environment of its own, as a service manager
// starts a unit). The row names its folders on the guard's standard input, a line each:
// "+<path>" when it makes one, "-<path>" once it removed it. Each process is opened as a pidfd
// before its environment is read, so the signal goes to the very process that was read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct Row {
  std::string token_entry;  // "ZV_TEST_RUN_TOKEN=<token>"
  std::set<std::string> folders;  // the row's folders now: a home inside one is the row's
  std::set<std::string> made;     // every folder it made: a process ended late may write one again

  bool owns_environment(const std::string& env) const {
    size_t at = 0;
    while (at < env.size()) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      const std::string_view entry(env.data() + at, end - at);
      if (entry == token_entry) return true;
      if (entry.substr(0, 5) == "HOME=") {
        const std::string_view home = entry.substr(5);
        for (const auto& f : folders)
          if (home == f || (home.size() > f.size() && home.substr(0, f.size()) == f && home[f.size()] == '/'))
            return true;
      }
      at = end + 1;
    }
    return false;
  }
};

// Reads the folder lines waiting on `fd`; false once the row's end is closed.
bool read_folders(int fd, std::string& partial, Row& row) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      const std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      if (line.size() < 2) continue;
      if (line[0] == '+') {
        row.folders.insert(line.substr(1));
        row.made.insert(line.substr(1));
      }
      if (line[0] == '-') row.folders.erase(line.substr(1));
    }
  }
}

// Signals every process of the row with `sig`; the pidfds of those signalled.
std::vector<int> signal_row(const Row& row, int sig) {
  std::vector<int> signalled;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == ::getpid()) continue;
    const int fd = pidfd_open(pid);
    if (fd < 0) continue;
    std::ifstream in("/proc/" + name + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (row.owns_environment(env) && pidfd_send_signal(fd, sig) == 0) {
      signalled.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  return signalled;
}

// Waits until each of them has ended or the deadline passes, and closes them.
void wait_ended(std::vector<int>& fds, Clock::time_point deadline) {
  for (int fd : fds) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
  }
  fds.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Row row;
  row.token_entry = std::string("ZV_TEST_RUN_TOKEN=") + argv[1];
  row.folders.insert(argv[2]);
  row.made.insert(argv[2]);
  // The row is the parent until this process leaves its tree; it waits for that.
  const int row_fd = pidfd_open(::getppid());
  if (row_fd < 0) return 1;
  // Out of the row's process tree and session: ctest ends a timed-out row with all under it.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) ::_exit(0);
  ::setsid();
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);

  std::string partial;
  bool listening = true;
  for (;;) {
    pollfd p[2] = {{row_fd, POLLIN, 0}, {listening ? 0 : -1, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (p[1].revents != 0) listening = read_folders(0, partial, row);
    if (p[0].revents != 0) break;
  }
  if (listening) read_folders(0, partial, row);

  // First asked to end, as the row's own clean-up would; then ended, what it started on the
  // way out included, until nothing of the row is left or the time is up.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::vector<int> fds = signal_row(row, SIGTERM);
  wait_ended(fds, std::min(deadline, Clock::now() + std::chrono::seconds(3)));
  while (Clock::now() < deadline) {
    fds = signal_row(row, SIGKILL);
    if (fds.empty()) break;
    wait_ended(fds, deadline);
  }
  for (const auto& f : row.made) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
  return 0;
}
