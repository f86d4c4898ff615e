// Which of the program's processes a starting supervisor daemon removes. It only decides:
// the health and age probes come in as functions, and nothing here reads the machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "supervisor/processes.hpp"

namespace zv::supervisor {

struct SweepTargets {
  std::vector<pid_t> kill_pids;        // to remove
  std::vector<pid_t> skipped_healthy;  // workers in the daemon's port range that answered
  bool operator==(const SweepTargets&) const = default;
};

using HealthFn = std::function<bool(int port)>;
using AgeFn = std::function<std::optional<double>(pid_t pid)>;

// Never the caller's own record, never a "daemon-loop". A "serve" record is kept when its port
// lies in [fleet_lo, fleet_hi] and `health_fn` answers true on it, and removed otherwise; an
// "other" record is removed when it is older than `max_age_h` hours (a limit not above 0
// switches that off). Errors of the probes reach the caller.
SweepTargets _sweep_kill_targets(const ProcList& procs, pid_t self_pid, int fleet_lo, int fleet_hi,
                                 double max_age_h, const HealthFn& health_fn, const AgeFn& age_fn);

}  // namespace zv::supervisor
