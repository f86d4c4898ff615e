// The last way to put the brief into an agent's composer: computer use only focuses the
// composer, the program itself fills the clipboard, pastes and verifies.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <string>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::phases {

// The cap on the focusing mission.
inline constexpr std::chrono::seconds CUA_PASTE_FOCUS_CAP{45};

// The mission's system prompt and user message (`platform` inserted unchanged).
std::string _cua_paste_system_prompt();
std::string _cua_paste_user_message(const std::string& platform);

// Publishes the hand-over from page scripts to computer use, has the model click the
// composer (at most 4 turns, CUA_PASTE_FOCUS_CAP in all), then pastes the brief from the
// clipboard under the clipboard lock and verifies it ("cua-assisted"). True only for a
// verified paste. No client or no browser: a warning and false. A cancellation passes through.
asio::awaitable<bool> cua_paste_fallback(cdp::PagePtr page, browser::BrowserPtr browser,
                                         const core::llm::AnthropicClient* cua_client,
                                         std::string brief_text, std::string platform,
                                         std::string label, bool verbose = false);

}  // namespace zv::phases
