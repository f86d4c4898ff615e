// Stands in for the launcher in the supervisor tests; installed under the launcher's file name
// in a temporary folder. Three ways to run:
//
// A worker: `--serve` without any of the test switches below. It binds 127.0.0.1 on its --port
// (SO_REUSEADDR only; a taken port gives the worker's bind-failure line on standard error and
// exit status 3) and answers GET /api/health with the worker's fields (its pid and its home folder's tag among them). What it does is read
// from the JSON scenario file that ZVTEST_WORKER_SCENARIO names, per worker id (--worker-id,
// else 1) and start number (0 for its first start):
//   {"journal": FILE, "workers": {"1": [START0, START1, ...], ...}, "default": START}
// where START (the last one of a list repeats) may hold
//   "exit": CODE, "after_ms": MS    exits with CODE after MS (default 0)
//   "tick_age_s": S                 lastTickAt frozen S seconds before the start (else live)
//   "heartbeat_age_s": S            lastHeartbeatAt frozen likewise (worker 1 only; else live)
//   "no_answer": true               accepts connections and never answers
//   "ignore_term": true             ignores SIGTERM
//   "running": B, "relinking": B    the answer's flags
//   "bind": false                   does not listen at all
// Every start is journalled as one JSON line {pid, ticks, port, worker, start, time} before it
// binds; "ticks" is its start time as /proc/<pid>/stat gives it (a test signals the pid only
// while it still names this process).
//
// The real program: any other command without the test switches is handed to the launcher
// copy `zelvane.real` beside it (exec, argv[0] kept; beside the file a link leads to when none
// lies beside the link), when that copy exists. A `--version`
// alone with a file `zelvane.version` beside it (its path is argv[0] and ".version") prints
// "  Zelvane  v" and that file's first line instead: a release of another version.
//
// The old stand-in otherwise, with these test switches:
//   --ignore-term        ignores SIGTERM
//   --listen             listens on 127.0.0.1 (port N of --port, else a free one) and answers
//                        GET /api/health with --health-status S (200) or never (--health-hang)
//   --listen-at ADDR     listens there instead (numeric; "::" takes IPv4 too)
//   --connect P          opens a connection to 127.0.0.1:P and keeps it
//   --ready FILE         writes FILE (the listening port, or "ok") once all of this is set up
//   --for S              ends by itself after S seconds (60 unless given)
// Copied under another file name it is another program (its name is the file's).
// Every way ends by itself after some minutes, so nothing outlives a failed test for long.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testkit/proc_stat.hpp"

namespace {

// Listens on `host` (numeric; an IPv6 one takes IPv4 too, as the system's default is).
int listen_on(int port, const std::string& host = "127.0.0.1") {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage a{};
  socklen_t len = 0;
  bool parsed = false;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1;
    len = sizeof(sockaddr_in);
  }
  if (!parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) std::exit(2);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

// Reads one request's head; false when the peer went away first.
bool read_request(int c) {
  char buf[4096];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof(buf));
    if (n <= 0) return false;
    req.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void answer(int c, int status, const std::string& body) {
  std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json" +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  ssize_t w = ::write(c, resp.data(), resp.size());
  (void)w;
}

void serve_health(int lfd, int status, bool hang) {
  while (true) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    if (hang) continue;  // the connection stays open and unanswered
    read_request(c);
    answer(c, status, "{\"status\":\"ok\"}");
    ::close(c);
  }
}

// This process's start time in clock ticks since boot (field 22 of /proc/self/stat).
std::string own_start_ticks() { return zv::testkit::proc_stat::start_ticks_of("self"); }

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The worker: see the top of the file.
// The tag a worker's health answer gives its home folder: the first 16 hex digits of the
// SHA-256 of HOME, trailing slashes cut (the test homes are plain absolute paths).
std::string home_tag_of_env() {
  const char* raw = std::getenv("HOME");
  std::string home = raw ? raw : "";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(home.data(), home.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

int run_worker(int port, int worker) {
  ::alarm(300);
  nlohmann::json scenario = nlohmann::json::object();
  if (const char* path = std::getenv("ZVTEST_WORKER_SCENARIO")) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    scenario = nlohmann::json::parse(ss.str(), nullptr, false);
    if (scenario.is_discarded()) scenario = nlohmann::json::object();
  }
  // The start number: how many starts of this worker the journal holds (under its lock).
  int start = 0;
  std::string journal = scenario.value("journal", std::string());
  if (!journal.empty()) {
    int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::flock(fd, LOCK_EX);
    std::ifstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("worker", 0) == worker) ++start;
    }
    std::string entry = nlohmann::json{{"pid", ::getpid()}, {"ticks", own_start_ticks()}, {"port", port}, {"worker", worker},
                                       {"start", start}, {"time", now_ms()}}
                            .dump() +
                        "\n";
    ssize_t w = ::write(fd, entry.data(), entry.size());
    (void)w;
    ::close(fd);
  }
  nlohmann::json how = scenario.value("default", nlohmann::json::object());
  if (scenario.contains("workers") && scenario["workers"].contains(std::to_string(worker))) {
    const auto& list = scenario["workers"][std::to_string(worker)];
    if (list.is_array() && !list.empty())
      how = list[std::min<size_t>(static_cast<size_t>(start), list.size() - 1)];
  }
  if (how.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
  const long long started = now_ms();

  if (how.value("bind", true)) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      if (errno == EADDRINUSE) {
        std::fprintf(stderr,
                     "[serve] bind failed: address already in use (EADDRINUSE) on port %d\n", port);
        return 3;
      }
      std::perror("bind");
      return 2;
    }
    ::listen(fd, 16);
    const bool no_answer = how.value("no_answer", false);
    const bool running = how.value("running", false), relinking = how.value("relinking", false);
    const bool frozen_tick = how.contains("tick_age_s");
    const bool frozen_hb = how.contains("heartbeat_age_s");
    const long long tick0 = started - how.value("tick_age_s", 0LL) * 1000;
    const long long hb0 = started - how.value("heartbeat_age_s", 0LL) * 1000;
    const std::string home_tag = home_tag_of_env();
    std::thread([=] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        if (no_answer) continue;  // open and unanswered
        std::thread([=] {
          if (read_request(c)) {
            long long now = now_ms();
            nlohmann::json body = {
                {"status", "ok"},
                {"running", running},
                {"pending", 0},
                {"lastHeartbeatAt", worker == 1 ? (frozen_hb ? hb0 : now) : 0},
                {"heartbeatFailures", 0},
                {"lastTickAt", frozen_tick ? tick0 : now},
                {"downReason", relinking ? nlohmann::json("revoked") : nlohmann::json()},
                {"relinking", relinking},
                {"pid", static_cast<long long>(::getpid())},
                {"home", home_tag}};
            answer(c, 200, body.dump());
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  if (how.contains("exit")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(how.value("after_ms", 0LL)));
    std::fflush(stdout);
    std::_Exit(how["exit"].get<int>());
  }
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8000, connect_port = 0, status = 200, worker = 1;
  unsigned lifetime = 60;
  bool listen = false, hang = false, serve = false, test_switch = false, port_given = false;
  std::string ready, listen_at = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--serve") serve = true;
    if (a == "--port") {
      port = std::atoi(next().c_str());
      port_given = true;
    }
    if (a == "--worker-id") worker = std::atoi(next().c_str());
    if (a == "--ignore-term" || a == "--listen" || a == "--health-status" || a == "--health-hang" ||
        a == "--connect" || a == "--ready" || a == "--listen-at" || a == "--for")
      test_switch = true;
    if (a == "--for") lifetime = static_cast<unsigned>(std::atoi(next().c_str()));
    if (a == "--ignore-term") ::signal(SIGTERM, SIG_IGN);
    if (a == "--listen") listen = true;
    if (a == "--listen-at") {
      listen = true;
      listen_at = next();
    }
    if (a == "--health-status") status = std::atoi(next().c_str());
    if (a == "--health-hang") hang = true;
    if (a == "--connect") connect_port = std::atoi(next().c_str());
    if (a == "--ready") ready = next();
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::ifstream in{std::string(argv[0]) + ".version"};
    std::string v;
    if (in && std::getline(in, v)) {
      std::printf("  Zelvane  v%s\n", v.c_str());
      return 0;
    }
  }
  if (!test_switch) {
    if (serve) return run_worker(port, worker);
    std::string self = argv[0];
    std::string real = self + ".real";
    // Started through a link (the user's command): the copy beside the file itself.
    if (self.find('/') != std::string::npos && ::access(real.c_str(), X_OK) != 0) {
      char exe[4096];
      ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
      if (n > 0) real = std::string(exe, static_cast<size_t>(n)) + ".real";
    }
    if (self.find('/') != std::string::npos && ::access(real.c_str(), X_OK) == 0) {
      ::execv(real.c_str(), argv);
      std::perror("exec");
      return 127;
    }
  }
  ::alarm(lifetime);
  if (!port_given) port = 0;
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
    int lfd = listen_on(port, listen_at);
    if (!ready.empty()) write_file(ready, std::to_string(bound_port(lfd)));
    serve_health(lfd, status, hang);
  }
  if (!ready.empty()) write_file(ready, "ok");
  while (true) ::pause();
}
