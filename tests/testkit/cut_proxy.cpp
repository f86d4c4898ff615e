/*
 * Relays loopback TCP connections to a target with one accepting thread and one pumping thread per
 * connection. The acceptor pairs each client socket with a new socket to the target, stores the
 * pair under the mutex and hands it to its own pump. Cutting only shuts sockets down, which wakes
 * the pumps; descriptors of stored pairs are closed in the destructor, after the threads are
 * joined.
 */
#include "testkit/cut_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zv::testkit {

// The pump and `cut` may both end a pair, so the atomic exchange lets just the first one shut it
// down. Shutdown leaves both descriptor numbers reserved, so a pump still polling them cannot meet
// an unrelated, reused descriptor.
struct CutProxy::Pair {
  int a = -1, b = -1;  // the client's side, the target's side
  std::atomic<bool> closed{false};
  void close_both() {
    if (closed.exchange(true)) return;
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }
};

namespace {

sockaddr_in loopback(const std::string& host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + host);
  return sa;
}

}  // namespace

CutProxy::CutProxy(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + target);
  host_ = target.substr(0, colon);
  // `inet_pton` in `loopback` takes numeric addresses only, so this name has to be replaced first.
  if (host_ == "localhost") host_ = "127.0.0.1";
  port_ = std::stoi(target.substr(colon + 1));
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port, which `getsockname` reads back below for `address`.
  sockaddr_in sa = loopback("127.0.0.1", 0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("the proxy could not listen");
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  own_port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CutProxy::~CutProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined first because it alone adds to `threads_` and `pairs_`; after that both
  // can be walked without the lock. `cut` then wakes the pumps so that their joins return.
  acceptor_.join();
  cut();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  for (auto& p : pairs_) {
    ::close(p->a);
    ::close(p->b);
  }
}

std::string CutProxy::address() const { return "127.0.0.1:" + std::to_string(own_port_); }

void CutProxy::cut() {
  cut_ = true;
  std::lock_guard lock(mu_);
  for (auto& p : pairs_) p->close_both();
}

void CutProxy::mend() { cut_ = false; }

void CutProxy::accept_loop() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at `stopping_` again even when no client comes.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const int a = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) continue;
    ++accepted_;
    if (cut_ || stopping_) {
      ::close(a);  // refused while cut
      continue;
    }
    const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(host_, port_);
    if (::connect(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(a);
      ::close(b);
      continue;
    }
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto p = std::make_shared<Pair>();
    p->a = a;
    p->b = b;
    std::lock_guard lock(mu_);
    pairs_.push_back(p);
    threads_.emplace_back([this, p] { pump(p); });
  }
}

void CutProxy::pump(std::shared_ptr<Pair> p) {
  char buf[16384];
  pollfd fds[2] = {{p->a, POLLIN, 0}, {p->b, POLLIN, 0}};
  while (!p->closed) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read too: the read then reports the end or the error, and the pair
      // is closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        p->close_both();
        return;
      }
      const int to = i == 0 ? p->b : p->a;
      // `send` may take only part of the data: if it takes 10000 of 16384 bytes, the next round
      // sends the other 6384. MSG_NOSIGNAL turns a gone peer into an error return instead of a
      // SIGPIPE that would end the test program.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          p->close_both();
          return;
        }
        off += w;
      }
    }
  }
}

}  // namespace zv::testkit
