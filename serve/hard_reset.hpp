// The device's "hard_reset" command: stop the run in flight, drop every waiting job and its
// requests, mark what the device left hanging as stopped, then let the supervisor respawn the
// worker, or, with no supervisor, stay up with the gate between runs cleared.
#pragma once

#include <asio.hpp>

#include <functional>
#include <optional>

#include "firebase/snapshot.hpp"

namespace zv::serve {

// Runs every step on the calling thread (the command listener's); a failing step is logged and
// the next one runs. Deletes `command` near its end. Throws only when the flag write fails.
void _run_hard_reset(const firebase::DocumentSnapshot& command, const std::optional<asio::any_io_executor>& loop);

namespace detail {
// Called right after the reset has read the job in flight, before it raises its flag (a test
// ends that job there); unset in the program.
extern std::function<void()> after_reset_read;
}  // namespace detail

}  // namespace zv::serve
