// Queries, batched writes and transactions against the real emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "tests/firebase/fixture.hpp"

namespace zv::firebase {
namespace {

// Runs queries, batches and transactions and checks which documents come back or which writes
// land. The query tests start from the four queue documents that FirestoreQueryTest writes before
// each of them, and compare results by document id through ids. The transaction tests pass a body
// to run_transaction, which reads first, then queues writes, and may run more than once on
// conflict. The last test lets clients go while a rollback may still be under way and waits for it
// before the next round.
std::vector<std::string> ids(const std::vector<DocumentSnapshot>& snaps) {
  std::vector<std::string> out;
  for (const auto& s : snaps) out.push_back(s.id());
  return out;
}

class FirestoreQueryTest : public FirestoreTest {
 protected:
  void SetUp() override {
    auto q = db_.collection("devices").document("d1").collection("queue");
    q.document("a").set(
        {{"action", "start"}, {"n", 1}, {"tags", {"x", "y"}}, {"processed", false}});
    q.document("b").set({{"action", "cancel"}, {"n", 2}, {"tags", {"y"}}, {"processed", true}});
    q.document("c").set(
        {{"action", "start"}, {"n", 3}, {"tags", Record::array()}, {"processed", true}});
    // Differs from the others on purpose: no tags field, a fractional n and a null processed, so
    // the cases show how filters treat missing, mixed and null values.
    q.document("d").set({{"action", "resume"}, {"n", 4.5}, {"processed", nullptr}});
  }
  CollectionReference queue() const { return db_.collection("devices/d1/queue"); }
};

TEST_F(FirestoreQueryTest, WhereWithEachOperator) {
  struct Case {
    const char* field;
    const char* op;
    Record value;
    std::vector<std::string> expect;
  };
  // Expected ids are in ascending order because the results are sorted before comparing. Integers
  // and doubles share one order, so n > 3 finds 4.5. A document without tags matches no array
  // filter, null matches only when asked for, and __name__ takes a plain document id within the
  // collection.
  const Case cases[] = {
      {"action", "==", "start", {"a", "c"}},
      {"processed", "==", true, {"b", "c"}},
      {"action", "!=", "start", {"b", "d"}},
      {"n", "<", 3, {"a", "b"}},
      {"n", "<=", 3, {"a", "b", "c"}},
      {"n", ">", 3, {"d"}},
      {"n", ">=", 3, {"c", "d"}},
      {"tags", "array_contains", "y", {"a", "b"}},
      {"tags", "array-contains", "x", {"a"}},
      {"action", "in", {"cancel", "resume"}, {"b", "d"}},
      {"action", "not-in", {"start", "cancel"}, {"d"}},
      {"tags", "array_contains_any", {"x", "q"}, {"a"}},
      {"processed", "==", nullptr, {"d"}},
      {"__name__", "==", "c", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.op + " " + core::dumps(c.value));
    auto got = ids(queue().where(c.field, c.op, c.value).get());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expect);
  }
  // The exception comes from where() itself, as get() is not called: an unknown operator, or in
  // with a value that is not a list, is refused while the query is being built.
  EXPECT_THROW(queue().where("n", "~", 1), std::invalid_argument);
  EXPECT_THROW(queue().where("action", "in", "start"), std::invalid_argument);
}

TEST_F(FirestoreQueryTest, OrderLimitAndCombinedFilters) {
  EXPECT_EQ(ids(queue().order_by("n").get()), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The limit applies after ordering, so this gives the two largest n, 4.5 and 3.
  EXPECT_EQ(ids(queue().order_by("n", Query::DESCENDING).limit(2).get()),
            (std::vector<std::string>{"d", "c"}));
  // Chained filters must all hold: start matches a and c, processed matches b and c, which leaves
  // c.
  EXPECT_EQ(ids(queue().where("action", "==", "start").where("processed", "==", true).get()),
            (std::vector<std::string>{"c"}));
  // Without an order only the number of results is checked, not which document it is.
  EXPECT_EQ(ids(queue().limit(1).get()).size(), 1u);
  // Zero means no results, not an absent limit.
  EXPECT_TRUE(queue().limit(0).get().empty());
}

TEST_F(FirestoreQueryTest, StreamHandsOverResultsAndStopsWhenAsked) {
  std::vector<std::string> seen;
  queue().order_by("n").stream([&](const DocumentSnapshot& s) {
    seen.push_back(s.id());
    EXPECT_TRUE(s.exists());
    EXPECT_TRUE(s.update_time().has_value());
    // Returning false ends the stream: after b the size is 2, so the callback is not called for c
    // and d.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The client stays usable after a stream was cut short.
  EXPECT_EQ(queue().get().size(), 4u);
}

TEST_F(FirestoreQueryTest, BatchLandsAllWritesOrNone) {
  auto batch = db_.batch();
  // Nothing is sent while the calls are chained; commit() applies the four writes together and
  // returns one result for each.
  batch.update(queue().document("a"), {{"queuePosition", 1}})
      .set(queue().document("e"), {{"action", "start"}})
      .delete_(queue().document("b"))
      .set(queue().document("c"), {{"extra", true}}, true);
  auto results = batch.commit();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].update_time.has_value());
  EXPECT_EQ(queue().document("a").get().data()["queuePosition"], 1);
  EXPECT_TRUE(queue().document("e").get().exists());
  EXPECT_FALSE(queue().document("b").get().exists());
  EXPECT_EQ(queue().document("c").get().data()["extra"], true);

  auto failing = db_.batch();
  // The first update would succeed on its own, but the second names a missing document, so neither
  // is applied and queuePosition stays 1 instead of 9.
  failing.update(queue().document("a"), {{"queuePosition", 9}})
      .update(queue().document("gone"), {{"x", 1}});
  EXPECT_EQ(status_of([&] { failing.commit(); }), "NOT_FOUND");
  EXPECT_EQ(queue().document("a").get().data()["queuePosition"], 1)
      << "no write of a failed batch lands";

  // Committing an empty batch is allowed and returns no results.
  EXPECT_TRUE(db_.batch().commit().empty());
}

TEST_F(FirestoreTest, TransactionReadsThenWrites) {
  auto ref = db_.document("users/u1/researches/r1");
  ref.set({{"status", "queued"}, {"queuePosition", 2}});
  // What the body returns becomes the result of run_transaction. The update is only queued here
  // and lands on commit, so the second run reads ongoing and skips.
  auto flip = [&](Transaction& tx) -> std::string {
    auto snap = tx.get(ref);
    if (!snap.exists()) return "missing";
    auto status = snap.data().value("status", "");
    if (status != "queued") return "skipped(" + status + ")";
    tx.update(ref, {{"status", "ongoing"}, {"queuePosition", DELETE_FIELD}});
    return "flipped";
  };
  EXPECT_EQ(db_.run_transaction(flip), "flipped");
  EXPECT_EQ(ref.get().data(), (Record{{"status", "ongoing"}}));
  EXPECT_EQ(db_.run_transaction(flip), "skipped(ongoing)");

  // A failing body rolls back: nothing it queued lands, and its error reaches the caller.
  EXPECT_THROW(db_.run_transaction([&](Transaction& tx) {
    tx.get(ref);
    tx.update(ref, {{"status", "broken"}});
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(ref.get().data()["status"], "ongoing");

  // Reads must come before writes in a transaction; a get() after a queued update is a logic
  // error.
  EXPECT_THROW(db_.run_transaction([&](Transaction& tx) {
    tx.update(ref, {{"a", 1}});
    tx.get(ref);
  }),
               std::logic_error);

  auto queued = db_.run_transaction([&](Transaction& tx) {
    // Transactions can read queries too, and the body may return any type, here a count. One
    // document matches because the two failed bodies above changed nothing.
    return tx.get(db_.collection("users/u1/researches").where("status", "==", "ongoing")).size();
  });
  EXPECT_EQ(queued, 1u);
}

// Two transactions that both read the counter before either writes: one of them must
// lose, and is either run again or, with a single attempt, fails with ABORTED.
// Two transactions read the same counter before either commits. What Firestore promises: no
// increment is lost or doubled, a transaction that fails does so as ABORTED, and with retries
// both get through. Which one wins, or whether the store aborts both, is its own choice.
TEST_F(FirestoreTest, ConflictingTransactions) {
  struct Case {
    int max_attempts;
    bool both_succeed;
  };
  const Case cases[] = {{5, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("max_attempts " + std::to_string(c.max_attempts));
    // Each case has its own counter, so one case's increments cannot reach the other.
    auto ref = db_.document("counters/c" + std::to_string(c.max_attempts));
    ref.set({{"n", 0}});
    std::atomic<int> runs{0};
    // Holds each thread after its first read until the other has read too, so both start from the
    // same n and the conflict is certain.
    std::barrier both_read(2);
    std::string statuses[2];
    auto increment = [&](int i) {
      // Lives outside the body so that it survives a retry. A second run must not wait at the
      // barrier again, since the other thread may already be done and would never arrive.
      bool first = true;
      statuses[i] = status_of([&] {
        db_.run_transaction(
            [&](Transaction& tx) {
              ++runs;
              auto n = tx.get(ref).data()["n"].get<int>();
              if (first) {
                first = false;
                both_read.arrive_and_wait();
              }
              tx.update(ref, {{"n", n + 1}});
            },
            TransactionOptions{.max_attempts = c.max_attempts});
      });
    };
    std::thread t1(increment, 0), t2(increment, 1);
    // Both threads must have finished before statuses is read; each wrote only its own slot.
    t1.join();
    t2.join();
    int succeeded = 0;
    for (const auto& s : statuses) {
      if (s == "none") {
        ++succeeded;
      } else {
        EXPECT_EQ(s, "ABORTED");
      }
    }
    // Every commit adds one to a counter that began at 0, so n must equal the number of
    // transactions that succeeded, be it 0, 1 or 2.
    EXPECT_EQ(ref.get().data()["n"], succeeded) << "no increment may be lost or doubled";
    if (c.both_succeed) {
      EXPECT_EQ(succeeded, 2);
      // Two first runs plus at least one retry make three.
      EXPECT_GE(runs.load(), 3) << "a conflicting body must have run again";
    } else {
      // Zero is accepted as well, since the store may abort both.
      EXPECT_LE(succeeded, 1) << "the two single attempts conflict";
    }
  }
}

// A failed transaction's rollback may end after its caller let the last client go: its end then
// drops the last hold on the connection, and the process goes on (each round here is a process's
// only client while its rollback is on its way).
TEST(FirestoreRollback, ARollbackEndingAfterItsClientWentEndsCleanly) {
  // A plain TEST, because the fixture's db_ would be a second client alive through every round.
  const FirestoreOptions options{.project = testkit::test_project_id(),
                                 .emulator_host = testkit::emulator_host("firestore")};
  FirestoreClient(options).document("counters/r").set({{"n", 0}});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // db and ref go at the end of this inner block, before the wait below, so a rollback still
      // running then has outlived its client.
      FirestoreClient db(options);
      auto ref = db.document("counters/r");
      EXPECT_THROW(db.run_transaction([&](Transaction& tx) {
        tx.get(ref);
        tx.update(ref, {{"n", round + 1}});
        throw std::runtime_error("body failed");
      }),
                   std::runtime_error);
    }
    // Ends this round's rollback before the next client is made, and stops the test if that takes
    // over 30 seconds.
    ASSERT_TRUE(wait_rollbacks(std::chrono::seconds(30)));
  }
  // The rounds queue the values 1 to 20, never 0, so any write that landed would show here.
  EXPECT_EQ(FirestoreClient(options).document("counters/r").get().data()["n"], 0) << "no rolled-back write lands";
}

}  // namespace
}  // namespace zv::firebase
