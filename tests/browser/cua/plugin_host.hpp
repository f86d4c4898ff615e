// The host functions a test process offers the real plug-ins (vision, narrate) before it loads
// one: the model ids, the host's own HTTP client and key resolvers that count their calls.
// A function left out (false) is registered as absent, so a load without it can be tested.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/plugin_api.hpp"
#include "core/plugins.hpp"

namespace zv::testkit {

struct PluginHost {
  bool vision_models = true;
  bool light_model = true;
  bool heavy_model = true;
  bool narrate_models = true;
  bool narrate_model = true;
  bool narrate_fallback = true;
  bool http = true;
  bool resolver = true;         // the Anthropic key resolver
  bool gemini_resolver = true;  // the Gemini key resolver
  bool fallback_is_primary = false;  // the fallback id is the primary's
};

inline constexpr const char* kPeerNarrateModel = "gemini-peer-narrate";
inline constexpr const char* kPeerNarrateFallback = "gemini-peer-fallback";

// What the Gemini resolver answers ("" by default) and how often it was asked; set by a test.
struct GeminiResolver {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::string& answer() {
    static std::string a;
    return a;
  }
  static std::atomic<int>& calls() {
    static std::atomic<int> c{0};
    return c;
  }
  static void set(std::string key) {
    std::lock_guard lk(mu());
    answer() = std::move(key);
  }
  static std::string resolve() {
    ++calls();
    std::lock_guard lk(mu());
    return answer();
  }
};

// How often the vision plug-in asked for the Anthropic key (it answers none).
inline std::atomic<int>& anthropic_resolver_calls() {
  static std::atomic<int> c{0};
  return c;
}

inline void register_plugin_host(const PluginHost& h) {
  auto fn = [](bool on, void* f) { return on ? f : nullptr; };
  core::register_host_function(
      ZV_HOST_VISION_LIGHT_MODEL,
      fn(h.vision_models && h.light_model,
         reinterpret_cast<void*>(+[]() -> const char* { return "claude-peer-light"; })));
  core::register_host_function(
      ZV_HOST_VISION_HEAVY_MODEL,
      fn(h.vision_models && h.heavy_model,
         reinterpret_cast<void*>(+[]() -> const char* { return "claude-peer-heavy"; })));
  core::register_host_function(
      ZV_HOST_GEMINI_NARRATE_MODEL,
      fn(h.narrate_models && h.narrate_model,
         reinterpret_cast<void*>(+[]() -> const char* { return kPeerNarrateModel; })));
  core::register_host_function(
      ZV_HOST_GEMINI_NARRATE_FALLBACK_MODEL,
      fn(h.narrate_models && h.narrate_fallback,
         h.fallback_is_primary
             ? reinterpret_cast<void*>(+[]() -> const char* { return kPeerNarrateModel; })
             : reinterpret_cast<void*>(+[]() -> const char* { return kPeerNarrateFallback; })));
  core::register_host_function(ZV_HOST_HTTP_REQUEST,
                               fn(h.http, reinterpret_cast<void*>(&core::_host_http_request)));
  core::register_host_function(
      ZV_HOST_RESOLVE_API_KEY,
      fn(h.resolver, reinterpret_cast<void*>(+[]() -> std::optional<std::string> {
           ++anthropic_resolver_calls();
           return std::nullopt;
         })));
  core::register_host_function(ZV_HOST_RESOLVE_GEMINI_API_KEY,
                               fn(h.gemini_resolver, reinterpret_cast<void*>(&GeminiResolver::resolve)));
}

}  // namespace zv::testkit
