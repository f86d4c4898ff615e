// Source hosts for narration: the sites the agents are reading, named from the source-URL lists
// and link events of recent events, without the agent services' own hosts.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/record.hpp"

namespace zv::phases {

// Hosts never reported (exact match; a sub-domain is not denied).
inline constexpr std::array<std::string_view, 10> _HOST_DENYLIST = {
    core::_CHATGPT_HOST,    core::_CHATGPT_OPENAI_HOST, core::_OPENAI_DOMAIN,
    core::_CHATGPT_USER_CONTENT_DOMAIN,                 core::_GEMINI_HOST,
    core::_GEMINI_FORMER_HOST,                          core::_CLAUDE_HOST,
    core::_ANTHROPIC_DOMAIN, core::_NOTEBOOKLM_HOST,    core::_NOTEBOOKLM_HOST_ALT};

bool _host_denied(std::string_view host);

// The URL's host, lower-cased, without user part, port and one leading "www."; "" when the text
// has no authority part or cannot be read. Never raises.
std::string _narration_host(std::string_view url);

// The first `limit` distinct, not denied hosts of the events' `source_urls` (else `sourceUrls`)
// lists and link events' `url`, in the order met.
std::vector<std::string> _extract_top_hosts(const std::vector<Record>& events, size_t limit = 2);

}  // namespace zv::phases
