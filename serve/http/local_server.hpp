// A loopback HTTP server that hands every request to two functions of its owner: `screen`
// sees the request line and headers before any body is read (and may answer at once), `handle`
// sees the whole request. The server's own threads call both; an answer with an empty body
// and an error status (a malformed request, a body over the cap) gets {"error": <reason>}.
// Only functions cross into this library (it is opened on first use): the owner holds an
// opaque handle.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// An open file that an answer sends as its body: read in pieces as the client takes them,
// never whole. The descriptor is closed when the last answer holding it is done.
class AnswerFile {
 public:
  // Takes `fd` (open for reading) of a file of `size` bytes.
  AnswerFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~AnswerFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file's bytes instead of `body` (and `status` is its whole
  // answer's): a GET sends them as the client takes them, a HEAD only their size, and a Range
  // its bytes from the file's offset (206; 416 with the file's size when no range of it is in
  // the file). Only a file answer looks at a Range: every other answer is whole, and a Range the
  // server cannot use is ignored.
  std::shared_ptr<const AnswerFile> file;
};

using ScreenFn = std::function<std::optional<HttpAnswer>(const HttpAsk&)>;
using HandleFn = std::function<HttpAnswer(const HttpAsk&)>;
// Whether a request (by its method and target, as sent) goes to the express lane: answering
// threads of its own, which no request of the other lane holds up, however slow its client.
using ExpressFn = std::function<bool(const std::string& method, const std::string& target)>;
// The answer to a complete request that no answering thread can take soon (its lane is full, it
// waited `kFrontThreadWait` for a thread, or the file answers already hold every stream the
// server keeps). It sees the request's line and headers, not its body.
using BusyFn = std::function<HttpAnswer(const HttpAsk&)>;

// What a client must take of its answer in every stretch of the send bound.
inline constexpr std::size_t kSendProgress = 16u << 10;

// How long a complete request waits for an answering thread of its lane before it gets the
// owner's busy answer.
inline constexpr std::chrono::seconds kFrontThreadWait{5};

// Descriptors the server leaves to the rest of the process under its open-file limit: its held
// connections, its waiting requests and its answering threads' connections and files together
// take no more than the rest.
inline constexpr std::size_t kFrontReservedFds = 128;

// Request bytes the server holds at most, over every connection and waiting request together;
// a request that would take more is refused with 503.
inline constexpr std::size_t kFrontMaxBuffered = 64u << 20;

struct LocalServer;

// A server that is not yet bound; bodies over `max_body_bytes` are refused with 413, and a
// chunked body whose chunk sizes announce more with 400. A client that reads less than
// `kSendProgress` bytes of its answer in any stretch of the send bound (10 s) while the answer
// waits for it loses its connection: one that keeps reading gets the whole answer however
// slowly (whatever its buffers took at first), one that stops holds nothing past the bound. A
// file's body is sent by a thread of its own, so no reader holds an answering thread; `busy`
// (none: a 503 of the server's own) answers the requests no thread can take soon.
LocalServer* local_server_new(ScreenFn screen, HandleFn handle, std::size_t max_body_bytes,
                              ExpressFn express = nullptr, BusyFn busy = nullptr);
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
