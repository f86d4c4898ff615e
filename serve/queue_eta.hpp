// When a waiting request is expected to start: the expected length of each phase (learned on
// this device, else the built-in table), of a whole run, and the estimate for a place in the
// device-wide line from the run in progress, as the device document records it.
#pragma once

#include <cstdint>
#include <utility>

#include "core/record.hpp"

namespace zv::serve {

// The learned mean of `phase` (seconds, > 0) in whole ms, else the table's value, else 0.
std::int64_t _phase_estimate_ms(int phase);
// The sum of the phase estimates of phases 0 to 5.
std::int64_t _typical_run_ms();

// Milliseconds until the request at `position` starts: the rest of the head's phase (all of
// it when its start is unknown, 0 or less), the later phases up to 5, and a typical run for
// each full round of `worker_count` places ahead. 0 for a position below 1.
std::int64_t _estimate_queue_eta_ms(std::int64_t head_phase, std::int64_t head_phase_started_at_ms,
                                    std::int64_t position, std::int64_t worker_count);

// (estimate, computed-at) for `position` from the device document's `currentRunPhase`,
// `currentRunPhaseStartedAt` and `workerCount`; -1 for no estimate (no client, no device id,
// no device document, or a field that is no whole number, which logs a DEBUG line).
std::pair<std::int64_t, std::int64_t> _read_eta_inputs_and_compute(std::int64_t position);

namespace detail {
// The integer a document field holds: a number truncated toward zero, or text of a whole
// decimal number. Throws std::invalid_argument otherwise.
std::int64_t field_int(const Record& value);
}  // namespace detail

}  // namespace zv::serve
