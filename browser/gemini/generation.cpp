/*
 * Judges by a page script whether Gemini is still producing output, and answers false when the
 * check fails.
 */
#include "browser/gemini/generation.hpp"

#include "browser/generation.hpp"
#include "browser/page_script.hpp"

namespace zv::browser::gemini {

namespace {

// A label or title need only contain "stop", but visible text must equal it, so "Stop sharing" as
// text alone does not count. The animation helper running() comes from the macro placed ahead of
// this body.
constexpr const char* kGemini = "() => {" ZV_RUNNING_ANIMATION_JS R"JS(
  for (const b of document.querySelectorAll('button')) {
    const label = (b.getAttribute('aria-label') || '').toLowerCase();
    const title = (b.getAttribute('title') || '').toLowerCase();
    const text = (b.innerText || b.textContent || '').trim().toLowerCase();
    if (label.includes('stop') || title.includes('stop') || text === 'stop') return true;
  }
  if (document.querySelector('[data-is-streaming="true"], .loading-indicator')) return true;
  return !!running('[class*="animate"], [class*="spin"], [class*="pulse"], [class*="loading"]');
})JS";

}  // namespace

asio::awaitable<bool> verify_gemini_generating(cdp::PagePtr page) {
  try {
    co_return co_await scrolled_generation_check(page, kGemini);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return false;
}

}  // namespace zv::browser::gemini
