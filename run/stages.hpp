// The brief and deep-research stages of a run (phase 1 and phase 2), the recording of phase 2's
// results, and the pause exit the stages share. Each stage reads and writes the run context;
// an exit that ends the run sets `RunContext::ended`.
#pragma once

#include <asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/phase1/phase1.hpp"
#include "phases/poller/round_robin.hpp"
#include "run/pipeline.hpp"

namespace zv::run {

// The phase work the stages call, the real phases by default; tests script outcomes.
struct StagePhaseCalls {
  std::function<asio::awaitable<std::optional<phases::Phase1Result>>(phases::Phase1Args args)> run_phase1;
  std::function<asio::awaitable<phases::NamedMap<phases::AgentResult>>(
      browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, std::string brief_text,
      bool verbose, std::optional<std::vector<std::string>> enabled_agents)>
      run_phase2;
  // A browser on this worker's profile, started: the one a resume after a pause runs on.
  std::function<asio::awaitable<std::shared_ptr<browser::Browser>>()> start_browser;
};
StagePhaseCalls default_stage_phase_calls();
void set_stage_phase_calls(StagePhaseCalls calls);
const StagePhaseCalls& stage_phase_calls();

// The manual-brief wait's limit, measured on the wait clock (3 hours).
inline constexpr long long BRIEF_WAIT_BACKSTOP_S = 10800;

// Phase 1: the research brief from a file, from ChatGPT under the phase budget, typed by the
// user, or read back on a resumed run; then the stop and pause exits before phase 2.
asio::awaitable<void> run_phase1_stage(RunContext& ctx);

// Phase 2: the skip and gate decisions, the agents under the phase budget with mid-phase
// restarts, the recording, then the stop and pause exits before phase 3.
asio::awaitable<void> run_phase2_stage(RunContext& ctx);

// Phase 2's results turned into links, statuses, the completion marker, the report files and
// documents, findings, the consolidated report, checkpoint 2, the meta record and the
// hand-off. `ctx.results` is reduced to the enabled agents. `p2_start` is on the wait clock.
asio::awaitable<void> record_phase2_results(RunContext& ctx, std::vector<std::string> enabled_agents,
                                            std::chrono::steady_clock::time_point p2_start);

// The pause exit after a phase: the pause checkpoint with `extra`, the browser closed, the
// wait; true when the run was stopped while paused. Otherwise a new browser on this worker's
// profile is started and becomes the live browser.
asio::awaitable<bool> pause_and_relaunch(RunContext& ctx, int phase, Record extra);

// "Phase 2 results" as the recording reads them: display name -> record, in order.
phases::NamedMap<phases::AgentResult> results_map(const Record& results);

namespace detail {
// The brief without its leading "# Research Brief" line and the line feeds after it.
std::string strip_brief_header(const std::string& text);
// The brief without the first "# Research Brief" header, wherever it stands.
std::string remove_first_brief_header(const std::string& text);
// 48210 -> "48,210".
std::string with_thousands(long long n);
}  // namespace detail

}  // namespace zv::run
