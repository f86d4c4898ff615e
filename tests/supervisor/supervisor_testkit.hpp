// Helpers of the supervisor tests: a command runner that answers from a script, and real
// processes of the fake launcher (started as orphans, so that init reaps them as it would a
// daemon's workers).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "testkit/testkit.hpp"

namespace zv::supervisor::test {

namespace fs = std::filesystem;

inline core::ProcResult exited(int code, std::string out = {}) {
  core::ProcResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}
inline core::ProcResult not_started() {
  core::ProcResult r;
  r.error = "No such file or directory";
  return r;
}
inline core::ProcResult timed_out() {
  core::ProcResult r;
  r.started = true;
  r.timed_out = true;
  r.term_signal = SIGKILL;
  return r;
}

// Stands in for every command while it lives: records each argument vector with its time-out
// and answers with the result scripted for the program's name (argv[0]); an unscripted program
// "cannot be started".
class ScriptedCommands {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
  };

  ScriptedCommands()
      : guard_([this](const std::vector<std::string>& argv, std::chrono::milliseconds t) {
          std::lock_guard lk(mu_);
          calls_.push_back({argv, t});
          auto it = answers_.find(argv.empty() ? std::string() : argv[0]);
          return it == answers_.end() ? not_started() : it->second(argv);
        }) {}

  void on(const std::string& program, core::ProcResult result) {
    std::lock_guard lk(mu_);
    answers_[program] = [result](const std::vector<std::string>&) { return result; };
  }
  void on(const std::string& program,
          std::function<core::ProcResult(const std::vector<std::string>&)> answer) {
    std::lock_guard lk(mu_);
    answers_[program] = std::move(answer);
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls()) out.push_back(c.argv);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::function<core::ProcResult(const std::vector<std::string>&)>> answers_;
  ScopedCommandRunner guard_;
};

// Whether a process with this pid exists (a zombie counts).
inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }
// Whether it is gone or has ended and waits to be collected (orphans are collected by init,
// which on some machines takes a second or two).
inline bool ended(pid_t pid) {
  if (!alive(pid)) return true;
  std::string stat = core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// The fake launcher installed as `zelvane` in a folder that every user can read, and the
// processes started from it, killed again when this goes.
class FakeLaunchers {
 public:
  // The launcher lies in `folder` of the temporary folder when given (a program folder whose
  // name holds characters that service definitions must escape).
  explicit FakeLaunchers(const std::string& folder = {}) : folder_(folder) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    if (!folder_.empty()) fs::create_directory(dir_.path() / folder_);
    fs::create_directory(run_dir());
    fs::permissions(run_dir(), fs::perms::all);
    fs::copy_file(ZV_TEST_FAKE_LAUNCHER, launcher());
    fs::permissions(launcher(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  }
  // Only processes still running since their start: an ended one's pid may be another's now.
  ~FakeLaunchers() {
    for (const auto& [pid, started] : started_) {
      try {
        core::Process p = core::load_process_table()->process(pid);
        if (p.create_time() == started) p.kill();
      } catch (const std::exception&) {
      }
    }
  }
  FakeLaunchers(const FakeLaunchers&) = delete;
  FakeLaunchers& operator=(const FakeLaunchers&) = delete;

  fs::path launcher() const { return program_dir() / "zelvane"; }
  fs::path program_dir() const { return folder_.empty() ? dir_.path() : dir_.path() / folder_; }
  fs::path run_dir() const { return dir_.path() / "run"; }

  // Starts `argv` as an orphan and returns its pid.
  pid_t start_command(const std::vector<std::string>& argv) {
    std::vector<std::string> sh = {"sh", "-c",
                                   "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    core::ProcResult r = core::run_process(sh, {.err = core::Stdio::Null});
    pid_t pid = static_cast<pid_t>(std::stol(core::strip(r.out)));
    double started = 0;
    try {
      started = core::load_process_table()->process(pid).create_time();
    } catch (const std::exception&) {
    }
    started_.emplace_back(pid, started);
    return pid;
  }

  // Starts the fake launcher with `args` (behind `prefix`, such as setpriv's options) and waits
  // until it is set up. Returns its pid; `ready_text` gets what it reported (its port).
  pid_t start(std::vector<std::string> args, std::vector<std::string> prefix = {},
              std::string* ready_text = nullptr) {
    fs::path ready = run_dir() / ("ready-" + std::to_string(++count_));
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(launcher().string());
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--ready");
    argv.push_back(ready.string());
    pid_t pid = start_command(argv);
    EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(ready); })) << "not ready";
    if (ready_text) *ready_text = core::read_file(ready).value_or("");
    return pid;
  }

 private:
  testkit::TempDir dir_;
  std::string folder_;
  std::vector<std::pair<pid_t, double>> started_;
  int count_ = 0;
};

}  // namespace zv::supervisor::test
