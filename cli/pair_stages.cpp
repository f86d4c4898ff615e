#include "cli/pair_stages.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "browser/browser.hpp"
#include "cli/chrome_ready.hpp"
#include "cli/pair_keys.hpp"
#include "cli/service_settings.hpp"
#include "cloud/connection.hpp"
#include "cloud/device_patch.hpp"
#include "cloud/events.hpp"
#include "core/api_keys.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/hostfacts.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/llm/anthropic.hpp"
#include "core/loop.hpp"
#include "core/platform.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "phases/links/security.hpp"
#include "supervisor/env_file.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/processes.hpp"
#include "supervisor/quiet_arm.hpp"
#include "supervisor/supervisor_status.hpp"

namespace zv::cli {

using namespace zv::core;

namespace {

std::mutex g_ops_mu;
detail::PairSupervisorOps g_ops;

supervisor::ArmResult arm_supervisor(const supervisor::ServiceOptions& opts) {
  std::function<supervisor::ArmResult()> arm;
  {
    std::lock_guard lock(g_ops_mu);
    arm = g_ops.arm;
  }
  return arm ? arm() : supervisor::_arm_supervisor_quiet(opts);
}

// The heartbeat of this home's worker, none of `stale` (those that ran before the settings
// were written); 0 for any other answer.
long long backend_heartbeat_at(const std::set<long long>& stale) {
  std::function<long long()> read;
  {
    std::lock_guard lock(g_ops_mu);
    read = g_ops.heartbeat_at;
  }
  if (read) return read();
  const core::LocalHealth h = core::_local_api_health_answer();
  return h.ours() && !stale.count(h.pid) ? h.last_heartbeat_at : 0;
}

// How long Ready waits for the armed backend's first heartbeat, on the wait clock.
constexpr std::chrono::seconds kStoreWait{60};

// Waits for a worker of the armed backend that reached the store (its health answer carries a
// heartbeat), at most `kStoreWait`; false when none came or Ctrl+C ended the wait.
asio::awaitable<bool> backend_reached_store(std::set<long long> stale) {
  using namespace std::chrono_literals;
  const auto deadline = wait_clock().now() + kStoreWait;
  for (;;) {
    auto probe = [stale] { return backend_heartbeat_at(stale); };
    const long long stamp = co_await run_blocking(std::move(probe));
    if (stamp > 0) co_return true;
    if (wait_clock().now() >= deadline) co_return false;
    const bool slept = co_await sleep_for(1s, &interrupt_event());
    if (!slept) co_return false;
  }
}

supervisor::DisarmResult disarm_supervisor() {
  std::function<supervisor::DisarmResult()> disarm;
  {
    std::lock_guard lock(g_ops_mu);
    disarm = g_ops.disarm;
  }
  return disarm ? disarm() : supervisor::_disarm_supervisor_quiet();
}

void line(const std::string& s = {}) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string ok_line(const std::string& text) { return "  " + _c(_OK, "\u2713") + text; }
std::string warn_line(const std::string& text) { return "  " + _c(_WARN, "\u26a0") + text; }
std::string dim_line(const std::string& text) { return "  " + _c(_DIM, text); }

std::string prompt(const std::string& question, const std::string& choices) {
  return "  " + _c(_ACCENT, ">") + "  " + question + _c(_DIM, choices) + ": ";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string plural(long long n) { return n == 1 ? "" : "es"; }

bool held(const LoginResults& results, std::string_view key) {
  auto it = results.find(std::string(key));
  return it != results.end() && it->second;
}

bool every_service(const std::vector<LoginService>& services, const LoginResults& results) {
  for (const auto& s : services)
    if (!held(results, s.key)) return false;
  return true;
}

// The text of a caught error.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown error";
}

// End of input or Ctrl+C at the terminal (a handled Ctrl+C is taken back by the caller).
enum class UserStop { None, EndOfInput, Interrupt };

UserStop user_stop(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const EndOfInput&) {
    return UserStop::EndOfInput;
  } catch (const KeyboardInterrupt&) {
    return UserStop::Interrupt;
  } catch (...) {
  }
  return UserStop::None;
}

// Takes back a Ctrl+C that a stage has handled, so that the clean-up after it runs whole.
void handled(UserStop stop) {
  if (stop == UserStop::Interrupt) take_back_interrupt();
}

// `job` off the loop under a spinner. The jobs are blocking and bounded: a Ctrl+C waits for
// them, so nothing they started is left half done.
template <class F>
auto blocking_under_spinner(std::string label, F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto body = run_blocking(std::move(job));
  co_return co_await with_async_spinner(std::move(label), std::move(body));
}

}  // namespace

namespace detail {
void set_pair_supervisor_ops_for_tests(PairSupervisorOps ops) {
  std::lock_guard lock(g_ops_mu);
  g_ops = std::move(ops);
}
}  // namespace detail

PairStagesFlow::PairStagesFlow(PairStagesArgs args)
    : profile_dir(std::move(args.profile_dir)),
      linked_uid(std::move(args.linked_uid)),
      linked_email(std::move(args.linked_email)),
      _initial_paired_uid(std::move(args.initial_paired_uid)),
      token(std::move(args.token)),
      device_id_for_progress(std::move(args.device_id_for_progress)),
      sign_in_(detail::login_one_profile_fn()) {}

PairStagesFlow::~PairStagesFlow() = default;

void PairStagesFlow::_emit_row(const std::string& name, bool ok, const std::string& label) const {
  std::string padded = name;
  for (size_t n = char_count(name); n < pad; ++n) padded += ' ';
  std::string text = "        " + (ok ? _c(_OK, "[ok]") : _c(_WARN, "[--]")) + "  " + padded;
  if (!label.empty()) text += "  " + _c(_DIM, label);
  line(text);
}

asio::awaitable<bool> PairStagesFlow::_p1_security(std::shared_ptr<browser::Browser> browser) {
  std::optional<Record> summary;
  bool read_failed = false;
  std::optional<std::string> failure;
  try {
    cdp::BrowserContextPtr context = browser ? browser->context : nullptr;
    auto detect = phases::_detect_persisted_google_auth(std::move(context), &read_failed);
    summary = co_await std::move(detect);
  } catch (const std::exception& e) {
    rethrow_if_cancelled();
    failure = e.what();
  }
  if (failure) {
    log("[security] pair preflight detection failed (continuing): " + *failure, "WARN");
    co_return false;
  }
  const bool had_prior = _initial_paired_uid && !_initial_paired_uid->empty();
  const bool switching = had_prior && *_initial_paired_uid != linked_uid;

  if (!summary) {
    // Nothing found, or nothing could be read: only an account switch asks before it goes on.
    if (!read_failed || !switching) co_return false;
    std::string answer;
    bool ended = false;
    try {
      std::string q = prompt("Could not check profile 1 for an earlier account's Google sign-in. Pair anyway? ",
                             "[y/N]");
      answer = answer_word(co_await ask_line(std::move(q)));
    } catch (const EndOfInput&) {
      ended = true;
    }
    if (ended) line();
    if (!ended && (answer == "y" || answer == "yes")) {
      log("[security] profile 1 unchecked \u2014 pairing through at the user's word (account switch).");
      co_return false;
    }
    line();
    line("  " + _c(_BOLD, "To complete this account switch:"));
    line("    1. " + _c(_BOLD, _PROG + " --unpair --deep") + "  " +
         _c(_DIM, "(clears pairing state + browser profile)"));
    line("    2. " + _c(_BOLD, _PROG + " --pair") + "  " + _c(_DIM, "(re-runs the full flow with a fresh browser)"));
    line();
    try {
      cloud::emit_event("security_pair_refused", std::nullopt, {},
                        Record{{"reason", "account_switch_unchecked_profile"},
                               {"priorPairedUid", *_initial_paired_uid},
                               {"newLinkedUid", linked_uid},
                               {"sample", Record::array()}});
    } catch (...) {
    }
    co_return true;
  }

  const long long matches = summary->value("cookieMatches", 0LL);
  Record sample = Record::array();
  if (auto it = summary->find("sample"); it != summary->end() && it->is_array()) sample = *it;

  if (!switching) {
    const std::string reason = had_prior ? "same_account_repair" : "first_pair";
    log("[security] " + std::to_string(matches) +
        " prior Google auth cookie(s) detected \u2014 allowing pair through (" + reason + ").");
    try {
      cloud::emit_event("security_pair_allowed_with_prior_cookies", std::nullopt, {},
                        Record{{"reason", reason}, {"cookieMatches", matches}, {"linkedUid", linked_uid}});
    } catch (...) {
    }
    co_return false;
  }

  line();
  line("  " + _c(_BOLD, "Refusing to pair: switching to a different account, but prior Google auth still present."));
  line("  " + _c(_DIM, "Multi-account state is unsafe \u2014 agents inherit any persisted Google session and can"));
  line("  " + _c(_DIM, "navigate to Workspace-protected resources silently. See VXOPS-7451 for context."));
  line();
  line("  Detected: " + std::to_string(matches) + " Google auth cookie(s)  \u00b7  prior uid: " +
       cut_chars(*_initial_paired_uid, 8) + "\u2026  \u00b7  new uid: " + cut_chars(linked_uid, 8) + "\u2026");
  for (const auto& entry : sample) line("    \u2022 " + (entry.is_string() ? entry.get<std::string>() : entry.dump()));
  line();
  line("  " + _c(_BOLD, "To complete this account switch:"));
  line("    1. " + _c(_BOLD, _PROG + " --unpair --deep") + "  " + _c(_DIM, "(clears pairing state + browser profile)"));
  line("    2. " + _c(_BOLD, _PROG + " --pair") + "  " + _c(_DIM, "(re-runs the full flow with a fresh browser)"));
  line();
  try {
    cloud::emit_event("security_pair_refused", std::nullopt, {},
                      Record{{"reason", "account_switch_with_prior_cookies"},
                             {"cookieMatches", matches},
                             {"priorPairedUid", *_initial_paired_uid},
                             {"newLinkedUid", linked_uid},
                             {"sample", sample}});
  } catch (...) {
  }
  co_return true;
}

void PairStagesFlow::_push_firestore_progress() const {
  auto db = cloud::_firebase_db.load();
  if (!db) return;
  Record logins = Record::object();
  for (const auto& s : services) logins[std::string(s.key)] = held(results, s.key);
  try {
    if (!device_id_for_progress.empty()) {
      db->collection("devices").document(device_id_for_progress).update(Record{{"logins", logins}});
    } else if (!token.empty()) {
      bool ready = true;
      for (const auto& [key, value] : logins.items()) ready = ready && value.get<bool>();
      db->collection("research_tokens")
          .document(token)
          .update(Record{{"logins", logins},
                         {"setupState", ready ? "ready" : "awaiting_login"},
                         {"lastSetupCheck", epoch_now_ms() / 1000}});
    }
  } catch (const std::exception&) {
    rethrow_if_cancelled();
  }
}

asio::awaitable<bool> PairStagesFlow::on_startup() {
  _setup_step(2, 5, "On Startup");
  line(dim_line("Keep the backend running in the background?"));
  line(dim_line("It will auto-start when you log in and stay alive through crashes"));
  line(dim_line("and reboots. You can turn it off anytime with --retire."));
  line();
  enable_on_startup = false;
  std::exception_ptr stopped;
  try {
    std::string q = prompt("Enable On Startup? ", "[Y/n]");
    std::string ans = answer_word(co_await ask_line(std::move(q)));
    enable_on_startup = ans.empty() || ans == "y" || ans == "yes";
  } catch (const EndOfInput&) {
    line();
  } catch (const KeyboardInterrupt&) {
    stopped = std::current_exception();
  }
  if (stopped) {
    line();
    log("Pairing cancelled by user (Stage 2 \u2014 On Startup)");
    handled(UserStop::Interrupt);
    co_return false;
  }
  line();
  if (enable_on_startup) {
    line(ok_line("  On Startup will be enabled after the logins finish."));
  } else {
    line(dim_line("     Skipped. You will run --serve manually in step 5."));
    line("  " + _c(_DIM, "     Enable later with:") + "  " + _c(_BOLD, _PROG + " --resurrect"));
  }
  if (!device_id_for_progress.empty()) {
    auto patch = [device = device_id_for_progress, on = enable_on_startup] {
      cloud::_pair_patch_device(device, Record{{"supervised", on}});
    };
    co_await blocking_under_spinner("Saving the On Startup choice", std::move(patch));
    // A Ctrl+C during the bounded patch ends the pairing as one at the question does.
    if (interrupt_requested()) {
      line();
      log("Pairing cancelled by user (Stage 2 \u2014 On Startup)");
      handled(UserStop::Interrupt);
      co_return false;
    }
  }
  line();
  co_return true;
}

asio::awaitable<bool> PairStagesFlow::api_keys() {
  _setup_step(3, 5, "API keys");
  line(dim_line("Anthropic powers the agents (CUA + Vision).  Gemini powers narration."));
  line(dim_line("Already-set keys are detected and reused. Skip to set later via the web app."));
  line();
  bool cancelled = false;
  try {
    auto keys = _pair_prompt_api_keys(linked_uid);
    co_await std::move(keys);
  } catch (const KeyboardInterrupt&) {
    cancelled = true;
  }
  if (cancelled) {
    line();
    log("Pairing cancelled by user (Stage 3 \u2014 API keys)");
    handled(UserStop::Interrupt);
    co_return false;
  }
  line();
  co_return true;
}

asio::awaitable<void> PairStagesFlow::browser_opening() {
  _setup_step(4, 5, "Browser logins");
  line(dim_line("We open your real Chrome \u2014 sign in to each platform (+ solve any check)."));
  line(dim_line("Your sign-ins are saved to the profile (verification optional afterwards)."));
  line();
  auto check = _ensure_chrome_ready();
  ChromeReadiness ready = co_await with_async_spinner("Checking the browser", std::move(check));
  if (ready.ok) {
    line(ok_line("  Browser ready  ") + _c(_DIM, "\u00b7 Google Chrome + patchright wrapper"));
  } else {
    line(warn_line("  Chrome readiness check didn't pass \u2014 trying to launch anyway."));
    if (!ready.detail.empty()) line("       " + _c(_DIM, cut_chars(ready.detail, 140)));
    line("       " + _c(_DIM, "If logins fail to open:") + "  " + _c(_BOLD, _chrome_install_hint()));
  }
  line();

  _setup_cua_client.reset();
  std::optional<std::string> key = resolve_api_key(std::nullopt);
  if (key && !key->empty()) {
    try {
      _setup_cua_client = std::make_unique<llm::AnthropicClient>(*key);
      log("Setup Stage 4: CUA vision verifier enabled \u2014 each platform will be double-checked.");
    } catch (const std::exception& e) {
      log(std::string("Setup Stage 4: Could not init CUA client (") + e.what() +
              ") \u2014 Playwright-only verification.",
          "WARN");
    }
  } else {
    log("Setup Stage 4: No ANTHROPIC_API_KEY \u2014 Playwright-only verification (less rigorous). "
        "Re-run --pair and paste a key at Stage 3 to enable CUA.",
        "WARN");
  }

  services.assign(_LOGIN_SERVICES.begin(), _LOGIN_SERVICES.end());
  pad = 0;
  for (const auto& [name, home_page, key_name] : services) pad = std::max(pad, char_count(name));
  results.clear();
}

asio::awaitable<std::optional<bool>> PairStagesFlow::sign_ins() {
  LoginOneProfileArgs args;
  args.label = "profile";
  args.results = &results;
  args.emit_row = [this](const std::string& n, bool ok, const std::string& l) { _emit_row(n, ok, l); };
  args.security_check = [this](std::shared_ptr<browser::Browser> b) { return _p1_security(std::move(b)); };
  args.verify_mode = "ask";
  std::string status;
  std::exception_ptr failure;
  try {
    auto one = sign_in_(profile_dir, _setup_cua_client.get(), std::move(args));
    status = co_await std::move(one);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    UserStop stop = user_stop(failure);
    if (stop != UserStop::None) {
      line();
      log("Setup cancelled by user (Stage 4 sign-in)");
      handled(stop);
      co_return false;
    }
    const std::string what = error_text(failure);
    log("Setup: profile-1 login/verify failed (" + what + ") \u2014 completing pair with current logins", "WARN");
    line("  " + _c(_WARN, "Could not verify sign-ins: " + cut_chars(what, 120)));
    status = "error";
  }
  if (status == "no_chrome") co_return false;
  if (status == "refused") {
    // The new pairing must not stand: an earlier supervisor would serve the new account with
    // the earlier account's Google session in profile 1. Stage 1 undoes it as a cancellation.
    log("Pairing refused (Stage 4 \u2014 account switch) \u2014 this pairing is undone; the machine is left "
        "unpaired until the account switch above is complete.",
        "WARN");
    co_return false;
  }

  const bool all_ok = every_service(services, results);
  _push_firestore_progress();
  line();
  if (all_ok) {
    try {
      save_worker_count(1);
    } catch (const std::exception& e) {
      log(std::string("save_worker_count(1) failed (continuing): ") + e.what(), "WARN");
    }
    line(ok_line("  Profile 1 logins complete."));
    line();
    line(dim_line("Each browser profile = 1 concurrent run slot. Recommended: 2 profiles total."));
    line(dim_line("Past your slot count, fired runs go into the queue."));
    line();
    co_await add_profiles();
  }

  _logged_in.clear();
  _not_logged_in.clear();
  for (const auto& s : services) (held(results, s.key) ? _logged_in : _not_logged_in).emplace_back(s.label);
  co_return std::nullopt;
}

asio::awaitable<void> PairStagesFlow::add_profiles() {
  for (long long n = 2;; ++n) {
    const std::string N = std::to_string(n);
    const std::string kept = std::to_string(n - 1);
    std::string ans;
    std::exception_ptr stopped;
    try {
      std::string q = prompt("Add another browser profile (profile " + N + ")? ", "[y/N]");
      ans = answer_word(co_await ask_line(std::move(q)));
    } catch (const EndOfInput&) {
      stopped = std::current_exception();
    } catch (const KeyboardInterrupt&) {
      stopped = std::current_exception();
    }
    if (stopped) {
      line();
      log("Multi-profile loop: Ctrl+C at profile " + N + " prompt \u2014 keeping workerCount=" + kept);
      handled(user_stop(stopped));
      break;
    }
    if (ans != "y" && ans != "yes") break;

    const std::string prof_path = _profile_dir(n).string();
    line("  " + _c(_DIM, "Profile " + N + " at " + prof_path));
    LoginResults profile_n_results;
    bool n_cancelled = false;
    LoginOneProfileArgs args;
    args.label = "profile " + N;
    args.results = &profile_n_results;
    args.emit_row = [this](const std::string& nm, bool ok, const std::string& l) { _emit_row(nm, ok, l); };
    args.verify_mode = "ask";
    std::exception_ptr failure;
    try {
      auto one = sign_in_(prof_path, _setup_cua_client.get(), std::move(args));
      co_await std::move(one);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_cancellation(failure)) std::rethrow_exception(failure);
      UserStop stop = user_stop(failure);
      if (stop != UserStop::None) {
        line();
        log("Multi-profile loop: Ctrl+C during profile " + N + " \u2014 keeping workerCount=" + kept);
        handled(stop);
        n_cancelled = true;
      } else {
        const std::string what = error_text(failure);
        log("Setup: profile " + N + " failed: " + what, "ERROR");
        line("  " + _c(_WARN, "Could not set up profile " + N + ": " + what));
      }
    }
    const bool n_all_ok = !n_cancelled && every_service(services, profile_n_results);
    line();
    if (n_all_ok) {
      bool saved = true;
      try {
        save_worker_count(n);
      } catch (const std::exception& e) {
        saved = false;
        log("save_worker_count(" + N + ") failed (continuing): " + e.what(), "WARN");
      }
      if (saved) {
        line(ok_line("  Profile " + N + " logins complete \u2014 concurrent capacity is now " + N + "."));
      } else {
        line(warn_line("  Profile " + N + " logins complete \u2014 could not save the worker count (still " +
                       std::to_string(load_worker_count()) + ")."));
      }
      continue;
    }
    if (n_cancelled) {
      line(warn_line("  Profile " + N + " logins cancelled \u2014 keeping workerCount=" + kept + "."));
      break;
    }
    std::vector<std::string> missing;
    for (const auto& s : services)
      if (!held(profile_n_results, s.key)) missing.emplace_back(s.label);
    line(warn_line("  Profile " + N + " logins incomplete \u2014 keeping workerCount=" + kept + "."));
    if (!missing.empty()) line("       " + _c(_DIM, "Did not verify: " + joined(missing)));
    break;
  }
  line();
}

asio::awaitable<void> PairStagesFlow::ready() {
  _setup_step(5, 5, "Ready");
  line(ok_line("  Paired with ") + _c(_BOLD, linked_email.empty() ? "\u2014" : linked_email));
  const std::string total = std::to_string(services.size());
  if (_not_logged_in.empty()) {
    line(ok_line("  All " + total + " platforms logged in"));
  } else if (!_logged_in.empty()) {
    line(ok_line("  " + std::to_string(_logged_in.size()) + "/" + total + " platforms logged in"));
    line(warn_line("  Not logged in yet: ") + _c(_BOLD, joined(_not_logged_in)));
    line("  " + _c(_DIM, "     Sign the rest in with") + "  " + _c(_BOLD, _PROG + " --login") + "  " +
         _c(_DIM, "(a real browser \u2014 no re-pair needed)."));
  } else {
    line(warn_line("  No platforms logged in yet"));
    line("  " + _c(_DIM, "     Sign in with") + "  " + _c(_BOLD, _PROG + " --login") + "  " +
         _c(_DIM, "(a real browser), then") + "  " + _c(_BOLD, _PROG + " --serve") +
         _c(_DIM, ". No re-pair needed."));
  }
  line(ok_line("  Browser closed"));

  bool supervised_armed = false;
  bool backend_live = false;
  const std::string platform = _supervisor_platform();
  if (enable_on_startup) {
    line();
    // The backend reads the default env file alone: the settings this pairing ran with go there
    // before it starts.
    supervisor::_seed_env_file_if_missing();
    std::set<long long> running;
    for (const auto& p : supervisor::_enumerate_research_py_procs())
      if (p.role == "serve") running.insert(p.pid);
    const size_t gaps = _service_setting_gaps().size();
    for (const std::string& l : _hand_settings_to_service()) line(l);
    // A backend that runs already is started again when it lacks what this pairing runs with,
    // and then no worker that ran before speaks for it.
    supervisor::ServiceOptions arm_opts;
    arm_opts.restart_running = _service_setting_gaps().size() < gaps || !_running_backend_gaps().empty();
    const std::set<long long> stale = arm_opts.restart_running ? running : std::set<long long>{};
    // Ctrl+C lets the bounded arm finish, so the clean-up's disarm never runs beside it; the
    // flag follows the outcome in the same scope.
    // The app's switch shows what the device document says: the sync is claimed only once the
    // flag's write landed.
    auto arm = [arm_opts] {
      std::pair<supervisor::ArmResult, bool> armed{arm_supervisor(arm_opts), false};
      if (interrupt_requested()) return armed;
      armed.second = supervisor::_write_supervised_flag(armed.first.installed_ok ? true
                                                                                  : supervisor::_detect_supervised());
      return armed;
    };
    std::pair<supervisor::ArmResult, bool> armed =
        co_await blocking_under_spinner("Enabling On Startup", std::move(arm));
    throw_if_interrupted();
    const supervisor::ArmResult r = armed.first;
    const bool synced = armed.second;
    if (r.installed_ok) {
      supervised_armed = true;
      if (platform == "Darwin") {
        line(ok_line("  LaunchAgent installed (" + std::string(_SUPERVISOR_PLIST_LABEL) + ")"));
      } else if (platform == "Linux") {
        line(ok_line("  systemd user unit installed (" + std::string(_SUPERVISOR_UNIT_NAME) + ")"));
      } else {
        line(ok_line("  Scheduled Task pinned to login (" + std::string(_SUPERVISOR_TASK_NAME) + ")"));
      }
      if (r.killed_serve != 0)
        line(dim_line("     Stopped " + std::to_string(r.killed_serve) + " running --serve process" +
                      plural(r.killed_serve) + " to free port 8000."));
      if (r.daemon_pid && r.info == "already running") {
        line(ok_line("  Backend already running (PID " + std::to_string(*r.daemon_pid) + ")"));
      } else if (r.daemon_pid) {
        line(ok_line("  Backend started (PID " + std::to_string(*r.daemon_pid) + ", running in background)"));
      } else {
        line(warn_line("  " + (r.info.empty() ? std::string("Backend did not appear within 5s") : r.info)));
        line(dim_line("     The scheduled task still fires at next login as a fallback."));
      }
      // "Live" only once a worker of the backend has reached the store.
      auto reached = backend_reached_store(stale);
      backend_live = co_await with_async_spinner("Waiting for the backend to reach Firestore", std::move(reached));
      // On Startup is armed by now: Ctrl+C here ends only this wait, never the pairing.
      if (interrupt_requested()) handled(UserStop::Interrupt);
      if (!backend_live) {
        line(warn_line("  The backend has not reached Firestore within 60 s: it takes no research yet."));
        line("  " + _c(_DIM, "     Run") + "  " + _c(_BOLD, _PROG + " --doctor") + "  " +
             _c(_DIM, "to check the settings it runs with."));
      }
      if (synced) {
        line(ok_line("  Synced to the Zelvane app"));
      } else {
        line(warn_line("  Could not sync to the Zelvane app (On Startup is installed all the same)"));
        line("  " + _c(_DIM, "     The app shows it once") + "  " + _c(_BOLD, _PROG + " --resurrect") + "  " +
             _c(_DIM, "has run again."));
      }
    } else {
      if (r.info == "unsupported") {
        line(warn_line("  Only Windows / macOS / Linux desktop is supported."));
      } else {
        line(warn_line("  Could not enable On Startup: " + r.info));
      }
      line("  " + _c(_DIM, "     Run manually with:") + "  " + _c(_BOLD, _PROG + " --resurrect"));
    }
  } else {
    line();
    auto disarm = [] {
      supervisor::DisarmResult r = disarm_supervisor();
      if (!interrupt_requested()) supervisor::_write_supervised_flag(false);
      return r;
    };
    supervisor::DisarmResult r =
        co_await blocking_under_spinner("Enforcing unsupervised mode", std::move(disarm));
    throw_if_interrupted();
    if (r.status == "removed") {
      std::string name = platform == "Darwin"  ? std::string(_SUPERVISOR_PLIST_LABEL)
                         : platform == "Linux" ? std::string(_SUPERVISOR_UNIT_NAME)
                                               : std::string(_SUPERVISOR_TASK_NAME);
      line(ok_line("  Removed leftover " + _supervisor_artifact_label() + " (" + name + ")"));
    } else if (r.status == "missing" || r.status == "no-task") {
      line(dim_line("     No supervisor was installed."));
    } else if (r.status == "non-Windows" || r.status == "unsupported") {
    } else {
      line(warn_line("  Supervisor teardown: " + r.status));
    }
    if (r.killed != 0) {
      line(ok_line("  Stopped " + std::to_string(r.killed) + " leftover backend process" + plural(r.killed)));
    } else {
      line(dim_line("     No backend processes were running."));
    }
  }

  line();
  const std::string forged = _c(_BOLD + _ACCENT, "  The bond is forged.");
  NextActions rows;
  if (supervised_armed) {
    line("  " + forged + "  " +
         _c(_DIM, backend_live ? "The backend is live \u2014 running in the background."
                               : "On Startup is set up, but the backend is not live yet."));
    rows = {{_PROG + " --retire", "disable On Startup"},
            {_PROG + " --unpair", "fully disconnect this machine"},
            {_PROG + " agent connect", "drive Zelvane from chat (Hermes / OpenClaw)"}};
  } else {
    line("  " + forged + "  " + _c(_DIM, "Start the backend in this terminal to accept jobs:"));
    line();
    line("       " + _c(_BOLD, _PROG + " --serve"));
    line();
    line("  " + _c(_BOLD + _BRIGHT, "\u25c7") + "  " + _c(_BOLD + _ACCENT, "vinctus est") + "  " +
         _c(_BOLD + _BRIGHT, "\u25c7") + "    " + _c(_DIM, "Bound. Backend listening on this machine."));
    rows = {{_PROG + " --resurrect", "enable On Startup (auto-start in background)"},
            {_PROG + " --unpair", "fully disconnect this machine"},
            {_PROG + " agent connect", "drive Zelvane from chat (Hermes / OpenClaw)"}};
  }
  _render_next_actions(rows);
}

asio::awaitable<bool> PairStagesFlow::run() {
  if (!co_await on_startup()) co_return false;
  if (!co_await api_keys()) co_return false;
  co_await browser_opening();
  std::optional<bool> ended = co_await sign_ins();
  if (ended) co_return *ended;
  co_await ready();
  co_return true;
}

asio::awaitable<bool> _continue_pair_stages_2_to_5(PairStagesArgs args) {
  PairStagesFlow flow(std::move(args));
  co_return co_await flow.run();
}

}  // namespace zv::cli
