// Reading a tab for a human-verification wall and for a session that ended while the run
// went on. Both probes fail open: a probe that cannot read the page reports nothing found,
// after one warning line, and never raises (a cancellation still travels up).
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdp/page.hpp"

namespace zv::phases {

// What one look at a tab found: the wall's kind (empty: none) and the document's title.
struct HvProbe {
  bool blocked = false;
  std::string kind;
  std::string title;
};

// The probe with the wall's title; on a failure, nothing found after the WARN line
// "[label] human-verification detect error: " + error.
asio::awaitable<HvProbe> _hv_probe(cdp::PagePtr page, std::string platform, std::string label);

// (blocked, kind): kind is "Cloudflare", "reCAPTCHA", "hCaptcha", "Claude human verification"
// or "Access denied", the first the page shows in that order; (false, "") when it shows
// none or could not be read.
asio::awaitable<std::pair<bool, std::string>> detect_human_verification(cdp::PagePtr page,
                                                                       std::string platform,
                                                                       std::string label);

// The sign-in fragments (lower case) that mark a platform's sign-in page in an address:
// ChatGPT's are those of `check_auth`, Gemini's and NotebookLM's Google's account pages.
std::vector<std::string> _session_expiry_url_markers(const std::string& platform);

// The first marker the lower-cased `url` holds, or none.
std::optional<std::string> _session_expiry_url_marker(const std::string& platform, const std::string& url);

// (true, "redirect_to_login_url") when the tab's address is a sign-in page of the platform,
// (true, "login_form_appeared") when the tab shows a sign-in form in place of the chat,
// else (false, ""). A failure gives (false, "") after the WARN line
// "[label] session-expiry detect error: " + error.
asio::awaitable<std::pair<bool, std::string>> detect_session_expiry(cdp::PagePtr page,
                                                                   std::string platform,
                                                                   std::string label);

}  // namespace zv::phases
