// Client of the Gemini generateContent REST API and its models list. Blocking: from the event
// loop, call it through `run_blocking`.
//
// The key travels only in the x-goog-api-key header, never in the URL, so it cannot reach a
// log line or an error text by way of the address.
//
// The service's answer comes back whatever its status (callers tell a 429 from other refusals
// and read error bodies); a request that got no answer throws ApiError (Timeout, Connection).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/api_error.hpp"
#include "core/record.hpp"

namespace zv::core::llm {

struct GeminiOptions {
  std::string base_url = "https://generativelanguage.googleapis.com";
  std::chrono::milliseconds timeout{60000};  // one request, whole exchange
  std::chrono::milliseconds connect_timeout{10000};
  // No reply data for this long ends a request as a Timeout; 0: no such limit.
  std::chrono::milliseconds idle_timeout{0};

  // Defaults, overridden by GEMINI_BASE_URL and GEMINI_API_TIMEOUT_S (seconds, decimal).
  static GeminiOptions from_env();
};

// Parts and contents, in the wire format.
Record gemini_text_part(std::string_view text);
// {"inlineData": {"mimeType": mime_type, "data": base64}}
Record gemini_image_part(std::string_view base64, std::string_view mime_type = "image/png");
Record gemini_user_content(Record parts);  // {"role": "user", "parts": parts}

struct GenerateRequest {
  std::string model;  // e.g. "gemini-2.5-flash", without "models/"
  Record contents = Record::array();
  std::optional<std::string> system_instruction;
  // generationConfig members, sent in this order when set.
  std::optional<double> temperature;
  std::optional<int> max_output_tokens;
  std::optional<std::string> response_mime_type;  // "application/json" with a schema
  Record response_schema;                         // null: not sent
  std::optional<int> thinking_budget;
  // Overrides the client's time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// The request's JSON body: contents, systemInstruction, generationConfig.
Record generate_body(const GenerateRequest& req);

// One answer of the service.
struct GeminiReply {
  long status = 0;
  std::string body;
  std::optional<Record> json;  // the body decoded, when it is JSON

  bool ok() const { return status >= 200 && status < 300; }
  // The failure this answer stands for (call it on a non-success answer): its text holds
  // "error code: NNN", the Google error status and the message.
  ApiError error() const;

  // Readers of a generateContent answer; absent members read as empty.
  // `text` of the first part of the first candidate.
  std::string text() const;
  // All text parts of the first candidate, joined without separator.
  std::string all_text() const;
  std::string finish_reason() const;  // of the first candidate
  std::string block_reason() const;   // promptFeedback.blockReason
  // The prompt was blocked, or the first candidate stopped for a safety reason.
  bool blocked() const;
  // `text()` decoded as JSON, for calls with a response schema; no value when it is not JSON.
  std::optional<Record> json_text() const;

  // Names of a models-list answer ("models/gemini-...").
  std::vector<std::string> model_names() const;
};

class GeminiClient {
 public:
  // Options from the environment. An empty key is refused (std::invalid_argument).
  explicit GeminiClient(std::string api_key);
  GeminiClient(std::string api_key, GeminiOptions options);

  const GeminiOptions& options() const { return options_; }

  // POST /v1beta/models/{model}:generateContent.
  GeminiReply generate_content(const GenerateRequest& req) const;
  // The same with a body the caller built (members in its own order).
  GeminiReply generate_content(
      std::string_view model, const Record& body,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // GET /v1beta/models.
  GeminiReply list_models(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

 private:
  std::string api_key_;
  GeminiOptions options_;
};

}  // namespace zv::core::llm
