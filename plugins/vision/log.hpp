// The plug-in's logger "vision". Without a sink set, warnings and errors go to standard error
// as the bare message and info and debug nowhere; a sink (zv_vision_set_log_sink) sees every
// level. No line carries an API key.
#pragma once

#include <exception>
#include <string>

#include "core/plugin_log.hpp"

namespace zv::vision {

using Level = plugin::LogLevel;

void log(Level level, const std::string& message);
// The error line of a caught failure: the message, then the failure's type and text on a line
// of their own (what a stack trace can tell in this program).
void log_exception(const std::string& message, const std::exception_ptr& error);
// A copy of `sink` receives every line from now on; null restores the default.
void set_log_sink(const plugin::LogSink* sink);

// The name of a failure's type as failure reasons give it ("RateLimitError", "ValueError").
std::string error_type_name(const std::exception_ptr& error);
// Its text.
std::string error_text(const std::exception_ptr& error);

}  // namespace zv::vision
