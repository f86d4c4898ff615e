#include "cli/service_settings.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "core/api_keys_env.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/hostfacts.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "outside/auth.hpp"
#include "supervisor/env_file.hpp"
#include "supervisor/processes.hpp"

namespace zv::cli {

namespace {

std::string joined(const std::vector<std::string>& names) { return _joined_names(names); }

}  // namespace

// When process `pid` started, from its start time in clock ticks after boot (the 22nd field of
// /proc/PID/stat) and the boot's wall time; or none.
std::optional<std::chrono::system_clock::time_point> _process_started_at(pid_t pid) {
  const auto stat = core::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto words = core::split_whitespace(stat->substr(close + 1));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (words.size() < 20 || ticks <= 0) return std::nullopt;
  unsigned long long start = 0;
  try {
    start = std::stoull(words[19]);
  } catch (...) {
    return std::nullopt;
  }
  timespec wall{}, since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
    return std::nullopt;
  using namespace std::chrono;
  const auto ns = [](const timespec& t) { return nanoseconds(seconds(t.tv_sec)) + nanoseconds(t.tv_nsec); };
  const nanoseconds boot = ns(wall) - ns(since_boot);
  const nanoseconds after_boot = duration_cast<nanoseconds>(duration<double>(static_cast<double>(start) / ticks));
  return system_clock::time_point(duration_cast<system_clock::duration>(boot + after_boot));
}

// When the file at `path` last changed (its status change time), or none.
std::optional<std::chrono::system_clock::time_point> _file_changed_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  using namespace std::chrono;
  const nanoseconds at = nanoseconds(seconds(st.st_ctim.tv_sec)) + nanoseconds(st.st_ctim.tv_nsec);
  return system_clock::time_point(duration_cast<system_clock::duration>(at));
}

namespace {

// The number a command line gives option `name` ("--port 8001" or "--port=8001"): `absent`
// without it, 0 when it is no number.
long option_number(const std::string& cmdline, const std::string& name, long absent) {
  const auto words = core::split_whitespace(cmdline);
  auto number = [](const std::string& text) -> long {
    try {
      return std::stol(text);
    } catch (...) {
      return 0;
    }
  };
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == name) return number(words[i + 1]);
  for (const auto& w : words)
    if (w.rfind(name + "=", 0) == 0) return number(w.substr(name.size() + 1));
  return absent;
}

// The worker number a `--serve` command line names (1 without `--worker-id`).
long worker_number(const std::string& cmdline) { return option_number(cmdline, "--worker-id", 1); }

// Worker 1 of the running supervised backend, as the process listing has it.
std::optional<supervisor::ProcRecord> supervised_worker_record() {
  try {
    const supervisor::ProcList procs = supervisor::_enumerate_research_py_procs();
    for (const auto& p : procs) {
      if (p.role != "serve" || worker_number(p.cmdline) != 1) continue;
      const auto parent = supervisor::detail::parent_pid(p.pid);
      if (!parent) continue;
      for (const auto& d : procs)
        if (d.role == "daemon-loop" && d.pid == *parent) return p;
    }
  } catch (...) {
  }
  return std::nullopt;
}

// The settings the worker's own health answer says it holds, or none: nothing answers on its
// port, the answer is another process's (another pid, another home folder's worker), or it
// names none (an older worker, which does not say); `reply` says which.
std::optional<std::set<std::string>> answered_settings(const supervisor::ProcRecord& worker, WorkerAnswer* reply) {
  *reply = WorkerAnswer::none;
  try {
    const long port = option_number(worker.cmdline, "--port", 8000);
    if (port <= 0 || port > 65535) return std::nullopt;
    // A port nobody listens on is refused at once; a worker busy for a moment (a start-up step,
    // a loaded machine) is waited for a while, since its answer is what is judged.
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    req.timeout = std::chrono::milliseconds(10000);
    req.connect_timeout = std::chrono::milliseconds(3000);
    const core::HttpResult r = core::http_request(req);
    if (!r.ok()) return std::nullopt;
    const auto answer = core::parse_record(r.response->body);
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto pid = answer->find("pid");
    const auto home = answer->find("home");
    const auto names = answer->find("accountSettings");
    if (pid == answer->end() || !pid->is_number_integer() || pid->get<long long>() != worker.pid) return std::nullopt;
    if (home == answer->end() || !home->is_string() || home->get<std::string>() != core::_home_tag())
      return std::nullopt;
    *reply = WorkerAnswer::without_settings;
    if (names == answer->end() || !names->is_array()) return std::nullopt;
    *reply = WorkerAnswer::with_settings;
    std::set<std::string> held;
    for (const auto& n : *names)
      if (n.is_string()) held.insert(n.get<std::string>());
    return held;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string _joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

std::optional<std::map<std::string, std::string>> _process_settings(pid_t pid) {
  try {
    if (pid <= 0) return std::nullopt;
    const auto env = core::read_file("/proc/" + std::to_string(pid) + "/environ");
    if (!env) return std::nullopt;
    std::map<std::string, std::string> out;
    std::string_view rest = *env;
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      for (const auto& s : outside::auth::v2_flow::auth_settings()) {
        const std::string head = std::string(s.name) + "=";
        if (entry.rfind(head, 0) != 0) continue;
        const std::string value = core::strip(std::string(entry.substr(head.size())));
        if (!value.empty()) out[s.name] = value;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<pid_t> _supervised_worker() {
  if (auto worker = supervised_worker_record()) return worker->pid;
  return std::nullopt;
}

std::vector<ServiceSettingGap> _running_backend_gaps(std::optional<pid_t>* worker) {
  std::vector<ServiceSettingGap> gaps;
  try {
    const auto pid = _supervised_worker();
    if (!pid) return gaps;
    const auto theirs = _process_settings(*pid);
    if (!theirs) return gaps;
    if (worker) *worker = *pid;
    // A setting its start environment lacks is one the worker read from the file itself, at
    // its own start, and no later: the file's check covers it, and nothing here tells more.
    for (const auto& s : outside::auth::v2_flow::auth_settings()) {
      const std::string mine = core::strip(*s.value);
      auto it = theirs->find(s.name);
      if (!mine.empty() && it != theirs->end() && it->second != mine) gaps.push_back({s.name, true});
    }
  } catch (...) {
  }
  return gaps;
}

std::vector<ServiceSettingGap> _unread_file_settings(std::optional<pid_t>* worker, bool* answered,
                                                     WorkerAnswer* reply) {
  std::vector<ServiceSettingGap> gaps;
  if (answered) *answered = false;
  if (reply) *reply = WorkerAnswer::not_asked;
  try {
    const auto record = supervised_worker_record();
    if (!record) return gaps;
    const pid_t pid = record->pid;
    const auto theirs = _process_settings(pid);
    WorkerAnswer got = WorkerAnswer::none;
    const auto held = answered_settings(*record, &got);
    if (reply) *reply = got;
    if (got == WorkerAnswer::none && worker) *worker = pid;
    const Record file = supervisor::_env_file_values(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH);
    // What the file gives (not blank), by name.
    std::vector<std::pair<std::string, std::string>> given;
    for (const auto& s : outside::auth::v2_flow::auth_settings()) {
      auto it = file.find(s.name);
      if (it == file.end() || !it->is_string()) continue;
      const std::string value = core::strip(it->get<std::string>());
      if (!value.empty()) given.emplace_back(s.name, value);
    }
    if (held) {
      // The worker says what it holds, wherever it got it from: a setting it lacks is one it
      // never read, and one its start environment gave it is the value it keeps (its own read
      // of the file leaves that one), whenever the file changed.
      if (worker) *worker = pid;
      if (answered) *answered = true;
      for (const auto& [name, value] : given) {
        if (!held->count(name)) {
          gaps.push_back({name, false});
          continue;
        }
        if (!theirs) continue;
        auto it = theirs->find(name);
        if (it != theirs->end() && it->second != value) gaps.push_back({name, true});
      }
      return gaps;
    }
    // A worker that does not say: judged by its start environment and the file's time.
    const auto started = _process_started_at(pid);
    const auto changed = _file_changed_at(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH);
    if (!theirs || !started || !changed) return gaps;
    if (worker) *worker = pid;
    if (*changed < *started) return gaps;
    for (const auto& [name, value] : given) {
      auto it = theirs->find(name);
      if (it == theirs->end())
        gaps.push_back({name, false});
      else if (it->second != value)
        gaps.push_back({name, true});
    }
  } catch (...) {
    gaps.clear();
  }
  return gaps;
}

std::vector<std::string> _backend_missing_settings() {
  std::vector<std::string> missing;
  try {
    // What the running worker started with, and what it read from the file at its start (the
    // file as it is now stands for that).
    std::map<std::string, std::string> seen;
    if (const auto pid = _supervised_worker())
      if (auto theirs = _process_settings(*pid)) seen = std::move(*theirs);
    const Record file = supervisor::_env_file_values(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH);
    for (const auto& [name, value] : file.items())
      if (value.is_string() && !core::strip(value.get<std::string>()).empty()) seen.emplace(name, value.get<std::string>());
    const auto& settings = outside::auth::v2_flow::auth_settings();
    for (const auto* s : {&settings[0], &settings[1]})
      if (!seen.count(s->name)) missing.push_back(s->name);
  } catch (...) {
  }
  return missing;
}

std::vector<ServiceSettingGap> _service_setting_gaps() {
  std::vector<ServiceSettingGap> gaps;
  try {
    const Record file = supervisor::_env_file_values(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH);
    for (const auto& s : outside::auth::v2_flow::auth_settings()) {
      const std::string mine = core::strip(*s.value);
      if (mine.empty()) continue;
      auto it = file.find(s.name);
      if (it == file.end() || !it->is_string()) {
        gaps.push_back({s.name, false});
      } else if (core::strip(it->get<std::string>()) != mine) {
        gaps.push_back({s.name, true});
      }
    }
  } catch (...) {
  }
  return gaps;
}

std::vector<std::string> _hand_settings_to_service() {
  std::vector<std::string> lines;
  try {
    std::vector<std::string> written, failed;
    for (const auto& gap : _service_setting_gaps()) {
      std::string value;
      for (const auto& s : outside::auth::v2_flow::auth_settings())
        if (gap.name == s.name) value = core::strip(*s.value);
      if (core::_save_api_key_to_env_file(gap.name, value))
        written.push_back(gap.name);
      else
        failed.push_back(gap.name);
    }
    const std::string path = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
    if (!written.empty())
      lines.push_back("  " + core::_c(core::_OK, "\u2713") + "  " + joined(written) + " written to " + path +
                      ", which the backend reads");
    if (!failed.empty())
      lines.push_back("  " + core::_c(core::_WARN, "\u26a0") + "  Could not write " + joined(failed) + " to " +
                      path + ": the backend runs without " + (failed.size() == 1 ? "it" : "them"));
  } catch (...) {
  }
  return lines;
}

}  // namespace zv::cli
