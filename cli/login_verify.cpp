#include "cli/login_verify.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>

#include "browser/browser.hpp"
#include "browser/cua/availability.hpp"
#include "browser/cua/vision_login.hpp"
#include "browser/cua/vision_tier.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "phases/hv/detect.hpp"

namespace zv::cli {

namespace {

using namespace std::chrono_literals;

std::mutex g_rng_mu;
std::mt19937 g_rng{std::random_device{}()};

std::chrono::milliseconds pacing_pause() {
  std::lock_guard lock(g_rng_mu);
  std::uniform_real_distribution<double> d(1.5, 3.0);
  return std::chrono::milliseconds(static_cast<long long>(d(g_rng) * 1000.0));
}

bool has_tier_check(const std::string& key) {
  return std::find(browser::_PRO_TIER_PLATFORMS.begin(), browser::_PRO_TIER_PLATFORMS.end(),
                   key) != browser::_PRO_TIER_PLATFORMS.end();
}

bool on_sign_in_page(const std::string& lowered_url) {
  for (auto frag : core::_LOGIN_HOST_NEGATIVES)
    if (lowered_url.find(frag) != std::string::npos) return true;
  return false;
}

struct Verdict {
  std::string status = "missing";
  std::string label;
};

// Rule 4: the vision check, then the tier for the services that have one.
asio::awaitable<Verdict> vision_verdict(cdp::PagePtr tab, std::string key, std::string name,
                                        const core::llm::AnthropicClient* cua,
                                        std::optional<bool> cookie) {
  Verdict v;
  bool seen = false;
  std::optional<std::string> unavailable, other_error;
  try {
    auto check = browser::verify_login_cua(tab, key, cua);
    std::string label = "Verifying " + name;
    seen = co_await core::with_async_spinner(std::move(label), std::move(check));
  } catch (const browser::CuaUnavailableError& e) {
    unavailable = e.what();
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    other_error = e.what();
  }
  if (unavailable) {
    core::log("verify: CUA unavailable for " + key + " (" + *unavailable + ") \u2014 cookie cross-check",
              "WARN");
    if (cookie == false) {
      v.label = "not signed in \u2014 no session cookie";
    } else {
      v.status = "no_check";
      v.label = "signed in (vision check unavailable)";
    }
    co_return v;
  }
  if (other_error) {
    core::log("verify: CUA error " + key + ": " + *other_error, "WARN");
    v.label = "not signed in";
    co_return v;
  }
  if (!seen) {
    v.label = "not signed in";
    co_return v;
  }
  v.status = "ok";
  if (!has_tier_check(key)) co_return v;
  std::string tier = "unsure";
  try {
    auto call = browser::_cua_pro_tier_call(tab, key, cua);
    tier = co_await std::move(call);
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
    tier = "unsure";
  }
  if (tier == "free") {
    v.status = "free";
    v.label = "Free tier \u2014 Phase 1/2 quality will be degraded";
  } else if (tier == "pro") {
    v.label = "Pro \u2713";
  } else {
    v.label = "signed in \u00b7 tier unconfirmed";
  }
  co_return v;
}

}  // namespace

namespace detail {

void seed_verify_pacing(unsigned seed) {
  std::lock_guard lock(g_rng_mu);
  g_rng.seed(seed);
}

asio::awaitable<std::optional<bool>> auth_cookie_verdict(std::shared_ptr<browser::Browser> browser,
                                                         std::string key) {
  if (!control::_auth_cookie_rule(key)) co_return std::nullopt;
  std::optional<bool> verdict;
  try {
    if (!browser || !browser->context) throw std::runtime_error("no browser context");
    auto read = browser->context->cookies();
    std::vector<Record> jar = co_await std::move(read);
    verdict = control::_auth_cookie_present_in(jar, key);
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
    verdict.reset();
  }
  co_return verdict;
}

}  // namespace detail

asio::awaitable<void> _verify_platform_logins(std::shared_ptr<browser::Browser> browser,
                                              std::vector<core::LoginService> services,
                                              const core::llm::AnthropicClient* cua_client,
                                              std::map<std::string, bool>& results,
                                              EmitRow emit_row,
                                              std::map<std::string, std::string>* flags) {
  bool first = true;
  for (const auto& service : services) {
    const std::string name(service.label), url(service.home_page), key(service.key);
    if (!first) co_await core::sleep_for(pacing_pause());
    first = false;

    cdp::PagePtr tab;
    std::optional<std::string> open_error;
    try {
      auto open = browser->open_isolated_tab(url);
      tab = co_await std::move(open);
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      open_error = e.what();
    }
    if (open_error) {
      core::log("verify: failed to open " + name + ": " + *open_error, "WARN");
      results[key] = false;
      emit_row(name, false, "could not open");
      continue;
    }

    co_await core::sleep_for(4000ms);
    auto [blocked, kind] = co_await phases::detect_human_verification(tab, key, name);
    if (blocked) {
      co_await core::sleep_for(6000ms);
      std::tie(blocked, kind) = co_await phases::detect_human_verification(tab, key, name);
    }

    std::string current;
    try {
      current = core::to_lower_ascii(tab->url());
    } catch (const std::exception&) {
      current.clear();
    }
    std::optional<bool> cookie = co_await detail::auth_cookie_verdict(browser, key);

    Verdict v;
    if (blocked) {
      if (cookie == false) {
        v.label = "not signed in \u2014 no session cookie (" + kind + " check blocked the visual verify)";
      } else {
        v.status = "no_check";
        v.label = "couldn't verify \u2014 " + kind + " check in the way (you're likely still signed in)";
      }
    } else if (on_sign_in_page(current)) {
      v.label = "not signed in";
    } else if (!cua_client) {
      if (cookie == false) {
        v.label = "not signed in \u2014 no session cookie";
      } else {
        v.status = "no_check";
        v.label = "no vision check (no API key)";
      }
    } else {
      v = co_await vision_verdict(tab, key, name, cua_client, cookie);
    }

    try {
      co_await tab->close();
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
    bool ok = v.status != "missing";
    results[key] = ok;
    if (flags) (*flags)[key] = v.status;
    emit_row(name, ok, v.label);
  }
}

}  // namespace zv::cli
