#include "control/signin.hpp"

#include <chrono>
#include <exception>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::control {

namespace {

std::vector<std::string_view> google_names() {
  return {core::_SECURITY_GOOGLE_AUTH_COOKIE_NAMES.begin(),
          core::_SECURITY_GOOGLE_AUTH_COOKIE_NAMES.end()};
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool domain_matches(std::string domain, std::string_view host) {
  size_t i = 0;
  while (i < domain.size() && domain[i] == '.') ++i;
  domain = core::to_lower_ascii(std::string_view(domain).substr(i));
  return core::host_is_or_under(domain, host);
}

bool name_matches(const std::string& name, const std::vector<std::string_view>& names) {
  for (auto n : names) {
    if (name == n) return true;
    if (name.size() > n.size() && name.compare(0, n.size(), n) == 0 && name[n.size()] == '.')
      return true;
  }
  return false;
}

bool expired(const Record& cookie, double now) {
  auto it = cookie.find("expires");
  if (it == cookie.end() || !it->is_number()) return false;
  const double e = it->get<double>();
  return e > 0 && e < now;
}

std::string platform_label(const std::string& key) {
  for (const auto& [k, label] : _PLATFORM_LABEL_BY_KEY())
    if (k == key) return std::string(label);
  return core::title_case(key);
}

}  // namespace

const std::vector<std::pair<std::string_view, AuthCookieRule>>& _PHASE_GATE_AUTH_COOKIES() {
  static const std::vector<std::pair<std::string_view, AuthCookieRule>> table = {
      {"chatgpt", {core::_CHATGPT_HOST, {"__Secure-next-auth.session-token"}}},
      {"claude", {core::_CLAUDE_HOST, {"sessionKey"}}},
      {"gemini", {core::_GOOGLE_APEX_DOMAIN, google_names()}},
      {"notebooklm", {core::_GOOGLE_APEX_DOMAIN, google_names()}},
  };
  return table;
}

const AuthCookieRule* _auth_cookie_rule(std::string_view agent_key) {
  for (const auto& [k, rule] : _PHASE_GATE_AUTH_COOKIES())
    if (k == agent_key) return &rule;
  return nullptr;
}

const std::vector<std::pair<std::string_view, std::string_view>>& _PLATFORM_LABEL_BY_KEY() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"}, {"claude", "Claude"}, {"notebooklm", "NotebookLM"}};
  return table;
}

const char* const _LOGGED_OUT_PAGE_SCRIPT =
    R"JS(() => !!document.querySelector('[data-testid="login-button"], [data-testid="signup-button"], a[href*="/auth/login"]'))JS";

bool _auth_cookie_present_in(const std::vector<Record>& cookies, const std::string& agent_key) {
  const AuthCookieRule* rule = _auth_cookie_rule(agent_key);
  if (!rule) return false;
  const double now = epoch_seconds();
  for (const auto& c : cookies) {
    if (!c.is_object()) continue;
    if (!domain_matches(core::text_at(c, "domain"), rule->host)) continue;
    if (!name_matches(core::text_at(c, "name"), rule->names)) continue;
    if (expired(c, now)) continue;
    if (!core::text_at(c, "value").empty()) return true;
  }
  return false;
}

asio::awaitable<bool> _platform_auth_cookie_present(
    std::shared_ptr<cdp::BrowserContext> context, std::string agent_key) {
  if (!_auth_cookie_rule(agent_key)) co_return false;
  std::vector<Record> jar;
  std::string failure;
  bool failed = false;
  try {
    if (!context) throw std::runtime_error("no browser context");
    jar = co_await context->cookies();
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    failed = true;
    failure = e.what();
  }
  if (failed) {
    core::log("[gate] cookie probe failed (" + failure + ") — falling back to full verify", "DEBUG");
    co_return false;
  }
  co_return _auth_cookie_present_in(jar, agent_key);
}

asio::awaitable<std::optional<std::string>> _page_shows_login_wall(cdp::PagePtr page) {
  if (!page) co_return std::nullopt;
  std::string url;
  try {
    url = core::to_lower_ascii(page->url());
  } catch (...) {
    co_return std::nullopt;
  }
  for (auto fragment : core::_LOGIN_HOST_NEGATIVES)
    if (url.find(fragment) != std::string::npos)
      co_return "login page (" + std::string(fragment) + ")";
  bool shown = false;
  try {
    const Record r = co_await page->evaluate(_LOGGED_OUT_PAGE_SCRIPT);
    shown = r.is_boolean() && r.get<bool>();
  } catch (...) {
    core::rethrow_if_cancelled();
    shown = false;
  }
  if (shown) co_return std::string("logged-out landing (Log in button visible)");
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> _work_tab_signed_out(cdp::PagePtr page,
                                                                 std::string agent_key,
                                                                 std::string label) {
  auto first = co_await _page_shows_login_wall(page);
  if (!first) co_return std::nullopt;
  co_await core::wait_clock().sleep(std::chrono::seconds(3));
  auto detail = co_await _page_shows_login_wall(page);
  if (!detail) {
    core::log("[" + label + "] login-wall read cleared on the settle re-probe — treating as signed in",
              "DEBUG");
    co_return std::nullopt;
  }
  _controls.cookie_trust_broken.insert(agent_key);
  core::log("[" + label + "] work tab shows " + *detail +
                " — session is signed out (survived settle re-probe)",
            "WARN");
  co_return detail;
}

asio::awaitable<std::string> _phase_verify_gate(int phase, std::string agent_key,
                                                std::shared_ptr<cdp::BrowserContext> context,
                                                std::any cua_client) {
  (void)cua_client;
  if (!_controls.skip_init_verify) co_return "ok";
  if (_controls.is_stop()) co_return "stop";
  if (_controls.skipped_agents.contains(agent_key)) co_return "skipped";
  const std::string label = platform_label(agent_key);
  const std::string p = std::to_string(phase);
  bool trusted = false;
  if (!_controls.cookie_trust_broken.count(agent_key))
    trusted = co_await _platform_auth_cookie_present(std::move(context), agent_key);
  if (trusted) {
    core::log("Phase " + p + ": " + label + " session cookie present — trusting sign-in (no verify tab)");
    cloud::emit_event("agent_progress", Record(phase), agent_key,
                      Record{{"status", "verified"}, {"progress", label + ": sign-in trusted ✓"}});
    co_return "ok";
  }
  core::log("Phase " + p + ": " + label +
            " sign-in unconfirmed (no session cookie) — the work-tab preflight will confirm");
  cloud::emit_event(
      "agent_progress", Record(phase), agent_key,
      Record{{"status", "unverified"}, {"progress", label + ": sign-in unconfirmed — will confirm on the work page"}});
  co_return "ok";
}

}  // namespace zv::control
