// Loads the built vision plug-in (bin/libvision.so) as the process's `_vision`: a fresh copy in
// its own temporary folder, after the environment it reads at load and the host functions it
// looks up are in place, so every test gets fresh settings and no process-wide client. Its log
// lines (every level) are kept.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/plugin_api.hpp"
#include "core/plugins.hpp"
#include "tests/browser/cua/plugin_host.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::testkit {

// Which host functions the plug-in finds.
struct VisionHost {
  bool light_model = true;
  bool heavy_model = true;
  bool http = true;
  bool resolver = true;
};

class RealVision {
 public:
  using Host = VisionHost;
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  RealVision() : RealVision(Env{}, Host{}) {}
  explicit RealVision(Env env, Host host = Host{}) {
    for (auto& [name, value] : env) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    anthropic_resolver_calls() = 0;
    register_plugin_host({.light_model = host.light_model,
                          .heavy_model = host.heavy_model,
                          .http = host.http,
                          .resolver = host.resolver});
    std::filesystem::copy_file(ZV_REAL_VISION_SO, dir_.path() / "libvision.so");
    core::_vision = core::_load_plugin("vision", dir_.path(), &error_);
    if (!core::_vision) return;
    auto set_sink = reinterpret_cast<plugin::SetLogSinkFn>(core::_vision->symbol(ZV_VISION_LOG_SINK_SYMBOL));
    EXPECT_NE(set_sink, nullptr);
    if (set_sink) {
      plugin::LogSink sink = [this](const std::string& level, const std::string& message) {
        std::lock_guard lk(mu_);
        lines_.push_back(level + " " + message);
      };
      set_sink(&sink);
    }
  }
  ~RealVision() {
    if (core::_vision) {
      if (auto set_sink = reinterpret_cast<plugin::SetLogSinkFn>(
              core::_vision->symbol(ZV_VISION_LOG_SINK_SYMBOL)))
        set_sink(nullptr);
    }
    core::_vision.reset();
  }
  RealVision(const RealVision&) = delete;
  RealVision& operator=(const RealVision&) = delete;

  bool loaded() const { return static_cast<bool>(core::_vision); }
  // The loader's or the plug-in's text when the load failed.
  const std::string& error() const { return error_; }
  const plugin::VisionApi* table() const {
    auto fn = reinterpret_cast<plugin::VisionApiFn>(core::_vision->symbol(ZV_VISION_API_SYMBOL));
    return fn ? fn() : nullptr;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // How often the plug-in asked the host for the Anthropic key.
  static int resolver_calls() { return anthropic_resolver_calls(); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zv::testkit
