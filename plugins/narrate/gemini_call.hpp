// One Gemini generateContent call of the panel narrator: the fixed system prompt and response
// schema, the request, and the reply turned into a normalised panel reading inside a result
// record {ok, data, status, latency_ms, error}.
#pragma once

#include <string>

#include "core/plugin_api.hpp"

namespace zv::narrate {

// The response schema, in the Gemini API's schema dialect.
const Record& _RESPONSE_SCHEMA();
// The system instruction: eight lines joined by line feeds.
extern const std::string _SYSTEM_PROMPT;

// Where and how a call goes.
struct GeminiTarget {
  plugin::HttpRequestFn http = nullptr;
  std::string base_url;    // GEMINI_BASE_URL, or the service's own address
  double timeout_s = 8.0;  // connecting and the whole exchange
};
// GEMINI_BASE_URL as the program's Gemini client reads it.
std::string gemini_base_url();

// The request body for one image and one user message.
Record _request_body(const std::string& png, const std::string& user_msg);

// Turns the raw panel state into the panel reading; throws std::invalid_argument naming what
// breaks the schema's types (no object, a `narration` that is no text, a step that is none).
Record _normalise(const Record& raw);

// One blocking request (a worker thread's call), no retry. Success: {ok true, data, status 200,
// latency_ms}; failure: {ok false, status (0 for a transport failure), error, latency_ms},
// "requests: ", "http <status>: " or "parse: " and what failed. The key travels in the
// x-goog-api-key header only and is masked in every error text.
Record _call_gemini(const GeminiTarget& target, const std::string& api_key, const std::string& model,
                    const std::string& png, const std::string& user_msg);

}  // namespace zv::narrate
