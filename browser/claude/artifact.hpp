// Claude's artifacts: the cards in the assistant's messages and the panel docked on the right
// that a card opens. Primitives over one Claude tab (count, click, frames worth reading, read,
// state, close), the one-line snapshot for a miss, the tracking scrape that reads the first
// artifact while the research runs, and the read of a published artifact's page.
//
// Every operation is best-effort: a failure gives its neutral value (and the line it names);
// only a cancellation of the calling task passes through.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::browser::claude {

// The number of artifact cards the click can address; 0 (after the WARN line "Artifact count
// failed: <error>") when the page cannot be read.
asio::awaitable<long long> _count_claude_artifacts(cdp::PagePtr page);

// Clicks card `index` (negative counts from the end) with the full pointer and mouse event
// chain: {`cx`, `cy`, `vw`, `vh`}, or false when no card has that index (also after the WARN
// line "Artifact click failed: <error>").
asio::awaitable<Record> _click_claude_artifact(cdp::PagePtr page, int index = 0);

// True for a frame address (lower-cased) whose content may be an artifact: Claude's app or
// publishing host, the maker's name, "about:", "blob:" or no address at all.
bool _is_claude_artifact_frame_url(std::string_view lower_url);

// Where the read looks: the page's main frame first, then its other frames that pass the
// test above, in the page's order. Never empty for a live page.
std::vector<cdp::FramePtr> _claude_artifact_frame_targets(const cdp::PagePtr& page);

// The open panel's content as Markdown (two passes over the frame targets, 1.5 s apart), else
// its plain text after one WARN line, else empty text.
asio::awaitable<std::string> _read_claude_artifact_panel(cdp::PagePtr page);

// Escape, 0.3 s, and the close button only when a panel still shows. Silent.
asio::awaitable<void> _close_claude_artifact_panel(cdp::PagePtr page);

// {`open`, `width`, `text_len`, `menu_open`}, or an empty record when the page cannot be read.
asio::awaitable<Record> _claude_artifact_panel_state(cdp::PagePtr page);

// One DEBUG line "[Claude] artifact-miss snapshot (<tag>): <json>" describing the cards,
// the right-hand containers and the frames of the tab.
asio::awaitable<void> _log_claude_artifact_snapshot(cdp::PagePtr page, std::string tag = "");

// The tracking record read from the first artifact (14 keys: `status`, `phase`, `progress`,
// `sources`, `source_urls`, `sections`, `steps`, `tool_uses`, `partial_text_len`,
// `click_box`, `artifact_tracking`, `artifact_count`, `layer`, `walker_root`), or no value
// when the conversation has no card or nothing could be read. `browser` and `cua_client` are
// needed only for the computer-use fallback, which acts on the browser's current page.
asio::awaitable<std::optional<Record>> scrape_claude_artifact_tracking(
    cdp::PagePtr page, BrowserPtr browser = nullptr,
    const core::llm::AnthropicClient* cua_client = nullptr, bool verbose = false,
    bool keep_open = false, bool already_open = false);

// Publishes the artifact open in `page`, reads the published page in a tab of its own and
// closes that tab again: the page's Markdown, or empty text.
asio::awaitable<std::string> _extract_claude_via_published_page(
    cdp::PagePtr page, BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string label, bool verbose = false);

// True when `url` is https on Claude's artifact-publishing host or a subdomain of it.
bool _is_claude_published_url(std::string_view url);

}  // namespace zv::browser::claude
