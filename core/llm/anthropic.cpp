/*
 * Builds the JSON blocks, tool definitions and bodies of Messages API requests, sends them over
 * HTTP and turns the replies into structs. A caller fills a MessagesRequest with the builders'
 * records, create_message serialises it through messages_body, and parse_messages_response yields
 * a MessagesResponse whose accessors filter the stored content afresh on each call. Absent or
 * mistyped small fields become empty values, while a wrong overall shape raises ApiError. The
 * client keeps only its key and options, both fixed at construction.
 */
#include "core/llm/anthropic.hpp"

#include <stdexcept>

#include "core/http.hpp"
#include "core/llm/wire.hpp"

namespace zv::core::llm {

namespace {

constexpr std::string_view kService = "Anthropic API";

// A non-object, a missing name and a non-string value all give an empty string, so callers cannot
// tell an absent member from an empty one.
std::string str_member(const Record& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Zero stands for absent or non-numeric. A float is truncated toward zero, so 12.0 gives 12.
long long int_member(const Record& obj, const char* name) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

bool is_block_of(const Record& block, std::string_view type) {
  return block.is_object() && str_member(block, "type") == type;
}

}  // namespace

// Each default goes in as the fallback for its own variable; connect_timeout and idle_timeout are
// not read from the environment.
AnthropicOptions AnthropicOptions::from_env() {
  AnthropicOptions o;
  o.base_url = detail::env_text("ANTHROPIC_BASE_URL", o.base_url);
  o.api_version = detail::env_text("ANTHROPIC_API_VERSION", o.api_version);
  o.timeout = detail::env_seconds("ANTHROPIC_TIMEOUT_S", o.timeout);
  return o;
}

Record text_block(std::string_view text) { return Record{{"type", "text"}, {"text", text}}; }

Record png_block(std::string_view base64_png) {
  return Record{
      {"type", "image"},
      {"source", Record{{"type", "base64"}, {"media_type", "image/png"}, {"data", base64_png}}}};
}

Record tool_result_block(std::string_view tool_use_id, Record content, bool is_error) {
  Record r{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(content)}};
  // A successful result carries no is_error member at all.
  if (is_error) r["is_error"] = true;
  return r;
}

Record user_message(Record content) {
  return Record{{"role", "user"}, {"content", std::move(content)}};
}

Record assistant_message(Record content) {
  return Record{{"role", "assistant"}, {"content", std::move(content)}};
}

Record computer_tool(int display_width_px, int display_height_px) {
  return Record{{"type", kComputerToolType},
                {"name", "computer"},
                {"display_width_px", display_width_px},
                {"display_height_px", display_height_px}};
}

Record custom_tool(std::string_view name, std::string_view description, Record input_schema) {
  return Record{
      {"name", name}, {"description", description}, {"input_schema", std::move(input_schema)}};
}

Record force_tool(std::string_view name) { return Record{{"type", "tool"}, {"name", name}}; }

void use_computer_tool(MessagesRequest& req, int display_width_px, int display_height_px,
                       std::string_view beta) {
  // Both lists are replaced, so custom tools and further beta values must be added after this
  // call.
  req.tools = Record::array({computer_tool(display_width_px, display_height_px)});
  req.betas = {std::string(beta)};
}

// Unset optionals and null records are left out, not sent as null. An empty array is not null, so
// an empty tools list would still be sent. Betas and timeout stay out of the body; create_message
// applies them to the HTTP request.
Record messages_body(const MessagesRequest& req) {
  Record body = Record::object();
  body["model"] = req.model;
  body["max_tokens"] = req.max_tokens;
  if (req.system) body["system"] = *req.system;
  if (!req.thinking.is_null()) body["thinking"] = req.thinking;
  if (!req.tools.is_null()) body["tools"] = req.tools;
  if (!req.tool_choice.is_null()) body["tool_choice"] = req.tool_choice;
  if (req.temperature) body["temperature"] = *req.temperature;
  body["messages"] = req.messages;
  return body;
}

std::string MessagesResponse::text() const {
  std::string out;
  for (const auto& b : content)
    if (is_block_of(b, "text")) out += str_member(b, "text");
  return out;
}

// Stops at the first text block even if its text is empty, so an empty result does not rule out
// later text.
std::string MessagesResponse::first_text() const {
  for (const auto& b : content)
    if (is_block_of(b, "text")) return str_member(b, "text");
  return {};
}

std::vector<ToolUse> MessagesResponse::tool_uses() const {
  std::vector<ToolUse> out;
  for (const auto& b : content) {
    if (!is_block_of(b, "tool_use")) continue;
    ToolUse u{str_member(b, "id"), str_member(b, "name"), Record::object()};
    // An input that is missing or not an object stays the empty object set above, so
    // computer_action can search it by name.
    if (auto it = b.find("input"); it != b.end() && it->is_object()) u.input = *it;
    out.push_back(std::move(u));
  }
  return out;
}

// Copies the first match; a second call of the same tool is reachable only through tool_uses.
std::optional<ToolUse> MessagesResponse::tool_use(std::string_view name) const {
  for (auto& u : tool_uses())
    if (u.name == name) return u;
  return std::nullopt;
}

std::vector<ComputerAction> MessagesResponse::computer_actions() const {
  std::vector<ComputerAction> out;
  // This name must stay equal to the one computer_tool declares, or the list comes back empty.
  for (const auto& u : tool_uses())
    if (u.name == "computer") out.push_back(computer_action(u));
  return out;
}

ComputerAction computer_action(const ToolUse& use) {
  ComputerAction a;
  a.tool_use_id = use.id;
  a.input = use.input;
  a.action = str_member(use.input, "action");
  // Only an array of exactly two numbers counts: [10, 20.7] becomes (10, 20), while [10] leaves
  // the coordinate unset. The action is returned either way, and its input keeps the received
  // value.
  if (auto it = use.input.find("coordinate"); it != use.input.end() && it->is_array() &&
                                              it->size() == 2 && (*it)[0].is_number() &&
                                              (*it)[1].is_number()) {
    auto num = [](const Record& v) {
      return v.is_number_float() ? static_cast<long long>(v.get<double>()) : v.get<long long>();
    };
    a.coordinate = std::pair{num((*it)[0]), num((*it)[1])};
  }
  if (auto it = use.input.find("text"); it != use.input.end() && it->is_string())
    a.text = it->get<std::string>();
  return a;
}

// The key is not known here, so errors carry status 200 and no secrets to redact; create_message
// catches them and builds them again with the reply's status and its key.
MessagesResponse parse_messages_response(std::string_view body) {
  auto parsed = parse_record(body);
  if (!parsed || !parsed->is_object())
    throw detail::bad_response(kService, 200, "the body is not a JSON object", body, {});
  MessagesResponse r;
  r.id = str_member(*parsed, "id");
  r.model = str_member(*parsed, "model");
  r.stop_reason = str_member(*parsed, "stop_reason");
  // Absent or null content leaves the default empty array; another non-array value is an error.
  if (auto it = parsed->find("content"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array())
      throw detail::bad_response(kService, 200, "`content` is not a list", body, {});
    r.content = *it;
  }
  if (auto it = parsed->find("usage"); it != parsed->end() && it->is_object())
    r.usage = Usage{int_member(*it, "input_tokens"), int_member(*it, "output_tokens")};
  // Moved last because the lookups above read from the parsed record; content was copied out of it
  // and stays valid.
  r.raw = std::move(*parsed);
  return r;
}

AnthropicClient::AnthropicClient(std::string api_key)
    : AnthropicClient(std::move(api_key), AnthropicOptions::from_env()) {}

AnthropicClient::AnthropicClient(std::string api_key, AnthropicOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {
  // Tests the member, since the parameter has already been moved from.
  if (api_key_.empty()) throw std::invalid_argument("Anthropic API key is empty");
  // Done once here, before either request appends its path to base_url.
  options_.base_url = detail::trim_base(options_.base_url);
}

MessagesResponse AnthropicClient::create_message(const MessagesRequest& req) const {
  HttpRequest http;
  http.method = "POST";
  http.url = options_.base_url + "/v1/messages";
  http.headers = {{"x-api-key", api_key_},
                  {"anthropic-version", options_.api_version},
                  {"content-type", "application/json"},
                  {"accept", "application/json"}};
  // Values "a" and "b" travel in one header as "a,b".
  if (!req.betas.empty()) {
    std::string joined;
    for (const auto& b : req.betas) joined += (joined.empty() ? "" : ",") + b;
    http.headers.emplace_back("anthropic-beta", joined);
  }
  http.body = dumps_compact(messages_body(req));
  http.timeout = req.timeout.value_or(options_.timeout);
  // Connecting gets no more time than the whole exchange: a 5000 ms request with a 10000 ms
  // connect limit connects within 5000 ms.
  http.connect_timeout = std::min(options_.connect_timeout, http.timeout);
  http.idle_timeout = options_.idle_timeout;
  HttpResponse resp = detail::send(kService, http, api_key_);
  if (!resp.ok()) throw detail::status_error(kService, resp.status, resp.body, {api_key_});
  try {
    return parse_messages_response(resp.body);
  } catch (const ApiError& e) {
    // Passes on the bare reason from error_message(); what() already holds the full sentence,
    // which bad_response would then wrap a second time.
    throw detail::bad_response(kService, resp.status, e.error_message(), resp.body, {api_key_});
  }
}

std::vector<ModelInfo> AnthropicClient::list_models() const {
  HttpRequest http;
  http.method = "GET";
  http.url = options_.base_url + "/v1/models";
  http.headers = {{"x-api-key", api_key_},
                  {"anthropic-version", options_.api_version},
                  {"accept", "application/json"}};
  http.timeout = options_.timeout;
  http.connect_timeout = std::min(options_.connect_timeout, http.timeout);
  http.idle_timeout = options_.idle_timeout;
  HttpResponse resp = detail::send(kService, http, api_key_);
  if (!resp.ok()) throw detail::status_error(kService, resp.status, resp.body, {api_key_});
  auto parsed = parse_record(resp.body);
  if (!parsed || !parsed->is_object())
    throw detail::bad_response(kService, resp.status, "the body is not a JSON object", resp.body,
                               {api_key_});
  std::vector<ModelInfo> out;
  // Stricter than content in a message: a missing or null list is an error here, not an empty
  // result.
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array())
    throw detail::bad_response(kService, resp.status, "`data` is not a list", resp.body,
                               {api_key_});
  // Entries that are not objects are skipped, but an object without an id is still listed, with an
  // empty id.
  for (const auto& m : *data)
    if (m.is_object()) out.push_back({str_member(m, "id"), str_member(m, "display_name")});
  return out;
}

}  // namespace zv::core::llm
