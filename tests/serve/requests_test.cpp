// Cancel and resume requests through the queue listener against the Firestore emulator, with
// the real job worker on a loop of the test's own (real time) for the cancels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/outbox.hpp"
#include "cloud/research_doc.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "core/claims.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/device_config.hpp"
#include "core/state.hpp"
#include "firebase/faults.hpp"
#include "firebase/thread_faults.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/job_worker.hpp"
#include "serve/local_positions.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/rehydrate.hpp"
#include "serve/rescan.hpp"
#include "serve/server.hpp"
#include "serve/server_exit.hpp"
#include "testkit/emulators.hpp"
#include "testkit/records.hpp"
#include "testkit/run_final.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/writes.hpp"

namespace zv::serve {
namespace {

using core::test::lines_with;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RequestsTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_init_queue_state();
    detail::clear_held_jobs();
    detail::forget_hand_offs();
    control::_controls.reset();
    detail::reset_sharer_cache();
    detail::reset_exit_scheduled();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    detail::process_start_ms = core::epoch_now_ms() - 5'000;
    pair_device_user("dev-1");
    configure_device("dev-1");
    core::test::captured([] { EXPECT_TRUE(cloud::init_firebase()); });
    admin().document("devices/dev-1").set({{"status", "active"}});
    control::set_server_exit_hook([this](const std::string& source, const control::ServerExitOptions&) {
      std::lock_guard lock(mu_);
      exits_.push_back(source);
    });
    set_run_slot([this](run::RunParams p) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        ran_.push_back(p.research_id.value_or(""));
      }
      // Runs until it is stopped.
      co_await control::_controls.stop_event.wait(60s);
    });
    work_.emplace(ctx_.get_executor());
    loop_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    stop_firestore_start_listener();
    if (worker_.task) worker_.task.cancel();
    work_.reset();
    ctx_.stop();
    if (loop_.joinable()) loop_.join();
    detail::wait_local_positions();
    set_run_slot([](run::RunParams p) { return run::run_pipeline(std::move(p)); });
    control::set_server_exit_hook(nullptr);
    detail::reset_exit_scheduled();
    register_job_queue(nullptr);
    for (const auto& d : made_) fs::remove_all(d);
    std::error_code ec;
    fs::remove(pending_queue_path_for(1), ec);
    core::_delete_worker_lock(1);
    core::WORKER_ID = saved_worker_;
    core::_init_queue_state();
    control::_controls.reset();
    cloud::test::DeviceCloudTest::TearDown();
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference research(const std::string& rid) {
    return admin().document(cloud::research_doc_path("owner-1", rid));
  }
  Record research_data(const std::string& rid) { return research(rid).get().data(); }
  // What the request left of its research and its run, once every queued write has been sent.
  void expect_final(const std::string& rid, const fs::path& run_folder = {}) {
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), run_folder);
  }
  bool queued(const std::string& id) { return admin().document("devices/dev-1/queue/" + id).get().exists(); }
  void add_queue(const std::string& id, const Record& f) { admin().document("devices/dev-1/queue/" + id).set(f); }
  static constexpr std::chrono::seconds kListenerHears = testkit::kListenerHears;
  template <class P>
  bool eventually(P pred, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  // Every intake task posted before the call has run.
  bool intake_drained() {
    auto barrier = std::make_shared<std::promise<void>>();
    auto done = barrier->get_future();
    post_intake_task(ctx_.get_executor(), [barrier]() -> asio::awaitable<void> {
      barrier->set_value();
      co_return;
    });
    return done.wait_for(30s) == std::future_status::ready;
  }
  // The real job worker and the listener on the test's loop.
  void start_worker() {
    worker_ = setup_job_worker(ctx_.get_executor());
    q_ = worker_.queue;
    start_listening();
  }
  void start_listener_only() {
    register_job_queue(q_);
    start_listening();
  }
  // The listener, once it has the device queue's whole state: from then on it hears every change.
  void start_listening() {
    const std::uint64_t before = detail::start_listener_snapshots();
    start_firestore_start_listener(q_, ctx_.get_executor());
    ASSERT_TRUE(eventually([&] { return detail::start_listener_snapshots() > before; }, kListenerHears));
  }
  static Record job_of(const std::string& rid) {
    return Record{{"topic", "T " + rid}, {"email", ""},         {"config", Record::object()},
                  {"run_id", "run-" + rid}, {"uid", "owner-1"}, {"research_id", rid},
                  {"brief_text", ""},      {"user_sources", Record::array()}, {"user_links", Record::array()}};
  }
  void put_job(const std::string& rid) {
    research(rid).set({{"status", "queued"}, {"phase", 2}});
    Record job = job_of(rid);
    auto q = q_;
    asio::post(ctx_, [q, job] { q->put_nowait(job); });
  }
  bool ran(const std::string& rid) {
    std::lock_guard lock(mu_);
    return std::find(ran_.begin(), ran_.end(), rid) != ran_.end();
  }
  std::vector<std::string> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  std::vector<std::string> job_ids() {
    std::vector<std::string> out;
    for (const auto& j : q_->snapshot()) out.push_back(j.value("research_id", ""));
    return out;
  }
  fs::path run_folder(const std::string& run_id) {
    fs::path d = core::_queues_dir() / run_id;
    fs::remove_all(d);
    fs::create_directories(d);
    made_.push_back(d);
    return d;
  }

  std::shared_ptr<JobQueue> q_ = std::make_shared<JobQueue>();
  asio::io_context ctx_;
  JobWorkerHandles worker_;

 private:
  int saved_worker_ = 1;
  std::mutex mu_;
  std::vector<std::string> exits_, ran_;
  std::vector<fs::path> made_;
  std::unique_ptr<firebase::FirestoreClient> admin_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loop_;
};

Record cancel_doc(const std::string& rid, const std::string& oc = "", const std::string& by = "owner-1") {
  Record d{{"action", "cancel"}, {"uid", "owner-1"}, {"researchId", rid}, {"submittedBy", by},
           {"timestamp", core::epoch_now_ms()}};
  if (!oc.empty()) d["ownerControl"] = oc;
  return d;
}

// A start at the gate ends "Cancelled while queued"; a resume there, whose request flipped its
// research and its folder's records to "ongoing", ends in its phase, its folder stopped; a
// cancel the store refuses for a while lands once it takes writes again.
TEST_F(RequestsTest, ACancelAtTheGateStopsTheHeldJob) {
  research("prev0001").set({{"status", "ongoing"}});
  struct Row {
    std::string name, rid;
    bool resume;
    std::string summary;
    int refusals = 0;  // the cancel's write refused (UNAVAILABLE) this many times first
  };
  const Row rows[] = {
      {"a start", "gate0001", false, "Cancelled while queued"},
      {"a resume", "gater001", true, "Cancelled"},
      {"a start whose cancel the store refuses for a while", "gatef001", false, "Cancelled while queued", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
    core::_QUEUE_STATE.set("last_completed_rid", std::string("prev0001"));
    core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(core::epoch_now_ms()));
    fs::path folder;
    Record job = job_of(row.rid);
    if (row.resume) {
      folder = run_folder("run-" + row.rid);
      core::write_file_atomic(folder / "meta.json", R"({"status": "ongoing"})");
      core::write_file_atomic(folder / "delivery.json", R"({"status": "ongoing"})");
      job["resume_dir"] = folder.string();
      research(row.rid).set({{"status", "ongoing"}, {"phase", 2}, {"backendRunId", "run-" + row.rid}});
    } else {
      research(row.rid).set({{"status", "queued"}, {"phase", 2}});
    }
    std::string out = core::test::captured([&] {
      if (!worker_.task) start_worker();
      auto q = q_;
      asio::post(ctx_, [q, job] { q->put_nowait(job); });
      ASSERT_TRUE(eventually([] { return core::_QUEUE_STATE.contains("gate_pending_job"); }));
      // Only the cancel's write is a transaction here.
      if (row.refusals) firebase::inject_fault("BeginTransaction", firebase::StatusCode::UNAVAILABLE, row.refusals);
      add_queue("c-" + row.rid, cancel_doc(row.rid));
      ASSERT_TRUE(
          eventually([&] { return !queued("c-" + row.rid) && !core::_QUEUE_STATE.contains("gate_pending_job"); }));
      ASSERT_TRUE(eventually([&] { return q_->unfinished() == 0; }));
      ASSERT_TRUE(testkit::drain_writes());
    });
    EXPECT_EQ(firebase::faults_fired("BeginTransaction"), row.refusals);
    firebase::clear_faults();
    EXPECT_EQ(lines_with(out, "Cancel:"),
              (Lines{"[INFO] Cancel: target " + row.rid.substr(0, 8) +
                     "… is in gate wait — requesting stop + flipping status"}));
    EXPECT_EQ(lines_with(out, "cancelled during gate wait").size(), 1u);
    Record d = research_data(row.rid);
    EXPECT_EQ(d["status"], "stopped");
    EXPECT_EQ(d["summary"], row.summary);
    EXPECT_EQ(d["cancelled"], true);
    EXPECT_EQ(d["phase"], 2);
    EXPECT_FALSE(ran(row.rid));
    if (row.resume) {
      EXPECT_TRUE(fs::exists(folder / ".stop"));
    }
    expect_final(row.rid, folder);
  }
  EXPECT_TRUE(exits().empty());
}

// Two researches that carry one run folder's name: the cancel of the one that waits, which no
// worker here holds, ends that research and leaves the folder of the other, whose run works in
// it (its owner.json names it, or, before its run's set-up wrote one, its live claim does).
TEST_F(RequestsTest, ACancelLeavesARunFolderAnotherResearchRunsIn) {
  std::string out = core::test::captured([&] { start_listener_only(); });
  struct Case {
    const char* name;
    bool owner_json;  // else only the run's live claim names it
  } cases[] = {{"its owner.json names the running research", true},
               {"its live claim names the running research", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = std::string("Topic_20270101_12000") + (c.owner_json ? "0" : "1");
    const std::string live = c.owner_json ? "live0001" : "live0002", waiting = c.owner_json ? "wait0001" : "wait0002";
    const fs::path dir = run_folder(run_id);
    if (c.owner_json) core::write_file_atomic(dir / "owner.json", core::dumps(Record{{"uid", "owner-1"}, {"researchId", live}}));
    core::write_file_atomic(dir / "meta.json", R"({"status": "ongoing"})");
    core::write_file_atomic(dir / "delivery.json", R"({"status": "ongoing"})");
    core::write_file_atomic(core::_worker_lock_path(2),
                            core::dumps(Record{{"worker_id", 2}, {"pid", static_cast<long long>(::getpid())},
                                               {"research_id", live}, {"run_id", run_id},
                                               {"started_at", core::epoch_now_ms()}}));
    research(live).set({{"status", "ongoing"}, {"phase", 2}, {"summary", "Running"}, {"backendRunId", run_id}});
    research(waiting).set({{"status", "queued"}, {"phase", 0}, {"backendRunId", run_id}});
    const Record live_before = research_data(live);
    out = core::test::captured([&] {
      add_queue("c-" + waiting, cancel_doc(waiting));
      ASSERT_TRUE(eventually([&] { return !queued("c-" + waiting); }));
      ASSERT_TRUE(intake_drained());
      ASSERT_TRUE(testkit::drain_writes());
    });
    const Record ended = research_data(waiting);
    EXPECT_EQ(ended.value("status", ""), "stopped") << out;
    EXPECT_EQ(ended.value("cancelled", false), true);
    EXPECT_EQ(research_data(live), live_before) << out;
    EXPECT_FALSE(fs::exists(dir / ".stop")) << out;
    for (const char* f : {"meta.json", "delivery.json"})
      EXPECT_EQ(Record::parse(*core::read_file(dir / f)).value("status", ""), "ongoing") << f;
    EXPECT_EQ(lines_with(out, "Cancel: run folder"),
              Lines{"[INFO] Cancel: run folder " + run_id + " is research " + live + "…'s, not " + waiting +
                    "…'s — left as it is"})
        << out;
    core::_delete_worker_lock(2);
  }
}

TEST_F(RequestsTest, ACancelOfTheRunningJobStopsItAndEndsTheWorker) {
  for (std::string oc : {"", "cancel"}) {
    SCOPED_TRACE(oc);
    const std::string rid = oc.empty() ? "runc0001" : "runo0001";
    // The run's folder, bound to its research as its set-up binds it.
    const fs::path folder = run_folder("run-" + rid);
    core::write_file_atomic(folder / "owner.json", core::dumps(Record{{"uid", "owner-1"}, {"researchId", rid}}));
    std::string out = core::test::captured([&] {
      if (!worker_.task) start_worker();
      control::_controls.reset();
      put_job(rid);
      ASSERT_TRUE(eventually([&] { return ran(rid); }));
      add_queue("c-" + rid, cancel_doc(rid, oc));
      ASSERT_TRUE(eventually([&] { return !queued("c-" + rid); }));
      ASSERT_TRUE(eventually([&] { return !core::_QUEUE_STATE.get_or<bool>("running", true); }));
      // The cancel's write, kept in the outbox before its request was deleted, has landed.
      ASSERT_TRUE(testkit::drain_writes());
    });
    EXPECT_EQ(lines_with(out, "Cancel:"),
              (Lines{"[INFO] Cancel: target " + rid + "… is the running job — requesting stop + scheduling exit" +
                     (oc.empty() ? "" : " (owner cancel)")}));
    EXPECT_TRUE(fs::exists(folder / ".stop"));
    Record d = research_data(rid);
    EXPECT_EQ(d["status"], "stopped");
    EXPECT_EQ(d["cancelled"], true);
    EXPECT_EQ(d["summary"], oc.empty() ? "Cancelled" : "Cancelled by the device owner");
    EXPECT_EQ(d["phase"], 2);  // a running job keeps its phase
    if (!oc.empty()) {
      EXPECT_EQ(d["stoppedBy"], "owner_cancel");
    }
    expect_final(rid, folder);
  }
  EXPECT_EQ(exits(), (std::vector<std::string>{"token-cancel-current", "token-cancel-current"}));
}

TEST_F(RequestsTest, CancelsOfJobsThisWorkerDoesNotRun) {
  std::string out = core::test::captured([&] {
    start_worker();
    put_job("hold0001");  // runs until stopped: the others wait behind it
    ASSERT_TRUE(eventually([&] { return ran("hold0001"); }));
  });
  for (const char* rid : {"qa000001", "qb000001", "qc000001"}) put_job(rid);
  ASSERT_TRUE(eventually([&] { return q_->qsize() == 3; }));
  // A start request a sibling has claimed (fresh), and a research a sibling runs.
  research("defr0001").set({{"status", "queued"}});
  add_queue("s-defr", Record{{"action", "start"}, {"uid", "owner-1"}, {"researchId", "defr0001"}, {"topic", "T"},
                             {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms()},
                             {"assignedWorker", 3}, {"claimedAt", core::epoch_now_ms()}});
  research("sibl0001").set({{"status", "ongoing"}, {"summary", "Running"}, {"phase", 3}});
  // Worker 2 lives and holds "sibl0001"; the worker that ran "dead0001" is gone.
  core::write_file_atomic(core::_worker_lock_path(2),
                          core::dumps(Record{{"worker_id", 2}, {"pid", ::getpid()}, {"research_id", "sibl0001"},
                                             {"started_at", core::epoch_now_ms()}}));
  research("dead0001").set({{"status", "ongoing"}, {"summary", "Running"}, {"phase", 2}, {"assignedWorker", 2}});
  research("ownr0001").set({{"status", "queued"}, {"phase", 1}});
  // Handed to the web app after phase 3: it delivers phases 4 and 5, no worker holds it.
  research("dlvr0001").set({{"status", "ongoing"}, {"summary", "Delivering"}, {"phase", 4}, {"beDone", true}});
  research("dlvf0001").set({{"status", "ongoing"}, {"summary", "Delivering"}, {"phase", 5}, {"beDone", true}});
  // Marked at a restart after its run reached phase 2: no run holds it until its Resume.
  research("rstr0001").set({{"status", "paused_backend_restart"}, {"phase", 2},
                            {"summary", "Backend restarted mid-run — hit Resume to pick up from the last checkpoint."}});
  struct Case {
    std::string name, rid, oc;
    Lines lines;  // the "Cancel:" lines
    std::function<void()> check;
    bool run_elsewhere = false;  // a live sibling's run goes on with the research
  };
  const std::vector<Case> cases = {
      {"the second of three queued", "qb000001", "",
       {"[INFO] Cancel: rid=qb000001... removed_from_queue=True"},
       [&] {
         EXPECT_EQ(job_ids(), (std::vector<std::string>{"qa000001", "qc000001"}));
         Record d = research_data("qb000001");
         EXPECT_EQ(d["summary"], "Cancelled before starting");
         EXPECT_EQ(d["phase"], 0);
         EXPECT_EQ(d["status"], "stopped");
       }},
      {"a deferred start document", "defr0001", "",
       {"[INFO] Cancel: deferred start doc s-defr… deleted for rid=defr0001…",
        "[INFO] Cancel: rid=defr0001... removed_from_queue=False"},
       [&] {
         EXPECT_FALSE(queued("s-defr"));
         Record d = research_data("defr0001");
         EXPECT_EQ(d["summary"], "Cancelled while queued");
         EXPECT_EQ(d["status"], "stopped");
       }},
      // Held by no worker here: the owner's Stop is written as a cancel no worker holds is, or the
      // research would show itself waiting for good.
      {"an owner stop held nowhere", "ownr0001", "stop",
       {"[INFO] Cancel: rid=ownr0001... removed_from_queue=False"},
       [&] {
         Record d = research_data("ownr0001");
         EXPECT_EQ(d["status"], "stopped");
         EXPECT_EQ(d["summary"], "Stopped by the device owner");
         EXPECT_EQ(d["stoppedBy"], "owner_stop");
         EXPECT_EQ(d["phase"], 1);
       }},
      {"an owner cancel of a queued job", "qc000001", "cancel",
       {"[INFO] Cancel: rid=qc000001... removed_from_queue=True"},
       [&] {
         Record d = research_data("qc000001");
         EXPECT_EQ(d["summary"], "Cancelled by the device owner");
         EXPECT_EQ(d["stoppedBy"], "owner_cancel");
         EXPECT_EQ(d["phase"], 0);
       }},
      {"a research a live sibling runs", "sibl0001", "",
       {"[DEBUG] Cancel: rid=sibl0001… is ongoing on a live sibling — leaving it to that worker",
        "[INFO] Cancel: rid=sibl0001... removed_from_queue=False"},
       [&] {
         Record d = research_data("sibl0001");
         EXPECT_EQ(d["summary"], "Running");
         EXPECT_EQ(d["phase"], 3);
       },
       true},
      {"an ongoing research no live worker holds", "dead0001", "",
       {"[INFO] Cancel: rid=dead0001... removed_from_queue=False"},
       [&] {
         Record d = research_data("dead0001");
         EXPECT_EQ(d["status"], "stopped");
         EXPECT_EQ(d["cancelled"], true);
         EXPECT_EQ(d["summary"], "Cancelled");
         EXPECT_EQ(d["phase"], 2);  // its run began: it keeps its phase
       }},
      {"a research the web app delivers", "dlvr0001", "",
       {"[INFO] Cancel: rid=dlvr0001... removed_from_queue=False"},
       [&] {
         Record d = research_data("dlvr0001");
         EXPECT_EQ(d["status"], "stopped");
         EXPECT_EQ(d["cancelled"], true);
         EXPECT_EQ(d["summary"], "Cancelled");
         EXPECT_EQ(d["phase"], 4);
       }},
      // The research cannot be read: whether its run began is unknown, so its phase stays.
      {"a research the web app delivers, its read failing", "dlvf0001", "",
       {"[DEBUG] Cancel: research read failed for rid=dlvf0001… (writing without a phase): UNAVAILABLE: injected "
        "fault before the request",
        "[INFO] Cancel: rid=dlvf0001... removed_from_queue=False"},
       [&] {
         Record d = research_data("dlvf0001");
         EXPECT_EQ(d["status"], "stopped");
         EXPECT_EQ(d["cancelled"], true);
         EXPECT_EQ(d["summary"], "Cancelled");
         EXPECT_EQ(d["phase"], 5);
       }},
      {"a research marked at a restart after it ran to phase 2", "rstr0001", "",
       {"[INFO] Cancel: rid=rstr0001... removed_from_queue=False"},
       [&] {
         Record d = research_data("rstr0001");
         EXPECT_EQ(d["status"], "stopped");
         EXPECT_EQ(d["cancelled"], true);
         EXPECT_EQ(d["summary"], "Cancelled");
         EXPECT_EQ(d["phase"], 2);
       }},
      {"an owner cancel from someone else", "qa000001", "stop",
       {"[INFO] Cancel: rid=qa000001... removed_from_queue=True"},
       [&] { EXPECT_EQ(research_data("qa000001")["summary"], "Cancelled before starting"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string by = c.name == "an owner cancel from someone else" ? "sharer-1" : "owner-1";
    if (c.rid == "dlvf0001")
      detail::before_cancel_read = [] {
        detail::before_cancel_read = nullptr;
        firebase::inject_fault_on_this_thread("BatchGetDocuments", firebase::StatusCode::UNAVAILABLE, 1);
      };
    std::string got = core::test::captured([&] {
      add_queue("c-" + c.rid, cancel_doc(c.rid, c.oc, by));
      // The cancel's task deletes its request once its write is made or kept in the outbox;
      // what the case reads is that write landed.
      ASSERT_TRUE(eventually([&] { return !queued("c-" + c.rid); }));
      ASSERT_TRUE(testkit::drain_writes());
    });
    detail::before_cancel_read = nullptr;
    EXPECT_EQ(lines_with(got, "Cancel:"), c.lines);
    c.check();
    if (!c.run_elsewhere) expect_final(c.rid);
  }
  EXPECT_TRUE(exits().empty());
  core::_delete_worker_lock(2);
}

// A Stop or cancel heard while the start's task checks its job (the funnel drops the job, and
// the cancel's own task then finds nothing held): the research ends as the stop asks, an owner's
// Stop too, and so does a user's cancel whose own write fails.
TEST_F(RequestsTest, AStopHeardWhileTheStartsTaskChecksItsJobEndsTheResearch) {
  struct Case {
    std::string name, rid, oc;
    bool cancel_write_fails;
    Record want;
  };
  const std::vector<Case> cases = {
      {"an owner's Stop", "fnlA0001", "stop", false,
       Record{{"status", "stopped"}, {"summary", "Stopped by the device owner"}, {"stoppedBy", "owner_stop"}}},
      {"a user's cancel whose own write fails", "fnlB0001", "", true,
       Record{{"status", "stopped"}, {"summary", "Cancelled before starting"}, {"cancelled", true}, {"phase", 0}}},
  };
  std::string out = core::test::captured([&] { start_listener_only(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    research(c.rid).set({{"status", "queued"}, {"topic", "T"}});
    // The cancel lands while the funnel reads the research: the listener has counted it before
    // the read goes on. Counted from what this case found, so that a repeat starts clean.
    const std::uint64_t cancels_before = _cancels_seen(c.rid);
    auto heard_at_read = std::make_shared<std::promise<bool>>();
    auto heard = heard_at_read->get_future();
    detail::at_funnel_read = [this, rid = c.rid, oc = c.oc, cancels_before, heard_at_read] {
      // Its own copies first: clearing the hook ends this closure.
      auto* test = this;
      const std::string r = rid, o = oc;
      const std::uint64_t before = cancels_before;
      const auto heard = heard_at_read;
      detail::at_funnel_read = nullptr;
      test->add_queue("c-" + r, cancel_doc(r, o));
      heard->set_value(test->eventually([&] { return _cancels_seen(r) > before; }, kListenerHears));
    };
    // The cancel's own task writes off the loop; its write to the store fails there, when it
    // finds a research to write over.
    detail::before_cancel_read = [&] {
      if (c.cancel_write_fails && detail::offloop_in_flight.load() > 0 &&
          research_data(c.rid).value("status", "") != "stopped")
        firebase::inject_fault_on_this_thread("Commit", firebase::StatusCode::UNAVAILABLE, 1);
    };
    out = core::test::captured([&] {
      add_queue("s-" + c.rid, Record{{"action", "start"}, {"uid", "owner-1"}, {"researchId", c.rid}, {"topic", "T"},
                                     {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms()}});
      // The start's intake task reached its funnel's read, and the cancel was heard there.
      ASSERT_EQ(heard.wait_for(2 * kListenerHears), std::future_status::ready);
      ASSERT_TRUE(heard.get());
      // The cancel's own task, posted behind the start's, deletes its request once its write is
      // made or kept; then both tasks have ended, and what they wrote lands.
      ASSERT_TRUE(eventually([&] { return !queued("c-" + c.rid); }, kListenerHears));
      ASSERT_TRUE(intake_drained());
      ASSERT_TRUE(testkit::drain_writes());
    });
    detail::at_funnel_read = nullptr;
    detail::before_cancel_read = nullptr;
    firebase::clear_faults();
    EXPECT_TRUE(job_ids().empty()) << out;
    EXPECT_TRUE(_held_jobs().empty()) << out;
    EXPECT_EQ(lines_with(out, c.rid + "… dropped").size(), 1u) << out;
    const Record d = research_data(c.rid);
    for (const auto& [key, want] : c.want.items()) EXPECT_EQ(d.value(key, Record()), want) << key << "\n" << out;
    expect_final(c.rid);
  }
}

// A Stop or cancel that the web app wrote while this worker was down is heard by the listener
// before the start-up offers its jobs again: the snapshot's job and the interrupted run that the
// recovery would resume or mark end as the stop asks, an owner's Stop and a user's cancel alike,
// and one whose research this device may not read never runs.
TEST_F(RequestsTest, AStopWrittenWhileTheWorkerWasDownEndsItsJobAtTheStart) {
  {
    std::string rules = cloud::test::kUserTreeRules;
    const std::string read_rule = "allow read, delete: if hasDevice();";
    rules.replace(rules.find(read_rule), read_rule.size(),
                  "allow read, delete: if hasDevice() && uid != 'denied-uid';");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  }
  struct Case {
    std::string name, uid, rid, oc;
    std::string where;  // "snapshot", "supervised", "marked"
    Record want;        // what the research shows (none: not readable here)
    bool cancel_write_fails = false;  // the cancel's own write, as the listener heard it
  };
  const Record owner_stop{{"status", "stopped"}, {"summary", "Stopped by the device owner"}, {"stoppedBy", "owner_stop"}};
  const std::vector<Case> cases = {
      {"an owner's Stop of a job in the snapshot", "owner-1", "dwnA0001", "stop", "snapshot", owner_stop},
      {"a user's cancel of a job in the snapshot, its research unreadable", "denied-uid", "dwnB0001", "", "snapshot",
       Record()},
      {"an owner's Stop of a run the supervised recovery would resume", "owner-1", "dwnC0001", "stop", "supervised",
       owner_stop},
      {"an owner's Stop of a run the recovery would mark", "owner-1", "dwnD0001", "stop", "marked", owner_stop},
      {"a user's cancel of a run the supervised recovery would resume, its own write failing", "owner-1", "dwnE0001", "",
       "supervised", Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}, {"phase", 2}}, true},
  };
  std::string out = core::test::captured([&] { start_listener_only(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::clear_held_jobs();
    admin().document("devices/dev-1").set({{"status", "active"}, {"supervised", c.where == "supervised"}});
    const std::string run_id = "run-" + c.rid;
    const fs::path dir = run_folder(run_id);
    core::write_file_atomic(dir / "checkpoint.json", R"({"topic": "T", "phase": 2})");
    core::write_file_atomic(dir / "delivery.json", R"({"status": "ongoing"})");
    admin().document(cloud::research_doc_path(c.uid, c.rid))
        .set({{"status", "ongoing"}, {"phase", 2}, {"topic", "T"}, {"deviceId", "dev-1"}, {"assignedWorker", 1},
              {"backendRunId", run_id}});
    const Record job{{"topic", "T"}, {"email", ""}, {"config", Record::object()}, {"run_id", run_id},
                     {"uid", c.uid}, {"research_id", c.rid}, {"resume_dir", dir.string()}};
    if (c.where == "snapshot")
      core::write_file_atomic(detail::pending_queue_path(),
                              core::dumps(Record{{"current", job}, {"pending", Record::array()}}));
    else
      std::filesystem::remove(detail::pending_queue_path());
    // As the start-up reads what the previous process left, before its listener hears anything.
    detail::carry_snapshot_jobs();
    detail::before_cancel_read = [fails = c.cancel_write_fails] {
      const bool fail = fails;  // clearing the hook ends this closure
      detail::before_cancel_read = nullptr;
      if (fail) firebase::inject_fault_on_this_thread("Commit", firebase::StatusCode::UNAVAILABLE, 1);
    };
    // The listener hears the cancel first, as it does at every start.
    out = core::test::captured([&] {
      Record d = cancel_doc(c.rid, c.oc);
      d["uid"] = c.uid;
      add_queue("c-" + c.rid, d);
      ASSERT_TRUE(eventually([&] { return !queued("c-" + c.rid); }));
      ASSERT_TRUE(intake_drained());
      // Then the start-up's recovery and restore, on the worker's loop.
      auto boot = [this]() -> asio::awaitable<void> {
        RehydrationSets sets;
        (void)co_await _rehydrate_ongoing_for_tree("owner-1", "owner-1", sets);
        co_await detail::restore_pending_snapshot(q_, sets.rehydrated_rids, sets.left_to_restore);
      };
      asio::co_spawn(ctx_, boot(), asio::use_future).get();
      // What the cancel and the start-up wrote has landed.
      ASSERT_TRUE(testkit::drain_writes());
    });
    detail::before_cancel_read = nullptr;
    firebase::clear_faults();
    EXPECT_TRUE(job_ids().empty()) << out;
    EXPECT_TRUE(_held_jobs().empty()) << out;
    EXPECT_TRUE(fs::exists(dir / ".stop")) << out;
    EXPECT_EQ(Record::parse(*core::read_file(dir / "delivery.json")).value("status", ""), "stopped");
    if (!c.want.is_null()) {
      const Record d = research_data(c.rid);
      for (const auto& [key, want] : c.want.items()) EXPECT_EQ(d.value(key, Record()), want) << key << "\n" << out;
      expect_final(c.rid, dir);
    }
  }
}

// ---- resume -------------------------------------------------------------------------------

Record resume_doc(const std::string& rid, const Record& extra = Record::object()) {
  Record d{{"action", "resume"}, {"uid", "owner-1"}, {"researchId", rid}, {"submittedBy", "owner-1"},
           {"timestamp", core::epoch_now_ms()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  return d;
}

TEST_F(RequestsTest, AResumeBringsItsRunBack) {
  const fs::path dir = run_folder("run-resume1");
  core::write_file_atomic(dir / "owner.json", R"({"uid": "owner-1", "researchId": "resm0001"})");
  core::write_file_atomic(dir / "config.json", "{\n  \"a\": 0,\n  \"b\": 2\n}");
  core::write_file_atomic(dir / "delivery.json", R"({"status": "paused", "x": 1})");
  core::write_file_atomic(dir / "meta.json", R"({"status": "paused"})");
  core::write_file_atomic(dir / "checkpoint.json", R"({"topic": "From the checkpoint", "phase": 2})");
  core::write_file_atomic(dir / ".pause", "");
  research("resm0001").set({{"status", "paused"}, {"topic", "From the research"}});
  std::string out = core::test::captured([&] {
    start_listener_only();
    add_queue("r-1", resume_doc("resm0001", Record{{"backendRunId", "  run-resume1 \n"},
                                                   {"config", Record{{"a", 1}}}, {"email", "e@x"}}));
    ASSERT_TRUE(eventually([&] { return q_->qsize() == 1; }));
  });
  EXPECT_EQ(lines_with(out, "Resume:"), (Lines{"[INFO] Resume: re-enqueued run-resume1 for rid=resm0001..."}));
  Record job = q_->snapshot()[0];
  EXPECT_EQ(testkit::keys_of(job), (std::vector<std::string>{"topic", "email", "config", "run_id", "uid",
                                                             "research_id", "resume_dir", "request_ms"}));
  EXPECT_GT(job["request_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(job["topic"], "From the checkpoint");
  EXPECT_EQ(job["email"], "e@x");
  EXPECT_EQ(job["config"], (Record{{"a", 1}}));
  EXPECT_EQ(job["run_id"], "run-resume1");
  EXPECT_EQ(job["resume_dir"], dir.string());
  EXPECT_EQ(core::read_file(dir / "config.json"), std::string("{\n  \"a\": 1,\n  \"b\": 2\n}"));
  EXPECT_EQ(Record::parse(*core::read_file(dir / "delivery.json")), (Record{{"status", "ongoing"}, {"x", 1}}));
  EXPECT_EQ(Record::parse(*core::read_file(dir / "meta.json"))["status"], "ongoing");
  EXPECT_FALSE(fs::exists(dir / ".pause"));
  Record d = research_data("resm0001");
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_EQ(d["assignedWorker"], 1);
  EXPECT_FALSE(queued("r-1"));
}

// A research left "paused" with no run (an update's stop at a Pause, then the restart) is marked
// at the next start for the web app's Resume, which the device queue brings back here: the run
// resumes from its folder and the restart's word is spent.
TEST_F(RequestsTest, APauseLeftWithNoRunIsMarkedAtTheStartAndItsResumeBringsItBack) {
  admin().document("devices/dev-1").set({{"status", "active"}, {"supervised", true}});
  const fs::path dir = run_folder("run-paused1");
  core::write_file_atomic(dir / "owner.json", R"({"uid": "owner-1", "researchId": "paus0001"})");
  core::write_file_atomic(dir / "delivery.json", R"({"status": "paused"})");
  core::write_file_atomic(dir / "meta.json", R"({"status": "paused", "phase": 2})");
  core::write_file_atomic(dir / "checkpoint.json", R"({"topic": "T", "phase": 2})");
  core::write_file_atomic(dir / ".pause", "");
  research("paus0001").set({{"status", "paused"}, {"phase", 2}, {"topic", "T"}, {"deviceId", "dev-1"},
                            {"assignedWorker", 1}, {"backendRunId", "run-paused1"}});
  std::string out = core::test::captured([&] {
    start_listener_only();
    auto boot = []() -> asio::awaitable<std::pair<int, int>> {
      RehydrationSets sets;
      co_return co_await _rehydrate_ongoing_for_tree("owner-1", "owner-1", sets);
    };
    EXPECT_EQ(asio::co_spawn(ctx_, boot(), asio::use_future).get(), (std::pair{0, 1}));
  });
  // Marked, never resumed on its own, though the device is supervised.
  EXPECT_TRUE(q_->empty()) << out;
  Record d = research_data("paus0001");
  EXPECT_EQ(d["status"], "paused_backend_restart");
  EXPECT_EQ(d["summary"], "Backend restarted mid-run — hit Resume to pick up from the last checkpoint.");
  testkit::expect_final(admin(), cloud::research_doc_path("owner-1", "paus0001"), dir, testkit::EndedBy::restart);
  // The web app's Resume of a research that waits for it: a request in the device queue.
  out = core::test::captured([&] {
    add_queue("r-paus", resume_doc("paus0001", Record{{"backendRunId", "run-paused1"}}));
    ASSERT_TRUE(eventually([&] { return q_->qsize() == 1; }));
  });
  EXPECT_EQ(q_->snapshot()[0]["resume_dir"], dir.string()) << out;
  d = research_data("paus0001");
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_FALSE(d.contains("summary")) << d.dump();
  EXPECT_FALSE(fs::exists(dir / ".pause"));
  EXPECT_EQ(Record::parse(*core::read_file(dir / "delivery.json"))["status"], "ongoing");
}

// A resume whose hand-off never reached the store, with its read-backs failing too: the job is
// held until a read shows the request still in the device queue, and then the same worker takes
// the request up again (no loop would look at it until a restart) and the run comes back once.
TEST_F(RequestsTest, AResumeWhoseHandOffDidNotLandIsTakenUpAgain) {
  const fs::path dir = run_folder("run-resume2");
  core::write_file_atomic(dir / "owner.json", R"({"uid": "owner-1", "researchId": "resm0002"})");
  core::write_file_atomic(dir / "checkpoint.json", R"({"topic": "Again", "phase": 2})");
  research("resm0002").set({{"status", "paused"}, {"topic", "Again"}});
  std::atomic<int> hand_offs{0};
  detail::before_hand_off = [&hand_offs](const std::string& id) {
    if (id == "r-2" && ++hand_offs == 1)
      firebase::inject_fault_on_this_thread("Commit", firebase::StatusCode::UNAVAILABLE, 1);
  };
  detail::before_hand_off_read_back = [] {
    firebase::inject_fault_on_this_thread("BatchGetDocuments", firebase::StatusCode::UNAVAILABLE, 3);
  };
  std::string out = core::test::captured([&] {
    start_listener_only();
    add_queue("r-2", resume_doc("resm0002", Record{{"backendRunId", "run-resume2"}}));
    ASSERT_TRUE(eventually([&] { return q_->qsize() == 1 && !queued("r-2"); }));
  });
  detail::before_hand_off = nullptr;
  detail::before_hand_off_read_back = nullptr;
  EXPECT_EQ(hand_offs.load(), 2);
  EXPECT_EQ(lines_with(out, "[resume] worker 1: resume request r-2 taken up again (its hand-off did not land)").size(),
            1u)
      << out;
  EXPECT_EQ(lines_with(out, "Resume: re-enqueued run-resume2 for rid=resm0002...").size(), 1u) << out;
  EXPECT_EQ(job_ids(), std::vector<std::string>{"resm0002"});
  EXPECT_EQ(q_->snapshot()[0]["resume_dir"], dir.string());
  EXPECT_TRUE(_held_jobs().empty());
  Record d = research_data("resm0002");
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_EQ(d["assignedWorker"], 1);
}

// A resume whose hand-off failed where the store shows it (the request still waits, unclaimed):
// the job is held for the worker's retry of its held jobs, which takes the request up again, and
// the run comes back once.
TEST_F(RequestsTest, AResumeWhoseHandOffFailedRunsAfterTheRetry) {
  const fs::path dir = run_folder("run-resume3");
  core::write_file_atomic(dir / "owner.json", R"({"uid": "owner-1", "researchId": "resm0003"})");
  core::write_file_atomic(dir / "checkpoint.json", R"({"topic": "Retry", "phase": 2})");
  research("resm0003").set({{"status", "paused"}, {"topic", "Retry"}});
  std::atomic<int> hand_offs{0};
  detail::before_hand_off = [&hand_offs](const std::string& id) {
    if (id == "r-3" && ++hand_offs == 1)
      firebase::inject_fault_on_this_thread("Commit", firebase::StatusCode::UNAVAILABLE, 1);
  };
  std::string out = core::test::captured([&] {
    start_listener_only();
    add_queue("r-3", resume_doc("resm0003", Record{{"backendRunId", "run-resume3"}}));
    ASSERT_TRUE(eventually([&] { return _held_jobs().size() == 1; }));
    EXPECT_TRUE(q_->empty());
    EXPECT_TRUE(queued("r-3"));
    asio::io_context ctx;
    auto retried = asio::co_spawn(ctx, _retry_held_jobs(q_), asio::use_future);
    ctx.run();
    retried.get();
    ASSERT_TRUE(eventually([&] { return q_->qsize() == 1 && !queued("r-3"); }));
  });
  detail::before_hand_off = nullptr;
  EXPECT_EQ(hand_offs.load(), 2);
  EXPECT_EQ(lines_with(out, "[WARN] [resume] worker 1: hand-off failed for resm0003… (left in the queue)").size(), 1u)
      << out;
  EXPECT_EQ(lines_with(out, "[resume] worker 1: resume request r-3 taken up again (its hand-off did not land)").size(),
            1u)
      << out;
  EXPECT_EQ(job_ids(), std::vector<std::string>{"resm0003"});
  EXPECT_EQ(q_->snapshot()[0]["resume_dir"], dir.string());
  EXPECT_TRUE(_held_jobs().empty());
  Record d = research_data("resm0003");
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_EQ(d["assignedWorker"], 1);
}

TEST_F(RequestsTest, ResumesThatAreRefused) {
  const fs::path stopped = run_folder("run-stopped");
  core::write_file_atomic(stopped / "owner.json", R"({"uid": "owner-1", "researchId": "resx0001"})");
  core::write_file_atomic(stopped / ".stop", "");
  core::write_file_atomic(stopped / ".pause", "");
  const fs::path other = run_folder("run-other");
  core::write_file_atomic(other / "owner.json", R"({"uid": "owner-1", "researchId": "someone-else"})");
  core::write_file_atomic(other / ".pause", "");
  research("resn0001").set({{"status", "paused"}});
  research("resx0001").set({{"status", "paused"}});
  // A run whose research the user deleted: its folder stays, the research is never made again.
  const fs::path deleted = run_folder("run-deleted");
  core::write_file_atomic(deleted / "owner.json", R"({"uid": "owner-1", "researchId": "resd0001"})");
  core::write_file_atomic(deleted / ".pause", "");
  struct Case {
    std::string name;
    Record doc;
    std::string line;
    std::function<void()> arrange;
  };
  // The research the web app has finished, and a run whose delivery record is complete.
  const fs::path done = run_folder("run-done");
  core::write_file_atomic(done / "owner.json", R"({"uid": "owner-1", "researchId": "resc0001"})");
  core::write_file_atomic(done / "delivery.json", R"({"status": "completed"})");
  research("resc0001").set({{"status", "ongoing"}, {"beDone", true}, {"backendRunId", "run-done"}});
  const std::vector<std::string> finals = {"stopped", "completed", "archived", "terminated_by_user_discard",
                                           "stopped_by_watchdog"};
  for (const auto& f : finals) research("resf-" + f).set({{"status", f}, {"backendRunId", "run-done"}});
  std::string no_read = cloud::test::kUserTreeRules;
  no_read.replace(no_read.find("allow read, delete: if hasDevice();"),
                  std::string("allow read, delete: if hasDevice();").size(), "allow delete: if hasDevice();");
  std::vector<Case> cases = {
      {"stopped for good", resume_doc("resx0001", Record{{"backendRunId", "run-stopped"}}),
       "[WARN] Resume: run run-stopped marked .stop (terminal) — skipping", {}},
      {"a path separator", resume_doc("resx0001", Record{{"backendRunId", "../run-stopped"}}),
       "[WARN] Resume: queue_dir missing for ../run-stopped — disk artifacts gone", {}},
      {"another research's folder", resume_doc("resx0001", Record{{"backendRunId", "run-other"}}),
       "[WARN] Resume: run run-other does not belong to research resx0001... — skipping", {}},
      {"a deleted research with its run id", resume_doc("resd0001", Record{{"backendRunId", "run-deleted"}}),
       "[WARN] Resume: research resd0001... not found", {}},
      {"a refused read", resume_doc("resn0001"),
       "[WARN] Resume: read denied on research doc + no backendRunId in payload — drop queue entry",
       [&] { testkit::set_firestore_rules(firestore_host_, project_, no_read); }},
  };
  // Before the refused read, which leaves the research unreadable.
  cases.insert(cases.end() - 1, Case{"a run whose delivery record is complete", resume_doc("resc0001"),
                                     "[WARN] Resume: run run-done is complete (delivery.json) — nothing to resume",
                                     {}});
  for (const auto& f : finals)
    cases.insert(cases.end() - 1, Case{"a research " + f, resume_doc("resf-" + f),
                                       "[WARN] Resume: research resf-" + f.substr(0, 3) + "... is " + f +
                                           " (final) — nothing to resume",
                                       {}});
  start_listener_only();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    const std::string id = "r-" + std::to_string(++n);
    std::string out = core::test::captured([&] {
      add_queue(id, c.doc);
      ASSERT_TRUE(eventually([&] { return !queued(id); }));
    });
    EXPECT_EQ(lines_with(out, "Resume:"), (Lines{c.line}));
  }
  EXPECT_EQ(q_->qsize(), 0u);
  EXPECT_TRUE(fs::exists(stopped / ".pause"));
  EXPECT_TRUE(fs::exists(other / ".pause"));
  EXPECT_TRUE(fs::exists(deleted / ".pause"));
  EXPECT_FALSE(research("resd0001").get().exists());
  // Nothing was written to a research whose resume was refused.
  const Record completed_run = research_data("resc0001");
  EXPECT_EQ(testkit::keys_of(completed_run).size(), 3u);
  EXPECT_EQ(completed_run["status"], "ongoing");
  for (const auto& f : finals) {
    const Record d = research_data("resf-" + f);
    EXPECT_EQ(testkit::keys_of(d).size(), 2u) << f;
    EXPECT_EQ(d["status"], f);
  }
}

// ---- held jobs and cancels ------------------------------------------------------------------

// A seen cancel ends every job of its research, wherever the job waits among the held ones and
// whatever the store lets this device read: the real listener takes the cancel, the rescan offers
// what is held to the real funnel, and no row's research ever goes on the job queue but the one
// whose newer hand-off stands. The research of "denied-uid" is one the store's rules keep from
// this device (its writes still pass).
TEST_F(RequestsTest, EveryJobOfACancelledResearchEnds) {
  {
    std::string rules = cloud::test::kUserTreeRules;
    const std::string read_rule = "allow read, delete: if hasDevice();";
    rules.replace(rules.find(read_rule), read_rule.size(),
                  "allow read, delete: if hasDevice() && uid != 'denied-uid';");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  }
  const std::string denied = "denied-uid";
  auto doc_of = [&](const std::string& uid, const std::string& rid) {
    return admin().document(cloud::research_doc_path(uid, rid));
  };
  auto job = [](const std::string& uid, const std::string& rid) {
    Record j = job_of(rid);
    j["uid"] = uid;
    return j;
  };
  // The web app's cancel, taken by the listener to its end (its document is deleted last).
  auto cancel = [&](const std::string& uid, const std::string& rid, const std::string& oc = "") {
    Record d = cancel_doc(rid, oc);
    d["uid"] = uid;
    add_queue("c-" + rid, d);
    ASSERT_TRUE(eventually([&] { return !queued("c-" + rid); }));
  };
  // One rescan pass on the listener's loop, then every intake task posted before its end.
  auto rescan = [&] {
    asio::co_spawn(ctx_, _rescan_queue_for_unclaimed(q_), asio::use_future).get();
    ASSERT_TRUE(intake_drained());
  };
  // A resume whose hand-off fails where the store shows it: held, its request still waiting.
  auto failed_resume = [&](const std::string& uid, const std::string& rid, const std::string& run_id) {
    const fs::path dir = run_folder(run_id);
    core::write_file_atomic(dir / "owner.json", core::dumps(Record{{"uid", uid}, {"researchId", rid}}));
    core::write_file_atomic(dir / "checkpoint.json", R"({"topic": "Again", "phase": 2})");
    doc_of(uid, rid).set({{"status", "paused"}, {"topic", "Again"}});
    detail::before_hand_off = [id = "r-" + rid](const std::string& doc) {
      if (doc == id) firebase::inject_fault_on_this_thread("Commit", firebase::StatusCode::UNAVAILABLE, 1);
    };
    Record d = resume_doc(rid, Record{{"backendRunId", run_id}});
    d["uid"] = uid;
    add_queue("r-" + rid, d);
    ASSERT_TRUE(eventually([&] { return _held_jobs().size() == 1; }));
    detail::before_hand_off = nullptr;
    ASSERT_TRUE(queued("r-" + rid));
  };
  // Hangs the next read of the store (the funnel's read-back of a hand-off), lets `during` happen
  // while it waits, then the rescan goes on.
  auto rescan_with_read_held = [&](std::function<void()> during) {
    firebase::inject_hang("BatchGetDocuments", 1);
    auto pass = asio::co_spawn(ctx_, _rescan_queue_for_unclaimed(q_), asio::use_future);
    ASSERT_TRUE(eventually([] { return firebase::hanging("BatchGetDocuments") == 1; }));
    during();
    firebase::release_hangs();
    pass.get();
    rescan();
  };
  struct Case {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> tokens = {};  // the hand-off tokens of what goes on the queue
    std::function<void()> check = nullptr;
    // The research the check reads: this process's writes of it land first. What the store
    // refuses of the other cases' researches stays kept meanwhile and is not waited for.
    std::string reads = "";
  };
  const std::vector<Case> cases = {
      {"a held job whose hand-off landed, its research unreadable, then a cancel",
       [&] {
         doc_of(denied, "hldA0001").set({{"status", "queued"}});
         _hold_jobs({job(denied, "hldA0001")}, kDefaultAllowedStatuses);
         cancel(denied, "hldA0001");
         rescan();
       }},
      {"an owner's stop of a held job ends it",
       [&] {
         research("hldB0001").set({{"status", "queued"}, {"phase", 1}});
         _hold_jobs({job("owner-1", "hldB0001")}, kDefaultAllowedStatuses);
         cancel("owner-1", "hldB0001", "stop");
         rescan();
       },
       {},
       [&] {
         const Record d = research_data("hldB0001");
         EXPECT_EQ(d.value("status", ""), "stopped");
         EXPECT_EQ(d.value("stoppedBy", ""), "owner_stop");
         expect_final("hldB0001");
       },
       "hldB0001"},
      {"a cancel while the funnel reads the research, the read refused",
       [&] {
         doc_of(denied, "hldC0001").set({{"status", "queued"}});
         _hold_jobs({job(denied, "hldC0001")}, kDefaultAllowedStatuses);
         detail::at_funnel_read = [&] {
           auto& cancel_it = cancel;  // clearing the hook ends this closure
           const std::string uid = denied;
           detail::at_funnel_read = nullptr;
           cancel_it(uid, "hldC0001", "");
         };
         rescan();
         detail::at_funnel_read = nullptr;
       }},
      {"a hand-off's verdict read while the cancel deletes its request",
       [&] {
         core::save_worker_count(2);
         doc_of(denied, "hldD0001").set({{"status", "queued"}});
         add_queue("s-hldD", Record{{"action", "start"}, {"uid", denied}, {"researchId", "hldD0001"}, {"topic", "T"},
                                    {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms()},
                                    {"assignedWorker", 1}, {"claimedAt", core::epoch_now_ms()}});
         _hold_jobs({_unsettled_hand_off(job(denied, "hldD0001"), admin().document("devices/dev-1/queue/s-hldD"),
                                         Record{{"backendRunId", "run-hldD0001"}, {"status", "ongoing"},
                                                {"assignedWorker", 1}},
                                         true)},
                    kDefaultAllowedStatuses);
         rescan_with_read_held([&] { cancel(denied, "hldD0001"); });
       },
       {},
       [&] {
         EXPECT_FALSE(queued("s-hldD"));
         // The cancel this device may not read over is kept for its next try, not waited for.
         EXPECT_TRUE(cloud::outbox::holds("hldD0001"));
       }},
      {"a failed resume's hold whose request a sibling took",
       [&] {
         core::save_worker_count(2);
         failed_resume(denied, "hldE0001", "run-hldE");
         // Worker 2 takes the request up and resumes the run.
         admin().document("devices/dev-1/queue/r-hldE0001").delete_();
         doc_of(denied, "hldE0001").update({{"status", "ongoing"}, {"assignedWorker", 2}});
         rescan();
       }},
      {"a failed resume's retake after a cancel seen while its hand-off was read",
       [&] { failed_resume(denied, "hldF0001", "run-hldF");
             rescan_with_read_held([&] { cancel(denied, "hldF0001"); }); }},
      // A resume ends as a resume: in its phase, its request and its folder with it.
      {"a cancel of a resume held after its hand-off failed",
       [&] {
         const fs::path dir = core::_queues_dir() / "run-hldH";
         failed_resume("owner-1", "hldH0001", "run-hldH");
         research("hldH0001").update({{"phase", 2}});
         core::write_file_atomic(dir / "meta.json", R"({"status": "ongoing", "phase": 2})");
         core::write_file_atomic(dir / "delivery.json", R"({"status": "ongoing"})");
         cancel("owner-1", "hldH0001");
       },
       {},
       [&] {
         const fs::path dir = core::_queues_dir() / "run-hldH";
         const Record d = research_data("hldH0001");
         EXPECT_EQ(d.value("status", ""), "stopped");
         EXPECT_EQ(d.value("summary", ""), "Cancelled");
         EXPECT_EQ(d.value("phase", -1), 2);
         EXPECT_FALSE(queued("r-hldH0001")) << "the resume request outlived its cancel";
         EXPECT_TRUE(fs::exists(dir / ".stop"));
         for (const char* f : {"meta.json", "delivery.json"})
           EXPECT_EQ(Record::parse(*core::read_file(dir / f)).value("status", ""), "stopped") << f;
         expect_final("hldH0001", dir);
       },
       "hldH0001"},
      {"two held hand-offs of one research, its reads refused: the newer stands",
       [&] {
         const fs::path dir = run_folder("run-hldG");
         doc_of(denied, "hldG0001").set({{"status", "ongoing"}});
         for (const char* token : {"older", "newer"}) {
           Record j{{"topic", "T"}, {"email", ""}, {"config", Record::object()}, {"run_id", "run-hldG"},
                    {"uid", denied}, {"research_id", "hldG0001"}, {"resume_dir", dir.string()},
                    {kHandOffToken, token}};
           _hold_jobs({j}, kDefaultAllowedStatuses);
         }
         rescan();
       },
       {"newer"}},
  };
  std::string out = core::test::captured([&] { start_listener_only(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::clear_held_jobs();
    q_->filter_in_place([](const Record&) { return false; });
    firebase::clear_faults();
    core::save_worker_count(1);
    for (const auto& d : admin().collection("devices/dev-1/queue").get()) d.reference().delete_();
    out = core::test::captured(c.act);
    std::vector<std::string> tokens;
    for (const Record& j : q_->snapshot()) tokens.push_back(j.value(kHandOffToken, "(start)"));
    EXPECT_EQ(tokens, c.tokens) << out;
    if (c.tokens.empty()) {
      EXPECT_TRUE(_held_jobs().empty()) << out;
    }
    if (c.check) {
      // What the case's cancel wrote (kept in the outbox before its request went) has landed.
      if (!c.reads.empty()) {
        ASSERT_TRUE(testkit::drain_writes_of(c.reads));
      }
      c.check();
    }
  }
  detail::before_hand_off = nullptr;
  detail::at_funnel_read = nullptr;
  firebase::clear_faults();
}

TEST_F(RequestsTest, AWorkerOnItsWayOutLeavesAResumeQueued) {
  const fs::path dir = run_folder("run-late");
  core::write_file_atomic(dir / "owner.json", R"({"uid": "owner-1", "researchId": "resl0001"})");
  _exit_scheduled = true;
  start_listener_only();
  add_queue("r-late", resume_doc("resl0001", Record{{"backendRunId", "run-late"}}));
  // The listener has seen it once the next document is handled.
  add_queue("c-none", cancel_doc("nothing1"));
  ASSERT_TRUE(eventually([&] { return !queued("c-none"); }));
  EXPECT_TRUE(queued("r-late"));
  EXPECT_EQ(q_->qsize(), 0u);
}

}  // namespace
}  // namespace zv::serve
