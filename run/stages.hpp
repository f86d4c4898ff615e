// The brief and deep-research stages of a run (phase 1 and phase 2), the recording of phase 2's
// results, and the pause exit the stages share. Each stage reads and writes the run context;
// an exit that ends the run sets `RunContext::ended`.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/links/links.hpp"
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
  // Phase 3: the NotebookLM upload, the notebook-link extractor, the sign-in wall reading of
  // the browser's current page, and the audio overview.
  std::function<asio::awaitable<Record>(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                                        const phases::NamedMap<phases::AgentResult>* results, std::string topic,
                                        std::filesystem::path queue_dir, bool verbose)>
      run_phase3_upload;
  phases::LinkExtractor extract_notebook_link;
  std::function<asio::awaitable<std::optional<std::string>>(browser::BrowserPtr browser)> notebook_login_wall;
  std::function<asio::awaitable<Record>(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                                        std::string notebook_url, std::filesystem::path queue_dir, bool verbose,
                                        std::string podcast_length, bool prefer_existing_audio)>
      run_phase3_audio;
};
inline std::vector<std::string> unset_members(const StagePhaseCalls& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, run_phase1);
  ZV_CHECK_MEMBER(u, t, run_phase2);
  ZV_CHECK_MEMBER(u, t, start_browser);
  ZV_CHECK_MEMBER(u, t, run_phase3_upload);
  ZV_CHECK_MEMBER(u, t, extract_notebook_link);
  ZV_CHECK_MEMBER(u, t, notebook_login_wall);
  ZV_CHECK_MEMBER(u, t, run_phase3_audio);
  return u.names;
}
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

// Phase 3: the no-documents gate, the NotebookLM upload and its link, then the audio overview
// with its automatic retries. A resumed run past phase 3 passes through.
asio::awaitable<void> run_phase3_stage(RunContext& ctx);

// The run's end after the last phase: phase 3's completion (or its results loaded on a run
// resumed past it), the stop and pause exits, then the completion: the delivery record, the
// research document's back-end-done flags, the web app's trigger and the banner.
asio::awaitable<void> run_end_stage(RunContext& ctx);

// The pause exit after a phase: the paused meta, delivery record and research document, the
// pause checkpoint with `extra`, the browser closed, the wait. A stop while paused writes the
// stop exit (`stage::stop_exit`, reason "stop_after_pause"), ends the run and gives true. A resume starts a new browser on this worker's profile as the live browser and
// announces "pipeline_resumed".
asio::awaitable<bool> pause_and_relaunch(RunContext& ctx, int phase, Record extra);

// "Phase 2 results" as the recording reads them: display name -> record, in order.
phases::NamedMap<phases::AgentResult> results_map(const Record& results);

namespace detail {
// The research output phase 3 can upload: the regular files of `doc_dir` (in directory order)
// with a .md, .txt, .pdf or .docx extension, over 100 bytes, other than the brief and the
// consolidated report (any letter case).
std::vector<std::filesystem::path> _scan_p3_docs(const std::filesystem::path& doc_dir);

// Per-agent records rebuilt from the agents' own report files among `files`, each with its
// share link from `known_links` (display name -> URL) when it has one.
Record results_from_documents(const std::vector<std::filesystem::path>& files,
                              const Record& known_links = Record::object());

// The run's canonical links that Flow C links may fill.
struct CanonicalLinks {
  std::string brief_url, notebook_url, youtube_url, audio_overview_url;
};
struct FlowCLink {
  std::string kind, url, label;
  bool operator==(const FlowCLink&) const = default;
};
struct FlowCPublish {
  int phase;
  std::string agent, url, label, link_kind;
  bool operator==(const FlowCPublish&) const = default;
};
// What the user's finished links give a run whose phase 3 is skipped: the user sources to
// record, the slots filled (each one published), the other links under their labels ("Report",
// "Report (2)", ...). Only http and https links are taken; the kinds of the others come back
// in `refused`. No I/O.
struct FlowCHydration {
  std::vector<FlowCLink> sources;
  std::vector<FlowCPublish> published;
  std::vector<std::string> refused;
  int count = 0;
};
FlowCHydration hydrate_flow_c(const Record& user_links, CanonicalLinks& slots, Record& links);

// The brief without its leading "# Research Brief" line and the line feeds after it.
std::string strip_brief_header(const std::string& text);
// The brief without the first "# Research Brief" header, wherever it stands.
std::string remove_first_brief_header(const std::string& text);
// 48210 -> "48,210".
std::string with_thousands(long long n);
// Whether the brief's last ADDITIONAL CONTEXT part (up to the user's feedback, when that
// follows it) ends with `text`: the brief phase 2 wrote holds that context already.
bool brief_context_ends_with(const std::string& brief, const std::string& text);
}  // namespace detail

}  // namespace zv::run
