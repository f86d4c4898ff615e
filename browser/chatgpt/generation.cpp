/*
 * Decides whether a tab is still producing an answer by evaluating scripts in the live page and
 * reading back a reason or a boolean. The boolean check scrolls, pauses, runs the host script, and
 * turns to the research frame when the host gives no reason. The diagnostic twin runs the same
 * host script without the scroll, the pause or the frame, so it can say "no_hit" while the boolean
 * check says true. Ordinary failures become false in the first and a "diag_error:" string in the
 * second.
 */
#include "browser/chatgpt/generation.hpp"

#include "browser/chatgpt/progress.hpp"
#include "browser/browser.hpp"
#include "browser/generation.hpp"
#include "browser/page_script.hpp"
#include "core/record.hpp"

namespace zv::browser::chatgpt {

namespace {

// Scrolls the window and every likely container, since which element holds the scrollbar depends
// on the layout. Setting scrollTop on an element that cannot scroll changes nothing, so the broad
// selector is harmless.
constexpr const char* kScrollChatGpt = R"JS(() => {
  window.scrollTo(0, document.body.scrollHeight);
  for (const el of document.querySelectorAll(
      '[class*="react-scroll"], [class*="chat-messages"], main, [role="presentation"]')) {
    el.scrollTop = el.scrollHeight;
  }
})JS";

// The host page's signals in their order, as a reason; "" when none fires or the settled
// badge ends the search. The boolean check and the diagnostic twin share it.
constexpr const char* kChatGptHost = "() => {" ZV_RUNNING_ANIMATION_JS R"JS(
  const body = document.body ? (document.body.innerText || '').toLowerCase() : '';
  for (const sel of ['button[aria-label="Stop generating"]', 'button[data-testid="stop-button"]',
                     'button[aria-label="Stop streaming"]', 'button[aria-label="Stop"]']) {
    const b = document.querySelector(sel);
    if (b) return 'stop_composer:' + (b.getAttribute('aria-label') || b.getAttribute('data-testid') || '?');
  }
  const cards = document.querySelectorAll('[data-testid*="research"], [data-testid*="canvas"], ' +
      '[class*="research"], [aria-label*="Deep research"], [aria-label*="deep research"]');
  for (const card of cards) {
    const name = String(card.className || card.getAttribute('data-testid') || '?').slice(0, 60);
    for (const b of card.querySelectorAll('button')) {
      const label = (b.getAttribute('aria-label') || '').toLowerCase();
      const text = (b.innerText || b.textContent || '').trim().toLowerCase();
      if (label.includes('stop') || label.includes('cancel') || text === 'stop') return 'card_stop:' + name;
    }
    if (card.querySelector('[role="progressbar"], [class*="progress"], [class*="spinner"]'))
      return 'card_progress:' + name;
  }
  for (const b of document.querySelectorAll('button')) {
    const label = (b.getAttribute('aria-label') || '').toLowerCase();
    if (label.includes('stop')) return 'generic_stop_label:' + label.slice(0, 60);
  }
  const anim = running('[class*="animate"], [class*="spin"], [class*="pulse"], [class*="loading"], [class*="streaming"]');
  if (anim) return 'css_animation:' + String(anim.className || anim.tagName).slice(0, 80);
  if (document.querySelector('[data-testid*="research"], [data-testid*="canvas"], ' +
                             '[aria-label*="Deep research"], [aria-label*="deep research"]')) {
    for (const kw of ['sources and counting', 'searching the web', 'reading sources'])
      if (body.includes(kw)) return 'host_kw:' + kw;
    if (body.includes('researching...')) return 'researching_ellipsis';
  }
  if (/thought for\s+\d/i.test(body)) return '';
  return document.querySelector('.result-streaming, [data-is-streaming="true"]') ? 'data_streaming_attr' : '';
})JS";

// Returns a plain boolean where the host script returns a reason. Button text must equal "stop" or
// "stop research", while an aria-label needs only to contain "stop". `running` is not defined in
// the script text below, so the macro pasted in front has to supply it. A frame without a body
// reads as empty text, not as an error.
constexpr const char* kChatGptFrame = "() => {" ZV_RUNNING_ANIMATION_JS R"JS(
  for (const b of document.querySelectorAll('button')) {
    const text = (b.innerText || b.textContent || '').trim().toLowerCase();
    const label = (b.getAttribute('aria-label') || '').toLowerCase();
    if (text === 'stop' || text === 'stop research' || label.includes('stop')) return true;
  }
  if (document.querySelector('[role="progressbar"], [class*="progress"], [class*="spinner"], ' +
                             '[class*="loading"], [data-is-streaming="true"]')) return true;
  if (running('[class*="animate"], [class*="spin"], [class*="pulse"], [class*="loading"], [class*="streaming"]'))
    return true;
  const body = document.body ? (document.body.innerText || '').toLowerCase() : '';
  return body.includes('researching...');
})JS";

// A failed host evaluation is not caught here and reaches the caller, while a failed frame
// evaluation is answered with false on the spot. The page is taken by value so that the coroutine
// holds its own pointer across every suspension.
asio::awaitable<bool> chatgpt_generating(cdp::PagePtr page) {
  co_await eval_script(page, kScrollChatGpt);
  // The pause sits between the scroll and the reading, so that the host script sees the page after
  // it has had time to react.
  co_await generation_settle();
  // Any non-empty reason settles the answer without looking at the frame. For example
  // "stop_composer:Stop streaming" gives true at once, while a page showing "Thought for 12s" and
  // no earlier signal yields "" and goes on to the frame.
  if (!generation_text(co_await eval_script(page, kChatGptHost)).empty()) co_return true;
  // The first sandbox frame decides; a frame whose address can't be read is passed over.
  if (auto frame = chatgpt_research_frame(page)) {
    // This inner try keeps a frame that vanishes or refuses the script from being treated as a
    // failure of the whole check. The host page has already shown nothing by now, so the answer is
    // false.
    try {
      co_return core::truthy(co_await eval_script(frame, kChatGptFrame));
    } catch (...) {
      ordinary_failure_text();
      co_return false;
    }
  }
  co_return false;
}

}  // namespace

// False means either that nothing is generating or that the page could not be read. A caller that
// must tell the two apart needs the diagnostic twin, whose "diag_error:" prefix marks the second
// case.
asio::awaitable<bool> verify_chatgpt_generating(cdp::PagePtr page) {
  try {
    co_return co_await chatgpt_generating(page);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return false;
}

asio::awaitable<std::string> _verify_chatgpt_generating_diag(cdp::PagePtr page) {
  // Declared outside the try because it is filled in a handler and read after it.
  std::string failure;
  try {
    std::string reason = generation_text(co_await eval_script(page, kChatGptHost));
    co_return reason.empty() ? "no_hit" : reason;
  } catch (const std::exception& e) {
    ordinary_failure_text();
    failure = _error_type_name(e);
  } catch (...) {
    // Something thrown that is not a std::exception has no type name to report, so `failure` stays
    // empty and the result is a bare "diag_error:".
    ordinary_failure_text();
  }
  co_return "diag_error:" + failure;
}

}  // namespace zv::browser::chatgpt
