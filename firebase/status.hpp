// Failures of Firestore calls, named by their gRPC status so that callers can tell a lost race
// (FAILED_PRECONDITION), contention (ABORTED) or a rules denial (PERMISSION_DENIED) from a
// transient outage (UNAVAILABLE, DEADLINE_EXCEEDED, ...).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zv::firebase {

// The gRPC status codes, with gRPC's numbers.
enum class StatusCode {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

// "FAILED_PRECONDITION", "UNAVAILABLE", ...; "UNKNOWN" for numbers outside the list.
std::string_view status_name(StatusCode code);
StatusCode status_code_from_int(int code);

// A failed Firestore call. what() is "<STATUS_NAME>: <server message>".
class FirestoreError : public std::runtime_error {
 public:
  FirestoreError(StatusCode code, std::string message);
  StatusCode code() const { return code_; }
  std::string_view status() const { return status_name(code_); }
  // The server's message alone.
  const std::string& message() const { return message_; }

 private:
  StatusCode code_;
  std::string message_;
};

}  // namespace zv::firebase
