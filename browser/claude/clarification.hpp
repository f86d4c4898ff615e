// Claude's research mode sometimes answers the brief with clarifying questions and a promise to
// start once they are answered. The check reads Claude's latest assistant message (one page
// script, nothing else); the reply leaves every choice to Claude and sends itself.
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>

#include "cdp/page.hpp"
#include "core/regex.hpp"

namespace zv::browser::claude {

// A condition phrase ("once you confirm", "let me know", "with those details"), then within one
// sentence "I'll"/"I will" and a start verb, then within the same sentence "research". Caseless,
// UTF, dot-all.
const core::Regex& _CLAUDE_CLARIFICATION_SIGNOFF_RE();

// The reply the sender always sends.
inline constexpr std::string_view _CLAUDE_CLARIFICATION_REPLY = "Up to Claude to decide for the best output.";

struct ClarificationCheck {
  bool matched = false;   // the sign-off is in the message's last 600 characters
  std::string last_text;  // the whole message
  long long q_count = 0;  // its "?" characters
};

// The latest assistant message under the first selector that yields more than 30 characters;
// (false, "", 0) when none does or the page cannot be read.
asio::awaitable<ClarificationCheck> _claude_asking_clarification(cdp::PagePtr page);

// Types the reply into the first composer that takes it and sends it by the first enabled Send
// button, else by Enter. False when no composer took it or Enter failed; never raises but for a
// cancellation.
asio::awaitable<bool> _claude_send_clarification_reply(cdp::PagePtr page, std::string label);

}  // namespace zv::browser::claude
