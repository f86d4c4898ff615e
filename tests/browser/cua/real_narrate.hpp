// Loads the built narration plug-in (bin/libnarrate.so) as the browser layer's narrate handle:
// a fresh copy in its own temporary folder, after the environment it reads at load and the host
// functions it looks up are in place, so every test gets fresh settings and metrics. Its log
// lines (every level) are kept, unless `program_log` leaves them in the program's log where the
// loader routed them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/cua/narrate.hpp"
#include "core/plugin_api.hpp"
#include "core/plugin_narrate.hpp"
#include "core/plugins.hpp"
#include "tests/browser/cua/plugin_host.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::testkit {

class RealNarrate {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  explicit RealNarrate(Env env = {}, PluginHost host = PluginHost{}, bool program_log = false) {
    for (auto& [name, value] : env) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    register_plugin_host(host);
    std::filesystem::copy_file(ZV_REAL_NARRATE_SO, dir_.path() / "libnarrate.so");
    plugin_ = core::_load_plugin("narrate", dir_.path(), &error_);
    browser::_set_narrate_plugin_for_tests(plugin_);
    if (!plugin_ || program_log) return;
    auto set_sink = reinterpret_cast<plugin::SetLogSinkFn>(plugin_->symbol(ZV_NARRATE_LOG_SINK_SYMBOL));
    EXPECT_NE(set_sink, nullptr);
    if (set_sink) {
      plugin::LogSink sink = [this](const std::string& level, const std::string& message) {
        std::lock_guard lk(mu_);
        lines_.push_back(level + " " + message);
      };
      set_sink(&sink);
    }
  }
  ~RealNarrate() {
    if (plugin_) {
      if (auto set_sink = reinterpret_cast<plugin::SetLogSinkFn>(plugin_->symbol(ZV_NARRATE_LOG_SINK_SYMBOL)))
        set_sink(nullptr);
    }
    browser::_set_narrate_plugin_for_tests(nullptr);
  }
  RealNarrate(const RealNarrate&) = delete;
  RealNarrate& operator=(const RealNarrate&) = delete;

  bool loaded() const { return static_cast<bool>(plugin_); }
  const std::string& error() const { return error_; }
  const std::shared_ptr<core::Plugin>& plugin() const { return plugin_; }
  // The library's own init again, as a second caller opening it would run it.
  void init_again() const {
    core::register_host_function(ZV_HOST_GEMINI_NARRATE_MODEL, nullptr);
    std::string error;
    auto again = core::_load_plugin("narrate", dir_.path(), &error);
    EXPECT_TRUE(again) << error;
  }

  Record metrics() const {
    auto fn = reinterpret_cast<zv_narrate_get_metrics_fn>(plugin_->symbol(ZV_NARRATE_GET_METRICS_SYMBOL));
    std::string text;
    fn([](void* ctx, const unsigned char* data, size_t len) {
         static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), len);
       },
       &text);
    return Record::parse(text);
  }
  void reset_phase_budget() const {
    auto fn = reinterpret_cast<zv_narrate_reset_phase_budget_fn>(
        plugin_->symbol(ZV_NARRATE_RESET_PHASE_BUDGET_SYMBOL));
    fn();
  }
  // The crop entry: its return code and what it wrote.
  int crop(const std::string& png, double fraction, std::string* out) const {
    auto fn = reinterpret_cast<zv_narrate_crop_right_fraction_fn>(
        plugin_->symbol(ZV_NARRATE_CROP_RIGHT_FRACTION_SYMBOL));
    return fn(reinterpret_cast<const unsigned char*>(png.data()), png.size(), fraction,
              [](void* ctx, const unsigned char* data, size_t len) {
                static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), len);
              },
              out);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear_lines() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  std::string error_;
  std::shared_ptr<core::Plugin> plugin_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zv::testkit
