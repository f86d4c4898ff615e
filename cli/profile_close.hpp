// The neat close of a profile's browser by the sign-in command: one scan of the profile's
// Chrome processes, a bounded wait for them to end by themselves (the worker's watch closes a
// run's browser over its own pipe, the only close that keeps the cookies written last), then a
// polite request, a second bounded wait and a kill of what is left. Prints and logs nothing.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "core/record.hpp"

namespace zv::cli {

struct NeatCloseTimes {
  std::chrono::milliseconds settle{10'000};  // for the processes to end on their own
  std::chrono::milliseconds after_request{8'000};
};

// {"procs": processes found, "elapsed_sec": seconds to the end of the close (one decimal; 0.0
// when nothing was found), "hard_killed": processes still alive after both waits, each sent a
// kill whether or not it succeeded}. All zero when the process table cannot be loaded.
asio::awaitable<Record> _close_profile_browser_neatly(std::string profile_dir,
                                                      NeatCloseTimes times = {});

}  // namespace zv::cli
