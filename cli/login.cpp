#include "cli/login.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "cli/backend_state.hpp"
#include "cli/chrome_ready.hpp"
#include "cli/login_flow.hpp"
#include "cli/profile_close.hpp"
#include "core/api_keys.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/llm/anthropic.hpp"
#include "core/login_marker.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::cli {

namespace {

using namespace std::chrono_literals;

std::function<bool()>& backend_check() {
  static std::function<bool()> check;
  return check;
}

void line(const std::string& s = {}) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string dim(const std::string& s) { return core::_c(core::_DIM, s); }
std::string bold(const std::string& s) { return core::_c(core::_BOLD, s); }

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string closed_note(const Record& cs) {
  long long procs = 0;
  if (auto it = cs.find("procs"); it != cs.end() && it->is_number()) procs = it->get<long long>();
  if (procs == 0) return "Browser already closed";
  double elapsed = 0;
  if (auto it = cs.find("elapsed_sec"); it != cs.end() && it->is_number()) elapsed = it->get<double>();
  return "Browser closed (" + one_decimal(elapsed) + "s)";
}

// False when the user declined or left the prompt; true to go on.
asio::awaitable<bool> confirm_over_backend() {
  line();
  line("  " + core::_c(core::_WARN, "\u26a0") + "  " + bold("A Zelvane backend is running."));
  line("  " + dim("     --login pauses any ongoing research at a checkpoint and closes its browser."));
  line("  " + dim("     Interrupted runs can be resumed from the app (Retry on the alert) after login."));
  std::string prompt = "  " + core::_c(core::_ACCENT, ">") + "  Continue anyway? " + dim("[y/N]") + ": ";
  std::optional<std::string> answer;
  try {
    answer = core::answer_word(co_await core::ask_line(std::move(prompt)));
  } catch (const core::EndOfInput&) {
  } catch (const core::KeyboardInterrupt&) {
    core::take_back_interrupt();
  }
  if (!answer) {
    line();
    co_return false;
  }
  if (*answer != "y" && *answer != "yes") {
    line("  " + dim("Aborted. Stop the backend, then re-run") + "  " + bold(core::_PROG + " --login") + dim("."));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> close_ongoing_runs() {
  auto enumerate = [] { return _enumerate_ongoing_runs(); };
  std::vector<OngoingRun> runs = co_await core::run_blocking(std::move(enumerate));
  if (runs.empty()) co_return;
  line();
  line("  " + bold("Found " + std::to_string(runs.size()) + " ongoing run(s)") +
       dim(" \u2014 closing each at a checkpoint (resume from the app after login)."));
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string pos = std::to_string(i + 1);
    const std::string title = detail::shown_run_title(runs[i].title);
    auto close = _close_profile_browser_neatly(core::_profile_dir(runs[i].worker).string());
    std::string label = "Closing Run " + pos + " \u2014 " + title;
    Record cs = co_await core::with_async_spinner(std::move(label), std::move(close));
    line("  " + core::_c(core::_OK, "\u2713") + "  Closing Run " + pos + " \u2014 " + title + " \u2192 " +
         closed_note(cs));
  }
  co_await core::sleep_for(1s);
}

}  // namespace

namespace detail {

void set_backend_check_for_tests(std::function<bool()> check) { backend_check() = std::move(check); }

std::string shown_run_title(const std::string& title) {
  std::string clean;
  std::string valid = core::valid_utf8(title);
  size_t i = 0;
  while (i < valid.size()) {
    size_t from = i;
    auto cp = core::utf8_next(valid, i);
    if (!cp) break;
    char32_t c = *cp;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;
    clean.append(valid, from, i - from);
  }
  if (core::char_count(clean) > 48) return core::cut_chars(clean, 47) + "\u2026";
  return clean;
}

}  // namespace detail

asio::awaitable<bool> run_login() {
  core::_branded_header("aditus", core::_BOLD + core::_ACCENT, "sign in on a real browser");
  line();
  line("  " + dim("We open your real Chrome \u2014 sign in to each platform (+ solve any check)."));
  line("  " + dim("Your sign-ins are saved to the profile; runs pick them up directly."));

  bool backend_up = false;
  {
    auto scan = [check = backend_check()] { return check ? check() : _backend_is_running(); };
    auto check = core::run_blocking(std::move(scan));
    std::string label = "Checking for a running backend";
    backend_up = co_await core::with_async_spinner(std::move(label), std::move(check));
  }
  if (backend_up) {
    // A decline is the user's choice, not a failure.
    if (!co_await confirm_over_backend()) co_return true;
    core::_write_login_marker();
    std::atexit(core::_clear_login_marker);
    co_await close_ongoing_runs();
  }

  std::unique_ptr<core::llm::AnthropicClient> cua_client;
  auto resolve = [] { return core::resolve_api_key(); };
  std::optional<std::string> key = co_await core::run_blocking(std::move(resolve));
  if (key && !key->empty()) {
    try {
      cua_client = std::make_unique<core::llm::AnthropicClient>(*key);
    } catch (const std::exception& e) {
      core::log(std::string("login: could not init CUA client (") + e.what() + ") \u2014 URL-only verification",
                "WARN");
    }
  }

  std::optional<std::string> device_id;
  try {
    device_id = core::load_device_id();
  } catch (const std::exception&) {
    device_id.reset();
  }
  const int n_workers = core::load_worker_count();
  std::vector<long long> workers;
  for (long long n = 1; n <= n_workers; ++n) workers.push_back(n);

  auto flow = run_login_flow(std::move(workers), cua_client.get(), device_id, true, "skip");
  std::pair<std::map<long long, LoginResults>, bool> walked = co_await std::move(flow);
  const auto& results = walked.first;
  const bool seeded_any = walked.second;

  line();
  const bool any_ok = _any_ok(results);
  std::set<std::string> missing;
  for (const auto& [n, per] : results)
    for (const auto& s : core::_LOGIN_SERVICES) {
      auto it = per.find(std::string(s.key));
      if (it == per.end() || !it->second) missing.insert(std::string(s.label));
    }
  if (any_ok) {
    line("  " + core::_c(core::_OK, "\u2713") + "  " + bold("Done.") + " " +
         dim("Signed-in platforms are saved to the profile \u2014 runs will reuse them."));
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      line("  " + core::_c(core::_WARN, "\u26a0") + "  No session found for: " + bold(names));
      line("  " + dim("     Re-run") + "  " + bold(core::_PROG + " --login") + "  " +
           dim("to sign in there (or sign in during the next run)."));
    }
  } else if (!seeded_any) {
    line("  " + core::_c(core::_WARN, "\u26a0") + "  " + bold("Could not open Google Chrome."));
    line("  " + dim("     " + _chrome_install_hint()));
  } else {
    line("  " + core::_c(core::_WARN, "\u26a0") + "  " + bold("Sign-in did not complete."));
    line("  " + dim("     If Chrome kept looping the human-check, it is likely your network/IP"));
    line("  " + dim("     (VPN / datacenter). Try a residential, non-VPN connection and re-run."));
  }

  line();
  line("  " + core::_c(core::_ACCENT, "Next"));
  line("    " + dim("\u203a") + " " + bold(core::_PROG + " --serve") + "   " + dim("# run the backend"));
  line("    " + dim("\u203a") + " " + bold(core::_PROG + " --login") + "   " + dim("# re-run anytime a sign-in expires"));
  line();
  // Signed in only when every profile holds every platform's session.
  co_return any_ok && missing.empty();
}

}  // namespace zv::cli
