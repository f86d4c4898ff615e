#include "plugins/narrate/log.hpp"

#include <cstdio>
#include <mutex>

namespace zv::narrate {

namespace {

std::mutex g_sink_mu;
plugin::LogSink g_sink;

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void log(Level level, const std::string& message) {
  plugin::LogSink sink;
  {
    std::lock_guard lk(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    try {
      sink(level_name(level), message);
    } catch (...) {
      // a failing sink never reaches the caller
    }
    return;
  }
  if (level == Level::Warning || level == Level::Error) {
    std::string line = message + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void set_log_sink(const plugin::LogSink* sink) {
  std::lock_guard lk(g_sink_mu);
  g_sink = sink ? *sink : plugin::LogSink();
}

}  // namespace zv::narrate
