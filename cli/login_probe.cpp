#include "cli/login_probe.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include "browser/browser.hpp"
#include "cli/chrome_profile.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/spinner.hpp"

namespace zv::cli {

using namespace std::chrono_literals;

namespace {

asio::awaitable<std::string> probe_body(std::shared_ptr<browser::Browser> b,
                                        SecurityCheck security_check,
                                        std::map<std::string, bool>& results) {
  auto count = [dir = b->profile_dir] { return _count_chrome_for_profile(dir); };
  if (co_await core::run_blocking(std::move(count)) > 0)
    throw std::runtime_error("the profile is open in another Chrome");
  {
    auto start = b->start();
    std::string label = "Checking the profile";
    co_await core::with_async_spinner(std::move(label), std::move(start));
  }
  if (security_check) {
    bool refused = false;
    std::optional<std::string> hook_error;
    try {
      auto check = security_check(b);
      refused = co_await std::move(check);
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      hook_error = e.what();
    }
    if (hook_error) core::log("login: security check errored (continuing): " + *hook_error, "WARN");
    if (refused) co_return "refused";
  }
  for (const auto& service : core::_LOGIN_SERVICES) {
    std::string key(service.key);
    auto read = control::_platform_auth_cookie_present(b->context, key);
    results[key] = co_await std::move(read);
  }
  co_return "ok";
}

}  // namespace

asio::awaitable<std::string> _probe_profile_logins(std::string profile_dir,
                                                   SecurityCheck security_check,
                                                   std::map<std::string, bool>& results) {
  auto b = std::make_shared<browser::Browser>(profile_dir, false);
  core::_BROWSER_SWEEP_QUIET = true;
  std::string outcome = "probe_failed";
  std::exception_ptr passing;  // a cancellation or Ctrl+C, after the clean-up
  try {
    auto body = probe_body(b, std::move(security_check), results);
    outcome = co_await std::move(body);
  } catch (const std::exception& e) {
    if (core::is_cancellation(std::current_exception())) {
      passing = std::current_exception();
    } else {
      core::log(std::string("login: cookie probe unavailable (") + e.what() +
                    ") \u2014 sessions not checked",
                "WARN");
    }
  } catch (...) {
    passing = std::current_exception();
  }
  core::_BROWSER_SWEEP_QUIET = false;
  if (passing) co_await asio::this_coro::reset_cancellation_state();
  const bool started = b->context != nullptr;
  co_await b->close();
  // The check's helper processes outlive its browser for a moment: the sign-in that follows
  // would find the profile open elsewhere. (A profile that was open elsewhere before the check
  // started nothing of ours.)
  if (started && !co_await _wait_profile_chrome_gone(profile_dir, 10s))
    core::log("login: the profile check's browser is still running on " + profile_dir, "WARN");
  if (passing) std::rethrow_exception(passing);
  co_return outcome;
}

}  // namespace zv::cli
