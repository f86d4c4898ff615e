#include "cli/doctor.hpp"
#include "cli/service_settings.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

#include "cli/chrome_ready.hpp"
#include "cli/pair.hpp"
#include "cloud/connection.hpp"
#include "core/banner.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/media.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/proc.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/env_file.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/processes.hpp"
#include "supervisor/supervisor_status.hpp"
#include "supervisor/systemd_unit.hpp"

namespace zv::cli {

namespace {

namespace fs = std::filesystem;
using core::_c;
using namespace std::chrono_literals;

void line(const std::string& s) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void verdict(const std::string& glyph, const std::string& label, const std::string& detail) {
  line("  " + glyph + "  " + label + (detail.empty() ? "" : "  " + _c(core::_DIM, "\u00b7 " + detail)));
}

void section(const std::string& title) {
  line("  " + _c(core::_BOLD, title));
  line("  " + core::_rule("\u2500", core::_DIM, 58));
}

std::string cut80(const std::string& s) { return core::cut_chars(s, 80); }

// The block inside a spinner on a terminal; written to a file or a pipe, the report holds its
// verdict lines only.
template <class F>
auto spinning(std::string label, F&& block) {
  if (::isatty(STDOUT_FILENO) != 1) return block();
  return core::with_spinner(std::move(label), std::forward<F>(block));
}

const std::string kUnitRestartStep = "systemctl --user restart vxresearch-supervisor";

// Runs a repair: the fix line when it exited 0; else the manual step, ending with why.
void repair(DoctorReport& report, const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
            const std::string& fixed, const std::string& step) {
  core::ProcResult r = supervisor::run_command(argv, timeout);
  if (supervisor::command_finished(r) && r.exit_code == 0) {
    report._fix(fixed);
    return;
  }
  std::string why;
  if (!supervisor::command_finished(r)) {
    why = supervisor::command_failure(argv, timeout, r);
  } else {
    const std::string err = core::strip(r.err);
    why = err.empty() ? "exit " + std::to_string(r.exit_code) : cut80(err);
  }
  report.manual_actions.push_back(step + "  (was: " + why + ")");
  report.repair_failed = true;
}

// A restart of the unit as a repair: the fix line only once the backend runs again; a restart
// the service manager took whose start then failed is a failure with the mend as its step.
// Whether the backend runs again.
bool restart_repair(DoctorReport& report, const std::string& fixed) {
  const std::vector<std::string> argv = {"systemctl", "--user", "restart", std::string(core::_SUPERVISOR_UNIT_NAME)};
  core::ProcResult r = supervisor::run_command(argv, supervisor::_UNIT_RESTART_TIMEOUT);
  if (!supervisor::command_finished(r) || r.exit_code != 0) {
    std::string why;
    if (!supervisor::command_finished(r)) {
      why = supervisor::command_failure(argv, supervisor::_UNIT_RESTART_TIMEOUT, r);
    } else {
      const std::string err = core::strip(r.err);
      why = err.empty() ? "exit " + std::to_string(r.exit_code) : cut80(err);
    }
    report.manual_actions.push_back(kUnitRestartStep + "  (was: " + why + ")");
    report.repair_failed = true;
    return false;
  }
  const std::string down = supervisor::_backend_up_after_restart();
  if (down.empty()) {
    // The restarted backend read the env file at its start: the settings' own restart is done.
    auto& steps = report.manual_actions;
    const bool read = !report.restart_to_read.empty() &&
                      std::find(steps.begin(), steps.end(), report.restart_to_read) != steps.end();
    if (read) std::erase(steps, report.restart_to_read);
    report.restart_to_read.clear();
    report._fix(fixed + (read ? ", and its backend read " + core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string() : ""));
    return true;
  }
  report._fail("Backend did not start after the restart", down);
  report.manual_actions.push_back(core::_PROG + " --resurrect");
  report.repair_failed = true;
  return false;
}

// The folders a unit's text names for its working folder and its two logs ("%%" read as "%").
std::vector<fs::path> unit_folders(const std::string& text) {
  auto plain = [](std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      out += v[i];
      if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
    }
    return out;
  };
  std::vector<fs::path> folders;
  for (const std::string& l : core::splitlines(text)) {
    if (l.rfind("WorkingDirectory=", 0) == 0) folders.emplace_back(plain(l.substr(17)));
    for (std::string_view key : {"StandardOutput=append:", "StandardError=append:"}) {
      if (l.rfind(key, 0) == 0) folders.push_back(fs::path(plain(l.substr(key.size()))).parent_path());
    }
  }
  return folders;
}

std::string pair_step() { return "Run `" + core::_PROG + " --pair`"; }

// The settings the store's client is made of (PROJECT_ID, WEB_API_KEY) that this process lacks.
std::vector<std::string> client_settings_missing() {
  std::vector<std::string> unset;
  const auto& settings = outside::auth::v2_flow::auth_settings();
  for (const auto* s : {&settings[0], &settings[1]})
    if (core::strip(*s->value).empty()) unset.emplace_back(s->name);
  return unset;
}

// The command of ours a step runs ("zelvane --resurrect"): the step itself, or the first one it
// quotes; "" for a step that runs none.
std::string step_command(const std::string& step) {
  std::string rest = step;
  const std::string head = core::_PROG + " --";
  // "Run `zelvane --resurrect` ...", "Put ..., then run `zelvane --resurrect`": the first named.
  if (rest.rfind(head, 0) != 0) {
    const size_t quoted = rest.find("`" + head);
    if (quoted == std::string::npos) return {};
    rest = rest.substr(quoted + 1);
  }
  size_t end = head.size();
  while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '-')) ++end;
  return rest.substr(0, end);
}

// The steps in an order that works, each once: the settings first (pairing refuses a machine
// without them), then installing Chrome (pairing signs in through it and undoes itself without
// it), then pairing (no other command of ours works on an unpaired machine), then the rest in
// the order the checks found them; a command that several checks led to is listed at
// its first place, with the notes of the later ones.
std::vector<std::string> ordered_steps(const std::vector<std::string>& actions) {
  std::vector<std::string> steps;
  const std::string pair = core::_PROG + " --pair";
  auto take = [&](auto&& first) {
    for (const auto& a : actions)
      if (first(a) && std::find(steps.begin(), steps.end(), a) == steps.end()) steps.push_back(a);
  };
  take([](const std::string& a) { return a.rfind("Put ", 0) == 0; });
  take([](const std::string& a) { return a == _chrome_install_hint(); });
  take([&](const std::string& a) { return step_command(a) == pair; });
  for (const auto& a : actions) {
    if (std::find(steps.begin(), steps.end(), a) != steps.end()) continue;
    const std::string cmd = step_command(a);
    auto same = std::find_if(steps.begin(), steps.end(),
                             [&](const std::string& s) { return !cmd.empty() && step_command(s) == cmd; });
    if (same == steps.end()) {
      steps.push_back(a);
      continue;
    }
    // "zelvane --resurrect  (from a graphical-session terminal)": its note goes to the first.
    const size_t note = a.find("  (");
    if (note != std::string::npos && same->find(a.substr(note + 2)) == std::string::npos) *same += a.substr(note);
  }
  return steps;
}

// Whether a backend of this installation runs (a daemon-loop) or is armed (the service
// definition is installed): one that reads the env file only at its start.
bool backend_running_or_armed() {
  if (supervisor::_supervisor_installed()) return true;
  for (const auto& p : supervisor::_enumerate_research_py_procs())
    if (p.role == "daemon-loop") return true;
  return false;
}

// "A and B" for lacking settings, "another C" / "other C and D" for settings held otherwise.
std::string lacking_and_other(const std::vector<ServiceSettingGap>& gaps, const std::string& than) {
  std::vector<std::string> lacking, other;
  for (const auto& g : gaps) (g.differs ? other : lacking).push_back(g.name);
  std::string text;
  if (!lacking.empty()) text = "without " + _joined_names(lacking);
  if (!other.empty())
    text += (text.empty() ? "" : ", and ") + std::string("with ") + (other.size() == 1 ? "another " : "other ") +
            _joined_names(other) + " than " + than + " gives";
  return text;
}

// The account service's three settings, as pairing and the Firestore start-up read them (the
// env file loaded, the environment winning over it), and as the supervised backend sees them:
// its service definition passes the default env file alone, and a running worker has what that
// file gave its daemon at the daemon's start and what the file held at its own start.
void settings_check(DoctorReport& report) {
  const std::string file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  const std::string resurrect = "`" + core::_PROG + " --resurrect`";
  const std::vector<std::string> missing = _missing_pair_settings();
  // A backend that runs, or starts with the machine, reads them only at its start; on a
  // machine not paired yet the pairing (the next step) sets it up afresh.
  bool restart_after_put = false;
  if (!missing.empty()) {
    const std::string names = _joined_names(missing);
    report._fail("Account settings missing", names + (missing.size() == 1 ? " is" : " are") + " not set");
    const auto paired = core::load_paired_uid();
    restart_after_put = paired && !paired->empty() && backend_running_or_armed();
  }
  std::vector<std::string> absent, differing;
  for (const auto& gap : _service_setting_gaps()) (gap.differs ? differing : absent).push_back(gap.name);
  if (!absent.empty()) {
    report._warn("Account settings the backend does not see",
                 _joined_names(absent) + (absent.size() == 1 ? " is" : " are") +
                     " set only in the shell or another env file, not in " + file);
  }
  if (!differing.empty()) {
    report._warn("Account settings the backend sees otherwise",
                 file + " gives " + _joined_names(differing) + " another value than this shell");
  }
  auto named = [&](const std::string& name) {
    return std::find(absent.begin(), absent.end(), name) != absent.end() ||
           std::find(differing.begin(), differing.end(), name) != differing.end();
  };
  // The file may give what this shell has while the running worker still has what its daemon
  // read before: that worker is what the web app talks to. A name the file or the shell is
  // already named for above is not named twice; the rest have the file's value here.
  std::optional<pid_t> worker;
  std::vector<std::string> stale;
  for (const auto& gap : _running_backend_gaps(&worker))
    if (!named(gap.name)) stale.push_back(gap.name);
  if (!stale.empty()) {
    report._warn("Account settings the backend sees otherwise",
                 "the running backend (PID " + std::to_string(worker.value_or(0)) + ") runs with " +
                     (stale.size() == 1 ? "another " : "other ") + _joined_names(stale) + " than " + file +
                     " gives");
  }
  // What the running worker holds of what the file gives: its own answer when it gives one;
  // else inferred from the file changed after its start, since it read the file then only.
  std::optional<pid_t> reader;
  bool answered = false;
  WorkerAnswer reply = WorkerAnswer::not_asked;
  std::vector<ServiceSettingGap> unread;
  const auto gaps = _unread_file_settings(&reader, &answered, &reply);
  if (reply == WorkerAnswer::none && reader) report.unanswered_worker = *reader;
  for (const auto& gap : gaps)
    if (!named(gap.name) && std::find(stale.begin(), stale.end(), gap.name) == stale.end()) unread.push_back(gap);
  if (!unread.empty() && answered) {
    report._warn("Account settings the backend has not read",
                 "the running backend (PID " + std::to_string(reader.value_or(0)) + ") runs " +
                     lacking_and_other(unread, file) +
                     (std::all_of(unread.begin(), unread.end(), [](const auto& g) { return !g.differs; })
                          ? ", which " + file + " gives"
                          : std::string()));
  } else if (!unread.empty()) {
    report._warn("Account settings the backend may not have",
                 file + " changed after the running backend (PID " + std::to_string(reader.value_or(0)) +
                     ") started, which runs " + lacking_and_other(unread, "the file"));
  }
  // Each command once: putting what is missing comes first, and the command that follows it
  // also hands this shell's settings on; a backend that only has to start again to read the
  // file is started by any restart, one the doctor makes itself included.
  std::vector<std::string> hand_on = absent;
  hand_on.insert(hand_on.end(), differing.begin(), differing.end());
  if (!missing.empty()) {
    std::string step = "Put " + _joined_names(missing) + " in " + file +
                       " (one NAME=value a line, as scripts/vx-supervisor.env.example shows)";
    if (restart_after_put) {
      step += ", then run " + resurrect;
      if (!hand_on.empty()) step += " from this shell, which writes " + _joined_names(hand_on) + " there too";
    }
    report.manual_actions.push_back(step);
  }
  if (!hand_on.empty() && !restart_after_put) {
    report.manual_actions.push_back("Run " + resurrect + " (or `" + core::_PROG +
                                    " --restart`) from this shell: it writes " + _joined_names(hand_on) + " to " +
                                    file + " for the backend");
  } else if (hand_on.empty() && !restart_after_put && (!stale.empty() || !unread.empty())) {
    report.restart_to_read = "Run " + resurrect + " (or `" + core::_PROG +
                             " --restart`) from this shell: it starts the backend again to read " + file;
    report.manual_actions.push_back(report.restart_to_read);
  }
  if (missing.empty() && absent.empty() && differing.empty() && stale.empty() && unread.empty())
    report._ok("Account settings", "PROJECT_ID, WEB_API_KEY, FE_BASE_URL set");
  // Every reader keeps the first line of a name: a later one is read by none.
  for (const auto& r : supervisor::_env_file_repeats(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH)) {
    std::vector<std::string> all, later;
    for (int n : r.lines) all.push_back(std::to_string(n));
    later.assign(all.begin() + 1, all.end());
    report._warn("Setting given twice in " + file,
                 r.name + " is on lines " + _joined_names(all) + ": line " + all[0] + " counts, and " +
                     (later.size() == 1 ? "line " : "lines ") + _joined_names(later) +
                     (later.size() == 1 ? " is" : " are") + " read by nothing");
  }
}

void pair_section(DoctorReport& report, const std::string& plat) {
  section("Platform + pair state");
  report._ok("Platform: " + plat);
  settings_check(report);
  const auto uid = core::load_paired_uid();
  const auto device = core::load_device_id();
  if (uid && device) {
    report._ok("Pair state", "deviceId=" + *device);
  } else {
    report._fail("Not paired", "research_config.json missing or incomplete \u2014 run --pair");
    report.manual_actions.push_back(pair_step());
  }
  const bool up = spinning("Checking Firestore connectivity", [] { return cloud::init_firebase(); });
  if (up) {
    report._ok("Firestore client", "user-mode (refresh-token credentials)");
    // A device removed in the web app (without --unpair) has no document any more: its worker
    // serves nothing until the machine is paired again.
    if (device) {
      auto db = cloud::_firebase_db.load();
      std::optional<bool> gone;
      try {
        gone = spinning("Reading this device's document", [&] {
          return !db->document("devices/" + *device).get().exists();
        });
      } catch (const std::exception&) {
      }
      if (gone && *gone) {
        report._fail("Device removed from your account", "its document is gone (removed in the web app)");
        report.manual_actions.push_back(pair_step());
      }
    }
  } else if (cloud::_firebase_down_reason == cloud::DownReason::Transient && !client_settings_missing().empty()) {
    // No client is made without them, whatever the network does: named above, with where they go.
    const std::vector<std::string> unset = client_settings_missing();
    report._fail("Firestore not reached", _joined_names(unset) + (unset.size() == 1 ? " is" : " are") +
                                              " not set, and no client is made without " +
                                              (unset.size() == 1 ? "it" : "them"));
  } else if (cloud::_firebase_down_reason == cloud::DownReason::Transient) {
    // A network blip is no reason to pair again.
    report._fail("Firestore init failed", "network unreachable \u2014 try again shortly");
  } else {
    report._fail("Firestore init failed", "OS keystore empty or refresh token revoked");
    report.manual_actions.push_back(pair_step());
  }
  line("");
}

ChromeReadiness chrome_probe() {
  auto fut = asio::co_spawn(core::loop(), _ensure_chrome_ready(false, true, std::chrono::seconds(60)), asio::use_future);
  auto& io = core::loop();
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) {
    io.run_one_for(20ms);
    if (io.stopped()) io.restart();
  }
  return fut.get();
}

void browser_section(DoctorReport& report) {
  section("Browser dependencies");
  // The DevTools client is part of this program; there is no package to load.
  report._ok("DevTools client package", "built into this program");
  try {
    ChromeReadiness r = spinning("Launching Chrome (headless) to verify it boots", [] { return chrome_probe(); });
    const std::string text = core::to_lower_ascii(r.detail);
    if (r.ok) {
      report._ok("Chrome binary", "DevTools client launches Chrome (channel=chrome) headless cleanly");
    } else if (text.find("executable doesn't exist") != std::string::npos ||
               text.find("no such file") != std::string::npos ||
               text.find("google chrome not found") != std::string::npos) {
      report._fail("Chrome not launchable", "install Google Chrome");
      report.manual_actions.push_back(_chrome_install_hint());
    } else if (text.rfind("chrome did not start within", 0) == 0) {
      report._warn("Chromium launch probe timed out (>60s)", "machine under heavy load?");
    } else {
      report._warn("Chromium launch test inconclusive", cut80(core::strip(r.detail)));
    }
  } catch (const std::exception& e) {
    report._warn("Chromium launch probe errored", cut80(e.what()));
  }
  line("");
}

// The tools the program runs: the clipboard tool that share links are read with, and ffmpeg
// for the audio overview's MP3.
void tools_section(DoctorReport& report, const std::string& plat) {
  section("Program tools");
  if (plat == "Linux") {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const bool wayland = wl != nullptr && *wl != '\0';
    std::string tool;
    if (wayland && !core::which("wl-paste").empty() && !core::which("wl-copy").empty()) tool = "wl-clipboard";
    if (tool.empty() && !core::which("xclip").empty()) tool = "xclip";
    if (!tool.empty()) {
      report._ok("Clipboard tool", tool);
    } else {
      report._fail("Clipboard tool missing", std::string("no ") + (wayland ? "wl-clipboard or xclip" : "xclip") +
                                                 " \u2014 share links read from the clipboard come back empty");
      report.manual_actions.push_back(std::string("sudo apt-get install ") + (wayland ? "wl-clipboard xclip" : "xclip"));
    }
  }
  if (auto ffmpeg = core::_ffmpeg_bin()) {
    report._ok("ffmpeg", *ffmpeg);
  } else {
    report._warn("ffmpeg missing", "the audio overview stays in its downloaded format, not MP3");
    report.manual_actions.push_back(plat == "Darwin" ? "brew install ffmpeg" : "sudo apt-get install ffmpeg");
  }
  line("");
}

void linux_supervisor(DoctorReport& report) {
  const fs::path unit = core::_SUPERVISOR_UNIT_PATH;
  std::error_code ec;
  report.unit_installed = fs::exists(unit, ec);
  if (report.unit_installed) {
    report._ok("Unit file present", unit.string());
    const std::string text = core::valid_utf8(core::read_file(unit).value_or(""));
    if (text.find("Environment=") != std::string::npos && text.find("DISPLAY=") != std::string::npos) {
      report._ok("Unit has DISPLAY embedded", "reboot-safe");
    } else {
      report._warn("Unit missing Environment=DISPLAY=...", "browser may fail post-reboot \u2014 re-run --resurrect");
      report.manual_actions.push_back(core::_PROG + " --resurrect  (from a graphical-session terminal)");
    }
    // Its folders must outlive an upgrade: a start whose working folder or log folder is gone
    // fails before the program runs, and is retried in vain.
    const std::vector<fs::path> folders = unit_folders(text);
    std::string missing;
    for (const fs::path& f : folders)
      if (missing.empty() && !fs::is_directory(f, ec)) missing = f.string();
    const supervisor::UnitRefresh refresh = supervisor::_refresh_supervisor_unit_linux();
    if (refresh.rewritten) {
      report._warn("Unit out of date", missing.empty() ? "names a folder an upgrade removes" : "missing folder " + missing);
      report._fix("Rewrote the unit with folders that outlive upgrades");
    } else if (!refresh.error.empty()) {
      report._warn("Unit out of date", cut80(refresh.error));
      report.manual_actions.push_back(core::_PROG + " --resurrect");
    } else if (!missing.empty()) {
      report._warn("Unit names a missing folder", missing);
      report.manual_actions.push_back(core::_PROG + " --resurrect");
    } else if (!folders.empty()) {
      report._ok("Unit folders present");
    }
  } else {
    report._warn("Unit file not installed", "supervisor disabled");
    report.manual_actions.push_back(core::_PROG + " --resurrect");
  }
  const std::string unit_name(core::_SUPERVISOR_UNIT_NAME);
  const std::vector<std::string> probe = {"systemctl", "--user", "is-active", unit_name};
  core::ProcResult r = supervisor::run_command(probe, 5s);
  if (!supervisor::command_finished(r)) {
    report._warn("systemctl probe failed", cut80(supervisor::command_failure(probe, 5s, r)));
  } else {
    const std::string state = core::strip(r.out);
    if (state == "active") {
      report._ok("systemctl is-active", "active");
    } else if (!report.unit_installed) {
      // Nothing to restart: installing it (--resurrect, above) starts it.
      report._warn("systemctl is-active", state.empty() ? "unknown" : state);
    } else {
      report._warn("systemctl is-active", state.empty() ? "unknown" : state);
      restart_repair(report, "Restarted vxresearch-supervisor");
    }
  }
  const std::string linger = supervisor::_check_linger_status();
  if (linger == "yes") {
    report._ok("loginctl Linger", "yes \u2014 survives logout");
  } else if (linger == "no") {
    report._warn("loginctl Linger=no", "daemon-loop dies at logout");
    report.manual_actions.push_back("sudo loginctl enable-linger $USER");
  } else {
    report._warn("loginctl Linger unknown");
  }
}

void macos_supervisor(DoctorReport& report) {
  const fs::path plist = core::_SUPERVISOR_PLIST_PATH;
  std::error_code ec;
  if (!fs::exists(plist, ec)) {
    report._warn("LaunchAgent plist not installed");
    report.manual_actions.push_back(core::_PROG + " --resurrect");
    return;
  }
  report._ok("LaunchAgent plist present", plist.string());
  if (supervisor::_detect_supervised_macos()) {
    report._ok("launchctl bootstrapped", std::string(core::_SUPERVISOR_PLIST_LABEL));
    return;
  }
  report._warn("launchctl not bootstrapped", "plist exists but agent not loaded");
  repair(report, {"launchctl", "bootstrap", "gui/" + std::to_string(::getuid()), plist.string()}, 10s,
         "Re-bootstrapped LaunchAgent into gui session", "launchctl bootstrap gui/$(id -u) " + plist.string());
}

void windows_supervisor(DoctorReport& report) {
  const std::string task(core::_SUPERVISOR_TASK_NAME);
  if (!supervisor::_detect_supervised_windows()) {
    report._warn("Scheduled Task not installed");
    report.manual_actions.push_back(core::_PROG + " --resurrect");
    return;
  }
  report._ok("Scheduled Task installed", task);
  core::ProcResult r = supervisor::run_command({"schtasks", "/Query", "/TN", task, "/FO", "LIST"}, 5s);
  if (!supervisor::command_finished(r)) return;
  const std::string out = core::to_lower_ascii(r.out);
  if (out.find("ready") != std::string::npos || out.find("running") != std::string::npos) {
    report._ok("Scheduled Task state", "ready/running");
  } else if (out.find("disabled") != std::string::npos) {
    report._warn("Scheduled Task state", "disabled");
    repair(report, {"schtasks", "/Change", "/TN", task, "/ENABLE"}, 5s, "Re-enabled ZelvaneBackend Scheduled Task",
           "schtasks /Change /TN " + task + " /ENABLE");
  }
}

void process_section(DoctorReport& report, const std::string& plat, std::vector<pid_t>& serve_ids) {
  section("Process tree");
  std::vector<pid_t> daemon_ids;
  // The listing holds this installation's processes only: a worker of another home folder (a
  // second installation, a test's copy) is not this machine's backend.
  for (const auto& p : supervisor::_enumerate_research_py_procs()) {
    if (p.role == "daemon-loop") daemon_ids.push_back(p.pid);
    if (p.role == "serve") serve_ids.push_back(p.pid);
  }
  if (!daemon_ids.empty())
    report._ok("daemon-loop running", "PID " + std::to_string(daemon_ids.front()));
  else
    report._warn("daemon-loop not running", "supervisor inactive \u2014 see Supervisor section above");
  // The settings check already asked the worker's health, and waited for it: its answer counts.
  const bool unanswered = report.unanswered_worker != 0 &&
                          std::find(serve_ids.begin(), serve_ids.end(), report.unanswered_worker) != serve_ids.end();
  if (unanswered)
    report._warn("--serve not answering", "PID " + std::to_string(report.unanswered_worker) +
                                              " gave no answer to its health request");
  else if (!serve_ids.empty())
    report._ok("--serve running", "PID " + std::to_string(serve_ids.front()));
  else
    report._fail("--serve not running", "no API server \u2192 FE will show offline");
  if (plat == "Linux" || plat == "Darwin") {
    core::ProcResult r = supervisor::run_command({"ss", "-ltnp"}, 5s);
    if (supervisor::command_finished(r)) {
      auto holders = _port_8000_holders(r.out);
      if (!holders) {
        report._warn("Port 8000 not bound", "API unreachable");
      } else {
        std::optional<long long> ours;
        std::vector<supervisor::PortHolder> others;
        for (const auto& h : *holders) {
          const bool mine = std::find(serve_ids.begin(), serve_ids.end(), h.pid) != serve_ids.end();
          if (mine && !ours) ours = h.pid;
          if (!mine) others.push_back(h);
        }
        if (ours) {
          report._ok("Port 8000", "bound by our --serve (PID " + std::to_string(*ours) + ")");
        } else if (!others.empty()) {
          std::string names;
          for (size_t i = 0; i < others.size(); ++i) names += (i ? " and " : "") + supervisor::_holder_text(others[i]);
          report._warn("Port 8000", "held by " + names + ", another program");
          report.manual_actions.push_back("Port 8000 is held by " + names +
                                          ", another program: stop it and the backend serves");
        } else {
          report._warn("Port 8000", "bound by a process this user cannot see");
          report.manual_actions.push_back("Find what holds it with `sudo ss -ltnp | grep :8000` and stop it; the "
                                          "backend serves once it ends");
        }
      }
    }
  }
  line("");
}

void display_section(DoctorReport& report, const std::vector<pid_t>& serve_ids) {
  section("Graphical-session env (Linux)");
  const char* env = std::getenv("DISPLAY");
  const std::string display = env ? env : "";
  if (!display.empty())
    report._ok("Shell DISPLAY", display);
  else
    report._warn("Shell DISPLAY empty", "you're in a non-graphical session (SSH? cron?)");
  bool imported = false, restarted = false;
  const std::vector<std::string> show = {"systemctl", "--user", "show-environment"};
  core::ProcResult r = supervisor::run_command(show, 5s);
  if (!supervisor::command_finished(r)) {
    report._warn("systemctl show-environment failed", cut80(supervisor::command_failure(show, 5s, r)));
  } else if (r.out.find("DISPLAY=") != std::string::npos) {
    report._ok("user-systemd manager DISPLAY", "present");
  } else {
    report._warn("user-systemd manager DISPLAY missing", "supervisor children won't see it");
    if (!display.empty()) {
      const std::vector<std::string> import = {"systemctl", "--user", "import-environment", "DISPLAY",
                                               "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"};
      const int before = report.fixes_applied;
      repair(report, import, 10s, "Imported DISPLAY/WAYLAND_DISPLAY/XAUTHORITY into user-systemd manager",
             "systemctl --user import-environment DISPLAY WAYLAND_DISPLAY XAUTHORITY");
      imported = report.fixes_applied > before;
      if (imported && report.unit_installed)
        restarted = restart_repair(report, "Restarted vxresearch-supervisor to inherit new env");
    }
  }
  // A worker the restart above replaced is judged by nobody here.
  if (!serve_ids.empty() && !restarted) {
    // The environment holds keys: it is searched, never shown.
    if (auto bytes = core::read_file("/proc/" + std::to_string(serve_ids.front()) + "/environ")) {
      if (core::valid_utf8(*bytes).find("DISPLAY=") != std::string::npos)
        report._ok("--serve DISPLAY env", "present");
      else
        report._warn("--serve DISPLAY missing",
                     imported ? "running browser will fail \u2014 restart supervisor after the import-environment above"
                              : "running browser will fail \u2014 run " + core::_PROG +
                                    " --restart from a graphical-session terminal");
    }
  }
  line("");
  // How a copy of the browser's is told from another program's text on this desktop.
  section("Desktop clipboard (Linux)");
  const core::ClipboardOwner owner = core::clipboard_owner_look();
  if (owner.known) {
    report._ok("Copy rule", "the owner rule (the X server names the clipboard's owner)");
    line("     " + _c(core::_DIM, owner.unfollowed.empty()
                                     ? "a manager's take-over is followed"
                                     : "a manager's take-over is not followed: " + owner.unfollowed));
  } else {
    report._ok("Copy rule", "the time rules: " + owner.why);
  }
  line("");
}

}  // namespace

void DoctorReport::_ok(const std::string& label, const std::string& detail) {
  verdict(_c(core::_OK, "\u2713"), label, detail);
}
void DoctorReport::_warn(const std::string& label, const std::string& detail) {
  ++issues_found;
  verdict(_c(core::_WARN, "\u26a0"), label, detail);
}
void DoctorReport::_fail(const std::string& label, const std::string& detail) {
  ++issues_found;
  verdict(_c(core::_ERR, "\u2717"), label, detail);
}
void DoctorReport::_fix(const std::string& label) {
  ++fixes_applied;
  line("     " + _c(core::_ACCENT, "\u2192") + " " + label);
}

std::optional<std::vector<supervisor::PortHolder>> _port_8000_holders(const std::string& ss_output) {
  std::optional<std::vector<supervisor::PortHolder>> holders;
  static const std::regex user_re("\\(\"((?:[^\"\\\\]|\\\\.)*)\",pid=(\\d+)");
  for (const std::string& l : core::splitlines(ss_output)) {
    auto words = core::split_whitespace(l);
    if (words.size() < 4) continue;
    // A listener on another address (127.0.0.2, ::1, a LAN address) leaves the worker's free.
    if (!supervisor::detail::holds_worker_address(words[3], supervisor::kFirstWorkerPort)) continue;
    if (!holders) holders.emplace();
    for (std::sregex_iterator it(l.begin(), l.end(), user_re), end; it != end; ++it)
      holders->push_back({static_cast<pid_t>(std::stoll((*it)[2].str())), (*it)[1].str()});
  }
  return holders;
}

int run_doctor() {
  DoctorReport report;
  core::_branded_header("medicus", core::_BOLD + core::_ACCENT, "diagnose + heal");
  line("");
  const std::string plat = core::_supervisor_platform();
  if (plat != "Linux" && plat != "Darwin" && plat != "Windows") {
    section("Platform + pair state");
    struct utsname u {};
    std::string os = ::uname(&u) == 0 ? core::to_lower_ascii(u.sysname) : "unknown";
    report._fail("Platform unsupported (" + os + ")", "Only Windows / macOS / Linux desktop.");
    line("");
    line("  " + _c(core::_DIM, "Cannot continue diagnostics on this platform."));
    return 0;
  }
  pair_section(report, plat);
  browser_section(report);
  tools_section(report, plat);
  section("Supervisor");
  if (plat == "Linux") linux_supervisor(report);
  if (plat == "Darwin") macos_supervisor(report);
  if (plat == "Windows") windows_supervisor(report);
  line("");
  std::vector<pid_t> serve_ids;
  process_section(report, plat, serve_ids);
  if (plat == "Linux") display_section(report, serve_ids);

  line("  " + core::_rule("\u2500", core::_DIM, 58));
  if (report.issues_found == 0) {
    line("  " + _c(core::_OK + core::_BOLD, "\u2713  Healthy.") + "  " + _c(core::_DIM, "All checks passed."));
  } else {
    line("  " + _c(core::_BOLD, "Found " + std::to_string(report.issues_found) + " issue(s); applied " +
                                    std::to_string(report.fixes_applied) + " auto-fix(es)."));
  }
  // Each step once, however many checks led to it, pairing first.
  const std::vector<std::string> steps = ordered_steps(report.manual_actions);
  if (!steps.empty()) {
    line("");
    line("  " + _c(core::_BOLD, "Manual steps still required:"));
    for (size_t i = 0; i < steps.size(); ++i)
      line("    " + _c(core::_ACCENT, std::to_string(i + 1) + ".") + " " + steps[i]);
  }
  line("");
  return report.repair_failed ? 1 : 0;
}

}  // namespace zv::cli
