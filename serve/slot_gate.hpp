// Whether this worker holds its slot (its browser profile, its Chrome): a worker that started
// while a research run at the terminal works in the slot serves as usual but starts no job,
// and so no browser, until that run ends and the slot is its own.
#pragma once

#include <string>

#include "core/loop.hpp"

namespace zv::serve {

// Set while the worker holds its slot (from the start, unless `slot_taken_by_terminal_run`
// said otherwise).
core::Event& slot_held();
// Marks the slot as held by a terminal run: no job starts until `slot_now_held`.
void slot_taken_by_terminal_run(long long worker_id);
// The worker holds its slot now; thread-safe.
void slot_now_held();
// Why no job starts, for the health answer; empty while the slot is held.
std::string slot_wait_reason();

}  // namespace zv::serve
