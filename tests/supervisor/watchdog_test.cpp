// The health watchdog on simulated time, and the health probe against a real loopback server.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon_sim.hpp"
#include "testkit/http_server.hpp"

namespace zv::supervisor {
namespace {

using test::Plan;
using test::SimDaemon;
using test::with;

// One watched worker: the record, its process, and what each check logged.
struct Watched {
  SimDaemon d;
  // Built from d, so d has to stay declared above it: members are initialised in declaration
  // order.
  DaemonContext c = d.context(2);
  WorkerRecord rec;
  int k;
  // Spawns a simulated worker straight away, with the port derived from the slot: slot 1 gives
  // 8000 and slot 2 gives 8001. The record takes over the process, so the very first check already
  // has something running to judge.
  explicit Watched(int slot = 2) : k(slot) {
    auto s = c.spawn({"w", "--serve", "--port", std::to_string(8000 + slot - 1), "--worker-id",
                      std::to_string(slot)},
                     "o", "e");
    rec.process = std::move(s.process);
    rec.port = 8000 + slot - 1;
  }
  // Checks at `rel` seconds after t0; the lines logged.
  std::vector<std::string> check_at(double rel) {
    // The simulated clock is set, not waited for. The time is absolute, so a test that replaces t0
    // after construction moves its later checks along with it.
    d.t = d.t0 + rel;
    return d.run([&] { _watchdog_check(c, k, rec); });
  }
  std::vector<std::string> restarts(const std::vector<std::string>& lines) const {
    return with(lines, "force-respawning");
  }
};

// Builds a health answer. A stamp left as nullopt is omitted from the record altogether, which is
// a different input from a stamp that is present but null; StaleStamps covers both.
std::optional<Record> answer(bool running = false, bool relinking = false,
                             std::optional<long long> tick = std::nullopt,
                             std::optional<long long> heartbeat = std::nullopt) {
  Record r{{"status", "ok"}, {"running", running}, {"relinking", relinking}};
  if (tick) r["lastTickAt"] = *tick;
  if (heartbeat) r["lastHeartbeatAt"] = *heartbeat;
  return r;
}

// The stretch is measured from the first failed probe, here at 1 s, and must exceed the limit. A
// check at 181 s makes exactly 180 s and passes; 181.5 s makes 180.5 s, which restarts and is
// printed as 180s. If the last answer said running, the limit is 420 s instead.
TEST(Watchdog, UnreachableLimits) {
  struct Case {
    const char* name;
    bool answered_running;  // one answer at 0 s first
    double last_check;      // failed probes from 1 s on, one every 2 s up to here
    bool restarted;
    std::string reason;
  } cases[] = {
      {"idle, exactly 180 s", false, 181, false, ""},
      {"idle, past 180 s", false, 181.5, true, "/api/health unreachable 180s (was_running=False)"},
      {"running, exactly 420 s", true, 421, false, ""},
      {"running, past 420 s", true, 421.5, true, "/api/health unreachable 420s (was_running=True)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Watched w;
    bool up = true;
    // Captures `up` by reference, so clearing it after the first check turns every later probe of
    // this case into a failure.
    w.d.health = [&](int, double) { return up ? answer(tc.answered_running) : std::nullopt; };
    w.check_at(0);
    up = false;
    std::vector<std::string> all;
    // Stops short of last_check, which gets its own check below. For 181.5 the loop's last probe
    // is at 181, so the exact limit is passed without a restart just before the restart is
    // expected.
    for (double t = 1; t < tc.last_check; t += 2) {
      auto l = w.check_at(t);
      all.insert(all.end(), l.begin(), l.end());
    }
    auto l = w.check_at(tc.last_check);
    all.insert(all.end(), l.begin(), l.end());
    auto r = w.restarts(all);
    // Counts restarts over all the failed probes, so one that came too early would also fail here.
    // ASSERT leaves the test on a mismatch, which protects the r[0] below.
    ASSERT_EQ(r.size(), tc.restarted ? 1u : 0u) << (all.empty() ? "" : all.back());
    if (tc.restarted) {
      EXPECT_EQ(r[0], "[WARN] [watchdog] worker 2: force-respawning — " + tc.reason);
      EXPECT_EQ(w.d.terminated.size(), 1u);
      EXPECT_TRUE(w.rec.watchdog_killing);
    } else {
      EXPECT_TRUE(all.empty()) << "a failed probe below the limit logs nothing";
    }
  }
}

// The answer at 172 s ends the stretch that began at 0, and the failure at 174 s begins a new one.
// At 354 s that is exactly 180 s, not yet over; at 354.5 s it is. Counting from the answer instead
// would give 182 s and restart too early.
TEST(Watchdog, OneAnswerStartsTheCountAgain) {
  Watched w;
  bool up = false;
  w.d.health = [&](int, double) { return up ? answer() : std::nullopt; };
  w.check_at(0);
  w.check_at(170);
  up = true;
  w.check_at(172);
  up = false;
  w.check_at(174);
  EXPECT_TRUE(w.restarts(w.check_at(354)).empty());
  EXPECT_EQ(w.restarts(w.check_at(354.5)).size(), 1u);
}

// Both age limits are strict: a tick may be 120 s old and a heartbeat 150 s, and one second more
// restarts. A stamp of 0, null or absent counts as no stamp, not as a very old one. The heartbeat
// rule applies to worker 1 but not to worker 2, as the two 900 s and 151 s cases show.
TEST(Watchdog, StaleStamps) {
  const double now = 2'000'000;  // seconds after the epoch at the check
  // Stamps are in milliseconds while the simulated clock runs in seconds, so 121 s of age is
  // written as ms - 121'000.
  const long long ms = static_cast<long long>(now * 1000);
  struct Case {
    const char* name;
    int slot;
    std::optional<Record> health;
    std::string reason;  // empty: no restart
  } cases[] = {
      {"tick 120 s old", 2, answer(false, false, ms - 120'000), ""},
      {"tick 121 s old", 2, answer(false, false, ms - 121'000),
       "reconnect-loop pulse frozen 121s (event loop wedged)"},
      {"tick 0", 2, answer(false, false, 0), ""},
      {"tick missing", 2, answer(), ""},
      {"tick null", 2, Record{{"running", false}, {"lastTickAt", nullptr}}, ""},
      {"running exempts", 2, answer(true, false, ms - 900'000), ""},
      {"relinking exempts", 1, answer(false, true, ms - 900'000, ms - 900'000), ""},
      // Removed in the web app: it serves nothing until paired again; a respawn would not help.
      {"a removed device exempts", 1,
       Record{{"running", false}, {"downReason", "removed"}, {"lastTickAt", ms}, {"lastHeartbeatAt", ms - 900'000}}, ""},
      {"another down reason does not", 1,
       Record{{"running", false}, {"downReason", "transient"}, {"lastTickAt", ms}, {"lastHeartbeatAt", ms - 900'000}},
       "device heartbeat stale 900s despite reachable health (in-process reconnect failing)"},
      {"heartbeat 150 s on worker 1", 1, answer(false, false, ms, ms - 150'000), ""},
      {"heartbeat 151 s on worker 1", 1, answer(false, false, ms, ms - 151'000),
       "device heartbeat stale 151s despite reachable health (in-process reconnect failing)"},
      {"heartbeat 900 s on worker 2", 2, answer(false, false, ms, ms - 900'000), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Watched w(tc.slot);
    // Replaces t0 before the check, so that check_at(0) happens exactly at `now` and the ages in
    // the table come out as written.
    w.d.t0 = now;
    auto h = tc.health;
    w.d.health = [h](int, double) { return h; };
    auto r = w.restarts(w.check_at(0));
    if (tc.reason.empty()) {
      EXPECT_TRUE(r.empty()) << (r.empty() ? "" : r[0]);
    } else {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0], "[WARN] [watchdog] worker " + std::to_string(tc.slot) +
                          ": force-respawning — " + tc.reason);
    }
  }
}

TEST(Watchdog, GivesUpOnTheFourthRestartIn600sAndReArmsAfterAQuietWindow) {
  Watched w;
  w.d.health = [](int, double) { return std::optional<Record>(); };
  // Three restarts, 500, 400 and 300 s ago, all fall inside the 600 s window. The worker has been
  // unreachable for 200 s, over the 180 s limit, so this check wants a fourth and is refused.
  w.rec.watchdog_window = {w.d.t0 - 500, w.d.t0 - 400, w.d.t0 - 300};
  w.rec.unreachable_since = w.d.t0 - 200;
  auto first = w.check_at(0);
  auto err = with(first, "[ERROR]");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0],
            "[ERROR] [watchdog] worker 2: 3 respawns in <600s — GIVING UP watchdog respawns "
            "(likely a sustained outage, not a per-worker wedge). Last reason: /api/health "
            "unreachable 200s (was_running=False)");
  EXPECT_TRUE(w.rec.watchdog_gaveup);
  EXPECT_TRUE(w.d.terminated.empty()) << "the worker is left running";
  // The refused restart is not added, so the newest entry stays at t0 - 300 and the quiet period
  // is measured from there.
  EXPECT_EQ(w.rec.watchdog_window.size(), 3u);
  // Given up: no probe until 600 s after the newest restart.
  size_t probes = w.d.probes.size();
  // At 150 s the newest restart is 450 s old, and at 300 s exactly 600 s, which is still not past
  // the window. At 300.5 s it is.
  EXPECT_TRUE(w.check_at(150).empty());
  EXPECT_TRUE(w.check_at(300).empty());
  EXPECT_EQ(w.d.probes.size(), probes);
  // Then the re-arm line and a probe in the same call; the old stretch restarts it at once.
  auto rearm = w.check_at(300.5);
  ASSERT_EQ(rearm.size(), 2u);
  EXPECT_EQ(rearm[0],
            "[INFO] [watchdog] worker 2: re-arming (give-up window of 600s elapsed quietly)");
  EXPECT_NE(rearm[1].find("force-respawning — /api/health unreachable 500s"), std::string::npos);
  EXPECT_EQ(w.d.probes.size(), probes + 1);
  // The three old entries have aged out, leaving just the restart made by this call.
  EXPECT_EQ(w.rec.watchdog_window, std::vector<double>{w.d.t0 + 300.5});
}

TEST(Watchdog, APendingTerminateIsNotProbedAndAWorkerThatIgnoresItIsKilledAfterTheGrace) {
  Watched w;
  // The plan has to be set before the spawn it should affect. The process made by Watched's
  // constructor came before it, so a second one is spawned and put in the record.
  w.d.plan = [](int, int) {
    Plan p;
    p.ignore_term = true;
    return p;
  };
  auto s = w.c.spawn({"w", "--serve", "--port", "8001", "--worker-id", "2"}, "o", "e");
  w.rec.process = std::move(s.process);
  // A tick 1000 s old, in milliseconds, is far beyond the 120 s limit, so the first check sends
  // the terminate request.
  const double tick_ms = (w.d.t0 - 1000) * 1000;
  w.d.health = [&](int, double) { return answer(false, false, static_cast<long long>(tick_ms)); };
  EXPECT_EQ(w.restarts(w.check_at(0)).size(), 1u);
  size_t probes = w.d.probes.size();
  // While the request is pending, checks neither log nor probe. The grace is inclusive: 9.9 s is
  // still silent, and the check at exactly 10 s sends the kill.
  EXPECT_TRUE(w.check_at(2).empty());
  EXPECT_TRUE(w.check_at(9.9).empty());
  EXPECT_EQ(w.d.probes.size(), probes);
  EXPECT_EQ(w.rec.process->poll(), std::nullopt) << "it ignored the terminate request";
  auto kill = w.check_at(10);
  ASSERT_EQ(kill.size(), 1u);
  EXPECT_EQ(kill[0], "[WARN] [watchdog] worker 2: still running 10s after the terminate request "
                     "— sending the kill signal");
  // A negative poll result carries the signal number, here 9 for the kill signal.
  EXPECT_EQ(w.rec.process->poll(), -9);
  EXPECT_TRUE(w.check_at(12).empty()) << "one kill, one line";
  EXPECT_EQ(w.d.sigkilled.size(), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(ProbeWorkerHealth, AnswersOnlyAJsonObjectWithNumberStamps) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  struct Route {
    int status;
    std::string body;
  };
  std::map<int, Route> routes;
  // Atomic because the test thread writes it while the server's handler reads it on another
  // thread.
  std::atomic<int> which{0};
  // Declared after what its handler uses, so it stops (and its handlers end) before they go.
  testkit::LoopbackServer server;
  server.server().Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
    int n = which.load();
    if (n == 99) {  // hangs until the test lets it go
      std::unique_lock lk(mu);
      // The 10 s cap lets the handler finish by itself if the test leaves early without releasing
      // it.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    }
    auto r = routes[n];
    res.status = r.status;
    res.set_content(r.body, "application/json");
  });
  server.start();
  routes[0] = {200, R"({"status":"ok","running":true,"lastTickAt":1700000000000,"lastHeartbeatAt":0})"};
  // Each of the routes 1 to 4 fails for one reason: an error status with a good body, JSON that is
  // not an object, a stamp given as a string, and text that is not JSON. Route 5 shows that a null
  // stamp is accepted.
  routes[1] = {500, R"({"status":"ok"})"};
  routes[2] = {200, R"([1,2])"};
  routes[3] = {200, R"({"lastTickAt":"1700000000000"})"};
  routes[4] = {200, R"(not json)"};
  routes[5] = {200, R"({"status":"ok","lastTickAt":null})"};
  auto h = _probe_worker_health(server.port());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)["lastTickAt"], 1700000000000LL);
  EXPECT_EQ((*h)["running"], true);
  for (int n : {1, 2, 3, 4}) {
    which = n;
    EXPECT_EQ(_probe_worker_health(server.port()), std::nullopt) << n;
  }
  which = 5;
  EXPECT_TRUE(_probe_worker_health(server.port()).has_value());
  which = 99;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(_probe_worker_health(server.port()), std::nullopt);
  // Less than the handler's own 10 s, so the probe must have given up by its own timeout and not
  // because the server finally replied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  {
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the notification. Without the release, stopping the server would have to wait out the
    // handler's cap.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace zv::supervisor
