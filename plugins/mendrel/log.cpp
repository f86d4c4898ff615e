#include "plugins/mendrel/log.hpp"

namespace zv::mendrel {

namespace {

plugin::SinkLogger g_logger;

}  // namespace

void log(Level level, const std::string& message) { g_logger.log(level, message); }

void set_log_sink(const plugin::LogSink* sink) { g_logger.set_sink(sink); }

}  // namespace zv::mendrel
