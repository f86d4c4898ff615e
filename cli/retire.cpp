#include "cli/retire.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/device_meta.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/device_config.hpp"
#include "core/hostfacts.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/spinner.hpp"
#include "core/worker.hpp"
#include "core/text.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/launch_agent.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/process_age.hpp"
#include "supervisor/process_kill.hpp"
#include "supervisor/processes.hpp"
#include "supervisor/supervisor_status.hpp"
#include "supervisor/systemd_unit.hpp"

namespace zv::cli {

namespace {

using core::_c;

void line(const std::string& s) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void ok_line(const std::string& text) { line("  " + _c(core::_OK, "\u2713") + text); }
void warn_line(const std::string& text) { line("  " + _c(core::_WARN, "\u26a0") + text); }
void dim_line(const std::string& text) { line("  " + _c(core::_DIM, text)); }
void detail_line(const std::string& text) { line("       " + text); }

std::string field(const Record& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key) || !meta[key].is_string()) return "";
  return meta[key].get<std::string>();
}

std::string plural(int n, const char* ending) { return n == 1 ? "" : ending; }

supervisor::ProcList others(const supervisor::ProcList& all, pid_t self) {
  supervisor::ProcList out;
  for (const auto& p : all)
    if (p.pid != self) out.push_back(p);
  return out;
}

void closing_flourish() {
  core::_print_with_flourish("  " + _c(core::_BOLD + core::_RED, "  Silence.") + "  " +
                                 _c(core::_DIM, "No research process remains."),
                             core::_DIM + core::_RED, 0.5);
}

void closing_next() {
  core::_render_next_actions({{std::string(core::_CHECKOUT_INVOCATION) + " --resurrect", "re-enable On Startup"}});
}

void sync_flag() {
  core::_setup_step(3, 3, "Firestore sync");
  if (supervisor::_write_supervised_flag(false))
    ok_line("  Synced to the Zelvane app");
  else
    warn_line("  Could not sync to the Zelvane app (On Startup is off all the same)");
}

// True when the unit or agent is gone (or was never there).
bool posix_sequence(const std::string& plat) {
  core::_setup_step(1, 3, "Unbinding schedule");
  supervisor::DisarmResult r = core::with_spinner("Unbinding supervisor & stopping backend", [&] {
    return plat == "Darwin" ? supervisor::_disarm_supervisor_macos() : supervisor::_disarm_supervisor_linux();
  });
  const bool mac = plat == "Darwin";
  if (r.status == "removed") {
    ok_line(mac ? "  LaunchAgent removed (" + std::string(core::_SUPERVISOR_PLIST_LABEL) + ")"
                : "  systemd user unit removed (" + std::string(core::_SUPERVISOR_UNIT_NAME) + ")");
  } else if (r.status == "no-task") {
    dim_line(mac ? "     Nothing bound \u2014 LaunchAgent was not installed."
                 : "     Nothing bound \u2014 systemd unit was not installed.");
  } else {
    warn_line((mac ? "  bootout returned: " : "  systemctl disable returned: ") + r.status);
  }
  // Off when the service manager removed it, or when its file is gone all the same.
  std::error_code ec;
  const bool removed = r.status == "removed" || r.status == "no-task" ||
                       !std::filesystem::exists(mac ? core::_SUPERVISOR_PLIST_PATH : core::_SUPERVISOR_UNIT_PATH, ec);
  core::_setup_step(2, 3, "Stopping backend");
  if (r.killed)
    ok_line("  Stopped " + std::to_string(r.killed) + " process" + plural(r.killed, "es"));
  else
    dim_line("     No daemon-loop / --serve processes were running.");
  sync_flag();
  line("");
  closing_flourish();
  if (!removed) {
    line("");
    warn_line(mac ? "  On Startup is still on: the LaunchAgent could not be removed \u2014 re-run --retire."
                  : "  On Startup is still on: the systemd unit could not be removed \u2014 re-run --retire.");
  }
  closing_next();
  return removed;
}

// True when the task is gone (or was never there) and no daemon or worker is left.
bool windows_sequence(pid_t self) {
  core::_setup_step(1, 3, "Unbinding schedule");
  const std::vector<std::string> argv = {"schtasks", "/Delete", "/TN", std::string(core::_SUPERVISOR_TASK_NAME), "/F"};
  const auto timeout = std::chrono::seconds(30);
  core::ProcResult r = core::with_spinner("Removing Scheduled Task", [&] { return supervisor::run_command(argv, timeout); });
  if (!supervisor::command_finished(r)) {
    warn_line("  Failed to run schtasks: " + supervisor::command_failure(argv, timeout, r));
    return false;
  }
  const bool not_installed =
      r.exit_code != 0 && (r.out + r.err).find("ERROR: The system cannot find the file specified.") != std::string::npos;
  const bool removed = r.exit_code == 0 || not_installed;
  if (r.exit_code == 0) {
    ok_line("  Scheduled Task removed (" + std::string(core::_SUPERVISOR_TASK_NAME) + ")");
  } else if (not_installed) {
    dim_line("     Nothing bound \u2014 task was not installed.");
  } else {
    warn_line("  schtasks returned non-zero status.");
    const std::string err = core::strip(r.err);
    if (!err.empty()) {
      dim_line("     stderr:");
      for (const auto& l : core::splitlines(err)) detail_line(l);
    }
  }

  core::_setup_step(2, 3, "Stopping backend");
  int killed_daemon_total = 0;
  int killed_serve_total = 0;
  const double deadline = supervisor::blocking_now() + 8.0;
  supervisor::ProcList last_survivors;
  core::with_spinner("Stopping backend \u2014 waiting for processes to exit", [&] {
    while (true) {
      supervisor::ProcList listed = others(supervisor::_enumerate_research_py_procs(), self);
      std::vector<pid_t> daemons, workers;
      for (const auto& p : listed) {
        if (p.role == "daemon-loop") daemons.push_back(p.pid);
        if (p.role == "serve") workers.push_back(p.pid);
      }
      if (daemons.empty() && workers.empty()) {
        last_survivors = listed;
        return;
      }
      killed_daemon_total += supervisor::_kill_pids(daemons);
      killed_serve_total += supervisor::_kill_pids(workers);
      if (supervisor::blocking_now() >= deadline) {
        last_survivors = others(supervisor::_enumerate_research_py_procs(), self);
        return;
      }
      supervisor::blocking_sleep(0.5);
    }
  });
  std::vector<supervisor::ProcRecord> other_procs, stragglers;
  for (const auto& p : last_survivors) {
    if (p.role == "other") other_procs.push_back(p);
    else stragglers.push_back(p);
  }
  if (killed_daemon_total)
    ok_line("  Stopped " + std::to_string(killed_daemon_total) + " daemon-loop process" +
            plural(killed_daemon_total, "es"));
  else
    dim_line("     No daemon-loop processes were running.");
  if (killed_serve_total)
    ok_line("  Stopped " + std::to_string(killed_serve_total) + " --serve process" + plural(killed_serve_total, "es"));
  else
    dim_line("     No --serve processes were running.");

  if (!other_procs.empty()) {
    const int n = static_cast<int>(other_procs.size());
    dim_line("     Preserved " + std::to_string(n) + " manual run" + plural(n, "s") + " (not touched by --retire):");
    for (int i = 0; i < n && i < 3; ++i) {
      const auto& p = other_procs[static_cast<size_t>(i)];
      std::optional<double> age = supervisor::_proc_age_seconds(p.pid);
      detail_line(_c(core::_DIM, "PID " + std::to_string(p.pid) + "  age " + _manual_run_age(age.value_or(0), age.has_value()) +
                                     "  research" + _manual_run_excerpt(p.cmdline)));
    }
    if (n > 3) detail_line(_c(core::_DIM, "... and " + std::to_string(n - 3) + " more"));
    detail_line(_c(core::_DIM, "Stop manually with: " + core::_kill_pid_hint()));
  }

  sync_flag();
  line("");
  if (!stragglers.empty()) {
    warn_line("  " + std::to_string(stragglers.size()) + " related process(es) would not terminate:");
    for (const auto& s : stragglers)
      detail_line(_c(core::_BOLD, "PID " + std::to_string(s.pid)) + "  (" + s.role + ")");
    dim_line("       Kill them from " + core::_process_manager_label() + " or re-run --retire.");
  } else {
    closing_flourish();
  }
  closing_next();
  return removed && stragglers.empty();
}

}  // namespace

std::string _manual_run_excerpt(std::string_view cmdline) {
  std::string rest(cmdline);
  if (auto at = rest.find(core::_LAUNCHER_FILE_NAME); at != std::string::npos)
    rest = rest.substr(at + core::_LAUNCHER_FILE_NAME.size());
  // A key given on the command line is never shown.
  std::string out;
  size_t i = 0;
  bool hide_next = false;
  while (i < rest.size()) {
    if (rest[i] == ' ' || rest[i] == '\t') {
      out += rest[i++];
      continue;
    }
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
    std::string word = rest.substr(i, j - i);
    if (hide_next) {
      word = "***";
      hide_next = false;
    } else if (word == "--api-key" || word == "-k") {
      hide_next = true;
    } else if (word.rfind("--api-key=", 0) == 0) {
      word = "--api-key=***";
    }
    out += word;
    i = j;
  }
  return core::cut_chars(out, 60);
}

std::string _manual_run_age(double age_s, bool known) {
  if (!known || age_s == 0) return "?";
  if (age_s >= 3600) return std::to_string(static_cast<long long>(age_s / 3600)) + "h";
  return std::to_string(static_cast<long long>(age_s / 60)) + "m";
}

bool run_retire() {
  core::_branded_header("requiescat", core::_BOLD + core::_RED, "let the loop rest");
  const std::string plat = core::_supervisor_platform();
  if (plat != "Windows" && plat != "Darwin" && plat != "Linux") {
    line("");
    warn_line(" Only Windows / macOS / Linux desktop is supported.");
    return false;
  }
  const std::optional<std::string> uid = core::load_paired_uid();
  const std::optional<std::string> device_id = core::load_device_id();
  const Record meta = core::with_spinner("Reading device info", [] { return cloud::_fetch_device_meta_rest(); });

  std::string device_name = field(meta, "name");
  if (device_name.empty()) device_name = field(meta, "hostname");
  if (device_name.empty()) device_name = device_id.value_or("");
  if (device_name.empty()) device_name = "(not paired)";
  const std::string display = field(meta, "ownerDisplayName");
  const std::string email = field(meta, "ownerEmail");
  std::string paired_email;
  if (!display.empty() && !email.empty())
    paired_email = display + "  (" + email + ")";
  else if (!email.empty())
    paired_email = email;
  else if (uid && !uid->empty())
    paired_email = core::cut_chars(*uid, 8) + "\u2026";
  else
    paired_email = "(not paired)";
  const bool currently_supervised = supervisor::_detect_supervised();

  core::ContextRows rows = {{"Device", _c(core::_BOLD, device_name)},
                            {"Paired to", _c(core::_BOLD, paired_email)},
                            {"On Startup", core::_zavuz_rune(currently_supervised, "nothing-to-undo")}};
  if (std::string power = core::_battery_state(); !power.empty()) rows.push_back({"Power", _c(core::_DIM, power)});
  core::_render_context_strip(rows);

  const pid_t self = ::getpid();
  bool running_now = false;
  for (const auto& p : others(supervisor::_enumerate_research_py_procs(), self))
    if (p.role == "daemon-loop" || p.role == "serve") running_now = true;
  if (!currently_supervised && !running_now) {
    line("");
    dim_line("Nothing to retire \u2014 On Startup is already off and no backend is running.");
    core::_render_next_actions({{std::string(core::_CHECKOUT_INVOCATION) + " --resurrect", "enable On Startup"}});
    return true;
  }
  if (plat == "Windows") return windows_sequence(self);
  return posix_sequence(plat);
}

}  // namespace zv::cli
