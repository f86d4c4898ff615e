// Getting Gemini's Deep Research report out of its tab as text. The report lives in a side
// panel beside the chat; three ways are tried in a fixed order: the panel's HTML converted to
// Markdown; a computer-use run clicking the report's Share & Export menu and its Copy contents
// entry while page hooks capture the copy (then the page's clipboard, then the desktop's); the
// focused panel copied with select-all under the same hooks. The first text of at least 2000
// characters wins (the panel's texts also not a sources list or the navigation sidebar).
//
// The desktop clipboard is shared by every program and every worker of the machine, so the
// computer-use way empties it right before the mission and holds the machine-wide clipboard
// lock from then until its read: whatever it reads was copied by this mission.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/clipboard.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/extraction/clipboard_capture.hpp"

namespace zv::phases {

// The presence check's selectors, and the panel shapes the conversion tries, in order.
const std::vector<std::string>& gemini_panel_selectors();
const std::vector<std::string>& gemini_report_selectors();

inline constexpr std::chrono::seconds kGeminiT2CuaCap{90};

// The copy mission: the computer-use loop with the Copy contents prompt, 8 turns, under its
// cap, its inputs through `guard` when one is given; the loop's record unchanged, or the cap's
// core::TimeoutError.
asio::awaitable<Record> _gemini_t2_cua(cdp::PagePtr page, browser::BrowserPtr browser,
                                       core::llm::AnthropicClient client, bool verbose,
                                       browser::CopyGuardPtr guard = nullptr);

// The copy trigger: the tab made current, then the mission, whose inputs go through `guard`
// (it takes the clipboard lock and empties both clipboards around each input, and keeps what
// the input copied). Its errors leave it.
CopyTrigger _gemini_t2_trigger(cdp::PagePtr page, browser::BrowserPtr browser,
                               core::llm::AnthropicClient client, bool verbose,
                               browser::CopyGuardPtr guard);

// The select-all trigger: the panel clicked (2 s, failures ignored), select-all and copy by
// keyboard, the selection cleared.
CopyTrigger _gemini_t3_trigger(cdp::PagePtr page);

// The report, or empty text when every way missed. An error of the opening scroll, of the
// conversion or of the select-all runner reaches the caller; nothing else does, but
// cancellation.
asio::awaitable<std::string> extract_gemini_response(
    cdp::PagePtr page, browser::BrowserPtr browser = nullptr,
    const core::llm::AnthropicClient* cua_client = nullptr, std::string label = "Gemini",
    bool verbose = false);

}  // namespace zv::phases
