// What a control task does with a failure it caught: a cancelled task ends by its cancellation,
// any other failure is logged by its message.
#pragma once

#include <asio.hpp>

#include <exception>
#include <string>

#include "core/loop.hpp"

namespace zv::control {

// After an ordinary failure was caught: a cancelled task, whatever the failing operation
// reported, ends by its cancellation; otherwise returns and the caller handles `failure`.
inline asio::awaitable<void> pass_cancellation(std::exception_ptr failure) {
  co_await core::throw_if_cancelled();
  if (core::is_cancellation(failure)) std::rethrow_exception(failure);
}

// The failure's message for a log line: its what(), or "unknown error".
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace zv::control
