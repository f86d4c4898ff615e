// The run-command listener: for one run it watches the research document's `commands`
// collection and turns each new command document into `_controls` requests (handed to the
// loop), immediate effects (the browser's close, the run folder's sentinels, the worker's
// exit) and events, then deletes or marks the document.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "control/commands.hpp"
#include "core/record.hpp"

namespace zv::control {

// A command older than this in a listener's first snapshot is marked stale and skipped; a
// Stop, a card's Stop or a Discard made after the request that started the run is obeyed
// however old, and any command made before that request is stale.
inline constexpr std::int64_t STALE_COMMAND_AGE_MS = 30000;

// Wall time in epoch milliseconds for the staleness test; tests replace it (null restores).
void set_command_wall_clock(std::function<std::int64_t()> clock);

// Sweeps the processed commands of `users/{uid}/researches/{research_id}/commands`, then
// subscribes to the collection and keeps the handle in `_fb_listener`. Requests reach the
// loop through `post`. A listener still held from an earlier start is ended first. Errors
// building the reference or subscribing reach the caller; the sweep's do not. `request_ms`,
// when known, is when the request that started this run was made (epoch milliseconds).
void _start_command_listener(const std::string& uid, const std::string& research_id,
                             PostFn post = loop_poster(),
                             std::optional<std::int64_t> request_ms = std::nullopt);

// The teardown's half: unsubscribes the held listener (waiting for its thread) and clears it.
void _stop_command_listener();

// True while a listener is held.
bool command_listener_active();

}  // namespace zv::control
