// Shared pieces of the Firebase REST clients (Firestore documents, Storage objects, the
// secure-token service): where each service lives, and failures as values.
// All calls are blocking (libcurl): from the event loop, run them through run_blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.hpp"

namespace zv::firebase {

enum class RestFailure {
  Response,    // the service answered with an error status
  NoResponse,  // no answer: connection, name resolution, TLS, time-out
  Local,       // a local problem: a file that cannot be read or written, a body cut short
               // after a success status, a call refused before sending
};

struct RestError {
  RestFailure failure = RestFailure::Response;
  long http_status = 0;  // 0 when no answer came back
  core::HttpErrorKind transport = core::HttpErrorKind::None;
  // The service's status name ("NOT_FOUND", "PERMISSION_DENIED", "FAILED_PRECONDITION", ...),
  // from the answer or else from the HTTP status; "UNAVAILABLE" or "DEADLINE_EXCEEDED" when no
  // answer came.
  std::string status;
  // The service's message (for example "INVALID_REFRESH_TOKEN") or the transport's error text.
  std::string message;
  // The answer's text as it came (empty without an answer).
  std::string body;

  bool no_response() const { return failure == RestFailure::NoResponse; }
  // One line for logs: "HTTP 404 NOT_FOUND: message" or "no response: message".
  std::string describe() const;
};

// A value or the reason there is none. Credentials never appear in the error.
template <class T>
class RestResult {
 public:
  RestResult(T value) : value_(std::move(value)) {}          // NOLINT: implicit on purpose
  RestResult(RestError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  const RestError& error() const { return error_; }

 private:
  std::optional<T> value_;
  RestError error_;
};

// Base addresses. An emulator variable ("host:port", or a full http:// address) wins over the
// production endpoint, as Firebase's own clients do.
std::string firestore_rest_base();    // FIRESTORE_EMULATOR_HOST
std::string storage_rest_base();      // FIREBASE_STORAGE_EMULATOR_HOST
std::string secure_token_base();      // FIREBASE_AUTH_EMULATOR_HOST
std::string identity_toolkit_base();  // FIREBASE_AUTH_EMULATOR_HOST

// The address a client sends to: `configured` when given, else the default above, without
// trailing slashes.
std::string rest_base(std::string_view configured, std::string (*fallback)());

// The status name for an HTTP status ("NOT_FOUND" for 404, ...), "UNKNOWN" when none fits.
std::string status_name_for_http(long http_status);

namespace detail {

// The error for a finished exchange that did not succeed: the status name and message from a
// Google-style error body ({"error":{"code","message","status"}}) when there is one. Every
// text in `secrets` is blanked out of the message and the body.
RestError error_from(const core::HttpResult& result, const std::vector<std::string>& secrets);

RestError local_error(std::string message);

}  // namespace detail

}  // namespace zv::firebase
