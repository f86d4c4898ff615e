/*
 * Detects a message in which Claude offers to start research once its questions are answered, and
 * sends a fixed reply to it. The check reads one text from the page and runs the sign-off pattern
 * over its tail; it types nothing. The sender works in two stages, first typing into a composer,
 * then submitting, and each stage tries its selectors in order until one succeeds. The two
 * functions share no state, so the caller decides whether a match leads to a reply.
 */
#include "browser/claude/clarification.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser::claude {

namespace {

using namespace std::chrono_literals;

// Counted in code points. The pattern sees only this tail, so a "let me know" early in a long
// answer cannot match.
constexpr size_t kTailChars = 600;

// The last node in document order is taken as the latest message. If it has 30 characters or fewer
// the next selector is tried, not an earlier message. Array.from counts code points, where length
// would count an emoji as two.
const char* const kLatestMessageJs = R"JS(() => {
  for (const sel of ['.font-claude-message', '[data-message-author-role="assistant"]', '.contents .prose']) {
    const nodes = document.querySelectorAll(sel);
    if (!nodes.length) continue;
    const last = nodes[nodes.length - 1];
    const text = (last.innerText || last.textContent || '').trim();
    if (Array.from(text).length > 30) return text;
  }
  return '';
})JS";

constexpr const char* kComposers[] = {"div[contenteditable=\"true\"]", ".ProseMirror", "textarea",
                                      "[role=\"textbox\"]"};
constexpr const char* kSendButtons[] = {"button[data-testid=\"send-button\"]", "button[aria-label=\"Send prompt\"]",
                                        "button[aria-label=\"Send\"]", "button[aria-label=\"Send message\"]",
                                        "button[aria-label=\"Submit\"]"};

// The last `n` code points (the whole text when it is not longer).
std::string last_chars(const std::string& s, size_t n) {
  const size_t count = core::char_count(s);
  if (count <= n) return s;
  size_t skip = count - n, i = 0;
  while (skip > 0 && i < s.size()) {
    // Steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut never splits
    // a character: for "aé?" and n = 2 one character is skipped, i becomes 1 and "é?" remains.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return s.substr(i);
}

// One composer: clicked, then the reply typed into whatever has focus. Raises what the page
// raises; false when the selector matches nothing.
asio::awaitable<bool> type_into(cdp::PagePtr page, std::string selector) {
  auto element = co_await page->query_selector(selector);
  if (!element) co_return false;
  co_await element->click();
  // The typing goes to the keyboard, not to the element, so the click needs time to move the focus
  // first.
  co_await core::sleep_for(300ms);
  co_await page->keyboard().type(std::string(_CLAUDE_CLARIFICATION_REPLY), std::chrono::milliseconds(10));
  // click_send tests is_enabled once without waiting; this pause gives the page time to enable its
  // button.
  co_await core::sleep_for(400ms);
  co_return true;
}

// One Send button, clicked when present and enabled.
asio::awaitable<bool> click_send(cdp::PagePtr page, std::string selector) {
  auto element = co_await page->query_selector(selector);
  if (!element) co_return false;
  const bool enabled = co_await element->is_enabled();
  if (!enabled) co_return false;
  co_await element->click();
  co_return true;
}

}  // namespace

const core::Regex& _CLAUDE_CLARIFICATION_SIGNOFF_RE() {
  static const core::Regex re(
      "(?:once\\s+(?:you\\s+)?(?:clarify|confirm|share|provide|specify|tell\\s+me|answer)|let\\s+me\\s+know|"
      "with\\s+(?:those|that|these)\\s+(?:answers|details|specifics|clarifications))[^.!?]{0,180}"
      "(?:I['\u2019]?ll|I\\s+will)\\s+(?:launch|start|begin|dive|jump|kick\\s+off|get\\s+started)[^.!?]{0,80}research",
      core::RegexFlags{.icase = true, .dotall = true});
  return re;
}

asio::awaitable<ClarificationCheck> _claude_asking_clarification(cdp::PagePtr page) {
  Record r;
  try {
    r = co_await eval_script(std::move(page), kLatestMessageJs);
  } catch (...) {
    (void)ordinary_failure_text();
    co_return ClarificationCheck{};
  }
  if (!r.is_string() || r.get_ref<const std::string&>().empty()) co_return ClarificationCheck{};
  ClarificationCheck out;
  out.last_text = r.get<std::string>();
  // Counted over the whole message and only for the ASCII mark; it has no influence on `matched`.
  out.q_count = std::count(out.last_text.begin(), out.last_text.end(), '?');
  out.matched = _CLAUDE_CLARIFICATION_SIGNOFF_RE().search(last_chars(out.last_text, kTailChars)).has_value();
  co_return out;
}

asio::awaitable<bool> _claude_send_clarification_reply(cdp::PagePtr page, std::string label) {
  const std::string reply = core::quoted_form(std::string(_CLAUDE_CLARIFICATION_REPLY));
  bool typed = false;
  for (const char* selector : kComposers) {
    std::optional<std::string> failure;
    try {
      typed = co_await type_into(page, selector);
    } catch (...) {
      failure = ordinary_failure_text();
    }
    // `typed` turns true only when type_into finishes, so a throw leaves it false and the next
    // composer is tried. A selector that matches nothing moves on without a log line.
    if (typed) break;
    if (failure)
      core::log("[" + label + "] Clarification type attempt on " + selector + " failed: " + *failure, "DEBUG");
  }
  if (!typed) {
    core::log("[" + label + "] No composer found for clarification reply", "WARN");
    co_return false;
  }
  for (const char* selector : kSendButtons) {
    bool clicked = false;
    try {
      clicked = co_await click_send(page, selector);
    } catch (...) {
      (void)ordinary_failure_text();
    }
    if (clicked) {
      core::log("[" + label + "] Sent clarification-defer reply via " + selector + ": " + reply, "INFO");
      co_return true;
    }
  }
  std::optional<std::string> failure;
  try {
    // Reached when no Send button could be clicked. Enter goes to the focused element, which
    // type_into's click was meant to make the composer.
    co_await page->keyboard().press("Enter");
  } catch (...) {
    failure = ordinary_failure_text();
  }
  if (failure) {
    core::log("[" + label + "] Clarification reply Enter-fallback failed: " + *failure, "WARN");
    co_return false;
  }
  core::log("[" + label + "] Sent clarification-defer reply via Enter: " + reply, "INFO");
  co_return true;
}

}  // namespace zv::browser::claude
