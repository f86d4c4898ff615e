// Getting ChatGPT's finished answer out of its tab as Markdown, by three ways in a fixed
// order: a computer-use run downloads the canvas through its "Export to Markdown" item; the
// report container's HTML, in the page or the Deep Research sandbox frames, is converted;
// a computer-use run copies the report while page hooks capture the copy. The first text
// long enough and not the wrong artifact wins, without ChatGPT's citation tokens. Without a
// browser and a client (phase 1 calls with the page alone) only the conversion runs.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/extraction/clipboard_capture.hpp"

namespace zv::phases {

// The report containers the conversion tries, in order.
const std::vector<std::string>& chatgpt_report_selectors();

// The copy mission's cap.
inline constexpr std::chrono::seconds kCgptT3CuaCap{180};

// The copy mission: the computer-use loop with the copy prompt, 12 turns, under its cap; the
// loop's record unchanged, or the cap's core::TimeoutError.
// Its inputs go through `guard` when one is given.
asio::awaitable<Record> _cgpt_t3_cua(cdp::PagePtr page, browser::BrowserPtr browser,
                                     core::llm::AnthropicClient client, bool verbose,
                                     browser::CopyGuardPtr guard = nullptr);

// The copy trigger for the clipboard-hijack runner: the tab made current, then the copy
// hotspot ("2c") with `_cgpt_t3_cua` as its computer-use leg, both legs' inputs through
// `guard` when one is given. Every error leaves it.
CopyTrigger _cgpt_t3_trigger(cdp::PagePtr page, browser::BrowserPtr browser,
                             core::llm::AnthropicClient client, bool verbose,
                             browser::CopyGuardPtr guard = nullptr);

// The runner's limit around that trigger: 200 s plus the act leg's 150 s when it is armed.
long long _cgpt_t3_timeout_ms();

// What the conversion takes of a report: more than this many characters.
inline constexpr std::size_t kChatgptReportFloor = 2000;

// The report, or empty text when every way missed ("extract_failed" then told). An error of
// the opening scroll (a closed tab) reaches the caller; nothing else does, but cancellation.
// `conversion_floor` is the conversion's floor: phase 1's brief, far shorter than a report,
// passes 0 (any text) and judges its length itself, and `brief` true: a brief written as a
// task list is no sources checklist.
asio::awaitable<std::string> extract_chatgpt_response(
    cdp::PagePtr page, browser::BrowserPtr browser = nullptr,
    const core::llm::AnthropicClient* cua_client = nullptr, std::string label = "ChatGPT",
    bool verbose = false, std::size_t conversion_floor = kChatgptReportFloor, bool brief = false);

}  // namespace zv::phases
