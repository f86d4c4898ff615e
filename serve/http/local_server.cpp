#include "serve/http/local_server.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <thread>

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

}  // namespace

struct LocalServer {
  httplib::Server svr;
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
  s->svr.set_keep_alive_timeout(1);
  s->svr.set_read_timeout(10);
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
  if (!s->stopped) ok = s->svr.listen_after_bind();
  s->phase = 2;
  return ok;
}

void local_server_stop(LocalServer* s) {
  s->stopped = true;
  // The library's stop acts only once its listen is running: repeat until that listen returns.
  while (s->phase.load() == 1) {
    s->svr.stop();
    if (s->phase.load() != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void local_server_free(LocalServer* s) {
  if (!s) return;
  // A socket bound but never served stays open in the library: close it here.
  if (!s->listened && s->bound_fd >= 0) ::close(s->bound_fd);
  delete s;
}

}  // namespace zv::serve::http
