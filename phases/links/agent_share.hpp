// Public share links of the three research conversations: ChatGPT's share dialog, Gemini's
// share dialog switched to "Anyone with the link" (with the guard that closes the preview tabs
// Gemini opens on its own), and the Claude report artifact published. Each works the page's
// own controls first and falls back to one computer-use mission.
//
//   LinkResult r = co_await extract_share_link_gemini(browser, &client, {.label = "Gemini public share"});
//
// The three have the LinkExtractor shape: an ordinary failure comes back in `error`, never
// raised; only reading the tab and its address may raise, and a cancellation always passes.
// `verified` is each platform's own shape test; callers still pass `url` through
// `validate_link` before they publish it. Every copy read from a clipboard is read with the
// machine-wide clipboard lock held from emptying the clipboard to the last read, and every
// press of a control that copies runs only under that lock (browser::copying): when it stays
// busy through its wait, the call takes what the page shows (a link field, else the page's own
// address) and is not waited for a second time. A mission told to copy runs without the lock;
// its input goes through its browser::CopyGuard, which takes the lock (and empties both
// clipboards) at an input that may copy and holds it from the copy to the call's last read, so
// the model's turns hold nothing; a mission whose guard never had the lock ends at that input.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/links/links.hpp"

namespace zv::phases {

// Drops the characters that close a sentence around an address in prose (.,;:!?)]}'") from
// the end of `url`.
std::string _trim_url_tail(std::string_view url);

// --- ChatGPT ---

// The ChatGPT host followed by "/share": a text holding it holds a share link.
std::string _chatgpt_share_marker();
// The first ChatGPT share address ("https://" host "/share/" and an id of letters, digits and
// hyphens) in `text`, or empty text.
std::string _chatgpt_share_url_in(std::string_view text);

// Share, then "Create link" / "Copy link" (each click fails at 3000 ms, ending the call with
// no mission), then the dialog's read-only link field, the page's clipboard and the desktop's;
// without a link, the share mission and the two clipboards again. Both clipboards are emptied
// right before the Share click and again when the mission's guard takes the lock. Default
// label "Research Brief".
asio::awaitable<LinkResult> extract_share_link_chatgpt(browser::BrowserPtr browser,
                                                       const core::llm::AnthropicClient* cua_client,
                                                       LinkExtractOptions options = {});

// --- Gemini ---

// True for a Gemini share preview: host (any case) exactly the Gemini host with a path under
// "/share/", or exactly the short-link host with a path under "/gemini/".
bool _is_gemini_share_preview(std::string_view url);

// The handler for one new tab: reads its address up to 8 times, 0.5 s apart, until it is
// neither empty nor about:blank, and closes the tab when that address is a share preview.
// Never raises (a cancellation passes) and logs nothing.
asio::awaitable<void> _gemini_share_closer(cdp::PagePtr new_page);

// The clipboard tests of the share flow: after the copy-link press, and after the mission.
bool _gemini_copy_accept(const std::string& text);
bool _gemini_mission_accept(const std::string& text);

// The mission's link in its answer: the first "https://…gemini…share…" run, else the first
// short-link address under "/gemini/", its sentence punctuation dropped; empty text when none.
std::string _gemini_share_url_in(std::string_view text);

// The share mission's message.
std::string _gemini_share_mission();
// The cap around the share mission; 90 s (tests shorten it).
extern std::chrono::steady_clock::duration _GEMINI_SHARE_CUA_CAP;

// Opens the share dialog, picks the public link, sets visibility to anyone with the link and
// reads the link (a link field, else the copy-link press and the clipboard); without an
// address holding "share", the share mission under its cap. Preview tabs are closed as they
// settle while the call runs, and every tab opened during the call but the conversation's is
// closed at its end, also when the call is cancelled. Failures name the stage in force.
// Default label "Gemini Deep Research".
asio::awaitable<LinkResult> extract_share_link_gemini(browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      LinkExtractOptions options = {});

// --- Claude ---

// The first "https://" address on the publishing or the app host in `text`, up to white
// space, its sentence punctuation dropped; empty text when none.
std::string _claude_share_url_in(std::string_view text);

// The publish mission's message.
std::string _claude_share_mission();
// The cap around the publish mission; 90 s (tests shorten it).
extern std::chrono::steady_clock::duration _CLAUDE_SHARE_CUA_CAP;

// The publisher the Claude extractor calls (publish_open_claude_artifact; tests replace it).
using ClaudePublisher = asio::awaitable<std::string> (*)(cdp::PagePtr, browser::BrowserPtr,
                                                         const core::llm::AnthropicClient*, bool,
                                                         core::ClipboardWaitsPtr);
extern ClaudePublisher _claude_share_publisher;

// Closes the open artifact panel, opens the bottom artifact card (the report, below a plan),
// publishes it; when the publisher gives no Claude address, the publish mission and the
// clipboard. `cua_attempted` also reports the publisher's own mission. Default label
// "Claude Deep Research".
asio::awaitable<LinkResult> extract_share_link_claude(browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      LinkExtractOptions options = {});

}  // namespace zv::phases
