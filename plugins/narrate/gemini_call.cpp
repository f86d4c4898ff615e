#include "plugins/narrate/gemini_call.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "plugins/narrate/text.hpp"

namespace zv::narrate {

const Record& _RESPONSE_SCHEMA() {
  static const Record schema = [] {
    Record string_type = {{"type", "STRING"}};
    Record properties = Record::object();
    properties["narration"] = string_type;
    properties["progress"] = string_type;
    properties["steps"] = {{"type", "ARRAY"}, {"items", string_type}};
    properties["sections"] = {{"type", "ARRAY"}, {"items", string_type}};
    properties["sources_observed"] = {{"type", "INTEGER"}};
    properties["phase_signal"] = {
        {"type", "STRING"},
        {"enum", {"thinking", "searching", "reading", "synthesizing", "done", "unknown"}}};
    properties["confidence"] = {{"type", "NUMBER"}};
    Record s = Record::object();
    s["type"] = "OBJECT";
    s["properties"] = std::move(properties);
    s["required"] = {"narration", "progress", "steps", "phase_signal", "confidence"};
    return s;
  }();
  return schema;
}

const std::string _SYSTEM_PROMPT =
    "You read screenshots of an AI agent's research side panel (ChatGPT, Claude, or Gemini) and "
    "report what the agent is doing.\n"
    "RULES:\n"
    "1. Return verbatim panel text in `steps`. Do NOT paraphrase row text.\n"
    "2. `progress` = the single in-progress row (spinner) if visible; else the most recent row.\n"
    "3. `narration` = ONE human sentence summarizing what the agent is doing RIGHT NOW. Maximum "
    "110 characters. Start with the verb. No em-dashes. Cite real specifics (query, source, "
    "section) from the screenshot.\n"
    "4. If the panel is closed/empty/loading, set confidence < 0.4 and narration='Panel loading, "
    "no activity visible.'\n"
    "5. Never invent step text. If you can't read it clearly, drop the row.\n"
    "6. If you see 'Research complete' or a duration card, set phase_signal='done'.";

std::string gemini_base_url() {
  const char* v = std::getenv("GEMINI_BASE_URL");
  return (v && *v) ? std::string(v) : std::string("https://generativelanguage.googleapis.com");
}

Record _request_body(const std::string& png, const std::string& user_msg) {
  Record image = Record::object();
  image["mimeType"] = "image/png";
  image["data"] = base64(png);
  Record parts = Record::array();
  parts.push_back({{"inlineData", std::move(image)}});
  parts.push_back({{"text", user_msg}});
  Record content = Record::object();
  content["role"] = "user";
  content["parts"] = std::move(parts);
  Record config = Record::object();
  config["temperature"] = 0.1;
  config["maxOutputTokens"] = 600;
  config["responseMimeType"] = "application/json";
  config["responseSchema"] = _RESPONSE_SCHEMA();
  config["thinkingConfig"] = {{"thinkingBudget", 0}};
  Record body = Record::object();
  body["contents"] = Record::array({std::move(content)});
  Record system_part = Record::object();
  system_part["text"] = _SYSTEM_PROMPT;
  Record system = Record::object();
  system["parts"] = Record::array({std::move(system_part)});
  body["systemInstruction"] = std::move(system);
  body["generationConfig"] = std::move(config);
  return body;
}

namespace {

Record member(const Record& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? Record() : *it;
}

std::string text_member(const Record& raw, const char* name, size_t cap) {
  Record v = member(raw, name);
  if (!core::truthy(v)) return std::string();
  if (!v.is_string()) throw std::invalid_argument(std::string(name) + " is not a text");
  return first_chars(trimmed(v.get<std::string>()), cap);
}

Record list_member(const Record& raw, const char* name, size_t cap, size_t keep) {
  Record v = member(raw, name);
  Record out = Record::array();
  if (!core::truthy(v)) return out;
  if (!v.is_array()) throw std::invalid_argument(std::string(name) + " is not a list");
  for (const auto& item : v) {
    if (!item.is_string()) throw std::invalid_argument(std::string(name) + " holds an entry that is not a text");
    if (out.size() < keep) out.push_back(first_chars(trimmed(item.get<std::string>()), cap));
  }
  return out;
}

long long integer_of(const Record& v) {
  if (!core::truthy(v)) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? 0 : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<long long>(d);
  }
  if (v.is_string()) return parse_integer(v.get<std::string>()).value_or(0);
  return 0;
}

double real_of(const Record& v) {
  if (!core::truthy(v)) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_real(v.get<std::string>()).value_or(0.0);
  return 0.0;
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Record failure(long status, const std::string& error, double latency_ms) {
  Record r = Record::object();
  r["ok"] = false;
  r["status"] = status;
  r["error"] = error;
  r["latency_ms"] = latency_ms;
  return r;
}

// The inner JSON text of a reply body, read as the service writes it; throws naming the level
// that is missing or of the wrong kind.
std::string inner_text(const std::string& body) {
  Record parsed = Record::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw std::invalid_argument("the body is not JSON");
  if (!parsed.is_object()) throw std::invalid_argument("the body is not an object");
  Record candidates = parsed.contains("candidates") ? parsed["candidates"] : Record::array({Record::object()});
  if (!candidates.is_array()) throw std::invalid_argument("candidates is not a list");
  if (candidates.empty()) throw std::invalid_argument("candidates is empty");
  const Record& first = candidates[0];
  if (!first.is_object()) throw std::invalid_argument("the first candidate is not an object");
  Record content = first.contains("content") ? first["content"] : Record::object();
  if (!content.is_object()) throw std::invalid_argument("content is not an object");
  Record parts = content.contains("parts") ? content["parts"] : Record::array({Record::object()});
  if (!parts.is_array()) throw std::invalid_argument("parts is not a list");
  if (parts.empty()) throw std::invalid_argument("parts is empty");
  const Record& part = parts[0];
  if (!part.is_object()) throw std::invalid_argument("the first part is not an object");
  Record text = part.contains("text") ? part["text"] : Record("");
  if (!text.is_string()) throw std::invalid_argument("text is not a text");
  return text.get<std::string>();
}

}  // namespace

Record _normalise(const Record& raw) {
  if (!raw.is_object()) throw std::invalid_argument("the panel state is not an object");
  Record d = raw;
  d["narration"] = text_member(raw, "narration", 140);
  d["progress"] = text_member(raw, "progress", 200);
  d["steps"] = list_member(raw, "steps", 220, 15);
  d["sections"] = list_member(raw, "sections", 80, 10);
  d["sources_observed"] = integer_of(member(raw, "sources_observed"));
  d["confidence"] = real_of(member(raw, "confidence"));
  return d;
}

Record _call_gemini(const GeminiTarget& target, const std::string& api_key, const std::string& model,
                    const std::string& png, const std::string& user_msg) {
  plugin::HttpRequest req;
  req.method = "POST";
  req.url = target.base_url + "/v1beta/models/" + path_segment(model) + ":generateContent";
  req.headers = {{"x-goog-api-key", api_key}, {"content-type", "application/json"}};
  req.body = core::dumps_compact(_request_body(png, user_msg));
  req.timeout_s = target.timeout_s;
  req.connect_timeout_s = target.timeout_s;
  plugin::HttpAnswer answer;
  const auto start = std::chrono::steady_clock::now();
  try {
    if (target.http == nullptr) throw std::runtime_error("no HTTP client");
    target.http(req, &answer);
  } catch (const std::exception& e) {
    answer = plugin::HttpAnswer{};
    answer.error_kind = plugin::HttpErrorKind::Other;
    answer.error = e.what();
  }
  const double latency_ms = millis_since(start);
  if (answer.status <= 0) {
    std::string why = answer.error;
    if (why.empty())
      why = answer.error_kind == plugin::HttpErrorKind::Timeout ? "timed out" : "no answer";
    return failure(0, masked("requests: " + why, api_key), latency_ms);
  }
  if (answer.status != 200) {
    std::string text = first_chars(utf8_repaired(answer.body), 200);
    return failure(answer.status,
                   masked("http " + std::to_string(answer.status) + ": " + text, api_key), latency_ms);
  }
  Record data;
  try {
    std::string inner = inner_text(answer.body);
    if (inner.empty()) throw std::invalid_argument("the inner text is empty");
    Record raw = Record::parse(inner, nullptr, false);
    if (raw.is_discarded()) throw std::invalid_argument("the inner text is not valid JSON");
    data = _normalise(raw);
  } catch (const std::exception& e) {
    return failure(answer.status, masked(std::string("parse: ") + e.what(), api_key), latency_ms);
  }
  Record r = Record::object();
  r["ok"] = true;
  r["data"] = std::move(data);
  r["status"] = 200;
  r["latency_ms"] = latency_ms;
  return r;
}

}  // namespace zv::narrate
