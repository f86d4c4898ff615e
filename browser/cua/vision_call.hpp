// What the vision checks share: a viewport screenshot as Base64 and one direct Anthropic
// call with that image and one question (eight output tokens, thinking off, nothing else).
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::browser::detail {

// The visible viewport as PNG (10 s time-out), in standard Base64.
asio::awaitable<std::string> viewport_png_base64(cdp::PagePtr page);

// The same screenshot for a check that answers on a failed one: the PNG, or the error's text
// (cancellation still travels).
struct ViewportShot {
  std::string png;
  std::optional<std::string> error;
};
asio::awaitable<ViewportShot> try_viewport_png_base64(cdp::PagePtr page);

// {model, max_tokens 8, thinking disabled, one user turn [image, question]}.
core::llm::MessagesRequest vision_request(const std::string& model, std::string png_base64,
                                          const std::string& question);

// Sends `req` from the abandonable pool: a cancelled caller (a time-out, a stop that cancels
// its task) is released at once and the late reply is dropped. No client is a failed request
// (its text is of kind "other"). Throws what the client throws.
asio::awaitable<core::llm::MessagesResponse> ask_model(const core::llm::AnthropicClient* cua_client,
                                                       core::llm::MessagesRequest req);

// The first text block's text, trimmed; empty when there is none.
std::string reply_text(const core::llm::MessagesResponse& resp);

}  // namespace zv::browser::detail
