// Whether ChatGPT's Deep Research report on an agent's tab is finished, from the live page
// alone: never while a stop control shows (host page or Deep Research frame), and only with
// a done marker.
#pragma once

#include <asio.hpp>

#include "cdp/page.hpp"
#include "browser/progress.hpp"

namespace zv::browser::chatgpt {

// Reasons: "stop_btn_present (text=N, src=N, st=N)", "no_done_marker (...)",
// "no_stop + done_marker=<label>", or "detect_error: <message>" with an empty snap when the
// host page could not be read. Clicks nothing, waits for nothing, logs nothing; a
// cancellation passes through.
asio::awaitable<CompletionVerdict> detect_completion_chatgpt(cdp::PagePtr page);

}  // namespace zv::browser::chatgpt
