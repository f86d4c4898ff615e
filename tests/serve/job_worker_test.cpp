// The job worker against the Firestore emulator: the gate between runs and the flip on their
// own, the queue snapshot, the local positions, and the worker on simulated time with a
// recording run in place of the research run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/outbox.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "core/claims.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "core/state.hpp"
#include "firebase/faults.hpp"
#include "run/budget.hpp"
#include "run/hand_over.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/hard_reset.hpp"
#include "serve/job_gate.hpp"
#include "serve/job_worker.hpp"
#include "serve/local_positions.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_enq.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/server_exit.hpp"
#include "testkit/run_final.hpp"
#include "testkit/sim_clock.hpp"
#include "testkit/testkit.hpp"
#include "testkit/writes.hpp"

namespace zv::serve {
namespace {

using core::test::captured;
using core::test::lines_with;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t T = 1'800'000'000'000;  // the tests' epoch

class JobWorkerTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_init_queue_state();
    detail::clear_held_jobs();
    detail::forget_hand_offs();
    control::_controls.reset();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    clock_ = std::make_unique<testkit::SimClock>();
    clock_->hold = [] { return detail::offloop_in_flight.load() > 0; };
    core::rebase_epoch_clock(T);
    control::set_server_exit_hook([this](const std::string& source, const control::ServerExitOptions&) {
      exits_.push_back(source);
    });
    set_rescan_slot(nullptr);
    set_run_slot([this](run::RunParams p) { return recording_run(std::move(p)); });
    detail::set_pending_queue_path(pending_queue_path_for(core::WORKER_ID));
  }
  void TearDown() override {
    detail::wait_local_positions();
    set_run_slot([](run::RunParams p) { return run::run_pipeline(std::move(p)); });
    set_rescan_slot(nullptr);
    control::set_server_exit_hook(nullptr);
    detail::flip_attempt_hook = nullptr;
    firebase::clear_faults();
    serve::detail::reset_exit_scheduled();
    register_job_queue(nullptr);
    control::_controls.reset();
    for (long long w : {1, 2, 3}) {
      core::_delete_worker_lock(w);
      std::error_code ec;
      fs::remove_all(pending_queue_path_for(w), ec);
      fs::remove(fs::path(pending_queue_path_for(w)).replace_extension(".json.tmp"), ec);
    }
    clock_.reset();
    core::WORKER_ID = saved_worker_;
    core::_init_queue_state();
    cloud::test::DeviceCloudTest::TearDown();
  }
  void connect() {
    pair_device_user("dev-1");
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(cloud::init_firebase()); });
    admin().document("devices/dev-1").set({{"status", "active"}});
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference research(const std::string& uid, const std::string& rid) {
    return admin().document(cloud::research_doc_path(uid, rid));
  }
  Record research_data(const std::string& uid, const std::string& rid) {
    return research(uid, rid).get().data();
  }
  // The run's end as the store holds it, once every queued write has been sent.
  void expect_final(const std::string& rid, const fs::path& run_folder = {}) {
    testkit::expect_final(admin(), cloud::research_doc_path("U", rid), run_folder);
  }
  void previous_run(const std::string& uid, const std::string& rid, long long done_at) {
    core::_QUEUE_STATE.set("last_completed_uid", uid);
    core::_QUEUE_STATE.set("last_completed_rid", rid);
    core::_QUEUE_STATE.set("last_be_done_at", done_at);
  }
  // Runs `aw` to its end on a loop of the test's own, on simulated time; the time it took.
  std::chrono::seconds run_sim(asio::awaitable<void> aw) {
    asio::io_context ctx;
    const auto start = clock_->elapsed();
    core::Task task = core::Task::start(ctx.get_executor(), std::move(aw));
    clock_->run(ctx);
    // The blocking pool lets go of the loop only after its last reply was handed over.
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(task.done());
    if (task.error()) {
      try {
        std::rethrow_exception(task.error());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "task failed: " << e.what();
      }
    }
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->elapsed() - start);
  }
  // The worker on `q` until it waits for a job with nothing else to do (then it is cancelled).
  std::chrono::seconds run_worker(const std::shared_ptr<JobQueue>& q) {
    asio::io_context ctx;
    const auto start = clock_->elapsed();
    core::Task task = core::Task::start(ctx.get_executor(), _job_worker(q));
    clock_->run(ctx);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(clock_->elapsed() - start);
    worker_ended_ = task.done();
    task.cancel();
    ctx.restart();
    ctx.run();
    detail::wait_local_positions();
    return took;
  }

  // The recording run: one record per run, then it holds for `hold` (simulated) or fails.
  struct RunRecord {
    run::RunParams params;
    Record device;  // the device document as the run saw it
    std::int64_t started_ms = 0;
  };
  asio::awaitable<void> recording_run(run::RunParams p) {
    RunRecord r{p, admin().document("devices/dev-1").get().data(), core::epoch_now_ms()};
    runs_.push_back(std::move(r));
    if (in_run_) in_run_();
    if (stop_in_run_) {
      control::_controls.user_stop = true;
      control::_controls.request_stop();
    }
    if (run_fails_) std::rethrow_exception(run_fails_);
    co_await core::wait_clock().sleep(hold_);
  }

  std::unique_ptr<testkit::SimClock> clock_;
  bool stop_in_run_ = false;  // the user stops the run once it has started
  std::function<void()> in_run_;  // what happens to the store once the run has started
  std::vector<std::string> exits_;
  std::vector<RunRecord> runs_;
  std::chrono::steady_clock::duration hold_ = 30s;
  std::exception_ptr run_fails_;
  bool worker_ended_ = false;

 private:
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

// A pass that does nothing.
asio::awaitable<void> nothing_more() { co_return; }

// A record without its key order.
nlohmann::json plain(const Record& r) { return nlohmann::json::parse(r.dump()); }

Record job_of(const std::string& rid, const std::string& topic = "Topic") {
  return Record{{"topic", topic},       {"email", "a@b.c"}, {"config", Record::object()},
                {"run_id", "run-" + rid}, {"uid", "U"},      {"research_id", rid},
                {"brief_text", ""},      {"user_sources", Record::array()},
                {"user_links", Record::array()}};
}

// ---- the gate -----------------------------------------------------------------------------

TEST_F(JobWorkerTest, TheGateReleasesOnEachOfItsRules) {
  connect();
  struct Case {
    std::string name;
    std::string prior_rid;      // "" : no previous run
    long long done_ago_s;       // the previous job ended this long ago (-1: errored)
    std::optional<Record> doc;  // the previous research document (none: missing)
    std::string job_rid;
    std::function<void()> arrange;  // faults, rules, scheduled changes
    std::chrono::seconds want_time;
    Lines want;
  };
  const std::string rules = cloud::test::kUserTreeRules;
  std::string no_read = rules;
  no_read.replace(no_read.find("allow read, delete: if hasDevice();"),
                  std::string("allow read, delete: if hasDevice();").size(), "allow delete: if hasDevice();");
  const std::vector<Case> cases = {
      {"no previous run", "", 10, Record{{"status", "ongoing"}}, "next", {}, 0s, {}},
      {"same research", "prevsame", 10, Record{{"status", "ongoing"}}, "prevsame", {}, 0s,
       {"[INFO] [queue-gate] dequeued rid prevsame… matches last_completed_rid — resume path, skipping wait"}},
      {"errored", "preverr1", -1, Record{{"status", "ongoing"}}, "next", {}, 0s,
       {"[INFO] [queue-gate] prior run errored — skipping FE-completion wait"}},
      {"deadline past, no read", "prevlate", 4201, std::nullopt, "next", {}, 0s,
       {"[INFO] [queue-gate] waiting for prior run prevlate… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] FE never reported completed in 4200s — force-dequeueing"}},
      {"completed", "prevdone", 10, Record{{"status", "completed"}}, "next", {}, 0s,
       {"[INFO] [queue-gate] waiting for prior run prevdone… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] prior run terminal (status=completed) — dequeueing"}},
      // A research that waits for its Resume (a missing key, a restart) has no run left for the
      // web app to finish after; a Pause's "paused" still holds the next job.
      {"waiting for its Resume", "prevkey", 10,
       Record{{"status", "paused_backend_restart"}, {"summary", "No Anthropic API key — add one in Account settings, then hit Resume"}},
       "next", {}, 0s,
       {"[INFO] [queue-gate] waiting for prior run prevkey… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] prior run prevkey… waits for its Resume (status=paused_backend_restart) — dequeueing"}},
      {"paused waits out 300 s", "prevpaus", 10, Record{{"status", "paused"}}, "next", {}, 300s,
       {"[INFO] [queue-gate] waiting for prior run prevpaus… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] prior run prevpaus… stuck at (paused,) for 300s — FE-P5 ghosted, force-dequeueing"}},
      {"error waits out 300 s", "preverr2", 10, Record{{"status", "error"}}, "next", {}, 300s,
       {"[INFO] [queue-gate] waiting for prior run preverr2… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] prior run preverr2… stuck at (error,) for 300s — FE-P5 ghosted, force-dequeueing"}},
      {"a change restarts the count", "prevchg1", 10, Record{{"status", "error"}}, "next",
       [this] {
         const auto at = clock_->elapsed() + 100s;
         clock_->at(at, [this] { research("U", "prevchg1").update({{"feP5State", "running"}}); });
       },
       400s,
       {"[INFO] [queue-gate] waiting for prior run prevchg1… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] prior run prevchg1… stuck at (error,running) for 300s — FE-P5 ghosted, force-dequeueing"}},
      {"web app phase failed", "prevfail", 10, Record{{"status", "ongoing"}, {"feP5State", "failed"}}, "next",
       {}, 0s,
       {"[INFO] [queue-gate] waiting for prior run prevfail… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] prior run's FE-P5 failed — dequeueing"}},
      {"document missing", "prevgone", 10, std::nullopt, "next", {}, 0s,
       {"[INFO] [queue-gate] waiting for prior run prevgone… FE-P5 completion (fallback in 4200s)",
        "[INFO] [queue-gate] prior run prevgone… doc missing — dequeueing"}},
      {"refused read", "prevdeny", 10, Record{{"status", "ongoing"}}, "next",
       [this, no_read] { testkit::set_firestore_rules(firestore_host_, project_, no_read); }, 0s,
       {"[INFO] [queue-gate] waiting for prior run prevdeny… FE-P5 completion (fallback in 4200s)",
        "[DEBUG] [queue-gate] read denied (synth user) — releasing gate (Track D)"}},
      {"unavailable, then completed", "prevunav", 10, Record{{"status", "completed"}}, "next",
       [] { firebase::inject_fault("BatchGetDocuments", firebase::StatusCode::UNAVAILABLE, 1); }, 2s,
       {"[INFO] [queue-gate] waiting for prior run prevunav… FE-P5 completion (fallback in 4200s)",
        "WARN", "[INFO] [queue-gate] prior run terminal (status=completed) — dequeueing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::_QUEUE_STATE.init();
    testkit::set_firestore_rules(firestore_host_, project_, rules);
    if (c.doc && !c.prior_rid.empty()) research("U", c.prior_rid).set(*c.doc);
    if (!c.prior_rid.empty())
      previous_run("U", c.prior_rid, c.done_ago_s < 0 ? 0 : core::epoch_now_ms() - c.done_ago_s * 1000);
    if (c.arrange) c.arrange();
    Record job = job_of(c.job_rid);
    auto held = std::make_shared<std::optional<Record>>();
    if (c.want_time > 0s)
      clock_->at(clock_->elapsed() + 1s, [held] {
        std::any v = core::_QUEUE_STATE.get("gate_pending_job");
        if (const Record* r = std::any_cast<Record>(&v)) *held = *r;
      });
    std::chrono::seconds took{};
    std::string out = captured([&] { took = run_sim(_wait_for_prior_fe_completion(job)); });
    Lines got = lines_with(out, "[queue-gate]");
    Lines want = c.want;
    // The UNAVAILABLE line carries the store's text: its head is enough.
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i)
      if (want[i] == "WARN" && got[i].rfind("[WARN] [queue-gate] Firestore read failed: ", 0) == 0) want[i] = got[i];
    EXPECT_EQ(got, want);
    EXPECT_EQ(took, c.want_time);
    EXPECT_FALSE(core::_QUEUE_STATE.contains("gate_pending_job"));
    if (c.want_time > 0s) {
      ASSERT_TRUE(held->has_value());
      EXPECT_EQ(**held, job);
    }
    firebase::clear_faults();
  }
}

// ---- the flip -----------------------------------------------------------------------------

TEST_F(JobWorkerTest, TheFlipTakesOnlyAQueuedResearch) {
  connect();
  core::WORKER_ID = 2;
  struct Case {
    std::string rid;
    std::optional<Record> doc;
    std::optional<std::string> want;
    Lines lines;
  };
  const Record queued{{"status", "queued"}, {"queuePosition", 2}, {"queuedBehindRunId", "x"},
                      {"queuedBehindTitle", "X"}, {"queueEtaMs", 5}};
  const std::vector<Case> cases = {
      {"flipq001", queued, "flipped", {}},
      {"flips001", Record{{"status", "stopped"}}, "skipped(stopped)",
       {"[INFO] [flip] flips001… skipped(stopped) — leaving status as-is (cancel race won)"}},
      {"flipo001", Record{{"status", "ongoing"}}, "skipped(ongoing)",
       {"[INFO] [flip] flipo001… already ongoing (set at the hand-off) — nothing to flip"}},
      {"flipp001", Record{{"status", "paused"}}, "skipped(paused)",
       {"[INFO] [flip] flipp001… skipped(paused) — leaving status as-is (cancel race won)"}},
      {"flipm001", std::nullopt, "missing",
       {"[WARN] [flip] flipm001… research doc missing — Q3 cascade-cancel should catch this"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid);
    if (c.doc) research("U", c.rid).set(*c.doc);
    std::optional<std::string> got;
    std::string out = captured([&] { got = _flip_queued_to_ongoing(std::string("U"), c.rid); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(lines_with(out, "flip"), c.lines);
    if (c.doc) {
      Record d = research_data("U", c.rid);
      if (c.want == "flipped") {
        EXPECT_EQ(plain(d), plain(Record{{"status", "ongoing"}, {"queueEtaMs", 5}, {"assignedWorker", 2},
                                         {"deviceId", "dev-1"}}));
      } else {
        EXPECT_EQ(plain(d), plain(*c.doc));
      }
    }
  }
  // No ids: nothing asked of the store.
  EXPECT_EQ(_flip_queued_to_ongoing(std::nullopt, std::string("x")), std::nullopt);
  EXPECT_EQ(_flip_queued_to_ongoing(std::string("U"), std::string("")), std::nullopt);

  // A competing write aborts the first attempt (as the store answers contention: the attempt
  // ends ABORTED and is rolled back); the rerun reads the new status and leaves it.
  research("U", "fliprace").set({{"status", "queued"}});
  int attempts = 0;
  detail::flip_attempt_hook = [&](bool before_read) {
    if (before_read) {
      if (++attempts == 2) research("U", "fliprace").update({{"status", "stopped"}});
    } else if (attempts == 1) {
      throw firebase::FirestoreError(firebase::StatusCode::ABORTED, "Transaction lock timeout.");
    }
  };
  std::optional<std::string> got;
  captured([&] { got = _flip_queued_to_ongoing(std::string("U"), std::string("fliprace")); });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(got, "skipped(stopped)");
  EXPECT_EQ(core::text_at(research_data("U", "fliprace"), "status"), "stopped");
}


// ---- the queue snapshot -------------------------------------------------------------------

TEST_F(JobWorkerTest, TheSnapshotFileOfEachWorker) {
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  q->put_nowait(Record{{"topic", "Über café"}, {"uid", "U"}, {"research_id", "r2"}});
  core::_QUEUE_STATE.set("last_completed_uid", std::string("U"));
  core::_QUEUE_STATE.set("last_completed_rid", std::string("r0"));
  core::_QUEUE_STATE.erase("last_be_done_at");
  const std::string want = R"({
  "ts_ms": 1800000000000,
  "current": {
    "topic": "Now",
    "uid": "U",
    "research_id": "r1"
  },
  "pending": [
    {
      "topic": "\u00dcber caf\u00e9",
      "uid": "U",
      "research_id": "r2"
    }
  ],
  "gate": {
    "last_completed_uid": "U",
    "last_completed_rid": "r0",
    "last_be_done_at": 0
  }
})";
  for (long long w : {1, 3}) {
    SCOPED_TRACE(w);
    core::WORKER_ID = static_cast<int>(w);
    detail::set_pending_queue_path(pending_queue_path_for(w));
    EXPECT_TRUE(_persist_pending_queue(Record{{"topic", "Now"}, {"uid", "U"}, {"research_id", "r1"}}));
  }
  const fs::path one = core::_queues_dir() / "_pending_queue.json";
  const fs::path three = core::_queues_dir() / "_pending_queue_worker_3.json";
  EXPECT_EQ(core::read_file(one), want);
  EXPECT_EQ(core::read_file(three), want);
  EXPECT_FALSE(fs::exists(core::_queues_dir() / "_pending_queue.json.tmp"));
  // Read back, the topic is the same text.
  EXPECT_EQ(Record::parse(*core::read_file(one))["pending"][0]["topic"], "Über café");
}

// Every snapshot write, whoever makes it (the pick-up, the end steps, a hard reset, the funnel),
// goes through one lock and a temporary file of its own: writers at once all succeed, and a
// reader never finds the file torn.
TEST_F(JobWorkerTest, SnapshotWritersAtOnceNeverTearTheFile) {
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  q->put_nowait(job_of("waiting"));
  const fs::path path = detail::pending_queue_path();
  ASSERT_TRUE(_persist_pending_queue());
  std::atomic<bool> done{false};
  std::atomic<int> failed_writes{0}, torn_reads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        const bool ok = w % 2 ? _persist_pending_queue(job_of("run-" + std::to_string(w)))
                              : (detail::write_snapshot_file(path, Record{{"current", nullptr}, {"pending", Record::array()}}), true);
        if (!ok) ++failed_writes;
      }
    });
  std::thread reader([&] {
    while (!done) {
      auto text = core::read_file(path);
      if (!text || !core::parse_record(*text)) ++torn_reads;
    }
  });
  std::string out = captured([&] {
    for (auto& t : writers) t.join();
  });
  done = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0) << out;
  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_TRUE(lines_with(out, "persist failed").empty()) << out;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(JobWorkerTest, ASnapshotThatCannotBeWrittenSurfacesTheRun) {
  connect();
  research("U", "rfail0001-and-more-of-the-id").set({{"status", "ongoing"}});
  const fs::path path = pending_queue_path_for(1);
  fs::create_directories(path);  // a folder where the file goes: the rename fails
  bool ok = true;
  std::string out = captured([&] {
    ok = _persist_pending_queue(Record{{"uid", "U"}, {"research_id", "rfail0001-and-more-of-the-id"}});
  });
  EXPECT_FALSE(ok);
  Lines warns = lines_with(out, "[pending_queue]");
  ASSERT_EQ(warns.size(), 2u) << out;
  EXPECT_EQ(warns[0].rfind("[WARN] [pending_queue] persist failed: ", 0), 0u) << warns[0];
  EXPECT_EQ(warns[1], "[WARN] [pending_queue] Surfaced persist failure for rfail0001-and-more-of-th — FE will show recovery banner");
  Record d = research_data("U", "rfail0001-and-more-of-the-id");
  EXPECT_EQ(d["status"], "paused_backend_restart_failed");
  const std::string err = warns[0].substr(std::string("[WARN] [pending_queue] persist failed: ").size());
  EXPECT_EQ(d["lastError"], "Pipeline state could not be saved before backend restart (" + core::cut_chars(err, 120) +
                                "). Tap Resume to attempt manual recovery from the last checkpoint, or Discard to abandon.");
  // Without a current job only the first line.
  out = captured([&] { ok = _persist_pending_queue(); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(lines_with(out, "[pending_queue]").size(), 1u);
}

TEST_F(JobWorkerTest, AJobPutBehindARunningRunIsInTheFile) {
  connect();
  JobWorkerHandles h;
  {
    asio::io_context ctx;
    h = setup_job_worker(ctx.get_executor());
    h.task.cancel();
    ctx.run();
  }
  research("U", "rnext").set({{"status", "queued"}});
  core::_QUEUE_STATE.set("running", true);
  core::_QUEUE_STATE.set("current_job", job_of("rrun"));
  // The job held at the gate leads the waiting ones.
  core::_QUEUE_STATE.set("gate_pending_job", job_of("rheld"));
  asio::io_context ctx;
  bool put = false;
  asio::co_spawn(ctx, _safe_enqueue(h.queue, job_of("rnext"), "start-listener"),
                 [&](std::exception_ptr, bool r) { put = r; });
  ctx.run();
  ASSERT_TRUE(put);
  Record file = Record::parse(*core::read_file(pending_queue_path_for(1)));
  EXPECT_EQ(file["current"], job_of("rrun"));
  EXPECT_EQ(file["pending"], Record::array({job_of("rheld"), job_of("rnext")}));
}

// ---- local positions ----------------------------------------------------------------------

TEST_F(JobWorkerTest, LocalPositionsFollowTheLine) {
  connect();
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  const std::string long_topic(70, 'a');
  for (const char* rid : {"lpA", "lpB", "lpC", "lpR"}) research("U", rid).set({{"status", "queued"}});
  struct Case {
    std::string name;
    std::vector<Record> line;
    std::optional<Record> running;
    std::vector<std::pair<std::string, Record>> want;  // research id -> its three fields
  };
  Record nojob = job_of("");
  nojob.erase("research_id");
  auto fields = [](long long pos, std::optional<std::pair<std::string, std::string>> behind) {
    Record r{{"queuePosition", pos}};
    if (behind) {
      r["queuedBehindRunId"] = behind->first;
      r["queuedBehindTitle"] = behind->second;
    }
    return r;
  };
  const std::vector<Case> cases = {
      {"A B C", {job_of("lpA", long_topic), job_of("lpB", "Bee"), job_of("lpC")}, std::nullopt,
       {{"lpA", fields(1, std::nullopt)},
        {"lpB", fields(2, std::pair{"lpA", std::string(60, 'a')})},
        {"lpC", fields(3, std::pair{"lpB", "Bee"})}}},
      {"A B C behind R", {job_of("lpA"), job_of("lpB"), job_of("lpC")}, job_of("lpR", "Running"),
       {{"lpA", fields(1, std::pair{"lpR", "Running"})},
        {"lpB", fields(2, std::pair{"lpA", "Topic"})},
        {"lpC", fields(3, std::pair{"lpB", "Topic"})}}},
      {"a job without research id", {job_of("lpA"), nojob, job_of("lpC")}, std::nullopt,
       {{"lpA", fields(1, std::nullopt)}, {"lpC", fields(3, std::pair{"", "Topic"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* rid : {"lpA", "lpB", "lpC"})
      research("U", rid).set({{"status", "queued"}, {"queuedBehindRunId", "old"}, {"queuedBehindTitle", "old"}});
    q->filter_in_place([](const Record&) { return false; });
    for (const auto& j : c.line) q->put_nowait(j);
    core::_QUEUE_STATE.set("running", c.running.has_value());
    core::_QUEUE_STATE.set("current_job", c.running ? std::any(*c.running) : std::any());
    captured([] {
      _recompute_queue_positions();
      detail::wait_local_positions();
    });
    for (const auto& [rid, want] : c.want) {
      Record d = research_data("U", rid);
      d.erase("status");
      d.erase("deviceId");
      EXPECT_EQ(plain(d), plain(want)) << rid;
    }
    if (c.want.size() == 2) {
      EXPECT_EQ(research_data("U", "lpB")["queuedBehindRunId"], "old");
    }
  }
}

TEST_F(JobWorkerTest, AThousandJobsGoInChunksAndAMissingResearchHoldsNoneBack) {
  connect();
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  for (int i = 0; i < 1000; i += 400) {
    auto batch = admin().batch();
    for (int k = i; k < std::min(1000, i + 400); ++k) {
      if (k != 500) batch.set(research("U", "k" + std::to_string(k)), {{"status", "queued"}});
    }
    batch.commit();
  }
  for (int k = 0; k < 1000; ++k) q->put_nowait(job_of("k" + std::to_string(k)));
  // Every chunk's commit refused once: one line per chunk names its bounds.
  firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 3);
  std::string out = captured([] {
    _recompute_queue_positions();
    detail::wait_local_positions();
  });
  Lines fails = lines_with(out, "Failed to commit queue-position batch");
  ASSERT_EQ(fails.size(), 3u) << out;
  EXPECT_EQ(fails[0].rfind("[WARN] Failed to commit queue-position batch [0:450]: ", 0), 0u) << fails[0];
  EXPECT_EQ(fails[1].rfind("[WARN] Failed to commit queue-position batch [450:900]: ", 0), 0u) << fails[1];
  EXPECT_EQ(fails[2].rfind("[WARN] Failed to commit queue-position batch [900:1350]: ", 0), 0u) << fails[2];
  // Research k500 is gone: its chunk is written one by one, the others in one go.
  firebase::clear_faults();
  out = captured([] {
    _recompute_queue_positions();
    detail::wait_local_positions();
  });
  EXPECT_EQ(lines_with(out, "[queue-pos] research k500"),
            (Lines{"[DEBUG] [queue-pos] research k500… is gone — skipped"}));
  for (int k : {0, 449, 450, 499, 501, 899, 900, 999})
    EXPECT_EQ(research_data("U", "k" + std::to_string(k))["queuePosition"], k + 1) << k;
  EXPECT_FALSE(research("U", "k500").get().exists());
}


// ---- the worker ---------------------------------------------------------------------------

TEST_F(JobWorkerTest, TheCeilingCountsActiveTimeAndOtherEndsOfARun) {
  connect();
  struct Case {
    std::string name;
    std::function<void(const std::string& rid)> arrange;
    std::chrono::seconds want_took;
    Lines want;  // the watchdog's and the error lines
    std::string want_status;
    std::vector<std::string> want_exits;
    std::size_t want_runs;
    std::string want_summary = "";  // of a research the run left open
    std::string refused = "";  // the run record whose write fails ("meta.json", "delivery.json")
    std::function<void()> after = {};  // once the worker is idle, before the research is read
  };
  // The store client is dropped while the run works (three failed heartbeats) and is back once
  // the worker is idle: the job's end waits in the outbox for it.
  std::shared_ptr<firebase::FirestoreClient> client;
  const auto drop_client = [&] {
    client = cloud::_firebase_db.load();
    cloud::_firebase_db.store(nullptr);
  };
  const auto client_back = [&] {
    cloud::_firebase_db.store(client);
    EXPECT_TRUE(cloud::outbox::wait_settled(60s));
  };
  const Lines ceiling = {
      "[ERROR] [worker-watchdog] Pipeline exceeded 5h ACTIVE-time ceiling (excludes paused / "
      "user-decision waits) — declaring stuck and scheduling restart"};
  const std::vector<Case> cases = {
      {"17,990 active seconds", [this](const std::string&) { hold_ = 17990s; }, 17990s, {}, "stopped", {}, 1,
       "The run ended before it finished"},
      {"paused and awaiting the user, a card of the run up",
       [this](const std::string& rid) {
         research("U", rid).update({{"pendingDecision", Record{{"kind", "pipeline_error"}, {"alert_id", "phase2_x"}}}});
         hold_ = 100000h;
         const auto t0 = clock_->elapsed();
         clock_->at(t0 + 1000s, [] { control::_controls.request_pause(); });
         clock_->at(t0 + 11800s, [] { control::_controls.request_resume(); });
         clock_->at(t0 + 20000s, [] { control::_controls._awaiting_user = true; });
         clock_->at(t0 + 23600s, [] { control::_controls._awaiting_user = false; });
       },
       32400s, ceiling, "stopped_by_watchdog", {"worker-watchdog"}, 1},
      {"an escaped time-out", [this](const std::string&) { run_fails_ = std::make_exception_ptr(core::TimeoutError("decision wait")); },
       10s,
       {"[WARN] [worker-watchdog] time-out escaped the run: decision wait", ceiling[0]},
       "stopped_by_watchdog", {"worker-watchdog"}, 1},
      // A record that cannot be written takes neither the other nor the announcement with it.
      {"the watchdog's end, its meta.json refused",
       [this](const std::string&) { run_fails_ = std::make_exception_ptr(core::TimeoutError("decision wait")); }, 10s,
       {"[WARN] [worker-watchdog] time-out escaped the run: decision wait", ceiling[0]}, "stopped_by_watchdog",
       {"worker-watchdog"}, 1, "", "meta.json"},
      {"the watchdog's end, its delivery.json refused",
       [this](const std::string&) { run_fails_ = std::make_exception_ptr(core::TimeoutError("decision wait")); }, 10s,
       {"[WARN] [worker-watchdog] time-out escaped the run: decision wait", ceiling[0]}, "stopped_by_watchdog",
       {"worker-watchdog"}, 1, "", "delivery.json"},
      // The watchdog's stop through the outbox: with the store client dropped it is kept, and
      // lands once a client is back.
      {"the watchdog's end while the store client is dropped",
       [&](const std::string&) {
         run_fails_ = std::make_exception_ptr(core::TimeoutError("decision wait"));
         in_run_ = drop_client;
       },
       10s,
       {"[WARN] [worker-watchdog] time-out escaped the run: decision wait", ceiling[0],
        "[WARN] [worker-watchdog] research ceil6…: its stop is not written yet — the outbox keeps trying it"},
       "stopped_by_watchdog", {"worker-watchdog"}, 1, "", "", client_back},
      {"the job's end while the store client is dropped", [&](const std::string&) { in_run_ = drop_client; }, 30s, {},
       "stopped", {}, 1, "The run ended before it finished", "", client_back},
      {"a run error", [this](const std::string&) { run_fails_ = std::make_exception_ptr(std::runtime_error("boom")); },
       10s, {"[ERROR] Pipeline job error: boom"}, "stopped", {}, 1, "The run ended before it finished: boom"},
      {"a run the user stopped, ended by the stop's cancellation: a normal end",
       [this](const std::string&) {
         stop_in_run_ = true;
         run_fails_ = std::make_exception_ptr(run::PhaseStopped(1));
       },
       10s, {}, "stopped", {}, 1},
      {"no run installed", [](const std::string&) { set_run_slot(nullptr); }, 0s,
       {"[ERROR] Pipeline job error: no research run is installed in this build — job not run"}, "stopped", {}, 0,
       "The run ended before it finished: no research run is installed in this build"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rid = "ceil" + std::to_string(++n);
    core::_QUEUE_STATE.init();
    control::_controls.reset();
    runs_.clear();
    exits_.clear();
    run_fails_ = nullptr;
    stop_in_run_ = false;
    in_run_ = nullptr;
    hold_ = 30s;
    set_run_slot([this](run::RunParams p) { return recording_run(std::move(p)); });
    research("U", rid).set({{"status", "queued"}, {"phase", 2}, {"currentPhase", 2}});
    // The run's folder as a run in phase 2 leaves it; a refused record is a folder in its place.
    const fs::path folder = core::_queues_dir() / ("run-" + rid);
    fs::remove_all(folder);
    fs::create_directories(folder);
    core::write_file_atomic(folder / "owner.json", core::dumps(Record{{"uid", "U"}, {"researchId", rid}}));
    core::write_file_atomic(folder / "meta.json", R"({"id": "run-x", "status": "ongoing", "phase": 2, "topic": "Topic"})");
    core::write_file_atomic(folder / "delivery.json", R"({"status": "ongoing", "topic": "Topic", "x": 1})");
    if (!c.refused.empty()) {
      fs::remove(folder / c.refused);
      fs::create_directories(folder / c.refused);
    }
    c.arrange(rid);
    auto q = std::make_shared<JobQueue>();
    q->put_nowait(job_of(rid));
    std::chrono::seconds took{};
    std::string out = captured([&] {
      took = run_worker(q);
      if (c.after) c.after();
    });
    firebase::clear_faults();
    Lines got = lines_with(out, "[worker-watchdog]");
    for (auto& l : lines_with(out, "Pipeline job error")) got.push_back(l);
    if (stop_in_run_) {
      EXPECT_EQ(lines_with(out, "Pipeline job ended"),
                (Lines{"[INFO] Pipeline job ended: the run was stopped by the user"}));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(took, c.want_took);
    EXPECT_EQ(exits_, c.want_exits);
    EXPECT_EQ(runs_.size(), c.want_runs);
    Record d = research_data("U", rid);
    EXPECT_EQ(d["status"], c.want_status);
    // Whatever ended the run, the research is final, its end announced once.
    ASSERT_TRUE(testkit::drain_writes());
    d = research_data("U", rid);
    testkit::expect_final(admin(), cloud::research_doc_path("U", rid), folder);
    EXPECT_FALSE(d.contains("pendingDecision"));
    EXPECT_EQ(d["phase"], 2);
    std::vector<std::string> stops;
    for (auto& e : admin().collection(cloud::research_doc_path("U", rid) + "/pipeline_events").get())
      if (e.data().value("type", "") == "pipeline_stopped") {
        stops.push_back(e.data()["data"].value("reason", ""));
        EXPECT_EQ(e.data()["phase"], 2);
      }
    // The run folder's records say how it ended, whichever of them could be written.
    const std::string summary = c.want_status == "stopped_by_watchdog" ? "Stopped — pipeline exceeded 5h ceiling"
                                : stop_in_run_                       ? ""
                                                                     : c.want_summary;
    if (c.refused != "meta.json") {
      const Record meta = Record::parse(core::read_file(folder / "meta.json").value_or("null"));
      EXPECT_EQ(meta.value("status", ""), c.want_status);
      EXPECT_EQ(meta.value("summary", "-"), summary);
      EXPECT_EQ(meta.value("phase", -1), 2);
      EXPECT_EQ(meta.value("topic", ""), "Topic");
      EXPECT_EQ(meta.value("id", ""), "run-x");
    }
    if (c.refused != "delivery.json") {
      EXPECT_EQ(Record::parse(core::read_file(folder / "delivery.json").value_or("null")),
                (Record{{"status", "stopped"}, {"topic", "Topic"}, {"x", 1}}));
    }
    if (c.want_status == "stopped_by_watchdog") {
      EXPECT_EQ(d["summary"], "Stopped — pipeline exceeded 5h ceiling");
      EXPECT_EQ(stops, std::vector<std::string>{"watchdog_ceiling"});
    } else if (stop_in_run_) {
      EXPECT_FALSE(d.contains("summary"));
      EXPECT_EQ(stops, std::vector<std::string>{"stop"});
    } else {
      // The run left its research open: the worker ends it, saying why.
      EXPECT_EQ(d.value("summary", ""), c.want_summary);
      EXPECT_EQ(stops, std::vector<std::string>{"run_ended"});
    }
    // A run that did not end well lets the next job past the gate at once.
    const bool clean = c.want.empty();
    EXPECT_EQ(core::_QUEUE_STATE.get_or<long long>("last_be_done_at", -1) > 0, clean);
    EXPECT_FALSE(core::_QUEUE_STATE.contains("_errored"));
    EXPECT_EQ(q->unfinished(), 0u);
    fs::remove_all(folder);
  }
}

// The run's card reaches the research through the ordered status writer: a run that ends as it
// raised its crash card, the writer lagging behind, leaves the research to that card (the web
// app's Retry resumes it) and is not stopped over it.
TEST_F(JobWorkerTest, TheWorkersEndWaitsForTheRunsQueuedCard) {
  connect();
  const std::string rid = "card0001";
  research("U", rid).set({{"status", "ongoing"}, {"phase", 2}, {"currentPhase", 2}});
  // Simulated time goes on while the status writer lags (only the worker's own store calls hold
  // it): the worker hears the run's end at its next watchdog tick, the card still queued.
  set_run_slot([rid](run::RunParams) -> asio::awaitable<void> {
    // The writer is busy with an earlier write until the worker's end waits behind the card, or
    // until the worker has judged the run's end without it (its job is then over).
    cloud::status_writer().post([] {
      const bool let_go = testkit::wait_until(
          [] {
            return cloud::status_writer().pending() >= 3 || !core::_QUEUE_STATE.get_or<bool>("running", true);
          },
          60s);
      if (!let_go) ADD_FAILURE() << "the worker neither waited for the status writer nor ended its job";
    });
    cloud::set_run_identity("U", rid);
    cloud::_persist_pending_decision(Record{{"kind", "pipeline_error"},
                                            {"phase", 2},
                                            {"title", "The browser closed"},
                                            {"alert_id", "phase2_crash_loop"},
                                            {"actions", Record::array({Record{{"id", "retry_resume"}}})}});
    cloud::clear_run_identity();
    co_return;
  });
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of(rid));
  const std::string out = captured([&] { run_worker(q); });
  expect_final(rid);
  const Record d = research_data("U", rid);
  EXPECT_EQ(d.value("status", ""), "ongoing") << out;
  EXPECT_EQ(d.value("pendingDecision", Record::object()).value("alert_id", ""), "phase2_crash_loop");
  EXPECT_TRUE(lines_with(out, "left open by its run").empty()) << out;
}

TEST_F(JobWorkerTest, TakeUpAndEndStepsOfWorkersOneAndTwo) {
  connect();
  for (int w : {1, 2}) {
    SCOPED_TRACE(w);
    core::_QUEUE_STATE.init();
    core::WORKER_ID = w;
    detail::set_pending_queue_path(pending_queue_path_for(w));
    runs_.clear();
    hold_ = 30s;
    const std::string rid = "take" + std::to_string(w);
    research("U", rid).set({{"status", "queued"}, {"queuePosition", 1}, {"queuedBehindRunId", "x"}, {"queuedBehindTitle", "X"}});
    Record job = job_of(rid, "A topic");
    if (w == 1) {
      job.erase("email");
      job["user_sources"] = nullptr;
    } else {
      job["email"] = nullptr;
    }
    core::_QUEUE_STATE.set("_pending_listener_enqueues", 1LL);
    std::optional<Record> lock_during;
    std::vector<std::string> at_rescan;
    set_rescan_slot([&]() -> asio::awaitable<void> {
      auto& st = core::_QUEUE_STATE;
      if (st.get_or<bool>("running", true)) at_rescan.push_back("running");
      if (st.get("current_job").has_value()) at_rescan.push_back("current_job");
      if (fs::exists(core::_worker_lock_path(w))) at_rescan.push_back("lock");
      Record dev = admin().document("devices/dev-1").get().data();
      if (!dev.value("busyWorkerIds", Record::array()).empty() || dev.contains("currentRunId")) at_rescan.push_back("device");
      if (st.get_or<std::string>("last_completed_rid", "") != rid) at_rescan.push_back("gate");
      if (research_data("U", rid).contains("queuePosition")) at_rescan.push_back("queue fields");
      Record file = Record::parse(core::read_file(pending_queue_path_for(w)).value_or("{}"));
      if (!file["current"].is_null() || file["gate"]["last_completed_rid"] != rid) at_rescan.push_back("snapshot");
      co_return;
    });
    set_run_slot([&](run::RunParams p) -> asio::awaitable<void> {
      if (auto text = core::read_file(core::_worker_lock_path(w))) lock_during = Record::parse(*text);
      co_await recording_run(std::move(p));
    });
    auto q = std::make_shared<JobQueue>();
    q->put_nowait(job);
    std::string out = captured([&] { run_worker(q); });
    EXPECT_EQ(lines_with(out, "Starting queued job"), (Lines{"[INFO] Starting queued job: A topic"}));
    ASSERT_EQ(runs_.size(), 1u);
    const auto& r = runs_[0];
    // The run's arguments.
    EXPECT_EQ(r.params.topic, "A topic");
    EXPECT_TRUE(r.params.verbose);
    EXPECT_EQ(r.params.email, w == 1 ? std::optional<std::string>("") : std::nullopt);
    EXPECT_EQ(r.params.user_sources, Record::array());
    EXPECT_EQ(r.params.run_id, "run-" + rid);
    EXPECT_EQ(r.params.research_id, rid);
    EXPECT_EQ(r.params.uid, "U");
    EXPECT_EQ(r.params.resume_dir, std::nullopt);
    // What the device document showed while the run ran.
    EXPECT_EQ(r.device["busyWorkerIds"], Record::array({w}));
    EXPECT_EQ(plain(r.device["workers"][std::to_string(w)]),
              plain(Record{{"uid", "U"}, {"runId", rid}, {"title", "A topic"}, {"phase", 0}, {"totalPhases", 6}}));
    if (w == 1) {
      EXPECT_EQ(r.device["currentRunId"], rid);
      EXPECT_EQ(r.device["currentRunOwnerUid"], "U");
      EXPECT_EQ(r.device["currentRunTitle"], "A topic");
      EXPECT_EQ(r.device["currentRunStartedAt"], r.device["currentRunPhaseStartedAt"]);
      EXPECT_EQ(r.device["currentRunPhase"], 0);
    } else {
      EXPECT_FALSE(r.device.contains("currentRunId"));
    }
    ASSERT_TRUE(lock_during.has_value());
    EXPECT_EQ((*lock_during)["research_id"], rid);
    EXPECT_EQ((*lock_during)["run_id"], "run-" + rid);
    // Every end step was done when the rescan was launched.
    EXPECT_EQ(at_rescan, std::vector<std::string>{});
    EXPECT_EQ(core::_QUEUE_STATE.get_or<long long>("_pending_listener_enqueues", -1), 0);
    Record d = research_data("U", rid);
    EXPECT_EQ(d["status"], "stopped");  // the stand-in run wrote no end of its own: the worker did
    EXPECT_EQ(d["assignedWorker"], w);
    EXPECT_FALSE(d.contains("queuePosition"));
    expect_final(rid);
  }
}

TEST_F(JobWorkerTest, ABailedJobLetsTheNextOnePastTheGate) {
  connect();
  hold_ = 10s;
  research("U", "bail0001").set({{"status", "queued"}, {"queuePosition", 1}, {"queuedBehindRunId", "x"}, {"queuedBehindTitle", "X"}});
  research("U", "live0001").set({{"status", "ongoing"}});
  // The cancel lands between the take and the flip.
  detail::flip_attempt_hook = [this](bool before_read) {
    static bool once = false;
    if (before_read && !once) {
      once = true;
      research("U", "bail0001").update({{"status", "stopped"}});
    }
  };
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of("bail0001"));
  q->put_nowait(job_of("live0001"));
  std::chrono::seconds took{};
  std::string out = captured([&] { took = run_worker(q); });
  EXPECT_EQ(lines_with(out, "[worker]"),
            (Lines{"[INFO] [worker] Bailing on job — actual_status=stopped (terminal/recovery), skipping "
                   "run_pipeline to spare sibling browsers",
                   "[INFO] [worker] Proceeding despite skipped flip — actual_status=ongoing is active (FE "
                   "pre-flipped or normal mid-run resume)",
                   // The stand-in run writes no end of its own.
                   "[WARN] [worker] research live0001… was left open by its run — stopped in phase 0"}));
  EXPECT_EQ(lines_with(out, "[queue-gate]"),
            (Lines{"[INFO] [queue-gate] prior run errored — skipping FE-completion wait"}));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].params.research_id, "live0001");
  EXPECT_EQ(took, 10s);
  Record d = research_data("U", "bail0001");
  EXPECT_EQ(d["status"], "stopped");
  EXPECT_FALSE(d.contains("queuePosition"));
  EXPECT_FALSE(d.contains("queuedBehindRunId"));
  for (const char* rid : {"bail0001", "live0001"}) {
    SCOPED_TRACE(rid);
    expect_final(rid);
  }
}

// A resume flips its research and its folder's records to "ongoing" before its hand-off; a
// cancel that lands before its take-up's flip ends the folder with it: `.stop`, and records
// that say "stopped".
TEST_F(JobWorkerTest, AResumeWhoseTakeUpFindsItsCancelStopsItsFolder) {
  connect();
  const std::string rid = "rsmc0001";
  research("U", rid).set({{"status", "ongoing"}, {"phase", 2}, {"backendRunId", "run-" + rid}});
  const fs::path folder = core::_queues_dir() / ("run-" + rid);
  fs::remove_all(folder);
  fs::create_directories(folder);
  core::write_file_atomic(folder / "meta.json", R"({"id": "run-x", "status": "ongoing", "phase": 2, "topic": "Topic"})");
  core::write_file_atomic(folder / "delivery.json", R"({"status": "ongoing", "topic": "Topic"})");
  detail::flip_attempt_hook = [this, rid](bool before_read) {
    static bool once = false;
    if (before_read && !once) {
      once = true;
      research("U", rid).update({{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}});
    }
  };
  Record job = job_of(rid);
  job["resume_dir"] = folder.string();
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job);
  std::string out = captured([&] { run_worker(q); });
  EXPECT_EQ(lines_with(out, "Bailing on job"),
            (Lines{"[INFO] [worker] Bailing on job — actual_status=stopped (terminal/recovery), skipping "
                   "run_pipeline to spare sibling browsers"}));
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(fs::exists(folder / ".stop"));
  for (const char* name : {"meta.json", "delivery.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(core::parse_record(core::read_file(folder / name).value_or(""))->value("status", ""), "stopped");
  }
  EXPECT_EQ(research_data("U", rid)["phase"], 2);
  expect_final(rid, folder);
}

TEST_F(JobWorkerTest, AStopAtTheGateDropsTheJob) {
  connect();
  research("U", "prev0001").set({{"status", "ongoing"}});
  research("U", "drop0001").set({{"status", "queued"}});
  previous_run("U", "prev0001", core::epoch_now_ms() - 10'000);
  core::_QUEUE_STATE.set("_pending_listener_enqueues", 2LL);
  // The cancel of the held request: its end written, then the stop posted (as the listener does).
  clock_->at(clock_->elapsed() + 30s, [this] {
    research("U", "drop0001").set({{"status", "stopped"}, {"summary", "Cancelled while queued"}});
    control::_controls.request_stop();
  });
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of("drop0001"));
  std::string out = captured([&] { run_worker(q); });
  EXPECT_EQ(lines_with(out, "stop requested during gate wait"),
            (Lines{"[INFO] [queue-gate] stop requested during gate wait — releasing"}));
  EXPECT_EQ(lines_with(out, "[worker]"),
            (Lines{"[INFO] [worker] job drop0001… cancelled during gate wait — skipping run_pipeline"}));
  EXPECT_EQ(core::_QUEUE_STATE.get_or<long long>("_pending_listener_enqueues", -1), 1);
  EXPECT_EQ(q->unfinished(), 0u);
  EXPECT_TRUE(runs_.empty());
  EXPECT_FALSE(fs::exists(core::_worker_lock_path(1)));
  EXPECT_FALSE(admin().document("devices/dev-1").get().data().contains("busyWorkerIds"));
  // The worker wrote nothing over the cancel's end.
  EXPECT_EQ(research_data("U", "drop0001")["summary"], "Cancelled while queued");
  EXPECT_FALSE(core::_QUEUE_STATE.get_or<bool>("running", false));
  expect_final("drop0001");
}

// A user's Stop of a job held at the gate (a resume stopped from the web app or this computer)
// ends it through its run, which writes the stop in the phase it would have run.
TEST_F(JobWorkerTest, AUsersStopAtTheGateEndsTheJobThroughItsRun) {
  connect();
  research("U", "prev0001").set({{"status", "ongoing"}});
  research("U", "stop0001").set({{"status", "ongoing"}, {"phase", 2}, {"currentPhase", 2}});
  previous_run("U", "prev0001", core::epoch_now_ms() - 10'000);
  bool stop_carried = false;
  set_run_slot([this, &stop_carried](run::RunParams p) {
    stop_carried = control::_controls.is_stop() && control::_controls.user_stop;
    return recording_run(std::move(p));
  });
  clock_->at(clock_->elapsed() + 30s, [] {
    control::_controls.user_stop = true;
    control::_controls.request_stop();
  });
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of("stop0001"));
  std::string out = captured([&] { run_worker(q); });
  EXPECT_EQ(lines_with(out, "[worker] job"),
            (Lines{"[INFO] [worker] job stop0001… stopped during gate wait — its run writes the stop"}));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(stop_carried);
  EXPECT_FALSE(core::_QUEUE_STATE.get("gate_pending_job").has_value());
  const Record d = research_data("U", "stop0001");
  EXPECT_EQ(d["status"], "stopped");
  EXPECT_EQ(d["phase"], 2);
  expect_final("stop0001");
  EXPECT_EQ(q->unfinished(), 0u);
}

// A run that finished its part while the store refuses its hand-over (UNAVAILABLE at every
// commit): the job's end, judged while the hand-over still waits in the outbox, never writes the
// research "stopped"; once the store takes writes again the research is handed over, once.
std::atomic<bool> handing_over_in_run{false};
asio::awaitable<void> handing_over_run(run::RunParams p) {
  handing_over_in_run = true;
  const fs::path dir = core::_queues_dir() / *p.run_id;
  fs::create_directories(dir);
  core::write_file_atomic(dir / "owner.json", core::dumps(Record{{"uid", *p.uid}, {"researchId", *p.research_id}}));
  firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 100000);
  Record fields{{"beDone", true}, {"beDoneAt", T}};
  co_await run::hand_over(dir, p.topic, *p.uid, *p.research_id, std::move(fields));
  handing_over_in_run = false;
}

TEST_F(JobWorkerTest, AHandOverTheStoreRefusesForAWhileLandsOnceAndTheJobsEndNeverStopsIt) {
  connect();
  research("U", "hand0001").set({{"status", "queued"}, {"deviceId", "dev-1"}});
  set_run_slot([](run::RunParams p) { return handing_over_run(std::move(p)); });
  // Simulated time stands while the run waits for its hand-over (a wait on real time).
  clock_->hold = [] { return detail::offloop_in_flight.load() > 0 || handing_over_in_run.load(); };
  // The store takes writes again once the job's end waits in the outbox behind the hand-over.
  std::atomic<bool> done{false};
  std::thread store([&] {
    const bool both = testkit::wait_until(
        [&] {
          bool hand = false, end = false;
          for (const auto& e : cloud::outbox::entries()) {
            hand = hand || e.kind == "hand_over";
            end = end || e.kind == kJobEndKind;
          }
          return (hand && end) || done.load();
        },
        120s, 20ms);
    EXPECT_TRUE(both);
    firebase::clear_faults();
  });
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of("hand0001"));
  std::string out = captured([&] {
    run_worker(q);
    EXPECT_TRUE(testkit::drain_writes());
  });
  done = true;
  store.join();
  EXPECT_EQ(lines_with(out, "[outbox] run end"),
            (Lines{"[INFO] [outbox] run end of research hand0001…: dropped — the research was handed over"}))
      << out;
  EXPECT_TRUE(lines_with(out, "left open by its run").empty()) << out;
  const Record d = research_data("U", "hand0001");
  EXPECT_EQ(d["status"], "ongoing") << d.dump();
  EXPECT_EQ(d["beDone"], true) << d.dump();
  EXPECT_EQ(d["needsFeTrigger"], true) << d.dump();
  EXPECT_FALSE(d.contains("summary")) << d.dump();
  EXPECT_EQ(lines_with(out, "needsFeTrigger marker written"),
            (Lines{"[INFO] FE trigger: needsFeTrigger marker written rid=hand0001…"}));
  const auto delivery = core::parse_record(core::read_file(core::_queues_dir() / "run-hand0001" / "delivery.json").value_or(""));
  ASSERT_TRUE(delivery);
  EXPECT_EQ(core::text_at(*delivery, "status"), "completed");
}

// A start handed off with a folder name another research's run took first runs in the next free
// one; when the store refuses the take-up's transaction and every write after it for a while, the
// research still learns the folder it runs in once the store takes writes again.
TEST_F(JobWorkerTest, ATakeUpsNewFolderReachesItsResearchOnceTheStoreTakesWrites) {
  connect();
  research("U", "ren00001").set({{"status", "queued"}, {"deviceId", "dev-1"}, {"backendRunId", "run-ren00001"}});
  const fs::path taken = core::_queues_dir() / "run-ren00001";
  fs::create_directories(taken);
  core::write_file_atomic(taken / "owner.json", core::dumps(Record{{"uid", "U"}, {"researchId", "other001"}}));
  bool refusing = false;
  detail::flip_attempt_hook = [&refusing](bool before_read) {
    if (before_read && !refusing) {
      refusing = true;
      firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 1000);
    }
  };
  std::string named_in_run;
  set_run_slot([&](run::RunParams p) -> asio::awaitable<void> {
    named_in_run = research_data("U", "ren00001").value("backendRunId", "");
    firebase::clear_faults();
    co_await recording_run(std::move(p));
  });
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of("ren00001"));
  std::string out = captured([&] {
    run_worker(q);
    EXPECT_TRUE(testkit::drain_writes());
  });
  ASSERT_EQ(runs_.size(), 1u) << out;
  EXPECT_EQ(runs_[0].params.run_id, "run-ren00001_2") << out;
  EXPECT_EQ(named_in_run, "run-ren00001") << "the take-up's own write landed: nothing was refused";
  const Record d = research_data("U", "ren00001");
  EXPECT_EQ(d.value("backendRunId", ""), "run-ren00001_2") << out;
  EXPECT_EQ(core::read_file(taken / "owner.json").value_or(""), core::dumps(Record{{"uid", "U"}, {"researchId", "other001"}}))
      << "the other research's folder was touched";
}

TEST_F(JobWorkerTest, NoJobIsTakenUpOnceAnExitIsScheduled) {
  connect();
  research("U", "late0001").set({{"status", "queued"}});
  core::_QUEUE_STATE.set("persist_fn", PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
  _exit_scheduled = true;
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  q->put_nowait(job_of("late0001"));
  std::string out = captured([&] { run_worker(q); });
  EXPECT_TRUE(worker_ended_);
  EXPECT_EQ(lines_with(out, "[worker]"),
            (Lines{"[INFO] [worker] exit scheduled — leaving job late0001… queued for the next process"}));
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(q->qsize(), 1u);
  EXPECT_EQ(q->unfinished(), 0u);
  EXPECT_EQ(research_data("U", "late0001")["status"], "queued");
  Record file = Record::parse(*core::read_file(pending_queue_path_for(1)));
  EXPECT_EQ(file["pending"], Record::array({job_of("late0001")}));
}

}  // namespace
}  // namespace zv::serve

namespace zv::serve {
namespace {

// A job that ends right after the reset looked at it, before the reset's flag is up: its end
// steps never see the flag, so the reset itself takes it down (else no gate record and no
// snapshot would be written again).
TEST_F(JobWorkerTest, AJobEndingAsTheResetBeginsLeavesNoFlagUp) {
  connect();
  auto& st = core::_QUEUE_STATE;
  if (!st.get_or<core::QueueLock>("_hard_reset_lock", nullptr)) st.set("_hard_reset_lock", std::make_shared<std::mutex>());
  st.set("persist_fn", PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
  hold_ = 1s;
  research("U", "reset-r3").set({{"status", "queued"}});
  admin().document("devices/dev-1/commands/reset").set({{"action", "hard_reset"}, {"submittedBy", "owner-1"}});
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of("reset-r3"));
  // The end steps' last act is the rescan: once it is called, the job has fully ended.
  std::promise<void> ended;
  std::shared_future<void> ended_seen = ended.get_future().share();
  set_rescan_slot([&ended] {
    ended.set_value();
    return nothing_more();
  });
  detail::after_reset_read = [ended_seen] { ended_seen.wait(); };
  std::thread reset;
  set_run_slot([&](run::RunParams p) -> asio::awaitable<void> {
    const auto cmd = db()->document("devices/dev-1/commands/reset").get();
    reset = std::thread([cmd] { _run_hard_reset(cmd, std::nullopt); });
    co_await recording_run(std::move(p));
  });
  captured([&] {
    run_worker(q);
    reset.join();
  });
  detail::after_reset_read = nullptr;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_FALSE(st.get_or<bool>("_hard_reset_in_progress", true));
  expect_final("reset-r3");
}

// A reset during a run covers that run only: its end records no gate and no snapshot, and the
// next job arms the gate and writes the snapshot again.
TEST_F(JobWorkerTest, AResetCoversOnlyTheJobInFlight) {
  connect();
  auto& st = core::_QUEUE_STATE;
  if (!st.get_or<core::QueueLock>("_hard_reset_lock", nullptr)) st.set("_hard_reset_lock", std::make_shared<std::mutex>());
  st.set("persist_fn", PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
  hold_ = 1s;
  for (const char* rid : {"reset-r1", "reset-r2"}) research("U", rid).set({{"status", "queued"}});
  admin().document("devices/dev-1/commands/reset").set({{"action", "hard_reset"}, {"submittedBy", "owner-1"}});
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job_of("reset-r1"));
  std::string gate_at_second = "unset";
  set_run_slot([&](run::RunParams p) -> asio::awaitable<void> {
    if (p.research_id == "reset-r1") {
      const auto cmd = db()->document("devices/dev-1/commands/reset").get();
      _run_hard_reset(cmd, std::nullopt);
      q->put_nowait(job_of("reset-r2"));
    } else {
      gate_at_second = st.get_or<std::string>("last_completed_rid", "none");
    }
    co_await recording_run(std::move(p));
  });
  captured([&] { run_worker(q); });
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(gate_at_second, "none");
  EXPECT_EQ(st.get_or<std::string>("last_completed_rid", ""), "reset-r2");
  EXPECT_FALSE(st.get_or<bool>("_hard_reset_in_progress", true));
  const Record file = Record::parse(core::read_file(detail::pending_queue_path()).value_or("{}"));
  EXPECT_EQ(file["gate"]["last_completed_rid"], "reset-r2");
  for (const char* rid : {"reset-r1", "reset-r2"}) {
    SCOPED_TRACE(rid);
    expect_final(rid);
  }
}

}  // namespace
}  // namespace zv::serve
