/*
 * Starts one named agent again and reports whether its research is seen running. A fixed table
 * supplies what differs between agents, and the shared start routine does the setup and hands back
 * a page. ChatGPT and Claude then go straight to the generation check, while Gemini first waits
 * for its research to begin, by itself or through a click on its start button, with one
 * computer-use loop between two series of polls. The result pairs the page with a verdict, and an
 * unknown name gives no result at all.
 */
#include "phases/restart/restart.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "browser/chatgpt/generation.hpp"
#include "browser/claude/generation.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/gemini/generation.hpp"
#include "browser/gemini/kickoff.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/agent_start/start.hpp"
#include "phases/brief/sources_manifest.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;
namespace prompts = outside::prompts;

// Gemini's start-research wait.
constexpr auto kSettle = 2s;
// 45 polls with a 2 s gap make at least 90 s before the computer-use loop is tried; the time of
// the page calls comes on top.
constexpr int kFirstPolls = 45;
constexpr auto kFirstGap = 2s;
constexpr auto kAfterClick = 5s;
constexpr int kCuaIterations = 10;
// 24 polls with a 5 s gap give the page at least another 120 s after the loop.
constexpr int kSecondPolls = 24;
constexpr auto kSecondGap = 5s;

// The generation check's settings, the same for the three agents.
constexpr int kVerifyTries = 15;
constexpr double kVerifyInterval = 3.0;

const std::array<RestartRow, 3>& rows() {
  // Built once, on the first call, and kept until the program ends, so row pointers and references
  // stay valid across the coroutines' suspensions.
  static const std::array<RestartRow, 3> table = {{
      {"ChatGPT", browser::hosts::chatgpt_start_page, prompts::PROMPT_CHATGPT_DEEP_RESEARCH,
       "Enable Deep Research mode in ChatGPT. Do NOT type \u2014 just set up and focus input. Say 'ready for paste'.",
       "2A-retry", &browser::chatgpt::verify_chatgpt_generating},
      {"Claude", browser::hosts::claude_start_page, prompts::PROMPT_CLAUDE_DEEP_RESEARCH, "", "2B-retry",
       &browser::claude::verify_claude_generating},
      {"Gemini", browser::hosts::gemini_start_page, prompts::PROMPT_GEMINI_DEEP_RESEARCH,
       "Enable Deep Research mode in Gemini. Do NOT type \u2014 just set up and focus input. Say 'ready for paste'.",
       "2C-retry", &browser::gemini::verify_gemini_generating},
  }};
  return table;
}

asio::awaitable<bool> verified(const RestartRow& row, browser::BrowserPtr browser,
                               const core::llm::AnthropicClient* cua_client, cdp::PagePtr page, bool verbose) {
  browser::VerifyOptions options;
  options.browser = std::move(browser);
  options.cua_client = cua_client;
  options.max_retries = kVerifyTries;
  options.interval = kVerifyInterval;
  options.verbose = verbose;
  co_return co_await browser::wait_until_verified(row.verify, std::move(page), std::string(row.label), options);
}

// A click by the Start research script; a failed evaluation is no click.
asio::awaitable<bool> clicked_start(cdp::PagePtr page) {
  bool clicked = false;
  try {
    clicked = co_await browser::gemini::_gemini_click_start(std::move(page));
  } catch (...) {
    (void)browser::ordinary_failure_text();
    clicked = false;
  }
  co_return clicked;
}

// At most one flag gets set: a series returns at the first one, and the second series runs only
// while both are false. Both false at the end means the polls ran out or the run was stopped.
struct GeminiWait {
  bool start_clicked = false;
  bool auto_started = false;
};

// One poll series: `polls` polls `gap` apart, ended by a seen start, a click or (when
// `watch_stop`) a stop of the run.
asio::awaitable<void> poll_series(cdp::PagePtr page, GeminiWait& w, int polls, std::chrono::seconds gap,
                                  bool watch_stop, const std::string& label) {
  for (int i = 0; i < polls; ++i) {
    if (watch_stop && control::_controls.is_stop()) co_return;
    // Looked at before the click, so that research already under way ends the series without
    // another press of the button.
    const bool started = co_await browser::gemini::_gemini_research_started(page);
    if (started) {
      w.auto_started = true;
      // The flag also picks the log: only the first series, which does not watch for a stop,
      // writes this line.
      if (!watch_stop)
        core::log("[" + label + "] Gemini auto-started its research (no Start click needed)", "INFO");
      co_return;
    }
    const bool clicked = co_await clicked_start(page);
    if (clicked) {
      w.start_clicked = true;
      // Gives the page 5 s to react before the generation check begins.
      co_await core::sleep_for(kAfterClick);
      co_return;
    }
    // Also runs after the last poll, so a series that finds nothing lasts its full polls times
    // gap.
    co_await core::sleep_for(gap);
  }
}

asio::awaitable<RestartResult> restart_gemini(const RestartRow& row, browser::BrowserPtr browser,
                                              const core::llm::AnthropicClient* cua_client, cdp::PagePtr page,
                                              bool verbose) {
  const std::string label(row.label);
  co_await browser->switch_to_page(page);
  co_await core::sleep_for(kSettle);
  GeminiWait w;
  co_await poll_series(page, w, kFirstPolls, kFirstGap, false, label);
  // Without a client there is no second series either, and a fruitless first one leads straight to
  // the failure below.
  if (!w.start_clicked && !w.auto_started && cua_client) {
    // Repeated because the first series may have taken 90 s or more, and the options below name no
    // target page: the loop is handed only the browser.
    co_await browser->switch_to_page(page);
    browser::AgentLoopOptions options;
    options.model = outside::models::CUA_MODEL;
    options.max_iterations = kCuaIterations;
    options.verbose = verbose;
    (void)co_await browser::agent_loop(*cua_client, browser, std::string(prompts::PROMPT_GEMINI_START_RESEARCH),
                                       std::string(_GEMINI_START_RESEARCH_MESSAGE), options);
    // The loop's answer is dropped; these polls decide. A start the loop itself clicked therefore
    // shows up as auto_started, not start_clicked.
    co_await poll_series(page, w, kSecondPolls, kSecondGap, true, label);
  }
  // No generation check here: the poll has already seen the research running.
  if (w.auto_started) {
    core::log("[" + label + "] Gemini researching after auto-start \u2014 handing to round-robin", "INFO");
    co_return RestartResult{page, true};
  }
  // A stopped run also ends here, but without a failure card, since the agent itself did not fail.
  if (!w.start_clicked) {
    if (!control::_controls.is_stop()) {
      control::FailAgentArgs args;
      args.details = std::string(control::_GEMINI_CANT_START.second);
      control::fail_agent("gemini", std::string(control::_GEMINI_CANT_START.first), std::move(args));
    }
    co_return RestartResult{page, false};
  }
  const bool ok = co_await verified(row, std::move(browser), cua_client, page, verbose);
  co_return RestartResult{page, ok};
}

}  // namespace

const std::string_view _GEMINI_START_RESEARCH_MESSAGE =
    "If an ENABLED (blue) 'Start research' button is visible, click it ONCE. If it is grayed/disabled or research is "
    "already running, do NOT click \u2014 say 'research already running'. Do NOT type.";

// The match is exact and case-sensitive: "Gemini" finds its row, "gemini" gives null.
const RestartRow* _restart_row(std::string_view name) {
  for (const auto& row : rows())
    if (row.name == name) return &row;
  return nullptr;
}

// The client is borrowed and must outlive the coroutine. An empty optional means the name has no
// row; a result holding false means the agent was tried and not seen running.
asio::awaitable<std::optional<RestartResult>> _restart_phase2_agent(std::string name, browser::BrowserPtr browser,
                                                                    const core::llm::AnthropicClient* cua_client,
                                                                    std::string brief_text,
                                                                    std::optional<std::string> brief_path,
                                                                    bool verbose, cdp::PagePtr reuse_page) {
  // Read from disk on every call, so a restart after a pause sees the sources of the first start.
  std::vector<std::string> source_paths = _read_p2_source_paths();
  const RestartRow* row = _restart_row(name);
  if (!row) co_return std::nullopt;
  // Claude's row carries an empty message because its directive is fetched at each restart.
  std::string message = row->name == "Claude" ? outside::models::p2_claude_setup_directive() : std::string(row->message);
  std::optional<std::filesystem::path> path;
  if (brief_path) path = std::filesystem::path(*brief_path);
  auto started = co_await start_agent_no_gemini_wait(
      browser, cua_client, std::string(row->start_page), std::string(row->mission), std::move(message),
      std::move(brief_text), std::string(row->label), std::string(row->name), verbose, std::move(path),
      std::move(source_paths), std::move(reuse_page));
  cdp::PagePtr page = started.first;
  // The page goes back even when the start failed, so the caller still has what the start routine
  // returned.
  if (!started.second) co_return RestartResult{page, false};
  if (row->name != "Gemini") {
    const bool ok = co_await verified(*row, std::move(browser), cua_client, page, verbose);
    co_return RestartResult{page, ok};
  }
  co_return co_await restart_gemini(*row, std::move(browser), cua_client, std::move(page), verbose);
}

// The lambda is no coroutine itself: it moves its arguments into the one it returns, so nothing
// refers to the lambda's own parameters once it has returned.
void install_restart_neighbours(RoundRobinNeighbours& table) {
  table.restart_phase2_agent = [](std::string name, browser::BrowserPtr browser,
                                  const core::llm::AnthropicClient* cua_client, std::string brief_text,
                                  std::optional<std::string> brief_path, bool verbose, cdp::PagePtr reuse_page) {
    return _restart_phase2_agent(std::move(name), std::move(browser), cua_client, std::move(brief_text),
                                 std::move(brief_path), verbose, std::move(reuse_page));
  };
}

}  // namespace zv::phases
