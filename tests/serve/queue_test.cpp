// The device research queue against the Firestore emulator, as a paired device whose token
// carries its `deviceId` claim: the queue's order and positions, the start estimate from the
// device document, the device-wide recompute, the conditional claim and the stuck sweep.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/research_doc.hpp"
#include "core/epoch_clock.hpp"
#include "core/state.hpp"
#include "firebase/faults.hpp"
#include "serve/job_queue.hpp"
#include "serve/queue_claim.hpp"
#include "serve/queue_eta.hpp"
#include "serve/queue_recompute.hpp"
#include "serve/queue_scan.hpp"
#include "serve/queue_sweep.hpp"
#include "testkit/records.hpp"
#include "testkit/sim_clock.hpp"

namespace zv::serve {
namespace {

using core::test::captured;
using core::test::lines_with;
using firebase::StatusCode;
using Lines = std::vector<std::string>;
using testkit::unordered;
using EtaPair = std::pair<std::int64_t, std::int64_t>;

// An epoch in milliseconds. Tests that call `fix_clock` get exactly this value as "now", so
// computed-at and stopped-at stamps can be compared for equality.
constexpr std::int64_t T = 1'800'000'000'000;

// Fixture for all queue tests. Several hooks and settings it changes (worker id, claim sleep, page
// size, sweep hook, injected faults) are process-wide, so whatever SetUp or a test changes must be
// put back in TearDown, or it leaks into the next test.
class QueueTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_init_queue_state();
    firebase::clear_faults();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    // The hook is a plain function pointer, so this lambda can capture nothing. That is why
    // `pauses` is a static member. Recording instead of sleeping also keeps the retry tests fast.
    detail::claim_sleep = [](double s) { pauses.push_back(s); };
    pauses.clear();
    detail::scan_page_size = 300;
  }
  void TearDown() override {
    firebase::clear_faults();
    core::WORKER_ID = saved_worker_;
    detail::claim_sleep = saved_sleep_;
    // A test's hook captures the fixture by reference, so it has to go before the fixture is
    // destroyed.
    detail::sweep_before_write = nullptr;
    detail::scan_page_size = 300;
    core::_init_queue_state();
    cloud::test::DeviceCloudTest::TearDown();
  }
  // Pairs the user first, then configures the device, then starts the cloud client. Until a test
  // calls this, the code under test has no database, which the start estimate test uses on
  // purpose.
  void connect() {
    pair_device_user("dev-1");
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(cloud::init_firebase()); });
  }
  // The web app's side: writes that no rule limits.
  firebase::FirestoreClient& admin() {
    // Created on first use, because `project_` belongs to the base fixture and a test that needs
    // no admin writes then opens no second client.
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  void add_queue(const std::string& id, const Record& fields) {
    admin().document("devices/dev-1/queue/" + id).set(fields);
  }
  // Goes through the device's own client, so scans are subject to the security rules, unlike the
  // writes made through `admin()`.
  firebase::CollectionReference queue() const { return db()->collection("devices/dev-1/queue"); }
  firebase::DocumentReference research(const std::string& uid, const std::string& rid) {
    return admin().document(cloud::research_doc_path(uid, rid));
  }
  Record research_data(const std::string& uid, const std::string& rid) {
    return research(uid, rid).get().data();
  }
  // Installs the fixed epoch T (the simulated wait clock stands still).
  void fix_clock() {
    // The simulated clock is installed before the epoch is rebased onto it. As no test here
    // advances it, later readings stay at T. It lives in the fixture because it must outlast the
    // whole test body.
    clock_ = std::make_unique<testkit::SimClock>();
    core::rebase_epoch_clock(T);
  }

  static inline std::vector<double> pauses;

 private:
  int saved_worker_ = 1;
  // Initialised when the fixture is constructed, before SetUp swaps the hook, so it holds the real
  // function. GoogleTest builds a new fixture for each test, so this works only while TearDown
  // restores the hook every time.
  void (*saved_sleep_)(double) = detail::claim_sleep;
  std::unique_ptr<firebase::FirestoreClient> admin_;
  std::unique_ptr<testkit::SimClock> clock_;
};

// Builds the record form of a server timestamp, as opposed to the plain millisecond number that
// `timestamp` holds.
Record server_time(std::int64_t ms) { return firebase::Timestamp::from_epoch_ms(ms).to_record(); }

// ---- order and positions ------------------------------------------------------------------

TEST_F(QueueTest, PositionsAndBannerFiguresOverOneQueue) {
  connect();
  // Longer than the 60 characters a title keeps, so the expected `behind_title` shows the cut.
  const std::string long_topic(100, 'x');
  add_queue("a1", {{"timestamp", 1000}, {"submittedBy", "U"}, {"uid", "U"}, {"researchId", "rA"},
                   {"topic", "Topic A"}});
  // Lies between a1 and b1 in time, yet b1 is still second: a claimed request does not count for
  // the others.
  add_queue("claimed", {{"timestamp", 1500}, {"assignedWorker", 2}, {"submittedBy", "U"},
                        {"researchId", "rX"}});
  add_queue("processed", {{"timestamp", 1600}, {"processed", true}, {"researchId", "rP"}});
  add_queue("cancel", {{"timestamp", 1700}, {"action", "cancel"}, {"researchId", "rA"}});
  // The action is compared with its case, so "Start" is not a start. With time 1800 it would
  // otherwise push b1 from position 2 to 3.
  add_queue("Start", {{"timestamp", 1800}, {"action", "Start"}, {"researchId", "rS"}});
  // `submittedAt` wins over `timestamp`. Were the 1 used, b1 would stand before a1 at the head.
  add_queue("b1", {{"submittedAt", server_time(2000)}, {"timestamp", 1}, {"submittedBy", "V"},
                   {"researchId", "rB"}, {"topic", "Topic B"}});
  add_queue("c0", {{"timestamp", 3000}, {"submittedBy", "U"}, {"researchId", "rC"},
                   {"topic", long_topic}});
  add_queue("c9", {{"timestamp", 3000}, {"submittedBy", "U"}, {"researchId", "rD"},
                   {"topic", "Topic D"}});
  // Its id sorts before all the other waiting ones, so position 5 shows that having no time
  // outweighs the id. Among the untimed, the id decides: aa, inf, zz.
  add_queue("aa", {{"submittedBy", "U"}, {"researchId", "rE"}});  // untimed, no topic
  add_queue("inf", {{"timestamp", std::numeric_limits<double>::infinity()}, {"researchId", "rI"},
                    {"topic", "Topic I"}});
  add_queue("zz", {{"action", ""}, {"researchId", "rZ"}});

  struct Case {
    std::string doc, uid;
    std::int64_t position, self, others;
    std::string behind_rid, behind_title;
  };
  // The waiting order is a1, b1, c0, c9, aa, inf, zz. For c9 and user U, the three ahead are a1
  // and c0 (U's own) and b1 (V's), giving position 4, self 2, others 1. For zz, six are ahead:
  // four of U's, plus b1 and inf, which has no submitter and so counts as someone else's. Targets
  // that are not waiting starts get the answer for the head.
  const std::vector<Case> cases = {
      {"a1", "U", 1, 0, 0, "", ""},
      {"claimed", "U", 2, 1, 0, "rA", "Topic A"},  // its own claim does not take it out
      {"b1", "U", 2, 1, 0, "rA", "Topic A"},
      {"c9", "U", 4, 2, 1, "rC", long_topic.substr(0, 60)},  // A/B/C/D; ties by id
      {"c9", "", 4, 0, 3, "rC", long_topic.substr(0, 60)},
      {"c9", "u", 4, 0, 3, "rC", long_topic.substr(0, 60)},  // exact comparison
      {"aa", "U", 5, 3, 1, "rD", "Topic D"},                   // untimed after every timed one
      {"inf", "U", 6, 4, 1, "rE", ""},                        // a non-finite time is untimed
      {"zz", "U", 7, 4, 2, "rI", "Topic I"},                  // an empty action is a start
      {"processed", "U", 1, 0, 0, "", ""},
      {"cancel", "U", 1, 0, 0, "", ""},
      {"Start", "U", 1, 0, 0, "", ""},
      {"missing", "U", 1, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    GlobalPosition pos = _compute_global_queue_position(queue(), c.doc);
    EXPECT_EQ(pos, (GlobalPosition{c.position, c.behind_rid, c.behind_title})) << c.doc;
    // Both functions must agree on position and predecessor. The enrichment adds the split of
    // `total_ahead`, so self and others sum to position minus one in each row.
    Record e = _compute_queue_enrichment(queue(), c.doc, c.uid);
    EXPECT_EQ(e, (Record{{"position", c.position},
                         {"total_ahead", c.position - 1},
                         {"ahead_from_self", c.self},
                         {"ahead_from_others", c.others},
                         {"behind_rid", c.behind_rid},
                         {"behind_title", c.behind_title}}))
        << c.doc << " " << c.uid;
  }
}

// Guards against a scan that stops early. Read in id order and cut at fifty, the queue would lose
// q50 to q59, which are its oldest requests, and the later positions would come out too small.
TEST_F(QueueTest, AQueueLongerThanFiftyDocumentsIsReadWhole) {
  connect();
  // Ids in one order, times in the other: the newest request has the lowest id.
  for (int i = 0; i < 60; ++i)
    add_queue(fmt::format("q{:02}", i), {{"timestamp", 100'000 - i}, {"researchId", fmt::format("r{:02}", i)}});
  detail::scan_page_size = 7;  // pages end inside the queue and on its last document
  // Sixty documents in pages of seven make eight full pages and a last one of four. A document
  // lost or repeated at a page border would change this count.
  EXPECT_EQ(_scan_queue_docs(queue()).size(), 60u);
  // q00 has time 100000 and q01 has 99999, so q00 is last, directly behind r01. The title is empty
  // because these entries carry no topic.
  EXPECT_EQ(_compute_global_queue_position(queue(), "q00"), (GlobalPosition{60, "r01", ""}));
  EXPECT_EQ(_compute_global_queue_position(queue(), "q59"), (GlobalPosition{1, "", ""}));
}

TEST_F(QueueTest, AFailedScanAnswersTheHeadWithItsDebugLine) {
  connect();
  add_queue("a", {{"timestamp", 1}});
  add_queue("b", {{"timestamp", 2}});
  // Two faults, one for each of the calls below. A scan that retried would use up both in the
  // first call, and the second would then succeed.
  firebase::inject_fault("RunQuery", StatusCode::UNAVAILABLE, 2);
  Record e;
  GlobalPosition pos;
  std::string out = captured([&] {
    // b is really second, behind a, so getting the head's values back can only come from the
    // fallback.
    pos = _compute_global_queue_position(queue(), "b");
    e = _compute_queue_enrichment(queue(), "b", "U");
  });
  EXPECT_EQ(pos, GlobalPosition{});
  EXPECT_EQ(e, default_enrichment());
  EXPECT_EQ(lines_with(out, "[DEBUG]"),
            (Lines{"[DEBUG] [queue-position] global-scan failed (best-effort): UNAVAILABLE: "
                   "injected fault before the request",
                   "[DEBUG] [queue-enrich] global-scan failed (best-effort): UNAVAILABLE: "
                   "injected fault before the request"}));
}

// ---- start estimate -----------------------------------------------------------------------

TEST_F(QueueTest, StartEstimateFromTheDeviceDocument) {
  fix_clock();
  // Without a connection the estimate is -1, but the time of computation is still returned.
  EXPECT_EQ(_read_eta_inputs_and_compute(1), EtaPair(-1, T));
  connect();
  EXPECT_EQ(_read_eta_inputs_and_compute(1).first, -1);  // no device document
  auto dev = admin().document("devices/dev-1");
  struct Case {
    Record fields;
    int local_workers;
    std::int64_t position, want;
  };
  // Phase 2 leaves 2,610,000 ms and each further round of runs adds 3,060,000. In the second row
  // the phase began 600,000 ms ago, leaving 2,010,000; position 3 on two workers waits one more
  // round, giving 5,070,000. The local count there is 1, which would have made it two rounds, so
  // the document's `workerCount` wins. A count of 0 or none falls back to the local one.
  const std::vector<Case> cases = {
      {Record{{"name", "mac"}}, 1, 1, 3'060'000},
      {Record{{"currentRunPhase", 2}, {"currentRunPhaseStartedAt", T - 600'000}, {"workerCount", 2}},
       1, 3, 5'070'000},
      {Record{{"currentRunPhase", "2"}, {"workerCount", 0}}, 2, 2, 2'610'000},  // local count
      {Record{{"currentRunPhase", 2}}, 2, 3, 5'670'000},
  };
  for (const auto& c : cases) {
    // `set` without merge replaces the whole document, so no field of the previous case carries
    // over.
    dev.set(c.fields);
    core::save_worker_count(c.local_workers);
    EXPECT_EQ(_read_eta_inputs_and_compute(c.position), std::make_pair(c.want, T)) << c.fields.dump();
  }
  // Digits held as text are accepted, as the "2" in the table shows, but a word is not. The parse
  // failure is caught and ends in the same -1 as a missing document.
  dev.set({{"currentRunPhase", "two"}});
  std::pair<std::int64_t, std::int64_t> got;
  std::string out = captured([&] { got = _read_eta_inputs_and_compute(1); });
  EXPECT_EQ(got, EtaPair(-1, T));
  EXPECT_EQ(lines_with(out, "[queue-eta]"),
            (Lines{"[DEBUG] [queue-eta] device-doc read failed (best-effort): invalid literal for "
                   "int() with base 10: \"two\""}));
}

// ---- device-wide recompute ----------------------------------------------------------------

class RecomputeTest : public QueueTest {
 protected:
  // The common start: three waiting requests, X then Y then X, on a device with one worker in
  // phase 2. Tests then change only what they are about. The clock is fixed before anything is
  // computed, so `queueEtaComputedAt` is exactly T.
  void SetUp() override {
    QueueTest::SetUp();
    fix_clock();
    connect();
    admin().document("devices/dev-1").set({{"currentRunPhase", 2}, {"workerCount", 1}});
    add_queue("q1", {{"timestamp", 1000}, {"uid", "X"}, {"submittedBy", "X"}, {"researchId", "r1"},
                     {"topic", "Topic one"}});
    add_queue("q2", {{"timestamp", 2000}, {"uid", "Y"}, {"submittedBy", "Y"}, {"researchId", "r2"},
                     {"topic", "Topic two"}});
    add_queue("q3", {{"timestamp", 3000}, {"uid", "X"}, {"submittedBy", "X"}, {"researchId", "r3"},
                     {"topic", "Topic three"}});
    // The oldest entry, but claimed by worker 2. If it counted, every position expected below
    // would be one higher.
    add_queue("q0", {{"timestamp", 500}, {"uid", "X"}, {"researchId", "rc"}, {"assignedWorker", 2}});
    // r1 will be at the head, where nothing is in front. The stale values are there to show that
    // the pass deletes these two fields rather than leaving them alone.
    research("X", "r1").set({{"status", "queued"}, {"queuedBehindRunId", "stale"}, {"queuedBehindTitle", "stale"}});
    research("Y", "r2").set({{"status", "queued"}});
    research("X", "r3").set({{"status", "queued"}});
  }
  // Yields a null record while `queueOwners` has not been written, which is how a test can tell
  // "no pass has run" from "the list is empty".
  Record owners() { return admin().document("devices/dev-1").get().data().value("queueOwners", Record()); }
  static Record owner(const char* uid, const char* rid, const char* title, int pos) {
    return Record{{"uid", uid}, {"runId", rid}, {"title", title}, {"position", pos}};
  }
  // The eight queue fields and `deviceId` of a research document.
  Record queue_fields(const std::string& uid, const std::string& rid) {
    // Copies only fields that are present, so comparing the result for equality also proves that
    // the others are absent.
    Record d = research_data(uid, rid);
    Record out = Record::object();
    for (const char* f : cloud::kQueueMarkers8)
      if (d.contains(f)) out[f] = d[f];
    if (d.contains("deviceId")) out["deviceId"] = d["deviceId"];
    return out;
  }
};

// Positions 1, 2 and 3 on one worker give estimates of 2,610,000, then 5,670,000, then 8,730,000:
// one full run of 3,060,000 more for each place. r3 has X's own r1 and Y's r2 ahead, hence one and
// one. `deviceId` was not in the research documents before, so the pass adds it.
TEST_F(RecomputeTest, ThreeWaitingRequests) {
  _recompute_deferred_queue_positions();
  EXPECT_EQ(queue_fields("X", "r1"),
            (Record{{"queuePosition", 1}, {"queueTotalAhead", 0}, {"queueAheadFromSelf", 0},
                    {"queueAheadFromOthers", 0}, {"queueEtaMs", 2'610'000},
                    {"queueEtaComputedAt", T}, {"deviceId", "dev-1"}}));
  EXPECT_EQ(queue_fields("Y", "r2"),
            (Record{{"queuePosition", 2}, {"queuedBehindRunId", "r1"},
                    {"queuedBehindTitle", "Topic one"}, {"queueTotalAhead", 1},
                    {"queueAheadFromSelf", 0}, {"queueAheadFromOthers", 1},
                    {"queueEtaMs", 5'670'000}, {"queueEtaComputedAt", T}, {"deviceId", "dev-1"}}));
  EXPECT_EQ(queue_fields("X", "r3"),
            (Record{{"queuePosition", 3}, {"queuedBehindRunId", "r2"},
                    {"queuedBehindTitle", "Topic two"}, {"queueTotalAhead", 2},
                    {"queueAheadFromSelf", 1}, {"queueAheadFromOthers", 1},
                    {"queueEtaMs", 8'730'000}, {"queueEtaComputedAt", T}, {"deviceId", "dev-1"}}));
  EXPECT_EQ(unordered(owners()),
            unordered(Record{owner("X", "r1", "Topic one", 1), owner("Y", "r2", "Topic two", 2),
                             owner("X", "r3", "Topic three", 3)}));
  EXPECT_EQ(research_data("X", "r1")["status"], "queued");  // the pass never writes a status
}

TEST_F(RecomputeTest, LocalJobsComeFirstOnASingleWorkerDevice) {
  auto jobs = std::make_shared<JobQueue>();
  // The blanks around the uid are trimmed: the owner entry expected below has "X", and r1 counts
  // this job as its own user's.
  jobs->put_nowait({{"uid", " X "}, {"research_id", "l1"}, {"topic", "Local one"}});
  jobs->put_nowait({{"uid", ""}, {"resume_dir", "/q/run"}, {"topic", "A resume"}});  // no entry
  jobs->put_nowait({{"uid", "Z"}, {"research_id", "l2"}, {"topic", "Local two"}});
  register_job_queue(jobs);
  _recompute_deferred_queue_positions();
  // Two local jobs stand ahead of r1, l1 of the same user and l2 of Z, so it moves from 1 to 3 and
  // waits two more full runs.
  Record r1 = queue_fields("X", "r1");
  EXPECT_EQ(r1["queuePosition"], 3);
  EXPECT_EQ(r1["queuedBehindRunId"], "l2");
  EXPECT_EQ(r1["queuedBehindTitle"], "Local two");
  EXPECT_EQ(r1["queueAheadFromSelf"], 1);
  EXPECT_EQ(r1["queueAheadFromOthers"], 1);
  EXPECT_EQ(r1["queueEtaMs"], 2'610'000 + 2 * 3'060'000);
  EXPECT_EQ(queue_fields("X", "r3")["queuePosition"], 5);
  EXPECT_EQ(unordered(owners()),
            unordered(Record{owner("X", "l1", "Local one", 1), owner("Z", "l2", "Local two", 2),
                             owner("X", "r1", "Topic one", 3), owner("Y", "r2", "Topic two", 4),
                             owner("X", "r3", "Topic three", 5)}));
  EXPECT_EQ(jobs->qsize(), 3u);  // the copy took nothing

  // A device configured for two workers lists no local jobs: a sibling's list would be erased.
  core::save_worker_count(2);
  // The device document still has `workerCount` 1, so it is the local setting that empties this
  // list.
  EXPECT_TRUE(_local_pending_owner_entries().empty());
  _recompute_deferred_queue_positions();
  EXPECT_EQ(queue_fields("X", "r1")["queuePosition"], 1);
  EXPECT_FALSE(queue_fields("X", "r1").contains("queuedBehindRunId"));  // deleted at the head
  EXPECT_EQ(owners().size(), 3u);

  // No waiting request at all: the local entries alone, no research document written.
  core::save_worker_count(1);
  for (const char* q : {"q1", "q2", "q3"}) admin().document(std::string("devices/dev-1/queue/") + q).delete_();
  // Replaces the document, dropping the queue fields of the earlier passes, so that the last check
  // would notice any field written again.
  research("X", "r1").set({{"status", "ongoing"}});
  _recompute_deferred_queue_positions();
  EXPECT_EQ(unordered(owners()),
            unordered(Record{owner("X", "l1", "Local one", 1), owner("Z", "l2", "Local two", 2)}));
  EXPECT_EQ(research_data("X", "r1"), (Record{{"status", "ongoing"}}));
}

// A batch commits as a whole or not at all, so the missing r2 makes the write for r1 and r3 fail
// too. Both must still get their fields afterwards, with a single warning for the batch and a
// debug line for the one that is gone.
TEST_F(RecomputeTest, AMissingResearchHoldsBackNoOtherOne) {
  research("Y", "r2").delete_();
  std::string out = captured([] { _recompute_deferred_queue_positions(); });
  EXPECT_EQ(lines_with(out, "[WARN]").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "[WARN] [deferred-recompute] batch commit failed [0:450]: NOT_FOUND").size(), 1u)
      << out;
  EXPECT_EQ(lines_with(out, "[DEBUG] [deferred-recompute] research r2… is gone — skipped").size(), 1u)
      << out;
  EXPECT_EQ(queue_fields("X", "r1")["queuePosition"], 1);
  // Still third: the queue entry of r2 exists and keeps its place, also in the owners list, though
  // its research document does not.
  EXPECT_EQ(queue_fields("X", "r3")["queuePosition"], 3);
  EXPECT_FALSE(research("Y", "r2").get().exists());  // not re-created
  EXPECT_EQ(owners().size(), 3u);
}

TEST_F(RecomputeTest, OnePassAtATime) {
  {
    // A pass in flight holds the lock: a trigger meanwhile returns at once and writes nothing.
    std::lock_guard running(core::_ETA_RECOMPUTE_LOCK);
    // Runs on another thread because this one holds the lock. If the trigger waited for the lock
    // instead of giving up, `get` would never return.
    auto trigger = std::async(std::launch::async, [] { _recompute_deferred_queue_positions(); });
    trigger.get();
    EXPECT_TRUE(owners().is_null());
    EXPECT_FALSE(queue_fields("X", "r1").contains("queuePosition"));
  }
  // Two triggers at once: whichever runs first writes; the lock is free again afterwards.
  auto a = std::async(std::launch::async, [] { _recompute_deferred_queue_positions(); });
  auto b = std::async(std::launch::async, [] { _recompute_deferred_queue_positions(); });
  a.get();
  b.get();
  EXPECT_EQ(owners().size(), 3u);
  // A successful `try_lock` takes the lock, so it has to be released by hand on the next line.
  EXPECT_TRUE(core::_ETA_RECOMPUTE_LOCK.try_lock());
  core::_ETA_RECOMPUTE_LOCK.unlock();
}

// ---- claim --------------------------------------------------------------------------------

TEST_F(QueueTest, ClaimOutcomes) {
  connect();
  auto ref = [&](const std::string& id) { return db()->document("devices/dev-1/queue/" + id); };
  struct Case {
    std::string id;
    std::optional<Record> fields;  // none: no document
    // Three answers are possible: true for won, false for taken, processed or gone, and empty when
    // the store gave no decision.
    std::optional<bool> want;
  };
  // Falsy values in `assignedWorker` and `processed` count as free. A claim already carrying this
  // worker's number is still refused, so a second call cannot start the same request twice.
  const std::vector<Case> cases = {
      {"empty", Record::object(), true},
      {"falsy", Record{{"assignedWorker", 0}, {"processed", false}}, true},
      {"falsy-text", Record{{"assignedWorker", ""}}, true},
      {"own", Record{{"assignedWorker", 1}, {"claimedAt", 5}}, false},  // this worker's, earlier
      {"sibling", Record{{"assignedWorker", 2}}, false},
      {"processed", Record{{"processed", true}}, false},
      {"gone", std::nullopt, false},
  };
  std::string out = captured([&] {
    for (const auto& c : cases) {
      if (c.fields) add_queue(c.id, *c.fields);
      ClaimResult r = _try_claim_queue_doc(ref(c.id), 1, "[start-listener]");
      EXPECT_EQ(r.claimed, c.want) << c.id;
      if (r.won()) {
        firebase::DocumentSnapshot now = admin().document("devices/dev-1/queue/" + c.id).get();
        // The result must match what is stored, since the caller later passes `update_time` to the
        // release as its condition.
        EXPECT_EQ(now.data()["assignedWorker"], 1) << c.id;
        EXPECT_EQ(now.data()["claimedAt"], r.claimed_at) << c.id;
        EXPECT_EQ(now.update_time(), r.update_time) << c.id;
      }
    }
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(pauses.empty());
  // The last argument is the number of attempts. With none allowed, nothing is read and the
  // outcome stays undecided.
  EXPECT_FALSE(_try_claim_queue_doc(ref("none"), 1, "[claim]", 0).claimed.has_value());
}

// Two clients on two threads race for the same document, repeated because the overlap differs from
// run to run. Both calls must end decided, one true and one false, and the stored worker must be
// the winner.
TEST_F(QueueTest, TwoWorkersOnOneVersionExactlyOneWins) {
  connect();
  auto other = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
  for (int round = 0; round < 5; ++round) {
    const std::string id = "race" + std::to_string(round);
    add_queue(id, {{"timestamp", 1}});
    std::optional<bool> w1, w2;
    std::string out = captured([&] {
      auto t1 = std::async(std::launch::async, [&] {
        return _try_claim_queue_doc(db()->document("devices/dev-1/queue/" + id), 1).claimed;
      });
      auto t2 = std::async(std::launch::async, [&] {
        return _try_claim_queue_doc(other->document("devices/dev-1/queue/" + id), 2).claimed;
      });
      w1 = t1.get();
      w2 = t2.get();
    });
    ASSERT_TRUE(w1.has_value() && w2.has_value()) << out;
    EXPECT_NE(*w1, *w2) << round;
    EXPECT_EQ(out, "");
    Record data = admin().document("devices/dev-1/queue/" + id).get().data();
    EXPECT_EQ(data["assignedWorker"], *w1 ? 1 : 2);
  }
}

TEST_F(QueueTest, ClaimUnderStoreFailures) {
  connect();
  add_queue("q", {{"timestamp", 1}});
  auto ref = db()->document("devices/dev-1/queue/q");
  ClaimResult r;

  // Three transient reads: two pauses, the WARN line, undecided.
  firebase::inject_fault("BatchGetDocuments", StatusCode::UNAVAILABLE, 3);
  std::string out = captured([&] { r = _try_claim_queue_doc(ref, 1, "[start-listener]"); });
  EXPECT_FALSE(r.claimed.has_value());
  EXPECT_EQ(pauses, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(core::test::log_tails(out),
            (Lines{"[WARN] [start-listener] worker 1: read failed after 3 attempts: UNAVAILABLE: "
                   "injected fault before the request"}));

  // A transient update failure in every attempt.
  pauses.clear();
  firebase::clear_faults();
  firebase::inject_fault("Commit", StatusCode::DEADLINE_EXCEEDED, 3);
  out = captured([&] { r = _try_claim_queue_doc(ref, 1); });
  EXPECT_FALSE(r.claimed.has_value());
  EXPECT_EQ(pauses, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(core::test::log_tails(out),
            (Lines{"[WARN] [claim] worker 1: update failed after 3 attempts: DEADLINE_EXCEEDED: "
                   "injected fault before the request"}));

  // PERMISSION_DENIED is unexpected: one line with its root, no retry.
  pauses.clear();
  firebase::clear_faults();
  // A single fault is enough: a retry would find the store working again and win the claim, so an
  // undecided result shows that there was none.
  firebase::inject_fault("BatchGetDocuments", StatusCode::PERMISSION_DENIED, 1);
  out = captured([&] { r = _try_claim_queue_doc(ref, 1); });
  EXPECT_FALSE(r.claimed.has_value());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(core::test::log_tails(out),
            (Lines{"[WARN] [claim] worker 1: read unexpected: PERMISSION_DENIED: injected fault "
                   "before the request | root: PERMISSION_DENIED: injected fault before the request"}));

  // The update lands but its reply is lost: the next read shows this call's own claim.
  pauses.clear();
  firebase::clear_faults();
  // The commit is applied but reported as failed. After one pause the retry reads a document that
  // already has an owner, and it must recognise its own write rather than answer "taken".
  firebase::inject_fault("Commit", StatusCode::UNAVAILABLE, 1, firebase::FaultWhen::after_reply);
  out = captured([&] { r = _try_claim_queue_doc(ref, 1, "[start-listener]"); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.claimed, true);
  EXPECT_EQ(pauses, (std::vector<double>{0.25}));
  firebase::DocumentSnapshot now = admin().document("devices/dev-1/queue/q").get();
  EXPECT_EQ(now.data()["assignedWorker"], 1);
  EXPECT_EQ(now.update_time(), r.update_time);
  // Another worker, and another call of this one, find it taken.
  EXPECT_EQ(_try_claim_queue_doc(ref, 2).claimed, false);
  EXPECT_EQ(_try_claim_queue_doc(ref, 1).claimed, false);

  // The release holds only on the version the claim wrote.
  EXPECT_FALSE(_release_queue_claim(ref, firebase::Timestamp(1, 0)));
  EXPECT_TRUE(_release_queue_claim(ref, *r.update_time));
  Record released = admin().document("devices/dev-1/queue/q").get().data();
  // The release removes `assignedWorker` and `claimedAt` and leaves the rest, so the request can
  // be claimed again.
  EXPECT_EQ(released, (Record{{"timestamp", 1}}));
  EXPECT_EQ(_try_claim_queue_doc(ref, 2).claimed, true);
}

// ---- sweep --------------------------------------------------------------------------------

TEST_F(QueueTest, SweepOwnerAndSharersTrees) {
  fix_clock();
  connect();
  // One sharer's tree is refused to this device by the rules.
  std::string rules = cloud::test::kUserTreeRules;
  // If the searched text were no longer in the base rules, `find` would give npos and `replace`
  // would throw, so the test cannot go on silently with unchanged rules.
  rules.replace(rules.find("allow read, delete: if hasDevice();"),
                std::string("allow read, delete: if hasDevice();").size(),
                "allow read, delete: if hasDevice() && uid != 'sharer-refused';");
  testkit::set_firestore_rules(firestore_host_, project_, rules);
  // The empty string, the null and the owner's own uid must be skipped. The log shows it: one line
  // for the owner and one for each of the two real sharers.
  admin().document("devices/dev-1").set(
      {{"sharedWith", Record::array({"sharer-one", "", nullptr, "owner-1", "sharer-refused"})}});
  struct Doc {
    std::string uid, id;
    Record fields;
    bool swept;
  };
  Record markers{{"queuePosition", 2}, {"queuedBehindRunId", "r0"}, {"queuedBehindTitle", "t"},
                 {"queueEtaMs", 5}};
  // Takes the fields by value, so each row gets its own copy with the markers added.
  auto with = [&](Record f) {
    for (auto& [k, v] : markers.items()) f[k] = v;
    return f;
  };
  // "Paused" is swept but " paused" is not, so blanks are not trimmed. Documents without a status,
  // with a finished one, or belonging to another device stay as they are.
  const std::vector<Doc> docs = {
      {"owner-1", "o-ongoing", with({{"status", "ongoing"}, {"deviceId", "dev-1"}}), true},
      {"owner-1", "o-queued", with({{"status", "queued"}, {"deviceId", "dev-1"}}), true},
      {"owner-1", "o-Paused", {{"status", "Paused"}, {"deviceId", "dev-1"}}, true},
      {"owner-1", "o-space", {{"status", " paused"}, {"deviceId", "dev-1"}}, false},
      {"owner-1", "o-done", {{"status", "completed"}, {"deviceId", "dev-1"}}, false},
      {"owner-1", "o-none", {{"deviceId", "dev-1"}}, false},
      {"owner-1", "o-other", {{"status", "ongoing"}, {"deviceId", "dev-2"}}, false},
      {"sharer-one", "s-restart", {{"status", "paused_backend_restart"}, {"deviceId", "dev-1"}}, true},
      {"sharer-refused", "x-ongoing", {{"status", "ongoing"}, {"deviceId", "dev-1"}}, false},
  };
  for (const auto& d : docs) research(d.uid, d.id).set(d.fields);

  std::pair<int, int> got;
  std::string out = captured([&] {
    got = _sweep_stuck_research_docs_for_device(db(), "owner-1", "dev-1", "hard_reset_sweep",
                                                "Cancelled by Reset Backend");
  });
  // Three documents of the owner and one of sharer-one. The refused tree counts neither as swept
  // nor as failed, since its query never returned a document.
  EXPECT_EQ(got, std::make_pair(4, 0));
  Lines lines = lines_with(out, "[sweep:");
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "[DEBUG] [sweep:hard_reset_sweep] owner: swept=3 failed=0");
  // Uids are cut to eight characters in the log, so "sharer-one" appears as "sharer-o".
  EXPECT_EQ(lines[1], "[DEBUG] [sweep:hard_reset_sweep] sharer sharer-o: swept=1 failed=0");
  // The store's text of the refusal runs over more than one line.
  EXPECT_EQ(lines[2].rfind("[DEBUG] [sweep:hard_reset_sweep] sweep raised for uid=sharer-r "
                           "(PERMISSION_DENIED: ",
                           0),
            0u)
      << lines[2];
  EXPECT_NE(out.find("); continuing\n"), std::string::npos) << out;

  for (const auto& d : docs) {
    Record now = research_data(d.uid, d.id);
    if (!d.swept) {
      EXPECT_EQ(unordered(now), unordered(d.fields)) << d.id;
      continue;
    }
    EXPECT_EQ(now["status"], "stopped") << d.id;
    EXPECT_EQ(now["stoppedBy"], "hard_reset_sweep") << d.id;
    EXPECT_EQ(now["summary"], "Cancelled by Reset Backend") << d.id;
    EXPECT_EQ(now["updatedAt"], T) << d.id;
    EXPECT_EQ(now["stoppedAt"], T) << d.id;
    EXPECT_EQ(now["deviceId"], "dev-1") << d.id;
    // Only a request that was still queued, and so never ran, is also marked cancelled.
    EXPECT_EQ(now.contains("cancelled"), d.id == "o-queued") << d.id;
    for (const char* f : cloud::kQueueMarkers3) EXPECT_FALSE(now.contains(f)) << d.id << " " << f;
    // The sweep removes the three basic markers only; an estimate that was there stays.
    EXPECT_EQ(now.contains("queueEtaMs"), d.fields.contains("queueEtaMs")) << d.id;
  }
  // Nothing is left stuck.
  EXPECT_EQ(_sweep_stuck_research_docs_for_device(db(), "owner-1", "dev-1", "hard_reset_sweep",
                                                  "Cancelled by Reset Backend"),
            std::make_pair(0, 0));
  // An empty device id or a null database gives zero counts instead of an error.
  EXPECT_EQ(_sweep_stuck_research_docs_for_device(db(), "owner-1", "", "x", "y"), std::make_pair(0, 0));
  EXPECT_EQ(_sweep_stuck_research_docs_for_device(nullptr, "owner-1", "dev-1", "x", "y"),
            std::make_pair(0, 0));
}

// Covers the gap between the query and each write. k2 vanishes in it and counts as failed; k3
// finishes in it and must keep "completed", counting as neither. k1 and k4 are stopped, which
// gives (2, 1).
TEST_F(QueueTest, SweepOfDocumentsThatChangeAfterTheQuery) {
  fix_clock();
  connect();
  for (const char* id : {"k1", "k2", "k3", "k4"})
    research("owner-1", id).set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  // Called with the id just before that document is written, so the change lands after the query
  // has already listed it.
  detail::sweep_before_write = [&](const std::string& id) {
    if (id == "k2") research("owner-1", "k2").delete_();
    if (id == "k3") research("owner-1", "k3").update({{"status", "completed"}});
  };
  std::pair<int, int> got;
  std::string out = captured([&] {
    got = _sweep_stuck_research_docs(db(), "owner-1", "dev-1", "unpair_sweep", "Cancelled by Unpair");
  });
  EXPECT_EQ(got, std::make_pair(2, 1));
  Lines lines = lines_with(out, "[sweep:");
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_EQ(lines[0].rfind("[DEBUG] [sweep:unpair_sweep] update failed for k2…: ", 0), 0u) << lines[0];
  EXPECT_EQ(research_data("owner-1", "k1")["status"], "stopped");
  EXPECT_EQ(unordered(research_data("owner-1", "k3")),
            unordered(Record{{"status", "completed"}, {"deviceId", "dev-1"}}));
  // k4 comes after both changed documents, so its stop shows that a failed write does not end the
  // sweep.
  EXPECT_EQ(research_data("owner-1", "k4")["status"], "stopped");
  // The write must not bring a deleted document back.
  EXPECT_FALSE(research("owner-1", "k2").get().exists());
}

}  // namespace
}  // namespace zv::serve
