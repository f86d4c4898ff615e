// Epoch milliseconds on the wait clock: one reading of the wall clock, taken at the first call,
// plus the time the installed wait clock (core/loop.hpp) has moved since by its stamp reading
// (`WaitClock::stamp_now`). Code that stamps documents and compares ages with epoch times reads
// it, so a test that installs a clock moves both together; installing another wait clock
// re-reads the wall clock. The clock of ZV_TEST_WAIT_DIVISOR keeps the wall's pace here: other
// processes and the web app compare these stamps with their own clocks.
#pragma once

#include <cstdint>
#include <optional>

namespace zv::core {

// Whole milliseconds since the Unix epoch.
std::int64_t epoch_now_ms();

// Takes the reading afresh against the wait clock now: `at_ms` when given (a test's fixed
// epoch), else the wall clock.
void rebase_epoch_clock(std::optional<std::int64_t> at_ms = std::nullopt);

}  // namespace zv::core
