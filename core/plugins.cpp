/*
 * Opens plug-in libraries and gives each a table for looking up host functions by name.
 * Registration and lookup share one mutex-guarded map, so a function must be registered before a
 * plug-in asks for it. Loading finds the entry point, then routes the optional log sink, and only
 * then runs the initialiser with the host table. The other functions adapt the program's HTTP, key
 * and logging calls to the forms plug-ins use.
 */
#include "core/plugins.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "core/api_keys.hpp"
#include "core/console.hpp"
#include "core/http.hpp"
#include "core/interrupt.hpp"
#include "core/plugin_api.hpp"

namespace zv::core {

std::shared_ptr<Plugin> _vision;
std::shared_ptr<Plugin> mendrel;

namespace {

std::mutex& host_mu() {
  static std::mutex mu;
  return mu;
}
// Built on first use, so registration works even while other static objects are being constructed.
// Hold host_mu() around each access.
std::map<std::string, void*, std::less<>>& host_functions() {
  static std::map<std::string, void*, std::less<>> fns;
  return fns;
}

void* host_lookup(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard lk(host_mu());
  auto it = host_functions().find(std::string_view(name));
  return it == host_functions().end() ? nullptr : it->second;
}

const zv_plugin_host kHost = {ZV_PLUGIN_ABI_VERSION, &host_lookup};

}  // namespace

Plugin::~Plugin() = default;  // never unloaded: the process keeps it until it ends

void* Plugin::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

// A second registration under the same name replaces the first; a null `fn` looks to host_lookup
// like no registration.
void register_host_function(std::string_view name, void* fn) {
  std::lock_guard lk(host_mu());
  host_functions()[std::string(name)] = fn;
}

namespace {

// Rounds to the nearest millisecond: 0.0126 s gives 12.6 + 0.5 = 13.1, cut to 13. The negated test
// also catches NaN, which gives 1 ms like zero and negative values.
std::chrono::milliseconds millis(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(1);
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

}  // namespace

void _host_http_request(const plugin::HttpRequest& request, plugin::HttpAnswer* answer) {
  if (answer == nullptr) return;
  *answer = plugin::HttpAnswer{};
  try {
    HttpRequest req;
    req.method = request.method;
    req.url = request.url;
    req.headers = request.headers;
    req.body = request.body;
    req.timeout = millis(request.timeout_s);
    // Connecting can't outlast the whole exchange: a 30 s connect limit under a 10 s timeout
    // becomes 10 s.
    req.connect_timeout = std::min(millis(request.connect_timeout_s), req.timeout);
    HttpResult r = http_request(req);
    // A response with an error status still counts as an answer; an error kind is set only when no
    // response came back.
    if (r.response) {
      answer->status = r.response->status;
      answer->headers = std::move(r.response->headers);
      answer->body = std::move(r.response->body);
      return;
    }
    switch (r.error_kind) {
      case HttpErrorKind::Timeout: answer->error_kind = plugin::HttpErrorKind::Timeout; break;
      case HttpErrorKind::Connect: answer->error_kind = plugin::HttpErrorKind::Connect; break;
      default: answer->error_kind = plugin::HttpErrorKind::Other; break;
    }
    answer->error = std::move(r.error);
  } catch (const std::exception& e) {
    answer->error_kind = plugin::HttpErrorKind::Other;
    answer->error = e.what();
  }
}

std::optional<std::string> _host_resolve_api_key() { return resolve_api_key(); }

void _plugin_log_line(const std::string& level, const std::string& message) {
  log(message, level == "WARNING" ? std::string_view("WARN") : std::string_view(level));
}

std::vector<std::string> unregistered_host_functions() {
  std::vector<std::string> out;
  for (const char* name : {ZV_HOST_RESOLVE_API_KEY, ZV_HOST_VISION_LIGHT_MODEL, ZV_HOST_VISION_HEAVY_MODEL,
                           ZV_HOST_HTTP_REQUEST, ZV_HOST_RESOLVE_GEMINI_API_KEY, ZV_HOST_GEMINI_NARRATE_MODEL,
                           ZV_HOST_GEMINI_NARRATE_FALLBACK_MODEL})
    if (!host_lookup(name)) out.emplace_back(name);
  return out;
}

std::string _host_resolve_gemini_api_key() { return resolve_gemini_api_key(); }

std::shared_ptr<Plugin> _load_plugin(std::string_view name, const std::filesystem::path& dir,
                                     std::string* error) {
  auto fail = [&](std::string text) -> std::shared_ptr<Plugin> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  // Only the installation's own folder: never the working directory or a search path.
  std::filesystem::path file = dir / ("lib" + std::string(name) + ".so");
  if (!file.is_absolute()) return fail(file.string() + ": not an absolute path");
  ::dlerror();
  // RTLD_NOW makes an unresolved function fail here, with a loader message, instead of at its
  // first call. RTLD_LOCAL keeps one plug-in's exports from satisfying another's symbols.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    return fail(e ? e : "cannot open " + file.string());
  }
  auto init = reinterpret_cast<zv_plugin_init_fn>(::dlsym(handle, ZV_PLUGIN_INIT_SYMBOL));
  if (init == nullptr) {
    ::dlclose(handle);
    return fail(file.string() + ": no " ZV_PLUGIN_INIT_SYMBOL " entry point");
  }
  // The plug-in's logger writes into the program's log from its first line on.
  const std::string sink_symbol = "zv_" + std::string(name) + "_set_log_sink";
  // `sink` dies at the end of this block, so the plug-in has to copy it, as SinkLogger::set_sink
  // does.
  if (auto set_sink = reinterpret_cast<plugin::SetLogSinkFn>(::dlsym(handle, sink_symbol.c_str()))) {
    const plugin::LogSink sink = &_plugin_log_line;
    set_sink(&sink);
  }
  // The two interrupt types are caught first because the handlers below would turn them into an
  // ordinary load failure.
  try {
    init(&kHost);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown error");
  }
  return std::make_shared<Plugin>(std::string(name), handle);
}

}  // namespace zv::core
