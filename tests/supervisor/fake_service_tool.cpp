// Stands in for the service managers' command-line tools in the supervisor tests. Copied into a
// test folder that comes first on PATH under the names systemctl, loginctl, launchctl,
// schtasks and powershell; the name it runs under is the tool it plays. Every run:
//   - appends its argument vector (tool name first) as one JSON array line to `journal`;
//   - answers from `scenario.json` beside it: {"answers": [{"argv": [...], "exit": N,
//     "out": "...", "err": "..."}]}, the first entry whose argv is a prefix of the call's;
//     without one it exits 0 and prints nothing.
// As systemd's tool does, `systemctl --user enable --now UNIT` (answered with 0) starts the
// unit's ExecStart, unless a process it started for the unit still lives (an active unit is
// left as it runs), from $HOME/.config/systemd/user/UNIT, detached, in its WorkingDirectory,
// its output appended to the StandardOutput= and StandardError= "append:" files, after
// resolving the unit syntax (specifiers, quotes, "$" variables in the arguments); a unit it
// cannot run makes the call fail as a failed start does. The pid it started is appended to
// `started`. `disable --now UNIT` (answered with 0) stops those pids again; `restart UNIT`
// and `start UNIT` (answered with 0) stop them and start the unit again. A start whose working
// folder is missing, or whose log files cannot be opened for appending, starts nothing and
// leaves the unit failed while the call still exits 0: for a simple service systemd takes the
// start, and its process fails before the program runs (200/CHDIR, 209/STDOUT).
// `is-active UNIT`, unless the scenario answers it, prints "active" (exit 0) while a process it
// started for the unit lives, else "failed" after a failed start or a start whose process has
// ended, else "inactive" (exit 3 for both). The unit's state is kept in `state`.
// With "manager_env": [NAME, ...] in the scenario, a started unit gets the environment a user
// manager gives it rather than the caller's: HOME, USER and LOGNAME and the listed names (what
// the manager itself holds), the unit's PassEnvironment= names, all from the caller's
// environment where set, then the unit's Environment= assignments.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/proc_stat.hpp"

namespace fs = std::filesystem;

namespace {

fs::path self_dir;

void append(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(97);
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(97);
  ::close(fd);
}

struct Failed {
  std::string why;
};

// Specifiers: "%%" is "%"; any other specifier is one this stand-in does not know.
std::string resolve_specifiers(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 1 < v.size() && v[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    throw Failed{"Failed to resolve unit specifiers in " + v};
  }
  return out;
}

// Splits a command line into words: double-quoted words with backslash escapes, bare words
// split at blanks.
std::vector<std::string> split_words(const std::string& v) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i >= v.size()) break;
    std::string w;
    if (v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '\\' && i < v.size()) {
          w += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          w += c;
        }
      }
      if (!closed) throw Failed{"Unbalanced quoting in " + v};
      if (i < v.size() && v[i] != ' ' && v[i] != '\t') throw Failed{"Invalid syntax in " + v};
    } else {
      while (i < v.size() && v[i] != ' ' && v[i] != '\t') {
        char c = v[i++];
        if (c == '\\' && i < v.size()) c = v[i++];
        w += c;
      }
    }
    words.push_back(w);
  }
  return words;
}

// "$$" is "$"; "${NAME}" and "$NAME" are the variable's value (empty when unset).
std::string expand_variables(const std::string& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != '$') {
      out += w[i];
      continue;
    }
    if (i + 1 < w.size() && w[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    size_t start = i + 1;
    std::string name;
    if (start < w.size() && w[start] == '{') {
      size_t close = w.find('}', start);
      if (close == std::string::npos) throw Failed{"Unbalanced ${ in " + w};
      name = w.substr(start + 1, close - start - 1);
      i = close;
    } else {
      size_t j = start;
      while (j < w.size() && (std::isalnum(static_cast<unsigned char>(w[j])) || w[j] == '_')) ++j;
      name = w.substr(start, j - start);
      i = j - 1;
    }
    const char* value = std::getenv(name.c_str());
    out += value ? value : "";
  }
  return out;
}

struct Unit {
  std::string working_directory;
  std::string out_log, err_log;  // the "append:" files, empty for none
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // Environment= assignments, NAME=value
  std::vector<std::string> passed;       // PassEnvironment= names
};

// The names of the scenario's "manager_env", when it has one.
std::optional<std::vector<std::string>> g_manager_env;

Unit read_unit(const std::string& name) {
  const char* home = std::getenv("HOME");
  fs::path file = fs::path(home ? home : "/nonexistent") / ".config/systemd/user" / name;
  std::ifstream in(file);
  if (!in) throw Failed{"Unit " + name + " not found."};
  Unit u;
  std::string line, exec;
  while (std::getline(in, line)) {
    if (line.rfind("WorkingDirectory=", 0) == 0)
      u.working_directory = resolve_specifiers(line.substr(17));
    if (line.rfind("ExecStart=", 0) == 0) exec = line.substr(10);
    if (line.rfind("StandardOutput=append:", 0) == 0) u.out_log = resolve_specifiers(line.substr(22));
    if (line.rfind("StandardError=append:", 0) == 0) u.err_log = resolve_specifiers(line.substr(21));
    if (line.rfind("Environment=", 0) == 0)
      for (const auto& w : split_words(resolve_specifiers(line.substr(12)))) u.environment.push_back(w);
    if (line.rfind("PassEnvironment=", 0) == 0)
      for (const auto& w : split_words(line.substr(16))) u.passed.push_back(w);
  }
  if (exec.empty()) throw Failed{"Unit " + name + " has no ExecStart."};
  std::vector<std::string> words = split_words(resolve_specifiers(exec));
  if (words.empty()) throw Failed{"Empty ExecStart in " + name};
  if (words[0].find_first_of("\"'\\") != std::string::npos)
    throw Failed{"Executable name contains special characters: " + words[0]};
  u.argv.push_back(words[0]);  // the program's own path is taken as it stands
  for (size_t i = 1; i < words.size(); ++i) u.argv.push_back(expand_variables(words[i]));
  if (::access(u.argv[0].c_str(), X_OK) != 0)
    throw Failed{"Command " + u.argv[0] + " is not executable: " + std::strerror(errno)};
  return u;
}

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat), empty when
// it is gone. Pids come round again on a busy machine: this tells a reused pid apart.
std::string start_time(pid_t pid) { return zv::testkit::proc_stat::start_ticks_of(pid); }

void set_state(const std::string& state) {
  std::ofstream(self_dir / "state", std::ios::trunc) << state;
}

// Opens a log file for appending as the manager does; -1 when it cannot.
int open_log(const std::string& path) {
  if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Starts the unit's command as an orphan and records its pid; a start that fails on its
// folders or its logs leaves the unit failed instead.
void start_unit(const Unit& u) {
  std::error_code ec;
  int out_fd = open_log(u.out_log), err_fd = open_log(u.err_log);
  if ((!u.working_directory.empty() && !fs::is_directory(u.working_directory, ec)) || out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    set_state("failed");
    return;
  }
  set_state("started");
  int fds[2];
  if (::pipe(fds) != 0) throw Failed{"pipe"};
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(fds[0]);
      if (!u.working_directory.empty() && ::chdir(u.working_directory.c_str()) != 0) _exit(200);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      std::vector<char*> args;
      for (const auto& a : u.argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
      if (g_manager_env) {
        std::vector<std::string> env;
        std::vector<std::string> names = {"HOME", "USER", "LOGNAME"};
        names.insert(names.end(), g_manager_env->begin(), g_manager_env->end());
        names.insert(names.end(), u.passed.begin(), u.passed.end());
        for (const auto& n : names)
          if (const char* v = std::getenv(n.c_str())) env.push_back(n + "=" + v);
        env.insert(env.end(), u.environment.begin(), u.environment.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        _exit(203);
      }
      ::execv(args[0], args.data());
      _exit(203);
    }
    std::string text = std::to_string(grandchild);
    ssize_t w = ::write(fds[1], text.data(), text.size());
    (void)w;
    _exit(0);
  }
  ::close(fds[1]);
  ::close(out_fd);
  ::close(err_fd);
  std::string got;
  char buf[32];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got.empty()) throw Failed{"could not start the unit's command"};
  // With its start time: a later stop signals the pid only while it is still this process.
  append(self_dir / "started", got + " " + start_time(static_cast<pid_t>(std::stol(got))));
}

// Whether the process has ended (gone, or a zombie waiting for init).
bool ended(pid_t pid) { return zv::testkit::proc_stat::ended(pid); }

// Stops what the unit started and, as the stop job does, returns once it has ended.
void stop_started() {
  std::ifstream in(self_dir / "started");
  std::string line;
  std::vector<pid_t> pids;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    pid_t pid = 0;
    std::string started;
    words >> pid >> started;
    // Only a process still running since the start: another test's process may have its pid now.
    if (pid > 0 && !started.empty() && start_time(pid) == started) pids.push_back(pid);
  }
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    for (int i = 0; i < 2000 && !ended(pid); ++i) ::usleep(5000);
  }
}

// Whether a process started for the unit still runs (the same process: its start time agrees).
bool unit_process_lives() {
  std::ifstream in(self_dir / "started");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    pid_t pid = 0;
    std::string started;
    words >> pid >> started;
    if (pid > 0 && !started.empty() && start_time(pid) == started && !ended(pid)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  self_dir = exe.parent_path();
  std::vector<std::string> call = {exe.filename().string()};
  for (int i = 1; i < argc; ++i) call.emplace_back(argv[i]);
  append(self_dir / "journal", nlohmann::json(call).dump());

  int exit_code = 0;
  bool answered = false;
  std::string out, err;
  std::ifstream scenario(self_dir / "scenario.json");
  if (scenario) {
    nlohmann::json s = nlohmann::json::parse(scenario, nullptr, false);
    if (s.is_object() && s.contains("manager_env") && s["manager_env"].is_array())
      g_manager_env = s["manager_env"].get<std::vector<std::string>>();
    if (s.is_object() && s.contains("answers")) {
      for (const auto& a : s["answers"]) {
        std::vector<std::string> prefix = a.value("argv", std::vector<std::string>{});
        if (prefix.size() > call.size() || !std::equal(prefix.begin(), prefix.end(), call.begin()))
          continue;
        answered = true;
        exit_code = a.value("exit", 0);
        out = a.value("out", "");
        err = a.value("err", "");
        break;
      }
    }
  }

  const std::vector<std::string> enable_now = {"systemctl", "--user", "enable", "--now"};
  const std::vector<std::string> disable_now = {"systemctl", "--user", "disable", "--now"};
  if (exit_code == 0 && call.size() == 5) {
    std::vector<std::string> head(call.begin(), call.begin() + 4);
    // An active unit stays as it runs: systemd starts nothing for it.
    if (head == enable_now && !unit_process_lives()) {
      try {
        start_unit(read_unit(call[4]));
      } catch (const Failed& f) {
        err = "Job for " + call[4] + " failed: " + f.why + "\n";
        exit_code = 1;
      }
    } else if (head == disable_now) {
      stop_started();
      set_state("inactive");
    }
  }
  if (exit_code == 0 && call.size() == 4 && call[0] == "systemctl" && call[1] == "--user" &&
      (call[2] == "restart" || call[2] == "start")) {
    if (call[2] == "restart") stop_started();
    if (call[2] == "restart" || !unit_process_lives()) {
      try {
        start_unit(read_unit(call[3]));
      } catch (const Failed& f) {
        err = "Job for " + call[3] + " failed: " + f.why + "\n";
        exit_code = 1;
      }
    }
  }
  if (!answered && call.size() == 4 && call[0] == "systemctl" && call[1] == "--user" && call[2] == "is-active") {
    std::ifstream in(self_dir / "state");
    std::string state;
    std::getline(in, state);
    if (unit_process_lives()) {
      out = "active\n";
    } else {
      out = state == "failed" || state == "started" ? "failed\n" : "inactive\n";
      exit_code = 3;
    }
  }
  std::cout << out;
  std::cerr << err;
  return exit_code;
}
