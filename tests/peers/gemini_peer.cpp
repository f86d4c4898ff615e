/*
 * Plays the Gemini API on a loopback server, covering generateContent and the models list. The
 * constructor installs both routes and gives serve() three things for each request: a function
 * that notes key, model and image count, a check that may refuse the call, and a fallback reply.
 * The functions in the gemini namespace build replies in the service's JSON format; tests can
 * script them, and the routes use them for their own refusals and fallbacks. describe has to run
 * before the check, which reads the key it recorded.
 */
#include "peers/gemini_peer.hpp"

#include <fmt/format.h>

namespace zv::peers {

namespace {

Reply json_reply(int status, const Record& body) {
  return Reply{status, core::dumps_compact(body)};
}

// Walks the query part by part, so "alt=json&key=abc" gives "abc" while "apikey=abc" does not
// match. The value is returned as it stands, without percent-decoding, and the result is empty
// when there is no key.
std::string query_key(const RecordedRequest& r) {
  std::string_view q = r.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (part.starts_with("key=")) return std::string(part.substr(4));
    // Must come before the cut below: on the last part amp is npos, and adding one would wrap it
    // to zero, so the loop would never advance.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

// Counts inline images over all turns of the conversation, not just the latest. Entries of an
// unexpected shape are skipped, so a malformed request can still be recorded and then refused by
// the check.
int count_inline_images(const Record& contents) {
  int n = 0;
  if (!contents.is_array()) return 0;
  for (const auto& c : contents) {
    if (!c.is_object() || !c.contains("parts") || !c["parts"].is_array()) continue;
    for (const auto& p : c["parts"])
      if (p.is_object() && p.contains("inlineData")) ++n;
  }
  return n;
}

// Fixed numbers that agree with each other: 310 + 18 = 328. Keep the total equal to the sum when
// changing one.
Record usage() {
  return Record{{"promptTokenCount", 310}, {"candidatesTokenCount", 18}, {"totalTokenCount", 328}};
}

}  // namespace

GeminiPeer::GeminiPeer() {
  auto describe = [](RecordedRequest& r) {
    r.api_key = r.header("x-goog-api-key");
    const std::string prefix = "/v1beta/models/";
    if (r.path.starts_with(prefix)) {
      std::string rest = r.path.substr(prefix.size());
      // "gemini-x:generateContent" gives "gemini-x". The models list has no slash after "models",
      // so it skips this branch and leaves the model unset.
      r.model = rest.substr(0, rest.find(':'));
    }
    // A body that is not an object, or has no contents, is passed on as null and counts as zero
    // images.
    r.images = count_inline_images(
        r.json.is_object() && r.json.contains("contents") ? r.json["contents"] : Record());
  };
  auto auth_check = [this](const RecordedRequest& r) -> std::optional<Reply> {
    // The header wins over the query parameter when both carry a key.
    std::string key = !r.api_key.empty() ? r.api_key : query_key(r);
    if (key.empty())
      return gemini::error(
          403,
          "Method doesn't allow unregistered callers (callers without established identity). "
          "Please use API Key or other form of API consumer identity to call this API.");
    // Read on each request, so a key required after construction still takes effect. While none is
    // required, any non-empty key passes. A missing key gives 403, but a wrong one gives 400.
    std::string want = required_key();
    if (!want.empty() && key != want) return gemini::api_key_invalid();
    return std::nullopt;
  };
  server().Post(R"(/v1beta/models/([^:]+):generateContent)",
                [this, describe, auth_check](const httplib::Request& req, httplib::Response& res) {
                  auto check = [&](const RecordedRequest& r) -> std::optional<Reply> {
                    // The key is checked before the body, so a request with both a bad key and bad
                    // JSON is told only about the key.
                    if (auto refused = auth_check(r)) return refused;
                    if (!r.json.is_object())
                      return gemini::error(400, "Invalid JSON payload received.");
                    if (!r.json.contains("contents"))
                      return gemini::error(
                          400, "* GenerateContentRequest.contents: contents is not specified");
                    return std::nullopt;
                  };
                  // Running out of scripted replies shows up as a 500 with its own message, which
                  // points to the test's script and not to the request.
                  serve(req, res, describe, check,
                        [] { return gemini::error(500, "peer: no scripted reply left"); });
                });
  server().Get("/v1beta/models",
               [this, describe, auth_check](const httplib::Request& req, httplib::Response& res) {
                 serve(req, res, describe, auth_check,
                       [] { return gemini::models({"models/gemini-peer-flash"}); });
               });
  // Last, so that no request can arrive before the routes exist.
  start();
}

namespace gemini {

Reply candidates(Record cands, Record prompt_feedback) {
  Record body = Record::object();
  body["candidates"] = std::move(cands);
  // The field is left out altogether when there is no feedback, instead of being sent as null.
  if (!prompt_feedback.is_null()) body["promptFeedback"] = std::move(prompt_feedback);
  body["usageMetadata"] = usage();
  body["modelVersion"] = "gemini-peer";
  return json_reply(200, body);
}

Reply text(const std::string& text, const std::string& finish_reason) {
  return candidates(Record::array({Record{
      {"content", Record{{"parts", Record::array({Record{{"text", text}}})}, {"role", "model"}}},
      {"finishReason", finish_reason},
      {"index", 0}}}));
}

// The value travels as a string inside the text part, so the client has to parse twice: first the
// reply, then its text.
Reply json(const Record& value) { return text(core::dumps_compact(value)); }

// Status 200 with no candidates field at all, so a client can't take the first candidate without
// looking.
Reply blocked_prompt(const std::string& block_reason) {
  return json_reply(200, Record{{"promptFeedback", Record{{"blockReason", block_reason}}},
                                {"usageMetadata", usage()}});
}

// Here a candidate exists but has no content, unlike a blocked prompt, where the candidates
// themselves are absent.
Reply safety_stop() {
  return candidates(Record::array({Record{
      {"finishReason", "SAFETY"},
      {"index", 0},
      {"safetyRatings", Record::array({Record{{"category", "HARM_CATEGORY_DANGEROUS_CONTENT"},
                                              {"probability", "HIGH"},
                                              {"blocked", true}}})}}}));
}

Reply error(int status, const std::string& message) {
  std::string name, usual;
  switch (status) {
    case 400:
      name = "INVALID_ARGUMENT";
      usual = "Request contains an invalid argument.";
      break;
    case 403:
      name = "PERMISSION_DENIED";
      usual = "The caller does not have permission";
      break;
    case 404:
      name = "NOT_FOUND";
      usual = "Requested entity was not found.";
      break;
    case 429:
      name = "RESOURCE_EXHAUSTED";
      usual = "Resource has been exhausted (e.g. check quota).";
      break;
    case 503:
      name = "UNAVAILABLE";
      usual = "The model is overloaded. Please try again later.";
      break;
    // Other statuses keep their number but share this name: 502 is sent as HTTP 502 with code 502
    // and status INTERNAL.
    default:
      name = "INTERNAL";
      usual = "An internal error has occurred.";
      break;
  }
  return json_reply(status, Record{{"error", Record{{"code", status},
                                                    {"message", message.empty() ? usual : message},
                                                    {"status", name}}}});
}

// Shares its status and name with an ordinary invalid argument; only the message and the reason in
// details tell a client that the key was at fault.
Reply api_key_invalid() {
  return json_reply(
      400,
      Record{{"error", Record{{"code", 400},
                              {"message", "API key not valid. Please pass a valid API key."},
                              {"status", "INVALID_ARGUMENT"},
                              {"details", Record::array({Record{
                                              {"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                              {"reason", "API_KEY_INVALID"},
                                              {"domain", "googleapis.com"}}})}}}});
}

// Names are sent unchanged, so callers include the "models/" part themselves. An empty list gives
// an empty array.
Reply models(const std::vector<std::string>& names) {
  Record list = Record::array();
  for (const auto& n : names)
    list.push_back(Record{
        {"name", n}, {"displayName", n}, {"supportedGenerationMethods", {"generateContent"}}});
  return json_reply(200, Record{{"models", list}});
}

}  // namespace gemini
}  // namespace zv::peers
