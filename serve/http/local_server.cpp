#include "serve/http/local_server.hpp"

#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::serve::http {

std::optional<std::string> header_of(const HttpAsk& ask, const std::string& name) {
  for (const auto& [k, v] : ask.headers)
    if (k.size() == name.size() && ::strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
  return std::nullopt;
}

namespace {

const char* reason_of(int status) {
  switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 411: return "length required";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 415: return "unsupported media type";
    case 416: return "range not satisfiable";
    case 417: return "expectation failed";
    case 431: return "request headers too large";
    case 500: return "internal server error";
    case 501: return "not implemented";
    case 503: return "service unavailable";
    default: return "request failed";
  }
}

HttpAsk ask_of(const httplib::Request& req, bool with_body) {
  HttpAsk ask;
  ask.method = req.method;
  ask.target = req.target;
  for (const auto& [k, v] : req.headers) ask.headers.emplace_back(k, v);
  if (with_body) ask.body = req.body;
  return ask;
}

void put(const HttpAnswer& a, httplib::Response& res) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(a.body, a.content_type);
}

using SteadyClock = std::chrono::steady_clock;

// How long a connection may take to send its request (line, headers and a small body) before it
// is closed; it holds no thread meanwhile.
constexpr auto kRequestWait = std::chrono::seconds(10);
// Read and write bounds of a thread that answers a request.
constexpr int kReadTimeoutMs = 10'000;
constexpr int kWriteTimeoutMs = 10'000;
// Bytes of request head the front keeps per connection; a longer head goes to the library, which
// refuses it.
constexpr std::size_t kMaxHead = 64 * 1024;
// A body up to this size is read by the front too; a larger one by the answering thread.
constexpr std::size_t kFrontBody = 64 * 1024;
// Connections the front holds at most; past it the oldest is closed.
constexpr std::size_t kMaxWaiting = 1024;

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

// The request bytes the front has read already, then the socket.
class FrontStream : public httplib::Stream {
 public:
  FrontStream(int fd, std::string head) : fd_(fd), head_(std::move(head)) {}
  bool is_readable() const override { return at_ < head_.size() || wait_fd(fd_, POLLIN, kReadTimeoutMs); }
  bool is_writable() const override { return wait_fd(fd_, POLLOUT, kWriteTimeoutMs); }
  ssize_t read(char* ptr, size_t size) override {
    if (at_ < head_.size()) {
      const size_t n = std::min(size, head_.size() - at_);
      std::memcpy(ptr, head_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_fd(fd_, POLLIN, kReadTimeoutMs)) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  int fd_;
  std::string head_;
  size_t at_ = 0;
};

// Whether `head` holds a whole request for the front: the line and the headers, and a body the
// front reads itself (a small one with its Content-Length). A head that asks for 100-continue,
// sends its body in chunks or is too long goes to a thread as it is.
bool request_in(const std::string& head) {
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return head.size() >= kMaxHead;
  std::string lower = head.substr(0, end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("\r\nexpect:") != std::string::npos || lower.find("\r\ntransfer-encoding:") != std::string::npos)
    return true;
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  size_t length = 0;
  try {
    length = std::stoul(lower.substr(at + 17, lower.find("\r\n", at + 2) - at - 17));
  } catch (const std::exception&) {
    return true;
  }
  return length > kFrontBody || head.size() >= end + 4 + length;
}

// The library's request handling behind a front of our own. The accepting thread holds every
// connection, off the answering threads, until its request is in; one of the threads then reads
// the rest, answers and closes it (one request a connection). So idle or half-sent connections,
// however many, take no thread from a request that is complete.
class FrontServer : public httplib::Server {
 public:
  FrontServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_ = fds[0];
      wake_w_ = fds[1];
    }
  }
  ~FrontServer() override {
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
  }

  // Serves the bound socket on the calling thread until `end`; false when nothing is bound or the
  // listening socket failed.
  bool serve() {
    const int listener = svr_sock_;
    if (listener < 0 || wake_r_ < 0) return false;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    const unsigned cores = std::thread::hardware_concurrency();
    const size_t threads = std::max<size_t>(8, cores > 1 ? cores - 1 : 1);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i) pool.emplace_back([this] { answer_loop(); });
    const bool ok = front_loop(listener);
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    ready_cv_.notify_all();
    for (auto& t : pool) t.join();
    for (auto& [fd, head] : ready_) ::close(fd);
    ready_.clear();
    ::close(listener);
    svr_sock_ = -1;
    return ok;
  }
  void end() {
    ended_ = true;
    if (wake_w_ >= 0) (void)!::write(wake_w_, "x", 1);
  }

 private:
  struct Waiting {
    int fd;
    std::string head;
    SteadyClock::time_point deadline;
  };

  // False when the listening socket failed.
  bool front_loop(int listener) {
    std::deque<Waiting> waiting;
    std::vector<pollfd> fds;
    bool failed = false;
    while (!ended_ && !failed) {
      fds.clear();
      fds.push_back({wake_r_, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (const Waiting& w : waiting) fds.push_back({w.fd, POLLIN, 0});
      int timeout_ms = 1000;
      const auto now = SteadyClock::now();
      for (const Waiting& w : waiting)
        timeout_ms = std::min<int>(
            timeout_ms, static_cast<int>(std::max<long long>(
                            0, std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1)));
      const int n = ::poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno != EINTR) break;
      if (ended_) break;
      // What each waiting connection sent; a complete request goes to a thread.
      std::deque<Waiting> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        const short ev = n > 0 ? fds[i + 2].revents : 0;
        bool drop = false, ready = false;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16 * 1024];
          const ssize_t got = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) {
            w.head.append(buf, static_cast<size_t>(got));
            ready = request_in(w.head);
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop = true;
          }
        }
        if (!ready && !drop && SteadyClock::now() >= w.deadline) drop = true;
        if (drop) {
          ::close(w.fd);
        } else if (ready) {
          hand_over(w.fd, std::move(w.head));
        } else {
          still.push_back(std::move(w));
        }
      }
      waiting = std::move(still);
      if (n > 0 && (fds[1].revents & (POLLERR | POLLNVAL))) failed = true;
      if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) {
            const int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED && err != EMFILE &&
                err != ENFILE && err != ENOBUFS && err != ENOMEM && err != EPROTO)
              failed = true;
            break;
          }
          if (waiting.size() >= kMaxWaiting) {
            ::close(waiting.front().fd);
            waiting.pop_front();
          }
          waiting.push_back({fd, std::string(), SteadyClock::now() + kRequestWait});
        }
      }
    }
    for (const Waiting& w : waiting) ::close(w.fd);
    return !failed;
  }

  void hand_over(int fd, std::string head) {
    {
      std::lock_guard lock(mu_);
      ready_.emplace_back(fd, std::move(head));
    }
    ready_cv_.notify_one();
  }

  void answer_loop() {
    for (;;) {
      std::pair<int, std::string> next;
      {
        std::unique_lock lock(mu_);
        ready_cv_.wait(lock, [this] { return ending_ || !ready_.empty(); });
        if (ending_) return;
        next = std::move(ready_.front());
        ready_.pop_front();
      }
      FrontStream strm(next.first, std::move(next.second));
      bool closed = false;
      try {
        process_request(strm, true, closed, nullptr);
      } catch (...) {
      }
      ::shutdown(next.first, SHUT_WR);
      ::close(next.first);
    }
  }

  int wake_r_ = -1, wake_w_ = -1;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<std::pair<int, std::string>> ready_;
  bool ending_ = false;
};

}  // namespace

struct LocalServer {
  FrontServer svr;
  ScreenFn screen;
  HandleFn handle;
  std::atomic<int> bound_fd{-1};
  // 0: not serving yet, 1: inside listen, 2: listen has returned.
  std::atomic<int> phase{0};
  std::atomic<bool> stopped{false};
  bool listened = false;
};

LocalServer* local_server_new(ScreenFn screen, HandleFn handle, std::size_t max_body_bytes) {
  auto* s = new LocalServer;
  s->screen = std::move(screen);
  s->handle = std::move(handle);
  s->svr.set_payload_max_length(max_body_bytes);
  // The library's default also sets SO_REUSEPORT, which lets a second process bind the same
  // port and share it. Only SO_REUSEADDR: a port still in TIME_WAIT can be taken again, a port
  // another process listens on cannot.
  s->svr.set_socket_options([s](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    s->bound_fd = sock;
  });
  s->svr.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    std::optional<HttpAnswer> early;
    try {
      early = s->screen(ask_of(req, false));
    } catch (const std::exception& e) {
      early = HttpAnswer{500, "application/json", nlohmann::json{{"error", e.what()}}.dump(), {}};
    }
    if (!early) return httplib::Server::HandlerResponse::Unhandled;
    put(*early, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serve = [s](const httplib::Request& req, httplib::Response& res) {
    try {
      put(s->handle(ask_of(req, true)), res);
    } catch (const std::exception& e) {
      put(HttpAnswer{500, "application/json", nlohmann::json{{"error", e.what()}}.dump(), {}}, res);
    }
  };
  s->svr.Get(".*", serve);
  s->svr.Post(".*", serve);
  s->svr.Put(".*", serve);
  s->svr.Patch(".*", serve);
  s->svr.Delete(".*", serve);
  s->svr.Options(".*", serve);
  // The library's own refusals (a malformed request line, a body over the cap) come with an
  // empty body: they get the API's error form.
  s->svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_content(nlohmann::json{{"error", reason_of(res.status)}}.dump(), "application/json");
  });
  return s;
}

std::optional<int> local_server_bind(LocalServer* s, const std::string& host, int port,
                                     std::string& error) {
  errno = 0;
  int got = -1;
  if (port == 0) {
    got = s->svr.bind_to_any_port(host);
  } else if (s->svr.bind_to_port(host, port)) {
    got = port;
  }
  if (got > 0) return got;
  const int err = errno;
  error = err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind");
  s->bound_fd = -1;
  return std::nullopt;
}

bool local_server_listen(LocalServer* s) {
  int expected = 0;
  if (!s->phase.compare_exchange_strong(expected, 1)) return false;
  s->listened = true;
  bool ok = false;
  if (!s->stopped) ok = s->svr.serve();
  s->phase = 2;
  return ok;
}

void local_server_stop(LocalServer* s) {
  s->stopped = true;
  s->svr.end();
}

void local_server_free(LocalServer* s) {
  if (!s) return;
  // A socket bound but never served stays open in the library: close it here.
  if (!s->listened && s->bound_fd >= 0) ::close(s->bound_fd);
  delete s;
}

}  // namespace zv::serve::http
