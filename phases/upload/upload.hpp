// Phase 3a: the reports of phase 2 turned into one public NotebookLM notebook. The share links
// go to `links.json` first; then at most three attempts, each on a fresh tab of NotebookLM's
// home page: the verification and sign-in walls, the upload by the page's own controls with
// one computer-use mission per file it did not confirm, the source check and repair, the
// rename to the run's title and the public share.
//
//   Record r = co_await run_phase3_upload(browser, cua_client, results, topic, queue_dir);
//   r["notebook_url"]  // empty when no notebook was made; failures come back this way
//
// A failed attempt raises the phase's error card and waits for the user: Retry closes the tab
// and starts the next attempt; Skip, Stop and the wait's end return without a notebook.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "browser/browser.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::phases {

// The address each attempt opens and the sign-in pause returns to.
inline constexpr const char* kNotebookLmHome = "https://notebooklm.google.com/";

// Rebuilds the phase-2 handoff (`_runtime.p2_links_for_p3`, `_runtime.p2_md_files_for_p3`)
// from the phase-2 results and the run folder; installed by the phase-2 side. Phase 3 calls
// it only when both fields are empty, as after a restart into phase 3. Unset: nothing rebuilt.
using Phase2HandoffBuilder = std::function<void(const Record& results, const std::filesystem::path& queue_dir)>;
void set_phase2_handoff_builder(Phase2HandoffBuilder builder);

// Writes `links` (display name -> URL) as `links.json` in `queue_dir`: two-space indent, ASCII
// escapes, "{}" when empty, no final line break, replaced atomically (resume takes the file as
// the mark that phase 3 began, so it is never left torn). Returns its path; raises on failure.
std::filesystem::path _write_links_json(const std::filesystem::path& queue_dir, const Record& links);

// {"links", "notebook_url", "md_files"}. Raises only when the handoff or `links.json` fails,
// or on cancellation.
asio::awaitable<Record> run_phase3_upload(browser::BrowserPtr browser,
                                          const core::llm::AnthropicClient* cua_client, Record results,
                                          std::string topic, std::filesystem::path queue_dir,
                                          bool verbose = false);

}  // namespace zv::phases
