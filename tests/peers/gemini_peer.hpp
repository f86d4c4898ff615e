// Loopback stand-in for the Gemini REST API: POST /v1beta/models/{model}:generateContent and
// GET /v1beta/models, in the service's wire format. Like the service it accepts the key from
// the x-goog-api-key header or the `key` query parameter (the record tells which was used),
// refuses a request without a key (403 PERMISSION_DENIED) or with another key than the
// required one (400 API_KEY_INVALID); everything else takes the next scripted reply.
#pragma once

#include <string>
#include <vector>

#include "peers/scripted_peer.hpp"

namespace zv::peers {

class GeminiPeer : public ScriptedPeer {
 public:
  // Starts serving on 127.0.0.1 at once.
  GeminiPeer();
};

namespace gemini {

// One candidate with one text part, finishReason "STOP" unless given.
Reply text(const std::string& text, const std::string& finish_reason = "STOP");
// One candidate whose text is this value as JSON (the answer to a call with a response schema).
Reply json(const Record& value);
// A body with these candidates (and promptFeedback when not null).
Reply candidates(Record candidates, Record prompt_feedback = Record());
// The prompt was blocked: no candidates, promptFeedback.blockReason.
Reply blocked_prompt(const std::string& block_reason = "SAFETY");
// The candidate stopped for safety: finishReason "SAFETY", no content.
Reply safety_stop();
// The service's error answer: {"error": {code, message, status}}; status name by code
// (400 INVALID_ARGUMENT, 403 PERMISSION_DENIED, 404 NOT_FOUND, 429 RESOURCE_EXHAUSTED,
// 500 INTERNAL, 503 UNAVAILABLE), the usual message when none given.
Reply error(int status, const std::string& message = "");
// The 400 answer to a key that is not valid (with the API_KEY_INVALID detail).
Reply api_key_invalid();
Reply models(const std::vector<std::string>& names);

}  // namespace gemini
}  // namespace zv::peers
