#include "browser/generation.hpp"

#include <chrono>

#include "browser/browser.hpp"
#include "browser/chatgpt_progress.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser {

namespace {

constexpr auto kSettle = std::chrono::milliseconds(300);

// The running-animation rule, shared by the scripts below: the first rendered element of
// the list that has an animation playing right now.
#define ZV_RUNNING_ANIMATION_JS                                                          \
  "const running = (sel) => {"                                                           \
  "  for (const el of document.querySelectorAll(sel)) {"                                 \
  "    if (el.offsetParent === null || typeof el.getAnimations !== 'function') continue;" \
  "    if (el.getAnimations().some(a => a.playState === 'running')) return el;"          \
  "  }"                                                                                  \
  "  return null;"                                                                       \
  "};"

constexpr const char* kScrollChatGpt = R"JS(() => {
  window.scrollTo(0, document.body.scrollHeight);
  for (const el of document.querySelectorAll(
      '[class*="react-scroll"], [class*="chat-messages"], main, [role="presentation"]')) {
    el.scrollTop = el.scrollHeight;
  }
})JS";

constexpr const char* kScrollWindow = R"JS(() => {
  window.scrollTo(0, document.body.scrollHeight);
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

#undef ZV_RUNNING_ANIMATION_JS

bool truthy(const Record& r) {
  if (r.is_boolean()) return r.get<bool>();
  if (r.is_number()) return r.get<double>() != 0;
  if (r.is_string()) return !r.get_ref<const std::string&>().empty();
  return !r.is_null() && !(r.is_object() && r.empty()) && !(r.is_array() && r.empty());
}

std::string text_of(const Record& r) { return r.is_string() ? r.get<std::string>() : ""; }

asio::awaitable<void> settle() { co_await core::sleep_for(kSettle); }

asio::awaitable<bool> chatgpt_generating(cdp::PagePtr page) {
  co_await eval_script(page, kScrollChatGpt);
  co_await settle();
  if (!text_of(co_await eval_script(page, kChatGptHost)).empty()) co_return true;
  // The first sandbox frame decides; a frame whose address can't be read is passed over.
  if (auto frame = chatgpt_research_frame(page)) {
    try {
      co_return truthy(co_await eval_script(frame, kChatGptFrame));
    } catch (...) {
      ordinary_failure_text();
      co_return false;
    }
  }
  co_return false;
}

asio::awaitable<bool> scrolled_check(cdp::PagePtr page, const char* script) {
  co_await eval_script(page, kScrollWindow);
  co_await settle();
  co_return truthy(co_await eval_script(page, script));
}

}  // namespace

asio::awaitable<bool> verify_chatgpt_generating(cdp::PagePtr page) {
  try {
    co_return co_await chatgpt_generating(page);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return false;
}

asio::awaitable<std::string> _verify_chatgpt_generating_diag(cdp::PagePtr page) {
  std::string failure;
  try {
    std::string reason = text_of(co_await eval_script(page, kChatGptHost));
    co_return reason.empty() ? "no_hit" : reason;
  } catch (const std::exception& e) {
    ordinary_failure_text();
    failure = _error_type_name(e);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return "diag_error:" + failure;
}

asio::awaitable<bool> verify_gemini_generating(cdp::PagePtr page) {
  try {
    co_return co_await scrolled_check(page, kGemini);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return false;
}

bool _claude_conversation_url(const cdp::PagePtr& page) {
  std::string url;
  try {
    url = page->url();
  } catch (...) {
    return true;
  }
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
      url = page->url();
    } catch (...) {
    }
    core::log("[Claude] not generating \u2014 tab is not on a conversation yet (url=" + url +
                  "); the send never landed",
              "WARN");
    co_return false;
  }
  try {
    co_return co_await scrolled_check(page, kClaude);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return false;
}

}  // namespace zv::browser
