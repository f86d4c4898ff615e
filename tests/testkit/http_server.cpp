/*
 * Runs an httplib server on a background thread of the test process, and relays a request's
 * outcome into a server's response.
 */
#include "testkit/http_server.hpp"

#include <chrono>
#include <stdexcept>

namespace zv::testkit {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::~LoopbackServer() {
  // Stopping makes the listen call return; without it the join below would block forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void answer_with_forwarded(const core::HttpRequest& fwd, httplib::Response& res) {
  auto r = core::http_request(fwd);
  // A peer's own error status, say 404, passes through unchanged.
  res.status = r.response ? static_cast<int>(r.response->status) : 502;
  res.set_content(r.response ? r.response->body : r.error, "application/json");
}

}  // namespace zv::testkit
