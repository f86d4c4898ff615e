// The worker's local API served for real on a loopback port, its routes run by the process's
// loop on a thread of its own, and clients that talk to it: libcurl (`core::http_request`) and
// a raw socket for what libcurl will not send (a request without a Host header, a ".." segment
// left as it is, garbage). `queues` is the test's own (under its HOME).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/commands.hpp"
#include "control/controls.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/state.hpp"
#include "outside/auth.hpp"
#include "serve/enqueue.hpp"
#include "serve/job_queue.hpp"
#include "serve/local_api.hpp"
#include "serve/pending_snapshot.hpp"
#include "testkit/testkit.hpp"

namespace zv::serve::test {

namespace fs = std::filesystem;

inline constexpr const char* kWebApp = "http://webapp.test:5173";

struct Answer {
  long status = 0;
  Record body;  // null when the body is not JSON
  std::string raw;
  core::Headers headers;
  std::string header(const std::string& name) const {
    core::HttpResponse r;
    r.headers = headers;
    return r.header(name);
  }
};

class LocalApiHarness {
 public:
  // Serves the API on a port the OS picks, with the loop running on its own thread.
  void start_api() {
    guard_.emplace(asio::make_work_guard(core::loop()));
    loop_thread_ = std::thread([] { core::run_loop(); });
    api_ = std::make_unique<LocalApi>(0);
    ASSERT_EQ(api_->bind(), "");
    serve_thread_ = std::thread([this] { api_->serve(); });
  }
  void stop_api() {
    if (api_) api_->stop();
    if (serve_thread_.joinable()) serve_thread_.join();
    api_.reset();
    guard_.reset();
    core::loop().stop();
    if (loop_thread_.joinable()) loop_thread_.join();
  }
  int port() const { return api_->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  Answer call(const std::string& method, const std::string& path,
              const std::optional<std::string>& body = std::nullopt, core::Headers headers = {}) {
    core::HttpRequest req;
    req.method = method;
    req.url = base() + path;
    req.headers = std::move(headers);
    if (body) req.body = *body;
    req.timeout = std::chrono::milliseconds(40000);
    auto res = core::http_request(req);
    Answer a;
    if (!res.response) {
      ADD_FAILURE() << method << " " << path << ": " << res.error;
      return a;
    }
    a.status = res.response->status;
    a.raw = res.response->body;
    a.headers = res.response->headers;
    a.body = core::parse_record(a.raw).value_or(Record());
    return a;
  }
  Answer json(const std::string& method, const std::string& path, const Record& body) {
    return call(method, path, core::dumps_compact(body), {{"Content-Type", "application/json"}});
  }

  // Sends `bytes` as they are and gives the status of the answer (0 when none came).
  int raw_status(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return 0;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // Runs `fn` on the loop thread and gives its result.
  template <class F>
  auto on_loop(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(fn));
    auto fut = task.get_future();
    core::post_to_loop([&task] { task(); });
    return fut.get();
  }

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread loop_thread_, serve_thread_;
  std::unique_ptr<LocalApi> api_;
};

// Every file and folder under `root` with its content ("/" for a folder), to compare.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "/" : core::read_file(it->path()).value_or("?");
  }
  return out;
}

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  core::write_file_in_place(p, text);
}

// The members of `want` are in `got` with the same values.
inline ::testing::AssertionResult has_members(const Record& got, const Record& want) {
  if (!got.is_object()) return ::testing::AssertionFailure() << "not an object: " << got.dump();
  for (const auto& [k, v] : want.items()) {
    auto it = got.find(k);
    if (it == got.end() || *it != v)
      return ::testing::AssertionFailure() << k << ": want " << v.dump() << " in " << got.dump();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zv::serve::test
