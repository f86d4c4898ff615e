/*
 * Runs the platform's service tools under fixed timeouts and turns each outcome into a bool or a
 * short text. A restart first checks that the supervisor is installed, then refreshes the agent or
 * unit file on macOS and Linux, then calls the tool. Its success only means that the tool exited
 * 0, so proof of a living daemon comes from the polling in _backend_up_after_restart. The
 * supervised flag takes a separate path through the device document.
 */
#include "supervisor/supervisor_status.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "cloud/device_patch.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/launch_agent.hpp"
#include "supervisor/processes.hpp"
#include "supervisor/systemd_unit.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kQueryTimeout = 15s;
constexpr std::chrono::milliseconds kRestartTimeout = 30s;
constexpr std::chrono::milliseconds kSchtasksTimeout = 20s;
constexpr std::chrono::milliseconds kActiveProbeTimeout = 5s;

// The restart's answer from one tool run.
std::pair<bool, std::string> restart_answer(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout,
                                            std::string_view fallback) {
  core::ProcResult r = run_command(argv, timeout);
  if (!r.started) {
    return {false, "StartError: " + command_failure(argv, timeout, r)};
  }
  // Tested before the exit status, so a run that was cut off is never reported as restarted.
  if (r.timed_out) return {false, "TimeoutError: " + command_failure(argv, timeout, r)};
  if (detail::exited_zero(r)) return {true, "restarted"};
  return {false, detail::tool_detail(r, fallback, 160)};
}

}  // namespace

bool _supervisor_installed() {
  try {
    std::error_code ec;
    std::string platform = core::_supervisor_platform();
    // This overload reports a failed lookup in ec instead of throwing, so a path that cannot be
    // examined counts as not installed.
    if (platform == "Darwin") return fs::exists(core::_SUPERVISOR_PLIST_PATH, ec) && !ec;
    if (platform == "Linux") return fs::exists(core::_SUPERVISOR_UNIT_PATH, ec) && !ec;
    if (platform == "Windows") {
      return detail::exited_zero(run_command(
          {"schtasks", "/Query", "/TN", std::string(core::_SUPERVISOR_TASK_NAME)}, kQueryTimeout));
    }
  } catch (...) {
  }
  return false;
}

std::pair<bool, std::string> _restart_supervisor(const ServiceOptions& options) {
  try {
    std::string platform = core::_supervisor_platform();
    if (!_supervisor_installed()) return {false, "not installed"};
    if (platform == "Darwin") {
      _refresh_supervisor_plist_macos();
      // With -k a running instance is killed first; without it, launchctl would leave the old
      // daemon in place.
      return restart_answer({"launchctl", "kickstart", "-k", detail::service_target()},
                            kRestartTimeout, "kickstart non-zero");
    }
    if (platform == "Linux") {
      // Has to precede the restart: after a rewrite it also reloads systemd and clears the start
      // limit. Its result is dropped, so a failed rewrite is logged there and the restart still
      // goes ahead.
      _refresh_supervisor_unit_linux();
      return restart_answer(
          {"systemctl", "--user", "restart", std::string(core::_SUPERVISOR_UNIT_NAME)},
          _UNIT_RESTART_TIMEOUT, "restart non-zero");
    }
    if (platform == "Windows") {
      std::string task(core::_SUPERVISOR_TASK_NAME);
      // The answer is ignored, so a task that is not running does not stop the restart.
      run_command({"schtasks", "/End", "/TN", task}, kSchtasksTimeout);
      ServiceOptions opts = detail::platform_ops(options);
      _kill_until_clean(opts.enumerate, opts.kill, opts.clean_kill_s);
      return restart_answer({"schtasks", "/Run", "/TN", task}, kSchtasksTimeout,
                            "schtasks /Run non-zero");
    }
  } catch (const std::exception& e) {
    return {false, std::string("Error: ") + e.what()};
  }
  return {false, "not installed"};
}

std::string _backend_up_after_restart(const ServiceOptions& options, double within_s) {
  ServiceOptions opts = detail::platform_ops(options);
  const bool ask_unit = core::_supervisor_platform() == "Linux";
  const std::vector<std::string> probe = {"systemctl", "--user", "is-active",
                                          std::string(core::_SUPERVISOR_UNIT_NAME)};
  const double deadline = blocking_now() + within_s;
  std::string seen;
  while (true) {
    // Each round starts afresh, so the text returned describes the last round alone.
    seen.clear();
    if (ask_unit) {
      core::ProcResult r = run_command(probe, kActiveProbeTimeout);
      const std::string state = core::strip(r.out);
      if (!command_finished(r)) {
        seen = "systemctl is-active did not answer";
      } else if (state != "active") {
        // The printed word decides, not the exit code: "activating" gives "the unit is activating"
        // and another round.
        seen = "the unit is " + (state.empty() ? std::string("in an unknown state") : state);
      }
    }
    if (seen.empty()) {
      bool daemon = false;
      for (const ProcRecord& p : opts.enumerate()) daemon = daemon || (p.role == "daemon-loop" && p.pid != ::getpid());
      if (daemon) return "";
      seen = "no --daemon-loop process";
    }
    // Checked after the probes, so even a within_s of 0 gets one full round. A round begun just
    // before the deadline still finishes: with 10 s, a probe started at 9.9 s may run to about
    // 14.9 s. A false from the sleep ends the wait early.
    if (blocking_now() >= deadline || !blocking_sleep(0.5)) return seen;
  }
}

bool _write_supervised_flag(bool enabled) {
  try {
    std::optional<std::string> device_id = core::load_device_id();
    if (!device_id) {
      core::log("Device not paired \u2014 skipping Firestore flag update.", "WARN");
      return false;
    }
    if (cloud::_pair_patch_device(*device_id, Record{{"supervised", enabled}})) {
      core::log(std::string("Supervised flag = ") + (enabled ? "True" : "False") +
                " written to device doc.");
      return true;
    }
  } catch (...) {
  }
  // A patch that answered false and any exception above, a failed id load included, both end here.
  core::log("Could not update supervised flag (REST patch failed)", "WARN");
  return false;
}

}  // namespace zv::supervisor
