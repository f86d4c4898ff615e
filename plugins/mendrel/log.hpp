// The plug-in's logger "mendrel". Without a sink set, warnings and errors go to standard error
// as the bare message and info and debug nowhere; a sink (zv_mendrel_set_log_sink) sees every
// level.
#pragma once

#include <string>

#include "core/plugin_log.hpp"

namespace zv::mendrel {

using Level = plugin::LogLevel;

void log(Level level, const std::string& message);
// A copy of `sink` receives every line from now on; null restores the default.
void set_log_sink(const plugin::LogSink* sink);

}  // namespace zv::mendrel
