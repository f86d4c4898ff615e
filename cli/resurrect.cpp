#include "cli/resurrect.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/service_settings.hpp"
#include "cloud/device_meta.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/device_config.hpp"
#include "core/hostfacts.hpp"
#include "core/interrupt.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/env_file.hpp"
#include "supervisor/launch_agent.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/ports.hpp"
#include "supervisor/process_kill.hpp"
#include "supervisor/processes.hpp"
#include "supervisor/service_common.hpp"
#include "supervisor/windows_task.hpp"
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
void ok_line(const std::string& msg) { line("  " + _c(core::_OK, "\u2713") + msg); }
void warn_line(const std::string& msg) { line("  " + _c(core::_WARN, "\u26a0") + msg); }
void dim_line(const std::string& msg) { line("  " + _c(core::_DIM, msg)); }

std::string text_field(const Record& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key) || !meta[key].is_string()) return {};
  return meta[key].get<std::string>();
}

std::string first_chars(const std::string& s, size_t n) {
  // Whole UTF-8 characters.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

// How long the wait for a worker that reached the store lasts once the API answers.
constexpr double kStoreWaitS = 60.0;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The device context strip and the pairing check; false when the machine is not paired.
// `pair_command` is the command the not-paired hint tells the user to run.
bool device_context(const std::string& pair_command = core::_PROG + " --pair") {
  std::optional<std::string> paired_uid = core::load_paired_uid();
  std::optional<std::string> device_id = core::load_device_id();
  Record meta = core::with_spinner("Reading device info", [] { return cloud::_fetch_device_meta_rest(); });
  std::string device_name;
  for (const std::string& cand : {text_field(meta, "name"), text_field(meta, "hostname"),
                                  device_id.value_or(""), std::string("(not paired)")}) {
    if (!cand.empty()) {
      device_name = cand;
      break;
    }
  }
  std::string owner_display = text_field(meta, "ownerDisplayName");
  std::string owner_email = text_field(meta, "ownerEmail");
  std::string paired_email;
  if (!owner_display.empty() && !owner_email.empty()) {
    paired_email = owner_display + "  (" + owner_email + ")";
  } else if (!owner_email.empty()) {
    paired_email = owner_email;
  } else if (paired_uid && !paired_uid->empty()) {
    paired_email = first_chars(*paired_uid, 8) + "\u2026";
  } else {
    paired_email = "(not paired)";
  }
  bool supervised = supervisor::_detect_supervised();
  core::ContextRows rows = {{"Device", _c(core::_BOLD, device_name)},
                            {"Paired to", _c(core::_BOLD, paired_email)},
                            {"On Startup", core::_zavuz_rune(supervised, "on")}};
  std::string bat = core::_battery_state();
  if (!bat.empty()) rows.emplace_back("Power", _c(core::_DIM, bat));
  core::_render_context_strip(rows);

  core::_setup_step(1, 4, "Pre-flight");
  if (!paired_uid || paired_uid->empty()) {
    warn_line(" Device not paired yet.");
    line("  " + _c(core::_DIM, "     Run") + " " +
         _c(core::_BOLD, pair_command) + " " +
         _c(core::_DIM, "first, then retry --resurrect."));
    return false;
  }
  ok_line("  Pairing complete on this machine");
  return true;
}

// The settings a store client needs that the answering worker says it runs without: none when
// it holds them, or when it does not say (an older worker).
std::vector<std::string> lacked_by(const core::LocalHealth& h) {
  std::vector<std::string> out;
  if (!h.account_settings) return out;
  const auto& settings = outside::auth::v2_flow::auth_settings();
  for (const auto* s : {&settings[0], &settings[1]})
    if (std::find(h.account_settings->begin(), h.account_settings->end(), s->name) == h.account_settings->end())
      out.push_back(s->name);
  return out;
}

// "Port 8000 is held by python3 (PID 912), another program: stop it and the backend serves".
std::string port_held_line(const std::vector<supervisor::PortHolder>& holders) {
  std::string names;
  for (size_t i = 0; i < holders.size(); ++i) names += (i ? " and " : "") + supervisor::_holder_text(holders[i]);
  return "Port " + std::to_string(supervisor::kFirstWorkerPort) + " is held by " + names +
         ", another program: stop it and the backend serves";
}

// The readiness wait: at most 24 probes of port 8000, each after 1.5 s, for this home's API to
// answer; then, at most 60 s more, for a worker that reached the store (a heartbeat in the
// health answer). Only an answer of this home's worker counts, and none of a worker in `stale`
// (one that ran before the settings were written, with the values it read at its start). A
// worker that says it runs without a setting the store needs never reaches it (it reads them
// at its start only), so its answer ends the wait at once. The success line is printed only
// then. True when such a worker reached the store.
bool wait_for_backend(const std::set<long long>& stale = {}) {
  auto fresh = [&](const core::LocalHealth& h) { return h.ours() && !stale.count(h.pid); };
  auto cannot_reach = [&](const core::LocalHealth& h) { return fresh(h) && !lacked_by(h).empty(); };
  core::LocalHealth health;
  core::with_spinner("Waiting for API", [&] {
    for (int i = 0; i < 24; ++i) {
      if (!supervisor::blocking_sleep(1.5)) throw core::KeyboardInterrupt{};
      health = core::_local_api_health_answer();
      if (fresh(health)) break;
    }
  });
  if (!fresh(health)) {
    // A program that is not this installation's worker holds the worker's address: the daemon
    // leaves it running and its worker waits for the port, so no wait here would see it serve.
    const std::vector<supervisor::PortHolder> others = supervisor::_foreign_port_holders(supervisor::kFirstWorkerPort);
    // A worker of another installation speaks for itself (its pid and home in its answer).
    const bool other_installation = health.ok && !health.ours() && health.pid > 0 && !health.home.empty();
    if (!others.empty() && !other_installation) {
      warn_line("  " + port_held_line(others));
      dim_line("     The supervisor never ends another program; worker 1 starts serving within about 20 s of "
               "its end.");
      return false;
    }
  }
  if (health.ok && !health.ours()) {
    warn_line("  Port 8000 answers for a worker of another installation (PID " + std::to_string(health.pid) +
              ") \u2014 not this backend.");
    dim_line("     Stop that worker (another user or home folder runs it), then re-run --resurrect.");
    return false;
  }
  if (!health.ok) {
    warn_line("  API still warming up: " + health.detail);
    dim_line("     A compiled multi-worker start can take a bit \u2014 it should come online "
             "shortly. Check the app, or curl localhost:8000/api/health.");
    return false;
  }
  if ((!fresh(health) || health.last_heartbeat_at <= 0) && !cannot_reach(health)) {
    core::with_spinner("Waiting for the backend to reach Firestore", [&] {
      const double deadline = supervisor::blocking_now() + kStoreWaitS;
      for (int i = 0; i < kStoreWaitS / 1.5 && supervisor::blocking_now() < deadline; ++i) {
        if (!supervisor::blocking_sleep(1.5)) throw core::KeyboardInterrupt{};
        core::LocalHealth again = core::_local_api_health_answer();
        if (fresh(again)) health = again;
        if (fresh(health) && (health.last_heartbeat_at > 0 || cannot_reach(health))) break;
      }
    });
  }
  if (!fresh(health) || health.last_heartbeat_at <= 0) {
    // The worker's own word where it gives it; else what its start and the file gave it.
    const std::vector<std::string> lacking =
        fresh(health) && health.account_settings ? lacked_by(health) : _backend_missing_settings();
    if (!lacking.empty()) {
      // No client can be made without them: the network has nothing to do with it. The backend
      // reads the file at its start, so putting them there is not all.
      warn_line("  The API answers, but the backend has not reached Firestore: it runs without " +
                _joined_names(lacking) + ", which it reads from " + core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string() +
                " at its start: put " + (lacking.size() == 1 ? "it" : "them") + " there, then run `" + core::_PROG +
                " --resurrect`.");
    } else {
      warn_line("  The API answers, but the backend has not reached Firestore within 60 s" +
                (health.down_reason.empty() || !fresh(health) ? std::string() : " (" + health.down_reason + ")") + ".");
    }
    line("  " + _c(core::_DIM, "     Run") + " " + _c(core::_BOLD, core::_PROG + " --doctor") + " " +
         _c(core::_DIM, "to check the settings it runs with."));
    return false;
  }
  ok_line("  API responding (" + health.detail + ")");
  return true;
}

// The app's switch shows what the device document says: claim the sync only when it landed.
void sync_flag() {
  if (supervisor::_write_supervised_flag(true)) {
    ok_line("  Synced to the Zelvane app");
  } else {
    warn_line("  Could not sync to the Zelvane app (On Startup is installed all the same)");
  }
}

void closing() {
  line("");
  core::_print_with_flourish("  " + _c(core::_BOLD + core::_BRIGHT, "  The supervisor holds watch.") +
                                 "  " + _c(core::_DIM, "--serve respawns on any exit."),
                             core::_BOLD + core::_ACCENT, 0.3);
  const std::string ci(core::_CHECKOUT_INVOCATION);
  core::_render_next_actions({{ci + " --retire", "disable On Startup"},
                              {ci + " agent connect", "drive Zelvane from chat (Hermes / OpenClaw)"}});
}

// The first of `paths` that the task's command line cannot carry (a double quote or a control
// character in it), or no value.
std::optional<std::string> unusable_path(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (p.find('"') != std::string::npos || supervisor::detail::control_char_in(p)) return p;
  return std::nullopt;
}

std::string pid_list(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out + "]";
}

// Step 4 on Windows: the daemon-loop started now, unless one already runs that has the
// settings. True when a worker reached the store at the end.
bool windows_handoff(const std::string& exe, bool settings_written) {
  const supervisor::ProcList procs = supervisor::_enumerate_research_py_procs();
  const pid_t self = ::getpid();
  std::optional<pid_t> daemon_pid;
  std::vector<pid_t> plain_serve, stale_daemons;
  size_t others = 0;
  std::set<pid_t> own;
  for (const auto& p : procs) {
    if (p.pid != self) own.insert(p.pid);
    if (p.role == "daemon-loop") {
      if (!daemon_pid) daemon_pid = p.pid;
      if (p.pid != self) stale_daemons.push_back(p.pid);
    } else if (p.role == "serve") {
      plain_serve.push_back(p.pid);
    } else {
      ++others;
    }
  }
  std::vector<std::string> bits;
  if (!stale_daemons.empty()) bits.push_back(std::to_string(stale_daemons.size()) + " stale daemon-loop");
  if (!plain_serve.empty()) bits.push_back(std::to_string(plain_serve.size()) + " stale --serve");
  if (others) bits.push_back(std::to_string(others) + " manual one-off run(s) preserved");
  if (!bits.empty()) {
    std::string joined;
    for (size_t i = 0; i < bits.size(); ++i) joined += (i ? ", " : "") + bits[i];
    dim_line("     Pre-flight: " + joined);
  }
  if (daemon_pid && settings_written) {
    // A running daemon read the env file at its start: it is started again to read what was
    // written into it now.
    const int killed = supervisor::_kill_pids(stale_daemons);
    dim_line("     Stopped the running daemon-loop (PID " + std::to_string(*daemon_pid) +
             ") to start it with the settings written now" + (killed == 0 ? " \u2014 it did not stop" : "") + ".");
    if (killed != 0) daemon_pid.reset();
  }
  if (daemon_pid) {
    ok_line("  Backend already running (PID " + std::to_string(*daemon_pid) + ") \u2014 nothing to spawn");
    // A daemon that did not stop keeps workers with what it read before the write: none of
    // theirs speaks for the settings written now.
    const std::set<long long> stale = settings_written ? std::set<long long>(plain_serve.begin(), plain_serve.end())
                                                       : std::set<long long>{};
    const bool reached = wait_for_backend(stale);
    closing();
    return reached;
  }
  // The workers that ran before this start are stopped: an answer of theirs is not the new one's.
  const std::set<long long> stale(plain_serve.begin(), plain_serve.end());
  if (!plain_serve.empty()) {
    const int killed = supervisor::_kill_pids(plain_serve);
    dim_line("     Stopped " + std::to_string(killed) + " running --serve process" + (killed == 1 ? "" : "es") +
             " to free port 8000.");
  }
  // Only the program's own listeners are stopped; another program on the port is the user's.
  std::vector<pid_t> ours;
  for (pid_t pid : supervisor::_port_listeners(8000)) {
    if (pid == self) continue;
    if (own.count(pid)) {
      ours.push_back(pid);
    } else {
      warn_line("  Port 8000 is held by PID " + std::to_string(pid) + ", not a backend process \u2014 left running.");
    }
  }
  if (!ours.empty()) {
    supervisor::_kill_pids(ours);
    dim_line("     Cleared port 8000 (killed PID(s): " + pid_list(ours) + ")");
  }

  core::ProcOptions po;
  po.out = po.err = core::Stdio::Null;
  std::string error;
  if (!supervisor::detail::start_detached({exe, "--daemon-loop"}, po, &error)) {
    warn_line("  Could not start backend: " + (error.empty() ? std::string("the program did not start") : error));
    dim_line("     The scheduled task still fires at next login.");
    closing();
    return false;
  }
  std::optional<pid_t> spawned;
  core::with_spinner("Starting backend", [&] {
    const double deadline = supervisor::blocking_now() + 15.0;
    while (supervisor::blocking_now() < deadline) {
      if (!supervisor::blocking_sleep(0.5)) throw core::KeyboardInterrupt{};
      for (const auto& p : supervisor::_enumerate_research_py_procs()) {
        if (p.role == "daemon-loop") {
          spawned = p.pid;
          return;
        }
      }
    }
  });
  if (spawned) {
    ok_line("  Backend started (PID " + std::to_string(*spawned) + ", running in background)");
  } else {
    dim_line("  Backend launching in the background \u2014 checking the API directly\u2026");
  }
  const bool reached = wait_for_backend(stale);
  closing();
  return reached;
}

// The Windows road: the logon task, its respawn policy, the sync and the hand-off. True when
// the task is pinned and the backend runs.
bool windows_road() {
  using namespace std::chrono_literals;
  supervisor::_seed_env_file_if_missing();
  const std::string exe = core::_supervisor_interpreter_exe();
  const std::string env_file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  if (!device_context(std::string(core::_CHECKOUT_INVOCATION) + " --pair")) return false;
  core::_setup_step(2, 4, "Scheduling auto-start");
  // The task's command line cannot carry a double quote or a control character: pinning such
  // a path would run something else at every logon.
  if (auto bad = unusable_path({exe, env_file})) {
    warn_line("  Cannot pin the task: unusable path: " + *bad);
    return false;
  }
  const size_t gaps = _service_setting_gaps().size();
  for (const std::string& l : _hand_settings_to_service()) line(l);
  const bool settings_written = _service_setting_gaps().size() < gaps;
  const std::string task_run = "\"" + exe + "\" --daemon-loop --env-file \"" + env_file + "\"";
  const std::string task(core::_SUPERVISOR_TASK_NAME);
  const std::vector<std::string> cmd = {"schtasks", "/Create", "/TN", task,      "/TR", task_run,
                                        "/SC",      "ONLOGON", "/RL", "LIMITED", "/IT", "/F"};
  constexpr std::chrono::milliseconds kTimeout = 30s;
  core::ProcResult r = core::with_spinner("Pinning Scheduled Task", [&] { return supervisor::run_command(cmd, kTimeout); });
  if (std::string fail = supervisor::command_failure(cmd, kTimeout, r); !fail.empty()) {
    warn_line("  Failed to run schtasks: " + fail);
    return false;
  }
  if (!supervisor::detail::exited_zero(r)) {
    warn_line("  schtasks returned non-zero status.");
    const std::string err = core::strip(r.err);
    if (!err.empty()) {
      line("  " + _c(core::_DIM, "     stderr:"));
      size_t start = 0;
      for (;;) {
        size_t nl = err.find('\n', start);
        std::string piece = err.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        line("       " + piece);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    return false;
  }
  ok_line("  Scheduled Task pinned to login (" + task + ")");
  line("  " + _c(core::_DIM, "     Executes:") + " " + task_run);
  auto [policy_ok, policy_msg] =
      core::with_spinner("Applying respawn policy", [] { return supervisor::_apply_supervisor_respawn_policy(); });
  if (policy_ok) {
    ok_line("  Respawn policy applied (5-min repetition + restart-on-failure)");
  } else {
    warn_line("  Could not apply respawn policy: " + policy_msg);
    dim_line("     Backend still spawns at next login as a fallback.");
  }
  core::_setup_step(3, 4, "Firestore sync");
  sync_flag();
  core::_setup_step(4, 4, "Handoff");
  return windows_handoff(exe, settings_written);
}

// The macOS and Linux road, from the device context on. True when the unit or agent is
// installed and its daemon runs (or the API answers).
bool posix_road(const std::string& plat) {
  if (!device_context()) return false;
  supervisor::_seed_env_file_if_missing();
  core::_setup_step(2, 4, "Installing " + core::_supervisor_artifact_label());
  const bool linux_road = plat == "Linux";
  if (linux_road && core::_is_wsl()) {
    warn_line("  WSL detected \u2014 systemd-user units need `systemd=true` in /etc/wsl.conf [boot].");
    dim_line("     If unset: add it, run `wsl --shutdown` from PowerShell, then re-run --resurrect.");
  }
  if (linux_road && supervisor::_check_linger_status() == "no") {
    std::string user = env_or_empty("USER");
    if (user.empty()) user = env_or_empty("LOGNAME");
    if (user.empty()) user = "$USER";
    warn_line("  loginctl Linger=no \u2014 daemon-loop will die at logout.");
    line("  " + _c(core::_DIM, "     Run:") + " " + _c(core::_BOLD, "sudo loginctl enable-linger " + user));
    dim_line("     (continuing \u2014 supervisor still works while logged in)");
  }
  // The workers that run before the settings are handed on: none of them has what is written
  // now, so none of their answers is the backend's.
  std::set<long long> stale;
  for (const auto& p : supervisor::_enumerate_research_py_procs())
    if (p.role == "serve") stale.insert(p.pid);
  const size_t gaps = _service_setting_gaps().size();
  for (const std::string& l : _hand_settings_to_service()) line(l);
  // A running backend started again when it lacks what this command runs with: written into the
  // file now, or written there since its daemon started.
  supervisor::ServiceOptions opts;
  opts.restart_running = _service_setting_gaps().size() < gaps || !_running_backend_gaps().empty() ||
                         !_unread_file_settings().empty();
  supervisor::ArmResult arm = core::with_spinner("Installing & starting supervisor", [&] {
    return linux_road ? supervisor::_arm_supervisor_linux(opts) : supervisor::_arm_supervisor_macos();
  });
  if (!arm.installed_ok) {
    warn_line(std::string(linux_road ? "  systemctl install failed: " : "  launchd install failed: ") +
              arm.info);
    return false;
  }
  if (linux_road) {
    ok_line("  systemd user unit installed (" + std::string(core::_SUPERVISOR_UNIT_NAME) + ")");
  } else {
    ok_line("  LaunchAgent installed (" + std::string(core::_SUPERVISOR_PLIST_LABEL) + ")");
  }
  // A worker of the running backend was stopped for its daemon (or the restarted unit) to start
  // it again; only the others were stale.
  const int stale_stopped = arm.killed_serve - arm.killed_supervised;
  if (stale_stopped != 0) {
    dim_line("     Stopped " + std::to_string(stale_stopped) + " stale --serve process" +
             (stale_stopped == 1 ? "" : "es") + ".");
  }
  if (arm.killed_supervised != 0 && !arm.restarted) {
    dim_line("     Restarted " + std::to_string(arm.killed_supervised) + " worker" +
             (arm.killed_supervised == 1 ? "" : "s") + " of the running backend.");
  }
  core::_setup_step(3, 4, "Firestore sync");
  sync_flag();
  core::_setup_step(4, 4, "Handoff");
  const std::string kind = linux_road ? "systemd" : "launchd";
  const std::string retry = linux_road ? "Restart=always" : "KeepAlive=true";
  if (arm.daemon_pid && arm.daemon_was_running) {
    ok_line("  Backend already running (PID " + std::to_string(*arm.daemon_pid) + ", supervised by " + kind + ")");
  } else if (arm.daemon_pid && arm.restarted) {
    ok_line("  Backend restarted (PID " + std::to_string(*arm.daemon_pid) + ", supervised by " + kind +
            ") to read " + core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string());
  } else if (arm.daemon_pid) {
    ok_line("  Backend started (PID " + std::to_string(*arm.daemon_pid) + ", supervised by " + kind + ")");
  } else {
    warn_line("  " + (arm.info.empty() ? std::string("daemon-loop did not appear within 5s") : arm.info) +
              " \u2014 " + kind + " will retry (" + retry + ").");
  }
  const bool reached = wait_for_backend(stale);
  closing();
  return reached;
}

}  // namespace

bool run_resurrect() {
  core::_branded_header("resurgam", core::_BOLD + core::_BRIGHT, "the backend rises");
  const std::string plat = core::_supervisor_platform();
  if (plat != "Windows" && plat != "Darwin" && plat != "Linux") {
    line("");
    warn_line(" Only Windows / macOS / Linux desktop is supported.");
    return false;
  }
  if (plat == "Windows") return windows_road();
  return posix_road(plat);
}

}  // namespace zv::cli
