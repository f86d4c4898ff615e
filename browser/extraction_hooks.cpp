#include "browser/extraction_hooks.hpp"

#include <mutex>

#include "core/console.hpp"

namespace zv::browser {

namespace {
std::mutex g_mu;
ExtractionHooks g_hooks;
}  // namespace

void set_extraction_hooks(ExtractionHooks hooks) {
  std::lock_guard lock(g_mu);
  g_hooks = std::move(hooks);
}

ExtractionHooks extraction_hooks() {
  std::lock_guard lock(g_mu);
  return g_hooks;
}

void _warn_converter_missing() {
  core::log("HTML-to-Markdown converter not installed — falling back to innerText", "WARN");
}

std::string html_to_markdown(const std::string& html) {
  auto fn = extraction_hooks().html_to_markdown;
  if (!fn) {
    _warn_converter_missing();
    return "";
  }
  return fn(html);
}

asio::awaitable<std::string> _extract_html_to_md(cdp::PagePtr page,
                                                 std::vector<std::string> selectors,
                                                 std::string label) {
  auto fn = extraction_hooks()._extract_html_to_md;
  if (!fn) co_return std::string();
  co_return co_await fn(std::move(page), std::move(selectors), std::move(label));
}

asio::awaitable<std::string> publish_open_claude_artifact(
    cdp::PagePtr page, BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    bool verbose) {
  auto fn = extraction_hooks().publish_open_claude_artifact;
  if (!fn) co_return std::string();
  co_return co_await fn(std::move(page), std::move(browser), cua_client, verbose);
}

}  // namespace zv::browser
