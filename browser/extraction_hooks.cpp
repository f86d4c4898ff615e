/*
 * Holds one process-wide set of function slots behind a mutex and forwards calls to the slot that
 * is filled. Each forwarder copies the whole set, tests its slot and makes the call after the lock
 * is released, so an installed function can itself read or replace the hooks.
 */
#include "browser/extraction_hooks.hpp"

#include <memory>
#include <mutex>

#include "core/console.hpp"
#include "core/loop.hpp"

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

namespace {

// The threshold is inclusive: 65536 bytes convert in place and 65537 go to the pool. The job
// captures the shared pointer, so copying it copies no text and the HTML outlives the conversion.
asio::awaitable<std::string> convert_shared(std::shared_ptr<const std::string> html) {
  if (html->size() <= kConvertOffLoopBytes) co_return html_to_markdown(*html);
  auto job = [html] { return html_to_markdown(*html); };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace

// Not a coroutine: the text moves into a shared cell before any coroutine frame holds it.
asio::awaitable<std::string> convert_html(std::string html) {
  return convert_shared(std::make_shared<const std::string>(std::move(html)));
}

asio::awaitable<std::string> _extract_html_to_md(cdp::PagePtr page,
                                                 std::vector<std::string> selectors,
                                                 std::string label) {
  // The local copy stays in this coroutine's frame across the await, so replacing the hooks
  // meanwhile does not destroy the function that is running.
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
