// How far ChatGPT has got on an agent's tab: a progress snapshot read from the host page, the
// in-turn activity drawer and the Deep Research frame.
#pragma once

#include <asio.hpp>

#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::browser::chatgpt {

// The progress snapshot, or the ChatGPT failure record when the page could not be read.
// Inside the Deep Research frame it may open the sources list (VX_SOURCE_PANEL_EXPAND) and
// the live plan row (VX_PLAN_ITEM_EXPAND), each once, and waits a second after each click.
// Never raises an ordinary failure; a cancellation passes through.
asio::awaitable<Record> scrape_progress_chatgpt(cdp::PagePtr page);

// The Deep Research frame of a ChatGPT page: the first frame, in the page's order, whose
// address marks the sandbox; null when there is none.
cdp::FramePtr chatgpt_research_frame(const cdp::PagePtr& page);

// The two click switches: on unless the value, lower-cased but not trimmed, is "0", "false"
// or "no". Read at every call.
bool chatgpt_click_switch_on(const char* name);

}  // namespace zv::browser::chatgpt
