// Sign-in evidence and the phase-time trust check. A platform's session cookie in the
// profile's jar is trust, not proof; a sign-in wall on the tab a phase works in is proof, and
// a confirmed wall marks the platform's cookie as untrustworthy (`cookie_trust_broken`) until
// a sign-in is confirmed on the work page again. Nothing here navigates, opens a tab or asks a
// model; every probe failure becomes "no cookie" or "no wall".
#pragma once

#include <asio.hpp>

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdp/browser_context.hpp"
#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::control {

// One platform's cookie rule: the host suffix (bare, lower case) and its session-cookie names.
struct AuthCookieRule {
  std::string_view host;
  std::vector<std::string_view> names;
};

// Agent key -> rule, in the order chatgpt, claude, gemini, notebooklm.
const std::vector<std::pair<std::string_view, AuthCookieRule>>& _PHASE_GATE_AUTH_COOKIES();
// The rule of an agent key as given (no case change); none for a key without one.
const AuthCookieRule* _auth_cookie_rule(std::string_view agent_key);

// Platform key -> display name used by the trust check.
const std::vector<std::pair<std::string_view, std::string_view>>& _PLATFORM_LABEL_BY_KEY();

// The page script that finds a signed-out landing page: one selector list with a log-in
// button, a sign-up button and a link to the log-in path.
extern const char* const _LOGGED_OUT_PAGE_SCRIPT;

// Whether `cookies` (records as the jar read returns them) hold the agent's live session
// cookie: domain equal to the rule's host or a subdomain of it (leading dots dropped, case
// ignored), name equal to one of the rule's names or that name followed by "." (a chunk),
// not expired (a positive number below now), and a non-empty value.
bool _auth_cookie_present_in(const std::vector<Record>& cookies, const std::string& agent_key);

// Reads every cookie of `context` and applies the predicate. A key without a rule gives false
// without a read; a failed read (or no context) gives false and one DEBUG line.
asio::awaitable<bool> _platform_auth_cookie_present(
    std::shared_ptr<cdp::BrowserContext> context, std::string agent_key);

// "login page (<fragment>)" when the page's URL holds one of `_LOGIN_HOST_NEGATIVES` (first
// in their order; the script is not run), "logged-out landing (Log in button visible)" when
// the page script finds its element, none otherwise, for a null page, or on any failure.
asio::awaitable<std::optional<std::string>> _page_shows_login_wall(cdp::PagePtr page);

// The work-tab preflight: a wall counts only when a second probe 3 s later still shows it;
// then the agent joins `cookie_trust_broken`, one WARN line is logged and the second probe's
// detail returned. A wall gone on the re-probe gives none and one DEBUG line.
asio::awaitable<std::optional<std::string>> _work_tab_signed_out(cdp::PagePtr page,
                                                                 std::string agent_key,
                                                                 std::string label);

// The phase-time trust check run before a phase while the start-up sign-in check was
// skipped: "stop" or "skipped" from run control, otherwise "ok" after one progress line
// saying whether the session cookie is trusted. It never opens, navigates, pauses or calls a
// model; `cua_client` is accepted and not used. Errors of the event or the log line reach the
// caller.
asio::awaitable<std::string> _phase_verify_gate(int phase, std::string agent_key,
                                                std::shared_ptr<cdp::BrowserContext> context,
                                                std::any cua_client);

}  // namespace zv::control
