// A loopback HTTP server that hands every request to two functions of its owner: `screen`
// sees the request line and headers before any body is read (and may answer at once), `handle`
// sees the whole request. The server's own threads call both; an answer with an empty body
// and an error status (a malformed request, a body over the cap) gets {"error": <reason>}.
// Only functions cross into this library (it is opened on first use): the owner holds an
// opaque handle.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::serve::http {

struct HttpAsk {
  std::string method;
  // The request target as sent (path and query), not decoded.
  std::string target;
  // Header names as sent; look them up with `header`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The first header of that name (case-insensitive), or none.
std::optional<std::string> header_of(const HttpAsk& ask, const std::string& name);

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using ScreenFn = std::function<std::optional<HttpAnswer>(const HttpAsk&)>;
using HandleFn = std::function<HttpAnswer(const HttpAsk&)>;
// Whether a request (by its method and target, as sent) goes to the express lane: answering
// threads of its own, which no request of the other lane holds up, however slow its client.
using ExpressFn = std::function<bool(const std::string& method, const std::string& target)>;

// Request bytes the server holds at most, over every connection and waiting request together;
// a request that would take more is refused with 503.
inline constexpr std::size_t kFrontMaxBuffered = 64u << 20;

struct LocalServer;

// A server that is not yet bound; bodies over `max_body_bytes` are refused with 413, and a
// chunked body whose chunk sizes announce more with 400. Each write of an answer that a client
// does not take within the server's write bound (10 s) cuts its connection.
LocalServer* local_server_new(ScreenFn screen, HandleFn handle, std::size_t max_body_bytes,
                              ExpressFn express = nullptr);
// Binds `host`:`port` (0: a port the OS picks) with SO_REUSEADDR only, so a second worker on
// the same port fails here. The bound port, or the OS error's text in `error`.
std::optional<int> local_server_bind(LocalServer* server, const std::string& host, int port,
                                     std::string& error);
// Serves on the calling thread until `local_server_stop`; false when it could not start.
bool local_server_listen(LocalServer* server);
// Ends `local_server_listen` (from any thread); the open connections are closed.
void local_server_stop(LocalServer* server);
// Frees a server that no thread serves on any more.
void local_server_free(LocalServer* server);

}  // namespace zv::serve::http
