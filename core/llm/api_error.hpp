// The one error type of the model API clients. Its text is what callers classify failures by
// (they look for the HTTP status, "error code: NNN", the error type and words of the message),
// so every failure renders as one line holding those, and never the API key or a request
// header. Timeouts and connection failures are kinds of their own and carry no status.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core::llm {

enum class ApiErrorKind {
  Status,       // the service answered with an error status
  Timeout,      // no complete answer within the time-out
  Connection,   // no connection, or the exchange broke off
  BadResponse,  // a success status with a body we cannot read
};

class ApiError : public std::runtime_error {
 public:
  ApiError(ApiErrorKind kind, const std::string& text, long status = 0, std::string error_type = {},
           std::string error_message = {}, std::string body = {});

  ApiErrorKind kind() const { return kind_; }
  // HTTP status of the answer; 0 when the service did not answer.
  long status() const { return status_; }
  // The error type the service named ("rate_limit_error", "RESOURCE_EXHAUSTED"), or empty.
  const std::string& error_type() const { return error_type_; }
  // The service's message, or the transport's description for Timeout and Connection.
  const std::string& error_message() const { return error_message_; }
  // The answer's body (key removed), for callers that read more of it.
  const std::string& body() const { return body_; }

  // Short name of the kind for log lines: "RateLimitError", "APITimeoutError", ...
  std::string type_name() const;
  // Failures worth one more attempt at the transport level: no connection, a rate limit or a
  // server error (5xx). A timeout is not one of them.
  bool is_transport() const;

 private:
  ApiErrorKind kind_;
  long status_;
  std::string error_type_;
  std::string error_message_;
  std::string body_;
};

// A reply whose body does not have the shape its reader expects (not JSON, a member of the wrong
// kind); `kind` names the fault as log lines show it: "JSONDecodeError", "TypeError",
// "AttributeError", "IndexError".
class ReplyShapeError : public std::runtime_error {
 public:
  ReplyShapeError(std::string kind, const std::string& what)
      : std::runtime_error(what), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The short name of a failure for log lines: an ApiError's `type_name()`, a ReplyShapeError's
// kind, "ValueError" for an invalid argument, "OSError" for a system error, else "RuntimeError".
std::string kind_name(const std::exception& e);

namespace detail {

// "<service> error code: <status> - <type>: <message>", from an error answer's body (the
// Anthropic `error.type`/`error.message` shape, or the Google `error.status`/`error.message`
// shape, or the body's own text when it is neither), with every secret masked.
ApiError status_error(std::string_view service, long status, std::string_view body,
                      const std::vector<std::string>& secrets);

// Timeout or connection failure of a request that got no answer. `host` is named in the text;
// the transport's own description (which can quote ports and URLs) stays out of it.
ApiError transport_error(std::string_view service, bool timed_out, std::string_view host,
                         std::string_view transport_detail,
                         const std::vector<std::string>& secrets);

ApiError bad_response(std::string_view service, long status, std::string_view what,
                      std::string_view body, const std::vector<std::string>& secrets);

// The host part of a URL ("https://h:8080/p" -> "h").
std::string url_host(std::string_view url);

}  // namespace detail
}  // namespace zv::core::llm
