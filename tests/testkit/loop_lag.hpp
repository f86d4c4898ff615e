// How well the event loop keeps its time while a flood of events is appended to the store:
// shared by the event-log test and the event benchmark. Header-only and free of GoogleTest, for
// any target that links the cloud layer.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "cloud/events.hpp"
#include "cloud/ordered_writer.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::testkit {

namespace detail {

struct LagProbe {
  bool flooding = true;
  std::vector<double> late_ms;
};

// A 10 ms repeating timer that notes how late each tick fired, until the flood is over.
inline asio::awaitable<void> tick_every_10ms(std::shared_ptr<LagProbe> probe) {
  using namespace std::chrono_literals;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  while (probe->flooding) {
    due += 10ms;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    probe->late_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
  }
}

inline asio::awaitable<void> flood_events(std::shared_ptr<LagProbe> probe, int count, int batch) {
  using namespace std::chrono_literals;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    cloud::emit_event("agent_progress", Record(2), "chatgpt", Record{{"i", i}});
    if (i % batch == batch - 1) {  // let the loop breathe, as a run's emitters do between events
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Keep the timer running while the writer is still appending.
  while (cloud::event_writer().pending() > 0) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  probe->flooding = false;
}

}  // namespace detail

// Runs the process's loop while `count` "agent_progress" events of phase 2 for "chatgpt" (data
// {"i": n}) are emitted, with a 1 ms pause after every `batch` of them, until the event writer
// has nothing pending. Returns how late a 10 ms repeating timer on the loop fired meanwhile, in
// milliseconds, tick by tick.
inline std::vector<double> loop_lateness_during_flood(int count, int batch) {
  auto probe = std::make_shared<detail::LagProbe>();
  asio::co_spawn(core::loop(), detail::tick_every_10ms(probe), asio::detached);
  asio::co_spawn(core::loop(), detail::flood_events(probe, count, batch), asio::detached);
  core::loop().restart();
  core::loop().run();
  return probe->late_ms;
}

}  // namespace zv::testkit
