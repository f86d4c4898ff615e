// Client of the Anthropic Messages API: messages with text and image content, a system prompt,
// tools (the computer-use tool among them, under its beta header), forced tool calls, and the
// models list. Blocking: from the event loop, call it through `run_blocking`.
//
// Every failure is an `ApiError` (core/llm/api_error.hpp) whose text holds "error code: NNN",
// the error type and message of the answer; the key never appears in it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/api_error.hpp"
#include "core/record.hpp"

namespace zv::core::llm {

// Beta header value that computer-use requests carry by default. The run's setting of the same
// value is passed in by the caller.
inline constexpr std::string_view kComputerUseBeta = "computer-use-2025-11-24";
inline constexpr std::string_view kComputerToolType = "computer_20251124";

struct AnthropicOptions {
  std::string base_url = "https://api.anthropic.com";
  std::string api_version = "2023-06-01";     // the anthropic-version header
  std::chrono::milliseconds timeout{600000};  // one request, whole exchange
  std::chrono::milliseconds connect_timeout{10000};
  // No reply data for this long ends a request as a Timeout; 0: no such limit.
  std::chrono::milliseconds idle_timeout{0};

  // Defaults, overridden by ANTHROPIC_BASE_URL, ANTHROPIC_API_VERSION and
  // ANTHROPIC_TIMEOUT_S (seconds, decimal) when they are set and usable.
  static AnthropicOptions from_env();
};

// Content blocks and messages, in the wire format.
Record text_block(std::string_view text);
// An image block of a PNG given as standard Base64 text.
Record png_block(std::string_view base64_png);
// A tool result answering the tool_use block `tool_use_id`; `content` is a text or a list of
// text and image blocks.
Record tool_result_block(std::string_view tool_use_id, Record content, bool is_error = false);
Record user_message(Record content);       // content: a text or a list of blocks
Record assistant_message(Record content);  // typically a response's `content`, unchanged
// {type: "computer_20251124", name: "computer", display_width_px, display_height_px}
Record computer_tool(int display_width_px, int display_height_px);
// A custom tool: {name, description, input_schema}.
Record custom_tool(std::string_view name, std::string_view description, Record input_schema);
// tool_choice forcing a call of the named tool.
Record force_tool(std::string_view name);

struct MessagesRequest {
  std::string model;
  int max_tokens = 1024;
  std::optional<std::string> system;
  Record messages = Record::array();
  Record tools;        // null: no tools
  Record tool_choice;  // null: the service's default
  Record thinking;     // null: not sent; e.g. {"type": "disabled"}
  std::optional<double> temperature;
  // Values of the anthropic-beta header (joined by ","); empty: no header.
  std::vector<std::string> betas;
  // Overrides the client's time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// Makes `req` a computer-use request: the computer tool of that display size as its tool list,
// and `beta` (the run's setting; this default when the caller has none) as its beta header.
void use_computer_tool(MessagesRequest& req, int display_width_px, int display_height_px,
                       std::string_view beta = kComputerUseBeta);

// The request's JSON body.
Record messages_body(const MessagesRequest& req);

struct ToolUse {
  std::string id;
  std::string name;
  Record input = Record::object();
};

// One action the model asked of the computer tool. `input` is the tool input unchanged; the
// other members are read from it for convenience.
struct ComputerAction {
  std::string tool_use_id;
  std::string
      action;  // "screenshot", "left_click", "type", "key", "scroll", "zoom", ... ("" when absent)
  std::optional<std::pair<long long, long long>> coordinate;  // [x, y] when given as two numbers
  std::optional<std::string> text;                            // "text" of type/key actions
  Record input = Record::object();
};

struct Usage {
  long long input_tokens = 0;
  long long output_tokens = 0;
};

struct MessagesResponse {
  std::string id;
  std::string model;
  std::string stop_reason;  // "end_turn", "tool_use", "max_tokens", ... or empty
  // The content blocks exactly as received (send them back as the assistant turn).
  Record content = Record::array();
  std::optional<Usage> usage;
  Record raw;  // the whole decoded body

  // The `text` of every text block, in order, joined without separator.
  std::string text() const;
  // The `text` of the first text block; empty when there is none.
  std::string first_text() const;
  std::vector<ToolUse> tool_uses() const;
  // The first call of tool `name`, if any.
  std::optional<ToolUse> tool_use(std::string_view name) const;
  // The calls of the computer tool, parsed.
  std::vector<ComputerAction> computer_actions() const;
};

// Parses a Messages response body; ApiError (BadResponse) when it is not a JSON object or its
// `content` is not a list. Missing members take empty values.
MessagesResponse parse_messages_response(std::string_view body);

ComputerAction computer_action(const ToolUse& use);

struct ModelInfo {
  std::string id;
  std::string display_name;
};

class AnthropicClient {
 public:
  // Options from the environment. An empty key is refused (std::invalid_argument).
  explicit AnthropicClient(std::string api_key);
  AnthropicClient(std::string api_key, AnthropicOptions options);

  const AnthropicOptions& options() const { return options_; }

  // POST /v1/messages. Throws ApiError.
  MessagesResponse create_message(const MessagesRequest& req) const;
  // GET /v1/models (first page). Throws ApiError.
  std::vector<ModelInfo> list_models() const;

 private:
  std::string api_key_;
  AnthropicOptions options_;
};

}  // namespace zv::core::llm
