// The short instruction that goes with an attached brief: a Deep Research agent given only an
// attachment has nothing to act on. Typed into the composer and never sent.
#pragma once

#include <asio.hpp>

#include <array>
#include <string>
#include <string_view>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::phases {

// What the page keyboard types (218 characters, one line).
inline constexpr std::string_view _INLINE_OPERATIVE_PROMPT =
    "Please perform deep research on the topic described in the attached brief. Use the brief as "
    "the complete context — objectives, scope, sections, sources to target. Produce a comprehensive "
    "research report with citations.";

// The message box, first match of the first selector that matches (visible or not). Only
// text inputs: a label naming the message also sits on the Send button.
inline constexpr std::array<std::string_view, 5> _INLINE_COMPOSER_SELECTORS = {
    R"(div[contenteditable="true"])", "textarea", ".ProseMirror", R"([role="textbox"])",
    R"([contenteditable="true"][aria-label*="message"])"};

// The computer-use mission of the fallback (a shorter prompt than the one typed above).
extern const std::string _inline_type_sys;
extern const std::string _inline_type_user;

// Clicks the message box, types the prompt where the caret lands (nothing cleared) and never
// presses Enter. True when it was typed; false, with a WARN line, when no box matched or a
// page step failed (the later selectors are not tried). A cancellation passes through.
asio::awaitable<bool> type_short_inline_prompt(cdp::PagePtr page, std::string platform, std::string label);

// The typing above, else one computer-use mission (at most 6 turns, the "inline-type"
// hotspot) on `page`. The mission counts when it ended "done" or "vision_success", or when
// the composer then holds at least 20 characters; a mission that stopped short with an empty
// composer, or one that raised, gives false.
asio::awaitable<bool> type_inline_prompt_with_cua(cdp::PagePtr page, browser::BrowserPtr browser,
                                                  const core::llm::AnthropicClient* cua_client,
                                                  std::string platform, std::string label,
                                                  bool verbose = false);

}  // namespace zv::phases
