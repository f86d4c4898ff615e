// Recording one finished Phase 2 agent: its report extracted through the agent's ladder and
// checked against what the page was seen streaming, written to the run folder and the
// research's documents, announced as a link and a completion (or a failure), and last its
// conversation turned into a public share link where the platform allows it.
//
//   AgentResult r = co_await extract_and_record_agent("Gemini", page, browser, &client,
//                                                      run_folder, elapsed, false, streamed);
//   core::text_at(r.record, "status")   // "done" or "failed"
//
// Nothing here raises for a failed step: every outcome is in the result record and the events.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "browser/browser.hpp"
#include "browser/copy_gate.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/links/links.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

// A report extractor as the recording calls it: (page, browser, cua_client, label, verbose,
// artifact_panel_open) -> Markdown or empty text; `artifact_panel_open` is given to Claude's
// only.
using RecordExtractor = std::function<asio::awaitable<std::string>(
    cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string label, bool verbose, std::optional<bool> artifact_panel_open)>;

// The report extractors and the share-link extractors by exact display name ("ChatGPT",
// "Gemini", "Claude"); tests replace entries.
extern std::map<std::string, RecordExtractor> _RECORD_EXTRACTORS;
extern std::map<std::string, LinkExtractor> _SHARE_LINK_EXTRACTORS;

// The agent key of a display name: lower-cased, blanks removed.
std::string _record_agent_key(const std::string& name);

// The in-app address of a recorded report: "/documents?open=<research id>:<key>", or
// "/documents" without a research id.
std::string _in_app_url(const std::string& key);

// Whether a text of `chars` code points is rejected against a streamed length of `expected`:
// only when both are known, `expected` is at least 1000 and `chars` < expected * 3 / 10.
bool _length_sanity_rejects(long long chars, long long expected);

// The share step after a recorded report: the platform's share-link extractor, then (Gemini
// and Claude) one computer-use mission and the two clipboards and the tab's address; the
// outcome goes to `agent_share_urls` and, with a URL, to the research document's links.
// Never raises (a cancellation passes).
asio::awaitable<void> _record_share_link(std::string name, std::string key, cdp::PagePtr page,
                                         browser::BrowserPtr browser,
                                         const core::llm::AnthropicClient* cua_client, bool verbose,
                                         std::string conversation_url);

// The mission of the share step's second tier: the computer-use loop with `system_prompt`,
// 10 turns, anchored to `target`, under a 75 s cap (core::TimeoutError when it passes), its
// input through `guard` when one is given.
asio::awaitable<Record> _p2_share_cua(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                      std::string system_prompt, std::string user_message,
                                      cdp::PagePtr target, bool verbose, browser::CopyGuardPtr guard = nullptr);
// The cap of that mission; 75 s (tests shorten it).
extern std::chrono::steady_clock::duration _P2_SHARE_CUA_CAP;
// The first tier's limit before the vision act allowance; 90 s (tests shorten it).
extern std::chrono::steady_clock::duration _P2_SHARE_LINK_LIMIT;

// Records one finished agent (see the file comment). `queue_dir` empty: nothing is written
// locally. The record holds, in this order: status, text, url, _in_app_url, verified, page
// (always null), elapsed_sec, md_saved.
asio::awaitable<AgentResult> extract_and_record_agent(std::string name, cdp::PagePtr page,
                                                      browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      std::filesystem::path queue_dir,
                                                      long long elapsed_sec = 0, bool verbose = false,
                                                      long long expected_text_len = 0);

// Sets the poller's recording entries to this folder's functions: the report extractor of each
// agent (its extraction ladder, the one `_RECORD_EXTRACTORS` calls), report recording and the
// parked-decision resolution.
void install_recording_neighbours(RoundRobinNeighbours& t);

}  // namespace zv::phases
