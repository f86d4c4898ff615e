// The Messages API as the plug-in calls it: one create-message exchange over the host's HTTP
// client, and the errors it fails with, named as the program's other model clients name them.
// Connection failures, rate limits (429) and server errors (5xx) are transport errors.
#pragma once

#include <stdexcept>
#include <string>

#include "plugins/vision/records.hpp"

namespace zv::vision {

class ApiError : public std::runtime_error {
 public:
  enum class Kind { Status, Timeout, Connection, BadResponse };
  ApiError(Kind kind, const std::string& text, long status = 0)
      : std::runtime_error(text), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  long status() const { return status_; }
  // "RateLimitError", "InternalServerError", "APIConnectionError", "AuthenticationError", ...
  std::string type_name() const;
  bool is_transport() const;

 private:
  Kind kind_;
  long status_;
};

// Where requests go: ANTHROPIC_BASE_URL (trailing "/" dropped) and ANTHROPIC_API_VERSION, read
// when a client is built, with the service's defaults.
struct Endpoint {
  std::string base_url;
  std::string api_version;
};
Endpoint endpoint_from_env();

// POST {base}/v1/messages with `body`; the decoded answer object. Blocking (a worker thread's
// call); throws ApiError. `timeout_s` bounds the exchange on the host's side.
Record create_message(plugin::HttpRequestFn http, const Endpoint& endpoint, const std::string& key,
                      const Record& body, double timeout_s);

}  // namespace zv::vision
