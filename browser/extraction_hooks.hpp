// What the page readers use of report extraction, which is built above this folder: the
// HTML-to-Markdown conversion, the HTML-to-Markdown route over a list of selectors, and the
// publishing of the Claude artifact open in a tab. Report extraction installs its functions
// at load; until then the calls below give their quiet answers.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/unset_members.hpp"

namespace zv::browser {

struct ExtractionHooks {
  // HTML text -> Markdown text; may throw.
  std::function<std::string(const std::string& html)> html_to_markdown;
  // (page, selectors, label) -> Markdown or empty text.
  std::function<asio::awaitable<std::string>(cdp::PagePtr page, std::vector<std::string> selectors,
                                             std::string label)>
      _extract_html_to_md;
  // (page, browser, cua_client, verbose) -> the artifact's public URL or empty text; may throw.
  std::function<asio::awaitable<std::string>(cdp::PagePtr page, BrowserPtr browser,
                                             const core::llm::AnthropicClient* cua_client,
                                             bool verbose)>
      publish_open_claude_artifact;
};

inline std::vector<std::string> unset_members(const ExtractionHooks& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, html_to_markdown);
  ZV_CHECK_MEMBER(u, t, _extract_html_to_md);
  ZV_CHECK_MEMBER(u, t, publish_open_claude_artifact);
  return u.names;
}

// Replaces the installed hooks (thread-safe).
void set_extraction_hooks(ExtractionHooks hooks);
// A copy of the installed hooks (thread-safe).
ExtractionHooks extraction_hooks();

// The installed conversion. Without one, the converter counts as not installed: one WARN line
// per call and empty text. What the installed conversion throws reaches the caller.
std::string html_to_markdown(const std::string& html);
// Above this much HTML, a coroutine converts on the blocking pool rather than on the loop.
inline constexpr size_t kConvertOffLoopBytes = 64 * 1024;
// The installed conversion awaited on the loop: in place up to kConvertOffLoopBytes of HTML,
// through core::run_blocking above it, so a large page holds no other work of the loop.
asio::awaitable<std::string> convert_html(std::string html);
// The one line for a converter that is not there (not installed, or its library cannot be
// opened): WARN, once per call.
void _warn_converter_missing();
// The installed route; empty text without one.
asio::awaitable<std::string> _extract_html_to_md(cdp::PagePtr page,
                                                 std::vector<std::string> selectors,
                                                 std::string label);
// The installed publishing step; empty text without one.
asio::awaitable<std::string> publish_open_claude_artifact(
    cdp::PagePtr page, BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    bool verbose = false);

}  // namespace zv::browser
