// Phase 3a: the reports of phase 2 turned into one public NotebookLM notebook. The share links
// go to `links.json` first; then at most three attempts, each on a fresh tab of NotebookLM's
// home page: the verification and sign-in walls, the upload by the page's own controls with
// one computer-use mission per file it did not confirm, the source check and repair, the
// rename to the run's title and the public share.
//
//   Record r = co_await run_phase3_upload(browser, cua_client, results, topic, queue_dir);
//   r["notebook_url"]  // empty when no notebook was made; failures come back this way
//   r["user_skipped"]  // true (and only then present) after the user's Skip at the card
//
// A failed attempt raises the phase's error card and waits for the user: Retry closes the tab
// and starts the next attempt; Skip, Stop and the wait's end return without a notebook.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <string>

#include "browser/browser.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/phase2/handoff.hpp"

namespace zv::phases {

// The address each attempt opens and the sign-in pause returns to.
inline constexpr const char* kNotebookLmHome = "https://notebooklm.google.com/";

// Writes `links` (display name -> URL) as `links.json` in `queue_dir`: two-space indent, ASCII
// escapes, "{}" when empty, no final line break, replaced atomically (resume takes the file as
// the mark that phase 3 began, so it is never left torn). Returns its path; raises on failure.
std::filesystem::path _write_links_json(const std::filesystem::path& queue_dir, const Record& links);

// {"links", "notebook_url", "md_files"}. The phase-2 handoff in `_runtime` is rebuilt from
// `results` (may be null) and the run folder only when both of its fields are empty, as after a
// restart into phase 3. Raises only when that rebuild or `links.json` fails, or on
// cancellation. `results` must outlive the call.
asio::awaitable<Record> run_phase3_upload(browser::BrowserPtr browser,
                                          const core::llm::AnthropicClient* cua_client,
                                          const NamedMap<AgentResult>* results,
                                          std::string topic, std::filesystem::path queue_dir,
                                          bool verbose = false);

}  // namespace zv::phases
