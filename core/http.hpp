// Blocking HTTP client over libcurl. Call it from worker threads (`run_blocking`), never on
// the loop thread. Failures are values, and their messages never carry a secret.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::core {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the request body is streamed from this file instead of `body` (large uploads
  // never sit in memory whole). A file that cannot be opened fails the request (Other).
  std::filesystem::path body_file;
  // When set, the response body goes to the sink chunk by chunk, with the answer's status,
  // instead of into `response.body`; returning false aborts the transfer (error kind Other).
  std::function<bool(long status, std::string_view chunk)> body_sink;
  std::chrono::milliseconds timeout{30000};  // whole transfer
  std::chrono::milliseconds connect_timeout{10000};
  // When set, a transfer in which no byte moves either way for this long ends as a Timeout,
  // however long the whole transfer may take (checked about once a second).
  std::chrono::milliseconds idle_timeout{0};
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names as the server sent them
  std::string body;
  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

enum class HttpErrorKind { None, Timeout, Connect, Other };

struct HttpResult {
  std::optional<HttpResponse> response;  // present whenever the server answered (any status)
  HttpErrorKind error_kind = HttpErrorKind::None;
  std::string error;  // transport failure, secrets removed
  bool ok() const { return response && response->ok(); }
};

HttpResult http_request(const HttpRequest& req);

// The URL with the values of secret-looking query parameters (key, token, secret, ...)
// replaced by "***", for messages and logs.
std::string redact_url(std::string_view url);

// `text` with every occurrence of each secret replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// Percent-encodes everything but unreserved characters (RFC 3986), e.g. for one path segment.
std::string url_encode(std::string_view s);

}  // namespace zv::core
