// Confirms that a prompt just submitted on an agent's tab really started generating: a cheap
// page check at a fixed interval; after five misses computer use reads the bottom of the chat
// (read-only), one check later it may click whatever blocks the start (never type); then page
// checks go on to the limit. What to do about a false answer is the caller's decision.
#pragma once

#include <asio.hpp>

#include <functional>
#include <optional>
#include <string>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::browser {

using VerifyFn = std::function<asio::awaitable<bool>(cdp::PagePtr page)>;

struct VerifyOptions {
  BrowserPtr browser;                                  // with `cua_client`, for computer use
  const core::llm::AnthropicClient* cua_client = nullptr;  // must outlive the call
  int max_retries = 20;
  double interval = 3.0;  // seconds after a failed plain check
  bool verbose = false;
  std::optional<int> phase;  // of the "agent_verified" event only
};

// True when a page check passed (one "agent_verified" event) or the diagnosis confirmed
// generation; false when the attempts ran out. Raises what the check, the tab switch, the
// dispatch or the event raise; consults neither stop nor pause (the attempts bound it).
asio::awaitable<bool> wait_until_verified(VerifyFn verify_fn, cdp::PagePtr page, std::string label,
                                          VerifyOptions options = {});

// The diagnosis verdict on a lower-cased answer: an affirmed stop control or loading
// indicator, a progress bar, or "still generating" without a negation just before it.
bool _diagnosis_confirms_generating(const std::string& diag_text);

}  // namespace zv::browser
