// The queue listener against the Firestore emulator: a paired device (owner "owner-1", one
// sharer) whose listener hands its jobs to a loop of the test's own; the epoch is fixed. The
// device-command and run-command listeners join it where they share its road (a stream the
// store ends).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include <unistd.h>

#include <thread>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "control/command_listener.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "firebase/faults.hpp"
#include "firebase/thread_faults.hpp"
#include "serve/device_commands.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/pending_enq.hpp"
#include "serve/reconnect.hpp"
#include "serve/rescan.hpp"
#include "serve/server_exit.hpp"
#include "testkit/cut_proxy.hpp"
#include "testkit/emulators.hpp"
#include "testkit/records.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/sim_clock.hpp"
#include "testkit/testkit.hpp"

namespace zv::serve {
namespace {

using core::test::lines_with;
using Lines = std::vector<std::string>;

constexpr std::int64_t T = 1'800'000'000'000;
constexpr std::int64_t H = 3'600'000;

class ListenerTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_init_queue_state();
    detail::clear_held_jobs();
    detail::forget_hand_offs();
    detail::reset_sharer_cache();
    detail::reset_exit_scheduled();
    _REST_DEFER_SEEN = false;
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    clock_ = std::make_unique<testkit::SimClock>();
    core::rebase_epoch_clock(T);
    detail::process_start_ms = T - 5'000;
    pair_device_user("dev-1");
    configure_device("dev-1");
    ASSERT_TRUE(cloud::init_firebase());
    admin().document("devices/dev-1").set({{"sharedWith", Record::array({"sharer-1"})}});
    work_.emplace(ctx_.get_executor());
    loop_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    stop_firestore_start_listener();
    firebase::clear_faults();
    detail::before_hand_off = nullptr;
    detail::before_funnel_read = nullptr;
    detail::clear_held_jobs();
    detail::set_intake_actions({});
    work_.reset();
    ctx_.stop();
    if (loop_.joinable()) loop_.join();
    detail::reset_exit_scheduled();
    core::WORKER_ID = saved_worker_;
    core::_init_queue_state();
    clock_.reset();
    cloud::test::DeviceCloudTest::TearDown();
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  void add_queue(const std::string& id, const Record& f) { admin().document("devices/dev-1/queue/" + id).set(f); }
  bool queued(const std::string& id) { return admin().document("devices/dev-1/queue/" + id).get().exists(); }
  firebase::DocumentReference research(const std::string& uid, const std::string& rid) {
    return admin().document(cloud::research_doc_path(uid, rid));
  }
  Record research_data(const std::string& uid, const std::string& rid) { return research(uid, rid).get().data(); }
  // A start request of the owner with its research document.
  Record request(const std::string& rid, const std::string& by = "owner-1", const std::string& uid = "owner-1") {
    return Record{{"uid", uid}, {"submittedBy", by}, {"researchId", rid}, {"topic", "Topic " + rid},
                  {"timestamp", T - 5000}};
  }
  void start() { start_firestore_start_listener(q_, ctx_.get_executor()); }
  // Waits until `pred` holds, within the bound of the listener hearing a change: each wait here
  // begins with a queue document the listener has to hear.
  template <class P>
  bool eventually(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + testkit::kListenerHears;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }
  std::vector<std::string> job_ids() {
    std::vector<std::string> out;
    for (const auto& j : q_->snapshot()) out.push_back(j.value("research_id", ""));
    return out;
  }

  // The row's output, in a log file the row reads; on a failure the log, the failure in it, is
  // shown once the output is back on the terminal.
  class RowLog {
   public:
    explicit RowLog(std::filesystem::path path) : path_(std::move(path)), file_(std::in_place, path_) {}
    ~RowLog() {
      file_.reset();
      if (::testing::Test::HasFailure()) std::cout << core::read_file(path_).value_or("") << std::flush;
    }
    std::string text() const { return file_->text(); }

   private:
    std::filesystem::path path_;
    std::optional<core::test::StdoutFile> file_;
  };

  std::shared_ptr<JobQueue> q_ = std::make_shared<JobQueue>();
  asio::io_context ctx_;

 private:
  int saved_worker_ = 1;
  std::unique_ptr<testkit::SimClock> clock_;
  std::unique_ptr<firebase::FirestoreClient> admin_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loop_;
};

TEST_F(ListenerTest, WaitingRequestsAreHandledOnceEachInOrder) {
  for (const char* rid : {"r1", "r2", "r3"})
    research("owner-1", rid).set({{"status", "queued"}, {"pendingDecision", {{"id", "old"}}}});
  add_queue("a", request("r1"));
  add_queue("b", request("r2"));
  add_queue("c", request("r3"));
  add_queue("d-processed", Record{{"processed", true}, {"researchId", "r9"}, {"uid", "owner-1"}, {"topic", "x"}});
  add_queue("e-empty", Record{{"action", ""}, {"researchId", "r9"}, {"uid", "owner-1"}, {"topic", "x"}});
  add_queue("f-Start", Record{{"action", "Start"}, {"researchId", "r9"}, {"uid", "owner-1"}, {"topic", "x"}});
  std::string out = core::test::captured([&] {
    start();
    ASSERT_TRUE(eventually([&] { return q_->qsize() == 3; }));
  });
  EXPECT_EQ(job_ids(), (std::vector<std::string>{"r1", "r2", "r3"}));
  Record job = q_->snapshot()[0];
  EXPECT_EQ(testkit::keys_of(job),
            (std::vector<std::string>{"topic", "email", "config", "run_id", "uid", "research_id",
                                      "brief_text", "user_sources", "user_links", "request_ms"}));
  EXPECT_EQ(job["request_ms"], T - 5000);  // the run's listener obeys a Stop made after it
  EXPECT_EQ(job["run_id"], make_run_id("Topic r1", T));
  EXPECT_EQ(job["topic"], "Topic r1");
  Record r1 = research_data("owner-1", "r1");
  EXPECT_EQ(r1["status"], "ongoing");
  EXPECT_EQ(r1["assignedWorker"], 1);
  EXPECT_EQ(r1["backendRunId"], job["run_id"]);
  EXPECT_FALSE(r1.contains("pendingDecision"));
  EXPECT_FALSE(r1.contains("queuePosition"));
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(queued(id)) << id;
  for (const char* id : {"d-processed", "e-empty", "f-Start"}) EXPECT_TRUE(queued(id)) << id;
  EXPECT_EQ(lines_with(out, "Firestore start: uid=").size(), 3u) << out;
  EXPECT_EQ(lines_with(out, "Firestore start listener active on devices/dev-1…/queue/").size(), 1u);
  // A new request later, and a change to a document already seen: only the new one is taken.
  admin().document("devices/dev-1/queue/f-Start").update({{"restDeferredAt", T}});
  research("owner-1", "r4").set({{"status", "queued"}});
  add_queue("g", request("r4"));
  ASSERT_TRUE(eventually([&] { return q_->qsize() == 4; }));
  EXPECT_TRUE(queued("f-Start"));
}

TEST_F(ListenerTest, StaleRulesScreeningAndSenders) {
  std::vector<std::string> cancels;
  detail::set_intake_actions({.cancel = [&](const firebase::DocumentSnapshot& d) { cancels.push_back(d.id()); }});
  struct Case {
    std::string id;
    Record queue;
    std::optional<Record> research;  // under the request's uid (or `submittedBy` for the 12 h rule)
    std::string rid;
    bool stays, taken;
    std::string line;  // part of the log line it gives ("" for none checked)
  };
  auto req = [&](const std::string& rid, Record extra = Record::object()) {
    Record r = request(rid);
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  Record queued_doc{{"status", "queued"}};
  const std::vector<Case> cases = {
      {"claim-10s", req("c1", {{"assignedWorker", 2}, {"claimedAt", T - 10'000}}), queued_doc, "c1", true, false, ""},
      {"claim-30000", req("c2", {{"assignedWorker", 2}, {"claimedAt", T - 30'000}}), queued_doc, "c2", true, false, ""},
      {"claim-31s", req("c3", {{"assignedWorker", 2}, {"claimedAt", T - 31'000}}), queued_doc, "c3", false, true,
       "Queue: stale-skip ZOMBIE c3… topic='Topic c3' submittedBy=owner-1 assignedWorker=2 claimedAt=1799999969000 age_since_claim=31s — releasing"},
      {"claim-own-old", req("c4", {{"assignedWorker", 1}, {"claimedAt", T - 3'000}}), queued_doc, "c4", true, false, ""},
      {"claim-own-before", req("c5", {{"assignedWorker", 1}, {"claimedAt", T - 10'000}}), queued_doc, "c5", false, true,
       "Queue: stale-skip ZOMBIE c5…"},
      {"old-queued", req("o1", {{"timestamp", T - 13 * H}}), queued_doc, "o1", true, false,
       "Queue: stale-skip ABANDONED exempt o1… — research doc still status=queued (parked run awaiting pickup; age=46800s)"},
      {"old-ongoing", req("o2", {{"timestamp", T - 13 * H}}), Record{{"status", "ongoing"}}, "o2", false, false,
       "Queue: stale-skip ABANDONED o2… topic='Topic o2' submittedBy=owner-1 age=46800s — deleting"},
      {"old-resume", req("o3", {{"timestamp", T - 13 * H}, {"action", "resume"}}), std::nullopt, "o3", false, false,
       "Queue: stale-skip ABANDONED o3…"},
      {"old-cancel", req("o4", {{"timestamp", T - 13 * H}, {"action", "cancel"}}), std::nullopt, "o4", true, false, ""},
      {"old-stamped", req("o5", {{"timestamp", T - 13 * H}, {"restDeferredAt", T - 12 * H}}), Record{{"status", "ongoing"}},
       "o5", false, true, ""},
      {"by-research", req("o6", {{"timestamp", nullptr}}), Record{{"status", "queued"}, {"updatedAt", T - 13 * H}}, "o6",
       false, false, "Queue: stale-skip ABANDONED-BY-RESEARCH o6… topic='Topic o6' research_age=46800s — deleting"},
      {"missing-topic", req("m1", {{"topic", "   "}}), queued_doc, "m1", false, false,
       "Firestore start request missing fields: uid=owner-1, rid=m1, topic="},
      {"gone", req("g1"), std::nullopt, "g1", false, false,
       "Queue: skipped — research doc g1 no longer exists (user deleted chat?)"},
      {"archived", req("g2"), Record{{"status", "archived"}}, "g2", false, false,
       "Queue: skipped — research g2… already status=archived (cancel landed mid-claim?)"},
      {"sibling", req("g3"), Record{{"status", "ongoing"}}, "g3", false, false,
       "… already running on sibling worker 2 (PID "},
      {"paused", req("g4"), Record{{"status", "paused"}}, "g4", false, true, ""},
      {"stranger", req("s1", {{"submittedBy", "stranger"}}), queued_doc, "s1", false, false,
       "[WARN] [start-listener] worker 1: refused request stranger from stranger (uid=owner-1): neither the device owner nor a sharer"},
      {"sharer", req("s2", {{"submittedBy", "sharer-1"}, {"uid", "sharer-1"}}), queued_doc, "s2", false, true, ""},
      {"mistyped", req("t1", {{"topic", 5}}), queued_doc, "t1", true, false,
       "[WARN] [start-listener] worker 1: queue doc mistyped skipped: field 'topic' is not text"},
  };
  // A live claim lock of a sibling on "g3".
  std::filesystem::create_directories(core::_queues_dir());
  core::write_file_atomic(core::_queues_dir() / ".worker.2.lock",
                          core::dumps(Record{{"worker_id", 2}, {"pid", ::getpid()}, {"research_id", "g3"},
                                             {"started_at", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count()}}));
  for (const auto& c : cases) {
    if (c.research) {
      const std::string owner = c.queue.value("uid", std::string("owner-1"));
      research(owner, c.rid).set(*c.research);
    }
    add_queue(c.id, c.queue);
  }
  std::vector<std::string> want_jobs;
  for (const auto& c : cases)
    if (c.taken) want_jobs.push_back(c.rid);
  std::string out = core::test::captured([&] {
    start();
    // "stranger" is the last document of the first snapshot.
    ASSERT_TRUE(eventually([&] {
      return q_->qsize() == want_jobs.size() && !queued("stranger") &&
             research_data("owner-1", "s1").value("status", std::string()) == "error";
    }));
  });
  auto jobs = job_ids();
  std::sort(jobs.begin(), jobs.end());
  std::sort(want_jobs.begin(), want_jobs.end());
  EXPECT_EQ(jobs, want_jobs);
  for (const auto& c : cases) {
    EXPECT_EQ(queued(c.id), c.stays) << c.id;
    if (!c.line.empty()) {
      EXPECT_EQ(lines_with(out, c.line).size(), 1u) << c.id << "\n" << out;
    }
  }
  EXPECT_EQ(cancels, (std::vector<std::string>{"old-cancel"}));
  std::filesystem::remove(core::_queues_dir() / ".worker.2.lock");
  // Refused and incomplete requests tell the user why.
  for (const char* rid : {"m1", "s1", "t1"}) {
    Record r = research_data("owner-1", rid);
    EXPECT_EQ(r["status"], "error") << rid;
    EXPECT_FALSE(r.value("lastError", std::string()).empty()) << rid;
  }
  EXPECT_NE(research_data("owner-1", "t1")["lastError"].get<std::string>().find("topic"), std::string::npos);
}

// Two starts of one topic handled in one second (a double submit, or two made while the device
// was off and delivered together) get a run folder name each, by the rule of the terminal's:
// the name, then "_2"; a name a folder on disk has already (a run at the terminal of the same
// topic and second) is passed over too.
TEST_F(ListenerTest, StartsOfOneTopicInOneSecondGetANameEach) {
  const std::string base = make_run_id("Same topic", T);
  std::filesystem::create_directories(core::_queues_dir() / (base + "_2"));
  int n = 0;
  for (const char* rid : {"s1", "s2"}) {
    research("owner-1", rid).set({{"status", "queued"}});
    Record r = request(rid);
    r["topic"] = "Same topic";
    r["timestamp"] = T - 5000 + n++;
    add_queue(std::string("q-") + rid, r);
  }
  register_job_queue(q_);  // the worker's line, as the program registers it
  core::test::captured([&] {
    start();
    ASSERT_TRUE(eventually([&] { return q_->qsize() == 2; }));
  });
  register_job_queue(nullptr);
  std::map<std::string, std::string> named;
  for (const Record& job : q_->snapshot()) named[job.value("research_id", "")] = job.value("run_id", "");
  EXPECT_EQ(named, (std::map<std::string, std::string>{{"s1", base}, {"s2", base + "_3"}}));
  for (const auto& [rid, run_id] : named) EXPECT_EQ(research_data("owner-1", rid)["backendRunId"], run_id) << rid;
  std::filesystem::remove_all(core::_queues_dir() / (base + "_2"));
}

TEST_F(ListenerTest, HandOffWhenBusyAtTheGateAndAfterAClaim) {
  // Busy: queued behind the running job.
  core::_QUEUE_STATE.set("running", true);
  core::_QUEUE_STATE.set("current_job", Record{{"research_id", "rc"}, {"topic", "Current run"}});
  research("owner-1", "b1").set({{"status", "queued"}});
  add_queue("b1", request("b1"));
  start();
  ASSERT_TRUE(eventually([&] { return q_->qsize() == 1; }));
  EXPECT_EQ(testkit::unordered(research_data("owner-1", "b1")),
            testkit::unordered(Record{{"status", "queued"}, {"backendRunId", make_run_id("Topic b1", T)},
                                      {"queuePosition", 1}, {"queuedBehindRunId", "rc"},
                                      {"queuedBehindTitle", "Current run"}, {"deviceId", "dev-1"}}));

  // The gate on both sides of its deadline.
  core::_QUEUE_STATE.set("running", false);
  core::_QUEUE_STATE.set("current_job", std::any());
  q_ = std::make_shared<JobQueue>();
  stop_firestore_start_listener();
  research("owner-1", "rp").set({{"status", "ongoing"}, {"title", "Previous title"}});
  core::_QUEUE_STATE.set("last_completed_rid", std::string("rp"));
  core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
  core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(T - 4'199'999));
  research("owner-1", "g1").set({{"status", "queued"}});
  add_queue("g1", request("g1"));
  start();
  ASSERT_TRUE(eventually([&] { return !queued("g1"); }));
  Record g1 = research_data("owner-1", "g1");
  EXPECT_EQ(g1["status"], "queued");
  EXPECT_EQ(g1["queuedBehindRunId"], "rp");
  EXPECT_EQ(g1["queuedBehindTitle"], "Previous title");
  stop_firestore_start_listener();
  core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(T - 4'200'000));
  q_ = std::make_shared<JobQueue>();  // an empty job queue: not busy
  research("owner-1", "g2").set({{"status", "queued"}});
  add_queue("g2", request("g2"));
  start();
  ASSERT_TRUE(eventually([&] { return !queued("g2"); }));
  EXPECT_EQ(research_data("owner-1", "g2")["status"], "ongoing");

  // Reads of research documents refused to the device: the screening lets the request
  // through, and the hand-off's merge creates the research document.
  stop_firestore_start_listener();
  std::string rules = cloud::test::kUserTreeRules;
  rules.replace(rules.find("allow read, delete: if hasDevice();"),
                std::string("allow read, delete: if hasDevice();").size(), "allow delete: if hasDevice();");
  testkit::set_firestore_rules(firestore_host_, project_, rules);
  q_ = std::make_shared<JobQueue>();
  add_queue("n1", request("n1"));  // no research document
  start();
  ASSERT_TRUE(eventually([&] { return !queued("n1"); }));
  EXPECT_EQ(research_data("owner-1", "n1")["status"], "ongoing");
  EXPECT_EQ(research_data("owner-1", "n1")["deviceId"], "dev-1");
  EXPECT_FALSE(research_data("owner-1", "n1").contains("pendingDecision"));
  testkit::set_firestore_rules(firestore_host_, project_, cloud::test::kUserTreeRules);

  // Two workers: the claim, then a change to the document before the commit drops the job and
  // takes the count back.
  stop_firestore_start_listener();
  core::save_worker_count(2);
  research("owner-1", "k1").set({{"status", "queued"}});
  detail::before_hand_off = [&](const std::string& id) {
    if (id == "k1") admin().document("devices/dev-1/queue/k1").update({{"note", "changed"}});
  };
  add_queue("k1", request("k1"));
  q_ = std::make_shared<JobQueue>();  // an idle worker claims at once
  start();
  // The change is made after the claim counted the request; the drop takes the count back.
  ASSERT_TRUE(eventually([&] {
    return admin().document("devices/dev-1/queue/k1").get().data().contains("note");
  }));
  ASSERT_TRUE(eventually([&] { return _pending_enq_read() == 0; }));
  EXPECT_TRUE(queued("k1"));
  EXPECT_EQ(research_data("owner-1", "k1")["status"], "queued");
  EXPECT_FALSE(research_data("owner-1", "k1").contains("backendRunId"));
}

// The hand-off and the enqueue after it, each with its fault: a commit whose reply is lost, one
// that never reached the store, a research deleted under the hand-off, a funnel that cannot read.
// Every request ends on the job queue once, held in the snapshot, back in the device queue, or
// gone with its research; the test waits on the worker's own state, so its reads never meet a
// fault armed for the worker.
TEST_F(ListenerTest, EveryFaultOfTheHandOffLeavesTheRequestSomewhere) {
  using firebase::FaultWhen;
  using firebase::StatusCode;
  // A commit's fault is armed on the listener's thread, where the hand-off commits: the test's own
  // write of the request may still be taking its reply when the listener sees the request.
  struct Case {
    std::string rid;
    std::function<void()> at_hand_off;  // runs right before the hand-off's transaction
    std::function<bool()> settled;      // the worker's own state once the request is handled
    std::string line;
    std::function<void()> check;
    std::function<void()> before_request = nullptr;  // runs before the request is written
    std::string fault_line = "";                     // the line the row's fault writes where it strikes
  };
  // The snapshot is written once the hand-off holds the job and again when the funnel holds it.
  std::atomic<int> persists{0};
  core::_QUEUE_STATE.set("persist_fn", PersistFn([&persists](const std::optional<Record>&) {
                           ++persists;
                           return true;
                         }));
  const std::vector<Case> cases = {
      {"lost1", [] { firebase::inject_fault_on_this_thread("Commit", StatusCode::UNAVAILABLE, 1, FaultWhen::after_reply); },
       [&] { return q_->qsize() == 1; },
       "[WARN] [start-listener] worker 1: hand-off reply lost for lost1… — it landed; going on",
       [&] {
         EXPECT_EQ(job_ids(), std::vector<std::string>{"lost1"});
         EXPECT_FALSE(queued("lost1"));
         EXPECT_EQ(research_data("owner-1", "lost1")["status"], "ongoing");
       }},
      {"late1", [] { firebase::inject_fault_on_this_thread("Commit", StatusCode::DEADLINE_EXCEEDED, 1, FaultWhen::after_reply); },
       [&] { return q_->qsize() == 1; }, "hand-off reply lost for late1…",
       [&] { EXPECT_EQ(job_ids(), std::vector<std::string>{"late1"}); }},
      {"miss1", [] { firebase::inject_fault_on_this_thread("Commit", StatusCode::UNAVAILABLE, 1); },
       [&] { return firebase::faults_fired("Commit") == 1 && !_handed_off_here("miss1"); },
       "[WARN] [start-listener] worker 1: hand-off failed for miss1… (left in the queue)",
       [&] {
         EXPECT_TRUE(q_->empty());
         EXPECT_TRUE(queued("miss1"));
         EXPECT_EQ(research_data("owner-1", "miss1")["status"], "queued");
         EXPECT_FALSE(research_data("owner-1", "miss1").contains("backendRunId"));
       }},
      {"gone1", [&] { research("owner-1", "gone1").delete_(); },
       [&] { return !queued("gone1") && !_handed_off_here("gone1"); },
       "[INFO] [start-listener] worker 1: hand-off dropped for gone1… (the research document is gone)",
       [&] {
         EXPECT_TRUE(q_->empty());
         EXPECT_FALSE(queued("gone1"));
         EXPECT_FALSE(research("owner-1", "gone1").get().exists());
       }},
      {"held1",
       [] {
         detail::before_funnel_read = [] {
           detail::before_funnel_read = nullptr;
           firebase::inject_fault("BatchGetDocuments", StatusCode::UNAVAILABLE, 1);
         };
       },
       [&] { return persists.load() >= 2; }, "[WARN] [safe_enqueue:start-listener] held1… held in the queue snapshot",
       [&] {
         EXPECT_TRUE(q_->empty());
         EXPECT_FALSE(queued("held1"));
         EXPECT_EQ(research_data("owner-1", "held1")["status"], "ongoing");
         // The next try puts it on the queue.
         asio::io_context ctx;
         auto put = asio::co_spawn(ctx, _retry_held_jobs(q_), asio::use_future);
         ctx.run();
         EXPECT_EQ(put.get(), 1);
         EXPECT_EQ(job_ids(), std::vector<std::string>{"held1"});
         EXPECT_TRUE(_held_jobs().empty());
       }},
      // The screening's read fails for a moment and the user deletes the research before the
      // hand-off: the request goes with it, no research comes back as a stub.
      {"trans1", [&] { research("owner-1", "trans1").delete_(); },
       [&] { return firebase::faults_fired("BatchGetDocuments") == 1 && !queued("trans1") && !_handed_off_here("trans1"); },
       "[INFO] [start-listener] worker 1: hand-off dropped for trans1… (the research document is gone)",
       [&] {
         EXPECT_TRUE(q_->empty());
         EXPECT_TRUE(_held_jobs().empty());
         EXPECT_FALSE(research("owner-1", "trans1").get().exists());
       },
       [] {
         detail::before_screening_read = [] {
           detail::before_screening_read = nullptr;
           firebase::inject_fault_on_this_thread("BatchGetDocuments", StatusCode::UNAVAILABLE, 1);
         };
       },
       "[WARN] Queue: research-doc existence check failed (allowing through): "},
      // The reply is lost and the read-backs fail too: the job is held, marked, until a read
      // shows whether the hand-off landed; it did, so the next try puts it on the queue.
      {"blind1",
       [] {
         firebase::inject_fault_on_this_thread("Commit", StatusCode::UNAVAILABLE, 1, FaultWhen::after_reply);
         detail::before_hand_off_read_back = [] {
           firebase::inject_fault("BatchGetDocuments", StatusCode::UNAVAILABLE, 4);  // 3 read-backs, the funnel's
         };
       },
       [&] { return persists.load() >= 2 && firebase::faults_fired("BatchGetDocuments") == 4; },
       "[WARN] [start-listener] worker 1: hand-off of blind1… unsettled (its reply and the read-backs failed)",
       [&] {
         EXPECT_TRUE(q_->empty());
         ASSERT_EQ(_held_jobs().size(), 1u);
         EXPECT_EQ(_held_jobs()[0][kUnsettledHandOff]["queue_doc"], "devices/dev-1/queue/blind1");
         EXPECT_FALSE(queued("blind1"));
         EXPECT_EQ(research_data("owner-1", "blind1")["status"], "ongoing");
         asio::io_context ctx;
         auto put = asio::co_spawn(ctx, _retry_held_jobs(q_), asio::use_future);
         ctx.run();
         EXPECT_EQ(put.get(), 1);
         EXPECT_EQ(job_ids(), std::vector<std::string>{"blind1"});
         EXPECT_FALSE(q_->snapshot()[0].contains(kUnsettledHandOff));
         EXPECT_TRUE(_held_jobs().empty());
         EXPECT_TRUE(_handed_off_here("blind1"));
       }},
      // The same where the commit never reached the store: once a read shows the request still
      // in the device queue, the held job goes and the request is free for the next rescan.
      {"blind2",
       [] {
         firebase::inject_fault_on_this_thread("Commit", StatusCode::UNAVAILABLE, 1);
         detail::before_hand_off_read_back = [] {
           firebase::inject_fault("BatchGetDocuments", StatusCode::UNAVAILABLE, 4);
         };
       },
       [&] { return persists.load() >= 2 && firebase::faults_fired("BatchGetDocuments") == 4; },
       "[WARN] [start-listener] worker 1: hand-off of blind2… unsettled (its reply and the read-backs failed)",
       [&] {
         EXPECT_TRUE(q_->empty());
         ASSERT_EQ(_held_jobs().size(), 1u);
         asio::io_context ctx;
         auto put = asio::co_spawn(ctx, _retry_held_jobs(q_), asio::use_future);
         ctx.run();
         EXPECT_EQ(put.get(), 0);
         EXPECT_TRUE(q_->empty());
         EXPECT_TRUE(_held_jobs().empty());
         ASSERT_TRUE(queued("blind2"));
         const Record q = admin().document("devices/dev-1/queue/blind2").get().data();
         EXPECT_FALSE(q.contains("assignedWorker")) << q.dump();
         EXPECT_EQ(research_data("owner-1", "blind2")["status"], "queued");
         EXPECT_FALSE(research_data("owner-1", "blind2").contains("backendRunId"));
       }},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rid);
    firebase::clear_faults();
    detail::clear_held_jobs();
    persists = 0;
    q_->filter_in_place([](const Record&) { return false; });
    research("owner-1", c.rid).set({{"status", "queued"}});
    detail::before_hand_off = [&c](const std::string& id) {
      if (id == c.rid) c.at_hand_off();
    };
    if (c.before_request) c.before_request();
    // Until the row's state is settled and its lines are written: a line logged after the state
    // it follows is part of the row too.
    std::string out;
    bool settled = false;
    {
      testkit::TempDir dir;
      core::test::StdoutFile log(dir.path() / "out.log");
      add_queue(c.rid, request(c.rid));
      settled = eventually([&] {
        if (!c.settled()) return false;
        const std::string text = log.text();
        return !lines_with(text, c.line).empty() && (c.fault_line.empty() || !lines_with(text, c.fault_line).empty());
      });
      out = log.text();
    }
    ASSERT_TRUE(settled) << "commits failed: " << firebase::faults_fired("Commit") << ", jobs: " << q_->qsize()
                         << ", queued: " << queued(c.rid) << "\n" << out;
    detail::before_hand_off = nullptr;
    detail::before_hand_off_read_back = nullptr;
    detail::before_screening_read = nullptr;
    EXPECT_EQ(lines_with(out, c.line).size(), 1u) << out;
    if (!c.fault_line.empty()) {
      EXPECT_EQ(lines_with(out, c.fault_line).size(), 1u) << out;
    }
    c.check();
  }
}

// A second start of a research this worker has in line, waiting on the queue or held for the
// funnel's next try, is dropped before any hand-off: the research keeps the run id of the run in
// line and that run is the only one.
TEST_F(ListenerTest, ASecondStartOfAResearchInLineKeepsTheRunInLine) {
  const Record waiting{{"topic", "Topic dup1"}, {"uid", "owner-1"}, {"research_id", "dup1"}, {"run_id", "R1"}};
  const Record held{{"topic", "Topic dup2"}, {"uid", "owner-1"}, {"research_id", "dup2"}, {"run_id", "R2"}};
  q_->put_nowait(waiting);
  _hold_jobs({held}, kDefaultAllowedStatuses);
  research("owner-1", "dup1").set({{"status", "queued"}, {"backendRunId", "R1"}});
  research("owner-1", "dup2").set({{"status", "ongoing"}, {"backendRunId", "R2"}});
  start();
  for (const char* rid : {"dup1", "dup2"}) {
    SCOPED_TRACE(rid);
    std::string out = core::test::captured([&] {
      add_queue(rid, request(rid));
      ASSERT_TRUE(eventually([&] { return !queued(rid); }));
    });
    EXPECT_EQ(lines_with(out, std::string("[INFO] [start-listener] worker 1: ") + rid +
                                  "… is already in line here — its second start request " + rid + " is dropped")
                  .size(),
              1u)
        << out;
  }
  EXPECT_EQ(research_data("owner-1", "dup1")["backendRunId"], "R1");
  EXPECT_EQ(research_data("owner-1", "dup1")["status"], "queued");
  EXPECT_EQ(research_data("owner-1", "dup2")["backendRunId"], "R2");
  EXPECT_EQ(job_ids(), std::vector<std::string>{"dup1"});
  ASSERT_EQ(_held_jobs().size(), 1u);
  EXPECT_EQ(_held_jobs()[0], held);
  detail::clear_held_jobs();
}

// At a restart the snapshot's held jobs meet the listener's first snapshot: a held job whose
// unsettled hand-off names a request still in the device queue did not land, so that request is
// handed off with a run id of its own and runs once, never dropped as a second start.
TEST_F(ListenerTest, AHeldJobsOwnRequestIsHandedOffNotDropped) {
  research("owner-1", "own1").set({{"status", "queued"}});
  add_queue("own1", request("own1"));
  const Record held{{"topic", "Topic own1"}, {"uid", "owner-1"}, {"research_id", "own1"}, {"run_id", "R-old"}};
  _hold_jobs({_unsettled_hand_off(held, admin().document("devices/dev-1/queue/own1"),
                                  Record{{"backendRunId", "R-old"}, {"status", "ongoing"}, {"assignedWorker", 1}})},
             kDefaultAllowedStatuses);
  std::string out = core::test::captured([&] {
    start();
    ASSERT_TRUE(eventually([&] { return q_->qsize() == 1 && _held_jobs().empty(); }));
  });
  EXPECT_TRUE(lines_with(out, "is already in line here").empty()) << out;
  EXPECT_EQ(job_ids(), std::vector<std::string>{"own1"});
  EXPECT_EQ(q_->snapshot()[0]["run_id"], make_run_id("Topic own1", T));
  EXPECT_FALSE(queued("own1"));
  EXPECT_EQ(research_data("owner-1", "own1")["backendRunId"], make_run_id("Topic own1", T));
}

TEST_F(ListenerTest, AWorkerOnItsWayOutLeavesStartRequestsQueued) {
  research("owner-1", "x1").set({{"status", "queued"}});
  _exit_scheduled = true;
  add_queue("x1", request("x1"));
  add_queue("x2", Record{{"action", "cancel"}, {"researchId", "x1"}, {"uid", "owner-1"}});
  std::vector<std::string> cancels;
  detail::set_intake_actions({.cancel = [&](const firebase::DocumentSnapshot& d) { cancels.push_back(d.id()); }});
  start();
  ASSERT_TRUE(eventually([&] { return cancels.size() == 1; }));
  EXPECT_TRUE(queued("x1"));
  EXPECT_TRUE(q_->empty());
}

// A request the listener hears while the store client is away (the heartbeat dropped it; the
// listener's stream runs on its own connection) is kept and handled once the reconnect loop has
// a client again, with a run active: a cancel of a job waiting in this worker's queue ends it
// before it starts; a start kept before a cancel of it (heard once the client is back, before
// the hand-over) is handled first and the cancel ends it; a Resume is taken.
TEST_F(ListenerTest, ARequestHeardWhileTheClientIsAwayIsHandledOnceItIsBack) {
  core::_QUEUE_STATE.set("running", true);
  core::_QUEUE_STATE.set("current_job", std::any(Record{{"research_id", "r-run"}, {"uid", "owner-1"}}));
  std::vector<std::string> resumes;
  detail::set_intake_actions({.resume = [&](const firebase::DocumentSnapshot& d) { resumes.push_back(d.id()); }});
  RowLog log(home() / "log.txt");
  const auto heard = [&](const std::string& line) { return eventually([&] { return !lines_with(log.text(), line).empty(); }); };
  start();
  ASSERT_TRUE(heard("Firestore start listener active")) << log.text();
  const auto drop_client = [] {
    cloud::_firebase_down_reason = cloud::DownReason::Transient;
    cloud::_firebase_db.store(nullptr);
  };
  // The reconnect loop's turns, on the test's loop, until the case has what it waits for.
  const auto with_reconnect_loop = [&](auto until) {
    core::Task loop = core::Task::start(ctx_.get_executor(), _firebase_reconnect_loop());
    const bool ok = eventually(until);
    loop.cancel();
    return ok;
  };

  // A cancel of a queued job, heard with the client away.
  research("owner-1", "b1").set({{"status", "queued"}, {"deviceId", "dev-1"}});
  q_->put_nowait(Record{{"research_id", "b1"}, {"uid", "owner-1"}, {"topic", "Topic b1"}, {"run_id", "run-b1"}});
  drop_client();
  add_queue("c1", Record{{"action", "cancel"}, {"researchId", "b1"}, {"uid", "owner-1"}, {"timestamp", T}});
  ASSERT_TRUE(heard("queue doc c1 heard while the store client is away")) << log.text();
  EXPECT_EQ(job_ids(), std::vector<std::string>{"b1"});
  ASSERT_TRUE(with_reconnect_loop([&] { return research_data("owner-1", "b1").value("status", "") == "stopped"; }))
      << "the kept cancel was not handled once the client was back\n" << log.text();
  EXPECT_TRUE(q_->empty());
  EXPECT_EQ(research_data("owner-1", "b1").value("summary", ""), "Cancelled before starting");
  EXPECT_TRUE(eventually([&] { return !queued("c1"); })) << "the cancel request stays in the queue";

  // A start kept with the client away; its cancel heard once the client is back, before the
  // hand-over: it waits behind the start, which is handled first.
  research("owner-1", "b2").set({{"status", "queued"}, {"deviceId", "dev-1"}});
  const auto client = cloud::_firebase_db.load();
  drop_client();
  add_queue("s2", request("b2"));
  ASSERT_TRUE(heard("queue doc s2 heard while the store client is away")) << log.text();
  cloud::_firebase_down_reason = cloud::DownReason::None;
  cloud::_firebase_db.store(client);
  add_queue("c2", Record{{"action", "cancel"}, {"researchId", "b2"}, {"uid", "owner-1"}, {"timestamp", T}});
  ASSERT_TRUE(heard("queue doc c2 kept behind the requests heard before it")) << log.text();
  ASSERT_TRUE(with_reconnect_loop([&] {
    return research_data("owner-1", "b2").value("status", "") == "stopped" && !queued("c2");
  })) << "the kept start and its cancel were not handled in turn\n" << log.text();
  EXPECT_TRUE(q_->empty()) << "the cancelled start is still in the worker's queue";
  EXPECT_FALSE(queued("s2"));
  EXPECT_EQ(research_data("owner-1", "b2").value("cancelled", false), true);
  const auto started = lines_with(log.text(), "Firestore start: uid=owner-1");
  EXPECT_EQ(started.size(), 1u) << log.text();

  // A Resume heard with the client away is taken once it is back.
  drop_client();
  add_queue("u3", Record{{"action", "resume"}, {"researchId", "b3"}, {"uid", "owner-1"}, {"timestamp", T}});
  ASSERT_TRUE(heard("queue doc u3 heard while the store client is away")) << log.text();
  EXPECT_TRUE(resumes.empty());
  ASSERT_TRUE(with_reconnect_loop([&] { return resumes.size() == 1; })) << log.text();
  EXPECT_EQ(resumes, std::vector<std::string>{"u3"});
}

// Every listener of the worker lives as long as it: a stream the store ends with a final status
// (its rules refuse the listen, then allow it again) is opened again after its pause, with one
// WARN line, and hears the change written while it was refused: the queue listener a start
// request, the device-command listener a command, the run-command listener a ping.
TEST_F(ListenerTest, AStreamTheStoreEndsForGoodIsOpenedAgain) {
  // The rules with reads under `tree` ("devices" or "users") refused, or the test's own.
  const auto reads = [&](const std::string& tree, bool allowed) {
    std::string rules = cloud::test::kUserTreeRules;
    const std::string rule = tree == "devices" ? "allow read, write: if request.auth != null;"
                                               : "allow read, delete: if hasDevice();";
    if (!allowed)
      rules.replace(rules.find(rule), rule.size(),
                    tree == "devices" ? "allow read: if false; allow write: if request.auth != null;"
                                      : "allow read: if false; allow delete: if hasDevice();");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  };
  std::optional<firebase::ListenerRegistration> device_reg;
  // The run-command listener's reopening waits on the process's loop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> process_work;
  std::thread process_loop;
  struct Case {
    const char* listener;
    const char* tree;  // whose reads the rules refuse
    std::function<void()> start, write;
    std::function<bool()> heard;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"worker 1: the queue listener", "devices", [&] { start(); },
       [&] {
         research("owner-1", "g1").set({{"status", "queued"}});
         add_queue("g1", request("g1"));
       },
       [&] {
         return q_->qsize() == 1 && job_ids() == Lines{"g1"} && !queued("g1") &&
                research_data("owner-1", "g1").value("status", "") == "ongoing";
       },
       [&] { stop_firestore_start_listener(); }},
      {"[device-cmds] the device command listener", "devices",
       [&] { device_reg = _start_device_command_listener("owner-1", "dev-1", ctx_.get_executor()); },
       [&] {
         admin().document("devices/dev-1/commands/k1").set({{"action", "noop"}, {"submittedBy", "owner-1"},
                                                            {"timestamp", T}});
       },
       [&] { return !admin().document("devices/dev-1/commands/k1").get().exists(); },
       [&] {
         if (device_reg) device_reg->unsubscribe();
       }},
      {"[commands] the run's command listener", "users",
       [&] {
         core::loop().restart();
         process_work.emplace(core::loop().get_executor());
         process_loop = std::thread([] { core::loop().run(); });
         control::_start_command_listener("owner-1", "r-cmd", [](std::string, std::function<void()>) {}, T - 1000);
       },
       [&] {
         research("owner-1", "r-cmd").collection("commands").document("p1").set({{"action", "ping"},
                                                                                 {"timestamp", T}});
       },
       [&] { return research("owner-1", "r-cmd").collection("commands").document("p1").get().data().contains("pongedAt"); },
       [&] {
         control::_stop_command_listener();
         process_work.reset();
         core::loop().stop();
         if (process_loop.joinable()) process_loop.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listener);
    RowLog log(home() / "log.txt");
    const std::string ended_line = std::string(c.listener) + ": its stream ended (PERMISSION_DENIED";
    reads(c.tree, false);
    c.start();
    const bool ended = eventually([&] { return !lines_with(log.text(), ended_line).empty(); });
    EXPECT_TRUE(ended) << "the refused listen did not end the stream";
    if (ended) {
      c.write();
      reads(c.tree, true);
      EXPECT_TRUE(eventually(c.heard)) << "the change written during the refusal was not heard";
      // Each end says so in one WARN line, with its pause: 1 s after the first.
      const auto ends = lines_with(log.text(), ended_line);
      EXPECT_TRUE(ends[0].find("[WARN]") != std::string::npos && ends[0].ends_with(") — opened again in 1s"))
          << ends[0];
    }
    c.stop();
    reads(c.tree, true);
  }
}

// The queue listener over a stream the row cuts (a loopback proxy between the worker's client
// and the store): a cancel written once while the stream is down is taken after the listener's
// own reconnect, and the job it cancels never starts.
TEST_F(ListenerTest, ACancelWrittenWhileTheStreamIsCutIsTakenAfterTheReconnect) {
  research("owner-1", "p1").set({{"status", "queued"}, {"deviceId", "dev-1"}});
  testkit::CutProxy proxy(firestore_host_);
  testkit::ScopedEnv via("FIRESTORE_EMULATOR_HOST", proxy.address());
  cloud::_firebase_db.store(nullptr);  // the worker's client, made again through the proxy
  ASSERT_TRUE(cloud::init_firebase());
  q_->put_nowait(Record{{"research_id", "p1"}, {"uid", "owner-1"}, {"topic", "Topic p1"}, {"run_id", "run-p1"}});
  core::_QUEUE_STATE.set("running", true);
  core::_QUEUE_STATE.set("current_job", std::any(Record{{"research_id", "r-run"}, {"uid", "owner-1"}}));
  const auto n0 = detail::start_listener_snapshots();
  start();
  ASSERT_TRUE(eventually([&] { return detail::start_listener_snapshots() > n0; })) << "the listener's first snapshot";
  ASSERT_GT(proxy.accepted(), 0) << "the client does not go through the proxy";
  proxy.cut();
  const int taken = proxy.accepted();
  add_queue("c1", Record{{"action", "cancel"}, {"researchId", "p1"}, {"uid", "owner-1"}, {"timestamp", T}});
  ASSERT_TRUE(eventually([&] { return proxy.accepted() > taken; })) << "the listener never tried to reconnect";
  proxy.mend();
  ASSERT_TRUE(eventually([&] { return research_data("owner-1", "p1").value("status", "") == "stopped"; }))
      << "the cancel written while the stream was cut was not taken";
  EXPECT_TRUE(q_->empty());
  EXPECT_TRUE(eventually([&] { return !queued("c1"); })) << "the cancel request stays in the queue";
}

// Two workers, both idle: this worker's idle rescan has claimed the one open request and is held
// inside its hand-off when a second start arrives. The listener defers the second start as it
// does during a hand-off of its own, so the sibling's rescan takes it; neither request waits
// behind the other on one worker.
TEST_F(ListenerTest, ASecondStartDuringTheRescansHandOffIsLeftToTheSibling) {
  core::save_worker_count(2);
  for (const char* rid : {"h1", "h2"}) research("owner-1", rid).set({{"status", "queued"}});
  add_queue("h1", request("h1"));
  bool decided = false;
  detail::before_hand_off = [&](const std::string& id) {
    if (id != "h1") return;
    add_queue("h2", request("h2"));
    start();
    // The listener's verdict on h2, while h1's hand-off waits here: deferred (a queue position
    // for the research) or claimed.
    decided = eventually([&] {
      const auto q = admin().document("devices/dev-1/queue/h2").get();
      return research_data("owner-1", "h2").contains("queuePosition") ||
             (q.exists() && q.data().contains("assignedWorker"));
    });
  };
  std::string out = core::test::captured([&] { testkit::run_to_end(_rescan_queue_for_unclaimed(q_)); });
  detail::before_hand_off = nullptr;
  ASSERT_TRUE(decided) << out;
  EXPECT_EQ(lines_with(out, "[INFO] [start-listener] worker 1: defer h2… topic='Topic h2' submittedBy=owner-1 "
                            "reason=claim-in-flight")
                .size(),
            1u)
      << out;
  stop_firestore_start_listener();
  EXPECT_EQ(job_ids(), std::vector<std::string>{"h1"});
  // The rescan's job counts as busy until the job worker takes it up.
  EXPECT_EQ(_pending_enq_read(), 1);
  ASSERT_TRUE(queued("h2"));
  EXPECT_FALSE(admin().document("devices/dev-1/queue/h2").get().data().contains("assignedWorker"));

  // The sibling (another process, with a count of its own) finds it open and takes it.
  _pending_enq_reset();
  core::WORKER_ID = 2;
  auto sibling = std::make_shared<JobQueue>();
  testkit::run_to_end(_rescan_queue_for_unclaimed(sibling));
  ASSERT_EQ(sibling->qsize(), 1u);
  EXPECT_EQ(sibling->snapshot()[0]["research_id"], "h2");
  EXPECT_FALSE(queued("h2"));
  EXPECT_EQ(research_data("owner-1", "h2")["assignedWorker"], 2);
  EXPECT_EQ(research_data("owner-1", "h2")["status"], "ongoing");
}

}  // namespace
}  // namespace zv::serve
