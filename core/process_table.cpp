#include "core/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fileio.hpp"

namespace zv::core {

namespace {

// A small /proc file read whole; errno tells why when there is no value.
std::optional<std::string> read_proc_file(const std::string& path, int& err) {
  FileReadError why;
  auto text = read_file_or_error(path, why);
  if (!text) err = why.err;
  return text;
}

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

[[noreturn]] void throw_for(pid_t pid, int err) {
  if (err == EACCES || err == EPERM) throw AccessDenied(pid);
  throw NoSuchProcess(pid);
}

struct Stat {
  char state = '?';
  pid_t ppid = 0;
  unsigned long long start_ticks = 0;
};

// The state letter and the start time (clock ticks since boot) from /proc/<pid>/stat. The
// name in parentheses may hold spaces and ')', so fields are counted after the last ')'.
std::optional<Stat> read_stat(pid_t pid, int& err) {
  auto text = read_proc_file(proc_path(pid, "stat"), err);
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) {
    err = ESRCH;
    return std::nullopt;
  }
  Stat st;
  size_t i = close + 1;
  int field = 2;  // the name was field 2
  while (i < text->size()) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    size_t start = i;
    while (i < text->size() && (*text)[i] != ' ') ++i;
    if (start == i) break;
    ++field;
    if (field == 3) st.state = (*text)[start];
    if (field == 4) st.ppid = static_cast<pid_t>(std::strtol(text->c_str() + start, nullptr, 10));
    if (field == 22) {
      st.start_ticks = std::strtoull(text->c_str() + start, nullptr, 10);
      return st;
    }
  }
  err = ESRCH;
  return std::nullopt;
}

bool ended_state(char s) { return s == 'Z' || s == 'X' || s == 'x'; }

double boot_time() {
  static double btime = [] {
    int err = 0;
    auto text = read_proc_file("/proc/stat", err);
    if (!text) return 0.0;
    auto at = text->find("\nbtime ");
    if (at == std::string::npos) return 0.0;
    return std::strtod(text->c_str() + at + 7, nullptr);
  }();
  return btime;
}

double ticks_per_second() {
  static double hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  return hz;
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    out.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// The kernel keeps 15 characters of a program's name; a longer one is taken from the
// command line when that starts with the kept part.
std::string process_name(const std::string& comm, const std::vector<std::string>& cmdline) {
  if (comm.size() < 15 || cmdline.empty()) return comm;
  auto base = cmdline[0];
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  return base.rfind(comm, 0) == 0 ? base : comm;
}

std::mutex loader_mu;
ProcessTableLoader test_loader;

}  // namespace

NoSuchProcess::NoSuchProcess(pid_t pid)
    : ProcessError(pid, "process no longer exists (pid=" + std::to_string(pid) + ")") {}

AccessDenied::AccessDenied(pid_t pid)
    : ProcessError(pid, "access denied (pid=" + std::to_string(pid) + ")") {}

Process::Process(pid_t pid) : pid_(pid) {
  int err = 0;
  auto st = pid > 0 ? read_stat(pid, err) : std::nullopt;
  if (!st) {
    if (pid > 0 && (err == EACCES || err == EPERM)) throw AccessDenied(pid);
    throw NoSuchProcess(pid);
  }
  if (ended_state(st->state)) throw NoSuchProcess(pid);
  start_ticks_ = st->start_ticks;
}

double Process::create_time() const {
  int err = 0;
  auto st = read_stat(pid_, err);
  if (!st) throw_for(pid_, err);
  if (st->start_ticks != start_ticks_) throw NoSuchProcess(pid_);
  return boot_time() + static_cast<double>(st->start_ticks) / ticks_per_second();
}

bool Process::is_running() const {
  int err = 0;
  auto st = read_stat(pid_, err);
  return st && st->start_ticks == start_ticks_ && !ended_state(st->state);
}

void Process::signal(int sig) const {
  int err = 0;
  auto st = read_stat(pid_, err);
  if (!st) throw_for(pid_, err);
  if (st->start_ticks != start_ticks_) throw NoSuchProcess(pid_);
  if (::kill(pid_, sig) != 0) throw_for(pid_, errno);
}

void Process::terminate() const { signal(SIGTERM); }
void Process::kill() const { signal(SIGKILL); }

bool Process::wait(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  while (is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(40));
  }
  return true;
}

pid_t ProcessTable::current_pid() const { return ::getpid(); }

std::vector<ProcessInfo> ProcessTable::processes() const {
  DIR* dir = ::opendir("/proc");
  if (!dir)
    throw ProcessTableUnavailable(std::string("cannot list /proc: ") + std::strerror(errno));
  std::vector<ProcessInfo> out;
  while (auto* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(pid);
    int err = 0;
    auto comm = read_proc_file(proc_path(info.pid, "comm"), err);
    if (!comm && err == ENOENT) continue;  // ended during the pass
    std::string name = comm.value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    auto raw = read_proc_file(proc_path(info.pid, "cmdline"), err);
    if (!raw && err == ENOENT) continue;
    if (raw) info.cmdline = split_cmdline(*raw);
    info.name = process_name(name, info.cmdline);
    if (auto st = read_stat(info.pid, err)) info.ppid = st->ppid;
    out.push_back(std::move(info));
  }
  ::closedir(dir);
  return out;
}

bool ProcessTable::pid_exists(pid_t pid) const {
  if (pid <= 0) return false;
  int err = 0;
  auto status = read_proc_file(proc_path(pid, "status"), err);
  if (!status) {
    if (err == EACCES || err == EPERM) return ::kill(pid, 0) == 0 || errno == EPERM;
    return false;
  }
  // /proc also answers for thread ids; only a thread-group leader is a process.
  auto field = [&](const char* key) -> std::string {
    auto at = status->find(key);
    if (at == std::string::npos) return {};
    at += std::strlen(key);
    while (at < status->size() && ((*status)[at] == ' ' || (*status)[at] == '\t')) ++at;
    auto nl = status->find('\n', at);
    return status->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
  };
  auto tgid = field("\nTgid:");
  if (!tgid.empty() && std::strtol(tgid.c_str(), nullptr, 10) != pid) return false;
  auto state = field("State:");
  return state.empty() || !ended_state(state[0]);
}

std::pair<std::vector<Process>, std::vector<Process>> ProcessTable::wait_procs(
    std::vector<Process> procs, std::chrono::milliseconds timeout) const {
  std::vector<Process> gone;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  while (true) {
    for (auto it = procs.begin(); it != procs.end();) {
      if (!it->is_running()) {
        gone.push_back(*it);
        it = procs.erase(it);
      } else {
        ++it;
      }
    }
    if (procs.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(40));
  }
  return {std::move(gone), std::move(procs)};
}

std::shared_ptr<const ProcessTable> load_process_table() {
  ProcessTableLoader loader;
  {
    std::lock_guard lk(loader_mu);
    loader = test_loader;
  }
  if (loader) return loader();
  if (::access("/proc/self/stat", R_OK) != 0)
    throw ProcessTableUnavailable("the process file system is not mounted");
  return std::make_shared<const ProcessTable>();
}

void _set_process_table_loader_for_tests(ProcessTableLoader loader) {
  std::lock_guard lk(loader_mu);
  test_loader = std::move(loader);
}

}  // namespace zv::core
