/*
 * Answers whether a tab is generating in two stages: a check of its address, then a page script
 * run through scrolled_generation_check. The address stage lets doubtful cases through, while the
 * page stage turns a failure into false.
 */
#include "browser/claude/generation.hpp"

#include <string>

#include "browser/generation.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/text.hpp"

namespace zv::browser::claude {

namespace {

// The macro is joined as an adjacent string literal and has to supply the `running` helper called
// at the end.
constexpr const char* kClaude = "() => {" ZV_RUNNING_ANIMATION_JS R"JS(
  for (const b of document.querySelectorAll('button')) {
    const label = (b.getAttribute('aria-label') || '').toLowerCase();
    const title = (b.getAttribute('title') || '').toLowerCase();
    const text = (b.innerText || b.textContent || '').trim().toLowerCase();
    if (label.includes('stop') || label.includes('cancel gen') || title.includes('stop') ||
        text === 'stop') return true;
  }
  if (document.querySelector('[data-is-streaming="true"]')) return true;
  return !!running('[class*="animate"], [class*="spin"], [class*="pulse"], [class*="loading"], [class*="streaming"]');
})JS";

}  // namespace

bool _claude_conversation_url(const cdp::PagePtr& page) {
  if (!page) return true;  // nothing to read: the gate passes, the page check answers
  std::string url;
  try {
    url = page->url();
  } catch (...) {
    return true;
  }
  // When no '?' is found, find gives npos and substr keeps everything. "/chat/Ab/?q=1" ends as
  // "/chat/ab", while a bare "/chat/" loses its slash and fails the test below.
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  while (!url.empty() && url.back() == '/') url.pop_back();
  url = core::to_lower_ascii(url);
  if (url.empty()) return true;
  return url.find("/chat/") != std::string::npos || url.find("/project/") != std::string::npos;
}

asio::awaitable<bool> verify_claude_generating(cdp::PagePtr page) {
  if (!_claude_conversation_url(page)) {
    std::string url = "?";
    try {
      if (page) url = page->url();
    } catch (...) {
    }
    core::log("[Claude] not generating \u2014 tab is not on a conversation yet (url=" + url +
                  "); the send never landed",
              "WARN");
    co_return false;
  }
  try {
    // co_await is needed inside the try: returning the awaitable itself would let its failure
    // escape this handler.
    co_return co_await scrolled_generation_check(page, kClaude);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return false;
}

}  // namespace zv::browser::claude
