#include "cli/self_update.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/standins.hpp"
#include "cli/version.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/lifecycle.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/epoch_clock.hpp"
#include "core/record_fields.hpp"
#include "supervisor/process_kill.hpp"
#include "supervisor/processes.hpp"
#include "supervisor/quiet_arm.hpp"
#include "supervisor/supervisor_status.hpp"
#include "supervisor/launch_agent.hpp"
#include "supervisor/systemd_unit.hpp"

namespace zv::cli {

namespace fs = std::filesystem;
using core::_c;

namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void line(const std::string& s) { out(s + "\n"); }

std::string inst() { return _INSTALLER; }

bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

core::ProcResult run_captured(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  core::ProcOptions o;
  o.timeout = limit;
  try {
    return core::run_process(argv, o);
  } catch (...) {
    return {};
  }
}

// The installer's applications folder as it answers it; none on any failure.
std::optional<fs::path> installer_folder(std::chrono::seconds limit) {
  auto prefix = _installer_cmd();
  if (!prefix) return std::nullopt;
  std::vector<std::string> argv = *prefix;
  argv.insert(argv.end(), {"environment", "--value", _INSTALLER_HOME_SETTING});
  core::ProcResult r = run_captured(argv, limit);
  if (!r.ok()) return std::nullopt;
  std::string folder = core::strip(r.out);
  if (folder.empty()) return std::nullopt;
  return fs::path(folder);
}

// The version folder this process runs from, when it is an installed copy.
std::optional<fs::path> installed_version_dir() {
  std::error_code ec;
  fs::path dir = fs::absolute(core::_program_dir(), ec).parent_path();
  if (ec || !fs::is_regular_file(dir / _INSTALLER_METADATA, ec)) return std::nullopt;
  return dir;
}

// Components of a path as compared: lexically normal, without the empty last one.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p.lexically_normal()) {
    if (!c.empty()) parts.push_back(c.string());
  }
  return parts;
}

bool within(const fs::path& candidate, const fs::path& folder) {
  auto c = components(candidate);
  auto f = components(folder);
  if (f.empty() || f.size() > c.size()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (c[i] != f[i]) return false;
  }
  return true;
}

std::vector<std::string> split_colon(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t colon = s.find(':', start);
    if (colon == std::string::npos) colon = s.size();
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
  return parts;
}

// A program found on a PATH value the way a shell finds a command.
bool found_on(const std::string& path_value, const std::string& name) {
  for (const auto& dir : split_colon(path_value)) {
    if (!dir.empty() && executable_file(fs::path(dir) / name)) return true;
  }
  return false;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// One answer at the prompt, trimmed and lower-cased; end of input and Ctrl+C are empty.
std::string read_answer(std::string prompt) {
  std::string answer;
  auto ask = [&answer, prompt = std::move(prompt)]() -> asio::awaitable<void> {
    try {
      std::string q = prompt;
      answer = core::answer_word(co_await core::ask_line(std::move(q)));
    } catch (const core::EndOfInput&) {
    } catch (const core::KeyboardInterrupt&) {
      // A Ctrl+C at the prompt is a No, not the end of the command.
      core::take_back_interrupt();
    }
  };
  auto done = asio::co_spawn(core::loop(), ask(), asio::use_future);
  core::run_loop();
  done.get();
  return answer;
}

}  // namespace

std::string _apps_home() {
  const char* v = std::getenv(_INSTALLER_HOME_SETTING);
  if (v != nullptr && *v != '\0') return v;
  return (core::_home_dir() / ".local" / "share" / "zv-apps").string();
}

std::optional<std::vector<std::string>> _installer_cmd() {
  // 1. On PATH.
  if (std::string p = core::which(_INSTALLER); !p.empty()) return std::vector<std::string>{p};
  // 2. The user-level link that install.sh makes, which a process started before the user's
  //    PATH set-up does not see.
  try {
    fs::path shim = core::_home_dir() / ".local" / "bin" / _INSTALLER;
    if (executable_file(shim)) return std::vector<std::string>{shim.string()};
  } catch (...) {
  }
  // 3. The installer in its own home, if it answers.
  try {
    fs::path own = fs::path(_apps_home()) / _INSTALLER / "bin" / _INSTALLER;
    core::ProcResult r = run_captured({own.string(), "--version"}, std::chrono::seconds(20));
    if (r.ok()) return std::vector<std::string>{own.string()};
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> _installed_zv_entry() {
  if (std::string p = core::which("zelvane"); !p.empty()) return p;
  try {
    auto folder = installer_folder(std::chrono::seconds(30));
    if (!folder) return std::nullopt;
    fs::path entry = *folder / "zelvane" / "bin" / "zelvane";
    std::error_code ec;
    if (fs::exists(entry, ec)) return entry.string();
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> _installer_recorded_backend() {
  try {
    auto folder = installer_folder(std::chrono::seconds(30));
    if (!folder) return std::nullopt;
    auto text = core::read_file(*folder / "zelvane" / _INSTALLER_METADATA);
    if (!text) return std::nullopt;
    auto doc = core::parse_record(*text);
    if (!doc || !doc->is_object() || !doc->contains("backend")) return std::nullopt;
    const Record b = (*doc)["backend"];
    if (b.is_null() || (b.is_boolean() && !b.get<bool>()) ||
        (b.is_number() && b.get<double>() == 0) || (b.is_string() && b.get<std::string>().empty()))
      return std::nullopt;
    std::string v = b.is_string() ? b.get<std::string>() : b.dump();
    return core::to_lower_ascii(core::strip(v));
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> _doomed_folders() {
  auto dir = installed_version_dir();
  if (!dir) return {};
  std::vector<std::string> doomed = {(dir->parent_path() / "zelvane").string(), dir->string()};
  std::error_code ec;
  fs::path resolved = fs::canonical(*dir, ec);
  if (!ec && resolved != *dir) doomed.push_back(resolved.string());
  return doomed;
}

bool _is_doomed(const std::string& exe, const std::vector<std::string>& doomed) {
  if (doomed.empty()) return false;
  std::vector<fs::path> candidates = {fs::path(exe)};
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (!ec) candidates.push_back(resolved);
  for (const auto& c : candidates) {
    for (const auto& d : doomed) {
      if (within(c, d)) return true;
    }
  }
  return false;
}

std::optional<std::string> _path_interpreter() {
  const std::vector<std::string> doomed = _doomed_folders();
  if (std::string sh = core::which("sh"); !sh.empty() && !_is_doomed(sh, doomed)) return sh;
  const std::string system_sh(core::_LIFECYCLE_INTERPRETER);
  if (executable_file(system_sh) && !_is_doomed(system_sh, doomed)) return system_sh;
  return std::nullopt;
}

bool _pipx_bundles_uv() {
  try {
    auto folder = installer_folder(std::chrono::seconds(20));
    if (!folder) return false;
    fs::path tool = *folder / _INSTALLER / "bin" / _INSTALLER_BACKEND_TOOL;
    if (!executable_file(tool)) return false;
    return run_captured({tool.string(), "--version"}, std::chrono::seconds(20)).ok();
  } catch (...) {
    return false;
  }
}

std::optional<std::string> _upgrade_preflight() {
  try {
    auto backend = _installer_recorded_backend();
    if (!backend || *backend != _INSTALLER_BACKEND_TOOL) return std::nullopt;
    auto env = core::_lifecycle_env({});
    if (found_on(env["PATH"], _INSTALLER_BACKEND_TOOL)) return std::nullopt;
    if (_pipx_bundles_uv()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return std::string(
      "this install was built with the 'tar' backend and 'tar' isn't on the background service's "
      "PATH, so the upgrade would fail before it started \u2014 install tar where the service can "
      "see it, or re-run `zelvane --resurrect` to refresh the service's PATH");
}

std::optional<pid_t> _spawn_detached_lifecycle(const std::string& action, bool restart_after,
                                               std::optional<std::string> current,
                                               std::optional<std::string> latest) {
  // 1. The installer and an interpreter that outlives the installation.
  auto prefix = _installer_cmd();
  auto interpreter = _path_interpreter();
  if (!prefix || !interpreter) return std::nullopt;

  // 2. The log of this attempt (an earlier attempt's text would pass for this one's reason),
  //    or the null device.
  const fs::path state = core::_STATE_DIR.empty() ? core::_home_dir() / ".zelvane" : core::_STATE_DIR;
  const fs::path log_path = state / (action + ".log");
  bool log_ok = false;
  try {
    fs::create_directories(state);
    std::FILE* f = std::fopen(log_path.c_str(), "wb");
    if (f != nullptr) {
      log_ok = true;
      std::fclose(f);
    }
  } catch (...) {
  }
  const fs::path intent = state / "update_intent.json";
  const fs::path result = state / "update_result.json";

  // 3. What an earlier attempt left.
  remove_quietly(result);
  remove_quietly(intent);

  // 4, 5. The waiter's arguments and, for an app-driven upgrade, the restart and the escape.
  std::vector<std::string> args = {std::to_string(::getpid())};
  args.insert(args.end(), prefix->begin(), prefix->end());
  args.push_back(action);
  args.push_back("zelvane");
  bool escape = false;
  if (restart_after && action == "upgrade") {
    if (auto entry = _installed_zv_entry()) {
      args.insert(args.end(), {"--then--", *entry, "--restart"});
      escape = true;
    } else {
      core::log(
          "[device-cmds] UPDATE: couldn't resolve the 'zelvane' console script \u2014 upgrading in "
          "place, but the running build won't cycle until the next restart.",
          "WARN");
    }
  }

  // 6, 7. The environment, forwarded through the escape when there is one.
  const bool upgrade = action == "upgrade";
  std::map<std::string, std::optional<std::string>> extra = {
      {"VX_LIFECYCLE_LOG", log_path.string()},
      {"VX_LIFECYCLE_ACTION", action},
      {"VX_LIFECYCLE_FROM", current},
      {"VX_LIFECYCLE_TO", latest},
  };
  if (upgrade) {
    extra["VX_LIFECYCLE_RESULT"] = result.string();
    extra["VX_LIFECYCLE_INTENT"] = intent.string();
  }
  auto env = core::_lifecycle_env(extra);
  std::vector<std::string> argv;
  if (escape) {
    // The transient unit starts from the user manager's environment, not ours: the package
    // index and the applications folder the upgrade is to use go with it.
    argv = core::_lifecycle_escape_prefix(
        env, {"VX_LIFECYCLE_RESULT", "VX_LIFECYCLE_INTENT", "VX_LIFECYCLE_LOG", "VX_LIFECYCLE_ACTION",
              "VX_LIFECYCLE_FROM", "VX_LIFECYCLE_TO", "VX_PACKAGE_INDEX_URL", "ZV_APPS_HOME"});
  }
  // 8. The command.
  std::vector<std::string> waiter = core::_lifecycle_waiter_argv(args);
  waiter[0] = *interpreter;
  argv.insert(argv.end(), waiter.begin(), waiter.end());

  // 9. The launch record, replaced whole so a reader never sees half of it.
  if (upgrade) {
    Record rec = Record::object();
    rec["action"] = "upgrade";
    rec["waiter_pid"] = nullptr;
    rec["at"] = core::epoch_now_ms();
    rec["current"] = current.value_or("");
    rec["latest"] = latest.value_or("");
    try {
      core::write_file_atomic(intent, core::dumps_compact(rec));
    } catch (const std::exception& e) {
      core::log(std::string("[update] couldn't record the upgrade attempt (") + e.what() +
                    ") \u2014 a failure that never reaches the waiter's own report will stay silent",
                "WARN");
    }
  }

  // 10, 11. The start, in a session of its own.
  core::ProcOptions po;
  po.new_session = true;
  if (log_ok) {
    po.out = core::Stdio::File;
    po.err = core::Stdio::File;
    po.out_path = log_path.string();
    po.err_path = log_path.string();
  } else {
    po.out = core::Stdio::Null;
    po.err = core::Stdio::Null;
  }
  for (const auto& [k, v] : env) po.env_set[k] = v;
  std::string why;
  std::optional<pid_t> pid;
  try {
    pid = core::spawn_detached(argv, po, &why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!pid) {
    line("  Could not launch the background " + action + " helper: " + why);
    remove_quietly(intent);
    return std::nullopt;
  }

  // 13. The command-line paths free the installation of the running backend.
  if (!restart_after) {
    try {
      std::vector<pid_t> stop;
      for (const auto& p : supervisor::_enumerate_research_py_procs()) {
        if ((p.role == "daemon-loop" || p.role == "serve") && p.pid != ::getpid()) stop.push_back(p.pid);
      }
      if (!stop.empty()) {
        supervisor::_kill_pids(stop);
        line("  Stopped " + std::to_string(stop.size()) + " running backend process(es) so the " +
             action + " can complete.");
      }
    } catch (...) {
    }
  }
  return pid;
}

Record _perform_self_update(bool force_check, bool restart_after) {
  Record res = Record::object();
  const std::string current = _zv_version();
  res["current"] = current;
  res["latest"] = nullptr;
  res["reason"] = "";
  if (_is_source_checkout()) {
    res["state"] = "unsupported";
    res["reason"] = "source checkout \u2014 update with `git pull`";
    return res;
  }
  if (!_installer_cmd()) {
    res["state"] = "failed";
    res["reason"] = inst() + " not found";
    return res;
  }
  const std::optional<std::string> latest = _latest_on_pypi(force_check);
  if (latest) res["latest"] = *latest;
  if (latest && !latest->empty() && !_version_gt(*latest, current)) {
    res["state"] = "already";
    // Installed by an upgrade this process outlived: what is left to do is the restart.
    if (auto serving = _serving_version(); serving && !serving->empty() && *serving != current)
      res["reason"] = "v" + current + " is already installed but this backend still runs v" + *serving +
                      " \u2014 restart it to finish";
    return res;
  }
  if (auto refusal = _upgrade_preflight()) {
    core::log("[update] refusing before shutdown: " + *refusal, "WARN");
    res["state"] = "failed";
    res["reason"] = *refusal;
    return res;
  }
  // A unit or agent written by an earlier version names the version folder that this upgrade
  // removes: the backend could never start again after it.
  if (core::_supervisor_platform() == "Linux") supervisor::_refresh_supervisor_unit_linux();
  if (core::_supervisor_platform() == "Darwin") supervisor::_refresh_supervisor_plist_macos();
  auto pid = _spawn_detached_lifecycle("upgrade", restart_after, current, latest);
  if (pid && *pid > 0) {
    res["state"] = "started";
    res["waiter_pid"] = static_cast<long long>(*pid);
    return res;
  }
  res["state"] = "failed";
  res["reason"] = "couldn't launch the background upgrade";
  return res;
}

int _self_update() {
  using namespace core;
  standin::branded_header("renovatio", _BOLD + _ACCENT, "renew \u00b7 update Zelvane");
  const Record r = _perform_self_update(true, false);
  const std::string state = core::text_at(r, "state");
  const std::string current = core::text_at(r, "current");
  const bool has_latest = r.contains("latest") && r["latest"].is_string();
  const std::string latest = has_latest ? r["latest"].get<std::string>() : "";
  const std::string reason = core::text_at(r, "reason");
  const std::string prog = standin::prog();
  if (state == "unsupported") {
    line("  Source checkout \u2014 update with  " + _c(_BOLD, "git pull") + ".");
    line("");
    return 0;
  }
  if (state == "failed" && reason == inst() + " not found") {
    line("  " + _c(_WARN, "\u26a0") + "  " + inst() + " not found \u2014 update manually:  " +
         _c(_BOLD, inst() + " upgrade zelvane"));
    line("");
    return 1;
  }
  if (state == "already") {
    line("  " + _c(_OK, "\u2713") + "  Already up to date  " + _c(_DIM, "(v" + current + ")"));
    line("");
    return 0;
  }
  if (has_latest) {
    line("  Updating  " + _c(_DIM, "v" + current) + "  \u2192  " + _c(_BOLD + _OK, "v" + latest));
  } else {
    line("  Updating Zelvane  " + _c(_DIM, "(current: v" + current + ")"));
  }
  if (state == "started") {
    line("  " + _c(_OK, "\u2713") + "  Update running \u2014 completes a moment after this exits.");
    line("");
    line("  " + _c(_BOLD, "Then restart the backend") + " " +
         _c(_DIM, "\u2014 it keeps running the OLD build until you do:"));
    if (standin::supervisor_installed()) {
      line("      " + _c(_BOLD, prog + " --restart") + "   " +
           _c(_DIM, "(~20s after this exits; keeps On Startup on)"));
    } else {
      line("      " + _c(_BOLD, prog + " --serve") + "   " + _c(_DIM, "(stop the running backend first)"));
    }
    line("  " + _c(_DIM, "Confirmation is the device going green in the app \u2014 not") + " " +
         _c(_BOLD, "--version") + _c(_DIM, ", which reports the installed build."));
    line("");
    return 0;
  }
  if (!reason.empty()) {
    line("  " + _c(_WARN, "\u26a0") + "  Couldn't start the update \u2014 " + reason);
  } else {
    line("  " + _c(_WARN, "\u26a0") + "  Couldn't start the update. Run:  " +
         _c(_BOLD, inst() + " upgrade zelvane"));
  }
  line("");
  return 1;
}

int _self_uninstall() {
  using namespace core;
  standin::branded_header("vale", _BOLD + _RED, "farewell \u00b7 remove Zelvane");
  const std::string prog = standin::prog();
  if (_is_source_checkout()) {
    line("  Source checkout \u2014 nothing to uninstall.");
    line("  To disconnect this machine:  " + _c(_BOLD, prog + " --unpair"));
    line("");
    return 0;
  }
  if (!_installer_cmd()) {
    // A build folder holds the installer beside the program: this copy was never installed.
    const fs::path beside = core::_program_dir() / _INSTALLER;
    if (executable_file(beside)) {
      line("  This copy runs from its build folder, not from an installation \u2014 nothing to uninstall.");
      line("  " + _c(_DIM, "An installed copy is removed with") + "  " + _c(_BOLD, beside.string() + " uninstall zelvane"));
      line("");
      return 0;
    }
    line("  " + _c(_WARN, "\u26a0") + "  " + inst() + " not found (not on PATH, in ~/.local/bin or in " +
         (fs::path(_apps_home()) / _INSTALLER / "bin").string() + ") \u2014 nothing to uninstall with it.");
    line("  " + _c(_DIM, "Run the install.sh of a release archive to bring it back, then") + "  " +
         _c(_BOLD, prog + " --uninstall"));
    line("");
    return 1;
  }
  const std::string answer =
      read_answer("  Remove the Zelvane backend?  " + _c(_DIM, "[y/N]") + " ");
  if (answer != "y" && answer != "yes") {
    line("  " + _c(_DIM, "Cancelled \u2014 nothing removed."));
    line("");
    return 0;
  }
  // On Startup off first: a service manager would otherwise start the removed program again.
  const supervisor::DisarmResult off = supervisor::_disarm_supervisor_quiet();
  const bool disarmed = off.status.rfind("removed", 0) == 0 || off.status == "no-task" ||
                        off.status == "unsupported";
  if (!disarmed) {
    line("  " + _c(_WARN, "\u26a0") + "  Couldn't switch On Startup off (" + off.status +
         ") \u2014 nothing removed. Run  " + _c(_BOLD, prog + " --retire") + "  first.");
    line("");
    return 1;
  }
  supervisor::_write_supervised_flag(false);
  auto pid = _spawn_detached_lifecycle("uninstall");
  if (!pid) {
    line("  " + _c(_WARN, "\u26a0") + "  Couldn't start the uninstall. Run:  " +
         _c(_BOLD, inst() + " uninstall zelvane"));
    line("");
    return 1;
  }
  line("");
  line("  " + _c(_OK, "\u2713") + "  Zelvane removed.");
  line("  " + _c(_DIM, "Finalizing in the background (~3s) \u2014 verify with") + "  " +
       _c(_BOLD, inst() + " list") + _c(_DIM, "."));
  // What stays, where, and how to remove it: the program that would unpair is gone now.
  const fs::path data = fs::path(_apps_home()) / ".zelvane-data";
  const fs::path state = core::_STATE_DIR.empty() ? core::_home_dir() / ".zelvane" : core::_STATE_DIR;
  line("  " + _c(_DIM, "Kept: sign-ins and pairing in") + " " + state.string() + _c(_DIM, ";") + " " +
       _c(_DIM, "API keys, run history and logs in") + " " + data.string() + _c(_DIM, "."));
  line("  " + _c(_DIM, "To remove them too:") + "  " + _c(_BOLD, "rm -rf " + state.string() + " " + data.string()) +
       "  " + _c(_DIM, "(and Unlink this device in the app's Account page)."));
  line("");
  return 0;
}

int _delegate_agent_via_installer(const std::vector<std::string>& agent_args) {
  std::string found = core::which(_INSTALLER);
  if (found.empty()) {
    try {
      found = (fs::path(_apps_home()) / _INSTALLER / "bin" / _INSTALLER).string();
    } catch (...) {
      found = _INSTALLER;
    }
  }
  std::vector<std::string> argv = {found, "run", "zelvane-agent"};
  argv.insert(argv.end(), agent_args.begin(), agent_args.end());
  auto not_installed = [&] {
    std::string words;
    for (const auto& a : agent_args) words += (words.empty() ? "" : " ") + a;
    line("The Zelvane agent runs via " + inst() + ", which isn't installed.");
    line("Install " + inst() + " (" + _INSTALLER_DOCS + "), then run:");
    line("  " + inst() + " run zelvane-agent " + (words.empty() ? "connect" : words));
    return 2;
  };
  // Nothing is fetched without the installer: say so before promising a download.
  if (!executable_file(found)) return not_installed();
  line("Fetching the Zelvane agent (first run downloads it; this can take a moment)\u2026");

  core::ProcOptions po;
  po.out = core::Stdio::Inherit;
  po.err = core::Stdio::Inherit;
  po.stdin_inherit = true;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  g_interrupted = 0;
  ::sigaction(SIGINT, &sa, &old);
  std::string why;
  auto child = core::Child::start(argv, po, &why);
  if (!child) {
    ::sigaction(SIGINT, &old, nullptr);
    return not_installed();
  }
  std::optional<int> status;
  while (!(status = child->wait_for(std::chrono::milliseconds(50)))) {
    if (g_interrupted) {
      child->kill();
      child->wait();
      ::sigaction(SIGINT, &old, nullptr);
      return 130;
    }
  }
  ::sigaction(SIGINT, &old, nullptr);
  if (g_interrupted) return 130;
  return *status < 0 ? 128 - *status : *status;
}

}  // namespace zv::cli
