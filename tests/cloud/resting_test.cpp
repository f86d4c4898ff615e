// Resting workers and the rest keep-alive against the Firestore emulator, as a paired device
// whose token carries the right claim; the clock is the test's.
#include "cloud/resting.hpp"

#include <gtest/gtest.h>

#include "../core/capture.hpp"
#include "cloud/device_doc.hpp"
#include "device_cloud_fixture.hpp"
#include "testkit/records.hpp"

namespace zv::cloud {
namespace {

using core::test::captured;
using core::test::log_tails;

using testkit::unordered;

// Whatever cannot be read as a worker number of at least 1 falls back to worker 1. Numbers and
// strings differ on fractions: the number 2.9 is cut to 2, but the string "3.5" is not accepted
// and gives 1. Blanks around a number in a string are ignored.
TEST(OwnerWorkerOf, Conversions) {
  struct Case {
    const char* value;  // JSON
    int want;
  };
  const Case cases[] = {{"null", 1},     {R"("")", 1},    {"0", 1}, {"-2", 1},
                        {R"("abc")", 1}, {R"("3.5")", 1}, {"2", 2}, {R"("2")", 2},
                        {R"(" 2 ")", 2}, {"2.9", 2}};
  for (const auto& c : cases)
    EXPECT_EQ(_owner_worker_of(Record::parse(c.value)), c.want) << c.value;
}

// The rest state, the clock, the worker number and the queue estimates are all process-wide. The
// fixture therefore resets them before and after each test, so that no cached answer or pass time
// leaks into the next one.
class RestingTest : public test::DeviceCloudTest {
 protected:
  void SetUp() override {
    test::DeviceCloudTest::SetUp();
    detail::reset_rest_state();
    // Time moves only when a test adds seconds to now_s. The exact limits of the cache and of the
    // pass interval can thus be tested without sleeping.
    detail::rest_clock = [] { return now_s; };
    saved_worker_ = core::WORKER_ID;
    set_queue_estimates({});
  }
  void TearDown() override {
    core::WORKER_ID = saved_worker_;
    detail::reset_rest_state();
    set_queue_estimates({});
    test::DeviceCloudTest::TearDown();
  }
  // Left out of SetUp on purpose of the tests that need the state before a connection: one calls
  // it midway, another not at all.
  void connect() {
    pair_device_user("dev-1");
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(init_firebase()); });
  }
  // Admin writes of the web app's side of the documents.
  firebase::FirestoreClient& admin() {
    // Built on first use, when SetUp has already run and project_ is known, and then kept for the
    // rest of the test.
    if (!admin_) admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference queue(const std::string& id) {
    return admin().document("devices/dev-1/queue/" + id);
  }
  firebase::DocumentReference research(const std::string& uid, const std::string& rid) {
    return admin().document("users/" + uid + "/researches/" + rid);
  }
  // The test clock in whole milliseconds, the unit of the stamps in the documents.
  std::int64_t now_ms() const { return static_cast<std::int64_t>(now_s * 1000); }

 private:
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

TEST_F(RestingTest, TheDeviceDocumentNamesTheRestingWorkersAndTheAnswerIsCached) {
  connect();
  // The list mixes types: 2, "3" and 4.0 name workers, while "x" and true do not. Worker 1 staying
  // awake shows that true is not read as 1.
  admin()
      .document("devices/dev-1")
      .set({{"restingWorkerIds", Record::parse(R"([2, "3", "x", true, 4.0])")}});
  struct Case {
    int worker;
    bool want;
  };
  // The clock stands still while the worker number changes, so the cache cannot be one yes or no
  // for whoever asks next. Each worker must get its own answer.
  for (auto c : {Case{1, false}, Case{2, true}, Case{3, true}, Case{4, true}, Case{5, false}}) {
    core::WORKER_ID = c.worker;
    EXPECT_EQ(_worker_is_resting(), c.want) << c.worker;
  }
  core::WORKER_ID = 2;
  admin().document("devices/dev-1").set({{"restingWorkerIds", "2"}});  // not a list: nobody rests
  // The list was read at second 0. At 2 and at 3 seconds the old list still answers, although the
  // document has changed. At 3.5 seconds it is read again, and the string "2" is no list.
  now_s += 2;
  EXPECT_TRUE(_worker_is_resting());  // from the cache
  now_s += 1;
  EXPECT_TRUE(_worker_is_resting());  // exactly the time-to-live: still the cache
  now_s += 0.5;
  EXPECT_FALSE(_worker_is_resting());
}

TEST_F(RestingTest, WithFirestoreDownNobodyRestsAndTheCacheStillAdvances) {
  core::WORKER_ID = 2;
  // There is no client yet, so this read fails, but its time is kept. At 2 seconds the empty
  // answer still holds, though the document now names worker 2. At 4 seconds the 3 seconds are
  // over and the document is read.
  EXPECT_FALSE(_worker_is_resting());
  connect();
  admin().document("devices/dev-1").set({{"restingWorkerIds", {2}}});
  now_s += 2;
  EXPECT_FALSE(_worker_is_resting());  // the failed read's time holds the cache
  now_s += 2;
  EXPECT_TRUE(_worker_is_resting());
}

TEST_F(RestingTest, KeepAliveStampsAndHealsParkedRequests) {
  connect();
  admin().document("devices/dev-1").set({{"restingWorkerIds", {1}}});
  // Taken once before the pass. The clock does not move, so a stamp written by the pass must equal
  // this value exactly.
  const std::int64_t now = now_ms();
  // One parked request and what the pass should do to it: stamped means restDeferredAt becomes the
  // current time, healed means the research document goes back to queued. The two are separate,
  // since a request can be stamped without its research being touched.
  struct Parked {
    std::string id;
    Record queue;
    std::optional<Record> research;  // none: no research document
    bool stamped;
    bool healed;
  };
  // A stamp 1,800,000 ms old still counts as fresh, and one more millisecond makes it due. An
  // ongoing research is healed only when it has no backendRunId. A request that is claimed,
  // processed or cancelled is left alone, as is one whose research is finished or absent.
  std::vector<Parked> cases = {
      {"fresh-stamp",
       {{"researchId", "r1"}, {"uid", "u1"}, {"restDeferredAt", now - 1'800'000}},
       Record{{"status", "queued"}},
       false,
       false},
      {"old-stamp",
       {{"researchId", "r2"}, {"uid", "u1"}, {"restDeferredAt", now - 1'800'001}},
       Record{{"status", "queued"}},
       true,
       false},
      {"no-stamp",
       {{"researchId", "r3"}, {"submittedBy", "u2"}, {"uid", "ignored"}},
       Record{{"status", "queued"}},
       true,
       false},
      {"completed",
       {{"researchId", "r4"}, {"uid", "u1"}},
       Record{{"status", "completed"}},
       false,
       false},
      {"stopped",
       {{"researchId", "r5"}, {"uid", "u1"}},
       Record{{"status", "stopped"}},
       false,
       false},
      {"missing", {{"researchId", "r6"}, {"uid", "u1"}}, std::nullopt, false, false},
      {"ongoing-with-run",
       {{"researchId", "r7"}, {"uid", "u1"}},
       Record{{"status", "ongoing"}, {"backendRunId", "topic_20261221_120000"}},
       true,
       false},
      {"ongoing-never-claimed",
       {{"researchId", "r8"}, {"uid", "u1"}, {"action", ""}},
       Record{{"status", "ongoing"}},
       true,
       true},
      {"claimed",
       {{"researchId", "r9"}, {"uid", "u1"}, {"assignedWorker", 2}},
       Record{{"status", "ongoing"}},
       false,
       false},
      {"processed",
       {{"researchId", "r10"}, {"uid", "u1"}, {"processed", true}},
       Record{{"status", "ongoing"}},
       false,
       false},
      {"cancel",
       {{"researchId", "r11"}, {"uid", "u1"}, {"action", "cancel"}},
       Record{{"status", "ongoing"}},
       false,
       false},
  };
  for (const auto& c : cases) {
    queue(c.id).set(c.queue);
    // owner_uid chooses the user both here and when reading back, so the two paths agree even for
    // the entry that carries submittedBy as well as uid.
    if (c.research) research(queue_doc::owner_uid(c.queue), c.queue["researchId"]).set(*c.research);
  }
  std::string out = captured([] { _rest_keepalive_pass(); });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Record q = queue(c.id).get().data();
    if (c.stamped) {
      EXPECT_EQ(q.value("restDeferredAt", std::int64_t{0}), now);
    } else {
      // A field absent on both sides compares as null with null, so this covers an old stamp that
      // must stay as well as a stamp that must not appear.
      EXPECT_EQ(q.contains("restDeferredAt") ? q["restDeferredAt"] : Record(),
                c.queue.contains("restDeferredAt") ? c.queue["restDeferredAt"] : Record());
    }
    if (!c.research) continue;
    Record r = research(queue_doc::owner_uid(c.queue), c.queue["researchId"]).get().data();
    if (c.healed) {
      // No estimates are set here, so the heal writes its defaults: position 1, nobody ahead and
      // an ETA of -1. Key order does not matter.
      EXPECT_EQ(
          unordered(r),
          unordered(Record::parse(
              R"({"status":"queued","queuePosition":1,"queuedBehindRunId":"","queuedBehindTitle":"",)"
              R"("queueTotalAhead":0,"queueAheadFromSelf":0,"queueAheadFromOthers":0,"queueEtaMs":-1,)"
              R"("queueEtaComputedAt":)" +
              std::to_string(now) + R"(,"deviceId":"dev-1"})")));
    } else {
      EXPECT_EQ(unordered(r), unordered(*c.research));
    }
  }
  auto lines = log_tails(out);
  // Stamping is silent. The single heal is the one thing logged.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [rest-keepalive] worker 1: re-asserted status=queued for r8… (doc "
                       "had drifted to 'ongoing' with no claim)"}))
      << out;

  // The next pass waits its 60,000 ms; a failed or skipped pass counts as well.
  queue("old-stamp").update({{"restDeferredAt", 1}});
  now_s += 59.999;
  _rest_keepalive_pass();
  EXPECT_EQ(queue("old-stamp").get().data()["restDeferredAt"], 1);
  now_s += 0.001;
  _rest_keepalive_pass();
  EXPECT_EQ(queue("old-stamp").get().data()["restDeferredAt"], now_ms());
}

TEST_F(RestingTest, AHealUsesTheQueueEstimatesAndLeavesARequestClaimedMeanwhileAlone) {
  connect();
  queue("q1").set({{"researchId", "r1"}, {"uid", "u1"}});
  queue("q2").set({{"researchId", "r2"}, {"uid", "u1"}});
  research("u1", "r1").set({{"status", "ongoing"}});
  research("u1", "r2").set({{"status", "ongoing"}});
  // The estimates run between the scan and the write; a sibling claims q1 and starts r2's run
  // meanwhile, so neither may be set back.
  set_queue_estimates(
      {[&](const firebase::CollectionReference&, const std::string& id, const std::string& owner) {
         EXPECT_EQ(owner, "u1");
         // The request was free when it was scanned. Claiming it inside the estimate call puts the
         // change just before the write, so the heal must look at the current documents again and
         // not trust its scan.
         if (id == "q1") queue("q1").update({{"assignedWorker", 2}, {"claimedAt", 5}});
         if (id == "q2") research("u1", "r2").update({{"backendRunId", "run_2"}});
         return Record{{"position", 4}, {"total_ahead", 3}, {"behind_rid", "r0"}};
       },
       [](std::int64_t position) {
         // The pair is the ETA and the time it was computed: position 4 gives 4000 and 77, which
         // the last checks look for in the document.
         return std::pair<std::int64_t, std::int64_t>{position * 1000, 77};
       }});
  std::string out = captured([] { _rest_keepalive_pass(); });
  EXPECT_EQ(research("u1", "r1").get().data().value("status", ""), "ongoing");
  EXPECT_EQ(research("u1", "r2").get().data().value("status", ""), "ongoing");
  EXPECT_EQ(out.find("re-asserted"), std::string::npos) << out;

  // Without interference the estimates land in the document.
  queue("q3").set({{"researchId", "r3"}, {"uid", "u1"}});
  research("u1", "r3").set({{"status", "ongoing"}});
  set_queue_estimates({[](const firebase::CollectionReference&, const std::string&, const std::string&) {
                         return Record{{"position", 4},        {"total_ahead", 3},
                                       {"ahead_from_self", 1}, {"ahead_from_others", 2},
                                       {"behind_rid", "r0"},   {"behind_title", "T"}};
                       },
                       [](std::int64_t position) {
                         return std::pair<std::int64_t, std::int64_t>{position * 1000, 77};
                       }});
  // Moves the clock past the pass interval. Without it the second pass would be skipped and r3
  // would stay ongoing.
  now_s += 60;
  captured([] { _rest_keepalive_pass(); });
  Record r3 = research("u1", "r3").get().data();
  EXPECT_EQ(r3.value("status", ""), "queued");
  EXPECT_EQ(r3.value("queuePosition", 0), 4);
  EXPECT_EQ(r3.value("queuedBehindTitle", ""), "T");
  EXPECT_EQ(r3.value("queueAheadFromOthers", 0), 2);
  EXPECT_EQ(r3.value("queueEtaMs", 0), 4000);
  EXPECT_EQ(r3.value("queueEtaComputedAt", 0), 77);
}

// connect() is not called, so the pass has neither a device nor a client. It must return without a
// log line.
TEST_F(RestingTest, WithoutADeviceOrAClientThePassDoesNothing) {
  EXPECT_EQ(captured([] { _rest_keepalive_pass(); }), "");
}

}  // namespace
}  // namespace zv::cloud
