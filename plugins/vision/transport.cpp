/*
 * Sends a single create-message POST through the HTTP function it is given and returns the decoded
 * JSON object, or throws an `ApiError` that tells the kind of failure. The endpoint is read from
 * the environment separately and passed in, so one endpoint can serve many requests. Failures are
 * sorted in order: no HTTP status, a status outside 200 to 299, then a body that is not an object.
 * Nothing is retried here; `is_transport` and `type_name` let the caller decide what a failure
 * means.
 */
#include "plugins/vision/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace zv::vision {

namespace {

constexpr const char* kService = "Anthropic API";

std::string env_text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string redacted(std::string text, const std::string& secret) {
  // An empty search text matches at every position, so without this test the loop would insert
  // asterisks without end.
  if (secret.empty()) return text;
  // The search resumes behind the three asterisks just written, so a replacement is not scanned
  // again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// Runs of white space become one blank; at most `max_chars` characters are kept.
std::string one_line(std::string_view text, size_t max_chars) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A blank is only noted here and written before the next visible character, which drops
      // white space at both ends: "  bad \n request " becomes "bad request".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return first_chars(out, max_chars);
}

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path, query and fragment go first, so an "@" in them is not taken for the end of the user
  // information. What is left of "u:p@proxy:8443/v1" is "proxy".
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own and is therefore cut at its closing bracket instead of
  // at the first colon.
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

ApiError status_error(long status, const std::string& body, const std::string& key) {
  std::string type, message;
  // Parsing runs with exceptions off: a body that is not JSON gives a value that is no object, and
  // the text of the body is used further down.
  if (auto parsed = Record::parse(body, nullptr, false); parsed.is_object()) {
    auto err = parsed.find("error");
    if (err != parsed.end() && err->is_object()) {
      if (auto t = err->find("type"); t != err->end() && t->is_string()) type = *t;
      if (auto m = err->find("message"); m != err->end() && m->is_string()) message = *m;
    } else if (err != parsed.end() && err->is_string()) {
      message = *err;
    }
  }
  type = one_line(type, 80);
  message = one_line(message, 500);
  std::string tail;
  // Both parts give "type: message", a single one stands alone, and with neither the start of the
  // raw body is shown. A 429 with type "rate_limit_error" and message "slow down" ends in "error
  // code: 429 - rate_limit_error: slow down".
  if (!type.empty() && !message.empty()) {
    tail = type + ": " + message;
  } else if (!type.empty() || !message.empty()) {
    tail = type.empty() ? message : type;
  } else {
    tail = one_line(body, 200);
    if (tail.empty()) tail = "(no error body)";
  }
  return ApiError(ApiError::Kind::Status,
                  redacted(fmt::format("{} error code: {} - {}", kService, status, tail), key),
                  status);
}

}  // namespace

std::string ApiError::type_name() const {
  switch (kind_) {
    case Kind::Timeout: return "APITimeoutError";
    case Kind::Connection: return "APIConnectionError";
    case Kind::BadResponse: return "APIResponseValidationError";
    case Kind::Status: break;
  }
  switch (status_) {
    case 400: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 409: return "ConflictError";
    case 413: return "RequestTooLargeError";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    // Statuses without a name of their own land here: 503 gives "InternalServerError", 418 gives
    // "APIStatusError".
    default: return status_ >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

bool ApiError::is_transport() const {
  // The kind is tested along with the status because a `BadResponse` error carries a status too.
  // Timeouts are not counted as transport errors here.
  return kind_ == Kind::Connection || (kind_ == Kind::Status && (status_ == 429 || status_ >= 500));
}

Endpoint endpoint_from_env() {
  Endpoint e{env_text("ANTHROPIC_BASE_URL", "https://api.anthropic.com"),
             env_text("ANTHROPIC_API_VERSION", "2023-06-01")};
  while (!e.base_url.empty() && e.base_url.back() == '/') e.base_url.pop_back();
  return e;
}

Record create_message(plugin::HttpRequestFn http, const Endpoint& endpoint, const std::string& key,
                      const Record& body, double timeout_s) {
  plugin::HttpRequest req;
  req.method = "POST";
  req.url = endpoint.base_url + "/v1/messages";
  req.headers = {{"x-api-key", key},
                 {"anthropic-version", endpoint.api_version},
                 {"content-type", "application/json"},
                 {"accept", "application/json"}};
  req.body = core::dumps_compact(body);
  req.timeout_s = timeout_s;
  // Connecting gets at most ten seconds and never more than the whole exchange: a 60 s limit gives
  // 10 s, a 5 s limit gives 5 s.
  req.connect_timeout_s = std::min(10.0, timeout_s);
  plugin::HttpAnswer answer;
  http(req, &answer);
  // Error texts name only the host, so user information, path and query of a configured base URL
  // stay out of them.
  const std::string host = url_host(req.url);
  // A status of zero or below means that no HTTP answer came; `error_kind` then tells a timeout
  // from other connection failures.
  if (answer.status <= 0) {
    if (answer.error_kind == plugin::HttpErrorKind::Timeout)
      throw ApiError(ApiError::Kind::Timeout,
                     fmt::format("{} request timed out ({})", kService, host));
    throw ApiError(ApiError::Kind::Connection,
                   fmt::format("{} connection error: could not reach {}", kService, host));
  }
  if (answer.status < 200 || answer.status >= 300) throw status_error(answer.status, answer.body, key);
  Record parsed = Record::parse(answer.body, nullptr, false);
  if (!parsed.is_object())
    throw ApiError(ApiError::Kind::BadResponse,
                   fmt::format("{} sent a response we could not read: the body is not a JSON "
                               "object",
                               kService),
                   answer.status);
  return parsed;
}

}  // namespace zv::vision
