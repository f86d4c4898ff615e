/*
 * Plugs this layer's HTML conversion, selector extraction and artifact publishing into the browser
 * layer's table of callable hooks.
 */
#include "phases/extraction/hooks.hpp"

#include "browser/extraction_hooks.hpp"
#include "phases/extraction/claude_publish.hpp"
#include "phases/extraction/container.hpp"
#include "phases/extraction/html_to_markdown.hpp"

namespace zv::phases {

void install_extraction_hooks() {
  // Starts from the current table because the whole table is set again below.
  browser::ExtractionHooks hooks = browser::extraction_hooks();
  hooks.html_to_markdown = [](const std::string& html) { return html_to_markdown(html); };
  hooks._extract_html_to_md = [](cdp::PagePtr page, std::vector<std::string> selectors,
                                 std::string label) -> asio::awaitable<std::string> {
    // This lambda is a coroutine without captures; its by-value parameters live in its own frame.
    co_return co_await _extract_html_to_md(std::move(page), std::move(selectors),
                                           std::move(label));
  };
  hooks.publish_open_claude_artifact = [](cdp::PagePtr page, browser::BrowserPtr browser,
                                          const core::llm::AnthropicClient* cua_client,
                                          bool verbose) {
    // `cua_client` is passed on as a bare pointer, so ownership stays with the caller.
    return phases::publish_open_claude_artifact(std::move(page), std::move(browser), cua_client, verbose);
  };
  browser::set_extraction_hooks(std::move(hooks));
}

}  // namespace zv::phases
