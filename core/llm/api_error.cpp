/*
 * Turns failed API exchanges into ApiError values and classifies them. The detail functions build
 * one error each for an HTTP error status, a failed transport and an unreadable reply, passing
 * service text through redact with the caller's secrets; they return the error, and the caller
 * throws it. The stored kind and status then decide type_name and is_transport.
 */
#include "core/llm/api_error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/http.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::core::llm {

ApiError::ApiError(ApiErrorKind kind, const std::string& text, long status, std::string error_type,
                   std::string error_message, std::string body)
    : std::runtime_error(text),
      kind_(kind),
      status_(status),
      error_type_(std::move(error_type)),
      error_message_(std::move(error_message)),
      body_(std::move(body)) {}

// The kind decides first; only a Status error goes on to the table of codes.
std::string ApiError::type_name() const {
  switch (kind_) {
    case ApiErrorKind::Timeout: return "APITimeoutError";
    case ApiErrorKind::Connection: return "APIConnectionError";
    case ApiErrorKind::BadResponse: return "APIResponseValidationError";
    case ApiErrorKind::Status: break;
  }
  // Codes without a row split at 500: 529 gives InternalServerError, 418 gives APIStatusError.
  switch (status_) {
    case 400: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 409: return "ConflictError";
    case 413: return "RequestTooLargeError";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    default: return status_ >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

// The pointer casts yield null on a mismatch, so each test falls through to the next. Types
// derived from std::system_error, such as filesystem errors, also report OSError.
std::string kind_name(const std::exception& e) {
  if (auto* api = dynamic_cast<const ApiError*>(&e)) return api->type_name();
  if (auto* shape = dynamic_cast<const ReplyShapeError*>(&e)) return shape->kind();
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  return "RuntimeError";
}

// A Timeout gives false, as do statuses below 500 other than 429.
bool ApiError::is_transport() const {
  return kind_ == ApiErrorKind::Connection ||
         (kind_ == ApiErrorKind::Status && (status_ == 429 || status_ >= 500));
}

namespace detail {

namespace {

// Runs of whitespace become one blank; at most `max_chars` code points are kept.
std::string one_line(std::string_view text, size_t max_chars) {
  std::string out;
  for (const auto& word : split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  // Cut after collapsing, so dropped whitespace does not use up the limit.
  return cut_chars(out, max_chars);
}

}  // namespace

ApiError status_error(std::string_view service, long status, std::string_view body,
                      const std::vector<std::string>& secrets) {
  // Both stay empty when the body is not a JSON object or has no usable error member; the body
  // itself then supplies the text. An error given as a plain string fills only the message.
  std::string type, message;
  if (auto parsed = parse_record(body); parsed && parsed->is_object()) {
    auto err = parsed->find("error");
    if (err != parsed->end() && err->is_object()) {
      type = text_at(*err, "type");
      // Some replies name the error class under "status" instead of "type".
      if (type.empty()) type = text_at(*err, "status");
      message = text_at(*err, "message");
    } else if (err != parsed->end() && err->is_string()) {
      message = err->get<std::string>();
    }
  }
  type = redact(one_line(type, 80), secrets);
  message = redact(one_line(message, 500), secrets);
  // The tail is "type: message", or whichever of the two exists, or the start of the body. A 502
  // with the plain body "Bad gateway" ends in "error code: 502 - Bad gateway".
  std::string tail;
  if (!type.empty() && !message.empty()) {
    tail = type + ": " + message;
  } else if (!type.empty() || !message.empty()) {
    tail = type.empty() ? message : type;
  } else {
    tail = redact(one_line(body, 200), secrets);
    if (tail.empty()) tail = "(no error body)";
  }
  std::string text = fmt::format("{} error code: {} - {}", service, status, tail);
  return ApiError(ApiErrorKind::Status, text, status, type, message,
                  redact(std::string(body), secrets));
}

ApiError transport_error(std::string_view service, bool timed_out, std::string_view host,
                         std::string_view transport_detail,
                         const std::vector<std::string>& secrets) {
  // The detail is kept as error_message only; the visible text names just the service and host.
  // Status is 0 because no HTTP answer is involved.
  std::string detail = redact(std::string(transport_detail), secrets);
  if (timed_out) {
    return ApiError(ApiErrorKind::Timeout, fmt::format("{} request timed out ({})", service, host),
                    0, {}, detail);
  }
  return ApiError(ApiErrorKind::Connection,
                  fmt::format("{} connection error: could not reach {}", service, host), 0, {},
                  detail);
}

ApiError bad_response(std::string_view service, long status, std::string_view what,
                      std::string_view body, const std::vector<std::string>& secrets) {
  std::string text =
      redact(fmt::format("{} sent a response we could not read: {}", service, what), secrets);
  // The bare reason is stored apart from the full sentence, so a caller can build the error anew
  // from it.
  return ApiError(ApiErrorKind::BadResponse, text, status, {}, std::string(what),
                  redact(std::string(body), secrets));
}

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons itself, so it ends at its closing bracket, which is
  // kept.
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace detail
}  // namespace zv::core::llm
