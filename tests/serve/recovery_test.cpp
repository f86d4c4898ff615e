// The worker's recovery work against the Firestore emulator, as a paired device ("dev-1", owner
// "owner-1") with a program folder of its own: the rescan for unclaimed requests, the sweep of
// run folders whose research is gone, the recovery of interrupted runs at start-up over the
// owner's and the sharers' trees, and worker 1's reconcile of dead workers' runs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "core/claims.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "firebase/faults.hpp"
#include "serve/intake.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/queue_claim.hpp"
#include "serve/recovery_loops.hpp"
#include "serve/rehydrate.hpp"
#include "serve/rescan.hpp"
#include "serve/server_exit.hpp"
#include "testkit/records.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/sim_clock.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using firebase::StatusCode;
using Lines = std::vector<std::string>;

constexpr std::int64_t T = 1'800'000'000'000;  // the tests' epoch
const std::string kMark = "paused_backend_restart";

class RecoveryTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_init_queue_state();
    firebase::clear_faults();
    cloud::detail::reset_rest_state();
    detail::reset_exit_scheduled();
    _REST_DEFER_SEEN = false;
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    saved_sleep_ = detail::claim_sleep;
    detail::claim_sleep = [](double) {};
    core::_set_program_dir_for_tests(program_.path());
    fs::create_directories(core::_queues_dir());
    detail::set_pending_queue_path(core::_queues_dir() / "_pending_queue.json");
    pair_device_user("dev-1");
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(cloud::init_firebase()); });
    admin().document("devices/dev-1").set({{"status", "active"}});
  }
  void TearDown() override {
    firebase::clear_faults();
    for (auto& c : children_) {
      c.kill();
      c.wait();
    }
    register_job_queue(nullptr);
    detail::reset_exit_scheduled();
    _REST_DEFER_SEEN = false;
    detail::claim_sleep = saved_sleep_;
    core::WORKER_ID = saved_worker_;
    detail::set_pending_queue_path(pending_queue_path_for(core::WORKER_ID));
    core::_set_program_dir_for_tests({});
    core::_init_queue_state();
    clock_.reset();
    cloud::test::DeviceCloudTest::TearDown();
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  // The epoch stands at T (a simulated clock that nothing advances).
  void freeze_epoch() {
    clock_.reset();
    clock_ = std::make_unique<testkit::SimClock>();
    core::rebase_epoch_clock(T);
  }
  firebase::DocumentReference research(const std::string& uid, const std::string& rid) {
    return admin().document(cloud::research_doc_path(uid, rid));
  }
  Record research_data(const std::string& uid, const std::string& rid) { return research(uid, rid).get().data(); }
  std::map<std::string, Record> queue_docs() {
    std::map<std::string, Record> out;
    for (const auto& d : admin().collection("devices/dev-1/queue").get()) out[d.id()] = d.data();
    return out;
  }
  void clear_collection(const std::string& path) {
    for (const auto& d : admin().collection(path).get()) d.reference().delete_();
  }
  // A run folder with a delivery status (none: no delivery.json).
  fs::path run_folder(const std::string& run_id, std::optional<std::string> delivery = std::nullopt) {
    const fs::path dir = core::_queues_dir() / run_id;
    fs::create_directories(dir);
    if (delivery) core::write_file_in_place(dir / "delivery.json", *delivery);
    return dir;
  }
  // A child that lives until the test ends, and the pid of one that has ended.
  long long live_pid() {
    auto c = core::Child::start({"/bin/sleep", "300"}, {});
    EXPECT_TRUE(c);
    const long long pid = c->pid();
    children_.push_back(std::move(*c));
    return pid;
  }
  long long dead_pid() {
    auto c = core::Child::start({"/bin/true"}, {});
    EXPECT_TRUE(c);
    const long long pid = c->pid();
    c->wait();
    return pid;
  }
  // A claim lock of worker `w` on `rid`, naming `pid`.
  void lock_file(long long w, long long pid, const std::string& rid) {
    core::write_file_in_place(core::_worker_lock_path(w),
                              core::dumps_compact(Record{{"pid", pid}, {"worker_id", w}, {"research_id", rid},
                                                         {"run_id", "run-" + rid},
                                                         {"started_at", core::epoch_now_ms() - 42'000}}));
  }

  testkit::TempDir program_;
  std::unique_ptr<testkit::SimClock> clock_;

 private:
  int saved_worker_ = 1;
  void (*saved_sleep_)(double) = nullptr;
  std::unique_ptr<firebase::FirestoreClient> admin_;
  std::vector<core::Child> children_;
};

// ---- the rescan ---------------------------------------------------------------------------

TEST_F(RecoveryTest, TheRescanTakesTheOldestOpenStartRequestOnce) {
  freeze_epoch();
  const std::string run_stamp = make_run_id("x", T).substr(1);  // "_%Y%m%d_%H%M%S"
  auto start = [](const std::string& rid, Record extra = Record::object()) {
    Record r{{"uid", "owner-1"}, {"submittedBy", "owner-1"}, {"researchId", rid}, {"topic", "Topic " + rid}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  struct Case {
    std::string name;
    int workers = 2;
    std::function<void()> arrange;    // queue and research documents, faults, flags
    std::vector<std::string> jobs;    // research ids put on the job queue
    Lines lines;                      // log lines that must appear
    std::vector<std::string> gone;    // queue documents deleted
    std::function<void()> check;      // what else must hold afterwards
  };
  auto add = [this](const std::string& id, const Record& f) { admin().document("devices/dev-1/queue/" + id).set(f); };
  auto queued = [this](const std::string& rid) { research("owner-1", rid).set({{"status", "queued"}, {"topic", "t"}}); };
  const std::vector<Case> cases = {
      {"order and skips", 2,
       [&] {
         for (const char* r : {"rA", "rB", "rU", "rS"}) queued(r);
         add("a-untimed", start("rU"));
         add("c-cancel", start("rC", {{"action", "cancel"}, {"timestamp", 1}}));
         add("c-resume", start("rR", {{"action", "resume"}, {"timestamp", 2}}));
         add("c-Start", start("rS", {{"action", "Start"}, {"timestamp", 3}}));
         add("c-claimed", start("rK", {{"timestamp", 4}, {"assignedWorker", 2}, {"claimedAt", T - 10'000}}));
         add("c-processed", start("rP", {{"timestamp", 5}, {"processed", true}}));
         add("t-b", start("rB", {{"timestamp", 1000}}));
         add("t-a", start("rA", {{"timestamp", 1000}, {"submittedAt", firebase::Timestamp::from_epoch_ms(9).to_record()}}));
       },
       {"rA"}, {"[INFO] [idle-rescan] worker 1: picking up orphan rA… (Topic rA) submittedBy=owner-1"}, {"t-a"},
       [&] {
         auto q = queue_docs();
         EXPECT_EQ(q.size(), 7u);
         EXPECT_EQ(q["c-claimed"].value("assignedWorker", 0), 2);
       }},
      {"an empty action is a start", 2, [&] { queued("rE"); add("e", start("rE", {{"action", ""}})); }, {"rE"}, {}, {"e"}, nullptr},
      {"a request beyond twenty documents", 2,
       [&] {
         queued("rZ");
         auto batch = admin().batch();
         for (int i = 0; i < 24; ++i)
           batch.set(admin().document("devices/dev-1/queue/p" + std::to_string(10 + i)), start("rP", {{"processed", true}}));
         batch.commit();
         add("z-late", start("rZ", {{"timestamp", 7}}));
       },
       {"rZ"}, {}, {"z-late"}, nullptr},
      {"claims at 10 s and 30,000 ms stay, one of 31 s is taken", 2,
       [&] {
         queued("r31");
         add("k10", start("r10", {{"timestamp", 1}, {"assignedWorker", 3}, {"claimedAt", T - 10'000}}));
         add("k30", start("r30", {{"timestamp", 2}, {"assignedWorker", 3}, {"claimedAt", T - 30'000}}));
         add("k31", start("r31", {{"timestamp", 3}, {"assignedWorker", 3}, {"claimedAt", T - 31'000}}));
       },
       {"r31"},
       {"[INFO] [idle-rescan] worker 1: releasing stale claim of worker 3 on r31… topic='Topic r31' "
        "submittedBy=owner-1 (claimed 31s ago)"},
       {"k31"},
       [&] {
         auto q = queue_docs();
         EXPECT_EQ(q["k10"].value("assignedWorker", 0), 3);
         EXPECT_EQ(q["k30"].value("assignedWorker", 0), 3);
       }},
      {"exit scheduled before the pass", 2,
       [&] {
         queued("rX");
         add("x", start("rX"));
         _exit_scheduled = true;
       },
       {}, {"[INFO] [idle-rescan] worker 1: skipping — exit scheduled"}, {},
       [&] { EXPECT_FALSE(queue_docs()["x"].contains("assignedWorker")); }},
      {"a lost race moves on to the next request", 2,
       [&] {
         for (const char* r : {"r1", "r2"}) queued(r);
         add("q1", start("r1", {{"timestamp", 1}}));
         add("q2", start("r2", {{"timestamp", 2}}));
         // The first claim's write is refused by its precondition: a sibling wrote first.
         firebase::inject_fault("Commit", StatusCode::FAILED_PRECONDITION, 1);
       },
       {"r2"}, {"[INFO] [idle-rescan] worker 1: lost to sibling — skipping r1… topic='Topic r1' submittedBy=owner-1"},
       {"q2"}, [&] { EXPECT_FALSE(queue_docs()["q1"].contains("assignedWorker")); }},
      {"a claim error moves on to the next request", 2,
       [&] {
         for (const char* r : {"r1", "r2"}) queued(r);
         add("q1", start("r1", {{"timestamp", 1}, {"submittedBy", nullptr}}));
         add("q2", start("r2", {{"timestamp", 2}}));
         // Every attempt of the first claim fails before it reaches the store.
         firebase::inject_fault("Commit", StatusCode::UNAVAILABLE, 3);
       },
       {"r2"}, {"[WARN] [idle-rescan] worker 1: claim error — skipping r1… topic='Topic r1' submittedBy=?"}, {"q2"},
       [&] { EXPECT_FALSE(queue_docs()["q1"].contains("assignedWorker")); }},
      {"missing fields are deleted, the next request is taken", 2,
       [&] {
         queued("rOK");
         add("m1", start("rM", {{"timestamp", 1}, {"uid", "  "}}));
         add("m2", start("rOK", {{"timestamp", 2}}));
       },
       {"rOK"}, {"[WARN] [idle-rescan] claimed doc missing required fields — deleting"}, {"m1", "m2"}, nullptr},
      {"a cancelled research is never revived", 2,
       [&] {
         research("owner-1", "rStop").set({{"status", "stopped"}, {"topic", "t"}});
         add("s", start("rStop"));
       },
       {}, {"[INFO] Queue: skipped — research rStop… already status=stopped (cancel landed mid-claim?)"}, {"s"},
       [&] {
         const Record d = research_data("owner-1", "rStop");
         EXPECT_EQ(d.value("status", ""), "stopped");
         EXPECT_FALSE(d.contains("backendRunId"));
       }},
      {"a refused enqueue puts the research back", 2,
       [&] {
         research("owner-1", "rRef").set({{"status", "queued"}, {"topic", "t"}, {"queuePosition", 2}});
         add("f", start("rRef"));
         // The run id the pass makes already names a stopped run folder.
         run_folder("Topic_rRef" + run_stamp);
         core::write_file_in_place(core::_queues_dir() / ("Topic_rRef" + run_stamp) / ".stop", "");
       },
       {}, {"[WARN] [idle-rescan] worker 1: pick-up of rRef… refused by the enqueue — its research is put back as it was"},
       {"f"},
       [&] {
         const Record d = research_data("owner-1", "rRef");
         EXPECT_EQ(d.value("status", ""), "queued");
         EXPECT_FALSE(d.contains("backendRunId"));
       }},
      {"one worker: the rest memo drained", 1,
       [&] {
         _REST_DEFER_SEEN = true;
         add("p", start("rP", {{"processed", true}}));
       },
       {}, {"[DEBUG] [idle-rescan] worker 1: rest episode drained — flag cleared"}, {},
       [&] { EXPECT_FALSE(_REST_DEFER_SEEN.load()); }},
      {"one worker: the rest memo kept while a request is open", 1,
       [&] {
         _REST_DEFER_SEEN = true;
         queued("rM1");
         add("m", start("rM1"));
       },
       {"rM1"}, {}, {"m"}, [&] { EXPECT_TRUE(_REST_DEFER_SEEN.load()); }},
      {"one worker without the memo reads nothing", 1,
       [&] {
         queued("rN");
         add("n", start("rN"));
       },
       {}, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_collection("devices/dev-1/queue");
    firebase::clear_faults();
    detail::reset_exit_scheduled();
    _REST_DEFER_SEEN = false;
    core::save_worker_count(c.workers);
    c.arrange();
    auto q = std::make_shared<JobQueue>();
    auto recomputed = std::make_shared<std::promise<void>>();
    auto recompute_seen = recomputed->get_future();
    core::_QUEUE_STATE.set("recompute_deferred_fn", std::function<void()>([recomputed] { recomputed->set_value(); }));
    const auto before = queue_docs();
    const std::string out = captured([&] { testkit::run_to_end(_rescan_queue_for_unclaimed(q)); });
    std::vector<std::string> jobs;
    for (const Record& j : q->snapshot()) jobs.push_back(j.value("research_id", ""));
    EXPECT_EQ(jobs, c.jobs) << out;
    for (const auto& l : c.lines) EXPECT_EQ(lines_with(out, l), Lines{l}) << out;
    const auto after = queue_docs();
    for (const auto& [id, f] : before) EXPECT_EQ(after.count(id) == 0, std::count(c.gone.begin(), c.gone.end(), id) == 1) << id;
    if (!jobs.empty()) {
      EXPECT_EQ(recompute_seen.wait_for(30s), std::future_status::ready);
      const Record d = research_data("owner-1", jobs[0]);
      EXPECT_EQ(d.value("status", ""), "ongoing");
      EXPECT_EQ(d.value("assignedWorker", 0), 1);
      EXPECT_EQ(d.value("backendRunId", ""), "Topic_" + jobs[0] + run_stamp);
      EXPECT_EQ(d.value("deviceId", ""), "dev-1");
    }
    if (c.check) c.check();
  }
}

TEST_F(RecoveryTest, TheRescanReleasesAClaimWonAfterAnExitWasScheduled) {
  freeze_epoch();
  core::save_worker_count(2);
  research("owner-1", "rX").set({{"status", "queued"}, {"topic", "t"}});
  admin().document("devices/dev-1/queue/x").set(
      {{"uid", "owner-1"}, {"researchId", "rX"}, {"topic", "Topic rX"}, {"submittedBy", "owner-1"}});
  // The claim's write waits in the store until the exit is scheduled.
  firebase::inject_hang("Commit", 1);
  auto q = std::make_shared<JobQueue>();
  std::string out;
  std::thread pass([&] { out = captured([&] { testkit::run_to_end(_rescan_queue_for_unclaimed(q)); }); });
  ASSERT_TRUE(testkit::wait_until([] { return firebase::hanging("Commit") == 1; }, 30s, 5ms));
  _exit_scheduled = true;
  firebase::release_hangs();
  pass.join();
  EXPECT_EQ(lines_with(out, "exit scheduled"),
            Lines{"[WARN] [idle-rescan] worker 1: claimed rX… but exit scheduled — releasing claim"})
      << out;
  EXPECT_TRUE(q->empty());
  const Record d = queue_docs()["x"];
  EXPECT_FALSE(d.contains("assignedWorker")) << d.dump();
  EXPECT_FALSE(d.contains("claimedAt")) << d.dump();
  EXPECT_EQ(research_data("owner-1", "rX").value("status", ""), "queued");
}

}  // namespace
}  // namespace zv::serve
