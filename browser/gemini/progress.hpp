// Gemini Deep Research progress and completion, read from the agent's tab by one page script
// each: nothing is clicked, typed or scrolled.
#pragma once

#include <asio.hpp>

#include "cdp/page.hpp"
#include "browser/progress.hpp"
#include "core/record.hpp"

namespace zv::browser::gemini {

// The progress snapshot as the page script builds it (its key order; `sections_done` and
// `sections_total` always, `thinking_visible` only when true), or the Gemini failure record
// after one WARN line. A cancellation passes through.
asio::awaitable<Record> scrape_progress_gemini(cdp::PagePtr page);

// Reasons: "stop_btn_present (text=N)", "no_stop + report_button_trio (Contents/Share &
// Export/Create)" and "no_stop + completed_chat_text" (each with a note of the stale signals
// they overrode), "running_weak_signal (text=N)", "start_research_btn_visible
// (pre-research)", "no_stop + share_export_visible", "no_done_marker (...)", or
// "detect_error: <message>" with an empty snap. Logs nothing; a cancellation passes through.
asio::awaitable<CompletionVerdict> detect_completion_gemini(cdp::PagePtr page);

}  // namespace zv::browser::gemini
