// Runs one coroutine to its end on an event loop of its own, for tests of code that needs no
// other work on the process's loop.
#pragma once

#include <asio.hpp>

namespace zv::testkit {

// The coroutine's value, or what it threw.
template <class T>
T run_to_end(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace zv::testkit
