// ChatGPT's activity view: whether a side panel or the in-turn drawer is open, closing the
// side panel, the opener that clicks the live status line, what a poller logs when it misses
// (the sentence and the thread snapshot), and the tracking scrape of an open panel.
//
// The status line is a toggle: callers probe with `_chatgpt_activity_state` before they open
// and confirm with the same probe after.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::browser::chatgpt {

// Offers one context's opener result to the miss record that the opener returns when nothing
// was found. A record replaces the kept miss while that is still the placeholder, or when its
// reason ranks strictly higher ("node_cap" 3, "node_cap_partial" 2, "no_match" 1, others 0);
// the copy gets `found` false and `context` `ctx_label`. `contexts` counts every offer.
void _keep(Record& miss, const Record& cand, std::string_view ctx_label);

// One sentence for a failed open, built from the opener's miss record (a missing or
// non-record value counts as empty). Never raises for absent keys.
std::string _panel_miss_reason(const Record& miss);

// Finds the live status line (host page first, then the first 20 child frames) and clicks it
// with a pointer and mouse event sequence. Returns the opener script's found record (a pick in
// a frame carries `frameUrl`), else the most telling miss (`_keep`), at least the placeholder
// {found false, candidates 0, reason "no_result", contexts 0}; a failed host-page evaluation
// leaves its type and message in `error`. Never raises an ordinary failure.
asio::awaitable<Record> _open_chatgpt_activity_panel(cdp::PagePtr page,
                                                     bool skip_structural = false);

// One DEBUG line "[ChatGPT] panel-miss snapshot (<tag>): " with the thread rows below the last
// user message and the page's frame addresses, as one-line JSON cut to 1800 characters.
asio::awaitable<void> _log_chatgpt_thread_snapshot(cdp::PagePtr page, std::string tag = "");

// Reads an open activity panel (host page, else the first child frame whose panel has steps or
// links, else the in-turn drawer) into a tracking record; no value when nothing is mounted or
// nothing readable is in it. The first populated panel without links is dumped once per
// process to ~/.zelvane/logs/p1_activity_panel_dump.html (owner-only).
asio::awaitable<std::optional<Record>> scrape_chatgpt_activity_panel_tracking(cdp::PagePtr page);

// Set once the panel dump has been written; never reset. Touched on the loop only.
extern bool _p1_src_dbg_dumped;

// The opener, with one argument `skipStructural`.
extern const std::string _CHATGPT_OPENER_JS;
// The snapshot script: {lub, rows}.
extern const std::string _CHATGPT_THREAD_SNAPSHOT_JS;
// The tracking scrape's side-panel walker (no argument).
extern const std::string _CHATGPT_PANEL_WALKER_JS;

namespace detail {
// The page's frames other than its main frame, in the page's order, at most the first 20.
std::vector<cdp::FramePtr> child_frames(const cdp::PagePtr& page);
}  // namespace detail

// Page script without arguments: true when a right-side activity or plan panel is open.
extern const std::string _CHATGPT_SIDE_PANEL_JS;
// Page script without arguments: clicks the close button of an open side panel; true when
// one was clicked.
extern const std::string _CHATGPT_CLOSE_PANEL_JS;

// {`side_panel`, `inline_expanded`, `thread_len`}: a side panel open in the host page or in
// one of the first 20 child frames, and the in-turn drawer's flag and text length. A failed
// reading keeps its default; never raises an ordinary failure.
asio::awaitable<Record> _chatgpt_activity_state(cdp::PagePtr page);
// Either shape open, by a fresh `_chatgpt_activity_state`.
asio::awaitable<bool> _verify_chatgpt_panel_open(cdp::PagePtr page);
// Clicks the side panel's close button, else presses Escape; true once either was done (the
// panel is not checked afterwards), false only when Escape could not be pressed.
asio::awaitable<bool> _close_chatgpt_side_panel(cdp::PagePtr page);

}  // namespace zv::browser::chatgpt
