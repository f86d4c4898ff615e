// The hard restart of one phase 2 agent: a fresh chat with the agent's whole start (set-up,
// brief, Send), then the check that it is really researching. ChatGPT and Claude are checked
// for generation; Gemini first has to start its research plan, so the restart watches for the
// research card, clicks Start research when it appears, asks computer use to click it when
// nothing happened, and raises the can't-start card when Gemini never began.
//
//   auto r = co_await _restart_phase2_agent("Claude", browser, &client, brief, path, false, old_tab);
//   if (!r) ...            // not one of the three display names
//   r->page, r->verified   // the agent's tab now, and whether it is confirmed researching
//
// The restart closes no tab and writes no run state of its own; errors of the start, the tab
// switch, the computer-use mission and the check reach the caller.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "browser/browser.hpp"
#include "browser/cua/verify_loop.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

// One agent's start, by its display name.
struct RestartRow {
  std::string_view name;
  std::string_view start_page;
  std::string_view mission;  // the system prompt of the computer-use set-up
  std::string_view message;  // its user turn; empty for Claude, whose directive is asked afresh
  std::string_view label;
  browser::VerifyFn verify;
};
// The row of `name` (exact), or none.
const RestartRow* _restart_row(std::string_view name);

// The computer-use mission's user turn when Gemini's Start research was not clicked.
extern const std::string_view _GEMINI_START_RESEARCH_MESSAGE;

asio::awaitable<std::optional<RestartResult>> _restart_phase2_agent(
    std::string name, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string brief_text, std::optional<std::string> brief_path, bool verbose, cdp::PagePtr reuse_page = nullptr);

// Sets the restart as the phase 2 poller's hard-restart neighbour of `table`.
void install_restart_neighbours(RoundRobinNeighbours& table);

}  // namespace zv::phases
