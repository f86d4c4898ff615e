// What the sign-in command asks of the local machine before it closes any browser: whether a
// backend runs at all, and which runs live workers are in the middle of. Both read only local
// files and the process table, print and log nothing, and answer "nothing runs" when the
// table cannot be loaded.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "core/process_table.hpp"

namespace zv::cli {

struct OngoingRun {
  long long worker = 0;  // the lock's `worker_id`, not the number in its file name
  std::string run_id;    // trimmed, never empty
  std::string title;     // meta.json's title, else its topic, else the run id
};

// The live claim locks in `queues` (sorted by file name, so worker 10 comes before worker 2)
// whose process exists, that are at most 8 hours old and whose run has no `.stop` sentinel and
// no finished delivery status ("completed", "stopped", "paused"). A lock that cannot be read
// is skipped alone. Never throws.
std::vector<OngoingRun> _enumerate_ongoing_runs();

// Whether a process of this installation (supervisor's `_is_this_installations`) other than
// this one has "--serve" or "--daemon-loop" in its command line (as written) and the
// launcher's file name or "zelvane" in its lower-cased command line. One pass over the table;
// false when it cannot be loaded.
bool _backend_is_running();

// Sign-in results per profile number: true when any service of any profile is signed in.
bool _any_ok(const std::map<long long, std::map<std::string, bool>>& results);

namespace detail {
// The test of `_backend_is_running` over a listing, `own_pid` left out.
bool backend_in(const std::vector<core::ProcessInfo>& procs, pid_t own_pid,
                const std::string& launcher_name);
}  // namespace detail

}  // namespace zv::cli
