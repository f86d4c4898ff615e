// The DOM route of report extraction: the inner HTML of the element that holds a report,
// found by an ordered list of selectors in a page or a frame, converted to Markdown. For
// ChatGPT the report lives in a cross-site sandbox frame, so the any-frame form reads the
// page and every such frame, and in the frames only falls back to the largest text-rich
// block. Nothing here changes the page; failures end in empty text.
#pragma once

#include <asio.hpp>

#include <string>
#include <vector>

#include "cdp/frame.hpp"
#include "cdp/page.hpp"

namespace zv::phases {

// The first selector (in list order) whose last match has more than 200 characters of HTML
// converting to more than 100 of Markdown; empty text, with one INFO line naming the
// counters, when none does. A cancellation of the caller passes through.
asio::awaitable<std::string> _extract_html_to_md(cdp::FramePtr target,
                                                 std::vector<std::string> selectors,
                                                 std::string label);
// The same on the page's main frame.
asio::awaitable<std::string> _extract_html_to_md(cdp::PagePtr page,
                                                 std::vector<std::string> selectors,
                                                 std::string label);

// The documents worth reading for a ChatGPT Deep Research report: the page's main frame
// first, then every other frame whose lower-cased address holds "deep_research" or the
// sandbox host's label (never the main frame a second time). Never fails.
std::vector<cdp::FramePtr> _chatgpt_dr_frame_targets(const cdp::PagePtr& page);

// `_extract_html_to_md` over those targets; in the frames (never the page) a density
// fallback whose Markdown must pass 500 characters.
asio::awaitable<std::string> _extract_html_to_md_anyframe(cdp::PagePtr page,
                                                          std::vector<std::string> selectors,
                                                          std::string label);

// A conversion as an asynchronous caller makes it: past 64 KB of HTML on the blocking pool.
asio::awaitable<std::string> convert_html(std::string html);

}  // namespace zv::phases
