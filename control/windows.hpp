// The auto-skip and park windows: how long an unanswered card waits before the run skips
// by itself, and the readings the phase 2 poller uses to judge a parked or polled agent.
// A window of 0 means no deadline: such a card waits for a person and never auto-skips.
#pragma once

#include <optional>
#include <string_view>

#include "core/record.hpp"

namespace zv::control {

// Seconds an unanswered card is given: VX_AUTO_SKIP_UNACTED_SEC, read on every call, 1800
// when unset. A value that is not a whole number (empty included) also gives 1800 and
// logs one WARN per distinct bad value.
long long auto_skip_unacted_sec();

// The window a caller arms: auto_skip_unacted_sec() when auto-skip is on, else 0.0 (the
// setting is then not read).
double unacted_window_sec(bool auto_skip_on);

// True exactly when the wait returned "timeout" and the window armed for it (null counts
// as 0) is positive.
bool is_armed_timeout(std::string_view decision, const Record& armed_sec);

// True when the park's window (`timeout`, 300 when absent, null or 0 meaning none) is
// positive and at least that many seconds have passed since `since` (absent or null: 0).
// `now` is epoch seconds; none means the current time. A null `parked` is an empty record.
bool park_window_elapsed(const Record* parked, std::optional<double> now = std::nullopt);

// True when the poll entry holds a completion reading: `done_marker_first_at` > 0 or
// `done_count` > 0.
bool inflight_looks_done(const Record& p);

// Erases the completion readings of a poll entry (`done_count` 0, `done_marker_first_at`
// 0.0), leaving every other field as it was.
void void_completion_signals(Record& p);

}  // namespace zv::control
