/*
 * Maps gRPC status numbers to StatusCode values and those to their names, and builds
 * FirestoreError, whose what() text opens with the name.
 */
#include "firebase/status.hpp"

namespace zv::firebase {

std::string_view status_name(StatusCode code) {
  switch (code) {
    case StatusCode::OK: return "OK";
    case StatusCode::CANCELLED: return "CANCELLED";
    case StatusCode::UNKNOWN: return "UNKNOWN";
    case StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case StatusCode::NOT_FOUND: return "NOT_FOUND";
    case StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case StatusCode::ABORTED: return "ABORTED";
    case StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case StatusCode::INTERNAL: return "INTERNAL";
    case StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case StatusCode::DATA_LOSS: return "DATA_LOSS";
    case StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
  }
  // Reached only by a value cast from a number outside the enum, since each enumerator returns
  // above.
  return "UNKNOWN";
}

StatusCode status_code_from_int(int code) {
  // Must precede the cast: the enumerators run from 0 to 16 without gaps, so 16 gives
  // UNAUTHENTICATED while 17 and -1 give UNKNOWN.
  if (code < 0 || code > 16) return StatusCode::UNKNOWN;
  return static_cast<StatusCode>(code);
}

// The base is built first, so the message is copied into what() before it is moved into message_.
FirestoreError::FirestoreError(StatusCode code, std::string message)
    : std::runtime_error(std::string(status_name(code)) + ": " + message),
      code_(code),
      message_(std::move(message)) {}

}  // namespace zv::firebase
