#include "supervisor/windows_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/env_file.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kSchtasksTimeout = 30s;
constexpr std::chrono::milliseconds kPowershellTimeout = 30s;
constexpr auto kPollEvery = 500ms;

std::string task_name() { return std::string(core::_SUPERVISOR_TASK_NAME); }

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The folder of the detached daemon's log: `logs` of the state folder, else the launcher's.
fs::path log_folder() {
  fs::path logs = core::_STATE_DIR / "logs";
  try {
    fs::create_directories(logs);
    return logs;
  } catch (const std::exception&) {
    return fs::path(core::_launcher_path()).parent_path();
  }
}

}  // namespace

namespace detail {

std::optional<std::string> task_command_line(const std::string& exe, const std::string& env_file,
                                             std::string* why) {
  for (const std::string* p : {&exe, &env_file}) {
    if (p->find('"') != std::string::npos) {
      if (why) *why = "path holds a double quote: " + core::quoted_form(*p);
      return std::nullopt;
    }
    if (control_char_in(*p)) {
      if (why) *why = control_char_reason("path", *p);
      return std::nullopt;
    }
  }
  return "\"" + exe + "\" --daemon-loop --env-file \"" + env_file + "\"";
}

std::string respawn_policy_script() {
  const std::string name = task_name();
  return "$ErrorActionPreference='Stop'; $t = Get-ScheduledTask -TaskName '" + name +
         "'; $t.Triggers[0].Repetition.Interval = 'PT5M'; $t.Settings.RestartCount = 3; "
         "$t.Settings.RestartInterval = 'PT1M'; $t.Settings.MultipleInstances = 'IgnoreNew'; "
         "$t.Settings.StartWhenAvailable = $true; $t.Settings.DisallowStartIfOnBatteries = "
         "$false; $t.Settings.StopIfGoingOnBatteries = $false; Set-ScheduledTask -TaskName '" +
         name + "' -Trigger $t.Triggers[0] -Settings $t.Settings | Out-Null";
}

}  // namespace detail

std::pair<bool, std::string> _apply_supervisor_respawn_policy() {
  std::vector<std::string> argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                   detail::respawn_policy_script()};
  core::ProcResult r = run_command(argv, kPowershellTimeout);
  if (std::string why = command_failure(argv, kPowershellTimeout, r); !why.empty()) {
    return {false, "PS error: " + why};
  }
  if (detail::exited_zero(r)) return {true, "applied"};
  return {false, detail::tool_detail(r, "PS exit non-zero", std::string::npos)};
}

ArmResult _arm_supervisor_quiet_windows(const ServiceOptions& options) {
  if (core::_supervisor_platform() != "Windows") return {false, std::nullopt, "non-Windows", 0};
  ServiceOptions opts = detail::platform_ops(options);
  _seed_env_file_if_missing();

  std::string exe = core::_supervisor_interpreter_exe();
  std::string why;
  std::optional<std::string> action =
      detail::task_command_line(exe, core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string(), &why);
  if (!action) return {false, std::nullopt, "schtasks error: " + why, 0};

  std::vector<std::string> create = {"schtasks", "/Create", "/TN", task_name(), "/TR", *action,
                                     "/SC",      "ONLOGON", "/RL", "LIMITED",   "/IT", "/F"};
  core::ProcResult r = run_command(create, kSchtasksTimeout);
  if (std::string fail = command_failure(create, kSchtasksTimeout, r); !fail.empty()) {
    return {false, std::nullopt, "schtasks error: " + fail, 0};
  }
  if (!detail::exited_zero(r)) {
    return {false, std::nullopt,
            detail::tool_detail(r, "schtasks returned non-zero", std::string::npos), 0};
  }
  // Without the policy the bare logon task stays in force.
  _apply_supervisor_respawn_policy();

  ProcList procs = opts.enumerate();
  // A running daemon read the env file at its start: with settings written since it is stopped
  // and started again below, else it is left as it runs.
  std::vector<pid_t> daemons;
  for (const ProcRecord& p : procs) {
    if (p.role != "daemon-loop") continue;
    if (!opts.restart_running) return {true, p.pid, "already running", 0};
    daemons.push_back(p.pid);
  }
  if (!daemons.empty() && opts.kill(daemons) == 0) return {true, daemons.front(), "already running", 0};
  std::vector<pid_t> serve;
  for (const ProcRecord& p : procs) {
    if (p.role == "serve") serve.push_back(p.pid);
  }
  int killed = serve.empty() ? 0 : opts.kill(serve);

  fs::path logs = log_folder();
  core::ProcOptions po;
  po.out = po.err = core::Stdio::Null;
  std::string log_path = (logs / "backend.err.log").string();
  // The daemon gets the log when it can be opened for appending, else the null device.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    po.out = po.err = core::Stdio::File;
    po.out_path = po.err_path = log_path;
  }
  std::string error;
  if (!detail::start_detached({exe, "--daemon-loop"}, po, &error)) {
    return {true, std::nullopt, "spawn failed: " + error, killed};
  }

  double wait_s = opts.daemon_wait_s.value_or(30.0);
  double deadline = wall_now() + wait_s;
  while (wall_now() < deadline) {
    std::this_thread::sleep_for(kPollEvery);
    for (const ProcRecord& p : opts.enumerate()) {
      if (p.role == "daemon-loop") return {true, p.pid, "", killed};
    }
  }
  return {true, std::nullopt,
          fmt::format("daemon-loop did not appear within {}s \u2014 check backend.err.log in {}",
                      wait_s, logs.string()),
          killed};
}

DisarmResult _disarm_supervisor_quiet_windows(const ServiceOptions& options) {
  ServiceOptions opts = detail::platform_ops(options);
  std::string info = "non-Windows";
  if (core::_supervisor_platform() == "Windows") {
    std::vector<std::string> del = {"schtasks", "/Delete", "/TN", task_name(), "/F"};
    core::ProcResult r = run_command(del, kSchtasksTimeout);
    if (std::string fail = command_failure(del, kSchtasksTimeout, r); !fail.empty()) {
      info = "schtasks error: " + fail;
    } else if (detail::exited_zero(r)) {
      info = "removed";
    } else if (core::to_lower_ascii(r.out + r.err).find("cannot find the file") !=
               std::string::npos) {
      info = "missing";
    } else {
      info = detail::tool_detail(r, "non-zero exit", std::string::npos);
    }
  }
  return {info, _kill_until_clean(opts.enumerate, opts.kill, opts.clean_kill_s)};
}

}  // namespace zv::supervisor
