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
#include "serve/device_commands.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/queue_claim.hpp"
#include "serve/recovery_loops.hpp"
#include "serve/rehydrate.hpp"
#include "serve/pending_enq.hpp"
#include "serve/rescan.hpp"
#include "serve/run_folders.hpp"
#include "serve/server.hpp"
#include "serve/server_exit.hpp"
#include "testkit/folder_holder.hpp"
#include "testkit/records.hpp"
#include "testkit/run_final.hpp"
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

// Real time with every sleep stretched twentyfold: the 10 s and 15 s bounds around real store
// calls never pass before a loaded emulator answers.
class StretchedClock : public testkit::TestWaitClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  asio::awaitable<void> sleep(Clock::duration d) override {
    record(d);
    asio::steady_timer t(co_await asio::this_coro::executor, d * 20);
    co_await t.async_wait(asio::use_awaitable);
  }
};

class RecoveryTest : public cloud::test::DeviceCloudTest {
 public:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    stretched_ = std::make_unique<StretchedClock>();
    core::_init_queue_state();
    detail::clear_held_jobs();
    detail::forget_hand_offs();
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
    // One user whose tree the device may not read.
    std::string rules = cloud::test::kUserTreeRules;
    const std::string read_rule = "allow read, delete: if hasDevice();";
    rules.replace(rules.find(read_rule), read_rule.size(), "allow read, delete: if hasDevice() && uid != 'denied-uid';");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  }
  void TearDown() override {
    firebase::clear_faults();
    detail::before_funnel_read = nullptr;
    detail::before_sender_read = nullptr;
    detail::clear_held_jobs();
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
    stretched_.reset();
    cloud::test::DeviceCloudTest::TearDown();
  }
  // The stretched clock again, after a test's own clock has gone.
  void stretch_clock() { core::set_wait_clock(stretched_.get()); }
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

  // Runs `aw` on a loop of its own under the simulated clock, which moves only while no store
  // call is in flight.
  template <class T>
  T run_simulated(asio::awaitable<T> aw) {
    clock_->hold = [] { return detail::offloop_in_flight.load() > 0; };
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
    clock_->run(ctx);
    return fut.get();
  }
  // Sets the folder's own modification time `age_s` seconds before the epoch T.
  static void age_folder(const fs::path& dir, std::int64_t age_s) {
    fs::last_write_time(dir, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(T / 1000 - age_s))));
  }

  testkit::TempDir program_;
  std::unique_ptr<StretchedClock> stretched_;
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
      {"a start the listener claimed and still hands over keeps the worker busy", 2,
       [&] {
         queued("rY");
         add("y", start("rY"));
         _pending_enq_inc();
       },
       {}, {}, {},
       [&] {
         _pending_enq_reset();
         EXPECT_FALSE(queue_docs()["y"].contains("assignedWorker"));
       }},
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
      {"a refused enqueue puts the request back in the device queue", 2,
       [&] {
         research("owner-1", "rRef").set({{"status", "queued"}, {"topic", "t"}, {"queuePosition", 2}});
         add("f", start("rRef"));
         // A stop of the run lands while the pass hands it off: its folder holds `.stop`.
         detail::before_hand_off = [this, run_stamp](const std::string&) {
           run_folder("Topic_rRef" + run_stamp);
           core::write_file_in_place(core::_queues_dir() / ("Topic_rRef" + run_stamp) / ".stop", "");
         };
       },
       {}, {"[WARN] [idle-rescan] worker 1: rRef… refused by the enqueue — the request is back in the device queue"},
       {},
       [&] {
         const Record d = research_data("owner-1", "rRef");
         EXPECT_EQ(d.value("status", ""), "queued");
         EXPECT_FALSE(d.contains("backendRunId"));
         const Record q = queue_docs()["f"];
         EXPECT_EQ(q.value("researchId", ""), "rRef");
         EXPECT_FALSE(q.contains("assignedWorker")) << q.dump();
         EXPECT_TRUE(_held_jobs().empty());
       }},
      {"a failed check of the enqueue holds the job in the snapshot", 2,
       [&] {
         queued("rHeld");
         add("h", start("rHeld"));
         core::_QUEUE_STATE.set("persist_fn",
                                PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
         // The funnel's read of the research fails.
         detail::before_funnel_read = [] { firebase::inject_fault("BatchGetDocuments", StatusCode::UNAVAILABLE, 1); };
       },
       {}, {"[WARN] [safe_enqueue:idle-rescan] rHeld… held in the queue snapshot for another try"}, {"h"},
       [&] {
         detail::before_funnel_read = nullptr;
         const Record d = research_data("owner-1", "rHeld");
         EXPECT_EQ(d.value("status", ""), "ongoing");
         EXPECT_FALSE(d.value("backendRunId", "").empty());
         const Record file = Record::parse(core::read_file(detail::pending_queue_path()).value_or("{}"));
         ASSERT_EQ(file.value("pending", Record::array()).size(), 1u) << file.dump();
         EXPECT_EQ(file["pending"][0].value("research_id", ""), "rHeld");
         // The next pass puts it on the queue, once.
         auto q = std::make_shared<JobQueue>();
         register_job_queue(q);
         captured([&] { testkit::run_to_end(_rescan_queue_for_unclaimed(q)); });
         ASSERT_EQ(q->qsize(), 1u);
         EXPECT_EQ(q->snapshot()[0].value("research_id", ""), "rHeld");
         EXPECT_TRUE(_held_jobs().empty());
         register_job_queue(nullptr);
       }},
      {"a stranger's request is refused as the listener refuses it", 2,
       [&] {
         admin().document("devices/dev-1").set({{"status", "active"}, {"sharedWith", Record::array({"sharer-1"})}});
         queued("rStr");
         add("s", start("rStr", {{"submittedBy", "stranger"}}));
       },
       {},
       {"[WARN] [idle-rescan] worker 1: refused request s from stranger (uid=owner-1): neither the device owner nor a sharer"},
       {"s"},
       [&] {
         const Record d = research_data("owner-1", "rStr");
         EXPECT_EQ(d.value("status", ""), "error");
         EXPECT_FALSE(d.contains("backendRunId"));
       }},
      {"a sender that cannot be checked leaves the request open", 2,
       [&] {
         queued("rUnk");
         add("u", start("rUnk", {{"submittedBy", "sharer-1"}}));
         detail::before_sender_read = [] { firebase::inject_fault("BatchGetDocuments", StatusCode::UNAVAILABLE, 1); };
       },
       {}, {"[WARN] [idle-rescan] worker 1: sender check unavailable for rUnk… — leaving the request in the queue"}, {},
       [&] {
         detail::before_sender_read = nullptr;
         EXPECT_FALSE(queue_docs()["u"].contains("assignedWorker"));
         EXPECT_EQ(research_data("owner-1", "rUnk").value("status", ""), "queued");
       }},
      // A held job whose hand-off stayed unsettled, its read-back failing again, meets the request
      // that hand-off left (still claimed by this worker): the request is what stands for the
      // research, so it is handed off, not taken for a second start, and runs once.
      {"a held job's own request is no second start", 2,
       [&] {
         queued("rOwn");
         add("own", start("rOwn", {{"assignedWorker", 1}, {"claimedAt", T - 31'000}}));
         const Record job{{"topic", "Topic rOwn"}, {"uid", "owner-1"}, {"research_id", "rOwn"}, {"run_id", "old-run"}};
         _hold_jobs({_unsettled_hand_off(job, admin().document("devices/dev-1/queue/own"),
                                         Record{{"backendRunId", "old-run"}, {"status", "ongoing"}, {"assignedWorker", 1}})},
                    kDefaultAllowedStatuses);
         // The first read of the pass is the held job's read-back.
         firebase::inject_fault("BatchGetDocuments", StatusCode::UNAVAILABLE, 1);
       },
       {"rOwn"},
       {"[WARN] [safe_enqueue:held-retry] rOwn… hand-off still unsettled — held in the queue snapshot until the store "
        "shows it",
        "[INFO] [idle-rescan] worker 1: picking up orphan rOwn… (Topic rOwn) submittedBy=owner-1"},
       {"own"},
       [&] {
         EXPECT_EQ(firebase::faults_fired("BatchGetDocuments"), 1);
         EXPECT_TRUE(_held_jobs().empty());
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
      {"one worker takes an open request too", 1,
       [&] {
         queued("rN");
         add("n", start("rN"));
       },
       {"rN"}, {}, {"n"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_collection("devices/dev-1/queue");
    detail::before_hand_off = nullptr;
    firebase::clear_faults();
    detail::clear_held_jobs();
    detail::reset_sharer_cache();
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
    // Each claim is counted as in flight until its job is on the job queue, where it stays
    // counted until taken up; every other end of a claim takes its count back.
    EXPECT_EQ(_pending_enq_read(), static_cast<long long>(jobs.size()));
    _pending_enq_reset();
    // The row's jobs end here, never taken up: their names go with them.
    for (const Record& j : q->snapshot()) release_run_name(j.value("run_id", ""));
  }
  detail::before_hand_off = nullptr;
}

// The intake's offer of an unsettled hand-off waits on its read-back while a rescan pass hands
// the same request off again: the first offer's verdict ("did not land": the research shows the
// second hand-off's run id) takes its own job away and leaves the second hand-off's job, which
// the next pass puts on the queue. One job runs, once.
TEST_F(RecoveryTest, AVerdictOnAHandOffLeavesANewerHandOffsJob) {
  freeze_epoch();
  core::save_worker_count(2);
  research("owner-1", "rTwo").set({{"status", "queued"}, {"topic", "t"}});
  admin().document("devices/dev-1/queue/two").set({{"uid", "owner-1"},
                                                   {"submittedBy", "owner-1"},
                                                   {"researchId", "rTwo"},
                                                   {"topic", "Topic rTwo"},
                                                   {"assignedWorker", 1},
                                                   {"claimedAt", T - 31'000}});
  const Record first = _unsettled_hand_off(
      Record{{"topic", "Topic rTwo"}, {"uid", "owner-1"}, {"research_id", "rTwo"}, {"run_id", "first-run"}},
      admin().document("devices/dev-1/queue/two"),
      Record{{"backendRunId", "first-run"}, {"status", "ongoing"}, {"assignedWorker", 1}});
  _hold_jobs({first}, kDefaultAllowedStatuses);
  auto q = std::make_shared<JobQueue>();
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::thread loop([&] { ctx.run(); });
  const std::string out = captured([&] {
    // The intake's offer: its read-back of the hand-off waits in the store.
    firebase::inject_hang("BatchGetDocuments", 1);
    auto offered = asio::co_spawn(ctx, _enqueue_or_hold(q, first, "start-listener"), asio::use_future);
    EXPECT_TRUE(testkit::wait_until([] { return firebase::hanging("BatchGetDocuments") == 1; }, 30s));
    asio::co_spawn(ctx, _rescan_queue_for_unclaimed(q), asio::use_future).get();
    firebase::release_hangs();
    EXPECT_EQ(offered.get(), EnqueueVerdict::refused);
    // The next passes offer what is held again; a second one finds nothing more to do.
    asio::co_spawn(ctx, _rescan_queue_for_unclaimed(q), asio::use_future).get();
    asio::co_spawn(ctx, _rescan_queue_for_unclaimed(q), asio::use_future).get();
  });
  guard.reset();
  loop.join();
  const std::string run_id = research_data("owner-1", "rTwo").value("backendRunId", "");
  EXPECT_NE(run_id, "first-run");
  ASSERT_EQ(q->qsize(), 1u) << out;
  EXPECT_EQ(q->snapshot()[0].value("run_id", ""), run_id);
  EXPECT_TRUE(_held_jobs().empty());
  EXPECT_TRUE(queue_docs().empty());
  EXPECT_EQ(lines_with(out, "[WARN] [safe_enqueue:start-listener] skipped — the hand-off of rTwo… did not land (its "
                            "request waits in the device queue)")
                .size(),
            1u)
      << out;
}

// A held hand-off whose research the store's rules keep from this device, its request gone: it
// counts as landed only where nothing but the hand-off can have removed the request. A cancel
// seen while it was held removed it, so the cancelled research does not run.
TEST_F(RecoveryTest, ADeniedReadBackCountsAsLandedOnlyWithoutACancel) {
  freeze_epoch();
  core::save_worker_count(2);
  struct Case {
    std::string rid;
    bool cancelled;
    size_t jobs;
  };
  for (const Case& c : {Case{"rDenOwn", false, 1}, Case{"rDenCancel", true, 0}}) {
    SCOPED_TRACE(c.rid);
    detail::clear_held_jobs();
    research("denied-uid", c.rid).set({{"status", "ongoing"}, {"backendRunId", "run-" + c.rid}});
    const Record job{{"topic", "t"}, {"uid", "denied-uid"}, {"research_id", c.rid}, {"run_id", "run-" + c.rid}};
    _hold_jobs({_unsettled_hand_off(job, admin().document("devices/dev-1/queue/gone-" + c.rid),
                                    Record{{"backendRunId", "run-" + c.rid}, {"status", "ongoing"}, {"assignedWorker", 1}},
                                    true)},
               kDefaultAllowedStatuses);
    if (c.cancelled) _note_cancel_seen(c.rid);
    auto q = std::make_shared<JobQueue>();
    const std::string out = captured([&] { testkit::run_to_end(_retry_held_jobs(q)); });
    EXPECT_EQ(q->qsize(), c.jobs) << out;
    EXPECT_TRUE(_held_jobs().empty()) << out;
  }
}

// A cancel seen while a hand-off is held ends it: the snapshot keeps the cancel, so a restart
// still knows it (the request the hand-off left is no longer the held job's own), and the job is
// never put, before or after the restart. A snapshot without it reads as no cancel seen.
TEST_F(RecoveryTest, ACancelSeenDuringAHoldOutlivesARestart) {
  freeze_epoch();
  core::_QUEUE_STATE.set("persist_fn",
                         PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
  research("owner-1", "rKeep").set({{"status", "queued"}, {"topic", "t"}});
  admin().document("devices/dev-1/queue/keep").set(
      {{"uid", "owner-1"}, {"submittedBy", "owner-1"}, {"researchId", "rKeep"}, {"topic", "Topic rKeep"}});
  const std::string path = "devices/dev-1/queue/keep";
  const Record job = _unsettled_hand_off(
      Record{{"topic", "Topic rKeep"}, {"uid", "owner-1"}, {"research_id", "rKeep"}, {"run_id", "keep-run"}},
      admin().document(path), Record{{"backendRunId", "keep-run"}, {"status", "ongoing"}, {"assignedWorker", 1}});
  auto q = std::make_shared<JobQueue>();
  _hold_jobs({job}, kDefaultAllowedStatuses);
  EXPECT_FALSE(_in_line_here(*q, "rKeep", path));
  _note_cancel_seen("rKeep");
  EXPECT_TRUE(_in_line_here(*q, "rKeep", path));
  const Record file = Record::parse(core::read_file(detail::pending_queue_path()).value_or("{}"));
  const Record pending = file.value("pending", Record::array());
  ASSERT_EQ(pending.size(), 1u) << file.dump();
  EXPECT_EQ(pending[0].value(kCancelSeen, false), true);
  // The next try ends it, with no read of the store.
  std::string out = captured([&] { testkit::run_to_end(_retry_held_jobs(q)); });
  EXPECT_TRUE(_held_jobs().empty()) << out;
  EXPECT_TRUE(q->empty());
  // The restart: the held job comes back from the snapshot, the cancel with it.
  detail::clear_held_jobs();
  _hold_jobs({pending[0]}, kDefaultAllowedStatuses);
  EXPECT_TRUE(_in_line_here(*q, "rKeep", path));
  EXPECT_FALSE(_held_jobs()[0].contains(kUnsettledHandOff) && _held_jobs()[0][kUnsettledHandOff].contains("cancels_at"));
  out = captured([&] { testkit::run_to_end(_retry_held_jobs(q)); });
  EXPECT_TRUE(_held_jobs().empty()) << out;
  EXPECT_TRUE(q->empty());
  Record plain = pending[0];
  plain.erase(kCancelSeen);
  detail::clear_held_jobs();
  _hold_jobs({plain}, kDefaultAllowedStatuses);
  EXPECT_FALSE(_in_line_here(*q, "rKeep", path));
  detail::clear_held_jobs();
}

// The cancels seen are remembered for a bounded number of researches: the oldest go first, but
// never one whose jobs are held.
TEST_F(RecoveryTest, TheCancelsSeenAreBoundedAndKeepHeldResearches) {
  _hold_jobs({Record{{"uid", "owner-1"}, {"research_id", "rHeldC"}, {"run_id", "run-held"}}}, kDefaultAllowedStatuses);
  _note_cancel_seen("rHeldC");
  for (std::size_t i = 0; i < kCancelsKept + 44; ++i) _note_cancel_seen("rC" + std::to_string(i));
  EXPECT_EQ(detail::cancels_remembered(), kCancelsKept);
  EXPECT_EQ(_cancels_seen("rHeldC"), 1u);
  EXPECT_EQ(_cancels_seen("rC0"), 0u);
  EXPECT_EQ(_cancels_seen("rC" + std::to_string(kCancelsKept + 43)), 1u);
  detail::clear_held_jobs();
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

// ---- the orphan sweep -----------------------------------------------------------------------

TEST_F(RecoveryTest, TheOrphanSweepRemovesOnlySettledFoldersWhoseResearchIsGone) {
  freeze_epoch();
  struct Case {
    std::string folder;
    std::optional<std::string> delivery;  // delivery.json (none: no file)
    std::optional<std::string> owner;     // owner.json (none: no file)
    bool research_exists;
    std::int64_t age_s;
    bool removed;
  };
  auto owner = [](const std::string& uid, const std::string& rid) {
    return core::dumps_compact(Record{{"uid", uid}, {"researchId", rid}});
  };
  const std::string done = R"({"status":"completed"})";
  const std::vector<Case> cases = {
      {"completed-gone", done, owner("owner-1", "r1"), false, 400, true},
      {"paused-gone", R"({"status":"paused"})", owner("owner-1", "r2"), false, 400, true},
      {"stopped-at-300s", R"({"status":"stopped"})", owner("owner-1", "r3"), false, 300, true},
      {"young-299s", done, owner("owner-1", "r4"), false, 299, false},
      {"research-kept", done, owner("owner-1", "r5"), true, 400, false},
      {"ongoing", R"({"status":"ongoing"})", owner("owner-1", "r6"), false, 400, false},
      {"queued", R"({"status":"queued"})", owner("owner-1", "r7"), false, 400, false},
      {"no-status", R"({"phase":3})", owner("owner-1", "r8"), false, 400, false},
      {"bad-delivery", "{not json", owner("owner-1", "r9"), false, 400, false},
      {"no-delivery", std::nullopt, owner("owner-1", "r10"), false, 400, false},
      {"no-owner", done, std::nullopt, false, 400, false},
      {"owner-without-research", done, R"({"uid":"owner-1"})", false, 400, false},
      {"read-refused", done, owner("denied-uid", "r11"), false, 400, false},
  };
  const fs::path root = core::_queues_dir();
  for (const Case& c : cases) {
    const fs::path dir = run_folder(c.folder, c.delivery);
    if (c.owner) core::write_file_in_place(dir / "owner.json", *c.owner);
    if (c.research_exists) research("owner-1", "r5").set({{"status", "completed"}});
    age_folder(dir, c.age_s);
  }
  // A link to a settled folder elsewhere is no run folder; plain files stay.
  testkit::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "target";
  fs::create_directories(target);
  core::write_file_in_place(target / "delivery.json", done);
  core::write_file_in_place(target / "owner.json", owner("owner-1", "r12"));
  age_folder(target, 400);
  fs::create_directory_symlink(target, root / "linked");
  core::write_file_in_place(root / ".worker.2.lock", "{}");

  std::string out = captured([&] { EXPECT_EQ(run_simulated(detail::orphan_sweep_pass(root)), 3); });
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root / c.folder), !c.removed) << c.folder;
  EXPECT_TRUE(fs::exists(target / "owner.json"));
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
  EXPECT_TRUE(fs::exists(root / ".worker.2.lock"));
  EXPECT_EQ(core::test::log_tails(out), (Lines{"[INFO] [orphan-sweep] purged 3 orphan(s) (Firestore research doc missing)"}))
      << out;
  // A pass that removes nothing says nothing.
  out = captured([&] { EXPECT_EQ(run_simulated(detail::orphan_sweep_pass(root)), 0); });
  EXPECT_EQ(out, "");
}

// Every road that removes run folders (the owner's clear local storage, the start-up sweep of
// week-old folders, the orphan sweep) keeps a folder that a run of another process holds,
// however old its claim, or that a job of the device is still to run in; an unheld folder that
// no job needs goes. Each folder is one every road would otherwise take: old, stopped, its
// research gone.
TEST_F(RecoveryTest, NoRoadRemovesAFolderALiveRunOrAJobOfTheDeviceNeeds) {
  freeze_epoch();
  const fs::path root = core::_queues_dir();
  struct Road {
    std::string name;
    std::string prefix;  // its log lines
    std::function<int()> run;
  };
  const std::vector<Road> roads = {
      {"clear local storage", "[device-cmds] CLEAR_LOCAL_STORAGE: ",
       [] {
         _clear_local_storage();
         return -1;
       }},
      {"start-up sweep", "[startup-sweep] ", [&root] { return detail::startup_sweep(root, T / 1000); }},
      {"orphan sweep", "[orphan-sweep] ", [&] { return run_simulated(detail::orphan_sweep_pass(root)); }},
  };
  struct Row {
    std::string folder;
    std::string delivery;
    std::string why_kept;  // empty: removed
  };
  const std::string terminal = "the run at the terminal in worker slot 1 (process 4242)";
  const std::string sibling = "worker 2's served run (process 4343)";
  // Claim locks are aged by the wall clock.
  auto wall_ms = [] {
    using namespace std::chrono;
    return static_cast<long long>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const std::vector<Row> rows = {
      {"at-terminal", "stopped", "its run is in use by " + terminal},
      {"sibling-9h", "stopped", "its run is in use by " + sibling},
      {"in-snapshot", "stopped", "a job of this device is still to run in it"},
      {"resume-in-snapshot", "stopped", "a job of this device is still to run in it"},
      {"handed-off", "stopped", "a job of this device is still to run in it"},
      {"handing-over", "handing over", "its delivery is being handed over"},
      {"unheld", "stopped", ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::vector<std::unique_ptr<testkit::FolderHolder>> holders;
    for (const Row& row : rows) {
      const fs::path dir = run_folder(row.folder, core::dumps_compact(Record{{"status", row.delivery}}));
      core::write_file_in_place(dir / "owner.json",
                                core::dumps_compact(Record{{"uid", "owner-1"}, {"researchId", "r-" + row.folder}}));
      fs::create_directories(dir / "podcasts");
      core::write_file_in_place(dir / "podcasts" / "episode.mp3", "mp3");
    }
    holders.push_back(std::make_unique<testkit::FolderHolder>(root / "at-terminal", terminal));
    holders.push_back(std::make_unique<testkit::FolderHolder>(root / "sibling-9h", sibling));
    // The sibling's claim was written at its take-up, nine hours ago, and never since.
    core::write_file_in_place(core::_worker_lock_path(2),
                              core::dumps_compact(Record{{"pid", holders.back()->pid()},
                                                         {"worker_id", 2},
                                                         {"research_id", "r-sibling-9h"},
                                                         {"run_id", "sibling-9h"},
                                                         {"started_at", wall_ms() - 9 * 3'600'000LL}}));
    // Worker 3's line: a start waiting, a local resume running.
    core::write_file_in_place(
        root / "_pending_queue_worker_3.json",
        core::dumps_indented(Record{{"ts_ms", T},
                                    {"current", {{"topic", "t"}, {"resume_dir", (root / "resume-in-snapshot").string()}}},
                                    {"pending", Record::array({Record{{"run_id", "in-snapshot"}, {"research_id", "r-s"}}})},
                                    {"gate", Record::object()}},
                             2));
    // Handed off here: held until the funnel puts it on the job queue.
    _hold_jobs({Record{{"run_id", "handed-off"}, {"uid", "owner-1"}, {"research_id", "r-handed-off"}}},
               kDefaultAllowedStatuses);
    for (const Row& row : rows) age_folder(root / row.folder, 8 * 86'400);

    const std::string out = captured([&] { road.run(); });
    for (const Row& row : rows) {
      SCOPED_TRACE(row.folder);
      EXPECT_EQ(fs::exists(root / row.folder / "podcasts" / "episode.mp3"), !row.why_kept.empty()) << out;
      if (row.why_kept.empty()) {
        EXPECT_FALSE(fs::exists(root / row.folder));
      } else {
        EXPECT_EQ(lines_with(out, road.prefix + "kept " + row.folder + ": " + row.why_kept).size(), 1u) << out;
      }
    }
    holders.clear();
    detail::clear_held_jobs();
    for (const Row& row : rows) fs::remove_all(root / row.folder);
    fs::remove(root / "_pending_queue_worker_3.json");
    core::_delete_worker_lock(2);
  }
}

TEST_F(RecoveryTest, AResearchCreatedDuringTheSweepsPauseKeepsItsFolder) {
  freeze_epoch();
  const fs::path dir = run_folder("late", R"({"status":"completed"})");
  core::write_file_in_place(dir / "owner.json", core::dumps_compact(Record{{"uid", "owner-1"}, {"researchId", "rLate"}}));
  age_folder(dir, 400);
  clock_->at(100ms, [this] { research("owner-1", "rLate").set({{"status", "queued"}}); });
  const std::string out = captured([&] { EXPECT_EQ(run_simulated(detail::orphan_sweep_pass(core::_queues_dir())), 0); });
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_EQ(clock_->sleep_seconds(), std::vector<double>{0.25});
}

// ---- recovery of interrupted runs -----------------------------------------------------------

TEST_F(RecoveryTest, InterruptedRunsAreResumedMarkedOrLeftByTheirOwnerAndDevice) {
  core::save_worker_count(2);
  admin().document("devices/dev-1").set({{"supervised", true}});
  // The runs of the owner's tree; the owner field is `assignedWorker`.
  struct Case {
    std::string rid;
    Record doc;                                // besides status "ongoing"
    std::function<void(RecoveryTest&)> disk;   // run folder, locks
    std::string outcome;                       // "resumed", "marked", "stopped", "left"
    bool in_rehydrated;
    std::string line;                          // a log line of this run (empty: none asked)
  };
  const Record cp_config{{"skippedPhases", Record::array({4})}, {"depth", 2}};
  const std::vector<Case> cases = {
      {"r-resume", Record{{"deviceId", "dev-1"}, {"assignedWorker", 1}, {"backendRunId", "run-resume"}, {"topic", "doc topic"},
                    {"pipelineConfig", cp_config}},
       [](RecoveryTest& t) {
         const fs::path dir = t.run_folder("run-resume");
         core::write_file_in_place(dir / "checkpoint.json", R"({"phase":2,"topic":"checkpoint topic"})");
         core::write_file_in_place(dir / ".pause", "");
       },
       "resumed", true, "[INFO] Rehydrate: auto-resumed r-resume… on supervised device"},
      {"r-both-keys", Record{{"deviceId", "dev-1"}, {"backendRunId", "run-both"}, {"topic", "doc topic"},
                       {"pipelineConfig", Record{{"skippedPhases", Record::array({1})}, {"skipPhases", Record::array({2})}}}},
       [](RecoveryTest& t) { t.run_folder("run-both"); }, "resumed", true, ""},
      {"r-sibling", Record{{"deviceId", "dev-1"}, {"assignedWorker", 1}, {"backendRunId", "run-sib"}, {"topic", "t"}},
       [](RecoveryTest& t) { t.lock_file(2, t.live_pid(), "r-sibling"); }, "left", true,
       "already claimed by sibling worker 2"},
      {"r-stale-lock", Record{{"deviceId", "dev-1"}, {"assignedWorker", 1}, {"topic", "t"}},
       [](RecoveryTest& t) { t.lock_file(3, t.dead_pid(), "r-stale-lock"); }, "marked", true, ""},
      {"r-worker2", Record{{"deviceId", "dev-1"}, {"assignedWorker", 2}, {"topic", "t"}}, nullptr, "left", true,
       "[INFO] [rehydrate] r-worker2… owned by sibling worker 2 (fleet=2) — leaving it for that worker's own "
       "rehydration (no paused mark)"},
      {"r-worker3", Record{{"deviceId", "dev-1"}, {"assignedWorker", "3"}, {"topic", "t"}}, nullptr, "marked", true,
       "[INFO] [rehydrate] r-worker3… owned by out-of-fleet worker 3 (fleet=2) — marking paused_backend_restart "
       "(worker-1 safety net; a Resume re-routes it via claim)"},
      {"r-other-device", Record{{"deviceId", "dev-9"}, {"assignedWorker", 1}, {"topic", "t"}}, nullptr, "left", true,
       "[DEBUG] [rehydrate] r-other-device… runs on device dev-9… — left to that device"},
      {"r-handed-off", Record{{"deviceId", "dev-1"}, {"backendRunId", "run-handed"}, {"topic", "t"}},
       [](RecoveryTest& t) { t.run_folder("run-handed", R"({"status":"completed"})"); }, "left", true, ""},
      // A Stop whose run was interrupted before it wrote the stop: stopped in its phase.
      {"r-stopped", Record{{"deviceId", "dev-1"}, {"backendRunId", "run-stopped"}, {"topic", "t"}, {"currentPhase", 2}},
       [](RecoveryTest& t) { core::write_file_in_place(t.run_folder("run-stopped") / ".stop", ""); }, "stopped", true,
       "[INFO] [rehydrate] r-stopped… its run folder holds .stop — stopped in phase 2 (its stop's end was never written)"},
      {"r-no-topic", Record{{"deviceId", "dev-1"}, {"backendRunId", "run-notopic"}},
       [](RecoveryTest& t) { t.run_folder("run-notopic"); }, "marked", true, ""},
      {"r-bad-run-id", Record{{"deviceId", "dev-1"}, {"backendRunId", ".."}, {"topic", "t"}}, nullptr, "marked", true, ""},
      {"r-no-device", Record{{"backendRunId", "run-nodev"}, {"topic", "t"}}, [](RecoveryTest& t) { t.run_folder("run-nodev"); },
       "marked", true, ""},
      // The job this worker runs since its start (the listener took it before the recovery ran).
      {"r-taken", Record{{"deviceId", "dev-1"}, {"backendRunId", "run-taken"}, {"topic", "t"}},
       [](RecoveryTest&) { core::_QUEUE_STATE.set("current_job", Record{{"research_id", "r-taken"}}); }, "left", true,
       "[DEBUG] [rehydrate] r-taken… taken by this worker since its start — not an interrupted run"},
      // In this worker's snapshot, never started: left to the snapshot restore.
      {"r-never", Record{{"deviceId", "dev-1"}, {"topic", "t"}}, nullptr, "left", false, ""},
  };
  for (const Case& c : cases) {
    Record doc = c.doc;
    doc["status"] = "ongoing";
    research("owner-1", c.rid).set(doc);
    if (c.disk) c.disk(*this);
  }
  research("owner-1", "r-done").set({{"status", "completed"}});
  core::write_file_in_place(core::_queues_dir() / "_pending_queue.json",
                            core::dumps_compact(Record{{"current", nullptr},
                                                       {"pending", Record::array({Record{{"research_id", "r-never"},
                                                                                          {"uid", "owner-1"},
                                                                                          {"topic", "t"},
                                                                                          {"run_id", "run-never"}}})}}));
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  RehydrationSets sets;
  std::pair<int, int> counts;
  const std::string out = captured([&] { counts = testkit::run_to_end(_rehydrate_ongoing_for_tree("owner-1", "owner-1", sets)); });
  std::map<std::string, Record> jobs;
  for (const Record& j : q->snapshot()) jobs[j.value("research_id", "")] = j;
  int resumed = 0, marked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rid);
    const Record d = research_data("owner-1", c.rid);
    if (c.outcome == "resumed") ++resumed;
    if (c.outcome == "marked") ++marked;
    EXPECT_EQ(jobs.count(c.rid), c.outcome == "resumed" ? 1u : 0u);
    EXPECT_EQ(d.value("status", ""), c.outcome == "marked" ? kMark : c.outcome == "stopped" ? "stopped" : "ongoing");
    if (c.outcome == "stopped") {
      EXPECT_EQ(d.value("phase", -1), c.doc.value("currentPhase", 0));
      EXPECT_FALSE(d.contains("summary")) << d.dump();
    }
    if (c.outcome == "marked") {
      EXPECT_EQ(d.value("summary", ""), "Backend restarted mid-run — hit Resume to pick up from the last checkpoint.");
    }
    EXPECT_EQ(sets.rehydrated_rids.count(c.rid), c.in_rehydrated ? 1u : 0u);
    if (!c.line.empty()) {
      EXPECT_EQ(lines_with(out, c.line).size(), 1u) << out;
    }
  }
  EXPECT_EQ(counts, (std::pair{resumed, marked}));
  EXPECT_EQ(sets.left_to_restore, std::set<std::string>{"r-never"});
  EXPECT_FALSE(sets.rehydrated_rids.contains("r-done"));
  // The resume job: seven keys, the checkpoint's topic, the phases under the run's own name.
  EXPECT_EQ(jobs["r-resume"], (Record{{"topic", "checkpoint topic"},
                                      {"email", ""},
                                      {"config", {{"depth", 2}, {"skipPhases", Record::array({4})}}},
                                      {"run_id", "run-resume"},
                                      {"resume_dir", (core::_queues_dir() / "run-resume").string()},
                                      {"uid", "owner-1"},
                                      {"research_id", "r-resume"}}));
  EXPECT_EQ(nlohmann::json::parse(jobs["r-both-keys"]["config"].dump()),
            nlohmann::json::parse(R"({"skippedPhases":[1],"skipPhases":[2]})"));
  EXPECT_EQ(jobs["r-both-keys"]["topic"], "doc topic");
  EXPECT_FALSE(fs::exists(core::_queues_dir() / "run-resume" / ".pause"));

  // The snapshot restore that follows offers the run that never started; one it cannot put on
  // the queue for a Stop its folder holds ends stopped.
  research("owner-1", "r-never-stopped").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  core::write_file_in_place(run_folder("run-never-stopped") / ".stop", "");
  core::write_file_in_place(
      core::_queues_dir() / "_pending_queue.json",
      core::dumps_compact(Record{{"current", Record{{"research_id", "r-never"}, {"uid", "owner-1"}, {"topic", "t"}, {"run_id", "run-never"}}},
                                 {"pending", Record::array({Record{{"research_id", "r-never-stopped"},
                                                                   {"uid", "owner-1"},
                                                                   {"topic", "t"},
                                                                   {"run_id", "run-never-stopped"}}})}}));
  sets.left_to_restore.insert("r-never-stopped");
  detail::carry_snapshot_jobs();
  auto fresh = std::make_shared<JobQueue>();
  captured([&] { testkit::run_to_end(detail::restore_pending_snapshot(fresh, sets.rehydrated_rids, sets.left_to_restore)); });
  ASSERT_EQ(fresh->qsize(), 1u);
  EXPECT_EQ(fresh->snapshot()[0].value("research_id", ""), "r-never");
  EXPECT_EQ(research_data("owner-1", "r-never").value("status", ""), "ongoing");
  EXPECT_EQ(research_data("owner-1", "r-never-stopped").value("status", ""), "stopped");
  EXPECT_EQ(core::read_file(run_folder("run-never-stopped") / "delivery.json").has_value(), true);
}

TEST_F(RecoveryTest, TheSupervisedFlagAndTheQueueDecideBetweenResumeAndMark) {
  struct Case {
    std::string name;
    std::optional<Record> device, older_device;  // devices/dev-1 and users/owner-1/devices/dev-1
    bool queue_registered;
    bool resumed;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"supervised", Record{{"supervised", true}}, std::nullopt, true, true, ""},
      {"supervised in the older place", Record{{"supervised", false}}, Record{{"supervised", true}}, true, true, ""},
      {"not supervised", Record{{"status", "active"}}, Record{{"supervised", false}}, true, false, ""},
      {"no job queue yet", Record{{"supervised", true}}, std::nullopt, false, false,
       "[WARN] Rehydrate: no in-memory queue_ref yet (boot race) — cannot auto-resume r-run…, falling through to "
       "paused_backend_restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().document("devices/dev-1").set(*c.device);
    if (c.older_device)
      admin().document("users/owner-1/devices/dev-1").set(*c.older_device);
    else
      admin().document("users/owner-1/devices/dev-1").delete_();
    research("owner-1", "r-run").set({{"status", "ongoing"}, {"deviceId", "dev-1"}, {"backendRunId", "run-1"}, {"topic", "t"}});
    run_folder("run-1");
    auto q = std::make_shared<JobQueue>();
    register_job_queue(c.queue_registered ? q : nullptr);
    RehydrationSets sets;
    std::pair<int, int> counts;
    const std::string out = captured([&] { counts = testkit::run_to_end(_rehydrate_ongoing_for_tree("owner-1", "owner-1", sets)); });
    EXPECT_EQ(counts, (c.resumed ? std::pair{1, 0} : std::pair{0, 1})) << out;
    EXPECT_EQ(q->qsize(), c.resumed ? 1u : 0u);
    EXPECT_EQ(research_data("owner-1", "r-run").value("status", ""), c.resumed ? "ongoing" : kMark);
    if (!c.line.empty()) {
      EXPECT_EQ(lines_with(out, c.line).size(), 1u) << out;
    }
  }
}

TEST_F(RecoveryTest, PausedResearchesWithNoRunAreMarkedForTheirResumeNeverResumed) {
  core::save_worker_count(2);
  admin().document("devices/dev-1").set({{"supervised", true}});
  struct Case {
    std::string rid;
    Record doc;                               // besides status "paused"
    std::function<void(RecoveryTest&)> disk;  // run folder, locks
    std::string status;                       // what the research shows after
  };
  const std::vector<Case> cases = {
      // An update's stop at a Pause: the folder would resume, the device is supervised, and still
      // only the user's Resume goes on with it. The card its run raised goes with that run.
      {"p-own",
       Record{{"deviceId", "dev-1"}, {"assignedWorker", 1}, {"backendRunId", "run-p"}, {"topic", "t"}, {"phase", 2},
              {"pendingDecision",
               {{"alert_id", "p2_phase_timeout"}, {"phase", 2}, {"title", "Phase 2 is taking longer than expected"}}}},
       [](RecoveryTest& t) {
         const fs::path dir = t.run_folder("run-p");
         core::write_file_in_place(dir / "checkpoint.json", R"({"phase":2,"topic":"t"})");
         core::write_file_in_place(dir / ".pause", "");
       },
       kMark},
      {"p-no-device", Record{{"backendRunId", "run-pn"}, {"topic", "t"}}, nullptr, kMark},
      {"p-other-device", Record{{"deviceId", "dev-9"}, {"assignedWorker", 1}}, nullptr, "paused"},
      {"p-sibling", Record{{"deviceId", "dev-1"}, {"assignedWorker", 1}},
       [](RecoveryTest& t) { t.lock_file(2, t.live_pid(), "p-sibling"); }, "paused"},
      {"p-worker2", Record{{"deviceId", "dev-1"}, {"assignedWorker", 2}}, nullptr, "paused"},
      {"p-delivered", Record{{"deviceId", "dev-1"}, {"backendRunId", "run-pd"}},
       [](RecoveryTest& t) { t.run_folder("run-pd", R"({"status":"completed"})"); }, "paused"},
      // Stopped at its pause, its process gone before the stop was written.
      {"p-stopped", Record{{"deviceId", "dev-1"}, {"backendRunId", "run-ps"}, {"currentPhase", 2}},
       [](RecoveryTest& t) { core::write_file_in_place(t.run_folder("run-ps") / ".stop", ""); }, "stopped"},
  };
  for (const Case& c : cases) {
    Record doc = c.doc;
    doc["status"] = "paused";
    research("owner-1", c.rid).set(doc);
    if (c.disk) c.disk(*this);
  }
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  RehydrationSets sets;
  std::pair<int, int> counts;
  const std::string out = captured([&] { counts = testkit::run_to_end(_rehydrate_ongoing_for_tree("owner-1", "owner-1", sets)); });
  EXPECT_EQ(counts, (std::pair{0, 2})) << out;
  EXPECT_EQ(q->qsize(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rid);
    const Record d = research_data("owner-1", c.rid);
    EXPECT_EQ(d.value("status", ""), c.status);
    EXPECT_TRUE(sets.rehydrated_rids.contains(c.rid));
    if (c.status == kMark) {
      EXPECT_EQ(d.value("summary", ""), "Backend restarted mid-run — hit Resume to pick up from the last checkpoint.");
      EXPECT_EQ(d.value("phase", -1), c.doc.value("phase", -1));
      testkit::expect_final(admin(), cloud::research_doc_path("owner-1", c.rid),
                            core::_queues_dir() / c.doc.value("backendRunId", std::string("none")),
                            testkit::EndedBy::restart);
    }
  }
  EXPECT_EQ(research_data("owner-1", "p-stopped").value("phase", -1), 2);
  EXPECT_EQ(lines_with(out, "p-own…"),
            Lines{"[INFO] [rehydrate] p-own… paused with no run behind it — marking paused_backend_restart (the web "
                  "app's Resume takes it up)"});
  EXPECT_TRUE(fs::exists(core::_queues_dir() / "run-p" / ".pause"));
}

// A start-up stop of a run folder holding `.stop` that the store refuses is kept by the outbox;
// when it lands later, in this process or in a later one that replays it, the research ends
// "stopped" in its phase and the run folder's meta.json and delivery.json say so, as they would
// have had it landed at once.
TEST_F(RecoveryTest, AStartUpStopThatLandsLateWritesItsFoldersRecords) {
  const auto refuse_writes = [&](bool refuse) {
    std::string rules = cloud::test::kUserTreeRules;
    const std::string read_rule = "allow read, delete: if hasDevice();";
    rules.replace(rules.find(read_rule), read_rule.size(), "allow read, delete: if hasDevice() && uid != 'denied-uid';");
    const std::string write_rule =
        "allow create, update: if hasDevice() && request.resource.data.deviceId == request.auth.token.deviceId;";
    if (refuse) rules.replace(rules.find(write_rule), write_rule.size(), "allow create, update: if false;");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  };
  const auto record = [&](const std::string& run_id, const char* name) {
    return core::parse_record(core::read_file(core::_queues_dir() / run_id / name).value_or("{}")).value_or(Record());
  };
  for (const bool later_process : {false, true}) {
    SCOPED_TRACE(later_process ? "in a later process" : "in this process");
    clear_collection("users/owner-1/researches");
    const std::string rid = later_process ? "r-late-next" : "r-late-here";
    const std::string run_id = "run-" + rid;
    research("owner-1", rid).set({{"status", "ongoing"}, {"deviceId", "dev-1"}, {"backendRunId", run_id},
                                  {"topic", "t"}, {"currentPhase", 3}});
    const fs::path dir = run_folder(run_id, R"({"status":"running","topic":"t"})");
    core::write_file_in_place(dir / "meta.json", R"({"status":"ongoing","phase":3,"topic":"t"})");
    core::write_file_in_place(dir / ".stop", "");
    refuse_writes(true);
    RehydrationSets sets;
    std::string out = captured([&] { testkit::run_to_end(_rehydrate_ongoing_for_tree("owner-1", "owner-1", sets)); });
    ASSERT_EQ(lines_with(out, "not written yet — the outbox keeps trying it").size(), 1u) << out;
    EXPECT_EQ(record(run_id, "meta.json").value("status", ""), "ongoing");
    EXPECT_TRUE(cloud::outbox::holds(rid, kRehydrateStopKind));
    if (later_process) cloud::outbox::forget_for_tests();  // its file keeps the stop
    refuse_writes(false);
    out = captured([&] {
      if (later_process) cloud::outbox::start();
      ASSERT_TRUE(cloud::outbox::wait_settled(rid, 120s)) << "the kept stop did not land";
    });
    const Record d = research_data("owner-1", rid);
    EXPECT_EQ(d.value("status", ""), "stopped") << out;
    EXPECT_EQ(d.value("phase", -1), 3);
    const Record meta = record(run_id, "meta.json"), delivery = record(run_id, "delivery.json");
    EXPECT_EQ(meta.value("status", ""), "stopped") << out;
    EXPECT_EQ(meta.value("phase", -1), 3);
    EXPECT_EQ(meta.value("topic", ""), "t");
    EXPECT_EQ(delivery.value("status", ""), "stopped") << out;
    EXPECT_EQ(lines_with(out, "landed late"),
              Lines{"[INFO] Rehydrate: stop of " + rid + "… landed late — stopped in phase 3, its run folder's records with it"});
  }
}

TEST_F(RecoveryTest, TheRestartMarkKeepsAStatusWrittenSinceTheResearchWasRead) {
  // The research moves on (a cancel's "stopped", a Resume's "ongoing") after the recovery read it
  // and before its mark: the mark is written only over the status it replaces, at the start's
  // rehydration and at the reconcile of a dead sibling's runs alike.
  core::save_worker_count(2);
  struct Case {
    std::string name, status, moved_to;
    bool reconcile;  // the dead-worker reconcile's road, else the start's rehydration
  };
  const std::vector<Case> cases = {
      {"a cancel over an interrupted run", "ongoing", "stopped", false},
      {"a Resume over a pause", "paused", "ongoing", false},
      {"a cancel over a dead sibling's run", "ongoing", "stopped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_collection("users/owner-1/researches");
    Record doc{{"status", c.status}, {"deviceId", "dev-1"}};
    if (c.reconcile) doc["assignedWorker"] = 2;
    research("owner-1", "r-moved").set(doc);
    firebase::clear_faults();
    firebase::inject_hang("BeginTransaction", 1);
    RehydrationSets sets;
    std::string out;
    std::thread recovery([&] {
      out = captured([&] {
        if (c.reconcile)
          testkit::run_to_end(_reconcile_dead_worker_runs("owner-1", {2}));
        else
          testkit::run_to_end(_rehydrate_ongoing_for_tree("owner-1", "owner-1", sets));
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (firebase::hanging("BeginTransaction") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(firebase::hanging("BeginTransaction"), 1);
    research("owner-1", "r-moved").update({{"status", c.moved_to}});
    firebase::clear_faults();  // the hang goes, taken or not
    recovery.join();
    EXPECT_EQ(research_data("owner-1", "r-moved").value("status", ""), c.moved_to) << out;
    EXPECT_EQ(lines_with(out, "not marked"),
              Lines{"[DEBUG] Rehydrate: r-moved… not marked paused_backend_restart — it shows \"" + c.moved_to +
                    "\", not \"" + c.status + "\""});
  }
  firebase::clear_faults();
}

TEST_F(RecoveryTest, ADeniedOrHeldQueryTouchesNoRun) {
  research("denied-uid", "r1").set({{"status", "ongoing"}});
  research("owner-1", "r2").set({{"status", "ongoing"}});
  struct Case {
    std::string name, tree;
    bool hold;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"denied", "denied-uid", false,
       "[DEBUG] [rehydrate:ongoing] read denied for tree denied-uid… — relying on device-queue + on-disk state"},
      {"held past 15 s", "owner-1", true, "[WARN] Rehydrate query (ongoing) timed out after 15s — skipping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the held query runs its 15 s on a cut clock: a denial must come back within the bound.
    // Its bound is cut only once the query is held: a cut before the call reached the hang would
    // leave the hang armed for a later query.
    std::optional<testkit::ScaledClock> clock;
    if (c.hold) {
      clock.emplace(1000);
      clock->keep_bound(15s, [] { return firebase::hanging("RunQuery") > 0; });
    }
    firebase::clear_faults();
    if (c.hold) firebase::inject_hang("RunQuery", 1);
    RehydrationSets sets;
    std::pair<int, int> counts{-1, -1};
    const std::string out = captured([&] { counts = testkit::run_to_end(_rehydrate_ongoing_for_tree(c.tree, "owner-1", sets)); });
    firebase::release_hangs();
    EXPECT_EQ(counts, (std::pair{0, 0}));
    EXPECT_TRUE(sets.rehydrated_rids.empty());
    EXPECT_EQ(lines_with(out, c.line).size(), 1u) << out;
    if (clock) {
      // One bound for each status's query (the "paused" one answers at once).
      EXPECT_EQ(clock->count(15s), 2u);
      clock.reset();
      stretch_clock();
    }
  }
  EXPECT_EQ(research_data("owner-1", "r2").value("status", ""), "ongoing");
}

TEST_F(RecoveryTest, SharersTreesAreReadFromTheDeviceAndScannedInTurn) {
  // The list: the owner, empty and non-text entries dropped, a repeated uid kept.
  admin().document("devices/dev-1").set(
      {{"sharedWith", Record::array({"owner-1", "", nullptr, "s1", 7, "s2", "s1"})}});
  std::vector<std::string> sharers;
  std::string out = captured([&] { sharers = testkit::run_to_end(detail::read_sharer_list("owner-1")); });
  EXPECT_EQ(sharers, (std::vector<std::string>{"s1", "s2", "s1"}));
  EXPECT_EQ(out, "");
  // No device document: no list, no line.
  admin().document("devices/dev-1").delete_();
  out = captured([&] { sharers = testkit::run_to_end(detail::read_sharer_list("owner-1")); });
  EXPECT_TRUE(sharers.empty());
  EXPECT_EQ(out, "");
  // A read that does not answer within 10 s.
  {
    testkit::ScaledClock clock(1000);
    // Cut only once the read is held: cut before it got there, the hang stayed armed and took
    // a later read of the row for good.
    clock.keep_bound(10s, [] { return firebase::hanging("BatchGetDocuments") > 0; });
    firebase::inject_hang("BatchGetDocuments", 1);
    out = captured([&] { sharers = testkit::run_to_end(detail::read_sharer_list("owner-1")); });
    firebase::release_hangs();
    EXPECT_TRUE(sharers.empty());
    EXPECT_EQ(lines_with(out, "sharedWith"),
              Lines{"[WARN] [rehydrate:sharers] sharedWith read failed () — owner-only rehydration"});
    EXPECT_EQ(clock.count(10s), 1u);
  }
  stretch_clock();

  // The scan: each uid in turn, a failing tree skipped, the totals of the others.
  std::vector<std::string> scanned;
  TreeRehydrateSlot tree = [&scanned](std::string uid, std::string owner,
                                      RehydrationSets& sets) -> asio::awaitable<std::pair<int, int>> {
    scanned.push_back(uid + "/" + owner);
    if (uid == "s-failing-tree-uid") throw std::runtime_error("checkpoint unreadable");
    sets.rehydrated_rids.insert("from-" + uid);
    co_return std::pair{1, 2};
  };
  RehydrationSets sets;
  std::pair<int, int> totals;
  out = captured([&] {
    totals = testkit::run_to_end(_scan_sharer_trees({"s1", "s-failing-tree-uid", "s1", "s2"}, "owner-1", sets, tree));
  });
  EXPECT_EQ(scanned, (std::vector<std::string>{"s1/owner-1", "s-failing-tree-uid/owner-1", "s1/owner-1", "s2/owner-1"}));
  EXPECT_EQ(totals, (std::pair{3, 6}));
  EXPECT_EQ(lines_with(out, "scan failed"),
            Lines{"[WARN] [rehydrate:sharers] tree s-failing-tr… scan failed (checkpoint unreadable) — skipping"});
  EXPECT_EQ(sets.rehydrated_rids, (std::set<std::string>{"from-s1", "from-s2"}));

  // Through the real tree scan: a sharer's own run marked in its tree, a refused tree (0, 0).
  research("s1", "rs").set({{"status", "ongoing"}, {"deviceId", "dev-1"}, {"topic", "t"}});
  RehydrationSets real;
  out = captured([&] { totals = testkit::run_to_end(_scan_sharer_trees({"denied-uid", "s1", "s1"}, "owner-1", real)); });
  EXPECT_EQ(totals, (std::pair{0, 1})) << out;
  EXPECT_EQ(research_data("s1", "rs").value("status", ""), kMark);
  EXPECT_EQ(real.rehydrated_rids, std::set<std::string>{"rs"});
}

// ---- dead workers' runs ---------------------------------------------------------------------

TEST_F(RecoveryTest, DeadWorkersRunsAreMarkedByWorkerOne) {
  core::save_worker_count(3);
  struct Case {
    std::string rid;
    Record doc;
    std::function<void(RecoveryTest&)> disk;
    bool marked;
    std::string ended = "";  // the status it ends with when not marked ("ongoing" when empty)
  };
  const std::vector<Case> cases = {
      {"d-worker2", Record{{"assignedWorker", 2}}, nullptr, true},
      // Killed after its Stop's .stop, before its end: stopped in its phase, not "hit Resume".
      {"d-killed-mid-stop", Record{{"assignedWorker", 2}, {"backendRunId", "run-stop"}, {"phase", 2}, {"currentPhase", 2}},
       [](RecoveryTest& t) {
         t.run_folder("run-stop", R"({"status":"ongoing"})");
         core::write_file_in_place(core::_queues_dir() / "run-stop" / ".stop", "stop");
       },
       false, "stopped"},
      {"d-worker3-own-stale-lock", Record{{"assignedWorker", 3}},
       [](RecoveryTest& t) { t.lock_file(3, t.dead_pid(), "d-worker3-own-stale-lock"); }, true},
      {"d-worker3-live-sibling", Record{{"assignedWorker", 3}},
       [](RecoveryTest& t) { t.lock_file(2, t.live_pid(), "d-worker3-live-sibling"); }, false},
      {"d-delivered", Record{{"assignedWorker", 2}, {"backendRunId", "run-del"}},
       [](RecoveryTest& t) { t.run_folder("run-del", R"({"status":"completed"})"); }, false},
      {"d-bad-delivery", Record{{"assignedWorker", 2}, {"backendRunId", "run-bad"}},
       [](RecoveryTest& t) { t.run_folder("run-bad", "{oops"); }, true},
      {"d-worker1", Record{{"topic", "t"}}, nullptr, false},
      {"d-other-device", Record{{"assignedWorker", 2}, {"deviceId", "dev-9"}}, nullptr, false},
  };
  for (const Case& c : cases) {
    Record doc = c.doc;
    doc["status"] = "ongoing";
    research("owner-1", c.rid).set(doc);
    if (c.disk) c.disk(*this);
  }
  research("owner-1", "d-already").set({{"status", kMark}, {"assignedWorker", 2}, {"summary", "earlier"}});
  int n = -1;
  std::string out = captured([&] { n = testkit::run_to_end(_reconcile_dead_worker_runs("owner-1", {2, 3})); });
  EXPECT_EQ(n, 3) << out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rid);
    EXPECT_EQ(research_data("owner-1", c.rid).value("status", ""),
              c.marked ? kMark : (c.ended.empty() ? "ongoing" : c.ended));
  }
  EXPECT_EQ(research_data("owner-1", "d-killed-mid-stop").value("phase", -1), 2);
  EXPECT_EQ(core::parse_record(core::read_file(core::_queues_dir() / "run-stop" / "delivery.json").value_or(""))
                .value_or(Record())
                .value("status", ""),
            "stopped");
  testkit::expect_final(testkit::RunLeft{.research = research_data("owner-1", "d-killed-mid-stop"),
                                         .delivery = core::parse_record(core::read_file(core::_queues_dir() / "run-stop" /
                                                                                        "delivery.json")
                                                                            .value_or(""))
                                                         .value_or(Record())},
                        testkit::EndedBy::restart);
  EXPECT_EQ(research_data("owner-1", "d-already").value("summary", ""), "earlier");
  EXPECT_EQ(lines_with(out, "d-worker2…"),
            Lines{"[INFO] [dead-worker-reconcile] d-worker2… owned by dead worker 2 — marked paused_backend_restart"});
  // Nothing dead: no read at all.
  firebase::inject_fault("RunQuery", StatusCode::UNAVAILABLE, 1);
  EXPECT_EQ(testkit::run_to_end(_reconcile_dead_worker_runs("owner-1", {})), 0);
  EXPECT_EQ(firebase::faults_fired("RunQuery"), 0);
  firebase::clear_faults();
  // A query that does not answer within 15 s.
  {
    testkit::ScaledClock clock(1000);
    clock.keep_bound(15s, [] { return firebase::hanging("RunQuery") > 0; });  // cut once held
    firebase::inject_hang("RunQuery", 1);
    out = captured([&] { n = testkit::run_to_end(_reconcile_dead_worker_runs("owner-1", {2})); });
    firebase::release_hangs();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(lines_with(out, "timed out"),
              Lines{"[WARN] [dead-worker-reconcile] ongoing-query timed out after 15s — skipping"});
  }
}

TEST_F(RecoveryTest, TheReconcileLoopNamesTheDeadWorkersInOrder) {
  core::save_worker_count(3);
  // Markers as the supervisor leaves them, written two minutes ago.
  for (long long w : {3, 2}) {
    core::_write_worker_dead_marker(w, 4242, 5);
    Record marker = *core::parse_record(*core::read_file(core::_worker_dead_marker_path(w)));
    marker["died_at"] = marker["died_at"].get<long long>() - 120'000;
    core::write_file_in_place(core::_worker_dead_marker_path(w), core::dumps_compact(marker));
  }
  research("owner-1", "d1").set({{"status", "ongoing"}, {"assignedWorker", 3}});
  research("owner-1", "d2").set({{"status", "ongoing"}, {"assignedWorker", 1}});
  // 90 s pass to pass in 3 s; the query's 15 s bound stays well above the emulator's answer.
  testkit::ScaledClock clock(30);
  const std::string out = captured([&] {
    auto body = [&]() -> asio::awaitable<void> {
      core::Task loop = core::Task::start(co_await asio::this_coro::executor, _dead_worker_reconcile_loop());
      // Until a pass has marked the run (a pass whose query ran out of time marks nothing), then
      // one more pass, which finds nothing left to mark.
      auto marked = [this] { return research_data("owner-1", "d1").value("status", "") == kMark; };
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!marked() && std::chrono::steady_clock::now() < deadline) co_await core::sleep_for(30ms);
      const std::size_t passes = clock.count(90s);
      while (clock.count(90s) < passes + 2 && std::chrono::steady_clock::now() < deadline)
        co_await core::sleep_for(30ms);
      loop.cancel();
      co_await loop.wait();
    };
    testkit::run_to_end(body());
  });
  EXPECT_EQ(lines_with(out, "dead-worker-reconcile] marked"),
            Lines{"[INFO] [dead-worker-reconcile] marked 1 abandoned run(s) paused_backend_restart (dead workers: [2, 3])"})
      << out;
  EXPECT_EQ(research_data("owner-1", "d1").value("status", ""), kMark);
  EXPECT_EQ(research_data("owner-1", "d2").value("status", ""), "ongoing");
}

}  // namespace
}  // namespace zv::serve
