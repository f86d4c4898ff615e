// The logger a plug-in keeps for itself: without a sink, warnings and errors go to standard
// error as the bare message and info and debug nowhere; a sink set by the host sees every
// level. Header-only, so each plug-in holds its own sink.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "core/plugin_api.hpp"

namespace zv::plugin {

enum class LogLevel { Debug, Info, Warning, Error };

class SinkLogger {
 public:
  void log(LogLevel level, const std::string& message) {
    LogSink sink;
    {
      std::lock_guard lk(mu_);
      sink = sink_;
    }
    if (sink) {
      try {
        sink(level_name(level), message);
      } catch (...) {
        // a failing sink never reaches the caller
      }
      return;
    }
    if (level == LogLevel::Warning || level == LogLevel::Error) {
      std::string line = message + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  // A copy of `sink` receives every line from now on; null restores the default.
  void set_sink(const LogSink* sink) {
    std::lock_guard lk(mu_);
    sink_ = sink ? *sink : LogSink();
  }

 private:
  static const char* level_name(LogLevel level) {
    switch (level) {
      case LogLevel::Debug: return "DEBUG";
      case LogLevel::Info: return "INFO";
      case LogLevel::Warning: return "WARNING";
      case LogLevel::Error: return "ERROR";
    }
    return "INFO";
  }

  std::mutex mu_;
  LogSink sink_;
};

}  // namespace zv::plugin
