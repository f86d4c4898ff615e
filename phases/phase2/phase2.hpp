// Phase 2, Deep Research: the brief file and the user sources every agent receives, the
// agents started one after another (ChatGPT, the startup gap, Claude, then Gemini's legs), the
// summary of what runs, and the hand-off of every started agent to the round-robin poller.
//
//   auto results = co_await run_phase2(browser, &client, brief, false, std::nullopt);
//
// The heavy neighbours (the agent start, the generation check, the poller, the tier reads and
// Gemini's research start) come
// from one installed table, the real ones by default, so a test scripts tries and outcomes. A
// stop ends the startup gaps at once and skips the launches left; the summary and the hand-off
// follow as always.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.hpp"
#include "browser/cua/verify_loop.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/unset_members.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

// What the legs of one phase 2 share: the inputs, the prepared brief file and sources, the
// started-agents map (insertion order) and each agent's page.
struct Phase2Run {
  browser::BrowserPtr browser;
  const core::llm::AnthropicClient* cua_client = nullptr;
  std::string brief_text;
  bool verbose = false;
  std::optional<std::vector<std::string>> enabled_agents;  // none: all three
  std::optional<std::filesystem::path> brief_path;
  std::vector<std::string> source_paths;
  NamedMap<P2Agent> agents;
  cdp::PagePtr chatgpt_page, claude_page, gemini_page;
  bool gemini_setup_ok = false;
  long long _p2_stagger_sec = 30;

  bool enabled(const std::string& key) const;
};

using AgentStartFn = std::function<asio::awaitable<std::pair<cdp::PagePtr, bool>>(
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, std::string url,
    std::string prompt_system, std::string prompt_user, std::string brief, std::string label, std::string platform,
    bool verbose, std::optional<std::filesystem::path> brief_path, std::vector<std::string> source_paths,
    cdp::PagePtr reuse_page)>;
using VerifyUntilFn = std::function<asio::awaitable<bool>(browser::VerifyFn verify_fn, cdp::PagePtr page,
                                                          std::string label, browser::VerifyOptions options)>;
using PollAllFn = std::function<asio::awaitable<NamedMap<AgentResult>>(
    NamedMap<P2Agent> agents, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    long long max_wait_min, long long poll_interval, bool verbose)>;
// Gemini's research start (leg 2D): from the submitted plan to research running; it adds
// Gemini's record to `run.agents`.
using GeminiStartFn = std::function<asio::awaitable<void>(Phase2Run& run)>;
using TierFn = std::function<asio::awaitable<std::string>(cdp::PagePtr page)>;

struct Phase2Neighbours {
  AgentStartFn start_agent_no_gemini_wait;
  VerifyUntilFn wait_until_verified;
  PollAllFn poll_all_agents_round_robin;
  TierFn gemini_dom_tier;
  TierFn chatgpt_dom_tier;
  // `_p2_gemini_research_start`.
  GeminiStartFn gemini_research_start;
};
inline std::vector<std::string> unset_members(const Phase2Neighbours& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, start_agent_no_gemini_wait);
  ZV_CHECK_MEMBER(u, t, wait_until_verified);
  ZV_CHECK_MEMBER(u, t, poll_all_agents_round_robin);
  ZV_CHECK_MEMBER(u, t, gemini_dom_tier);
  ZV_CHECK_MEMBER(u, t, chatgpt_dom_tier);
  ZV_CHECK_MEMBER(u, t, gemini_research_start);
  return u.names;
}
Phase2Neighbours default_phase2_neighbours();
void set_phase2_neighbours(Phase2Neighbours table);
Phase2Neighbours phase2_neighbours();

// Now in epoch seconds (fractional), for `research_started_at`.
double _p2_epoch_seconds();

// The brief file of the armed run: the run folder's documents/brief.md; none without a run.
std::optional<std::filesystem::path> _p2_brief_file();
// `VX_P2_STAGGER_SEC` as whole seconds, 30 when unset or not a whole number (one WARN).
long long _p2_stagger_seconds();

// Leg 2D: Gemini's plan started (or handed off, or given up) and its record written.
asio::awaitable<void> _p2_gemini_research_start(Phase2Run& run);

// One launch leg (ChatGPT's or Claude's, by display name).
asio::awaitable<void> _p2_launch_leg(Phase2Run& run, std::string name);

// After Claude's leg: the gap before Gemini, Gemini's submission (leg 2C), the Free-tier
// checks, the first-wave pass over the tabs; true when leg 2D is to run.
asio::awaitable<bool> _p2_gemini_submission(Phase2Run& run);

asio::awaitable<NamedMap<AgentResult>> run_phase2(browser::BrowserPtr browser,
                                                  const core::llm::AnthropicClient* cua_client,
                                                  std::string brief_text, bool verbose,
                                                  std::optional<std::vector<std::string>> enabled_agents);

}  // namespace zv::phases
