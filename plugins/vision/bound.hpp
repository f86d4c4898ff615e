// A piece of asynchronous work raced against a timer of the host's call: whichever ends first
// decides, the other is abandoned and its late outcome dropped. A cancellation of the call ends
// the timer with an error, which the caller gets as that error (not as the time-out).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "core/plugin_api.hpp"

namespace zv::vision {

template <class T>
void bounded(const std::shared_ptr<plugin::Call>& call, double seconds,
             std::function<void(plugin::DoneWith<T>)> work,
             std::function<void(bool timed_out, std::exception_ptr, T)> then) {
  auto fired = std::make_shared<bool>(false);
  auto shared_then = std::make_shared<std::function<void(bool, std::exception_ptr, T)>>(std::move(then));
  call->sleep(seconds, [fired, shared_then](std::exception_ptr err) {
    if (*fired) return;
    *fired = true;
    (*shared_then)(!err, err, T{});
  });
  try {
    work([fired, shared_then](std::exception_ptr err, T value) {
      if (*fired) return;
      *fired = true;
      (*shared_then)(false, err, std::move(value));
    });
  } catch (...) {
    if (*fired) return;
    *fired = true;
    (*shared_then)(false, std::current_exception(), T{});
  }
}

}  // namespace zv::vision
