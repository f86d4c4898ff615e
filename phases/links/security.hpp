// The browser profile's side of the security guard: the look at stored Google sign-in cookies
// that pairing makes before it signs a profile in, and the run-start scrub of cookies stored
// for deny-listed hosts. The deny list and its matcher live in core/settings.
#pragma once

#include <asio.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cdp/cdp.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"

namespace zv::phases {

// The agent platforms' own hosts, whose cookies neither the detector nor the scrub counts.
inline constexpr std::array<std::string_view, 7> _SECURITY_PRESERVE_PLATFORM_DOMAINS = {
    core::_GEMINI_HOST,         core::_NOTEBOOKLM_HOST, core::_NOTEBOOKLM_HOST_ALT,
    core::_YOUTUBE_STUDIO_HOST, core::_CHATGPT_HOST,    core::_CLAUDE_HOST,
    core::_CLAUDE_PUBLISH_HOST};

// The scrub's preserve list: the platform hosts, then Google's and YouTube's apex domains.
inline constexpr std::array<std::string_view, 9> _SECURITY_SCRUB_PRESERVE_DOMAINS = {
    core::_GEMINI_HOST,         core::_NOTEBOOKLM_HOST, core::_NOTEBOOKLM_HOST_ALT,
    core::_YOUTUBE_STUDIO_HOST, core::_CHATGPT_HOST,    core::_CLAUDE_HOST,
    core::_CLAUDE_PUBLISH_HOST, core::_GOOGLE_APEX_DOMAIN, core::_YOUTUBE_HOST};

// The preserve-domain test: `domain` equals an entry or ends with "." and an entry.
bool _preserve_domain_match(std::string_view domain, std::span<const std::string_view> preserve);

// Google sign-in cookies stored under Google's apex domain and not on a platform host:
// {cookieMatches, sample} with at most three "name@domain=[redacted, N chars]" entries, or no
// value when there are none or the cookie read failed (one WARN line; `read_failed`, when
// given, tells the two apart). Reads only; the values never leave it.
asio::awaitable<std::optional<Record>> _detect_persisted_google_auth(
    cdp::BrowserContextPtr context, bool* read_failed = nullptr);

// Clears the cookies stored for deny-listed hosts (never those under a preserved domain),
// one clear per listed cookie: {scope, reason, cookiesCleared, originsCleared (0), errors}.
// Logs one INFO line and emits "security_scrub" with the same record. Listing and clearing
// failures are recorded in `errors`; cancellation passes through.
asio::awaitable<Record> _scrub_persisted_google_auth(cdp::BrowserContextPtr context,
                                                     std::string scope = "run",
                                                     std::string reason = "");

}  // namespace zv::phases
