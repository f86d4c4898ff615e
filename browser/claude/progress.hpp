// Claude Research progress and completion, read from the agent's tab by one page script
// each: nothing is clicked, typed or scrolled.
#pragma once

#include <asio.hpp>

#include "cdp/page.hpp"
#include "browser/progress.hpp"
#include "core/record.hpp"

namespace zv::browser::claude {

// The progress snapshot as the page script builds it (its key order, with
// `observed_sources` last), or the Claude failure record after one WARN line. A cancellation
// passes through.
asio::awaitable<Record> scrape_progress_claude(cdp::PagePtr page);

// Reasons: "stop_btn_present (text=N)", "live_sources_counting", "no_done_marker (...)",
// "done_marker_but_empty_snapshot (...)", "no_stop + research_complete_marker" or
// "no_stop + artifact_header_affordances" (with " (stale live-ticker overridden)" when the
// ticker still shows), or "detect_error: <message>" with an empty snap. Logs nothing; a
// cancellation passes through.
asio::awaitable<CompletionVerdict> detect_completion_claude(cdp::PagePtr page);

// Claude's finished-research marker alone: the research-complete line with a source count
// or the report-ready callout; unless `strict`, also a card title with a source count and an
// elapsed time. False when the page cannot be read.
asio::awaitable<bool> _claude_modern_marker(cdp::PagePtr page, bool strict = false);

}  // namespace zv::browser::claude
