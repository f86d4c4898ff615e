// The reading side of an app-driven self-update. The update ends the worker before the
// installer runs; a detached waiter leaves the installer's outcome in the state folder
// (`update_result.json`) beside the launch record (`update_intent.json`), and whichever
// backend comes up next publishes it as the device's `updateStatus`. These operations read and
// judge the two files and say what the app is owed; nothing here writes to Firestore, and a
// record handed to a publisher stays on disk until the publisher discards it after a write
// that landed. All synchronous (run them off the loop); times read `core::epoch_now_ms`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/record.hpp"

namespace zv::serve {

// A launch record younger than this never gets a verdict (the waiter's time to claim it).
inline constexpr std::int64_t _UPDATE_INTENT_GRACE_MS = 30'000;
// How long a successful outcome that restarts waits for the restart to replace this process.
inline constexpr std::int64_t _RESTART_SETTLE_MS = 90'000;
// A waiter pid is believed only while its launch record is at most this old.
inline constexpr std::int64_t _UPDATE_INTENT_MAX_AGE_MS = 28'800'000;

// The launch record when it is usable (an object whose `action` is "upgrade"); an unusable one
// is deleted, after a second read a moment later still finds it unusable (the waiter rewrites
// the record in place when it claims it).
std::optional<Record> _read_update_intent();
// A record's `at` as integer ms: an integer as it is, a finite number truncated, else 0.
std::int64_t _rec_at(const Record& raw);
// The launch record while its waiter runs (a live pid, the record at most 8 h old), else none.
std::optional<Record> _update_in_flight();
// The verdict when the waiter left no outcome: none while it runs or within the grace time.
std::optional<Record> _update_intent_verdict();
// What the app is owed now, or none; deletes only records that can never be published.
std::optional<Record> _consume_pending_update_result();
// Whether either update file exists (an answer may still be owed). Never throws.
bool _update_report_pending();
// Deletes the launch record only. Never throws.
void _discard_update_intent();
// Deletes the outcome and then the launch record. Never throws.
void _discard_pending_update_result();

namespace detail {
// The pause before the second read of a file that did not parse (200 ms; a test finishes its
// slow writer there).
extern std::function<void()> reread_pause;
}  // namespace detail

}  // namespace zv::serve
