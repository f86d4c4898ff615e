// The paid plan read from the whole document of Gemini or ChatGPT, for when the plan marker
// lies outside the screenshot: "pro", "free" or "unsure". Leans to "pro": only a visible
// upsell call to action is "free", and a current-plan marker beats it.
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"

namespace zv::browser {

// Never raise an ordinary error; a cancellation passes through.
asio::awaitable<std::string> _gemini_dom_tier(cdp::PagePtr page);
asio::awaitable<std::string> _chatgpt_dom_tier(cdp::PagePtr page);

}  // namespace zv::browser
