#include "plugins/narrate/settings.hpp"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "plugins/narrate/text.hpp"

namespace zv::narrate {

Metrics _M;

namespace {

std::shared_ptr<const Settings> g_settings;
bool g_initialised = false;

// The value of a variable that is set (empty included); no value when unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

double real_setting(const char* name, double fallback) {
  auto raw = env(name);
  if (!raw) return fallback;
  auto v = parse_real(*raw);
  if (!v) throw std::invalid_argument(std::string(name) + ": not a number: " + in_quotes(*raw));
  return *v;
}

long long integer_setting(const char* name, long long fallback) {
  auto raw = env(name);
  if (!raw) return fallback;
  auto v = parse_integer(*raw);
  if (!v) throw std::invalid_argument(std::string(name) + ": not a whole number: " + in_quotes(*raw));
  return *v;
}

// VX_VISION_NARRATE: lower-cased, not trimmed.
bool narrate_switch() {
  std::string v = env("VX_VISION_NARRATE").value_or("0");
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes";
}

template <class Fn>
Fn host_fn(const zv_plugin_host* host, const char* name) {
  if (host == nullptr || host->lookup == nullptr) return nullptr;
  return reinterpret_cast<Fn>(host->lookup(name));
}

std::string model_id(const zv_plugin_host* host, const char* name) {
  auto fn = host_fn<plugin::ModelIdFn>(host, name);
  const char* id = fn ? fn() : nullptr;
  if (id == nullptr) throw std::runtime_error(std::string("the host offers no model id ") + name);
  return id;
}

}  // namespace

void load(const zv_plugin_host* host) {
  auto s = std::make_shared<Settings>();
  s->GEMINI_MODEL_PRIMARY = model_id(host, ZV_HOST_GEMINI_NARRATE_MODEL);
  s->GEMINI_MODEL_FALLBACK = model_id(host, ZV_HOST_GEMINI_NARRATE_FALLBACK_MODEL);
  s->http_request = host_fn<plugin::HttpRequestFn>(host, ZV_HOST_HTTP_REQUEST);
  if (!s->http_request) throw std::runtime_error("the host offers no " ZV_HOST_HTTP_REQUEST);
  s->resolve_gemini_api_key = host_fn<plugin::ResolveGeminiKeyFn>(host, ZV_HOST_RESOLVE_GEMINI_API_KEY);
  s->GEMINI_TIMEOUT_S = real_setting("GEMINI_NARRATE_TIMEOUT", 8.0);
  s->PHASE_BUDGET = integer_setting("GEMINI_NARRATE_BUDGET", narrate_switch() ? 80 : 0);
  s->MIN_GAP_S = real_setting("GEMINI_NARRATE_MIN_GAP_S", 30.0);
  s->PANEL_CROP_RIGHT_FRACTION = real_setting("GEMINI_NARRATE_CROP", 0.45);
  g_settings = std::move(s);
  _M = Metrics{};
}

void init_once(const zv_plugin_host* host) {
  if (g_initialised) return;
  load(host);
  g_initialised = true;
}

std::shared_ptr<const Settings> settings() {
  if (!g_settings) throw std::logic_error("the narrate plug-in is not initialised");
  return g_settings;
}

void reset_phase_budget() {
  _M.calls_this_phase = 0;
  _M.skipped_cooldown = 0;
  _M.skipped_budget = 0;
}

Record get_metrics() {
  Record by_model = Record::object();
  for (const auto& [id, n] : _M.by_model) by_model[id] = n;
  Record r = Record::object();
  r["calls_total"] = _M.calls_total;
  r["calls_this_phase"] = _M.calls_this_phase;
  r["successes"] = _M.successes;
  r["failures"] = _M.failures;
  r["skipped_cooldown"] = _M.skipped_cooldown;
  r["skipped_budget"] = _M.skipped_budget;
  r["by_model"] = std::move(by_model);
  r["last_latency_ms"] = _M.last_latency_ms;
  r["last_error"] = _M.last_error;
  return r;
}

}  // namespace zv::narrate
