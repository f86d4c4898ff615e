#include "core/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zv::core {
namespace {

TEST(QueueStateTest, InitialKeysInOrder) {
  _init_queue_state();
  EXPECT_EQ(_QUEUE_STATE.keys(),
            (std::vector<std::string>{"running", "current_job", "queue_ref", "recompute_fn",
                                      "persist_fn", "_hard_reset_lock", "last_completed_uid",
                                      "last_completed_rid", "last_be_done_at",
                                      "_pending_listener_enqueues", "_pending_enq_lock"}));
  EXPECT_FALSE(_QUEUE_STATE.get_or("running", true));
  EXPECT_EQ(_QUEUE_STATE.get_or("last_be_done_at", -1LL), 0);
  EXPECT_EQ(_QUEUE_STATE.get_or("_pending_listener_enqueues", -1LL), 0);
  EXPECT_FALSE(_QUEUE_STATE.get("current_job").has_value());
  EXPECT_FALSE(_QUEUE_STATE.get("_pending_enq_lock").has_value());
  EXPECT_EQ(_inflight_uploads, 0);
}

TEST(QueueStateTest, KeysAddedLaterAndReadWithDefaults) {
  QueueState q;
  q.init();
  EXPECT_FALSE(q.get_or("_errored", false));  // missing: the reader's default
  q.set("_errored", true);
  q.set("gate_pending_job", Record{{"rid", "r1"}});
  q.set("running", true);  // an existing key keeps its place
  EXPECT_TRUE(q.get_or("_errored", false));
  EXPECT_EQ(q.keys().size(), 13u);
  EXPECT_EQ(q.keys().front(), "running");
  EXPECT_EQ(q.keys().back(), "gate_pending_job");
  EXPECT_EQ(q.get_or("gate_pending_job", Record())["rid"], "r1");
  EXPECT_EQ(q.get_or("running", std::string("wrong type")), "wrong type");
  q.erase("_errored");
  q.erase("never-there");
  EXPECT_FALSE(q.contains("_errored"));
  EXPECT_EQ(q.keys().size(), 12u);
}

// Threads add, rewrite, read and remove keys at once with no lock of their own: every key
// lands once, keeps its last value, and the initial keys keep their place at the front.
TEST(QueueStateTest, KeyWritesFromSeveralThreads) {
  QueueState q;
  q.init();
  const std::vector<std::string> initial = q.keys();
  constexpr int kThreads = 8, kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
        q.set(key, 0);
        q.set(key, i);  // a rewrite keeps the key's place
        q.set("scratch" + std::to_string(t), i);
        q.erase("scratch" + std::to_string(t));
        (void)q.get_or("current_job", Record());
        (void)q.keys();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> keys = q.keys();
  ASSERT_EQ(keys.size(), initial.size() + kThreads * kKeys);
  EXPECT_TRUE(std::equal(initial.begin(), initial.end(), keys.begin()));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
      EXPECT_EQ(q.get_or(key, -1), i) << key;
    }
  }
}

TEST(RecentEvents, KeepsTheLastFiftyOldestFirst) {
  _init_recent_events();
  EXPECT_EQ(_recent_events.size(), 0u);
  for (int i = 1; i <= 51; ++i) _recent_events.append(Record{{"type", "e"}, {"n", i}});
  ASSERT_EQ(_recent_events.size(), 50u);
  EXPECT_EQ(_recent_events.items().front()["n"], 2);
  EXPECT_EQ(_recent_events.items().back()["n"], 51);
}

TEST(TierEscalationTable, InsertionOrderAndReset) {
  _init_tier_escalations();
  EXPECT_TRUE(_tier_escalations.empty());
  _tier_escalations.put("select:chatgpt", nullptr);
  _tier_escalations.put("attach:", nullptr);
  _tier_escalations.put("select:chatgpt", nullptr);
  ASSERT_EQ(_tier_escalations.size(), 2u);
  EXPECT_EQ(_tier_escalations.items()[0].first, "select:chatgpt");
  EXPECT_EQ(_tier_escalations.items()[1].first, "attach:");
  _tier_escalations.clear();
  EXPECT_TRUE(_tier_escalations.empty());
}

}  // namespace
}  // namespace zv::core
