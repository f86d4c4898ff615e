// Small helpers of the pairing command.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>

#include "core/interrupt.hpp"
#include "core/loop.hpp"

namespace zv::cli::detail {

// Runs `fn` off the loop and awaits it; Ctrl+C ends the wait at once with KeyboardInterrupt
// (the job runs on with what it owns and its result is dropped).
template <class F>
auto blocking_until_interrupt(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Cell = std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>>;
  auto cell = std::make_shared<Cell>();
  auto finished = std::make_shared<core::Event>();
  auto ex = co_await asio::this_coro::executor;
  auto body = [](F f, std::shared_ptr<Cell> c,
                 std::shared_ptr<core::Event> fin) -> asio::awaitable<void> {
    struct Done {
      std::shared_ptr<core::Event> e;
      ~Done() { e->set(); }
    } done{fin};
    if constexpr (std::is_void_v<R>) {
      co_await core::run_blocking_abandonable(std::move(f));
      c->emplace(true);
    } else {
      c->emplace(co_await core::run_blocking_abandonable(std::move(f)));
    }
  };
  core::Task task = core::Task::start(ex, body(std::move(fn), cell, finished));
  int which = co_await core::wait_first(*finished, core::interrupt_event());
  if (which != 0) {
    task.cancel();
    co_await task.wait();
    throw core::KeyboardInterrupt{};
  }
  co_await task.wait();
  if (auto e = task.error()) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<R>) co_return std::move(**cell);
}

}  // namespace zv::cli::detail
