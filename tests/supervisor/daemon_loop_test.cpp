// The daemon's single- and multi-worker loops on simulated time: crash windows, back-offs,
// restarts, port conflicts, the crash-loop rules and the interrupt lines.
#include <gtest/gtest.h>

#include "core/worker.hpp"
#include "daemon_sim.hpp"

namespace zv::supervisor {
namespace {

using test::Plan;
using test::SimDaemon;
using test::with;

// Worker starts whose exits fall at the given times after the first start (each exit no earlier
// than its start), then one that runs until the interrupt.
std::function<Plan(int, int)> exits_at(SimDaemon& d, std::vector<double> rel,
                                       std::vector<int> rcs = {}) {
  return [&d, rel, rcs](int, int n) {
    Plan p;
    if (n < static_cast<int>(rel.size())) {
      p.exit_at = d.t0 + rel[static_cast<size_t>(n)];
      p.rc = n < static_cast<int>(rcs.size()) ? rcs[static_cast<size_t>(n)] : 1;
    }
    return p;
  };
}

TEST(SingleWorkerLoop, CrashWindowDecidesTheCrashLoop) {
  struct Case {
    const char* name;
    std::vector<double> exits;
    std::vector<int> rcs;
    std::vector<double> loops_at;  // times of the crash-loop audit lines
  } cases[] = {
      {"three within 30 s", {0, 10, 29}, {}, {29}},
      {"spread over 40 s", {0, 20, 40}, {}, {}},
      {"exactly 30 s old is dropped", {0, 10, 30}, {}, {}},
      {"a signal death counts", {0, 10, 20}, {1, -9, 1}, {20}},
      {"a clean exit empties the window", {0, 10, 15, 20}, {1, 0, 1, 1}, {}},
      {"after a loop three more", {0, 10, 20, 50, 60, 70}, {}, {20, 70}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SimDaemon d;
    d.plan = exits_at(d, tc.exits, tc.rcs);
    d.interrupt_at = d.t0 + 500;
    DaemonContext c = d.context(1);
    auto lines = d.run([&] { single_worker_loop(c); });
    std::vector<double> loops;
    for (const auto& [t, m] : d.audits) {
      EXPECT_EQ(m, "single-worker crash loop (3 non-zero exits in <30s) — NOT wiping keystore; "
                   "see backend.err.log");
      loops.push_back(t);
    }
    EXPECT_EQ(loops, tc.loops_at);
    auto errors = with(lines, "[ERROR] [daemon-loop] Crash loop detected: 3 non-zero exits in <30s.");
    EXPECT_EQ(errors.size(), tc.loops_at.size());
  }
}

TEST(SingleWorkerLoop, CrashLoopBacksOffThenRestartsWithTheFullLine) {
  SimDaemon d;
  d.plan = exits_at(d, {0, 10, 20});
  d.interrupt_at = d.t0 + 200;
  DaemonContext c = d.context(1);
  auto lines = d.run([&] { single_worker_loop(c); });
  auto errors = with(lines, "Crash loop detected");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "[ERROR] [daemon-loop] Crash loop detected: 3 non-zero exits in <30s. NOT wiping the "
            "keystore (a crash is not a revoke). Inspect backend.err.log for the real cause (port "
            "conflict / dep mismatch / corrupt profile). If the refresh token is genuinely "
            "revoked, run `" +
                core::_PROG + " --unpair && " + core::_PROG +
                " --pair`. Backing off, will keep retrying.");
  // The fourth start: 25 s of back-off, then the 5 s delay.
  ASSERT_GE(d.spawns.size(), 4u);
  EXPECT_DOUBLE_EQ(d.spawns[3].t - d.t0, 20 + 25 + 5);
}

TEST(SingleWorkerLoop, RunsTheWorkerOnTheDaemonPortAndCountsRestartsAlsoAfterAFailedStart) {
  SimDaemon d;
  d.port_frees = false;
  d.plan = [&](int, int n) {
    Plan p;
    if (n == 0) p.start_error = "could not start /opt/zv/zelvane: Permission denied";
    if (n == 1) p.exit_at = d.t0;
    return p;
  };
  pid_t hand_started = 777;
  d.procs = [&] {
    return ProcList{{4242, "/opt/zv/zelvane --daemon-loop", "daemon-loop"},
                    {hand_started, "/opt/zv/zelvane --serve --port 8005", "serve"},
                    {888, "/opt/zv/zelvane --login", "other"}};
  };
  d.interrupt_at = d.t0 + 100;
  DaemonContext c = d.context(1, 8100);
  auto lines = d.run([&] { single_worker_loop(c); });
  auto starts = with(lines, "Starting --serve");
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[0], "[INFO] [daemon-loop] Starting --serve (restart #0)");
  EXPECT_EQ(starts[1], "[INFO] [daemon-loop] Starting --serve (restart #1)");
  EXPECT_EQ(with(lines, "Subprocess launch failed").at(0),
            "[WARN] [daemon-loop] Subprocess launch failed: could not start /opt/zv/zelvane: "
            "Permission denied");
  ASSERT_GE(d.spawns.size(), 1u);
  EXPECT_EQ(d.spawns[0].argv,
            (std::vector<std::string>{"/opt/zv/zelvane", "--serve", "--port", "8100"}));
  EXPECT_EQ(d.spawns[0].out, "/var/zv/logs/backend.log");
  EXPECT_EQ(d.spawns[0].err, "/var/zv/logs/backend.err.log");
  EXPECT_EQ(with(lines, "--serve exited with code 1").size(), 1u);
  // Every `--serve` but the daemon goes before each restart, whatever its port.
  ASSERT_FALSE(d.killed.empty());
  EXPECT_EQ(d.killed[0], std::vector<pid_t>{hand_started});
  EXPECT_EQ(with(lines, "Pre-restart sweep").at(0),
            "[INFO] [daemon-loop] Pre-restart sweep: killed 1/1 stale --serve procs ([777])");
  EXPECT_EQ(with(lines, "still in use after 10s").at(0),
            "[WARN] [daemon-loop] Port 8100 still in use after 10s — spawning anyway; the "
            "worker's HTTP server will report what holds it");
}

// A start refused because its port or its slot is taken is no crash: another program on the
// port is named once while its hold lasts and left, this installation's worker there is ended,
// the retry comes after the usual 5 s, and only real crashes fill the crash window.
TEST(SingleWorkerLoop, ARefusedPortOrSlotIsToldAndRetriedWithoutCountingACrash) {
  const std::string held =
      "[ERROR] [daemon-loop] worker 1: port 8000 is held by devserver (PID 9100), another program: "
      "left running; the worker serves once it stops (waiting, not counted as a crash)";
  const std::string slot =
      "[WARN] [daemon-loop] worker 1: its slot was served by another process — freed [7777]; "
      "respawning (not counted as a crash)";
  struct Case {
    const char* name;
    int refusals;                   // the first starts are refused so
    bool by_slot;                   // by a taken slot, else by a taken port
    PortFreeing freeing;            // what freeing the port finds and does
    int crashes;                    // then crashes, then a worker that runs on
    std::vector<std::string> told;  // the worker's WARN and ERROR lines
    std::vector<double> loops_at;   // times of the crash-loop audit lines
  } cases[] = {
      {"another program holds the port", 4, false, {{}, {{9100, "devserver"}}, true}, 0, {held}, {}},
      {"this installation's worker holds it", 1, false, {{777}, {}, true}, 0,
       {"[WARN] [daemon-loop] worker 1: port 8000 was occupied (EADDRINUSE) — freed [777]; "
        "respawning (not counted as a crash)"},
       {}},
      {"no holder can be seen", 3, false, {}, 0,
       {"[WARN] [daemon-loop] worker 1: port 8000 was occupied (EADDRINUSE) — freed nothing: no "
        "holder of this user could be seen; waiting for it (not counted as a crash)"},
       {}},
      {"another process serves the slot", 3, true, {}, 0, {slot, slot, slot}, {}},
      {"refusals, then three crashes", 2, false, {{}, {{9100, "devserver"}}, true}, 3, {held}, {20}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SimDaemon d;
    d.plan = [&](int, int n) {
      Plan p;
      if (n < tc.refusals + tc.crashes) {
        p.exit_at = d.t;
        p.rc = n < tc.refusals ? 3 : 1;
      }
      return p;
    };
    d.conflict = [&](int, int n) { return !tc.by_slot && n < tc.refusals; };
    d.slot_holder = [&](int, int n) {
      return tc.by_slot && n < tc.refusals ? std::optional<pid_t>(7777) : std::nullopt;
    };
    d.freeing = [&](int) { return tc.freeing; };
    d.interrupt_at = d.t0 + 200;
    DaemonContext c = d.context(1);
    auto lines = d.run([&] { single_worker_loop(c); });
    std::vector<std::string> told;
    for (const auto& l : lines)
      if (l.find("] [daemon-loop] worker 1: ") != std::string::npos) told.push_back(l);
    EXPECT_EQ(told, tc.told);
    std::vector<double> loops;
    for (const auto& [t, m] : d.audits) loops.push_back(t);
    EXPECT_EQ(loops, tc.loops_at);
    EXPECT_EQ(with(lines, "Crash loop detected").size(), tc.loops_at.size());
    EXPECT_EQ(d.freed_ports, std::vector<int>(tc.by_slot ? 0 : static_cast<size_t>(tc.refusals), 8000));
    EXPECT_EQ(d.freed_slots, std::vector<int>(tc.by_slot ? static_cast<size_t>(tc.refusals) : 0, 1));
    // Every refused start is tried again after the usual 5 s, and the last one serves.
    ASSERT_EQ(d.spawns.size(), static_cast<size_t>(tc.refusals + tc.crashes + 1));
    for (size_t n = 0; n < static_cast<size_t>(tc.refusals); ++n)
      EXPECT_DOUBLE_EQ(d.spawns[n + 1].t - d.spawns[n].t, 5) << "after refusal " << n;
    EXPECT_EQ(with(lines, "--serve exited with code").size(), static_cast<size_t>(tc.refusals + tc.crashes));
  }
}

TEST(SingleWorkerLoop, EachInterruptHasItsLineAndEndsWithStatusZero) {
  struct Case {
    const char* name;
    std::vector<double> exits;
    double interrupt_at;
    bool during_sweep;
    std::string line;
  } cases[] = {
      {"while the worker runs", {}, 3, false, "[INFO] [daemon-loop] Interrupted — exiting wrapper"},
      {"in the back-off", {0, 10, 20}, 30, false,
       "[INFO] [daemon-loop] Interrupted during backoff — exiting wrapper"},
      {"in the delay", {0}, 2, false,
       "[INFO] [daemon-loop] Interrupted during sleep — exiting wrapper"},
      {"in the sweep", {0}, 1e9, true,
       "[INFO] [daemon-loop] Interrupted during pre-restart sweep — exiting wrapper"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SimDaemon d;
    d.plan = exits_at(d, tc.exits);
    d.interrupt_at = d.t0 + tc.interrupt_at;
    if (tc.during_sweep) {
      d.procs = [&] {
        d.interrupted = true;
        return ProcList{};
      };
    }
    DaemonContext c = d.context(1);
    std::optional<int> status;
    auto lines = d.run([&] { single_worker_loop(c); }, &status);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> tail = with(lines, "Interrupted");
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0], tc.line);
    if (std::string(tc.name) == "while the worker runs") {
      ASSERT_EQ(d.workers.size(), 1u);
      EXPECT_TRUE(d.workers[0]->ended_) << "the worker is ended before the daemon leaves";
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(MultiWorkerLoop, StartsEverySlotWithItsPortIdAndLogs) {
  SimDaemon d;
  d.interrupt_at = d.t0 + 1;
  DaemonContext c = d.context(2);
  std::optional<int> status;
  auto lines = d.run([&] { multi_worker_loop(c); }, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(d.spawns.size(), 2u);
  EXPECT_EQ(d.spawns[0].argv, (std::vector<std::string>{"/opt/zv/zelvane", "--serve", "--port",
                                                        "8000", "--worker-id", "1"}));
  EXPECT_EQ(d.spawns[1].argv, (std::vector<std::string>{"/opt/zv/zelvane", "--serve", "--port",
                                                        "8001", "--worker-id", "2"}));
  EXPECT_EQ(d.spawns[0].out, "/var/zv/logs/backend.log");
  EXPECT_EQ(d.spawns[0].err, "/var/zv/logs/backend.err.log");
  EXPECT_EQ(d.spawns[1].out, "/var/zv/logs/backend-2.log");
  EXPECT_EQ(d.spawns[1].err, "/var/zv/logs/backend-2.err.log");
  EXPECT_EQ(lines[0], "[INFO] [daemon-loop] Multi-worker mode: spawning 2 workers");
  EXPECT_EQ(lines[1], "[INFO] [daemon-loop] worker 1: started PID=5000 port=8000");
  EXPECT_EQ(with(lines, "Interrupted").at(0),
            "[INFO] [daemon-loop] Interrupted — terminating all workers");
  EXPECT_EQ(d.terminated, (std::vector<pid_t>{5000, 5001}));
}

TEST(MultiWorkerLoop, ExitsAreTellApartByTheirCause) {
  // Slot 2: a clean exit, then a bind failure, then a refusal because another process serves
  // the slot, then three crashes (which stop it); slot 1 runs on.
  SimDaemon d;
  d.plan = [&](int k, int n) {
    Plan p;
    if (k == 2 && n <= 5) {
      p.exit_at = d.t;
      p.rc = n == 0 ? 0 : (n <= 2 ? 3 : 1);
    }
    return p;
  };
  d.conflict = [](int k, int n) { return k == 2 && n == 1; };
  d.slot_holder = [](int k, int n) { return k == 2 && n == 2 ? std::optional<pid_t>(7777) : std::nullopt; };
  d.interrupt_at = d.t0 + 120;
  DaemonContext c = d.context(2);
  auto lines = d.run([&] { multi_worker_loop(c); });

  auto two = d.spawns_of(2);
  ASSERT_EQ(two.size(), 6u) << "first start, five restarts, then stopped";
  EXPECT_EQ(with(lines, "worker 2: exited with code 0").size(), 1u);
  EXPECT_EQ(with(lines, "worker 2: restarting (restart #1) in 5s…").size(), 1u);
  EXPECT_EQ(with(lines, "worker 2: port 8001 was occupied").at(0),
            "[WARN] [daemon-loop] worker 2: port 8001 was occupied (EADDRINUSE) — freed nothing: no holder "
            "of this user could be seen; waiting for it (not counted as a crash)");
  EXPECT_EQ(d.freed_ports, std::vector<int>{8001});
  // The refused start frees the process that serves its slot, as a taken port's holder.
  EXPECT_EQ(with(lines, "worker 2: its slot").at(0),
            "[WARN] [daemon-loop] worker 2: its slot was served by another process — freed [7777]; "
            "respawning (not counted as a crash)");
  EXPECT_EQ(d.freed_slots, std::vector<int>{2});
  ASSERT_EQ(d.audits.size(), 1u);
  EXPECT_EQ(d.audits[0].second,
            "worker 2 crash loop (3 non-zero exits in <30s) — STOPPING respawn; see "
            "backend-2.err.log");
  EXPECT_EQ(with(lines, "[ERROR]").at(0),
            "[ERROR] [daemon-loop] worker 2: crash loop (3 non-zero exits in <30s) — STOPPING "
            "respawn for this worker. Check backend-2.err.log and fix the underlying issue (port "
            "conflict / profile dir missing / dep mismatch). Siblings keep running.");
  ASSERT_EQ(d.dead_markers.size(), 1u);
  EXPECT_EQ(d.dead_markers[0], std::make_tuple(2LL, static_cast<long long>(two[5].pid), 3LL));
  EXPECT_EQ(d.audits_before_marker, std::vector<size_t>{0}) << "the marker is written before the stop is announced";
  EXPECT_EQ(d.spawns_of(1).size(), 1u) << "slot 1 runs on";
  EXPECT_GT(std::count_if(d.probes.begin(), d.probes.end(),
                          [](auto& p) { return p.first == 8000 && p.second > 1'000'060; }),
            0)
      << "and is still watched";
  // Each exit's log is read from where it stood when that worker started.
  EXPECT_EQ(d.conflict_since.size(), 5u) << "every non-zero exit asks";
}

TEST(MultiWorkerLoop, SlotOneCrashLoopProbesSiblingsBacksOffAndIsNeverGivenUp) {
  for (bool sibling_healthy : {true, false}) {
    SCOPED_TRACE(sibling_healthy);
    SimDaemon d;
    d.plan = [&](int k, int n) {
      Plan p;
      if (k == 1 && n < 6) p.exit_at = d.t;
      return p;
    };
    d.health = [&](int port, double) -> std::optional<Record> {
      if (port == 8001 && sibling_healthy) return Record{{"status", "ok"}, {"lastTickAt", 0}};
      return std::nullopt;
    };
    d.interrupt_at = d.t0 + 200;
    DaemonContext c = d.context(2);
    auto lines = d.run([&] { multi_worker_loop(c); });
    ASSERT_EQ(d.audits.size(), 2u) << "two crash loops, and slot 1 still restarted";
    EXPECT_EQ(d.audits[0].second, std::string("worker 1 crash loop (3 non-zero exits in <30s) — NOT "
                                              "wiping keystore; siblings_healthy=") +
                                      (sibling_healthy ? "True" : "False") +
                                      "; see backend.err.log");
    std::string line =
        "[ERROR] [daemon-loop] worker 1: crash loop (3 non-zero exits in <30s) — NOT wiping "
        "keystore (a crash is not a revoke). Inspect backend.err.log (port conflict / corrupt "
        "profile dir / dep mismatch).";
    if (sibling_healthy)
      line += " Siblings are healthy → the auth token is valid; this is a worker-1-local problem.";
    line += " Backing off, will keep retrying.";
    EXPECT_EQ(with(lines, "[ERROR]").at(0), line);
    EXPECT_TRUE(d.dead_markers.empty());
    auto one = d.spawns_of(1);
    ASSERT_GE(one.size(), 5u);
    // The third crash's handling: 25 s back-off, then the 5 s restart delay.
    EXPECT_DOUBLE_EQ(one[3].t - one[2].t, 2 + 25 + 5);
  }
}

TEST(MultiWorkerLoop, WatchdogExitRestartsAfterTwoSecondsWithoutCountingACrash) {
  // Slot 2's first worker freezes its tick; the watchdog terminates it; its next three workers
  // crash, and only those three make the crash loop.
  SimDaemon d;
  d.plan = [&](int k, int n) {
    Plan p;
    if (k == 2 && n >= 1 && n <= 3) p.exit_at = d.t;
    return p;
  };
  d.health = [&](int port, double t) -> std::optional<Record> {
    long long tick = port == 8001 ? static_cast<long long>((d.t0 - 500) * 1000)
                                  : static_cast<long long>(t * 1000);
    return Record{{"running", false}, {"lastTickAt", tick}, {"lastHeartbeatAt", 0}};
  };
  d.interrupt_at = d.t0 + 100;
  DaemonContext c = d.context(2);
  auto lines = d.run([&] { multi_worker_loop(c); });
  auto warn = with(lines, "[watchdog] worker 2: force-respawning");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "[WARN] [watchdog] worker 2: force-respawning — reconnect-loop pulse frozen "
                     "502s (event loop wedged)");
  EXPECT_EQ(with(lines, "worker 2: exited with code -15").size(), 1u);
  EXPECT_EQ(with(lines, "worker 2: respawning after watchdog terminate").size(), 1u);
  auto two = d.spawns_of(2);
  ASSERT_EQ(two.size(), 4u);
  EXPECT_DOUBLE_EQ(two[1].t - two[0].t, 2 + 2 + 2) << "check pass, exit pass, 2 s";
  // Three crashes after the watchdog restart: the loop, with restarts numbered from 1.
  EXPECT_EQ(with(lines, "worker 2: restarting (restart #1)").size(), 1u);
  EXPECT_EQ(d.dead_markers.size(), 1u);
  EXPECT_EQ(std::get<2>(d.dead_markers.at(0)), 3);
  EXPECT_EQ(std::get<1>(d.dead_markers.at(0)), two[3].pid) << "the terminated one is no crash";
  EXPECT_TRUE(with(lines, "worker 1").size() > 0);
  EXPECT_TRUE(with(lines, "[watchdog] worker 1").empty()) << "worker 1's stamps are fresh";
}

TEST(MultiWorkerLoop, AFailedStartLeavesTheSlotEmptyAndItIsTriedOnEveryPass) {
  SimDaemon d;
  d.plan = [&](int k, int n) {
    Plan p;
    if (k == 2 && n == 0) p.open_error = "Permission denied: '/var/zv/logs/backend-2.log'";
    if (k == 2 && n == 1) p.start_error = "could not start /opt/zv/zelvane: No such file";
    return p;
  };
  d.interrupt_at = d.t0 + 5;
  DaemonContext c = d.context(2);
  auto lines = d.run([&] { multi_worker_loop(c); });
  EXPECT_EQ(with(lines, "worker 2: log file open failed").at(0),
            "[ERROR] [daemon-loop] worker 2: log file open failed: Permission denied: "
            "'/var/zv/logs/backend-2.log'");
  EXPECT_EQ(with(lines, "worker 2: Popen failed").at(0),
            "[ERROR] [daemon-loop] worker 2: Popen failed: could not start /opt/zv/zelvane: No "
            "such file");
  auto two = d.spawns_of(2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_DOUBLE_EQ(two[0].t - d.t0, 4) << "the third try, on the second pass";
}

TEST(MultiWorkerLoop, InterruptDuringTheFirstStartsLeavesThoseWorkersRunning) {
  SimDaemon d;
  DaemonContext c = d.context(2);
  auto spawn = c.spawn;
  c.spawn = [&](const std::vector<std::string>& argv, const fs::path& o, const fs::path& e) {
    auto s = spawn(argv, o, e);
    d.interrupted = true;  // Ctrl+C while the first worker starts
    return s;
  };
  std::optional<int> status;
  d.run([&] { multi_worker_loop(c); }, &status);
  EXPECT_EQ(status, 130);
  EXPECT_EQ(d.spawns.size(), 2u);
  EXPECT_TRUE(d.terminated.empty());
}

}  // namespace
}  // namespace zv::supervisor
