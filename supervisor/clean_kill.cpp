/*
 * Polls a process listing through functions supplied by the caller, either killing what it finds
 * until nothing is left or waiting for a daemon to appear. Both loops measure their limit on the
 * wall clock.
 */
#include "supervisor/clean_kill.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace zv::supervisor {

namespace {

constexpr std::chrono::milliseconds kPollEvery{500};

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int _kill_until_clean(const EnumerateFn& enumerate_fn, const KillFn& kill_fn, double timeout_s) {
  pid_t self_pid = ::getpid();
  int killed_total = 0;
  double deadline = wall_now() + timeout_s;
  while (true) {
    std::vector<pid_t> daemons, workers;
    for (const ProcRecord& p : enumerate_fn()) {
      if (p.pid == self_pid) continue;
      if (p.role == "daemon-loop") daemons.push_back(p.pid);
      if (p.role == "serve") workers.push_back(p.pid);
    }
    // Only an empty listing proves success, so a kill is followed by another look unless the time
    // is up.
    if (daemons.empty() && workers.empty()) return killed_total;
    int from_daemons = kill_fn(daemons);
    int from_workers = kill_fn(workers);
    killed_total += from_daemons + from_workers;
    // Tested after the kill, so even a zero time-out makes one full pass.
    if (wall_now() >= deadline) return killed_total;
    std::this_thread::sleep_for(kPollEvery);
  }
}

std::optional<pid_t> _wait_for_daemon_loop(const EnumerateFn& enumerate_fn, double timeout_s) {
  double deadline = wall_now() + timeout_s;
  while (wall_now() < deadline) {
    std::this_thread::sleep_for(kPollEvery);
    for (const ProcRecord& p : enumerate_fn()) {
      if (p.role == "daemon-loop") return p.pid;
    }
  }
  return std::nullopt;
}

}  // namespace zv::supervisor
