#include "firebase/rest.hpp"

#include <cstdlib>

#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::firebase {

namespace {

std::string base_from_env(const char* var, std::string_view suffix, std::string_view production) {
  const char* raw = std::getenv(var);
  std::string host = raw ? core::strip(raw) : std::string();
  if (host.empty()) return std::string(production);
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.rfind("http://", 0) != 0 && host.rfind("https://", 0) != 0) host = "http://" + host;
  return host + std::string(suffix);
}

}  // namespace

std::string firestore_rest_base() {
  return base_from_env("FIRESTORE_EMULATOR_HOST", "", "https://firestore.googleapis.com");
}

std::string storage_rest_base() {
  return base_from_env("FIREBASE_STORAGE_EMULATOR_HOST", "",
                       "https://firebasestorage.googleapis.com");
}

std::string secure_token_base() {
  // The Auth emulator serves the token service under a path named after the service's host.
  return base_from_env("FIREBASE_AUTH_EMULATOR_HOST", "/securetoken.googleapis.com",
                       "https://securetoken.googleapis.com");
}

std::string rest_base(std::string_view configured, std::string (*fallback)()) {
  std::string b = configured.empty() ? fallback() : std::string(configured);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::string identity_toolkit_base() {
  return base_from_env("FIREBASE_AUTH_EMULATOR_HOST", "/identitytoolkit.googleapis.com",
                       "https://identitytoolkit.googleapis.com");
}

std::string status_name_for_http(long http_status) {
  switch (http_status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 412: return "FAILED_PRECONDITION";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 500: return "INTERNAL";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

std::string RestError::describe() const {
  std::string head;
  switch (failure) {
    case RestFailure::Response: head = "HTTP " + std::to_string(http_status) + " " + status; break;
    case RestFailure::NoResponse: head = "no response"; break;
    case RestFailure::Local: head = "local failure"; break;
  }
  return message.empty() ? head : head + ": " + message;
}

namespace detail {

RestError error_from(const core::HttpResult& result, const std::vector<std::string>& secrets) {
  RestError err;
  if (!result.response) {
    err.failure = RestFailure::NoResponse;
    err.transport = result.error_kind;
    err.status =
        result.error_kind == core::HttpErrorKind::Timeout ? "DEADLINE_EXCEEDED" : "UNAVAILABLE";
    err.message = core::redact(result.error, secrets);
    return err;
  }
  err.failure = RestFailure::Response;
  err.http_status = result.response->status;
  err.body = core::redact(result.response->body, secrets);
  err.status = status_name_for_http(err.http_status);
  if (auto parsed = core::parse_record(result.response->body); parsed && parsed->is_object()) {
    const Record& e = (*parsed).contains("error") ? (*parsed)["error"] : Record();
    if (e.is_object()) {
      if (e.contains("status") && e["status"].is_string() &&
          !e["status"].get<std::string>().empty())
        err.status = e["status"].get<std::string>();
      if (e.contains("message") && e["message"].is_string())
        err.message = core::redact(core::strip(e["message"].get<std::string>()), secrets);
    } else if (e.is_string()) {
      err.message = core::redact(e.get<std::string>(), secrets);
    }
  }
  if (err.message.empty()) err.message = core::cut_chars(core::strip(err.body), 200);
  return err;
}

RestError local_error(std::string message) {
  RestError err;
  err.failure = RestFailure::Local;
  err.status = "LOCAL";
  err.message = std::move(message);
  return err;
}

}  // namespace detail

}  // namespace zv::firebase
