// Loopback stand-in for the Anthropic Messages API: POST /v1/messages and GET /v1/models, in
// the service's wire format. Like the service it refuses a request without the
// anthropic-version header, with a key other than the required one (`require_key`), or with the
// computer tool but without its beta header; everything else takes the next scripted reply.
#pragma once

#include <string>
#include <vector>

#include "peers/scripted_peer.hpp"

namespace zv::peers {

class AnthropicPeer : public ScriptedPeer {
 public:
  // Starts serving on 127.0.0.1 at once.
  AnthropicPeer();
};

namespace anthropic {

// A message whose content is one text block; stop_reason "end_turn".
Reply text(const std::string& text);
// A message with these content blocks.
Reply content(Record blocks, const std::string& stop_reason = "end_turn");
// One tool_use block (after an optional text block); stop_reason "tool_use".
Reply tool_use(const std::string& name, Record input, const std::string& lead_text = "");
// A tool_use of the computer tool; `input` is one of the actions below.
Reply computer(Record input, const std::string& lead_text = "");
// The service's error answer for `status` (type by status; the usual message when none given):
// 400 invalid_request_error, 401 authentication_error, 403 permission_error, 404 not_found_error,
// 429 rate_limit_error, 500 api_error, 529 overloaded_error.
Reply error(int status, const std::string& message = "");
// A models-list page with these ids.
Reply models(const std::vector<std::string>& ids);

// Computer-tool actions, as the model sends them.
Record screenshot();
Record left_click(int x, int y);
Record type(const std::string& text);
Record key(const std::string& combo);
Record scroll(int x, int y, const std::string& direction, int amount);
Record zoom(int x0, int y0, int x1, int y1);

// The tool_use blocks of the latest assistant turn of a recorded request are answered by the
// tool_result blocks of its last user message; these read them.
Record last_user_content(const RecordedRequest& req);

}  // namespace anthropic
}  // namespace zv::peers
