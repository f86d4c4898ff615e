// The published-page route of Claude report extraction ("T2"): publish the open artifact,
// read its public page in a tab of our own, close that tab again.
#include <chrono>
#include <exception>
#include <system_error>

#include "browser/claude/artifact.hpp"
#include "browser/extraction_hooks.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::browser::claude {

using namespace std::chrono_literals;

namespace {

constexpr auto kNavigationTimeout = 20000ms;
constexpr auto kSettle = 2500ms;

const std::vector<std::string>& published_page_selectors() {
  static const std::vector<std::string> selectors = {
      "article", "main article", "main", "[class*=\"artifact\"] [class*=\"content\"]",
      "[class*=\"content\"] article", ".prose", ".markdown", "body main", "body article"};
  return selectors;
}

}  // namespace

bool _is_claude_published_url(std::string_view url) {
  const std::string lower = core::to_lower_ascii(url);
  if (lower.rfind("https://", 0) != 0) return false;
  auto host = core::url_hostname(lower);
  if (!host) return false;
  return core::host_is_or_under(*host, hosts::claude_publish);
}

asio::awaitable<std::string> _extract_claude_via_published_page(
    cdp::PagePtr page, BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string label, bool verbose) {
  if (!browser) co_return std::string();
  cdp::PagePtr new_page;
  std::string md;
  std::exception_ptr failure;
  try {
    std::string published_url =
        co_await publish_open_claude_artifact(page, browser, cua_client, verbose);
    // Only an https address on the publishing host (or below it) is loaded: the address comes
    // from page text, the clipboard or a model's answer, and this browser is signed in.
    if (!_is_claude_published_url(published_url)) {
      core::log("[" + label + "] T2 publish didn't produce " + std::string(hosts::claude_publish) +
                    " URL — fall through to Tier 3",
                "DEBUG");
      co_return std::string();
    }
    core::log("[" + label + "] T2 published-page: navigating new tab to " +
              core::cut_chars(published_url, 80));
    // An unstarted or closed session has no context to open the tab in.
    if (!browser->context) throw cdp::TargetClosedError("the session is not started");
    new_page = co_await browser->context->new_page();
    co_await new_page->goto_(published_url, "domcontentloaded", kNavigationTimeout);
    co_await core::wait_clock().sleep(kSettle);
    md = co_await _extract_html_to_md(new_page, published_page_selectors(), label);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelled =
      core::is_cancellation(failure) ||
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (new_page) {
    // A cancelled task's next wait would end at once: close with the state reset.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await new_page->close();
    } catch (...) {
      // the tab's close is best-effort
    }
  }
  if (cancelled) {
    if (core::is_cancellation(failure)) std::rethrow_exception(failure);
    throw std::system_error(asio::error::operation_aborted);
  }
  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      text = ordinary_failure_text();
    }
    core::log("[" + label + "] T2 published-page extraction failed: " + text, "WARN");
    co_return std::string();
  }
  co_return md;
}

}  // namespace zv::browser::claude
