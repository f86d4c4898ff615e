/*
 * Plays the model API on a local HTTP server, so that client tests can run against scripted
 * replies. The constructor registers the message and model-list routes and then starts the server;
 * each route hands serve() a step that fills in the recorded request, a check that may refuse it
 * and a fallback reply. The functions in the anthropic namespace build the replies a test puts in
 * its script, from whole messages and errors down to single computer actions. last_user_content()
 * goes the other way and picks the newest user content out of a recorded request.
 */
#include "peers/anthropic_peer.hpp"

#include <atomic>

#include <fmt/format.h>

namespace zv::peers {

namespace {

// Shared by every peer in the process, so ids do not repeat between them. It is atomic because
// replies can be built on the server's threads as well as on the test's own.
std::atomic<int> next_id{1};

// Pads the number to eight digits: the first id with prefix "msg_" is "msg_peer00000001".
std::string new_id(const char* prefix) { return fmt::format("{}peer{:08d}", prefix, next_id++); }

Reply json_reply(int status, const Record& body) {
  return Reply{status, core::dumps_compact(body)};
}

// Walks the whole tree, so an image nested inside a tool result counts like one placed directly in
// a message. Null, text and numbers add 0.
int count_images(const Record& v) {
  int n = 0;
  if (v.is_object()) {
    // The default is null, so an object without a type, or with one that is no string, is passed
    // over before v["type"] is read.
    if (v.value("type", Record()).is_string() && v["type"] == "image") ++n;
    for (const auto& [k, child] : v.items()) n += count_images(child);
  } else if (v.is_array()) {
    for (const auto& child : v) n += count_images(child);
  }
  return n;
}

// Only the prefix is compared, so the tool is recognised whatever version suffix follows it.
bool has_computer_tool(const Record& body) {
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return false;
  for (const auto& t : body["tools"])
    if (t.is_object() && t.value("type", Record()).is_string() &&
        t["type"].get<std::string>().starts_with("computer_"))
      return true;
  return false;
}

}  // namespace

AnthropicPeer::AnthropicPeer() {
  // Fills the fields derived from the raw request. It has to run before auth_check, which compares
  // r.api_key.
  auto describe = [](RecordedRequest& r) {
    r.api_key = r.header("x-api-key");
    if (r.json.is_object() && r.json.contains("model") && r.json["model"].is_string())
      r.model = r.json["model"].get<std::string>();
    // Counts below "messages" only; a body without them passes null and gives 0.
    r.images = count_images(r.json.is_object() && r.json.contains("messages") ? r.json["messages"]
                                                                              : Record());
  };
  // The first failure decides the reply: a missing key, then a wrong key, both 401, then a missing
  // version header, 400.
  auto auth_check = [this](const RecordedRequest& r) -> std::optional<Reply> {
    if (!r.has_header("x-api-key")) return anthropic::error(401, "x-api-key header is required");
    // Asked for on each request, so a key set after construction takes effect. An empty one
    // accepts any key that is sent.
    std::string want = required_key();
    if (!want.empty() && r.api_key != want) return anthropic::error(401, "invalid x-api-key");
    if (!r.has_header("anthropic-version"))
      return anthropic::error(400, "anthropic-version: header is required");
    return std::nullopt;
  };
  server().Post("/v1/messages",
                [this, describe, auth_check](const httplib::Request& req, httplib::Response& res) {
                  auto check = [&](const RecordedRequest& r) -> std::optional<Reply> {
                    // Authentication goes first, so a request with both a bad key and a bad body
                    // gets the 401.
                    if (auto refused = auth_check(r)) return refused;
                    if (!r.json.is_object())
                      return anthropic::error(400, "The request body is not valid JSON.");
                    // Only the first missing field is reported: an empty object yields "model:
                    // Field required".
                    for (const char* field : {"model", "max_tokens", "messages"})
                      if (!r.json.contains(field))
                        return anthropic::error(400, fmt::format("{}: Field required", field));
                    // Searches within the header because it can list several beta names.
                    if (has_computer_tool(r.json) &&
                        r.header("anthropic-beta").find("computer-use-") == std::string::npos)
                      return anthropic::error(
                          400, "tools.0: the computer tool needs its computer-use beta header");
                    return std::nullopt;
                  };
                  // The fallback is an error and not a plausible message, so a client that makes
                  // more calls than the test scripted notices it.
                  serve(req, res, describe, check,
                        [] { return anthropic::error(500, "peer: no scripted reply left"); });
                });
  server().Get("/v1/models",
               [this, describe, auth_check](const httplib::Request& req, httplib::Response& res) {
                 // Listing models needs no body, so authentication is the only check, and two
                 // fixed models are the fallback.
                 serve(req, res, describe, auth_check, [] {
                   return anthropic::models({"claude-peer-light", "claude-peer-heavy"});
                 });
               });
  // Comes last, so that both routes exist before the first request can arrive.
  start();
}

namespace anthropic {

// The caller has to choose a stop_reason that fits the blocks, as text() and tool_use() do. The
// usage figures are fixed at 1200 and 24 tokens, whatever the content.
Reply content(Record blocks, const std::string& stop_reason) {
  return json_reply(200, Record{{"id", new_id("msg_")},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"model", "claude-peer"},
                                {"content", std::move(blocks)},
                                {"stop_reason", stop_reason},
                                {"stop_sequence", nullptr},
                                {"usage", Record{{"input_tokens", 1200}, {"output_tokens", 24}}}});
}

Reply text(const std::string& text) {
  return content(Record::array({Record{{"type", "text"}, {"text", text}}}), "end_turn");
}

// The lead text goes before the tool call, and an empty one adds no block. Each call draws two
// ids: on a fresh counter the tool call gets number 1 and the message around it number 2.
Reply tool_use(const std::string& name, Record input, const std::string& lead_text) {
  Record blocks = Record::array();
  if (!lead_text.empty()) blocks.push_back(Record{{"type", "text"}, {"text", lead_text}});
  blocks.push_back(Record{
      {"type", "tool_use"}, {"id", new_id("toolu_")}, {"name", name}, {"input", std::move(input)}});
  return content(std::move(blocks), "tool_use");
}

Reply computer(Record input, const std::string& lead_text) {
  return tool_use("computer", std::move(input), lead_text);
}

// The status selects the error type and the message used when none is given. A status not listed,
// such as 503, is still sent as 503 but with type "api_error".
Reply error(int status, const std::string& message) {
  std::string type, usual;
  switch (status) {
    case 400:
      type = "invalid_request_error";
      usual = "Invalid request";
      break;
    case 401:
      type = "authentication_error";
      usual = "invalid x-api-key";
      break;
    case 403:
      type = "permission_error";
      usual = "Your API key does not have permission to use the specified resource.";
      break;
    case 404:
      type = "not_found_error";
      usual = "The requested resource could not be found.";
      break;
    case 413:
      type = "request_too_large";
      usual = "Request exceeds the maximum allowed number of bytes.";
      break;
    case 429:
      type = "rate_limit_error";
      usual = "Number of request tokens has exceeded your per-minute rate limit";
      break;
    case 529:
      type = "overloaded_error";
      usual = "Overloaded";
      break;
    default:
      type = "api_error";
      usual = "Internal server error";
      break;
  }
  Reply r = json_reply(
      status,
      Record{{"type", "error"},
             {"error", Record{{"type", type}, {"message", message.empty() ? usual : message}}},
             {"request_id", new_id("req_")}});
  // Only the rate-limit reply tells the client how long to wait, in seconds; the overloaded one,
  // 529, does not.
  if (status == 429) r.headers.emplace_back("retry-after", "30");
  return r;
}

// has_more is false, so a client that pages stops after this reply. An empty list gives null for
// both end ids, which also avoids front() and back() on an empty vector.
Reply models(const std::vector<std::string>& ids) {
  Record data = Record::array();
  for (const auto& id : ids)
    data.push_back(Record{{"type", "model"},
                          {"id", id},
                          {"display_name", id},
                          {"created_at", "2025-01-01T00:00:00Z"}});
  return json_reply(200, Record{{"data", data},
                                {"has_more", false},
                                {"first_id", ids.empty() ? Record() : Record(ids.front())},
                                {"last_id", ids.empty() ? Record() : Record(ids.back())}});
}

Record screenshot() { return Record{{"action", "screenshot"}}; }
// Two numbers in braces become a JSON array, so the coordinate is sent as [x, y].
Record left_click(int x, int y) { return Record{{"action", "left_click"}, {"coordinate", {x, y}}}; }
Record type(const std::string& text) { return Record{{"action", "type"}, {"text", text}}; }
// The key combination travels in "text", the same field type() uses; only the action tells them
// apart.
Record key(const std::string& combo) { return Record{{"action", "key"}, {"text", combo}}; }
Record scroll(int x, int y, const std::string& direction, int amount) {
  return Record{{"action", "scroll"},
                {"coordinate", {x, y}},
                {"scroll_direction", direction},
                {"scroll_amount", amount}};
}
Record zoom(int x0, int y0, int x1, int y1) {
  return Record{{"action", "zoom"}, {"region", {x0, y0, x1, y1}}};
}

// Searches from the newest message backwards and returns the content as it was sent, be it a
// string or a list of blocks. Tool results arrive in user messages, so during a tool loop this
// gives the latest results. Null means there was no user message or no message list.
Record last_user_content(const RecordedRequest& req) {
  if (!req.json.is_object() || !req.json.contains("messages") || !req.json["messages"].is_array())
    return Record();
  const Record& msgs = req.json["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if (it->is_object() && it->value("role", "") == "user") return it->value("content", Record());
  return Record();
}

}  // namespace anthropic
}  // namespace zv::peers
