#include "supervisor/systemd_unit.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/env_file.hpp"
#include "supervisor/processes.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;
using core::log;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kReloadTimeout = 10s;
constexpr std::chrono::milliseconds kImportTimeout = 10s;
constexpr std::chrono::milliseconds kEnableTimeout = 15s;
constexpr std::chrono::milliseconds kDisableTimeout = 15s;
constexpr std::chrono::milliseconds kLingerTimeout = 5s;

constexpr std::array<const char*, 4> kGraphicalVars = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                       "XDG_RUNTIME_DIR"};

std::string unit_name() { return std::string(core::_SUPERVISOR_UNIT_NAME); }

// Specifiers: "%" is the only character systemd expands in every value.
std::string specifier_escaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One double-quoted item: specifiers escaped, "\" and "\"" backslash-escaped and, in a
// command's arguments, "$" doubled so it is never taken for a variable (the command's own path
// is not expanded: there "$" stays as it is).
std::string quoted(std::string_view v, bool is_argument) {
  std::string out = "\"";
  for (char c : specifier_escaped(v)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '$' && is_argument) out += '$';
    out += c;
  }
  return out + "\"";
}

void check_value(std::string_view what, std::string_view value) {
  if (detail::control_char_in(value)) {
    throw std::invalid_argument(detail::control_char_reason(what, value));
  }
}

// The unit's log folder, `logs` in the stable program folder. In an installed copy it is a link
// into the data folder that every version shares, as `queues` is (zv-apps makes it; a version
// that an earlier zv-apps installed gets it here), so the logs outlive every upgrade.
void prepare_log_dir(const fs::path& log_dir) {
  std::error_code ec;
  if (fs::is_directory(log_dir, ec)) return;
  try {
    if (fs::is_symlink(log_dir, ec)) {
      // It leads nowhere: the shared folder was removed.
      fs::path target = fs::read_symlink(log_dir);
      if (target.is_relative()) target = log_dir.parent_path() / target;
      fs::create_directories(target);
      return;
    }
    if (auto apps = core::_installed_apps_dir()) {
      const fs::path shared = *apps / ".zelvane-data" / "logs";
      fs::create_directories(shared);
      fs::create_symlink(shared, log_dir);
      return;
    }
    fs::create_directory(log_dir);
  } catch (const fs::filesystem_error&) {
    // Made meanwhile by another process: nothing is missing.
    if (!fs::is_directory(log_dir, ec)) throw;
  }
}

// What this installation writes into the unit, with the given graphical-session variables.
detail::UnitInputs unit_inputs(std::vector<std::pair<std::string, std::string>> graphical) {
  const fs::path module_dir = core::_stable_program_dir();
  detail::UnitInputs in;
  in.module_dir = module_dir.string();
  in.launcher = core::_launcher_path();
  in.env_file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  in.graphical = std::move(graphical);
  in.path_value = _supervisor_path_value();
  in.log_dir = (module_dir / "logs").string();
  return in;
}

}  // namespace

namespace detail {

std::string unit_content(const UnitInputs& in) {
  check_value("module folder", in.module_dir);
  check_value("launcher path", in.launcher);
  check_value("env file path", in.env_file);
  check_value("PATH", in.path_value);
  check_value("log folder", in.log_dir);
  // systemd runs no program whose path holds a quote or a backslash.
  if (in.launcher.find_first_of("\"'\\") != std::string::npos) {
    throw std::invalid_argument(
        "launcher path holds a quote or a backslash, which systemd does not run: " +
        core::quoted_form(in.launcher));
  }
  // A value that ends in a backslash would carry the directive on into the next line.
  if (!in.module_dir.empty() && in.module_dir.back() == '\\') {
    throw std::invalid_argument("module folder ends in a backslash: " + in.module_dir);
  }
  std::string env_lines = "Environment=" + quoted("PATH=" + in.path_value, false) + "\n";
  for (const auto& [name, value] : in.graphical) {
    check_value(name, value);
    env_lines += "Environment=" + quoted(name + "=" + value, false) + "\n";
  }
  std::string log_dir = specifier_escaped(in.log_dir);
  return "[Unit]\n"
         "Description=VX Zelvane Backend Supervisor\n"
         "After=network-online.target graphical-session.target\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=120\n"
         "StartLimitBurst=10\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "WorkingDirectory=" +
         specifier_escaped(in.module_dir) + "\n" + "ExecStart=" + quoted(in.launcher, false) +
         " --daemon-loop --env-file " + quoted(in.env_file, true) + "\n" +
         "Restart=always\n"
         "RestartSec=10\n" +
         env_lines +
         "PassEnvironment=DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR\n"
         "\n"
         "StandardOutput=append:" +
         log_dir + "/supervisor.out.log\n" + "StandardError=append:" + log_dir +
         "/supervisor.err.log\n" +
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::vector<std::pair<std::string, std::string>> unit_graphical_vars(std::string_view unit_text) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& raw : core::splitlines(unit_text)) {
    std::string_view l = raw;
    constexpr std::string_view kHead = "Environment=\"";
    if (!l.starts_with(kHead) || l.size() < kHead.size() + 1 || l.back() != '"') continue;
    l = l.substr(kHead.size(), l.size() - kHead.size() - 1);
    // The reverse of the writer's quoting: backslash escapes, then "%%".
    std::string unescaped;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\' && i + 1 < l.size()) ++i;
      unescaped += l[i];
    }
    std::string value;
    for (size_t i = 0; i < unescaped.size(); ++i) {
      value += unescaped[i];
      if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
    }
    const size_t eq = value.find('=');
    if (eq == std::string::npos) continue;
    found.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : kGraphicalVars) {
    for (const auto& [n, v] : found) {
      if (n == name && !control_char_in(v)) {
        out.emplace_back(n, v);
        break;
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> captured_graphical_vars() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : kGraphicalVars) {
    const char* raw = std::getenv(name);
    std::string value = core::strip(raw ? raw : "");
    if (value.empty()) continue;
    if (control_char_in(value)) {
      log(fmt::format("[supervisor-linux] {} holds a control character \u2014 left out of the unit",
                      name),
          "WARN");
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace detail

std::string _check_linger_status() {
  try {
    const char* user = std::getenv("USER");
    std::string name = user ? user : "";
    if (name.empty()) {
      const char* logname = std::getenv("LOGNAME");
      name = logname ? logname : "";
    }
    if (name.empty()) return "unknown";
    core::ProcResult r =
        run_command({"loginctl", "show-user", name, "--property=Linger"}, kLingerTimeout);
    if (!detail::exited_zero(r)) return "unknown";
    std::string out = core::to_lower_ascii(core::strip(r.out));
    if (out.find("linger=yes") != std::string::npos) return "yes";
    if (out.find("linger=no") != std::string::npos) return "no";
  } catch (...) {
  }
  return "unknown";
}

ArmResult _arm_supervisor_linux(const ServiceOptions& options) {
  if (effective_uid() == 0) {
    return {false, std::nullopt,
            "refuse: do not run under sudo (user unit must be in your own home)", 0};
  }
  ServiceOptions opts = detail::posix_ops(options);
  _seed_env_file_if_missing();
  if (_check_linger_status() == "no") {
    log("[supervisor-linux] loginctl Linger=no for this user. Run `sudo loginctl enable-linger "
        "$USER` so daemon-loop survives logout.",
        "WARN");
  }

  fs::path unit_path = core::_SUPERVISOR_UNIT_PATH;
  detail::UnitInputs in;
  std::string content;
  try {
    in = unit_inputs(detail::captured_graphical_vars());
    prepare_log_dir(in.log_dir);
    fs::create_directories(unit_path.parent_path());
  } catch (const std::exception& e) {
    return {false, std::nullopt, std::string("could not create dirs: ") + e.what(), 0};
  }
  try {
    if (in.graphical.empty()) {
      log("[supervisor-linux] no DISPLAY in the calling shell \u2014 unit will rely on "
          "PassEnvironment only. If browser launch fails post-reboot, re-run --resurrect from a "
          "graphical-session terminal so DISPLAY is captured.",
          "WARN");
    }
    content = detail::unit_content(in);
    core::write_file_atomic(unit_path, content);
  } catch (const std::invalid_argument& e) {
    return {false, std::nullopt, std::string("unit write failed: ") + e.what(), 0};
  } catch (const std::system_error& e) {
    return {false, std::nullopt, std::string("unit write failed: ") + e.what(), 0};
  }

  run_command({"systemctl", "--user", "daemon-reload"}, kReloadTimeout);

  if (!in.graphical.empty()) {
    std::vector<std::string> argv = {"systemctl", "--user", "import-environment"};
    for (const auto& [name, value] : in.graphical) argv.push_back(name);
    core::ProcResult r = run_command(argv, kImportTimeout);
    if (std::string why = command_failure(argv, kImportTimeout, r); !why.empty()) {
      log("[supervisor-linux] import-environment failed (non-fatal): " + why, "WARN");
    }
  }

  // The workers that run now: hand-started ones hold the port, and the running daemon's read the
  // env file before this call wrote into it. A worker the start below makes is not among them.
  std::vector<pid_t> serve;
  std::set<pid_t> daemons;
  for (const ProcRecord& p : opts.enumerate()) {
    if (p.role == "serve") serve.push_back(p.pid);
    if (p.role == "daemon-loop") daemons.insert(p.pid);
  }
  // `enable --now` leaves an active unit as it runs; its daemon hands its workers the
  // environment it read at its own start, so a value written since reaches them only through a
  // restart of the unit.
  bool was_active = false;
  if (opts.restart_running) {
    core::ProcResult a = run_command({"systemctl", "--user", "is-active", unit_name()}, kReloadTimeout);
    was_active = detail::exited_zero(a) && core::strip(a.out) == "active";
  }

  std::vector<std::string> enable = {"systemctl", "--user", "enable", "--now", unit_name()};
  core::ProcResult r = run_command(enable, kEnableTimeout);
  if (std::string why = command_failure(enable, kEnableTimeout, r); !why.empty()) {
    return {false, std::nullopt, "systemctl exception: " + why, 0};
  }
  if (!detail::exited_zero(r)) {
    return {false, std::nullopt,
            "systemctl enable --now failed: " + detail::tool_detail(r, "", 120), 0};
  }
  if (was_active) {
    std::vector<std::string> restart = {"systemctl", "--user", "restart", unit_name()};
    core::ProcResult rr = run_command(restart, _UNIT_RESTART_TIMEOUT);
    if (std::string why = command_failure(restart, _UNIT_RESTART_TIMEOUT, rr); !why.empty()) {
      return {false, std::nullopt, "systemctl exception: " + why, 0};
    }
    if (!detail::exited_zero(rr)) {
      return {false, std::nullopt, "systemctl restart failed: " + detail::tool_detail(rr, "", 120), 0};
    }
    log("[supervisor-linux] unit restarted to read the settings written into " +
        core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string());
  }

  // Those a restart ended went with their daemon; the rest are stopped, a worker of the running
  // backend's daemon among them (the daemon, or the restarted unit, starts it again).
  std::vector<pid_t> left;
  int supervised = 0;
  if (!serve.empty()) {
    const ProcList now = opts.enumerate();
    for (pid_t pid : serve)
      for (const ProcRecord& p : now)
        if (p.pid == pid && p.role == "serve") {
          left.push_back(pid);
          const auto parent = detail::parent_pid(pid);
          if (parent && daemons.count(*parent)) ++supervised;
        }
  }
  int killed = left.empty() ? 0 : opts.kill(left);
  ArmResult result{true, std::nullopt, "", killed};
  result.killed_supervised = std::min(supervised, killed);
  result.restarted = was_active;
  result.daemon_pid = _wait_for_daemon_loop(opts.enumerate, opts.daemon_wait_s.value_or(5.0));
  if (!result.daemon_pid)
    result.info = fmt::format("daemon-loop did not appear within {}s", opts.daemon_wait_s.value_or(5.0));
  result.daemon_was_running = result.daemon_pid && !was_active && daemons.count(*result.daemon_pid);
  return result;
}

UnitRefresh _refresh_supervisor_unit_linux() {
  UnitRefresh r;
  const fs::path unit_path = core::_SUPERVISOR_UNIT_PATH;
  std::error_code ec;
  if (!fs::exists(unit_path, ec)) return r;
  try {
    const std::string before = core::read_file(unit_path).value_or("");
    // The session's variables stay those the unit was armed with: a restart may come from a
    // shell, or a background updater, that has none.
    detail::UnitInputs in = unit_inputs(detail::unit_graphical_vars(before));
    // Only the unit of this installation: one armed from another copy of the program (a
    // source checkout beside an installed copy) stays that copy's.
    const std::string exec_line = "\nExecStart=" + quoted(in.launcher, false) + " ";
    if (("\n" + before).find(exec_line) == std::string::npos) return r;
    prepare_log_dir(in.log_dir);
    const std::string content = detail::unit_content(in);
    if (content == before) return r;
    core::write_file_atomic(unit_path, content);
    r.rewritten = true;
  } catch (const std::exception& e) {
    r.error = std::string("unit rewrite failed: ") + e.what();
    log("[supervisor-linux] " + r.error, "WARN");
    return r;
  }
  run_command({"systemctl", "--user", "daemon-reload"}, kReloadTimeout);
  // A unit that failed on the folders it named has used up its start limit.
  run_command({"systemctl", "--user", "reset-failed", unit_name()}, kReloadTimeout);
  log("[supervisor-linux] unit rewritten for this installation (" + unit_path.string() + ")");
  return r;
}

DisarmResult _disarm_supervisor_linux(const ServiceOptions& options) {
  if (effective_uid() == 0) return {"refuse: do not run under sudo", 0};
  ServiceOptions opts = detail::posix_ops(options);

  std::string status;
  std::vector<std::string> disable = {"systemctl", "--user", "disable", "--now", unit_name()};
  core::ProcResult r = run_command(disable, kDisableTimeout);
  if (std::string why = command_failure(disable, kDisableTimeout, r); !why.empty()) {
    status = "systemctl exception: " + why;
  } else if (detail::exited_zero(r)) {
    status = "removed";
  } else {
    std::string both = core::to_lower_ascii(r.err + r.out);
    if (both.find("does not exist") != std::string::npos ||
        both.find("no such file") != std::string::npos ||
        both.find("not loaded") != std::string::npos) {
      status = "no-task";
    } else {
      status = detail::tool_detail(r, "systemctl returned non-zero", 100);
    }
  }

  std::error_code ec;
  fs::path unit_path = core::_SUPERVISOR_UNIT_PATH;
  bool there = fs::exists(unit_path, ec);
  if (!ec && there) fs::remove(unit_path, ec);
  if (ec && status == "removed") status = "removed (unit unlink warning: " + ec.message() + ")";

  run_command({"systemctl", "--user", "daemon-reload"}, kReloadTimeout);
  int killed = _kill_until_clean(opts.enumerate, opts.kill, opts.clean_kill_s);
  return {status, killed};
}

}  // namespace zv::supervisor
