// `zelvane --serve` as the supervisor starts it: a copy of the built program with its own
// `queues`, the test's HOME and the emulators; its start-up as its log, its local API while it
// serves, Ctrl+C, and a port taken before it binds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/firestore.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/proc.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "serve/server.hpp"
#include "testkit/held_port.hpp"
#include "testkit/ports.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/terminal.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;
using core::test::log_tails;
using Lines = std::vector<std::string>;
using testkit::HeldPort;

class ServeProcess : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    testkit::install_program_copy(bin(), ZV_LAUNCHER, ZV_CORE_LIB);
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    cloud::test::DeviceCloudTest::TearDown();
  }
  fs::path bin() const { return install_.path() / "bin"; }
  fs::path queues() const { return bin() / "queues"; }

  struct Worker {
    pid_t pid = 0;
    fs::path out, err;
    std::string stdout_text() const { return core::read_file(out).value_or(""); }
    std::string stderr_text() const { return core::read_file(err).value_or(""); }
  };
  Worker start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    static int n = 0;
    Worker w;
    w.out = install_.path() / ("out-" + std::to_string(++n));
    w.err = install_.path() / ("err-" + std::to_string(n));
    args.insert(args.begin(), {(bin() / "zelvane").string(), "--serve"});
    core::ProcOptions o;
    o.out = core::Stdio::File;
    o.err = core::Stdio::File;
    o.out_path = w.out.string();
    o.err_path = w.err.string();
    o.env_unset = {"COLUMNS", "LINES"};
    o.env_set = std::move(env);
    auto pid = core::spawn_detached(args, o);
    EXPECT_TRUE(pid);
    w.pid = pid.value_or(0);
    running_.push_back(w.pid);
    return w;
  }
  // The status it ended with (-signal when a signal ended it), within `bound`.
  int wait_end(const Worker& w, std::chrono::seconds bound = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended = testkit::wait_until([&] { return ::waitpid(w.pid, &status, WNOHANG) == w.pid; }, bound);
    if (!ended) return -1000;
    std::erase(running_, w.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Its banner is out and its API answers (the bind follows the banner).
  static bool serving(const Worker& w, int port) {
    return testkit::wait_until(
        [&] {
          return w.stdout_text().find("Listening for pipeline jobs.") != std::string::npos &&
                 core::text_at(health(port), "status") == "ok";
        },
        std::chrono::seconds(60));
  }
  static Record health(int port) {
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}};
    auto res = core::http_request(req);
    if (!res.response || res.response->status != 200) return Record();
    return core::parse_record(res.response->body).value_or(Record());
  }
  // The lines of `out` that speak of the port (a refused start's reason; anything that binds
  // all the same).
  static Lines refusals(const std::string& out) {
    Lines got;
    for (const auto& line : core::splitlines(out))
      if (line.find("Port ") != std::string::npos || line.find("anyway") != std::string::npos) got.push_back(line);
    return got;
  }
  // The log lines (time stamp dropped) in their order, the banner's too.
  static Lines lines_of(const std::string& out) { return log_tails(out); }
  static std::vector<size_t> positions(const Lines& lines, const Lines& parts) {
    std::vector<size_t> at;
    for (const auto& p : parts) {
      size_t i = 0;
      while (i < lines.size() && lines[i].find(p) == std::string::npos) ++i;
      at.push_back(i);
    }
    return at;
  }

  testkit::TempDir install_;
  std::vector<pid_t> running_;
};

TEST_F(ServeProcess, AnUnpairedWorkerServesUntilCtrlC) {
  const int port = testkit::unused_port();
  auto w = start({"--port", std::to_string(port)});
  ASSERT_TRUE(serving(w, port)) << w.stdout_text() << w.stderr_text();
  const Record h = health(port);
  EXPECT_EQ(core::text_at(h, "status"), "ok") << h.dump();
  EXPECT_EQ(h.value("running", true), false);

  ::kill(w.pid, SIGINT);
  EXPECT_EQ(wait_end(w), 0) << w.stdout_text() << w.stderr_text();
  const Lines lines = lines_of(w.stdout_text());
  const Lines order = {"[INFO] Starting API server on http://localhost:" + std::to_string(port),
                       "[INFO]   GET  /api/runs                     — List all runs",
                       "[INFO]   POST /api/runs                     — Start new run {topic, email}",
                       "[INFO]   GET  /api/runs/{id}                — Run details + meta",
                       "[INFO]   GET  /api/runs/{id}/documents/{type} — Document content (brief/chatgpt/gemini/claude)",
                       "[INFO] Connecting to Firestore…",
                       "[INFO] Job worker started (direct)",
                       "zavuz · standing watch",
                       "  Paired to:   (not paired)",
                       "Listening for pipeline jobs.",
                       "  ⚠  Not paired yet — jobs will be ignored until this machine is paired."};
  const auto at = positions(lines, order);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_LT(at[i], lines.size()) << order[i] << "\n" << w.stdout_text();
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << order[i];
    }
  }
  // Without Firestore none of the boot steps runs.
  for (const char* absent : {"[pending_queue]", "[rehydration]", "[idle-rescan-loop]", "Heartbeat started"})
    EXPECT_EQ(w.stdout_text().find(absent), std::string::npos) << absent;
  EXPECT_EQ(w.stderr_text(), "");
}

TEST_F(ServeProcess, OnATerminalTheWaitsAreSpinnersAndCtrlCStopsServing) {
  const int port = testkit::unused_port();
  test::ChildTerminal term({(bin() / "zelvane").string(), "--serve", "--port", std::to_string(port)}, true);
  ASSERT_TRUE(term.wait_for("Ctrl+C", 0, std::chrono::seconds(60))) << term.output();
  ASSERT_TRUE(testkit::wait_until([&] { return core::text_at(health(port), "status") == "ok"; }, std::chrono::seconds(60)));
  term.interrupt();
  EXPECT_EQ(term.wait_exit(std::chrono::seconds(60)), 0) << term.output();
  const std::string& out = term.output();
  // The store's connection waits under its spinner, not after a log line; colour is on.
  EXPECT_EQ(out.find("[INFO] Connecting to Firestore"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] Job worker started (direct)"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1m\x1b[38;5;75m  Listening for pipeline jobs.\x1b[0m"), std::string::npos) << out;
}

TEST_F(ServeProcess, APortTakenAtTheBindEndsTheWorkerWithStatus3) {
  // Taken by a plain socket, and by a second worker on the same port.
  HeldPort held;
  auto w = start({"--port", std::to_string(held.port())});
  EXPECT_EQ(wait_end(w), 3) << w.stdout_text() << w.stderr_text();
  EXPECT_EQ(w.stderr_text(),
            "[serve] bind failed: address already in use (EADDRINUSE) on port " + std::to_string(held.port()) + "\n");
  // One line says why, and nothing says it binds all the same.
  EXPECT_EQ(refusals(w.stdout_text()), Lines{"  ⚠  Port " + std::to_string(held.port()) +
                                             " on 127.0.0.1 is held by another listener — not started."});

  held.close();
  const int port = testkit::unused_port();
  auto first = start({"--port", std::to_string(port)});
  ASSERT_TRUE(serving(first, port));
  const auto running_version = core::read_file(core::_RUNNING_VERSION_PATH);
  ASSERT_TRUE(running_version) << "the first worker names itself the running version";
  auto second = start({"--port", std::to_string(port), "--worker-id", "2"});
  EXPECT_EQ(wait_end(second), 3) << second.stdout_text();
  EXPECT_EQ(second.stderr_text(),
            "[serve] bind failed: address already in use (EADDRINUSE) on port " + std::to_string(port) + "\n");
  // A start that cannot serve boots nothing: it takes no request, names itself the running
  // version nowhere and leaves its slot's files alone.
  EXPECT_EQ(core::read_file(core::_RUNNING_VERSION_PATH), running_version);
  for (const char* absent : {"Starting API server", "Connecting to Firestore", "Job worker started"})
    EXPECT_EQ(second.stdout_text().find(absent), std::string::npos) << absent << "\n" << second.stdout_text();
  EXPECT_EQ(refusals(second.stdout_text()),
            Lines{"  ⚠  Port " + std::to_string(port) + " on 127.0.0.1 is held by another listener — not started."});
  EXPECT_EQ(core::text_at(health(port), "status"), "ok") << "the first worker serves on";
}

// Another program's listener on the worker's port: one on another loopback address leaves the
// worker's own address free and the worker serves; one on every address (IPv4's, or IPv6's
// taking IPv4 too) holds 127.0.0.1 as well and refuses the start.
TEST_F(ServeProcess, OnlyAListenerOnTheWorkersAddressRefusesTheStart) {
  struct Case {
    const char* at;
    bool serves;
  } cases[] = {{"127.0.0.2", true}, {"0.0.0.0", false}, {"::", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const int port = testkit::unused_port();
    HeldPort other(c.at, port);
    auto w = start({"--port", std::to_string(port)});
    if (c.serves) {
      EXPECT_TRUE(serving(w, port)) << "the worker's banner and health\n" << w.stdout_text() << w.stderr_text();
      EXPECT_EQ(w.stderr_text(), "");
      ::kill(w.pid, SIGINT);
      EXPECT_EQ(wait_end(w), 0) << "the worker's end after Ctrl+C\n" << w.stdout_text();
    } else {
      EXPECT_EQ(wait_end(w), 3) << "the refused start's end\n" << w.stdout_text() << w.stderr_text();
      EXPECT_EQ(w.stderr_text(), "[serve] bind failed: address already in use (EADDRINUSE) on port " +
                                     std::to_string(port) + "\n");
      EXPECT_EQ(refusals(w.stdout_text()), Lines{"  ⚠  Port " + std::to_string(port) +
                                                 " on 127.0.0.1 is held by another listener — not started."});
    }
  }
}

TEST_F(ServeProcess, PairedWorkersBootWithFirestore) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  // What the web app keeps on the device document: the banner names the owner and the device.
  firebase::FirestoreClient admin(firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
  admin.document("devices/dev-1")
      .set(Record{{"name", "Lab laptop"}, {"os", "Linux 6.1"}, {"ownerDisplayName", "Ada Lovelace"},
                  {"ownerEmail", "ada@example.com"}});
  fs::create_directories(queues());
  core::write_file_atomic(queues() / ".worker.2.dead", "{}");
  core::write_file_atomic(queues() / ".worker.3.dead", "{}");

  const int port1 = testkit::unused_port();
  auto w1 = start({"--port", std::to_string(port1)});
  ASSERT_TRUE(serving(w1, port1)) << w1.stdout_text() << w1.stderr_text();
  const int port2 = testkit::unused_port();
  auto w2 = start({"--port", std::to_string(port2), "--worker-id", "2"});
  ASSERT_TRUE(serving(w2, port2)) << w2.stdout_text() << w2.stderr_text();
  EXPECT_EQ(core::text_at(health(port2), "status"), "ok");

  EXPECT_FALSE(fs::exists(queues() / ".worker.2.dead")) << "worker 2 removes its own dead marker";
  EXPECT_TRUE(fs::exists(queues() / ".worker.3.dead"));
  for (auto* w : {&w1, &w2}) {
    ::kill(w->pid, SIGINT);
    EXPECT_EQ(wait_end(*w), 0) << w->stdout_text() << w->stderr_text();
  }
  const Lines l1 = lines_of(w1.stdout_text());
  const Lines order = {"[INFO] Starting API server on http://localhost:" + std::to_string(port1),
                       "[INFO] Connecting to Firestore…",
                       "[INFO] Job worker started (direct)",
                       "[INFO] Heartbeat started (5s interval)",
                       "[INFO] [rehydration] worker 1: sharer-rehydration=",
                       "zavuz · standing watch",
                       "  Paired to:   Ada Lovelace  (ada@example.com)",
                       "  Device:      Lab laptop  (Linux 6.1)  (active)",
                       "Listening for pipeline jobs.",
                       "zelvane --unpair"};
  const auto at = positions(l1, order);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_LT(at[i], l1.size()) << order[i] << "\n" << w1.stdout_text();
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << order[i];
    }
  }
  EXPECT_EQ(w1.stdout_text().find("Not paired yet"), std::string::npos);
  EXPECT_NE(w2.stdout_text().find("[INFO] [rehydration] worker 2: sharer-rehydration="), std::string::npos);
  EXPECT_EQ(w2.stdout_text().find("Heartbeat started"), std::string::npos) << "worker 2 writes no heartbeat";
}

// A worker besides the first writes no heartbeat, yet its start-up starts the look whether
// the device still exists: a device removed in the web app is noticed and said (its minute
// cut by the test clock), and the health check shows the client gone for that reason.
TEST_F(ServeProcess, AWorkerBesidesTheFirstNoticesADeviceRemovedInTheWebApp) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  firebase::FirestoreClient admin(firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
  admin.document("devices/dev-1").set(Record{{"name", "Lab laptop"}});
  const int port = testkit::unused_port();
  auto w2 = start({"--port", std::to_string(port), "--worker-id", "2"}, {{"ZV_TEST_WAIT_DIVISOR", "30"}});
  ASSERT_TRUE(serving(w2, port)) << w2.stdout_text() << w2.stderr_text();
  admin.document("devices/dev-1").delete_();
  const std::string removed =
      "[ERROR] [heartbeat] This device (dev-1) was removed from its account in the web app \u2014 serving "
      "stopped. Pair it again with `zelvane --pair`.";
  EXPECT_TRUE(testkit::wait_until([&] { return w2.stdout_text().find(removed) != std::string::npos; },
                                  std::chrono::seconds(30)))
      << w2.stdout_text();
  EXPECT_EQ(health(port).value("downReason", ""), "removed") << health(port).dump();
  ::kill(w2.pid, SIGINT);
  EXPECT_EQ(wait_end(w2), 0) << w2.stdout_text() << w2.stderr_text();
  EXPECT_EQ(w2.stdout_text().find("Heartbeat started"), std::string::npos);
  EXPECT_FALSE(admin.document("devices/dev-1").get().exists());
}

// A second `--serve` of a slot another process serves is refused at once with the taken port's
// status, naming the process that serves it, before it writes or reads anything: the live
// worker's research ("ongoing" with its card, its claim live), the request waiting in its
// snapshot, its lock file and running-version.json are as they were, and it serves on.
TEST_F(ServeProcess, ASecondServeOfAServedSlotIsRefusedAtOnceAndTouchesNothing) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  firebase::FirestoreClient admin(firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
  const int port = testkit::unused_port();
  auto first = start({"--port", std::to_string(port)});
  ASSERT_TRUE(serving(first, port)) << first.stdout_text() << first.stderr_text();

  // What the live worker holds: its run of one research, which waits on a card, and a request
  // of another waiting behind it in its snapshot.
  const std::string live = "users/owner-1/researches/res-live", waiting = "users/owner-1/researches/res-waiting";
  admin.document(live).set(Record{{"topic", "Tides"}, {"status", "ongoing"}, {"phase", 2}, {"assignedWorker", 1},
                                  {"deviceId", "dev-1"}, {"backendRunId", "run-live"},
                                  {"pendingDecision", Record{{"kind", "agent_failed"}, {"agent", "gemini"}}}});
  admin.document(waiting).set(Record{{"topic", "Harbours"}, {"status", "queued"}, {"deviceId", "dev-1"}});
  fs::create_directories(queues() / "run-live");
  const Record job_live{{"uid", "owner-1"}, {"research_id", "res-live"}, {"topic", "Tides"}, {"run_id", "run-live"}};
  const Record job_waiting{{"uid", "owner-1"}, {"research_id", "res-waiting"}, {"topic", "Harbours"},
                           {"run_id", "run-waiting"}};
  core::write_file_atomic(queues() / ".worker.1.lock",
                          core::dumps(Record{{"pid", static_cast<long long>(first.pid)}, {"worker_id", 1}, {"research_id", "res-live"},
                                             {"run_id", "run-live"}, {"started_at", core::epoch_now_ms()}}));
  core::write_file_atomic(queues() / "_pending_queue.json",
                          core::dumps(Record{{"ts_ms", core::epoch_now_ms()}, {"current", job_live},
                                             {"pending", Record::array({job_waiting})},
                                             {"gate", Record{{"last_completed_uid", nullptr},
                                                             {"last_completed_rid", nullptr},
                                                             {"last_be_done_at", 0}}}}));
  const fs::path version = home() / ".zelvane" / "running-version.json";
  const std::map<fs::path, std::string> files = {
      {queues() / ".worker.1.lock", core::read_file(queues() / ".worker.1.lock").value_or("")},
      {queues() / "_pending_queue.json", core::read_file(queues() / "_pending_queue.json").value_or("")},
      {version, core::read_file(version).value_or("(none)")}};
  ASSERT_NE(files.at(version).find("\"pid\": " + std::to_string(first.pid)), std::string::npos) << files.at(version);
  const Record live_before = admin.document(live).get().data(), waiting_before = admin.document(waiting).get().data();
  std::set<std::string> entries_before;
  for (const auto& e : fs::directory_iterator(queues())) entries_before.insert(e.path().filename().string());

  const int other_port = testkit::unused_port();
  auto second = start({"--port", std::to_string(other_port)});
  EXPECT_EQ(wait_end(second), kPortTakenExitStatus) << second.stdout_text() << second.stderr_text();
  EXPECT_EQ(second.stderr_text(),
            "[serve] slot taken: worker 1 is already served by PID " + std::to_string(first.pid) + " — not started\n");
  // None of the worker's start-up ran.
  for (const char* absent : {"Starting API server", "Connecting to Firestore", "Job worker started", "[rehydrat",
                             "[pending_queue]", "Heartbeat started", "Listening for pipeline jobs."})
    EXPECT_EQ(second.stdout_text().find(absent), std::string::npos) << absent << "\n" << second.stdout_text();

  for (const auto& [path, text] : files) EXPECT_EQ(core::read_file(path).value_or("(none)"), text) << path;
  std::set<std::string> entries_after;
  for (const auto& e : fs::directory_iterator(queues())) entries_after.insert(e.path().filename().string());
  EXPECT_EQ(entries_after, entries_before);
  EXPECT_EQ(admin.document(live).get().data(), live_before);
  EXPECT_EQ(admin.document(waiting).get().data(), waiting_before);
  EXPECT_EQ(core::text_at(health(port), "status"), "ok") << "the first worker serves on";
  EXPECT_EQ(health(other_port), Record()) << "the refused one never bound";

  // Another slot is not this one: worker 2 beside it takes its own claim and serves.
  const int port2 = testkit::unused_port();
  auto w2 = start({"--port", std::to_string(port2), "--worker-id", "2"});
  ASSERT_TRUE(serving(w2, port2)) << w2.stdout_text() << w2.stderr_text();
  EXPECT_EQ(admin.document(live).get().data(), live_before) << "worker 2 took worker 1's live run for its own";
  for (auto* w : {&first, &w2}) {
    ::kill(w->pid, SIGINT);
    EXPECT_EQ(wait_end(*w), 0) << w->stdout_text() << w->stderr_text();
  }
}

// A run's lock that the slot's last worker left behind (a shutdown, a reboot, a power cut
// during the run) names a pid that an unrelated process has since: the slot's new worker holds
// the slot's serving claim, and only the claim's holder writes that lock, so it is a dead
// run's. Its research is marked as after any restart (no sibling holds it), the lock goes, and
// the user's cancel of the research is obeyed.
TEST_F(ServeProcess, ALockOfTheSlotNamingAnUnrelatedLiveProcessIsADeadRuns) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  firebase::FirestoreClient admin(firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
  admin.document("devices/dev-1").set(Record{{"name", "Lab laptop"}});
  const std::string doc = "users/owner-1/researches/res-stale";
  admin.document(doc).set(Record{{"topic", "Tides"}, {"status", "ongoing"}, {"phase", 2}, {"assignedWorker", 1},
                                 {"deviceId", "dev-1"}, {"backendRunId", "run-stale"}});
  fs::create_directories(queues() / "run-stale");
  auto unrelated = core::spawn_detached({"/bin/sleep", "300"});
  ASSERT_TRUE(unrelated);
  running_.push_back(*unrelated);
  core::write_file_atomic(queues() / ".worker.1.lock",
                          core::dumps(Record{{"pid", static_cast<long long>(*unrelated)}, {"worker_id", 1},
                                             {"research_id", "res-stale"}, {"run_id", "run-stale"},
                                             {"started_at", core::epoch_now_ms()}}));
  const int port = testkit::unused_port();
  auto w = start({"--port", std::to_string(port)});
  ASSERT_TRUE(serving(w, port)) << w.stdout_text() << w.stderr_text();
  EXPECT_TRUE(testkit::wait_until(
      [&] { return core::text_at(admin.document(doc).get().data(), "status") == "paused_backend_restart"; },
      std::chrono::seconds(60)))
      << "the research's restart mark\n" << w.stdout_text();
  EXPECT_EQ(w.stdout_text().find("already claimed by sibling"), std::string::npos) << w.stdout_text();
  EXPECT_FALSE(fs::exists(queues() / ".worker.1.lock")) << "the dead run's lock goes";
  EXPECT_TRUE(fs::is_directory(queues() / "run-stale")) << "its run folder is kept";
  // A new start of it is taken, no duplicate of a live run; then the user's cancel of it is
  // obeyed: no live sibling is left to leave it to.
  admin.document("devices/dev-1/queue/s-stale")
      .set(Record{{"uid", "owner-1"}, {"submittedBy", "owner-1"}, {"researchId", "res-stale"}, {"topic", "Tides"},
                  {"timestamp", core::epoch_now_ms()}});
  EXPECT_TRUE(testkit::wait_until([&] { return health(port).value("running", false); }, std::chrono::seconds(60)))
      << "the new start's run\n" << w.stdout_text();
  EXPECT_EQ(w.stdout_text().find("duplicate queue doc"), std::string::npos) << w.stdout_text();
  admin.document("devices/dev-1/queue/c-stale")
      .set(Record{{"action", "cancel"}, {"researchId", "res-stale"}, {"uid", "owner-1"},
                  {"timestamp", core::epoch_now_ms()}});
  EXPECT_TRUE(testkit::wait_until(
      [&] { return core::text_at(admin.document(doc).get().data(), "status") == "stopped"; },
      std::chrono::seconds(60)))
      << "the cancel's stop of the research\n" << w.stdout_text();
  EXPECT_EQ(w.stdout_text().find("on a live sibling"), std::string::npos) << w.stdout_text();
  ::kill(w.pid, SIGINT);
  EXPECT_EQ(wait_end(w), 0) << w.stdout_text() << w.stderr_text();
}

// A research whose end was on its way when the previous worker ended (its hand-over kept in the
// outbox, a hand-over a kill cut short, a user's Stop kept, the job's end kept past its wait) and
// that the queue snapshot's gate names as the previous run: the start writes that end, and never
// "stopped" over it. A job's end that lands so writes its run folder's records and its one stop
// event as its own run would have.
TEST_F(ServeProcess, AnEndOnItsWayIsWrittenAtTheStartAndNeverStoppedOver) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  firebase::FirestoreClient admin(firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
  admin.document("devices/dev-1").set(Record{{"name", "Lab laptop"}});
  struct Case {
    const char* name;
    const char* rid;
    const char* folder_before;   // the run folder's delivery status when the worker starts; none: no folder
    std::optional<Record> kept;  // the entry the outbox file keeps
    Record after;                // fields of the research once the start is done
    const char* folder_after;    // the run folder's delivery (and meta.json's) status then
    const char* stop_reason;     // the stop event written for the research; none: no event
  };
  const fs::path folder = queues() / "run-kept";
  const Record hand_over{{"kind", "hand_over"}, {"uid", "U"}, {"rid", "r-handed"}, {"what", "hand-over"},
                         {"args", {{"folder", folder.string()}, {"topic", "t"},
                                   {"fields", {{"beDone", true}, {"beDoneAt", 1700000000000LL}}}}}};
  const Record stop{{"kind", "status_end"}, {"uid", "U"}, {"rid", "r-stop"}, {"what", "stop"},
                    {"args", {{"patch", {{"status", "stopped"}, {"summary", "Stopped by you"}}}}}};
  const Record job_end{{"kind", "job_end"}, {"uid", "U"}, {"rid", "r-ended"}, {"what", "run end"},
                       {"args", {{"folder", folder.string()}, {"topic", "t"}, {"reason", "run_ended"},
                                 {"summary", "The run ended before it finished"}}}};
  const std::vector<Case> cases = {
      {"a kept hand-over", "r-handed", "handing over", hand_over, Record{{"status", "ongoing"}, {"beDone", true}},
       "completed", nullptr},
      {"a hand-over cut before its entry", "r-cut", "handing over", std::nullopt,
       Record{{"status", "ongoing"}, {"beDone", true}}, "completed", nullptr},
      {"a kept stop", "r-stop", nullptr, stop, Record{{"status", "stopped"}, {"summary", "Stopped by you"}}, nullptr,
       nullptr},
      {"a kept job's end", "r-ended", "ongoing", job_end,
       Record{{"status", "stopped"}, {"phase", 3}, {"summary", "The run ended before it finished"}}, "stopped",
       "run_ended"},
  };
  const auto folder_status = [&](const char* file) {
    const auto rec = core::parse_record(core::read_file(folder / file).value_or("{}"));
    return rec ? core::text_at(*rec, "status") : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "users/U/researches/" + std::string(c.rid);
    admin.document(path).set(Record{{"status", "ongoing"}, {"phase", 3}, {"currentPhase", 3}, {"deviceId", "dev-1"}});
    fs::remove_all(folder);
    if (c.folder_before) {
      fs::create_directories(folder);
      core::write_file_atomic(folder / "owner.json", core::dumps(Record{{"uid", "U"}, {"researchId", c.rid}}));
      core::write_file_atomic(folder / "delivery.json", core::dumps(Record{{"topic", "t"}, {"status", c.folder_before}}));
      core::write_file_atomic(folder / "meta.json",
                              core::dumps(Record{{"id", "run-kept"}, {"topic", "t"}, {"status", "ongoing"}, {"phase", 3}}));
    }
    const fs::path outbox = home() / ".zelvane" / "outbox" / "worker-1.json";
    fs::create_directories(outbox.parent_path());
    core::write_file_atomic(outbox, core::dumps(Record{{"worker", 1}, {"entries", c.kept ? Record::array({*c.kept})
                                                                                           : Record::array()}}));
    const Record gate{{"last_completed_uid", "U"}, {"last_completed_rid", c.rid}, {"last_be_done_at", 1700}};
    core::write_file_atomic(queues() / "_pending_queue.json",
                            core::dumps(Record{{"ts_ms", 1}, {"current", nullptr}, {"pending", Record::array()},
                                               {"gate", gate}}));
    const auto stops = [&] {
      std::vector<std::string> out;
      for (auto& e : admin.collection(path + "/pipeline_events").get())
        if (e.data().value("type", "") == "pipeline_stopped") out.push_back(e.data()["data"].value("reason", ""));
      return out;
    };

    const int port = testkit::unused_port();
    auto w = start({"--port", std::to_string(port)});
    ASSERT_TRUE(serving(w, port)) << w.stdout_text() << w.stderr_text();
    const auto done = [&] {
      const Record d = admin.document(path).get().data();
      for (auto it = c.after.begin(); it != c.after.end(); ++it)
        if (d.value(it.key(), Record()) != it.value()) return false;
      if (c.folder_after && folder_status("delivery.json") != c.folder_after) return false;
      return !c.stop_reason || !stops().empty();
    };
    EXPECT_TRUE(testkit::wait_until(done, std::chrono::seconds(60)))
        << admin.document(path).get().data().dump() << w.stdout_text();
    ::kill(w.pid, SIGINT);
    EXPECT_EQ(wait_end(w), 0) << w.stdout_text() << w.stderr_text();
    const Record d = admin.document(path).get().data();
    EXPECT_FALSE(d.contains("lastError")) << d.dump();
    EXPECT_TRUE(core::test::lines_with(w.stdout_text(), "orphaned (status=ongoing)").empty()) << w.stdout_text();
    if (c.folder_after) {
      EXPECT_EQ(folder_status("delivery.json"), c.folder_after);
      if (c.stop_reason) {
        EXPECT_EQ(folder_status("meta.json"), c.folder_after);
        const auto meta = core::parse_record(core::read_file(folder / "meta.json").value_or("{}"));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->value("summary", ""), "The run ended before it finished");
        EXPECT_EQ(meta->value("phase", -1), 3);
      }
    }
    EXPECT_EQ(stops(), c.stop_reason ? std::vector<std::string>{c.stop_reason} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zv::serve
