// Source URLs read from a screenshot of an agent's side panel by a Gemini model: a
// supplement to the page scrape for rows it cannot see (collapsed, lazily loaded, without a
// link element). One screenshot and at most one model call; nothing raises, every failure
// gives an empty list.
#pragma once

#include <asio.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::browser {

// The platforms' own hosts, never source URLs (plain substrings of the lower-cased URL).
extern const std::array<std::string_view, 7> _VISION_URL_SKIP_DOMAINS;
// The system instruction and the response schema of the request.
const std::string& _VISION_URL_PROMPT();
const Record& _VISION_URL_SCHEMA();

// At most 50 URLs, in the model's order, trimmed, de-duplicated, http(s) only, at most 500
// characters, none on the platforms' own hosts; empty below confidence 0.4. `agent_key`
// "chatgpt" and "gemini" send the right-most 45 % of the viewport, others all of it.
asio::awaitable<std::vector<std::string>> extract_source_urls_via_vision(
    cdp::PagePtr page, std::string agent_key, long long last_dom_count = 0);

}  // namespace zv::browser
