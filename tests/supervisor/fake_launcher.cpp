// Stands in for the launcher in the supervisor tests; installed under the launcher's file name
// in a temporary folder. It takes the program's own flags (--serve, --daemon-loop,
// --port N) and these test switches:
//   --ignore-term        ignores SIGTERM
//   --listen             listens on 127.0.0.1 (port N of --port, else a free one) and answers
//                        GET /api/health with --health-status S (200) or never (--health-hang)
//   --connect P          opens a connection to 127.0.0.1:P and keeps it
//   --ready FILE         writes FILE (the listening port, or "ok") once all of this is set up
// It ends by itself after a minute, so nothing outlives a failed test for long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) std::exit(2);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

void serve_health(int lfd, int status, bool hang) {
  while (true) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    if (hang) continue;  // the connection stays open and unanswered
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string body = "{\"status\":\"ok\"}";
    std::string resp = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: application/json" +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    ssize_t w = ::write(c, resp.data(), resp.size());
    (void)w;
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(60);
  int port = 0, connect_port = 0, status = 200;
  bool listen = false, hang = false;
  std::string ready;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--ignore-term") ::signal(SIGTERM, SIG_IGN);
    if (a == "--port") port = std::atoi(next().c_str());
    if (a == "--listen") listen = true;
    if (a == "--health-status") status = std::atoi(next().c_str());
    if (a == "--health-hang") hang = true;
    if (a == "--connect") connect_port = std::atoi(next().c_str());
    if (a == "--ready") ready = next();
  }
  int held = -1;
  if (connect_port > 0) {
    held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(connect_port));
    if (::connect(held, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      std::perror("connect");
      return 2;
    }
  }
  if (listen) {
    int lfd = listen_on(port);
    if (!ready.empty()) write_file(ready, std::to_string(bound_port(lfd)));
    serve_health(lfd, status, hang);
  }
  if (!ready.empty()) write_file(ready, "ok");
  while (true) ::pause();
}
