#include "serve/local_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <future>
#include <memory>
#include <optional>

#include "core/console.hpp"
#include "core/http.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "outside/auth.hpp"
#include "serve/http/local_server.hpp"
#include "serve/local_api_routes.hpp"

namespace zv::serve {

namespace {

using http::HttpAnswer;
using http::HttpAsk;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

HttpAnswer json_answer(int status, const Record& body) {
  return HttpAnswer{status, "application/json", core::dumps_compact(body), {}};
}
HttpAnswer error_answer(int status, const std::string& text) {
  return json_answer(status, Record{{"error", text}});
}

// What a request that the worker cannot take up soon is told.
constexpr const char* kBusy = "the worker is busy; try again";

// How a route takes its body.
enum class Body { none, required, optional };

using Handler = asio::awaitable<api::Reply> (*)(api::Call);

struct Route {
  const char* method;
  // Segments after the leading "/"; "{}" is a parameter.
  std::vector<std::string> segments;
  Handler handler;
  Body body;
  // The answer to a parameter that names nothing.
  const char* not_found;
  // The last parameter is a file name, reduced to its last component first.
  bool file_param = false;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", {"api", "runs"}, api::list_runs, Body::none, "not found"},
      {"POST", {"api", "runs"}, api::start_run, Body::required, "not found"},
      {"GET", {"api", "runs", "{}"}, api::get_run, Body::none, "not found"},
      {"DELETE", {"api", "runs", "{}"}, api::delete_run, Body::none, "not found"},
      {"POST", {"api", "runs", "{}", "stop"}, api::stop_run, Body::none, "not found"},
      {"POST", {"api", "runs", "{}", "pause"}, api::pause_run, Body::none, "not found"},
      {"POST", {"api", "runs", "{}", "resume"}, api::resume_run, Body::optional, "not found"},
      {"POST", {"api", "runs", "{}", "feedback"}, api::submit_feedback, Body::required, "not found"},
      {"POST", {"api", "runs", "{}", "add_context"}, api::add_context, Body::required, "not found"},
      {"PATCH", {"api", "runs", "{}", "config"}, api::update_config, Body::required, "not found"},
      {"GET", {"api", "runs", "{}", "documents", "{}"}, api::get_document, Body::none, "not found"},
      {"GET", {"api", "runs", "{}", "audio", "{}"}, api::get_audio, Body::none, "audio not found",
       true},
      {"GET", {"api", "queue"}, api::get_queue_status, Body::none, "not found"},
      {"GET", {"api", "health"}, api::health_check, Body::none, "not found"},
  };
  return table;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment percent-decoded; none when an escape is malformed.
std::optional<std::string> decode_segment(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A name confined to its folder: not empty, not "." or "..", no separator, no NUL.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::string last_component(const std::string& name) {
  const size_t at = name.find_last_of("/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

std::vector<std::string> split_path(std::string_view target) {
  const size_t q = target.find_first_of("?#");
  std::string_view path = target.substr(0, q);
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return {"\x01"};  // matches no route
  path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                        : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool host_allowed(const HttpAsk& ask, int port) {
  const auto host = http::header_of(ask, "Host");
  if (!host) return false;
  const std::string h = lower(*host);
  const std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

constexpr const char* kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

void add_cors(HttpAnswer& a, const std::string& origin) {
  a.headers.emplace_back("Access-Control-Allow-Origin", origin);
}

}  // namespace

std::string web_app_origin() {
  const std::string base = core::strip(outside::auth::v2_flow::FE_BASE_URL);
  if (base.empty()) return {};
  const auto parts = core::parse_url(base);
  if (!parts || parts->host.empty()) return {};
  const std::string scheme = lower(parts->scheme);
  std::string origin = scheme + "://" + lower(parts->host);
  if (parts->port && !parts->port->empty()) {
    const bool default_port = (scheme == "http" && *parts->port == "80") ||
                              (scheme == "https" && *parts->port == "443");
    if (!default_port) origin += ":" + *parts->port;
  }
  return origin;
}

namespace {

// The guards every request meets before its body is read: the Host, then the Origin; the
// web app's preflight is answered here.
std::optional<HttpAnswer> screen(const HttpAsk& ask, int port, const std::string& web_origin) {
  if (!host_allowed(ask, port)) {
    HttpAnswer a = error_answer(403, "host not allowed");
    a.headers.emplace_back("Vary", "Origin");
    return a;
  }
  const auto origin = http::header_of(ask, "Origin");
  if (!origin) return std::nullopt;
  if (web_origin.empty() || lower(*origin) != web_origin) {
    HttpAnswer a = error_answer(403, "origin not allowed");
    a.headers.emplace_back("Vary", "Origin");
    return a;
  }
  if (ask.method == "OPTIONS" && http::header_of(ask, "Access-Control-Request-Method")) {
    HttpAnswer a{200, "text/plain", "OK", {}};
    a.headers.emplace_back("Vary", "Origin");
    add_cors(a, *origin);
    a.headers.emplace_back("Access-Control-Allow-Methods", kAllowMethods);
    if (auto want = http::header_of(ask, "Access-Control-Request-Headers"))
      a.headers.emplace_back("Access-Control-Allow-Headers", *want);
    a.headers.emplace_back("Access-Control-Max-Age", "600");
    if (auto pna = http::header_of(ask, "Access-Control-Request-Private-Network");
        pna && lower(*pna) == "true")
      a.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    return a;
  }
  return std::nullopt;
}

// Runs `route` on the loop and waits for its reply. A route that has not begun within the bound
// (on the wait clock) is given up and never runs, so a client that retries after the 503 gets one
// run, not two; one that has begun is waited for to its end.
std::optional<api::Reply> on_loop(Handler handler, api::Call call) {
  enum : int { waiting, begun, given_up };
  struct Cell {
    std::promise<api::Reply> promise;
    api::Call call;
    std::atomic<int> state{waiting};
  };
  auto cell = std::make_shared<Cell>();
  cell->call = std::move(call);
  auto reply = cell->promise.get_future();
  core::post_to_loop([cell, handler] {
    int expected = waiting;
    if (!cell->state.compare_exchange_strong(expected, begun)) return;
    auto body = [cell, handler]() -> asio::awaitable<void> {
      api::Reply r;
      try {
        r = co_await handler(std::move(cell->call));
      } catch (const std::exception& e) {
        r = api::error_reply(500, e.what());
      } catch (...) {
        r = api::error_reply(500, "internal error");
      }
      cell->promise.set_value(std::move(r));
    };
    asio::co_spawn(core::loop(), std::move(body), asio::detached);
  });
  // The loop under load is real time passing: the bound is whole under a cut test clock too.
  const auto deadline = core::wait_clock().now() + core::io_bound(kApiLoopReplyBound);
  while (reply.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (cell->state.load() != waiting || core::wait_clock().now() < deadline) continue;
    int expected = waiting;
    if (cell->state.compare_exchange_strong(expected, given_up)) return std::nullopt;
  }
  return reply.get();
}

// The file of a file reply, open for reading: none when it is not (or no longer) a regular file
// that can be opened.
std::shared_ptr<const http::AnswerFile> open_answer_file(const std::filesystem::path& path) {
  // Not blocking: a name that has become a pipe since the route looked gets no reader's wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const http::AnswerFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

// A route's reply as the server's answer. A file is answered from the open file, which the
// server reads as the client takes it: no answer holds a whole file.
HttpAnswer answer_of(api::Reply r) {
  if (r.file.empty()) return json_answer(r.status, r.body);
  auto file = open_answer_file(r.file);
  if (!file) return error_answer(404, "audio not found");
  HttpAnswer a{r.status, r.media_type, {}, {}, std::move(file)};
  std::string quoted;
  bool ascii = true;
  for (unsigned char c : r.download_name) {
    if (c >= 0x80) ascii = false;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += static_cast<char>(c);
  }
  std::string disposition = "attachment; filename=\"" + quoted + "\"";
  if (!ascii) disposition = "attachment; filename*=utf-8''" + core::url_encode(r.download_name);
  a.headers.emplace_back("Content-Disposition", disposition);
  return a;
}

HttpAnswer dispatch(const HttpAsk& ask) {
  const std::vector<std::string> segs = split_path(ask.target);
  std::vector<std::string> allowed;
  for (const Route& route : routes()) {
    if (route.segments.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i)
      if (route.segments[i] != "{}" && route.segments[i] != segs[i]) match = false;
    if (!match) continue;
    if (route.method != ask.method && !(ask.method == "HEAD" && std::string(route.method) == "GET")) {
      allowed.emplace_back(route.method);
      continue;
    }
    api::Call call;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (route.segments[i] != "{}") continue;
      std::optional<std::string> name = decode_segment(segs[i]);
      if (name && route.file_param && i + 1 == segs.size()) name = last_component(*name);
      if (!name || !plain_name(*name)) return error_answer(404, route.not_found);
      call.params.push_back(*name);
    }
    if (route.body != Body::none) {
      const std::string text = core::strip(ask.body);
      if (text.empty()) {
        if (route.body == Body::required) return error_answer(400, "a JSON object body is required");
      } else {
        auto parsed = core::parse_record(ask.body);
        if (!parsed || !parsed->is_object())
          return error_answer(400, "the request body must be a JSON object");
        call.body = std::move(*parsed);
      }
    }
    auto reply = on_loop(route.handler, std::move(call));
    if (!reply) return error_answer(503, kBusy);
    return answer_of(std::move(*reply));
  }
  if (!allowed.empty()) {
    HttpAnswer a = error_answer(405, "method not allowed");
    std::string list;
    for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
    a.headers.emplace_back("Allow", list);
    return a;
  }
  return error_answer(404, "not found");
}

}  // namespace

LocalApi::LocalApi(int port) : server_(nullptr), port_(port), origin_(web_app_origin()) {
  auto screen_fn = [this](const HttpAsk& ask) { return screen(ask, port_, origin_); };
  auto handle_fn = [this](const HttpAsk& ask) {
    HttpAnswer a = dispatch(ask);
    a.headers.emplace_back("Vary", "Origin");
    if (http::header_of(ask, "Origin")) add_cors(a, origin_);
    return a;
  };
  // The health check has threads of its own: no slow client of another route delays its answer.
  auto express_fn = [](const std::string& method, const std::string& target) {
    return (method == "GET" || method == "HEAD") && split_path(target) == std::vector<std::string>{"api", "health"};
  };
  // A request no answering thread takes soon is screened as every request is, and then told the
  // worker is busy, with the cross-origin headers the web app needs to read that.
  auto busy_fn = [this](const HttpAsk& ask) {
    if (auto early = screen(ask, port_, origin_)) return *early;
    HttpAnswer a = error_answer(503, kBusy);
    a.headers.emplace_back("Vary", "Origin");
    if (http::header_of(ask, "Origin")) add_cors(a, origin_);
    return a;
  };
  server_ = http::local_server_new(std::move(screen_fn), std::move(handle_fn), kApiMaxBodyBytes, std::move(express_fn),
                                   std::move(busy_fn));
}

LocalApi::~LocalApi() {
  stop();
  http::local_server_free(server_);
}

std::string LocalApi::bind() {
  std::string error;
  auto got = http::local_server_bind(server_, "127.0.0.1", port_, error);
  if (!got) return error.empty() ? std::string("cannot bind") : error;
  port_ = *got;
  return {};
}

bool LocalApi::serve() { return http::local_server_listen(server_); }

void LocalApi::stop() { http::local_server_stop(server_); }

}  // namespace zv::serve
