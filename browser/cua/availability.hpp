// Whether vision and computer use can run at all: the error that says they cannot, the
// kinds Anthropic failures are sorted into, and the one-shot probe of phase 0.
#pragma once

#include <asio.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/llm/anthropic.hpp"

namespace zv::browser {

// Vision and computer use cannot run for this run (the key is capped, rejected or
// rate-limited, or the service is overloaded when an answer is needed now). Raised by the
// probe, the vision login check and the paid-tier check; the message is the failure's text.
class CuaUnavailableError : public std::runtime_error {
 public:
  explicit CuaUnavailableError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // The API error this one was raised for, or null.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The kind of an Anthropic failure, from its text: "rate_limit", "key", "overload",
// "transient" or "other". Codes are matched as substrings of the text, words as substrings
// of its lower-cased form; the first rule that matches decides.
std::string _anthropic_err_kind(std::string_view err);

// One minimal request (the light vision model, one output token, "ping"). Returns when
// Anthropic answered or the failure is passing (overload, transient, other: one WARN line);
// raises CuaUnavailableError for a rate limit or a key failure (after one ERROR line) and
// when there is no client (nothing logged, nothing sent).
asio::awaitable<void> _probe_cua_available(const core::llm::AnthropicClient* cua_client);

}  // namespace zv::browser
