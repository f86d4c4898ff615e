#include "browser/spotlight.hpp"

#include "browser/page_script.hpp"
#include "core/record.hpp"

namespace zv::browser {

namespace {

// The selector list arrives as the script's argument.
const char* const kSpotlightJs = R"JS((selectors) => {
  try {
    const nodes = Array.from(document.querySelectorAll(selectors));
    if (!nodes.length) return false;
    const limit = window.innerHeight + 200;
    let target = null;
    for (let i = nodes.length - 1; i >= 0; i--) {
      const box = nodes[i].getBoundingClientRect();
      if (box.height > 18 && box.bottom > 0 && box.top < limit) { target = nodes[i]; break; }
    }
    if (!target) target = nodes[nodes.length - 1];
    const range = document.createRange();
    range.selectNodeContents(target);
    const selection = window.getSelection ? window.getSelection() : null;
    if (!selection) return false;
    selection.removeAllRanges();
    selection.addRange(range);
    setTimeout(() => { try { window.getSelection().removeAllRanges(); } catch (e) {} }, 900);
    return true;
  } catch (e) {
    return false;
  }
})JS";

}  // namespace

std::string_view _spotlight_selectors(std::string_view agent_name) {
  if (agent_name == "ChatGPT")
    return "[data-message-author-role=\"assistant\"] .markdown, [data-message-author-role=\"assistant\"], "
           "[data-testid^=\"conversation-turn\"] .markdown, main article";
  if (agent_name == "Gemini") return "message-content, .response-content, .markdown-main-panel, model-response, main .markdown";
  if (agent_name == "Claude")
    return "[data-test-render-count] .font-claude-message, .font-claude-message, "
           "[data-testid=\"user-message\"] ~ * .prose, .prose, main article";
  return "main article, main .markdown, p";
}

asio::awaitable<void> _spotlight_latest_response(cdp::PagePtr page, std::string agent_name) {
  if (!page) co_return;
  Record selectors(std::string(_spotlight_selectors(agent_name)));
  try {
    (void)co_await eval_script(std::move(page), kSpotlightJs, std::move(selectors));
  } catch (...) {
    (void)ordinary_failure_text();
  }
}

}  // namespace zv::browser
