#include "supervisor/platform_probe.hpp"

#include <unistd.h>

#include <array>
#include <chrono>

#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"

namespace zv::supervisor {

using core::log;

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{5000};

// One probe run: its result, or the reason it could not run (empty when it ran).
struct Probe {
  core::ProcResult result;
  std::string failure;
};

Probe run_probe(const std::vector<std::string>& argv) {
  Probe p;
  p.result = run_command(argv, kProbeTimeout);
  p.failure = command_failure(argv, kProbeTimeout, p.result);
  return p;
}

bool exited_zero(const core::ProcResult& r) {
  return r.started && !r.timed_out && r.term_signal == 0 && r.exit_code == 0;
}

}  // namespace

namespace detail {

std::vector<std::vector<std::string>> macos_probe_argvs() {
  std::string label(core::_SUPERVISOR_PLIST_LABEL);
  return {{"launchctl", "print", "gui/" + std::to_string(::getuid()) + "/" + label},
          {"launchctl", "list", label}};
}

std::vector<std::vector<std::string>> linux_probe_argvs() {
  std::string unit(core::_SUPERVISOR_UNIT_NAME);
  return {{"systemctl", "--user", "is-enabled", unit}, {"systemctl", "--user", "is-active", unit}};
}

std::vector<std::string> windows_probe_argv() {
  return {"schtasks", "/Query", "/TN", std::string(core::_SUPERVISOR_TASK_NAME)};
}

bool is_enabled_answer(std::string_view out) {
  static constexpr std::array<std::string_view, 7> kEnabled = {
      "enabled", "enabled-runtime", "static", "linked", "linked-runtime", "generated", "alias"};
  std::string s = core::strip(out);
  for (auto e : kEnabled) {
    if (s == e) return true;
  }
  return false;
}

}  // namespace detail

bool _detect_supervised_macos() {
  auto argvs = detail::macos_probe_argvs();
  static constexpr std::array<std::string_view, 2> kNames = {"print", "list"};
  for (size_t i = 0; i < argvs.size(); ++i) {
    Probe p = run_probe(argvs[i]);
    if (!p.failure.empty()) {
      log(fmt::format("[supervisor-macos] launchctl {} probe failed: {}", kNames[i], p.failure),
          "WARN");
      continue;
    }
    if (exited_zero(p.result)) return true;
  }
  return false;
}

bool _detect_supervised_linux() {
  auto argvs = detail::linux_probe_argvs();
  bool counted = false;
  {
    Probe p = run_probe(argvs[0]);
    if (!p.failure.empty()) {
      log("[supervisor-linux] is-enabled probe failed: " + p.failure, "WARN");
    } else {
      counted = exited_zero(p.result) || detail::is_enabled_answer(p.result.out);
    }
  }
  if (counted) return true;
  Probe p = run_probe(argvs[1]);
  if (!p.failure.empty()) {
    log("[supervisor-linux] is-active probe failed: " + p.failure, "WARN");
    return false;
  }
  return exited_zero(p.result) || core::strip(p.result.out) == "active";
}

bool _detect_supervised_windows() {
  try {
    // No console window can flash up here: process creation has no such flag on this system.
    Probe p = run_probe(detail::windows_probe_argv());
    return p.failure.empty() && exited_zero(p.result);
  } catch (...) {
    return false;
  }
}

bool _detect_supervised_on(std::string_view platform) {
  try {
    if (platform == "Windows") return _detect_supervised_windows();
    if (platform == "Darwin") return _detect_supervised_macos();
    if (platform == "Linux") return _detect_supervised_linux();
  } catch (...) {
  }
  return false;
}

bool _detect_supervised() { return _detect_supervised_on(core::_supervisor_platform()); }

}  // namespace zv::supervisor
