#include "plugins/vision/log.hpp"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "plugins/vision/records.hpp"
#include "plugins/vision/transport.hpp"

namespace zv::vision {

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

void log_exception(const std::string& message, const std::exception_ptr& error) {
  log(Level::Error, message + "\n" + error_type_name(error) + ": " + error_text(error));
}

void set_log_sink(const plugin::LogSink* sink) {
  std::lock_guard lk(g_sink_mu);
  g_sink = sink ? *sink : plugin::LogSink();
}

std::string error_type_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.type_name();
  } catch (const BudgetExceeded&) {
    return "BudgetExceeded";
  } catch (const ValueError&) {
    return "ValueError";
  } catch (const TypeError&) {
    return "TypeError";
  } catch (const OverflowError&) {
    return "OverflowError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::out_of_range&) {
    return "IndexError";
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (...) {
    return "Exception";
  }
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

}  // namespace zv::vision
