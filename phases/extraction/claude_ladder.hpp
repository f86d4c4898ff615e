// Getting Claude's finished research report out of its tab as Markdown. The report is the last
// artifact card's panel: the ladder closes whatever panel is open (the tracking artifact the
// poller kept open), opens the last card (computer use when the click or the panel misses),
// then tries a computer-use Markdown download, the panel's HTML, and a computer-use copy under
// page hooks, in that order; the first text long enough and not a sources list wins. In chat
// mode (the user chose to go on without Research) the answer is a plain chat message, read
// from the page or through its Copy control, with no artifact logic at all.
#pragma once

#include <asio.hpp>

#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::phases {

// The selector lists the ladder reads, in order.
const std::vector<std::string>& claude_chat_message_selectors();
const std::vector<std::string>& claude_chat_copy_selectors();
const std::vector<std::string>& claude_panel_content_selectors();
// The group the panel waits look for (one selector list).
extern const char* const kClaudePanelMounted;

// True when the run state says Claude runs in chat mode (`agent_modes.claude.actual`).
bool _claude_chat_mode();

// The report, or empty text when every way missed ("extract_failed" then told, except in chat
// mode). An error of the opening scroll or its waits reaches the caller; nothing else does,
// but cancellation.
asio::awaitable<std::string> extract_claude_response(
    cdp::PagePtr page, browser::BrowserPtr browser = nullptr,
    const core::llm::AnthropicClient* cua_client = nullptr, std::string label = "Claude",
    bool verbose = false, bool artifact_panel_open = false);

}  // namespace zv::phases
