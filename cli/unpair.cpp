/*
 * Dissolves this machine's pairing, on the server and on disk, and reports whether all of it was
 * cleared. run_unpair drives the helpers above it in a fixed order: the two server calls go first,
 * because they need the ids and the sign-in that step 1 wipes, then the local pairing, the service
 * artefact, the processes and, with `deep`, the API keys, queue state and browser profiles. The
 * helpers log or print their failures and let the run go on, so that one dead service does not
 * keep the rest from being cleaned. What the caller learns is gathered in one flag, `all_cleared`.
 */
#include "cli/unpair.hpp"

#include <fnmatch.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/fe_trigger.hpp"
#include "cloud/user_token.hpp"
#include "core/api_keys.hpp"
#include "core/api_keys_env.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/device_config.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/record.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "serve/queue_sweep.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/process_kill.hpp"
#include "supervisor/processes.hpp"
#include "supervisor/service_common.hpp"

namespace zv::cli {

namespace {

namespace fs = std::filesystem;
using core::_c;
using namespace std::chrono_literals;

// The text and its newline go out in one write and are flushed at once, so the line is on the
// screen before the next step, which may take seconds, begins.
void line(const std::string& s) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
// The mark and the text are joined without a space: callers begin their text with the spaces that
// part the two. The same holds for warn_line.
void ok_line(const std::string& text) { line("  " + _c(core::_OK, "\u2713") + text); }
void warn_line(const std::string& text) { line("  " + _c(core::_WARN, "\u26a0") + text); }
void dim_line(const std::string& text) { line("  " + _c(core::_DIM, text)); }
void bullet_line(const std::string& text) { line("       " + _c(core::_DIM, text)); }

// Gives the ending to append, not the word: plural(1, "es") is empty, plural(3, "es") is "es", and
// 0 takes the ending too.
std::string plural(long long n, const char* ending) { return n == 1 ? "" : ending; }

// Marks the runs this device left unfinished as stopped, as no worker here will finish them once
// the pairing is gone. It is best effort: it returns nothing, and a failure is only logged and
// does not count against the final result.
void sweep(const std::string& uid, const std::string& device_id) {
  core::with_spinner("Removing this device's runs from your account", [&] {
    try {
      cloud::init_firebase();
      auto db = cloud::_firebase_db.load();
      // The set-up can end without a client and without throwing, so this case is tested apart
      // from the catch below.
      if (!db) {
        core::log("[unpair] skipping Firestore sweep \u2014 init_firebase did not produce a client", "WARN");
        return;
      }
      auto [swept, failed] =
          serve::_sweep_stuck_research_docs_for_device(db, uid, device_id, "unpair_sweep", "Cancelled by Unpair");
      if (swept || failed)
        core::log("[unpair] Firestore sweep marked " + std::to_string(swept) + " stale run(s) as stopped (" +
                  std::to_string(failed) + " failed) \u2014 owner + sharer trees");
      else
        core::log("[unpair] Firestore sweep \u2014 no stale runs found (owner + sharers)", "DEBUG");
    } catch (const std::exception& e) {
      core::log(std::string("[unpair] Firestore sweep failed (continuing): ") + e.what(), "WARN");
    }
  });
}

// Asks the server to let go of this device and returns the action it reports. No token, an address
// the token may not go to, no response, a status other than 200 and an unknown body all end as
// nullopt, which step 3 later turns into the advice to unlink by hand.
std::optional<std::string> release(const std::string& device_id) {
  return core::with_spinner("Releasing this device from the server", [&]() -> std::optional<std::string> {
    try {
      const std::string base = outside::auth::v2_flow::FE_BASE_URL;
      const std::optional<std::string> token = cloud::_fresh_user_mode_id_token();
      if (!token || token->empty()) return std::nullopt;
      // The device's token goes only over HTTPS, or to this machine.
      if (!cloud::detail::token_safe_base_url(base)) return std::nullopt;
      core::HttpRequest req;
      req.method = "POST";
      req.url = base + "/api/devices/unpair-self";
      req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
      req.body = core::dumps_compact(Record{{"deviceId", device_id}});
      req.timeout = 15s;
      req.connect_timeout = 15s;
      core::HttpResult res = core::http_request(req);
      // No response at all means the request itself failed, and `error` says how; a response with
      // a bad status is handled apart, since there the server's own words can be logged.
      if (!res.response) {
        core::log("[unpair] retire endpoint failed (continuing): " + res.error, "WARN");
        return std::nullopt;
      }
      if (res.response->status != 200) {
        core::log("[unpair] retire endpoint HTTP " + std::to_string(res.response->status) + ": " +
                      core::cut_chars(res.response->body, 200),
                  "WARN");
        return std::nullopt;
      }
      // Status 200 alone is not taken as success: the body must also name an action that step 3
      // knows how to report.
      return _release_action(res.response->body);
    } catch (const std::exception& e) {
      core::log(std::string("[unpair] retire endpoint failed (continuing): ") + e.what(), "WARN");
      return std::nullopt;
    }
  });
}

// Prefers what the command wrote to stderr and falls back to stdout when stderr is blank, cut to
// 80 characters so that it fits in one warning line.
std::string first_80(const core::ProcResult& r) {
  std::string err = core::strip(r.err);
  return core::cut_chars(err.empty() ? core::strip(r.out) : err, 80);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) fs::remove(p, ec);
}

// False when an artefact may be left (the step says why).
bool remove_supervisor(const std::string& plat) {
  // Each platform's branch tells the same outcomes apart: removed, never installed, and failed.
  // The first two return true, because either way no artefact is left to start the backend again;
  // a command that did not finish is sorted out before its exit code is looked at.
  if (plat == "Windows") {
    const std::string task(core::_SUPERVISOR_TASK_NAME);
    // /F skips the confirmation question, which nobody could answer here.
    const std::vector<std::string> argv = {"schtasks", "/Delete", "/TN", task, "/F"};
    core::ProcResult r = supervisor::run_command(argv, 30s);
    if (!supervisor::command_finished(r)) {
      warn_line("  schtasks error (continuing): " + supervisor::command_failure(argv, 30s, r));
      return false;
    }
    if (r.exit_code == 0) {
      ok_line("  Scheduled Task removed (" + task + ")");
    } else if ((r.out + r.err).find("cannot find the file") != std::string::npos) {
      dim_line("     No scheduled task was installed.");
    } else {
      warn_line("  schtasks returned non-zero \u2014 continuing.");
      return false;
    }
    return true;
  }
  if (plat == "Darwin") {
    // Under sudo the user id is 0, so the command below would address root's launchd domain and
    // not the one the user's agent is loaded in.
    if (supervisor::effective_uid() == 0) {
      warn_line("  Refusing under sudo \u2014 user agent must be in your own home.");
      // Left in place only when there is one.
      std::error_code ec;
      return !fs::exists(core::_SUPERVISOR_PLIST_PATH, ec);
    }
    const std::string label(core::_SUPERVISOR_PLIST_LABEL);
    // launchctl names a loaded agent by domain and label: for user id 501 the target is gui/501/
    // followed by the label.
    const std::vector<std::string> argv = {"launchctl", "bootout", "gui/" + std::to_string(::getuid()) + "/" + label};
    core::ProcResult r = supervisor::run_command(argv, 10s);
    bool gone = true;
    if (!supervisor::command_finished(r)) {
      warn_line("  bootout exception: " + supervisor::command_failure(argv, 10s, r));
      gone = false;
    } else if (r.exit_code == 0) {
      ok_line("  LaunchAgent removed (" + label + ")");
    } else {
      // A non-zero exit is also what an agent that was never loaded gives, so the message decides.
      // It is lowered first, so "Could not find" matches as well.
      const std::string err = core::to_lower_ascii(r.err);
      if (err.find("could not find") != std::string::npos || err.find("no such") != std::string::npos)
        dim_line("     No LaunchAgent was installed.");
      else {
        warn_line("  bootout: " + first_80(r));
        gone = false;
      }
    }
    // Deleted whatever bootout said: bootout only unloads the agent from the running session, and
    // a plist left in place could be loaded again at a later login.
    remove_quietly(core::_SUPERVISOR_PLIST_PATH);
    return gone;
  }
  if (plat == "Linux") {
    if (supervisor::effective_uid() == 0) {
      warn_line("  Refusing under sudo \u2014 user unit must be in your own home.");
      // Left in place only when there is one.
      std::error_code ec;
      return !fs::exists(core::_SUPERVISOR_UNIT_PATH, ec);
    }
    const std::string unit(core::_SUPERVISOR_UNIT_NAME);
    // disable alone only keeps the unit from starting by itself later; --now also stops it, so a
    // restart rule in the unit cannot bring back what stop_processes kills next.
    const std::vector<std::string> argv = {"systemctl", "--user", "disable", "--now", unit};
    core::ProcResult r = supervisor::run_command(argv, 15s);
    bool gone = true;
    if (!supervisor::command_finished(r)) {
      warn_line("  systemctl exception: " + supervisor::command_failure(argv, 15s, r));
      gone = false;
    } else if (r.exit_code == 0) {
      ok_line("  systemd unit removed (" + unit + ")");
    } else {
      // Both streams are searched, for three wordings of a unit that is not there; any other text
      // is shown as a failure.
      const std::string text = core::to_lower_ascii(r.err + r.out);
      if (text.find("does not exist") != std::string::npos || text.find("no such") != std::string::npos ||
          text.find("not loaded") != std::string::npos)
        dim_line("     No systemd unit was installed.");
      else {
        warn_line("  systemctl disable: " + first_80(r));
        gone = false;
      }
    }
    remove_quietly(core::_SUPERVISOR_UNIT_PATH);
    // systemd keeps the units it has read in memory, so the reload must follow the deletion to
    // make it forget this one. Its result is not looked at.
    supervisor::run_command({"systemctl", "--user", "daemon-reload"}, 10s);
    return gone;
  }
  // A platform without a branch above has no artefact to remove, which counts as done.
  return true;
}

// Keeps the supervising loops and the serving workers and drops other roles. `self` is left out so
// that the command neither kills itself nor reports itself as a straggler; stop_processes and step
// 5 share this one definition of the backend.
supervisor::ProcList backend_of(const supervisor::ProcList& all, pid_t self) {
  supervisor::ProcList out;
  for (const auto& p : all)
    if (p.pid != self && (p.role == "daemon-loop" || p.role == "serve")) out.push_back(p);
  return out;
}

// Lists, kills and waits half a second, over and over, until a listing comes back empty or 8
// seconds have passed. The fresh listing in each pass also catches a process started since the
// last one. Returns the sum of what _kill_pids reported; who is still alive at the end is for step
// 5 to find.
int stop_processes(pid_t self) {
  int killed_total = 0;
  const double deadline = supervisor::blocking_now() + 8.0;
  core::with_spinner("Stopping backend \u2014 waiting for processes to exit", [&] {
    while (true) {
      // The lister sees only this user's processes.
      std::vector<pid_t> daemons, workers;
      for (const auto& p : backend_of(supervisor::_enumerate_research_py_procs(), self))
        (p.role == "daemon-loop" ? daemons : workers).push_back(p.pid);
      if (daemons.empty() && workers.empty()) return;
      // The loops go before their workers: a loop still alive could replace a worker that was just
      // killed.
      killed_total += supervisor::_kill_pids(daemons);
      killed_total += supervisor::_kill_pids(workers);
      // Tested after the kill, so even a slow first listing is followed by one attempt.
      if (supervisor::blocking_now() >= deadline) return;
      supervisor::blocking_sleep(0.5);
    }
  });
  return killed_total;
}

// Decides which names the deep wipe may delete, so it is strict. "browser-profile" and
// "browser-profile-2" pass; "browser-profile-" (no number), "browser-profile-old" and
// "browser-profile-2.slot" do not.
bool profile_name(const std::string& name) {
  if (name == "browser-profile") return true;
  const std::string prefix = "browser-profile-";
  if (name.size() <= prefix.size() || name.rfind(prefix, 0) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Deletes the browser profile folders of all worker slots and returns how many are fully gone. A
// folder that survives in part is logged and not counted, and a failure in one folder does not
// keep the others from being tried.
int wipe_profiles() {
  std::vector<std::string> wiped_names, survived_names;
  try {
    const fs::path root = core::PROFILE_DIR.parent_path();
    // Only the state folder itself, never a folder relative to wherever the command runs.
    if (!root.is_absolute() || !fs::exists(root)) return 0;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      // A folder by its own status: a link named like a profile is left alone, and the
      // removal below never follows a link inside.
      if (!profile_name(name) || !fs::is_directory(entry.symlink_status())) continue;
      try {
        std::error_code ec;
        fs::remove_all(entry.path(), ec);
        // The folder is looked at again instead of trusting the removal's outcome: what counts is
        // whether anything is still there. symlink_status asks about the entry itself, not about a
        // link's target.
        if (fs::exists(fs::symlink_status(entry.path()))) {
          survived_names.push_back(name);
          core::log("Browser profile wipe partial \u2014 some files survived at " + entry.path().string(), "WARN");
        } else {
          wiped_names.push_back(name);
          core::log("Browser profile wiped: " + entry.path().string());
        }
      } catch (const std::exception& e) {
        core::log("Browser profile wipe failed for " + name + ": " + e.what(), "WARN");
        survived_names.push_back(name);
      }
    }
  } catch (const std::exception& e) {
    core::log(std::string("Browser profile wipe failed: ") + e.what(), "WARN");
    return 0;
  }
  const int count = static_cast<int>(wiped_names.size());
  // With their profiles gone the extra worker slots have no logins left, so the count goes back to
  // 1. When nothing was wiped the stored count stays as it is, and a failed reset does not change
  // the number returned.
  if (count) {
    try {
      core::save_worker_count(1);
      core::log("workerCount reset to 1 after --unpair --deep");
    } catch (const std::exception& e) {
      core::log(std::string("workerCount reset failed (non-fatal): ") + e.what(), "WARN");
    }
  }
  return count;
}

// Deletes the workers' lock files and pending-queue snapshots and returns how many went. Research
// history in the same folder stays: only regular files whose whole name fits a pattern are
// touched, so folders are passed over.
int wipe_queue_state() {
  int wiped = 0;
  try {
    const fs::path queues = core::_queues_dir();
    if (!fs::exists(queues)) return 0;
    // The snapshots' own temporaries are named `<snapshot>.tmp.<pid>.<n>.<r>`.
    static const char* const patterns[] = {".worker.*.lock",           ".worker.*.lock.tmp",
                                           "_pending_queue.json",      "_pending_queue_worker_*.json",
                                           "_pending_queue.json.tmp",  "_pending_queue_worker_*.json.tmp",
                                           "_pending_queue.json.tmp.*", "_pending_queue_worker_*.json.tmp.*"};
    // The folder is listed anew for each pattern, so a file removed under one pattern is absent
    // from the later listings and cannot be counted twice.
    for (const char* pattern : patterns) {
      for (const auto& entry : fs::directory_iterator(queues)) {
        const std::string name = entry.path().filename().string();
        // FNM_PERIOD lets a leading dot match only a dot written in the pattern; the lock patterns
        // begin with one, so they still find their files.
        if (!fs::is_regular_file(entry.symlink_status()) || ::fnmatch(pattern, name.c_str(), FNM_PERIOD) != 0)
          continue;
        std::error_code ec;
        // remove gives false without an error when the file is already gone, for example because
        // its owner deleted it since the listing; that is neither counted nor logged.
        if (fs::remove(entry.path(), ec))
          ++wiped;
        else if (ec)
          core::log("[unpair] queue-state wipe failed for " + name + ": " + ec.message(), "DEBUG");
      }
    }
  } catch (const std::exception& e) {
    core::log(std::string("[unpair] queue-state wipe pass failed (continuing): ") + e.what(), "WARN");
  }
  return wiped;
}

}  // namespace

// Reads the server's answer strictly: {"action":"retired"} gives "retired", while an unknown
// action, a number in its place, an array or text that is not JSON gives nullopt. The type is
// tested before the value is taken, as taking a string from another type would throw.
std::optional<std::string> _release_action(const std::string& body) {
  Record r;
  try {
    r = Record::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!r.is_object() || !r.contains("action") || !r["action"].is_string()) return std::nullopt;
  const std::string action = r["action"].get<std::string>();
  if (action == "retired" || action == "left-shared") return action;
  return std::nullopt;
}

bool run_unpair(bool deep) {
  core::_branded_header("absolvo", core::_BOLD + core::_ACCENT, "the bond dissolves");
  // Both ids are copied now, since step 1 deletes the files and resets the cached values; the
  // messages of later steps still need them.
  const std::optional<std::string> uid = core::load_paired_uid();
  const std::optional<std::string> device_id = core::load_device_id();

  // The sweep needs the account and the device, the release only the device, so a machine that has
  // lost its account id can still ask to be released.
  if (uid && device_id) sweep(*uid, *device_id);
  std::optional<std::string> retire_action;
  if (device_id) retire_action = release(*device_id);

  core::_render_context_strip(
      {{"Device", _c(core::_BOLD, device_id.value_or("(unknown)"))},
       {"Paired to", uid && !uid->empty() ? core::cut_chars(*uid, 8) + "\u2026" : std::string("(not paired)")}});

  // 1/5: the local pairing first, so that a worker started again meanwhile finds no device.
  core::_setup_step(1, 5, "Wiping local pairing config");
  std::vector<std::string> wiped;
  // Starts true and is only ever lowered, so one incomplete step is enough for the closing warning
  // and a false return.
  bool all_cleared = true;
  {
    std::error_code ec;
    if (fs::exists(core::RESEARCH_CONFIG_PATH, ec)) {
      if (fs::remove(core::RESEARCH_CONFIG_PATH, ec)) {
        wiped.push_back(core::RESEARCH_CONFIG_PATH.filename().string());
      } else {
        warn_line("  Could not delete " + core::RESEARCH_CONFIG_PATH.filename().string() + ": " + ec.message());
        all_cleared = false;
      }
    }
    if (fs::exists(core::_LEGACY_PIPE_CONFIG_PATH, ec) && fs::remove(core::_LEGACY_PIPE_CONFIG_PATH, ec))
      wiped.push_back(core::_LEGACY_PIPE_CONFIG_PATH.filename().string());
  }
  // A keyring that could not be reached may still hold the token; a machine that keeps it in
  // the fallback file (it had no keyring when it paired) lost it there. A fallback file that
  // exists but held no token proves nothing about the keyring.
  bool keystore_cleared = false;
  bool keyring_missed = false;  // a pairing's token may still lie in a keyring not reached
  try {
    namespace ks = outside::auth::keystore;
    const ks::ClearResult cleared = ks::clear_all(ks::install_uuid(), "unpair");
    if (cleared.keyring_reached) wiped.push_back("OS keystore");
    if (cleared.fallback_held_token) wiped.push_back("keystore file");
    // Either place is proof enough. Keyring not reached but a token found in the fallback file:
    // cleared. Neither, with an account id stored: missed, and the user is warned. Neither, and no
    // account id: there was no pairing whose token could be left, so no warning.
    keystore_cleared = cleared.keyring_reached || cleared.fallback_held_token;
    keyring_missed = !keystore_cleared && uid.has_value();
    if (keyring_missed)
      warn_line("  The OS keyring could not be reached \u2014 a token it holds stays there; run --unpair again "
                "where it answers (in your desktop session).");
  } catch (const std::exception& e) {
    keyring_missed = true;
    warn_line(std::string("  Keystore clear failed: ") + e.what());
  }
  // The values held in memory go as well, or code running later in this process would still take
  // the machine for a paired one.
  core::_device_id.reset();
  core::_device_paired_uid.reset();
  if (!wiped.empty()) {
    std::string joined;
    for (const auto& w : wiped) joined += (joined.empty() ? "" : ", ") + w;
    ok_line("  Deleted: " + joined);
  } else {
    dim_line("     No local config files to wipe.");
  }

  // 2/5: the artefact first, then the processes.
  core::_setup_step(2, 5, "Stopping running processes");
  // While the artefact stands, the service manager could start the backend again behind the kill.
  // A false result is noted, but the processes are stopped all the same.
  if (!remove_supervisor(core::_supervisor_platform())) all_cleared = false;
  const pid_t self = ::getpid();
  const int killed_total = stop_processes(self);
  if (killed_total)
    ok_line("  Stopped " + std::to_string(killed_total) + " backend process" + plural(killed_total, "es"));
  else
    dim_line("     No backend processes were running.");

  core::_setup_step(3, 5, "Removing device from your account");
  // This step only reports: the request was made before step 1, while the token was still there.
  if (retire_action == "retired") {
    ok_line("  Deleted devices/" + device_id.value_or("") + " on the server.");
    dim_line("     The device tile will disappear from all browsers immediately.");
  } else if (retire_action == "left-shared") {
    ok_line("  Removed your account from the device's shared list.");
  } else if (device_id) {
    // No usable answer counts as not done, even if the server acted and only its reply was lost;
    // that is why the text says the tile "may" stay.
    all_cleared = false;
    warn_line("  Server-side retire didn't complete \u2014 the device tile may stick around.");
    dim_line("     If it does, tap Unlink on the tile in your Account page.");
  } else {
    dim_line("     No paired modern device on this machine \u2014 nothing to remove server-side.");
  }
  dim_line("     Pre-cutover devices: tap Unlink on the tile in your Account page.");

  core::_setup_step(4, 5, "Local pairing artifacts");
  // Nothing is cleared here either; the wording follows from the two flags that step 1 set.
  if (keystore_cleared)
    ok_line("  Local config wiped (step 1) + keystore cleared.");
  else if (keyring_missed)
    warn_line("  Local config wiped (step 1); the keystore was not cleared.");
  else
    ok_line("  Local config wiped (step 1); no keystore holds a token here.");
  int api_keys_cleared = 0;
  if (deep) {
    // For each name the stored key is cleared first and the environment variable after it, even if
    // the first part threw. Unsetting reaches this process and its later children, not the shell
    // that started it.
    for (const char* name : {"ANTHROPIC_API_KEY", "CUA_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
      try {
        if (core::_clear_api_key_local(name)) ++api_keys_cleared;
      } catch (const std::exception& e) {
        core::log(std::string("API key clear failed for ") + name + ": " + e.what(), "WARN");
      }
      ::unsetenv(name);
    }
    try {
      // A key resolved earlier could otherwise still be served from the cache after its stored
      // copy is gone.
      core::_reset_resolved_key_cache();
    } catch (const std::exception&) {
    }
    if (api_keys_cleared > 0)
      ok_line("  Pair-time API keys cleared (`--deep`) \u2014 Stage 3 will re-prompt and re-verify on next --pair.");
    // Runs after step 2 on purpose: a worker still alive could write its lock or snapshot again
    // right after the deletion.
    const int queue_state_wiped = wipe_queue_state();
    if (queue_state_wiped)
      ok_line("  Cleared " + std::to_string(queue_state_wiped) + " stale worker-state file" +
              plural(queue_state_wiped, "s") + " from queues/ (`--deep`).");
  }

  core::_setup_step(5, 5, "Confirming silence");
  // Under sudo the user's own backend runs under their uid, not root's: it counts here too.
  const supervisor::ProcList stragglers =
      backend_of(supervisor::_enumerate_research_py_procs_with_sudo_invoker(), self);
  // A fresh listing, independent of the count from step 2: it shows what outlived the 8 seconds
  // there and what has started since.
  if (!stragglers.empty()) {
    warn_line("  " + std::to_string(stragglers.size()) + " related process(es) would not terminate:");
    for (const auto& s : stragglers) line("       " + _c(core::_BOLD, "PID " + std::to_string(s.pid)) + "  (" + s.role + ")");
    dim_line("       Kill them from " + core::_process_manager_label() + " or re-run --unpair.");
    all_cleared = false;
  } else {
    ok_line("  No research process remains");
  }

  // Left until the processes have been dealt with, because a running Chrome keeps writing to its
  // profile folder.
  const int browser_wiped_count = deep ? wipe_profiles() : 0;
  const bool browser_wiped = browser_wiped_count > 0;
  const bool api_keys_wiped = api_keys_cleared > 0;

  line("");
  line("  " + _c(core::_BOLD + core::_ACCENT, "  The bond dissolves.") + "  " +
       _c(core::_DIM, "This machine is no longer paired."));
  line("");
  if (browser_wiped) {
    if (browser_wiped_count == 1)
      ok_line("  Chrome profile wiped (`--deep`) \u2014 fresh browser on next --pair.");
    else
      ok_line("  " + std::to_string(browser_wiped_count) + " Chrome profiles wiped (`--deep`) \u2014 fresh browsers on next --pair.");
  }
  dim_line("Preserved on disk (remove manually for a fully clean slate):");
  if (browser_wiped || api_keys_wiped) {
    bullet_line("\u2022 Research history in queues/");
    bullet_line("\u2022 firebase-service-account.json  (needed to re-pair)");
  } else {
    bullet_line("\u2022 Chrome profile(s) at ~/.zelvane/browser-profile*/  (your logins)");
    bullet_line("\u2022 Research history in queues/");
    bullet_line("\u2022 firebase-service-account.json  (needed to re-pair)");
    bullet_line("  Add --deep to also wipe the Chrome profile(s) + pair-time API keys next time.");
  }
  // Covers both ways step 1 can miss the keyring: it was not reached while an account id was
  // stored, or the clearing threw.
  if (keyring_missed) all_cleared = false;
  if (!all_cleared) {
    line("");
    warn_line("  Not everything was cleared \u2014 see the \u26a0 lines above, then run --unpair again.");
  }
  core::_render_next_actions(
      {{std::string(core::_CHECKOUT_INVOCATION) + " --pair", "reconnect this machine (mints a fresh token)"}});
  return all_cleared;
}

}  // namespace zv::cli
