// Blocking work of the plug-in (model requests, the host's key resolver) runs on threads of
// its own, never on the host's loop; its outcome comes back to the loop through the call's
// `post`. A caller that has stopped waiting simply ignores the outcome when it arrives.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "core/plugin_api.hpp"

namespace zv::vision {

// Runs `job` on a new thread, then `then(error, value)` on the host's loop. `job` must not
// hold the call or anything the loop owns: it runs beside the loop.
template <class T>
void run_on_worker(std::shared_ptr<plugin::Call> call, std::function<T()> job,
                   std::function<void(std::exception_ptr, T)> then) {
  auto fallback = then;
  auto body = [call, job = std::move(job), then = std::move(then)]() mutable {
    T value{};
    std::exception_ptr err;
    try {
      value = job();
    } catch (...) {
      err = std::current_exception();
    }
    job = nullptr;
    // The call and the continuation travel to the loop, and are released there.
    plugin::Call* c = call.get();
    c->post([call = std::move(call), then = std::move(then), err, value = std::move(value)]() mutable {
      auto keep = std::move(call);
      then(err, std::move(value));
      then = nullptr;
    });
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    auto err = std::current_exception();
    call->post([fallback, err] { fallback(err, T{}); });
  }
}

}  // namespace zv::vision
