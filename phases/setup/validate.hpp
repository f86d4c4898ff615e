// The last check of an agent's Deep Research set-up: a computer-use mission looks at the tab,
// confirms that what the set-up was to switch on is on, and fixes it when it is not.
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::phases {

struct SetupValidation {
  // False only when the model reported failure.
  bool ok = true;
  // True only when the model positively reported "verified" or "fixed": the one proof that
  // the set-up holds. Callers that need such proof key on this, never on `ok`.
  bool confirmed = false;
};

// "confirmed", "failed" or "ambiguous" for the model's final text. A verdict word counts only
// as a whole word; "verified" and "fixed" not when "not", "never", "cannot", "unable to" or a
// word ending in "n't" stands among the three words before it. A counted "verified" or
// "fixed" anywhere wins, then "failed".
std::string _cua_validation_verdict(std::string_view text);

// Validates `platform`'s set-up (any case) on `page`: switches the browser to it and runs the
// "validate-setup" hotspot (at most 6 computer-use turns). A platform without a validation
// prompt answers {true, false} at once. Failures of the page switch and the mission give
// {true, false} with one WARN line; the policy's directive call and the platform lie outside
// that guard. Raises a cancellation.
asio::awaitable<SetupValidation> validate_setup_with_cua(browser::BrowserPtr browser,
                                                         core::llm::AnthropicClient cua_client,
                                                         cdp::PagePtr page, std::string platform,
                                                         std::string label, bool verbose);

}  // namespace zv::phases
