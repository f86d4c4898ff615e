/*
 * Passes log lines to one process-wide logger and turns caught errors into a type name and a text.
 * Both error functions rethrow the stored exception to inspect it, so they need a non-null
 * pointer.
 */
#include "plugins/vision/log.hpp"

#include <stdexcept>

#include "plugins/vision/records.hpp"
#include "plugins/vision/transport.hpp"

namespace zv::vision {

namespace {

plugin::SinkLogger g_logger;

}  // namespace

void log(Level level, const std::string& message) { g_logger.log(level, message); }

void log_exception(const std::string& message, const std::exception_ptr& error) {
  log(Level::Error, message + "\n" + error_type_name(error) + ": " + error_text(error));
}

void set_log_sink(const plugin::LogSink* sink) { g_logger.set_sink(sink); }

std::string error_type_name(const std::exception_ptr& error) {
  // Handlers are tried in order, so specific types must stay above the standard bases.
  // `Cancelled`, which has no handler of its own, comes out as "RuntimeError" through its base.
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
    // Something thrown that does not derive from std::exception carries no readable text.
    return "";
  }
}

}  // namespace zv::vision
