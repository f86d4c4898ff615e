#include "supervisor/launch_agent.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/env_file.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;
using core::log;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kBootoutTimeout = 10s;
constexpr std::chrono::milliseconds kPrintTimeout = 10s;
constexpr std::chrono::milliseconds kBootstrapTimeout = 15s;
constexpr std::chrono::milliseconds kEnableTimeout = 10s;
constexpr std::chrono::milliseconds kKickstartTimeout = 10s;
constexpr int kForgetTries = 30;
constexpr auto kForgetPause = 200ms;

bool job_loaded() {
  return detail::exited_zero(
      run_command({"launchctl", "print", detail::service_target()}, kPrintTimeout));
}

// The privacy protection can keep a background service out of these folders of the home.
void warn_if_protected_folder() {
  try {
    fs::path module_dir = fs::canonical(core::_program_dir());
    fs::path home = fs::weakly_canonical(core::_home_dir());
    fs::path rel = module_dir.lexically_relative(home);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return;
    std::string first = rel.begin()->string();
    if (first != "Downloads" && first != "Desktop" && first != "Documents") return;
    log("[resurrect] checkout is under ~/" + first +
            " \u2014 macOS TCC can block the background service. If the device never comes "
            "online: grant Full Disk Access to " +
            core::_launcher_path() +
            " (System Settings \u2192 Privacy & Security \u2192 Full Disk Access), or move the "
            "checkout out of ~/" +
            first + ".",
        "WARN");
  } catch (...) {
  }
}

}  // namespace

namespace detail {

std::string plist_escaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string plist_content(const PlistInputs& in) {
  const std::pair<const char*, const std::string*> values[] = {
      {"launcher path", &in.launcher},   {"env file path", &in.env_file},
      {"module folder", &in.module_dir}, {"log path", &in.out_log},
      {"log path", &in.err_log},         {"PATH", &in.path_value}};
  for (const auto& [what, v] : values) {
    if (control_char_in(*v)) throw std::invalid_argument(control_char_reason(what, *v));
  }
  auto str = [](int indent, std::string_view v) {
    return std::string(static_cast<size_t>(indent), ' ') + "<string>" + plist_escaped(v) +
           "</string>\n";
  };
  std::string label(core::_SUPERVISOR_PLIST_LABEL);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         label +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n" +
         str(4, in.launcher) +
         "    <string>--daemon-loop</string>\n"
         "    <string>--env-file</string>\n" +
         str(4, in.env_file) +
         "  </array>\n"
         "  <key>WorkingDirectory</key>\n" +
         str(2, in.module_dir) +
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "  <key>ThrottleInterval</key>\n"
         "  <integer>10</integer>\n"
         "  <key>StandardOutPath</key>\n" +
         str(2, in.out_log) + "  <key>StandardErrorPath</key>\n" + str(2, in.err_log) +
         "  <key>EnvironmentVariables</key>\n"
         "  <dict>\n"
         "    <key>PATH</key>\n" +
         str(4, in.path_value) +
         "  </dict>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string gui_domain() { return "gui/" + std::to_string(::getuid()); }

std::string service_target() {
  return gui_domain() + "/" + std::string(core::_SUPERVISOR_PLIST_LABEL);
}

}  // namespace detail

namespace {

// What this installation writes into the agent file: it runs in the stable program folder, so
// an upgrade that removes the version folder leaves it a working folder.
detail::PlistInputs plist_inputs(const fs::path& log_dir) {
  detail::PlistInputs in;
  in.launcher = core::_launcher_path();
  in.env_file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  in.path_value = _supervisor_path_value();
  in.module_dir = core::_stable_program_dir().string();
  in.out_log = (log_dir / "supervisor.out.log").string();
  in.err_log = (log_dir / "supervisor.err.log").string();
  return in;
}

// Waits until launchd has forgotten the agent after a bootout (it returns before that).
void wait_until_forgotten() {
  for (int i = 0; i < kForgetTries; ++i) {
    if (!job_loaded()) break;
    if (i + 1 < kForgetTries) std::this_thread::sleep_for(kForgetPause);
  }
}

}  // namespace

UnitRefresh _refresh_supervisor_plist_macos() {
  UnitRefresh r;
  const fs::path plist_path = core::_SUPERVISOR_PLIST_PATH;
  std::error_code ec;
  if (!fs::exists(plist_path, ec)) return r;
  try {
    const std::string before = core::read_file(plist_path).value_or("");
    const detail::PlistInputs in = plist_inputs(core::_home_dir() / "Library" / "Logs" / "Zelvane");
    // Only the agent of this installation (see _refresh_supervisor_unit_linux).
    if (before.find("<string>" + detail::plist_escaped(in.launcher) + "</string>") == std::string::npos) return r;
    const std::string content = detail::plist_content(in);
    if (content == before) return r;
    core::write_file_atomic(plist_path, content);
    r.rewritten = true;
  } catch (const std::exception& e) {
    r.error = std::string("plist rewrite failed: ") + e.what();
    log("[supervisor-macos] " + r.error, "WARN");
    return r;
  }
  // launchd reads the file only when the agent is loaded: out and in again.
  const std::string target = detail::service_target();
  run_command({"launchctl", "bootout", target}, kBootoutTimeout);
  wait_until_forgotten();
  run_command({"launchctl", "bootstrap", detail::gui_domain(), plist_path.string()}, kBootstrapTimeout);
  log("[supervisor-macos] agent rewritten for this installation (" + plist_path.string() + ")");
  return r;
}

ArmResult _arm_supervisor_macos(const ServiceOptions& options) {
  if (effective_uid() == 0) {
    return {false, std::nullopt,
            "refuse: do not run under sudo (user agent must be in your own home)", 0};
  }
  ServiceOptions opts = detail::posix_ops(options);
  _seed_env_file_if_missing();
  warn_if_protected_folder();

  fs::path log_dir = core::_home_dir() / "Library" / "Logs" / "Zelvane";
  fs::path plist_path = core::_SUPERVISOR_PLIST_PATH;
  try {
    fs::create_directories(log_dir);
    fs::create_directories(plist_path.parent_path());
  } catch (const std::exception& e) {
    return {false, std::nullopt, std::string("could not create dirs: ") + e.what(), 0};
  }

  try {
    core::write_file_atomic(plist_path, detail::plist_content(plist_inputs(log_dir)));
  } catch (const std::invalid_argument& e) {
    return {false, std::nullopt, std::string("plist write failed: ") + e.what(), 0};
  } catch (const std::system_error& e) {
    return {false, std::nullopt, std::string("plist write failed: ") + e.what(), 0};
  }

  const std::string target = detail::service_target();
  run_command({"launchctl", "bootout", target}, kBootoutTimeout);
  wait_until_forgotten();

  std::vector<std::string> bootstrap = {"launchctl", "bootstrap", detail::gui_domain(),
                                        plist_path.string()};
  core::ProcResult r = run_command(bootstrap, kBootstrapTimeout);
  if (std::string why = command_failure(bootstrap, kBootstrapTimeout, r); !why.empty()) {
    if (!job_loaded()) return {false, std::nullopt, "bootstrap exception: " + why, 0};
  } else if (!detail::exited_zero(r)) {
    if (!job_loaded()) {
      return {false, std::nullopt, "bootstrap failed: " + detail::tool_detail(r, "", 120), 0};
    }
  }

  run_command({"launchctl", "enable", target}, kEnableTimeout);
  run_command({"launchctl", "kickstart", "-k", target}, kKickstartTimeout);

  std::vector<pid_t> serve;
  for (const ProcRecord& p : opts.enumerate()) {
    if (p.role == "serve") serve.push_back(p.pid);
  }
  int killed = serve.empty() ? 0 : opts.kill(serve);
  double wait_s = opts.daemon_wait_s.value_or(5.0);
  std::optional<pid_t> pid = _wait_for_daemon_loop(opts.enumerate, wait_s);
  if (pid) return {true, pid, "", killed};
  return {true, std::nullopt, fmt::format("daemon-loop did not appear within {}s", wait_s), killed};
}

DisarmResult _disarm_supervisor_macos(const ServiceOptions& options) {
  if (effective_uid() == 0) return {"refuse: do not run under sudo", 0};
  ServiceOptions opts = detail::posix_ops(options);

  std::string status;
  std::vector<std::string> bootout = {"launchctl", "bootout", detail::service_target()};
  core::ProcResult r = run_command(bootout, kBootoutTimeout);
  if (std::string why = command_failure(bootout, kBootoutTimeout, r); !why.empty()) {
    status = "bootout exception: " + why;
  } else if (detail::exited_zero(r)) {
    status = "removed";
  } else {
    std::string err = core::to_lower_ascii(r.err);
    if (err.find("could not find") != std::string::npos ||
        err.find("no such") != std::string::npos) {
      status = "no-task";
    } else {
      status = detail::tool_detail(r, "bootout returned non-zero", 100);
    }
  }

  std::error_code ec;
  fs::path plist_path = core::_SUPERVISOR_PLIST_PATH;
  bool there = fs::exists(plist_path, ec);
  if (!ec && there) fs::remove(plist_path, ec);
  if (ec && status == "removed") status = "removed (plist unlink warning: " + ec.message() + ")";

  int killed = _kill_until_clean(opts.enumerate, opts.kill, opts.clean_kill_s);
  return {status, killed};
}

}  // namespace zv::supervisor
