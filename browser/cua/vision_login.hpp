// The vision login check: one viewport screenshot judged by a Claude vision model (YES:
// the signed-in app, NO: a sign-in wall), with a heavier second opinion after a first NO.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::browser {

// Platform key -> the name the question gives the platform, "ChatGPT (chatgpt.com)".
extern const std::map<std::string, std::string, std::less<>> _PLATFORM_DISPLAY;

// The time limit of each pass's model call (the vision client's limit of one call): a request
// still unanswered then fails as a passing API error, a NO of that pass.
inline constexpr std::chrono::seconds kLoginModelCallLimit{20};

// The question put to the model after the screenshot.
std::string _login_question(const std::string& display);

// One pass with the light model (or the heavy one): (YES, the reply trimmed). A screenshot
// failure is (false, "screenshot error: ..."), a passing API failure (false, "API error:
// ..."); a rate limit, a key failure or an overload raises CuaUnavailableError.
asio::awaitable<std::pair<bool, std::string>> _cua_login_call(
    cdp::PagePtr page, std::string platform, const core::llm::AnthropicClient* cua_client,
    bool heavy = false);

// True when the page shows the signed-in app: a light YES at once; after a NO the page gets
// 3.5 s to settle and the heavy model is asked. Raises CuaUnavailableError from either pass.
asio::awaitable<bool> verify_login_cua(cdp::PagePtr page, std::string platform,
                                       const core::llm::AnthropicClient* cua_client);

}  // namespace zv::browser
