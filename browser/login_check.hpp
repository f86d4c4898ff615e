// Sign-in checks from the page's markup: each platform's start page and signed-in markers,
// `verify_login` (signed in or not), and `check_auth` (has a reopened chat's session ended).
#pragma once

#include <asio.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/page.hpp"

namespace zv::browser {

struct LoginPlatform {
  std::string key;
  std::string root;                  // start URL of the web app
  std::vector<std::string> markers;  // CSS selectors only the signed-in app shows
};

// chatgpt, gemini, claude, notebooklm, in that order. Fixed at load.
extern const std::vector<LoginPlatform> LOGIN_PLATFORMS;

// The entry of a lower-case key, or null.
const LoginPlatform* login_platform(std::string_view key);

// Raised when a platform's chat URL redirects to login after resume.
class SessionExpiredError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VerifyLoginOptions {
  bool ensure_nav = false;  // first load the platform's start page
  int nav_timeout = 15000;  // milliseconds
  bool strict = false;      // the answer when nothing decides is false, not true
};

// True when the page looks signed in: a sign-in host in the URL says no, then a signed-in
// marker says yes, then a visible sign-in control says no; otherwise `strict` decides
// (with one log line). An unknown platform is false without touching the page.
asio::awaitable<bool> verify_login(cdp::PagePtr page, std::string platform);
asio::awaitable<bool> verify_login(cdp::PagePtr page, std::string platform,
                                   VerifyLoginOptions opts);

// The URL fragments (lower case) that `check_auth` takes for an ended session of a platform
// key (a key it does not know gets the generic ones).
std::vector<std::string> _auth_url_patterns(std::string_view platform_key);

// True, or SessionExpiredError when the page's URL is a sign-in URL of the platform or the
// page shows a sign-in form. Fails open: any other failure logs a warning and gives true.
asio::awaitable<bool> check_auth(cdp::PagePtr page, std::string platform);

// `check_auth` as run control's resume asks it: no value when signed in, else the message of
// the expired session.
asio::awaitable<std::optional<std::string>> session_expiry(cdp::PagePtr page, std::string platform);

}  // namespace zv::browser
