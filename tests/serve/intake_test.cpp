// Request intake against the Firestore emulator: the enqueue funnel, the per-run Firestore
// context and the worker's exit (its clock and its end of the process are the test's).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/research_doc.hpp"
#include "control/command_listener.hpp"
#include "control/commands.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "core/state.hpp"
#include "serve/enqueue.hpp"
#include "serve/run_context.hpp"
#include "run/budget.hpp"
#include "serve/server_exit.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::serve {
namespace {

using core::test::captured;
using core::test::lines_with;
using core::test::log_tails;
using testkit::unordered;
using Lines = std::vector<std::string>;

// Fixture for the intake tests. It starts and ends each test with fresh queue state and with
// worker id 1, and it drives the coroutine funnel synchronously, so that a test reads its result
// like a plain call. Seeding and checking of documents go through a client of its own, apart from
// the one in `cloud::_firebase_db` that a test may replace or drop.
class IntakeTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    // The queue state is shared by the whole process, so it is rebuilt before and after each test.
    // A `persist_fn` left behind would still refer to the locals of a test that has returned.
    core::_init_queue_state();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
  }
  void TearDown() override {
    // The run context goes first, while the emulator connection still stands. Tests may have torn
    // it down themselves already; a second call changes nothing.
    teardown_firestore_run();
    core::WORKER_ID = saved_worker_;
    core::_init_queue_state();
    cloud::test::DeviceCloudTest::TearDown();
  }
  void connect() {
    pair_device_user("dev-1");
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(cloud::init_firebase()); });
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  // Runs the funnel to its end on a loop of the test's own.
  bool enqueue(const std::shared_ptr<JobQueue>& q, Record job, std::string source,
               std::vector<std::string> allowed = kDefaultAllowedStatuses) {
    // `run()` returns once the loop has no work left, so the coroutine has ended by then and
    // `result` is set. An exception from the funnel is rethrown in the completion handler and
    // leaves through `run()`, which fails the test. A coroutine that never completes leaves
    // `result` empty: a test failure, and false to the caller.
    asio::io_context ctx;
    std::optional<bool> result;
    asio::co_spawn(ctx, _safe_enqueue(q, std::move(job), std::move(source), std::move(allowed)),
                   [&](std::exception_ptr e, bool r) {
                     if (e) std::rethrow_exception(e);
                     result = r;
                   });
    ctx.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

 private:
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

// Three stages on one queue: the table of jobs under the normal rules, then a read the rules
// refuse, then no client at all. The order matters, because the last two stages change the rules
// and the client for good within this test.
TEST_F(IntakeTest, TheFunnelChecksEachJobOnceMore) {
  connect();
  for (auto [rid, status] : std::vector<std::pair<const char*, const char*>>{
           {"r-queued", "queued"}, {"r-restart", "paused_backend_restart"}, {"r-stopped", "stopped"},
           {"r-ongoing", "ongoing"}})
    admin().document(cloud::research_doc_path("U", rid)).set({{"status", status}});
  admin().document(cloud::research_doc_path("U", "r-nostatus")).set({{"topic", "t"}});
  // The status is an acceptable one, so only the `.stop` file can be what refuses this research.
  admin().document(cloud::research_doc_path("U", "r-stop")).set({{"status", "queued"}});
  std::filesystem::create_directories(core::_queues_dir() / "run-stop");
  // The file is empty: its presence alone marks the run as stopped.
  core::write_file_atomic(core::_queues_dir() / "run-stop" / ".stop", "");
  // The job that uses this folder carries no `run_id`, so its sentinel can only be found through
  // `resume_dir`.
  const std::string resume = (core::_queues_dir() / "resumed").string();
  std::filesystem::create_directories(resume);
  core::write_file_atomic(std::filesystem::path(resume) / ".stop", "");

  struct Case {
    Record job;
    std::string source;
    std::vector<std::string> allowed;
    bool want;
    // The complete `[safe_enqueue:` output expected for the job. An accepted job logs no such
    // line, so its list is empty.
    Lines lines;
  };
  // Neighbouring cases differ in little, to show what decides. `r-stop` is refused for its run's
  // sentinel, but enters when it comes from the auto-resume source with a `resume_dir` that holds
  // none. `r-restart` passes the default statuses and fails the disk-restore list, which lacks
  // `paused_backend_restart`. A document without a status is reported as `None`, apart from one
  // that does not exist. Ids are cut to 24 characters in the log, as the long one shows, and the
  // ellipsis follows short ids too.
  const std::vector<Case> cases = {
      {{{"research_id", "r-queued"}}, "start-listener", kDefaultAllowedStatuses, false,
       {"[WARN] [safe_enqueue:start-listener] skipped — missing research_id/uid"}},
      {{{"research_id", "r-queued"}, {"uid", "U"}, {"run_id", "run-ok"}}, "start-listener",
       kDefaultAllowedStatuses, true, {}},
      {{{"research_id", "r-stop"}, {"uid", "U"}, {"run_id", "run-stop"}}, "start-listener",
       kDefaultAllowedStatuses, false,
       {"[INFO] [safe_enqueue:start-listener] skipped — run r-stop… has .stop sentinel "
        "(terminally stopped)"}},
      {{{"research_id", "r-stop"}, {"uid", "U"}, {"run_id", "run-stop"}, {"resume_dir", "/nowhere"}},
       "rehydrate-supervised-auto-resume", kDefaultAllowedStatuses, true, {}},
      {{{"research_id", "r-queued"}, {"uid", "U"}, {"resume_dir", resume}}, "idle-rescan",
       kDefaultAllowedStatuses, false,
       {"[INFO] [safe_enqueue:idle-rescan] skipped — run r-queued… has .stop sentinel "
        "(terminally stopped)"}},
      {{{"research_id", "r-restart"}, {"uid", "U"}}, "idle-rescan", kDefaultAllowedStatuses, true, {}},
      {{{"research_id", "r-restart"}, {"uid", "U"}}, "disk-restore", kDiskRestoreAllowedStatuses,
       false,
       {"[INFO] [safe_enqueue:disk-restore] skipped — research r-restart… status="
        "paused_backend_restart (not in ('queued', 'ongoing'))"}},
      {{{"research_id", "r-stopped"}, {"uid", "U"}}, "start-listener", kDefaultAllowedStatuses,
       false,
       {"[INFO] [safe_enqueue:start-listener] skipped — research r-stopped… status=stopped (not "
        "in ('queued', 'ongoing', 'paused_backend_restart'))"}},
      {{{"research_id", "r-nostatus"}, {"uid", "U"}}, "start-listener", kDefaultAllowedStatuses,
       false,
       {"[INFO] [safe_enqueue:start-listener] skipped — research r-nostatus… status=None (not "
        "in ('queued', 'ongoing', 'paused_backend_restart'))"}},
      {{{"research_id", "r-gone-and-a-long-research-id"}, {"uid", "U"}}, "start-listener",
       kDefaultAllowedStatuses, false,
       {"[INFO] [safe_enqueue:start-listener] skipped — research r-gone-and-a-long-resear… no "
        "longer exists in Firestore"}},
  };
  // One queue serves the whole table, so its size must equal the number of jobs accepted so far.
  // It goes up at the second, fourth and sixth case and ends at 3; a refused job that slipped in
  // would show at once.
  auto q = std::make_shared<JobQueue>();
  std::size_t taken = 0;
  for (const auto& c : cases) {
    bool got = false;
    std::string out = captured([&] { got = enqueue(q, c.job, c.source, c.allowed); });
    EXPECT_EQ(got, c.want) << c.job.dump();
    EXPECT_EQ(lines_with(out, "[safe_enqueue:"), c.lines) << c.job.dump();
    if (c.want) ++taken;
    EXPECT_EQ(q->qsize(), taken) << c.job.dump();
  }

  // A refused read is trusted; another failure is not.
  std::string rules = cloud::test::kUserTreeRules;
  // Takes the read permission away and keeps the delete. If the rule text ever changes, `find`
  // yields `npos` and `replace` throws, so the test cannot go on with rules that still allow the
  // read.
  rules.replace(rules.find("allow read, delete: if hasDevice();"),
                std::string("allow read, delete: if hasDevice();").size(), "allow delete: if hasDevice();");
  testkit::set_firestore_rules(firestore_host_, project_, rules);
  bool got = false;
  std::string out = captured([&] {
    // The same research was refused above for its status `stopped`. Now that the status cannot be
    // read, the job enters, which shows that the refusal itself decides here and not the document.
    got = enqueue(q, {{"research_id", "r-stopped"}, {"uid", "U"}}, "start-listener");
  });
  EXPECT_TRUE(got);
  EXPECT_EQ(lines_with(out, "[safe_enqueue:"),
            (Lines{"[DEBUG] [safe_enqueue:start-listener] existence check denied (user-mode read "
                   "rule blocks synth user) — trusting FE-side queue write"}));

  // Without Firestore nothing enters.
  cloud::_firebase_db.store(nullptr);
  // This research is `queued` and its job has both ids, so the missing client is the only ground
  // for refusal.
  out = captured([&] { got = enqueue(q, {{"research_id", "r-queued"}, {"uid", "U"}}, "start-listener"); });
  EXPECT_FALSE(got);
  EXPECT_EQ(lines_with(out, "[safe_enqueue:"),
            (Lines{"[WARN] [safe_enqueue:start-listener] skipped — Firestore unavailable"}));
}

TEST_F(IntakeTest, AnAcceptedPutWritesTheQueueSnapshot) {
  connect();
  admin().document(cloud::research_doc_path("U", "r1")).set({{"status", "queued"}});
  std::vector<std::optional<Record>> persisted;
  // The state keeps its values as `std::any`, which is read back by exact type. The lambda is
  // therefore wrapped in `PersistFn` explicitly; stored bare, it would have a type of its own.
  core::_QUEUE_STATE.set("persist_fn", PersistFn([&](const std::optional<Record>& cur) {
                           persisted.push_back(cur);
                           return true;
                         }));
  core::_QUEUE_STATE.set("_hard_reset_lock", std::make_shared<std::mutex>());
  core::_QUEUE_STATE.set("current_job", Record{{"research_id", "running"}});
  auto q = std::make_shared<JobQueue>();
  // The callback receives the job that is running, not the one just put: the queue already holds
  // the new one.
  EXPECT_TRUE(enqueue(q, {{"research_id", "r1"}, {"uid", "U"}}, "start-listener"));
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0], (Record{{"research_id", "running"}}));
  core::_QUEUE_STATE.set("_hard_reset_in_progress", true);
  // The same research enters a second time, since its status is still `queued`: the funnel does
  // not filter duplicates here. The put succeeds with the reset flag up; only the snapshot is left
  // out.
  EXPECT_TRUE(enqueue(q, {{"research_id", "r1"}, {"uid", "U"}}, "start-listener"));
  EXPECT_EQ(persisted.size(), 1u);  // skipped during a hard reset
  EXPECT_FALSE(enqueue(q, {{"research_id", "gone"}, {"uid", "U"}}, "start-listener"));
  EXPECT_EQ(persisted.size(), 1u);
}

TEST_F(IntakeTest, PerRunContext) {
  connect();
  admin().document(cloud::research_doc_path("U1", "R1")).set({{"status", "ongoing"}});
  const auto folder = core::_queues_dir() / "run-1";
  std::filesystem::create_directories(folder);
  // An owner from an earlier run, to show that the set-up replaces the file and does not keep or
  // merge it.
  core::write_file_atomic(folder / "owner.json", "{\"uid\": \"old\"}");
  std::string out = captured([&] {
    setup_firestore_run("U1", "R1", [](std::string, std::function<void()>) {}, "run-1");
  });
  // Compared as text, so the key order and the spacing of the file are fixed as well.
  EXPECT_EQ(core::read_file(folder / "owner.json"), std::string(R"({"uid": "U1", "researchId": "R1"})"));
  EXPECT_EQ(lines_with(out, "Firestore bridge"),
            (Lines{"[INFO] Firestore bridge active: users/U1/researches/R1"}));
  EXPECT_TRUE(control::command_listener_active());
  EXPECT_EQ(cloud::_fb_uid(), "U1");
  EXPECT_EQ(cloud::_fb_research_id(), "R1");
  teardown_firestore_run();
  // Called twice on purpose: tearing down a context that is already gone must be harmless, as the
  // fixture's `TearDown` relies on it.
  teardown_firestore_run();
  EXPECT_FALSE(control::command_listener_active());
  EXPECT_EQ(cloud::_fb_uid(), "");
  EXPECT_EQ(cloud::_fb_research_id(), "");

  // A file where the run folder should be: the WARN line, and the listener still starts.
  core::write_file_atomic(core::_queues_dir() / "run-2", "x");
  out = captured([&] {
    setup_firestore_run("U1", "R1", [](std::string, std::function<void()>) {}, "run-2");
  });
  EXPECT_EQ(lines_with(out, "owner.json write failed: ").size(), 1u) << out;
  EXPECT_TRUE(control::command_listener_active());
  teardown_firestore_run();

  // No run id: no folder; an empty uid: no listener, no line.
  out = captured([&] { setup_firestore_run("", "R1", std::nullopt, "run-3"); });
  EXPECT_FALSE(std::filesystem::exists(core::_queues_dir() / "run-3"));
  EXPECT_FALSE(control::command_listener_active());
  EXPECT_EQ(out, "");
  // The research id is set even though the empty uid kept the listener from starting, so a
  // teardown is still due; the fixture does it.
  EXPECT_EQ(cloud::_fb_research_id(), "R1");
}

// The exit thread's pauses and its end of the process, recorded.
struct ExitRecord {
  // Static, because the two hooks are plain function pointers and a lambda with captures does not
  // convert to one. The lock is needed as the pauses are recorded on the exit's thread and read on
  // the test's.
  static inline std::mutex mu;
  static inline std::vector<double> sleeps;
  // Points to a promise owned by the test. It must be set before an exit is scheduled, and the
  // promise must outlive the exit's call; it can be fulfilled only once, so each exit needs a new
  // one.
  static inline std::promise<int>* ended = nullptr;
};

class ExitTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    // An exit can be scheduled only once until this flag is reset. Left up by an earlier test, it
    // would make the next exit count as a duplicate, and a wait for its end would never return.
    detail::reset_exit_scheduled();
    saved_sleep_ = detail::exit_sleep;
    saved_exit_ = detail::exit_process;
    ExitRecord::sleeps.clear();
    detail::exit_sleep = [](double s) {
      std::lock_guard lock(ExitRecord::mu);
      ExitRecord::sleeps.push_back(s);
    };
    detail::exit_process = [](int status) { ExitRecord::ended->set_value(status); };
  }
  void TearDown() override {
    detail::exit_sleep = saved_sleep_;
    detail::exit_process = saved_exit_;
    detail::reset_exit_scheduled();
    IntakeTest::TearDown();
  }
  void (*saved_sleep_)(double) = nullptr;
  void (*saved_exit_)(int) = nullptr;
};

TEST_F(ExitTest, OnceReleasingTheDeviceFieldsAndKillingTheChildren) {
  connect();
  auto dev = admin().document("devices/dev-1");
  const Record before{{"busyWorkerIds", Record::array({1, 2})},
                      {"workers", {{"1", {{"runId", "a"}}}, {"2", {{"runId", "b"}}}}},
                      {"currentRunId", "a"},
                      {"currentRunPhase", 2},
                      {"name", "mac"}};
  // Worker 2: its own entries only.
  dev.set(before);
  core::WORKER_ID = 2;
  // Worker 2 leaves `currentRunId` and `currentRunPhase` alone. Worker 1's exit further down
  // removes them from the same starting document, along with its own entries.
  _clear_current_run_id_best_effort("exit-test");
  EXPECT_EQ(unordered(dev.get().data()),
            unordered(Record{{"busyWorkerIds", Record::array({1})},
                             {"workers", {{"1", {{"runId", "a"}}}}},
                             {"currentRunId", "a"},
                             {"currentRunPhase", 2},
                             {"name", "mac"}}));

  // Worker 1, through the exit: a child with a grandchild, and a protected child.
  dev.set(before);
  core::WORKER_ID = 1;
  // The test's own HOME: no file of an earlier run is found there.
  const auto pidfile = std::filesystem::path(std::getenv("HOME")) / "grandchild.pid";
  // The shell puts `sleep` in the background, writes its pid and stays in `wait`, so the chain is
  // test, shell, sleep. The path is passed as `$1` and needs no quoting inside the script.
  auto parent = core::spawn_detached(
      {"/bin/sh", "-c", "sleep 300 & echo $! > \"$1\"; wait", "sh", pidfile.string()});
  auto kept = core::spawn_detached({"/bin/sleep", "300"});
  ASSERT_TRUE(parent && kept);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // `echo` ends with the newline, so a file that ends in one holds the whole pid; a shorter read
  // could name another process. If the file never appears, the pid falls back to 0 and the
  // assertion below stops the test.
  while (!core::read_file(pidfile).value_or("").ends_with("\n") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const pid_t grandchild = std::stoi(core::read_file(pidfile).value_or("0"));
  ASSERT_GT(grandchild, 0);
  core::Process gc(grandchild), p(*parent), k(*kept);

  std::promise<int> ended;
  ExitRecord::ended = &ended;
  std::string out = captured([&] {
    // The last argument lists the pids to spare, here the second child.
    _schedule_server_exit("test-exit", 3.0, {static_cast<long long>(*kept)});
    _schedule_server_exit("second");
    // Waits inside the capture, so that the lines logged on the exit's thread are in `out` before
    // it closes.
    EXPECT_EQ(ended.get_future().get(), 0);
  });
  // SIGKILL was sent; the processes end a moment later.
  EXPECT_TRUE(gc.wait(std::chrono::milliseconds(10000)));
  EXPECT_TRUE(p.wait(std::chrono::milliseconds(10000)));
  EXPECT_TRUE(k.is_running());
  EXPECT_EQ(lines_with(out, "[second]"),
            (Lines{"[INFO] [second] Exit already scheduled — ignoring duplicate"}));
  // The two are the shell and its `sleep`: descendants count, the spared child does not.
  EXPECT_EQ(lines_with(out, "[test-exit] Reaped"),
            (Lines{"[INFO] [test-exit] Reaped 2 child process(es) before exit"}));
  EXPECT_EQ(lines_with(out, "Exiting server"), (Lines{"[WARN] Exiting server after Stop (test-exit)"}));
  {
    std::lock_guard lock(ExitRecord::mu);
    ASSERT_EQ(ExitRecord::sleeps.size(), 2u);
    // The delay of 3.0 s is split: 2.0 s first, then at most the remaining 1.0 s. The second pause
    // has only an upper bound.
    EXPECT_EQ(ExitRecord::sleeps[0], 2.0);
    EXPECT_LE(ExitRecord::sleeps[1], 1.0);
  }
  EXPECT_EQ(unordered(dev.get().data()),
            unordered(Record{{"busyWorkerIds", Record::array({2})},
                             {"workers", {{"2", {{"runId", "b"}}}}},
                             {"name", "mac"}}));
  // The spared child is still running and would outlive the test. Both direct children are then
  // reaped, so that neither stays behind as a zombie.
  k.kill();
  core::reap_child(*kept, std::chrono::milliseconds(5000));
  core::reap_child(*parent, std::chrono::milliseconds(5000));
}

// The exit after a user's stop waits for the run's end within phase 2's stop grace, counted
// on the grace's own clock, and room for the stop writes and the browser's close in real time:
// a run whose poll ends just inside the grace, then writes its end for a while, is waited for;
// so is a job stopped before its run holds a browser (its set-up, a silent retry's wait).
TEST_F(ExitTest, AfterAStopTheExitWaitsForARunThatEndsJustInsideTheGrace) {
  // Ties the bound to the run's own constants: a longer tick or grace must lengthen the exit's
  // wait too.
  EXPECT_EQ(run_end_wait().grace, run::BUDGET_TICK + run::STOP_GRACE);
  EXPECT_GE(run_end_wait().room, std::chrono::seconds(30));

  // Does nothing when called; what counts is that a browser is registered for as long as the run
  // lasts.
  struct HeldBrowser : control::RunBrowser {
    asio::awaitable<void> close() override { co_return; }
    bool context_set() const override { return true; }
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<std::shared_ptr<cdp::Page>> new_tab(std::string) override { co_return nullptr; }
  };
  struct Case {
    const char* name;
    // `hold` sets up the one sign by which the exit can tell that a run is still there, and
    // `release` takes it away. Each case uses a different sign.
    std::function<void()> hold, release;
  };
  const Case cases[] = {
      {"the run's browser", [] { control::_active_browser_ref.store(std::make_shared<HeldBrowser>()); },
       [] { control::_active_browser_ref.store(nullptr); }},
      {"the job, its run holding no browser yet",
       [] { core::_QUEUE_STATE.set("current_job", Record{{"research_id", "r1"}, {"run_id", "run-1"}}); },
       [] { core::_QUEUE_STATE.set("current_job", std::any()); }},
  };
  testkit::ScaledClock clock(1000);
  _install_server_exit_hook();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case's exit would be ignored as a duplicate, and the wait on `ended`
    // would hang.
    detail::reset_exit_scheduled();
    c.hold();
    std::atomic<bool> run_ended{false};
    std::atomic<bool> ended_before_exit{false};
    std::promise<int> ended;
    ExitRecord::ended = &ended;
    // The hook cannot capture, so it reaches this round's flags through static pointers, which are
    // set anew each time because the flags are locals of the loop body.
    static std::atomic<bool>* seen_end = nullptr;
    static std::atomic<bool>* order_ok = nullptr;
    seen_end = &run_ended;
    order_ok = &ended_before_exit;
    detail::exit_process = [](int status) {
      // The order is noted before the promise is fulfilled, since the test thread moves on from
      // that moment.
      order_ok->store(seen_end->load());
      ExitRecord::ended->set_value(status);
    };
    // The stopped run: its poll ends itself just inside the grace (on the wait clock), then its
    // stop writes and the browser's close take real time before its end lets go.
    auto run = [&run_ended, &c]() -> asio::awaitable<void> {
      co_await core::wait_clock().sleep(run::BUDGET_TICK + run::STOP_GRACE - std::chrono::seconds(1));
      // This timer runs in real time, unlike the wait clock. One second of the grace is left when
      // the 1.5 s of writes begin, so they are meant to be covered by the real-time room and not
      // by the grace.
      asio::steady_timer writes(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
      co_await writes.async_wait(asio::use_awaitable);
      // Set before the release: the exit may go ahead as soon as the hold is gone, and would
      // otherwise find the run not yet ended.
      run_ended = true;
      c.release();
    };
    auto guard = asio::make_work_guard(core::loop());
    // The previous round stopped this shared loop, and a stopped loop returns from `run()` at once
    // until it is restarted. The work guard keeps it running while nothing is queued.
    core::loop().restart();
    std::thread loop_thread([] { core::loop().run(); });
    std::string out = captured([&] {
      asio::co_spawn(core::loop(), run(), asio::detached);
      control::_schedule_server_exit("firestore-command", {.after_run = true});
      EXPECT_EQ(ended.get_future().get(), 0);
    });
    guard.reset();
    core::loop().stop();
    // Joined before the flags, the promise and `run` go out of scope, as the loop's thread uses
    // them.
    loop_thread.join();
    EXPECT_TRUE(run_ended);
    EXPECT_TRUE(ended_before_exit);
    EXPECT_EQ(lines_with(out, "has not ended within its bound"), Lines{});
  }
  // The hook is process-wide, so it is removed for the tests that follow.
  control::set_server_exit_hook(nullptr);
}

}  // namespace
}  // namespace zv::serve
