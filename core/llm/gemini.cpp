/*
 * Builds the JSON bodies and HTTP requests of the Gemini API and decodes its answers.
 * `generate_body` turns a GenerateRequest into a body; the client's calls fill an HttpRequest and
 * hand it to `exchange`, which sends it, masks the key in the answer and parses the result into a
 * GeminiReply. The reply's readers walk that parsed JSON through helpers that accept null, so a
 * missing or misshapen member reads as empty instead of throwing. The client keeps its key and
 * options, and its calls change neither.
 */
#include "core/llm/gemini.hpp"

#include <stdexcept>

#include "core/http.hpp"
#include "core/llm/wire.hpp"

namespace zv::core::llm {

namespace {

constexpr std::string_view kService = "Gemini API";

// Lookups chain because null passes through: for {"candidates": []}, `first` gives null and the
// `member` calls around it give null too. The pointer refers into `obj` and is valid only as long
// as that record is neither changed nor destroyed.
const Record* member(const Record* obj, const char* name) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &*it;
}

const Record* first(const Record* list) {
  return (list && list->is_array() && !list->empty()) ? &(*list)[0] : nullptr;
}

std::string text_of(const Record* v) {
  return (v && v->is_string()) ? v->get<std::string>() : std::string();
}

}  // namespace

// The connect and idle limits are not read from the environment; they keep the defaults of the
// struct.
GeminiOptions GeminiOptions::from_env() {
  GeminiOptions o;
  o.base_url = detail::env_text("GEMINI_BASE_URL", o.base_url);
  o.timeout = detail::env_seconds("GEMINI_API_TIMEOUT_S", o.timeout);
  return o;
}

Record gemini_text_part(std::string_view text) { return Record{{"text", text}}; }

Record gemini_image_part(std::string_view base64, std::string_view mime_type) {
  return Record{{"inlineData", Record{{"mimeType", mime_type}, {"data", base64}}}};
}

Record gemini_user_content(Record parts) {
  return Record{{"role", "user"}, {"parts", std::move(parts)}};
}

Record generate_body(const GenerateRequest& req) {
  Record body = Record::object();
  body["contents"] = req.contents;
  if (req.system_instruction)
    body["systemInstruction"] =
        Record{{"parts", Record::array({gemini_text_part(*req.system_instruction)})}};
  Record config = Record::object();
  // These tests ask whether a value is set, not whether it is non-zero: a temperature of 0.0 or a
  // thinking budget of 0 is sent.
  if (req.temperature) config["temperature"] = *req.temperature;
  if (req.max_output_tokens) config["maxOutputTokens"] = *req.max_output_tokens;
  if (req.response_mime_type) config["responseMimeType"] = *req.response_mime_type;
  if (!req.response_schema.is_null()) config["responseSchema"] = req.response_schema;
  if (req.thinking_budget)
    config["thinkingConfig"] = Record{{"thinkingBudget", *req.thinking_budget}};
  // With no member set, generationConfig is left out rather than sent as {}.
  if (!config.empty()) body["generationConfig"] = std::move(config);
  return body;
}

// The secrets list is empty because `exchange` has already masked the key in `body`.
ApiError GeminiReply::error() const { return detail::status_error(kService, status, body, {}); }

// Looks at one part alone: for the parts [{"inlineData": ...}, {"text": "a"}] it gives empty text,
// while `all_text` gives "a".
std::string GeminiReply::text() const {
  const Record* root = json ? &*json : nullptr;
  const Record* cand = first(member(root, "candidates"));
  const Record* part = first(member(member(cand, "content"), "parts"));
  return text_of(member(part, "text"));
}

std::string GeminiReply::all_text() const {
  const Record* root = json ? &*json : nullptr;
  const Record* parts = member(member(first(member(root, "candidates")), "content"), "parts");
  std::string out;
  if (parts && parts->is_array())
    for (const auto& p : *parts) out += text_of(member(&p, "text"));
  return out;
}

std::string GeminiReply::finish_reason() const {
  const Record* root = json ? &*json : nullptr;
  return text_of(member(first(member(root, "candidates")), "finishReason"));
}

std::string GeminiReply::block_reason() const {
  const Record* root = json ? &*json : nullptr;
  return text_of(member(member(root, "promptFeedback"), "blockReason"));
}

// Any block reason counts, but a finish reason counts only when it is listed here: "STOP" and
// "MAX_TOKENS" give false. An answer that is not JSON gives false as well, so false does not mean
// that the call succeeded.
bool GeminiReply::blocked() const {
  if (!block_reason().empty()) return true;
  std::string f = finish_reason();
  return f == "SAFETY" || f == "PROHIBITED_CONTENT" || f == "BLOCKLIST" || f == "SPII" ||
         f == "IMAGE_SAFETY";
}

std::optional<Record> GeminiReply::json_text() const { return parse_record(text()); }

std::vector<std::string> GeminiReply::model_names() const {
  std::vector<std::string> out;
  const Record* models = member(json ? &*json : nullptr, "models");
  // Entries without a text name are skipped, so the result can be shorter than the service's list.
  if (models && models->is_array())
    for (const auto& m : *models)
      if (auto name = text_of(member(&m, "name")); !name.empty()) out.push_back(name);
  return out;
}

GeminiClient::GeminiClient(std::string api_key)
    : GeminiClient(std::move(api_key), GeminiOptions::from_env()) {}

GeminiClient::GeminiClient(std::string api_key, GeminiOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {
  // Tests the member, not the parameter, which has been moved from by now.
  if (api_key_.empty()) throw std::invalid_argument("Gemini API key is empty");
  // Request paths are appended with a leading slash, so the base must not end in one.
  options_.base_url = detail::trim_base(options_.base_url);
}

namespace {

GeminiReply exchange(HttpRequest http, const std::string& key) {
  // Throws when no answer came, so a returned reply carries the status the service sent.
  HttpResponse resp = detail::send(kService, http, key);
  GeminiReply reply;
  reply.status = resp.status;
  // A service that quotes the key back (it should not) must not hand it on to logs.
  reply.body = redact(std::move(resp.body), {key});
  // Parsed from the masked body, so the readers of `json` cannot bring the key back.
  reply.json = parse_record(reply.body);
  return reply;
}

}  // namespace

GeminiReply GeminiClient::generate_content(const GenerateRequest& req) const {
  return generate_content(req.model, generate_body(req), req.timeout);
}

GeminiReply GeminiClient::generate_content(std::string_view model, const Record& body,
                                           std::optional<std::chrono::milliseconds> timeout) const {
  HttpRequest http;
  http.method = "POST";
  // The path supplies "models/" itself, which is why the model name comes without it.
  http.url = options_.base_url + "/v1beta/models/" + url_encode(model) + ":generateContent";
  http.headers = {{"x-goog-api-key", api_key_}, {"content-type", "application/json"}};
  http.body = dumps_compact(body);
  http.timeout = timeout.value_or(options_.timeout);
  // Connecting may not outlast the whole request: with a 3 s time-out, the default connect limit
  // of 10 s drops to 3 s.
  http.connect_timeout = std::min(options_.connect_timeout, http.timeout);
  http.idle_timeout = options_.idle_timeout;
  return exchange(std::move(http), api_key_);
}

GeminiReply GeminiClient::list_models(std::optional<std::chrono::milliseconds> timeout) const {
  HttpRequest http;
  http.method = "GET";
  http.url = options_.base_url + "/v1beta/models";
  http.headers = {{"x-goog-api-key", api_key_}};
  http.timeout = timeout.value_or(options_.timeout);
  http.connect_timeout = std::min(options_.connect_timeout, http.timeout);
  http.idle_timeout = options_.idle_timeout;
  return exchange(std::move(http), api_key_);
}

}  // namespace zv::core::llm
