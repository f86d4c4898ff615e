// The worker's side of the sign-in command's browser close. The command cannot close a run's
// browser over its pipe (the pipe is the worker's), and a signal loses the cookies Chrome wrote
// in its last half minute; so while the command's login marker holds, the worker closes its
// own run's browser, once per launch. The run then meets its lost browser under the marker, as
// an interruption by the command.
#pragma once

#include <chrono>

#include "core/loop.hpp"

namespace zv::control {

// Starts the watch on the process's loop: every `every`, while `core::_login_interrupt_active()`
// holds, the browser in `_active_browser_ref` is closed by its `close()` unless this launch of
// it was closed already. Cancel the task to stop it.
core::Task start_login_close_watch(std::chrono::milliseconds every = std::chrono::seconds(1));

}  // namespace zv::control
