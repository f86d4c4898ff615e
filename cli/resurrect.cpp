#include "cli/resurrect.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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
#include "core/worker.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/env_file.hpp"
#include "supervisor/launch_agent.hpp"
#include "supervisor/platform_probe.hpp"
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

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The device context strip and the pairing check; false when the machine is not paired.
bool device_context() {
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
         _c(core::_BOLD, core::_PROG + " --pair") + " " +
         _c(core::_DIM, "first, then retry --resurrect."));
    return false;
  }
  ok_line("  Pairing complete on this machine");
  return true;
}

// The readiness wait: at most 24 probes of port 8000, each after 1.5 s.
void wait_for_api() {
  std::pair<bool, std::string> health{false, ""};
  core::with_spinner("Waiting for API", [&] {
    for (int i = 0; i < 24; ++i) {
      if (!supervisor::blocking_sleep(1.5)) throw core::KeyboardInterrupt{};
      health = core::_local_api_health();
      if (health.first) break;
    }
  });
  if (health.first) {
    ok_line("  API responding (" + health.second + ")");
  } else {
    warn_line("  API still warming up: " + health.second);
    dim_line("     A compiled multi-worker start can take a bit \u2014 it should come online "
             "shortly. Check the app, or curl localhost:8000/api/health.");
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

// The macOS and Linux road, from the device context on.
void posix_road(const std::string& plat) {
  if (!device_context()) return;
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
  supervisor::ArmResult arm = core::with_spinner("Installing & starting supervisor", [&] {
    return linux_road ? supervisor::_arm_supervisor_linux() : supervisor::_arm_supervisor_macos();
  });
  if (!arm.installed_ok) {
    warn_line(std::string(linux_road ? "  systemctl install failed: " : "  launchd install failed: ") +
              arm.info);
    return;
  }
  if (linux_road) {
    ok_line("  systemd user unit installed (" + std::string(core::_SUPERVISOR_UNIT_NAME) + ")");
  } else {
    ok_line("  LaunchAgent installed (" + std::string(core::_SUPERVISOR_PLIST_LABEL) + ")");
  }
  if (arm.killed_serve != 0) {
    dim_line("     Stopped " + std::to_string(arm.killed_serve) + " stale --serve process" +
             (arm.killed_serve == 1 ? "" : "es") + ".");
  }
  core::_setup_step(3, 4, "Firestore sync");
  // The app's switch shows what the device document says: claim the sync only when it landed.
  if (supervisor::_write_supervised_flag(true)) {
    ok_line("  Synced to the Zelvane app");
  } else {
    warn_line("  Could not sync to the Zelvane app (On Startup is installed all the same)");
  }
  core::_setup_step(4, 4, "Handoff");
  const std::string kind = linux_road ? "systemd" : "launchd";
  const std::string retry = linux_road ? "Restart=always" : "KeepAlive=true";
  if (arm.daemon_pid) {
    ok_line("  Backend started (PID " + std::to_string(*arm.daemon_pid) + ", supervised by " + kind + ")");
  } else {
    warn_line("  " + (arm.info.empty() ? std::string("daemon-loop did not appear within 5s") : arm.info) +
              " \u2014 " + kind + " will retry (" + retry + ").");
  }
  wait_for_api();
  closing();
}

}  // namespace

void run_resurrect() {
  core::_branded_header("resurgam", core::_BOLD + core::_BRIGHT, "the backend rises");
  const std::string plat = core::_supervisor_platform();
  if (plat != "Windows" && plat != "Darwin" && plat != "Linux") {
    line("");
    warn_line(" Only Windows / macOS / Linux desktop is supported.");
    return;
  }
  if (plat == "Windows") {
    line("");
    warn_line("  On Startup for Windows is not in this build yet.");
    return;
  }
  posix_road(plat);
}

}  // namespace zv::cli
