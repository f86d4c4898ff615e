// ChatGPT's activity view: whether a side panel or the in-turn drawer is open, closing the
// side panel, the opener's miss bookkeeping and the sentence a poller logs for a miss.
//
// The status line is a toggle: callers probe with `_chatgpt_activity_state` before they open
// and confirm with the same probe after.
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>

#include "browser/cdp/page.hpp"
#include "core/record.hpp"

namespace zv::browser {

// Offers one context's opener result to the miss record that the opener returns when nothing
// was found. A record replaces the kept miss while that is still the placeholder, or when its
// reason ranks strictly higher ("node_cap" 3, "node_cap_partial" 2, "no_match" 1, others 0);
// the copy gets `found` false and `context` `ctx_label`. `contexts` counts every offer.
void _keep(Record& miss, const Record& cand, std::string_view ctx_label);

// One sentence for a failed open, built from the opener's miss record (a missing or
// non-record value counts as empty). Never raises for absent keys.
std::string _panel_miss_reason(const Record& miss);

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

}  // namespace zv::browser
