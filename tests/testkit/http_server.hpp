// A loopback HTTP server for tests: model-API peers, the web app's server, fixture sites.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "core/http.hpp"

namespace zv::testkit {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register routes before `start`.
  httplib::Server& server() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on its own thread until destruction.
  void start();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// For a relay in front of a real peer: sends `fwd` on and answers `res` with the status and
// body that came back, as JSON (502 with the error text when no answer came).
void answer_with_forwarded(const core::HttpRequest& fwd, httplib::Response& res);

}  // namespace zv::testkit
