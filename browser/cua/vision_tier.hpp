// The paid plan of a signed-in platform judged from one screenshot by a Claude vision
// model: "pro", "free" or "unsure" (counts as Pro). A FREE on Gemini or ChatGPT is checked
// against the whole document; an unclear light answer gets one heavy re-read.
#pragma once

#include <asio.hpp>

#include <array>
#include <string>
#include <string_view>

#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::browser {

// The platforms that have a paid-tier check.
inline constexpr std::array<std::string_view, 3> _PRO_TIER_PLATFORMS = {"chatgpt", "gemini",
                                                                        "claude"};

// Raises CuaUnavailableError for a rate limit, a key failure or an overload (a 529 too);
// every other failure is "unsure". ChatGPT is always judged by the heavy model.
asio::awaitable<std::string> _cua_pro_tier_call(cdp::PagePtr page, std::string platform,
                                                const core::llm::AnthropicClient* cua_client,
                                                bool heavy = false);

}  // namespace zv::browser
