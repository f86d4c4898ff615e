// The worker's calls that must not hold the event loop (store reads and writes) run on the
// blocking pool through `offloop`; the number of such calls in flight is kept so that a test
// driving simulated time can tell "waiting for a reply" from "nothing left to do".
#pragma once

#include <asio.hpp>

#include <atomic>
#include <type_traits>

#include "core/loop.hpp"

namespace zv::serve::detail {

// Calls and lane work handed off the loop and not yet back.
extern std::atomic<int> offloop_in_flight;

struct InFlight {
  InFlight() { ++offloop_in_flight; }
  ~InFlight() { --offloop_in_flight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Callers pass a named function object (a lambda made inside the awaited expression has been
// destroyed twice by the compiler in use).
template <class F>
auto offloop(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  InFlight guard;
  if constexpr (std::is_void_v<R>) {
    co_await core::run_blocking(std::move(fn));
  } else {
    R result = co_await core::run_blocking(std::move(fn));
    co_return result;
  }
}

}  // namespace zv::serve::detail
