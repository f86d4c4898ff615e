// The fake service managers: the tools systemctl, loginctl, launchctl, schtasks and powershell
// as copies of one stand-in (fake_service_tool.cpp) in a folder put first on PATH, answering
// from a scenario file and keeping a journal of every argument vector. While a
// `ServiceManagerEnv` lives the machine's own managers cannot be reached: HOME is a temporary
// folder, the session-bus address is unset and the graphical-session variables are cleared.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fileio.hpp"
#include "core/text.hpp"
#include "testkit/testkit.hpp"

namespace zv::supervisor::test {

namespace fs = std::filesystem;

class FakeServiceTools {
 public:
  FakeServiceTools() {
    for (const char* tool : {"systemctl", "loginctl", "launchctl", "schtasks", "powershell"}) {
      fs::copy_file(ZV_TEST_FAKE_SERVICE_TOOL, dir() / tool);
      fs::permissions(dir() / tool, fs::perms::owner_all);
    }
  }
  // Only what still runs since the stand-in started it: an ended start's pid may be another's now.
  ~FakeServiceTools() {
    for (const auto& p : starts()) p.kill(SIGKILL);
  }
  FakeServiceTools(const FakeServiceTools&) = delete;
  FakeServiceTools& operator=(const FakeServiceTools&) = delete;

  const fs::path& dir() const { return dir_.path(); }

  // The calls whose argument vector begins with `argv` (tool name first) answer so, in place
  // of what that prefix answered before; the first prefix given that fits a call answers it.
  void answer(std::vector<std::string> argv, int exit, std::string out = {}, std::string err = {}) {
    for (auto& a : answers_) {
      if (a["argv"] == nlohmann::json(argv)) {
        a = {{"argv", std::move(argv)},
             {"exit", exit},
             {"out", std::move(out)},
             {"err", std::move(err)}};
        write_scenario();
        return;
      }
    }
    answers_.push_back({{"argv", std::move(argv)},
                        {"exit", exit},
                        {"out", std::move(out)},
                        {"err", std::move(err)}});
    write_scenario();
  }

  // The calls whose argument vector begins with `argv` answer as the tool itself does again.
  void forget(const std::vector<std::string>& argv) {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if ((*it)["argv"] == nlohmann::json(argv)) {
        answers_.erase(it);
        break;
      }
    }
    write_scenario();
  }

  // A unit the tools start gets a user manager's environment, as systemd gives it: HOME, USER,
  // LOGNAME and `names` (what the manager holds), the unit's PassEnvironment= names and its
  // Environment= lines, and nothing else of the caller's environment.
  void manager_env(std::vector<std::string> names) {
    manager_env_ = std::move(names);
    write_scenario();
  }

  // Every call so far, in order, tool name first.
  std::vector<std::vector<std::string>> journal() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir() / "journal");
    std::string line;
    while (std::getline(in, line)) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  // The pids that `systemctl --user enable --now` started.
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    for (const auto& p : starts()) pids.push_back(p.pid());
    return pids;
  }
  // The unit's newest process while it runs: not one whose pid another process has taken
  // since, nor one that has ended and waits to be collected (a stopped unit's, on a busy
  // machine).
  std::optional<pid_t> unit_process() const {
    auto all = starts();
    if (all.empty() || !all.back().runs()) return std::nullopt;
    return all.back().pid();
  }

 private:
  // Each start as the stand-in recorded it: its pid and its start time.
  std::vector<testkit::StartedProcess> starts() const {
    std::vector<testkit::StartedProcess> out;
    std::ifstream in(dir() / "started");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      pid_t pid = 0;
      std::string start;
      // A process that ended before its start time was read has none: it is never signalled.
      if (words >> pid) {
        words >> start;
        out.emplace_back(pid, start);
      }
    }
    return out;
  }
  void write_scenario() {
    nlohmann::json s{{"answers", answers_}};
    if (manager_env_) s["manager_env"] = *manager_env_;
    std::ofstream(dir() / "scenario.json") << s.dump();
  }

  testkit::TempDir dir_;
  nlohmann::json answers_ = nlohmann::json::array();
  std::optional<std::vector<std::string>> manager_env_;
};

// HOME in a temporary folder, the fake tools first on PATH, no session bus and no graphical
// session (a case sets the variables it wants), a known account name for the linger probe.
class ServiceManagerEnv {
 public:
  ServiceManagerEnv() {
    const char* path = std::getenv("PATH");
    set("HOME", home_.path().string());
    set("PATH", tools_.dir().string() + ":" + (path ? path : "/usr/bin:/bin"));
    set("USER", "zvtester");
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                             "XDG_RUNTIME_DIR", "LOGNAME"})
      set(name, std::nullopt);
  }

  ~ServiceManagerEnv() {
    while (!env_.empty()) env_.pop_back();  // the last set first, so each restores its own
  }
  ServiceManagerEnv(const ServiceManagerEnv&) = delete;
  ServiceManagerEnv& operator=(const ServiceManagerEnv&) = delete;

  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<testkit::ScopedEnv>(name, std::move(value)));
  }
  const fs::path& home() const { return home_.path(); }
  FakeServiceTools& tools() { return tools_; }

 private:
  testkit::TempDir home_;
  FakeServiceTools tools_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

}  // namespace zv::supervisor::test
