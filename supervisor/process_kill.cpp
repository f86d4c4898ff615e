#include "supervisor/process_kill.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/process_table.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/platform_probe.hpp"

namespace zv::supervisor {

namespace {

constexpr std::chrono::milliseconds kGrace{1000};
// SIGKILL takes effect asynchronously: a process just killed may still be on its way out
// when the first probe looks, and on a loaded machine its exit can take seconds. The probe
// looks again for this long before it gives up (it returns as soon as every process is gone).
constexpr std::chrono::milliseconds kExitWait{10000};
constexpr std::chrono::milliseconds kExitLook{10};
constexpr std::chrono::milliseconds kTaskkillTimeout{10000};

// A pid of 0 or below would reach a whole process group (or every process): never sent,
// never counted.
int real_signal(pid_t pid, int sig) {
  if (pid <= 0) return EINVAL;
  return ::kill(pid, sig) == 0 ? 0 : errno;
}

}  // namespace

namespace detail {

std::optional<std::string> process_home(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto env = core::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return std::nullopt;
  std::string_view rest = *env;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.rfind("HOME=", 0) == 0 && entry.size() > 5) return std::string(entry.substr(5));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

namespace {

// Whether `theirs` (a process's home, when it could be read) is the home folder `ours`; a home
// that cannot be read is not told apart.
bool same_home(const std::optional<std::string>& theirs, const std::filesystem::path& ours) {
  namespace fs = std::filesystem;
  if (!theirs) return true;
  std::error_code ec;
  return fs::path(*theirs).lexically_normal() == ours.lexically_normal() || fs::equivalent(*theirs, ours, ec);
}

}  // namespace

std::vector<pid_t> of_this_home(const std::vector<pid_t>& pids, const HomeFn& home_of) {
  std::optional<std::filesystem::path> ours;
  try {
    ours = core::_home_dir();
  } catch (...) {
    return pids;  // no home of our own to tell by
  }
  std::vector<pid_t> kept;
  for (pid_t pid : pids)
    if (same_home(home_of(pid), *ours)) kept.push_back(pid);
  return kept;
}

std::optional<uid_t> process_uid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

bool of_installation(pid_t pid, uid_t uid, const std::string& home, const HomeFn& home_of,
                     const UidFn& uid_of) {
  if (pid <= 0) return false;
  if (const auto owner = uid_of(pid); owner && *owner != uid) return false;
  return same_home(home_of(pid), home);
}

bool process_ended(pid_t pid) {
  try {
    // The process table reads a zombie as no process.
    return !core::load_process_table()->pid_exists(pid);
  } catch (...) {
    return false;  // no table here (macOS): only the probe decides
  }
}

int kill_pids_posix(const std::vector<pid_t>& pids, const Signaller& send, const EndedFn& ended) {
  if (pids.empty()) return 0;
  for (pid_t pid : pids) send(pid, SIGTERM);
  std::this_thread::sleep_for(kGrace);
  for (pid_t pid : pids) send(pid, SIGKILL);

  // Gone when the system says there is no such process, or when the process has ended and
  // only waits to be collected by its parent. A refusal (EPERM) means a process that is still
  // there, one we may not signal.
  std::vector<bool> settled(pids.size(), false);
  int confirmed = 0;
  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (true) {
    bool pending = false;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (settled[i]) continue;
      int err = send(pids[i], 0);
      if (err == ESRCH || (err == 0 && ended(pids[i]))) {
        settled[i] = true;
        ++confirmed;
      } else if (err != 0) {
        settled[i] = true;  // present but not ours to signal: it will not go
      } else {
        pending = true;
      }
    }
    if (!pending || std::chrono::steady_clock::now() >= deadline) return confirmed;
    std::this_thread::sleep_for(kExitLook);
  }
}

std::vector<std::string> taskkill_argv(pid_t pid) {
  return {"taskkill", "/F", "/PID", std::to_string(pid)};
}

int kill_pids_on(std::string_view platform, const std::vector<pid_t>& pids) {
  if (platform == "Windows") return _kill_pids_windows(pids);
  if (platform == "Darwin" || platform == "Linux") return _kill_pids_posix(pids);
  return 0;
}

}  // namespace detail

bool _is_this_installations(pid_t pid) {
  std::string home;
  try {
    home = core::_home_dir().string();
  } catch (...) {
    // No home of our own to tell by: only the user is.
    const auto owner = detail::process_uid(pid);
    return pid > 0 && (!owner || *owner == ::getuid());
  }
  return detail::of_installation(pid, ::getuid(), home, detail::process_home, detail::process_uid);
}

std::vector<pid_t> _of_this_installation(const std::vector<pid_t>& pids) {
  std::vector<pid_t> kept;
  for (pid_t pid : pids)
    if (_is_this_installations(pid)) kept.push_back(pid);
  return kept;
}

int _kill_pids_posix(const std::vector<pid_t>& pids) {
  return detail::kill_pids_posix(_of_this_installation(pids), real_signal, detail::process_ended);
}

int _kill_pids_windows(const std::vector<pid_t>& pids) {
  int killed = 0;
  for (pid_t pid : pids) {
    core::ProcResult r = run_command(detail::taskkill_argv(pid), kTaskkillTimeout);
    if (command_finished(r) && r.exit_code == 0) ++killed;
  }
  return killed;
}

int _kill_pids(const std::vector<pid_t>& pids) {
  return detail::kill_pids_on(_supervisor_platform(), pids);
}

}  // namespace zv::supervisor
