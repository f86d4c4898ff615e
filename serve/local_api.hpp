// The worker's local HTTP API: the run folders under `queues` (list, read, documents, audio),
// the run commands (start, stop, pause, resume, feedback, context, configuration, delete) and
// the worker's queue and health, for the web app in a browser on this machine and for local
// tools. It listens on 127.0.0.1 only and answers only requests addressed to
// 127.0.0.1:<port> or localhost:<port> (a page that rebinds its own host name to this machine
// sends that name) and coming from no web page or from the web app's origin (a cross-site form
// needs no preflight, so cross-origin headers alone would not stop it).
//
// The server's threads only parse and answer: each route's work runs on the process's event
// loop, and a thread waits at most `kApiLoopReplyBound` for it to begin (then 503, and the work
// is dropped), so any answer of the health route shows that the loop runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zv::serve {

namespace http {
struct LocalServer;
}

// The largest request body the API reads (413 above it).
inline constexpr std::size_t kApiMaxBodyBytes = 1 << 20;
// How long a request waits for its route's work to begin on the loop before it gets 503.
inline constexpr std::chrono::seconds kApiLoopReplyBound{30};

// The web app's origin: scheme, host and port of its base address (the port left out when it
// is the scheme's default), lower-cased; empty when the setting is unset or no URL.
std::string web_app_origin();

class LocalApi {
 public:
  // Not bound yet; `port` 0 lets the OS pick one (tests).
  explicit LocalApi(int port);
  // Stops serving; the thread that ran `serve` must have returned before the object goes.
  ~LocalApi();
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // Binds 127.0.0.1:<port>. Empty when bound; otherwise the OS error's text (another worker
  // on the port: "Address already in use").
  std::string bind();
  // The bound port.
  int port() const { return port_; }
  // Serves on the calling thread until `stop`; false when it could not start.
  bool serve();
  // Ends `serve` (from any thread).
  void stop();

 private:
  http::LocalServer* server_;
  int port_;
  std::string origin_;
};

}  // namespace zv::serve
