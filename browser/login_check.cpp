/*
 * Judges from a page's address and markup whether its user is signed in. `verify_login` runs
 * ordered tests and stops at the first that decides, while `check_auth` looks just for proof that
 * a session has ended and `session_expiry` turns its exception into a value. A probe that fails
 * counts as no evidence, but a cancellation is rethrown.
 */
#include "browser/login_check.hpp"

#include <chrono>
#include <utility>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::browser {

namespace {

std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

std::string host_path(std::string_view host, std::string_view path) {
  return std::string(host) + std::string(path);
}

// Visible sign-in controls: a password field, or a short visible control whose whole text
// is "sign in", "log in", "log on" or "continue with google".
constexpr const char* kSignInControlsScript = R"JS(() => {
  if (document.querySelector('input[type="password"]')) return true;
  const words = /^\s*(sign\s*in|log\s*in|log\s*on|continue with google)\s*$/i;
  for (const el of document.querySelectorAll('button, a[role="button"], a')) {
    const text = (el.textContent || '').trim();
    if (!text || text.length > 40 || !words.test(text)) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && r.top < window.innerHeight) return true;
  }
  return false;
})JS";

// A sign-in form: the page's visible text asks to sign or log in and a password field is
// there.
constexpr const char* kLoginFormScript = R"JS(() => {
  const text = ((document.body && document.body.innerText) || '').toLowerCase();
  return (text.includes('sign in') || text.includes('log in')) &&
         !!document.querySelector('input[type="password"]');
})JS";

// The page's address; throws when there is no page to read it from.
std::string page_url(const cdp::PagePtr& page) {
  // Throwing leaves the meaning to the caller: `verify_login` carries on with an empty address,
  // `check_auth` logs a warning and answers true.
  if (!page || page->is_closed()) throw cdp::TargetClosedError("page address unavailable");
  return page->url();
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// URL fragments of sign-in pages, tested before the markers.
std::vector<std::string> login_hosts() {
  // Matched as substrings of the whole lower-cased address. Claude's entries carry a path because
  // its app lives on the same host, and the bare host would mark signed-in pages as signed out.
  return {std::string(core::_OPENAI_SIGNIN_HOST), host_path(core::_GOOGLE_ACCOUNTS_HOST, "/signin"),
          std::string(core::_MICROSOFT_SIGNIN_HOST), host_path(core::_CLAUDE_HOST, "/login"),
          host_path(core::_CLAUDE_HOST, "/signup")};
}

}  // namespace

// Looser than `login_hosts`, since a bare path such as "/login" matches on any host. The patterns
// are therefore chosen per platform, and the caller must lower-case the key.
std::vector<std::string> _auth_url_patterns(std::string_view key) {
  if (key == "chatgpt")
    return {std::string(core::_OPENAI_SIGNIN_HOST), "/login",
            host_path(core::_CHATGPT_OPENAI_HOST, "/auth")};
  if (key == "gemini") return {std::string(core::_GOOGLE_ACCOUNTS_HOST), "/signin"};
  if (key == "claude")
    return {host_path(core::_CLAUDE_HOST, "/login"), host_path(core::_CLAUDE_HOST, "/signup"),
            "/auth"};
  if (key == "notebooklm") return {std::string(core::_GOOGLE_ACCOUNTS_HOST)};
  return {"/login", "/signin", "/auth"};
}

namespace {

// The address as an error message may carry it: no query or fragment (sign-in redirects
// put the user's e-mail address and state tokens there), at most 80 characters.
std::string url_for_message(const std::string& url) {
  return core::cut_chars(core::url_without_query(url), 80);
}

}  // namespace

// Markers are queried in the order listed and the first match ends the search. Entries without
// punctuation, such as "bard-sidenav", are element names, not classes. The table is filled at run
// time before main, so another file's static initialiser cannot count on it.
const std::vector<LoginPlatform> LOGIN_PLATFORMS = {
    {"chatgpt",
     https(core::_CHATGPT_HOST, "/"),
     {R"(button[data-testid="profile-button"])", R"(button[aria-label="Open Profile Menu"])",
      R"(nav[aria-label="Chat history"])", R"(a[href="/gpts"])",
      R"(button[data-testid="create-new-chat-button"])",
      R"(aside[class*="sidebar"] a[href*="/c/"])"}},
    {"gemini",
     https(core::_GEMINI_HOST, "/app"),
     {R"(a[aria-label*="Google Account"])", R"(.gb_d[aria-label*="Google Account"])",
      "bard-sidenav", R"(button[aria-label*="New chat"])", "side-navigation-v2",
      R"(button[aria-label*="Sign out"])"}},
    {"claude",
     https(core::_CLAUDE_HOST, "/chats"),
     {R"(button[data-testid="user-menu-button"])", R"(button[aria-label*="account"])",
      R"(div[data-testid="chat-list"])", R"(a[data-testid="starter-prompt"])",
      R"(button[aria-label*="New Chat"])", R"(nav a[href*="/recents"])"}},
    {"notebooklm",
     https(core::_NOTEBOOKLM_HOST, "/"),
     {R"(a[aria-label*="Google Account"])", "project-button", "create-new-button",
      R"(button[aria-label*="Create"])", ".mat-mdc-card-title"}},
};

// The comparison is exact, so "ChatGPT" is not found unless lower-cased first. The pointer refers
// into the constant table and stays valid while the program runs.
const LoginPlatform* login_platform(std::string_view key) {
  for (const auto& p : LOGIN_PLATFORMS)
    if (p.key == key) return &p;
  return nullptr;
}

// Runs with the default options: no navigation, and an undecided page counts as signed in.
asio::awaitable<bool> verify_login(cdp::PagePtr page, std::string platform) {
  VerifyLoginOptions opts;
  co_return co_await verify_login(std::move(page), std::move(platform), opts);
}

asio::awaitable<bool> verify_login(cdp::PagePtr page, std::string platform,
                                   VerifyLoginOptions opts) {
  const LoginPlatform* entry = login_platform(core::to_lower_ascii(platform));
  if (!entry) co_return false;
  // Holds the error text beyond the catch block, so that the log line and the false answer follow
  // in one place.
  std::string failure;
  try {
    if (opts.ensure_nav) {
      try {
        if (!page) throw cdp::TargetClosedError("no page");
        // A failed or timed-out load is ignored, and the tests below then judge whatever page is
        // showing.
        co_await page->goto_(entry->root, "domcontentloaded", cdp::Millis(opts.nav_timeout));
      } catch (const std::exception&) {
        core::rethrow_if_cancelled();
      }
      // The load was awaited only to "domcontentloaded", when a web app may not have drawn its
      // markers or redirected yet.
      co_await core::sleep_for(std::chrono::milliseconds(1500));
    }

    // If the address can't be read this stays empty, matches no sign-in fragment, and the decision
    // passes to the markers.
    std::string url;
    try {
      url = core::to_lower_ascii(page_url(page));
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
    for (const auto& fragment : login_hosts())
      if (has(url, fragment)) co_return false;

    // Each selector has its own try, so one failed query counts as zero matches and the next is
    // still asked. Presence in the document is enough; visibility is not tested.
    for (const auto& selector : entry->markers) {
      size_t count = 0;
      try {
        if (!page) throw cdp::TargetClosedError("no page");
        count = (co_await page->query_selector_all(selector)).size();
      } catch (const std::exception&) {
        core::rethrow_if_cancelled();
      }
      if (count > 0) co_return true;
    }

    // Asked after the markers on purpose: a page with both a profile button and a visible "Log in"
    // link has already been answered as signed in. Any result other than a boolean true counts as
    // no control found.
    bool signed_out = false;
    try {
      Record r = co_await eval_script(page, kSignInControlsScript);
      signed_out = r.is_boolean() && r.get<bool>();
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
    if (signed_out) co_return false;

    // Reached when no test decided, which includes probes that threw. A page still loading gives
    // false here, and true with a warning when `strict` is off.
    if (opts.strict) {
      core::log("[verify_login:strict] " + platform + ": no login markers yet — waiting");
      co_return false;
    }
    core::log("[verify_login] " + platform +
                  ": ambiguous (no markers + no negative signals) — assuming logged in",
              "WARN");
    co_return true;
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    failure = e.what();
  }
  core::log("[verify_login] " + platform + ": " + failure, "WARN");
  co_return false;
}

// The address is tested first because it needs no script in the page. A match or a login form
// leaves as SessionExpiredError, and other endings apart from cancellation give true, so the
// return value alone tells the caller nothing about failures.
asio::awaitable<bool> check_auth(cdp::PagePtr page, std::string platform) {
  std::string failure;
  try {
    const std::string url = core::to_lower_ascii(page_url(page));
    // For "gemini", an address containing "/signin" matches the second pattern and ends the check
    // before the form script runs.
    for (const auto& pattern : _auth_url_patterns(core::to_lower_ascii(platform)))
      if (has(url, pattern))
        throw SessionExpiredError(platform + " session expired — page redirected to " +
                                  url_for_message(url));
    // Stays false when the script fails, so a page that cannot be examined is not reported as
    // expired.
    bool form = false;
    try {
      Record r = co_await eval_script(page, kLoginFormScript);
      form = r.is_boolean() && r.get<bool>();
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
    // Thrown outside the inner try, whose std::exception handler would otherwise swallow it.
    if (form) throw SessionExpiredError(platform + " session expired — login form detected");
    co_return true;
  } catch (const SessionExpiredError&) {
    // SessionExpiredError is itself a std::exception, so this handler must stay ahead of the
    // general one, which would turn an expired session into true.
    throw;
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    failure = e.what();
  }
  core::log("[auth-check] " + platform + ": " + failure, "WARN");
  co_return true;
}

// The boolean is dropped because `check_auth` gives either true or an exception. Exceptions other
// than an expired session, such as a cancellation, pass through to the caller.
asio::awaitable<std::optional<std::string>> session_expiry(cdp::PagePtr page,
                                                           std::string platform) {
  std::optional<std::string> expired;
  try {
    co_await check_auth(std::move(page), std::move(platform));
  } catch (const SessionExpiredError& e) {
    expired = e.what();
  }
  co_return expired;
}

}  // namespace zv::browser
