// Share links by the page's own controls with a computer-use mission behind them: the
// NotebookLM share dialog turned public and its notebook link read back, the notebook link
// extractor built on it, the two share missions (ChatGPT's and NotebookLM's) and the removal of
// a leftover modal backdrop that would swallow the Share click.
//
//   LinkResult r = co_await extract_notebooklm_url(browser, cua_client, {});
//   auto [url, verified, access_set] = co_await _set_nlm_public_and_get_link(page, "Audio");
//
// Private and public notebook links look alike ("/notebook/" and the id), so only the share
// dialog can tell that access reads "Anyone with the link": `verified` carries that, and a
// notebook URL without it comes back with `verified` false and no error.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "browser/browser.hpp"
#include "browser/cua/hotspot.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/links/links.hpp"

namespace zv::phases {

// The selectors that mark a share dialog's root, in order.
inline constexpr std::array<std::string_view, 3> _NLM_DIALOG_SCOPES = {
    "[role=\"dialog\"]", "mat-dialog-container", "[class*=\"dialog\"]"};

// Page-side notebook URL test (binds `isNb`), the same rule as is_notebooklm_url.
extern const std::string _JS_IS_NLM_URL;
// Defines `onScreen(el)`: at least 8 x 8 px with its centre inside the window.
extern const std::string _NLM_ONSCREEN_JS;
// The dialog's link read: {scopes} -> {url, via}; `via` is "input", "copy", "copy_threw",
// "no_link_in_dialog" or "no_dialog". A copy press gives url "clipboard".
extern const std::string _NLM_SHARE_LINK_READ_JS;
// Reads only: {already, dialog, rows, sample, access}.
extern const std::string _NLM_ACCESS_DIAG_JS;

// The backdrop classes of the overlay dialogs on NotebookLM's page.
inline constexpr std::string_view _STALE_OVERLAY_SELECTOR =
    ".cdk-overlay-backdrop-showing, .cdk-overlay-dark-backdrop";

// Clears a leftover modal backdrop: Escape first, then 0.4 s later removal of what is left.
// Logs under "[" + label + "]"; never raises (a cancellation passes).
asio::awaitable<void> _dismiss_stale_overlay(cdp::PagePtr page, std::string label = "NotebookLM");

// On a page with the share dialog open: sets "Notebook access" to "Anyone with the link",
// reads the notebook link (a field of the dialog, or its copy button and the clipboard),
// checks the control in the page and presses Save. Returns (url, public_verified,
// access_set); never raises for page failures (a cancellation passes). The machine-wide
// clipboard lock is held from arming to the last read (a busy lock is one WARN line, and the
// read goes on without it: the dialog's fields only, its copy button is not pressed).
asio::awaitable<std::tuple<std::string, bool, bool>> _set_nlm_public_and_get_link(
    cdp::PagePtr page, std::string label, core::ClipboardWaitsPtr waits = nullptr);

// The ChatGPT share mission: the computer-use loop with its prompts, 6 turns, inside a cap
// (core::TimeoutError when it passes), its input through `guard` when one is given.
asio::awaitable<Record> _chatgpt_share_cua(core::llm::AnthropicClient client,
                                           browser::BrowserPtr browser, bool verbose,
                                           browser::CopyGuardPtr guard = nullptr);
// The cap around the ChatGPT mission; 120 s (tests shorten it).
extern std::chrono::steady_clock::duration _CHATGPT_SHARE_CUA_CAP;
inline constexpr std::string_view _CHATGPT_SHARE_SYSTEM =
    "Share this ChatGPT conversation by clicking the Share button.";
inline constexpr std::string_view _CHATGPT_SHARE_MISSION =
    "Click the Share button at the top of this conversation. If a modal appears, click 'Create "
    "link' or 'Copy link'. After clicking Copy link, just STOP — don't try to extract the URL "
    "yourself, the code will read it from the clipboard.";

// The NotebookLM share mission: the computer-use loop with `mission`, 10 turns, no cap, its
// input through `guard` when one is given.
asio::awaitable<Record> _nlm_share_cua(core::llm::AnthropicClient client,
                                       browser::BrowserPtr browser, std::string mission,
                                       bool verbose, browser::CopyGuardPtr guard = nullptr);
inline constexpr std::string_view _NLM_SHARE_SYSTEM = "Share this NotebookLM notebook publicly.";
inline constexpr std::string_view _NLM_SHARE_MISSION =
    "Click the Share button. In the share dialog, change 'Notebook access' to 'Anyone with the "
    "link'. Then click 'Copy link'. Click Save if a Save or Done button is present. That is the "
    "whole task — you do NOT need to read the URL back and you must NOT try to paste it "
    "anywhere: I read the clipboard myself. Once 'Copy link' has been clicked, report done. If "
    "the full URL happens to be visible on screen, include it in your answer.";

// The first notebook URL among the http(s) runs of `text`, or empty text.
std::string _first_notebook_url_in(std::string_view text);

// The hotspot step of the NotebookLM share mission ("nlm-share", phase 3), its factory
// building `_nlm_share_cua` from the given values; `guard` is the step's and the loop's.
browser::HotspotStep _nlm_share_hotspot(core::llm::AnthropicClient client,
                                        browser::BrowserPtr browser, bool verbose,
                                        browser::CopyGuardPtr guard = nullptr);

// The extractor's error when `url` is no notebook URL: the tab URL cut to 100 characters
// ("<blank>" when empty) and, when set, the page attempt's failure.
std::string _nlm_link_error(std::string_view url, std::string_view dom_err);

// The notebook's public link as a LinkResult (label "NotebookLM Notebook", platform
// "notebooklm"): the Share button and the dialog, then (with a client, unless a notebook URL
// is known and access was set) the share mission and the clipboard, the mission's input only
// under the held clipboard lock since it clicks Copy link (its guard holds the lock from that
// copy to the read, not for the model's turns), last the tab's URL. Has
// the LinkExtractor shape; the label option is ignored and `cua_attempted` stays false.
// Reading the tab's URL is not guarded; nothing else raises (a cancellation passes).
asio::awaitable<LinkResult> extract_notebooklm_url(browser::BrowserPtr browser,
                                                   const core::llm::AnthropicClient* cua_client,
                                                   LinkExtractOptions options = {});

}  // namespace zv::phases
