/*
 * Sorts the process list in one pass, calling a probe only for a record whose fate depends on it.
 */
#include "supervisor/sweep.hpp"

#include "supervisor/ports.hpp"

namespace zv::supervisor {

SweepTargets _sweep_kill_targets(const ProcList& procs, pid_t self_pid, int fleet_lo, int fleet_hi,
                                 double max_age_h, const HealthFn& health_fn, const AgeFn& age_fn) {
  SweepTargets out;
  for (const ProcRecord& p : procs) {
    if (p.pid == self_pid) continue;
    if (p.role == "daemon-loop") continue;  // one daemon per user is the lock's job
    if (p.role == "serve") {
      std::optional<long long> port = _parse_serve_port_from_cmd(p.cmdline);
      // The range test comes first, so a missing or foreign port is never probed and the cast
      // cannot overflow.
      if (port && *port >= fleet_lo && *port <= fleet_hi && health_fn(static_cast<int>(*port))) {
        out.skipped_healthy.push_back(p.pid);
      } else {
        out.kill_pids.push_back(p.pid);
      }
      continue;
    }
    if (p.role == "other" && max_age_h > 0) {
      std::optional<double> age = age_fn(p.pid);
      // An unknown age spares the process; with a limit of 2 h, exactly 7200 s still stays.
      if (age && *age > max_age_h * 3600.0) out.kill_pids.push_back(p.pid);
    }
  }
  return out;
}

}  // namespace zv::supervisor
