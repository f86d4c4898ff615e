// Two polling loops around the service manager: kill daemons and workers until none is left
// (after the service is removed), and wait for a daemon to appear (after it is started).
// Both take the lister (and the killer) as parameters and block the calling thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

#include "supervisor/processes.hpp"

namespace zv::supervisor {

using EnumerateFn = std::function<ProcList()>;
using KillFn = std::function<int(const std::vector<pid_t>&)>;

// Lists and kills "daemon-loop" records, then "serve" records (never the caller's own), every
// 0.5 s until a listing finds none or a pass ends at or after `timeout_s`; the summed counts.
int _kill_until_clean(const EnumerateFn& enumerate_fn, const KillFn& kill_fn,
                      double timeout_s = 8.0);

// The pid of the first "daemon-loop" record, looked for every 0.5 s (the first look after
// 0.5 s) while `timeout_s` has not passed; no value when none appeared.
std::optional<pid_t> _wait_for_daemon_loop(const EnumerateFn& enumerate_fn, double timeout_s = 5.0);

}  // namespace zv::supervisor
