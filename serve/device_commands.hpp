// Device-level commands from the web app: documents added to `devices/{deviceId}/commands`
// (reset the backend, clear local run storage, restart, update, check for an update). Every
// worker with Firestore listens on that collection for the life of the process; the commands
// run on the listener's own thread, one delivery after another, and only stop requests travel
// to the event loop.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "firebase/listener.hpp"

namespace zv::serve {

// A command whose `timestamp` is more than this many ms in the past is dropped unrun.
inline constexpr std::int64_t STALE_COMMAND_AGE_MS = 30'000;

// Deletes the documents an earlier process marked `processed`, subscribes the dispatcher to the
// collection and logs the start line. None when no client or no device id is there (DEBUG
// line) or the subscription failed (WARN line); never throws for a Firestore failure.
std::optional<firebase::ListenerRegistration> _start_device_command_listener(
    const std::string& uid, const std::string& device_id, std::optional<asio::any_io_executor> loop);

// Fills the start-up's command-listener slot with the listener above on the process's loop.
void _install_device_commands();

// The dispatcher for one delivery of the collection (the listener's thread).
void _on_snap(const std::string& device_id, const std::optional<asio::any_io_executor>& loop,
              const firebase::WatchSnapshot& snap);

// The local wipe: removes the run folders of `queues` but the armed run's and those of live
// claim locks; loose files stay. Logs the summary line.
void _clear_local_storage();

// The restart: refused when unsupervised, deferred while busy, else the exit after 1.5 s.
void _handle_restart_command(const std::string& device_id);

namespace detail {
// The action's quoted form in the received line ('update').
std::string quoted_action(const std::string& action);
}  // namespace detail

}  // namespace zv::serve
