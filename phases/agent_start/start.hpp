// Agent start: one phase-2 agent from a tab to a confirmed deep-research submission. The tab
// (a warm one reused as a new chat, else a new tab), the verification wall and sign-out
// checks, the Deep Research set-up (page steps, then the computer-use set-up and validation,
// with one step back to an older model where the newest does not verify), the brief, the mode
// check before Send, Send and the confirmation that the research started, and the tab's
// registration in the run state. Each step is a coroutine of its own with a small result.
//
//   auto [page, ok] = co_await start_agent_no_gemini_wait(browser, &client, url, system, user,
//                                                         brief, "2B", "Claude");
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::phases {

// What one start works with; `key` is the platform's display name lower-cased.
struct AgentStart {
  browser::BrowserPtr browser;
  const core::llm::AnthropicClient* cua_client = nullptr;
  std::string url;
  std::string prompt_system;
  std::string prompt_user;
  std::string brief;
  std::string label;
  std::string platform;
  std::string key;
  bool verbose = false;
  std::optional<std::filesystem::path> brief_path;
  std::vector<std::string> source_paths;
  cdp::PagePtr reuse_page;
};

// --- the steps ---

// The tab: `reuse_page` when it is open and on the platform's host, sent to `url` (and
// ChatGPT's side panel closed); else a new tab at `url`. The browser is switched to it. A reuse
// page given up loses its stream record.
asio::awaitable<cdp::PagePtr> _agent_start_tab(AgentStart s);

// The walls: false when a verification wall holds the agent (`hv_blocked` set) or the tab is
// signed out; the tab is left as it is.
asio::awaitable<bool> _agent_start_walls(AgentStart s, cdp::PagePtr page);

struct DeepResearchOutcome {
  bool builtin = false;     // the page-step set-up's own answer
  bool verified = false;    // the outcome read "on" after some rung (or after the step back)
  bool confirmed = false;   // the computer-use validation positively confirmed the mode
  bool stepped_back = false;  // an older model verified after the newest did not
  Record ladder;            // the ladder's record
};
// The Deep Research set-up with its ladder and step back.
asio::awaitable<DeepResearchOutcome> _agent_start_deep_research(AgentStart s, cdp::PagePtr page);

struct Delivery {
  bool delivered = false;
  bool file_route = false;  // the brief went as the attached file with the short prompt
  bool attached = false;    // the composer holds it as a file (attached, or a paste made a chip)
  bool rejected = false;  // the page refused what was handed to it
};
// The brief, once: attached with the short prompt where the platform takes files and a brief
// file is given, else pasted with the source texts appended.
asio::awaitable<Delivery> _agent_start_deliver_once(AgentStart s, cdp::PagePtr page, bool force_paste = false);
// The brief with the undeliverable card: false after Skip, Stop or no answer in 90 s; a Retry
// delivers once more.
asio::awaitable<Delivery> _agent_start_deliver(AgentStart s, cdp::PagePtr page);

// Before Send: the brief is still in the composer (re-attached or pasted again when not), then
// the deep-mode check; an unconfirmed mode parks the chat-mode decision. False when the brief
// could no longer be put back (its card was raised).
asio::awaitable<bool> _agent_start_before_send(AgentStart s, cdp::PagePtr page, DeepResearchOutcome dr,
                                               Delivery delivery);

// Send, and the confirmation that the research started (generating, or a conversation
// address), polled up to `confirm_s` seconds.
asio::awaitable<bool> _agent_start_send_once(AgentStart s, cdp::PagePtr page, double confirm_s = 20);
// Send with the platform's recovery: ChatGPT and Claude raise the brief card when nothing was
// sent; Gemini tries its in-page Retry, then at most two re-submits, and raises its can't-start
// card when it still has not begun.
asio::awaitable<bool> _agent_start_send(AgentStart s, cdp::PagePtr page);

// True when the conversation has started: the platform's generating check or a conversation
// address ("/c/" ChatGPT, "/chat/" Claude, "/app/" Gemini).
asio::awaitable<bool> _agent_started(cdp::PagePtr page, std::string key);

// --- the whole start ---

// (the agent's tab or none, set-up succeeded). A stop, or the agent's key in `skipped_agents`,
// between two steps returns (page, false) without a card.
asio::awaitable<std::pair<cdp::PagePtr, bool>> start_agent_no_gemini_wait(
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, std::string url,
    std::string prompt_system, std::string prompt_user, std::string brief, std::string label,
    std::string platform, bool verbose = false, std::optional<std::filesystem::path> brief_path = std::nullopt,
    std::optional<std::vector<std::string>> source_paths = std::nullopt, cdp::PagePtr reuse_page = nullptr);

}  // namespace zv::phases
