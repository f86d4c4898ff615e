#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/loop.hpp"
#include "testkit/http_server.hpp"
#include "testkit/testkit.hpp"

using namespace std::chrono_literals;
using zv::core::HttpErrorKind;
using zv::core::HttpRequest;

TEST(Http, RequestCarriesMethodHeadersBodyAndReadsTheAnswer) {
  zv::testkit::LoopbackServer peer;
  std::string seen_body, seen_key, seen_method;
  peer.server().Post("/v1/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_key = req.get_header_value("x-api-key");
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  peer.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  peer.start();

  HttpRequest req;
  req.method = "POST";
  req.url = peer.url() + "/v1/echo";
  req.headers = {{"x-api-key", "sk-secret-1234"}, {"Content-Type", "application/json"}};
  req.body = std::string(3 << 20, 'b');
  auto r = zv::core::http_request(req);
  ASSERT_TRUE(r.response) << r.error;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 201);
  EXPECT_EQ(r.response->header("x-reply"), "yes");
  EXPECT_EQ(r.response->body, "{\"ok\":true}");
  EXPECT_EQ(seen_body.size(), size_t(3 << 20));
  EXPECT_EQ(seen_key, "sk-secret-1234");

  auto missing = zv::core::http_request({.url = peer.url() + "/missing"});
  ASSERT_TRUE(missing.response);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.response->status, 404);
}

TEST(Http, RequestsToThisMachineTakeNoProxy) {
  zv::testkit::LoopbackServer peer;
  peer.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("up", "text/plain");
  });
  peer.start();
  // A proxy that refuses every connection: a request sent through it fails.
  for (const char* name : {"http_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    zv::testkit::ScopedEnv proxy(name, "http://127.0.0.1:9");
    zv::testkit::ScopedEnv no_proxy("no_proxy", std::nullopt);
    zv::testkit::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    auto r = zv::core::http_request({.url = peer.url() + "/health"});
    ASSERT_TRUE(r.response) << r.error;
    EXPECT_EQ(r.response->body, "up");
  }
}

TEST(Http, FailuresAreKindsWhoseTextHoldsNoSecret) {
  zv::testkit::LoopbackServer peer;
  peer.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  peer.start();

  HttpRequest slow{.url = peer.url() + "/slow?key=AIzaSECRETVALUE&alt=json",
                   .headers = {{"Authorization", "Bearer tok-SECRET-XYZ"}},
                   .timeout = 200ms};
  auto r = zv::core::http_request(slow);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error_kind, HttpErrorKind::Timeout);
  EXPECT_EQ(r.error.find("AIzaSECRETVALUE"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("tok-SECRET-XYZ"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("alt=json"), std::string::npos) << r.error;

  auto refused = zv::core::http_request({.url = "http://127.0.0.1:1/x", .connect_timeout = 2000ms});
  EXPECT_EQ(refused.error_kind, HttpErrorKind::Connect);
}

TEST(Http, RedactionAndEncoding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h/p?key=abc&x=1", "https://h/p?key=***&x=1"},
      {"https://h/p?id_token=t&refresh_token=r", "https://h/p?id_token=***&refresh_token=***"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?flag", "https://h/p?flag"},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::core::redact_url(c.in), c.want);
  EXPECT_EQ(zv::core::redact("token sk-ant-123 here", {"sk-ant-123"}), "token *** here");
  EXPECT_EQ(zv::core::url_encode("dev/1 é?"), "dev%2F1%20%C3%A9%3F");
}

TEST(Http, BodiesStreamFromAFileAndIntoASink) {
  zv::testkit::LoopbackServer peer;
  std::string seen;
  peer.server().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.body;
    res.set_content(std::string(1 << 20, 'r'), "application/octet-stream");
  });
  peer.server().Get("/err", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  peer.start();
  zv::testkit::TempDir dir;
  std::string data(2 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  zv::core::write_file_atomic(dir.path() / "in.bin", data);

  std::string got;
  long status_seen = 0;
  auto r = zv::core::http_request({.method = "POST",
                                   .url = peer.url() + "/up",
                                   .headers = {{"Content-Type", "application/octet-stream"}},
                                   .body = "ignored when a file is given",
                                   .body_file = dir.path() / "in.bin",
                                   .body_sink = [&](long status, std::string_view chunk) {
                                     status_seen = status;
                                     got.append(chunk);
                                     return true;
                                   }});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(seen == data);
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(got.size(), size_t(1 << 20));
  EXPECT_TRUE(r.response->body.empty());  // it went to the sink

  // The sink learns the status, so an error answer can be told from the content.
  long err_status = 0;
  auto e = zv::core::http_request(
      {.url = peer.url() + "/err", .body_sink = [&](long status, std::string_view) {
         err_status = status;
         return true;
       }});
  ASSERT_TRUE(e.response);
  EXPECT_EQ(e.response->status, 503);
  EXPECT_EQ(err_status, 503);

  // A sink that refuses stops the transfer; a body file that is missing fails before sending.
  auto refused = zv::core::http_request(
      {.method = "POST", .url = peer.url() + "/up", .body_sink = [](long, std::string_view) {
         return false;
       }});
  EXPECT_FALSE(refused.response);
  EXPECT_EQ(refused.error_kind, HttpErrorKind::Other);
  EXPECT_NE(refused.error.find("could not be stored"), std::string::npos) << refused.error;
  seen = "untouched";
  auto missing = zv::core::http_request(
      {.method = "POST", .url = peer.url() + "/up", .body_file = dir.path() / "nope"});
  EXPECT_FALSE(missing.response);
  EXPECT_EQ(missing.error_kind, HttpErrorKind::Other);
  EXPECT_EQ(seen, "untouched");  // nothing reached the server
}

namespace {

// A peer that takes every connection, reads what comes and never answers: each request to
// it is held until the client gives up. Counts the connections and those the client closed.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("silent peer: no listening socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_)
      if (c >= 0) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held"; }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

 private:
  void serve() {
    char buf[4096];
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back(c);
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ::close(fds[i].fd);
          std::erase(conns_, fds[i].fd);
          ++closed_;
        }
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> conns_;  // the serving thread's own
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_{0};
};

asio::awaitable<void> held_fetch(std::string url) {
  auto job = [url] {
    HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::minutes(10);  // a model call's bound
    return zv::core::http_request(req);
  };
  (void)co_await zv::core::run_blocking_abandonable(std::move(job));
}

asio::awaitable<void> quick_job(std::shared_ptr<std::atomic<bool>> ran, bool abandonable) {
  auto job = [ran] { *ran = true; };
  if (abandonable) {
    co_await zv::core::run_blocking_abandonable(std::move(job));
  } else {
    co_await zv::core::run_blocking(std::move(job));
  }
}

// Runs `ctx` until `pred` holds or `limit` passes.
bool run_until(asio::io_context& ctx, const std::function<bool()>& pred,
               std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ctx.restart();
    ctx.run_for(10ms);
  }
  return true;
}

}  // namespace

TEST(Http, AbandonedTransfersEndAndStarveNoOtherBlockingJob) {
  SilentPeer peer;
  asio::io_context ctx;
  // More held calls than either pool has threads.
  const int held_calls = 2 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  std::vector<zv::core::Task> held;
  for (int i = 0; i < held_calls; ++i)
    held.push_back(zv::core::Task::start(ctx.get_executor(), held_fetch(peer.url())));
  ASSERT_TRUE(run_until(ctx, [&] { return peer.accepted() >= 4; }, 30s));
  for (auto& t : held) t.cancel();
  ASSERT_TRUE(run_until(
      ctx, [&] { return std::all_of(held.begin(), held.end(), [](auto& t) { return t.done(); }); },
      30s));
  for (auto& t : held) EXPECT_TRUE(t.cancelled());

  // Ordinary blocking work does not queue behind the abandoned calls.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto quick = zv::core::Task::start(ctx.get_executor(), quick_job(ran, false));
  EXPECT_TRUE(run_until(ctx, [&] { return quick.done(); }, 10s)) << "the blocking pool is held";
  EXPECT_TRUE(*ran);
  // Each transfer under way ended with its abandonment, and the calls not yet started never
  // started: the abandonable pool is free again too.
  EXPECT_TRUE(run_until(ctx, [&] { return peer.closed() == peer.accepted(); }, 20s))
      << peer.closed() << " of " << peer.accepted() << " held connections closed";
  EXPECT_LT(peer.accepted(), held_calls);
  auto again = std::make_shared<std::atomic<bool>>(false);
  auto next = zv::core::Task::start(ctx.get_executor(), quick_job(again, true));
  EXPECT_TRUE(run_until(ctx, [&] { return next.done(); }, 10s));
  EXPECT_TRUE(*again);
}
