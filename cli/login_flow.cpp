#include "cli/login_flow.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include "browser/browser.hpp"
#include "cli/chrome_profile.hpp"
#include "cli/login_seed.hpp"
#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::cli {

namespace {

LoginOneProfileFn& sign_in_override() {
  static LoginOneProfileFn fn;
  return fn;
}

void line(const std::string& s = {}) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool is_user_cancel(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::EndOfInput&) {
    return true;
  } catch (const core::KeyboardInterrupt&) {
    return true;
  } catch (...) {
    return core::is_cancellation(e);
  }
}

std::string labels_of(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& s : core::_LOGIN_SERVICES)
    if (std::find(keys.begin(), keys.end(), s.key) != keys.end())
      out += (out.empty() ? "" : ", ") + std::string(s.label);
  return out;
}

std::string prompt(const std::string& question, const std::string& tail) {
  return "  " + core::_c(core::_ACCENT, ">") + "  " + question + tail;
}

// Held: an entry true. Absent: an entry false. Unchecked: no entry.
struct Sorted {
  std::vector<std::string> held, absent, unchecked;
};

Sorted sort_entries(const LoginResults& results) {
  Sorted s;
  for (const auto& svc : core::_LOGIN_SERVICES) {
    std::string key(svc.key);
    auto it = results.find(key);
    if (it == results.end()) s.unchecked.push_back(key);
    else (it->second ? s.held : s.absent).push_back(key);
  }
  return s;
}

// The automated browser on a profile no other Chrome holds, started under the spinner.
asio::awaitable<void> start_guarded(std::shared_ptr<browser::Browser> b) {
  auto count = [dir = b->profile_dir] { return _count_chrome_for_profile(dir); };
  if (co_await core::run_blocking(std::move(count)) > 0)
    throw std::runtime_error("the profile is open in another Chrome");
  auto start = b->start();
  std::string label = "Reopening the profile to verify";
  co_await core::with_async_spinner(std::move(label), std::move(start));
}

// Awaits the caller's check; an ordinary error is logged and does not refuse.
asio::awaitable<bool> run_security_check(const SecurityCheck& check,
                                         std::shared_ptr<browser::Browser> b) {
  bool refused = false;
  std::optional<std::string> failure;
  try {
    auto call = check(b);
    refused = co_await std::move(call);
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    failure = e.what();
  }
  if (failure) core::log("login: security check errored (continuing): " + *failure, "WARN");
  co_return refused;
}

// Runs `body` on a fresh automated browser and closes it on every way out.
template <class F>
asio::awaitable<std::string> with_browser(const std::string& profile_dir, F body) {
  auto b = std::make_shared<browser::Browser>(profile_dir, false);
  std::exception_ptr failure;
  std::string outcome;
  try {
    auto run = body(b);
    outcome = co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await b->close();
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

void print_skip_summary(const LoginResults& results) {
  Sorted s = sort_entries(results);
  if (!s.held.empty())
    line("  " + core::_c(core::_DIM, "Sessions found: " + labels_of(s.held) +
                                         " \u2014 trusting your sign-in (no automated verification)."));
  if (!s.absent.empty()) {
    line("  " + core::_c(core::_WARN, "No session found for:") + " " +
         core::_c(core::_BOLD, labels_of(s.absent)));
    line("  " + core::_c(core::_DIM,
                         "     Sign in there with another pass, or continue without \u2014 runs "
                         "recheck at phase time."));
  }
  if (!s.unchecked.empty())
    line("  " + core::_c(core::_WARN, "Not checked:") + " " +
         core::_c(core::_BOLD, labels_of(s.unchecked)) +
         core::_c(core::_DIM, " \u2014 the profile could not be read; runs recheck at phase time."));
}

}  // namespace

asio::awaitable<std::string> _login_one_profile(std::string profile_dir,
                                                const core::llm::AnthropicClient* cua_client,
                                                LoginOneProfileArgs args) {
  LoginResults& results = *args.results;
  std::vector<std::string> service_urls;
  for (const auto& s : core::_LOGIN_SERVICES) service_urls.emplace_back(s.home_page);
  bool reopen = false;
  std::optional<std::string> resolved_mode;

  if (args.ask_reopen_if_signed_in) {
    auto probe = _probe_profile_logins(profile_dir, args.security_check, results);
    std::string outcome = co_await std::move(probe);
    if (outcome == "refused") co_return "refused";
    if (outcome == "ok") {
      Sorted s = sort_entries(results);
      std::vector<std::string> absent = s.absent;
      absent.insert(absent.end(), s.unchecked.begin(), s.unchecked.end());
      line();
      if (!s.held.empty())
        line("  " + core::_c(core::_OK, "\u2713") + "  " +
             core::_c(core::_DIM, "Signed in: " + labels_of(s.held)));
      if (!absent.empty())
        line("  " + core::_c(core::_WARN, "No session:") + " " + core::_c(core::_DIM, labels_of(absent)));
      bool open = false;
      if (!s.held.empty() && absent.empty()) {
        std::string q = prompt("Looks signed in \u2014 re-open anyway ",
                               core::_c(core::_DIM, "(usually to check / do Human Verifications, if any)") +
                                   "? " + core::_c(core::_DIM, "[y/N]") + ": ");
        std::string a = core::answer_word(co_await core::ask_line(std::move(q)));
        open = a == "y" || a == "yes";
      } else {
        std::string q = prompt("Open Chrome to sign in? ", core::_c(core::_DIM, "[Y/n]") + ": ");
        std::string a = core::answer_word(co_await core::ask_line(std::move(q)));
        open = a.empty() || a == "y" || a == "yes";
      }
      if (!open) {
        line("  " + core::_c(core::_DIM, "Left as-is \u2014 your sign-in is untouched."));
        co_return "ok";
      }
    }
  }

  for (;;) {
    auto seed = _seed_login_plain_chrome(profile_dir, service_urls, args.label, reopen);
    if (!co_await std::move(seed)) co_return "no_chrome";

    if (!resolved_mode) {
      std::string mode = args.verify_mode;
      if (mode == "ask") {
        line();
        line("  " + core::_c(core::_DIM, "Optional: verify each sign-in with the automated browser (opens every"));
        line("  " + core::_c(core::_DIM, "platform once). On a fresh profile this can trip bot checks \u2014 skipping"));
        line("  " + core::_c(core::_DIM, "is recommended; runs recheck logins at phase time anyway."));
        std::string q = prompt("Skip the verification step? ", core::_c(core::_DIM, "[Y/n]") + ": ");
        std::string a = core::answer_word(co_await core::ask_line(std::move(q)));
        mode = (a == "n" || a == "no") ? "verify" : "skip";
      }
      resolved_mode = mode;
    }

    if (*resolved_mode == "skip") {
      auto probe = _probe_profile_logins(profile_dir, args.security_check, results);
      std::string outcome = co_await std::move(probe);
      if (outcome == "refused") co_return "refused";
      if (outcome == "probe_failed" && args.security_check) {
        SecurityCheck check = args.security_check;
        auto body = [check](std::shared_ptr<browser::Browser> b) -> asio::awaitable<std::string> {
          co_await start_guarded(b);
          co_return (co_await run_security_check(check, b)) ? "refused" : "ok";
        };
        std::string checked = co_await with_browser(profile_dir, body);
        if (checked == "refused") co_return "refused";
      }
      print_skip_summary(results);
      co_return "ok";
    }

    std::map<std::string, std::string> flags;
    SecurityCheck check = args.security_check;
    EmitRow emit_row = args.emit_row;
    auto body = [&, check, emit_row](std::shared_ptr<browser::Browser> b) -> asio::awaitable<std::string> {
      co_await start_guarded(b);
      if (check && co_await run_security_check(check, b)) co_return "refused";
      line("  " + core::_c(core::_DIM, "Checking each sign-in\u2026"));
      std::vector<core::LoginService> services(core::_LOGIN_SERVICES.begin(), core::_LOGIN_SERVICES.end());
      auto verify = _verify_platform_logins(b, std::move(services), cua_client, results, emit_row, &flags);
      co_await std::move(verify);
      co_return "ok";
    };
    std::string verified = co_await with_browser(profile_dir, body);
    if (verified == "refused") co_return "refused";

    std::vector<std::string> missing, free;
    for (const auto& [key, status] : flags) {
      if (status == "missing") missing.push_back(key);
      if (status == "free") free.push_back(key);
    }
    if (missing.empty() && free.empty()) co_return "ok";
    line();
    if (!missing.empty())
      line("  " + core::_c(core::_WARN, "Not signed in:") + " " + core::_c(core::_BOLD, labels_of(missing)));
    if (!free.empty())
      line("  " + core::_c(core::_WARN, "On Free tier") + " " +
           core::_c(core::_DIM, "(Phase 1/2 quality degraded):") + " " + core::_c(core::_BOLD, labels_of(free)));
    line("  " + core::_c(core::_DIM,
                         "[r] reopen Chrome to fix   \u00b7   [Enter] continue as-is (keep Free / skip missing)"));
    std::string q = prompt("Choose ", "");
    std::string a = core::answer_word(co_await core::ask_line(std::move(q)));
    if (a != "r" && a != "reopen" && a != "retry") co_return "ok";
    reopen = true;
  }
}

namespace detail {
void set_login_one_profile_for_tests(LoginOneProfileFn fn) { sign_in_override() = std::move(fn); }
LoginOneProfileFn login_one_profile_fn() {
  return sign_in_override() ? sign_in_override() : LoginOneProfileFn(_login_one_profile);
}
}  // namespace detail

LoginFlow::LoginFlow(const core::llm::AnthropicClient* cua, std::optional<std::string> device_id,
                     std::string mode, LoginOneProfileFn sign_in)
    : services(core::_LOGIN_SERVICES.begin(), core::_LOGIN_SERVICES.end()),
      cua_client(cua),
      verify_mode(std::move(mode)),
      device_id_for_progress(std::move(device_id)),
      sign_in_(sign_in              ? std::move(sign_in)
               : sign_in_override() ? sign_in_override()
                                    : LoginOneProfileFn(_login_one_profile)) {
  for (const auto& s : services) pad = std::max(pad, core::char_count(s.label));
}

void LoginFlow::_row(const std::string& nm, bool ok, const std::string& lbl) const {
  std::string name = nm;
  for (size_t n = core::char_count(nm); n < pad; ++n) name += ' ';
  std::string text = "        " + (ok ? core::_c(core::_OK, "[ok]") : core::_c(core::_WARN, "[--]")) +
                     "  " + name;
  if (!lbl.empty()) text += "  " + core::_c(core::_DIM, lbl);
  line(text);
}

bool LoginFlow::complete(const LoginResults& results, const std::string& status) const {
  if (status != "ok") return false;
  for (const auto& s : services) {
    auto it = results.find(std::string(s.key));
    if (it == results.end() || !it->second) return false;
  }
  return true;
}

asio::awaitable<std::pair<LoginResults, std::string>> LoginFlow::_do_profile(long long n,
                                                                            long long total,
                                                                            bool ask_reopen) {
  const std::string profile_dir = core::_profile_dir(n).string();
  const std::string label = total <= 1 ? "profile" : "profile " + std::to_string(n);
  line();
  line("  " + core::_c(core::_BOLD, "Profile " + std::to_string(n)) + "  " + core::_c(core::_DIM, profile_dir));
  LoginResults results;
  LoginOneProfileArgs args;
  args.label = label;
  args.results = &results;
  args.emit_row = [this](const std::string& nm, bool ok, const std::string& lbl) { _row(nm, ok, lbl); };
  args.verify_mode = verify_mode;
  args.ask_reopen_if_signed_in = ask_reopen;
  std::string status;
  std::exception_ptr failure;
  try {
    auto run = sign_in_(profile_dir, cua_client, std::move(args));
    status = co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_user_cancel(failure)) std::rethrow_exception(failure);
    std::string what = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    core::log("login: profile " + std::to_string(n) + " failed: " + what, "WARN");
    line("  " + core::_c(core::_WARN, "Could not complete this profile: " + core::cut_chars(what, 120)));
    status = "error";
  }
  if (status != "no_chrome") seeded_any = true;
  if (n == 1 && status == "ok" && device_id_for_progress && !device_id_for_progress->empty()) {
    if (auto db = cloud::_firebase_db.load()) {
      Record logins = Record::object();
      for (const auto& s : services) {
        auto it = results.find(std::string(s.key));
        logins[std::string(s.key)] = it != results.end() && it->second;
      }
      auto write = [db, path = cloud::device_doc::path(*device_id_for_progress), logins] {
        try {
          db->document(path).update(Record{{"logins", logins}});
        } catch (...) {
        }
      };
      co_await core::run_blocking(std::move(write));
    }
  }
  all_results[n] = results;
  co_return std::make_pair(results, status);
}

asio::awaitable<std::pair<std::map<long long, LoginResults>, bool>> run_login_flow(
    std::vector<long long> profile_list, const core::llm::AnthropicClient* cua_client,
    std::optional<std::string> device_id_for_progress, bool allow_add, std::string verify_mode,
    LoginOneProfileFn sign_in) {
  LoginFlow flow(cua_client, std::move(device_id_for_progress), std::move(verify_mode), std::move(sign_in));
  long long highest = profile_list.empty() ? 1 : *std::max_element(profile_list.begin(), profile_list.end());
  long long total = profile_list.size() > 1 ? highest : 1;
  if (!profile_list.empty()) {
    size_t k = profile_list.size();
    line();
    line("  " + core::_c(core::_BOLD, std::to_string(k)) + " browser profile" + (k == 1 ? "" : "s") +
         " detected \u2014 walking through each so you can check its sign-ins and solve any human-check.");
  }
  for (long long n : profile_list) co_await flow._do_profile(n, total, true);
  if (!allow_add || !flow.seeded_any) co_return std::make_pair(flow.all_results, flow.seeded_any);

  const long long base = highest;
  auto save = [](long long count) {
    try {
      core::save_worker_count(count);
    } catch (const std::exception& e) {
      core::log("save_worker_count(" + std::to_string(count) + ") failed (continuing): " + e.what(), "WARN");
    }
  };
  save(base);
  line();
  line("  " + core::_c(core::_DIM, "Each browser profile = 1 concurrent run slot. Recommended: 2 total."));
  line("  " + core::_c(core::_DIM, "Past your slot count, fired runs go into the queue."));
  line();
  long long next_n = base + 1;
  for (;;) {
    const std::string keeping = " \u2014 keeping workerCount=" + std::to_string(next_n - 1);
    std::string answer;
    try {
      std::string q = prompt("Add another browser profile (profile " + std::to_string(next_n) + ")? ",
                             core::_c(core::_DIM, "[y/N]") + ": ");
      answer = core::answer_word(co_await core::ask_line(std::move(q)));
    } catch (const core::EndOfInput&) {
      answer = "\x04";
    } catch (const core::KeyboardInterrupt&) {
      core::take_back_interrupt();
      answer = "\x04";
    }
    if (answer == "\x04") {
      line();
      core::log("login add-loop: cancel at profile " + std::to_string(next_n) + " prompt" + keeping);
      break;
    }
    if (answer != "y" && answer != "yes") break;
    std::pair<LoginResults, std::string> outcome;
    bool cancelled = false;
    try {
      outcome = co_await flow._do_profile(next_n, next_n, false);
    } catch (const core::EndOfInput&) {
      cancelled = true;
    } catch (const core::KeyboardInterrupt&) {
      core::take_back_interrupt();
      cancelled = true;
    }
    if (cancelled) {
      line();
      core::log("login add-loop: cancel during profile " + std::to_string(next_n) + keeping);
      break;
    }
    line();
    if (flow.complete(outcome.first, outcome.second)) {
      save(next_n);
      line("  " + core::_c(core::_OK, "\u2713") + "  Profile " + std::to_string(next_n) +
           " ready \u2014 concurrent capacity is now " + std::to_string(next_n) + ".");
      ++next_n;
    } else {
      line("  " + core::_c(core::_WARN, "\u26a0") + "  Profile " + std::to_string(next_n) + " incomplete" +
           keeping + ".");
    }
  }
  co_return std::make_pair(flow.all_results, flow.seeded_any);
}

}  // namespace zv::cli
