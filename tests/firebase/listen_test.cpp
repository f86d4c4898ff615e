// Snapshot listeners against the real emulator: document targets (incremental changes),
// query targets (the emulator re-sends whole result sets), unsubscribing, and reconnecting
// after the emulator went away.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/firebase/fixture.hpp"

namespace zv::firebase {
namespace {

using Type = DocumentChange::Type;

// Collects what a listener delivers, for the test thread to wait on.
class Recorder {
 public:
  SnapshotCallback callback() {
    return [this](const WatchSnapshot& s) {
      std::lock_guard lock(mu_);
      snaps_.push_back(s);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return snaps_.size();
  }
  WatchSnapshot at(std::size_t i) {
    std::lock_guard lock(mu_);
    return snaps_.at(i);
  }
  std::thread::id thread_of(std::size_t i) {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }
  // Waits for snapshot number i (0-based) and returns it.
  WatchSnapshot wait_for(std::size_t i) {
    EXPECT_TRUE(testkit::wait_until([&] { return count() > i; }, testkit::kListenerHears))
        << "no snapshot #" << i;
    return count() > i ? at(i) : WatchSnapshot{};
  }
  // Waits until a snapshot satisfies pred; returns it.
  std::optional<WatchSnapshot> wait_for(const std::function<bool(const WatchSnapshot&)>& pred,
                                        std::chrono::milliseconds timeout = testkit::kListenerHears) {
    std::optional<WatchSnapshot> found;
    testkit::wait_until(
        [&] {
          std::lock_guard lock(mu_);
          for (const auto& s : snaps_)
            if (pred(s)) {
              found = s;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<WatchSnapshot> snaps_;
  std::vector<std::thread::id> threads_;
};

std::vector<std::pair<Type, std::string>> kinds(const WatchSnapshot& s) {
  std::vector<std::pair<Type, std::string>> out;
  for (const auto& c : s.changes) out.emplace_back(c.type, c.document.id());
  return out;
}

std::vector<std::string> doc_ids(const WatchSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& d : s.docs) out.push_back(d.id());
  return out;
}

TEST_F(FirestoreTest, DocumentListenerSeesAddModifyRemove) {
  auto ref = db_.document("devices/d1/commands/c1");
  Recorder rec;
  auto reg = ref.on_snapshot(rec.callback());

  auto first = rec.wait_for(0);
  ASSERT_EQ(first.docs.size(), 1u);
  EXPECT_FALSE(first.docs[0].exists())
      << "the first snapshot comes even when the document is missing";
  EXPECT_TRUE(first.changes.empty());
  EXPECT_NE(rec.thread_of(0), std::this_thread::get_id())
      << "callbacks run on the listener's thread";

  ref.set({{"command", "stop"}, {"processed", false}});
  auto added = rec.wait_for(1);
  ASSERT_EQ(kinds(added), (std::vector<std::pair<Type, std::string>>{{Type::ADDED, "c1"}}));
  EXPECT_EQ(added.changes[0].new_index, 0);
  EXPECT_EQ(added.docs[0].data()["command"], "stop");
  EXPECT_EQ(added.changes[0].document.reference().path(), "devices/d1/commands/c1");

  ref.update({{"processed", true}});
  auto modified = rec.wait_for(2);
  ASSERT_EQ(kinds(modified), (std::vector<std::pair<Type, std::string>>{{Type::MODIFIED, "c1"}}));
  EXPECT_EQ(modified.changes[0].document.data()["processed"], true);

  ref.delete_();
  auto removed = rec.wait_for(3);
  ASSERT_EQ(kinds(removed), (std::vector<std::pair<Type, std::string>>{{Type::REMOVED, "c1"}}));
  EXPECT_EQ(removed.changes[0].old_index, 0);
  EXPECT_FALSE(removed.docs[0].exists());
  EXPECT_TRUE(reg.active());
}

TEST_F(FirestoreTest, UnsubscribedListenerGetsNothingMore) {
  auto ref = db_.document("devices/d1/commands/c2");
  Recorder stopped, witness;
  auto reg = ref.on_snapshot(stopped.callback());
  auto witness_reg = ref.on_snapshot(witness.callback());
  stopped.wait_for(0);
  witness.wait_for(0);

  reg.unsubscribe();
  EXPECT_FALSE(reg.active());
  ref.set({{"n", 1}});
  witness.wait_for(1);  // the change has reached listeners by now
  EXPECT_EQ(stopped.count(), 1u);
  reg.unsubscribe();  // a second call is harmless
}

TEST_F(FirestoreTest, ListenerCanUnsubscribeFromItsOwnCallback) {
  auto ref = db_.document("devices/d1/commands/c3");
  std::atomic<int> calls{0};
  std::mutex mu;
  ListenerRegistration reg;
  std::unique_lock lock(mu);
  reg = ref.on_snapshot([&](const WatchSnapshot&) {
    std::lock_guard inner(mu);  // reg is assigned before the first callback uses it
    ++calls;
    reg.unsubscribe();
  });
  lock.unlock();
  ASSERT_TRUE(testkit::wait_until([&] { return calls.load() == 1; }));
  EXPECT_TRUE(testkit::wait_until([&] { return !reg.active(); }));
  ref.set({{"n", 1}});
  Recorder witness;
  auto w = ref.on_snapshot(witness.callback());
  witness.wait_for(0);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(FirestoreTest, QueryListenerReportsChangesOfTheResultSet) {
  auto queue = db_.collection("devices/d1/queue");
  queue.document("early").set({{"action", "start"}, {"n", 1}});
  Recorder rec;
  auto reg = queue.where("action", "==", "start").order_by("n").on_snapshot(rec.callback());

  auto first = rec.wait_for(0);
  EXPECT_EQ(kinds(first), (std::vector<std::pair<Type, std::string>>{{Type::ADDED, "early"}}))
      << "documents already present arrive as added";

  queue.document("late").set({{"action", "start"}, {"n", 0}});
  auto second = rec.wait_for(1);
  EXPECT_EQ(kinds(second), (std::vector<std::pair<Type, std::string>>{{Type::ADDED, "late"}}));
  EXPECT_EQ(second.changes[0].new_index, 0);
  EXPECT_EQ(doc_ids(second), (std::vector<std::string>{"late", "early"}));

  queue.document("other").set({{"action", "cancel"}, {"n", 5}});  // outside the query
  queue.document("early").update({{"n", 9}});
  auto third = rec.wait_for([](const WatchSnapshot& s) {
    return !s.changes.empty() && s.changes[0].type == Type::MODIFIED;
  });
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(kinds(*third), (std::vector<std::pair<Type, std::string>>{{Type::MODIFIED, "early"}}));
  EXPECT_EQ(doc_ids(*third), (std::vector<std::string>{"late", "early"}));

  queue.document("late").update({{"action", "done"}});  // leaves the result set
  queue.document("early").delete_();
  auto empty = rec.wait_for([](const WatchSnapshot& s) { return s.docs.empty(); });
  ASSERT_TRUE(empty.has_value());
  std::vector<std::pair<Type, std::string>> removed;
  for (std::size_t i = 1; i < rec.count(); ++i)
    for (const auto& c : rec.at(i).changes)
      if (c.type == Type::REMOVED) removed.emplace_back(c.type, c.document.id());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::pair<Type, std::string>>{{Type::REMOVED, "early"},
                                                                {Type::REMOVED, "late"}}));
  for (std::size_t i = 0; i < rec.count(); ++i)
    for (const auto& d : rec.at(i).docs) EXPECT_NE(d.id(), "other");
}

TEST_F(FirestoreTest, ListenerReconnectsAfterTheEmulatorRestarts) {
  testkit::PrivateEmulator emu("firestore");
  emu.start();
  FirestoreClient db(FirestoreOptions{.project = project_, .emulator_host = emu.host()});
  auto ref = db.document("devices/d1");
  Recorder rec;
  std::mutex error_mu;
  std::string listen_error;
  auto reg = ref.on_snapshot(rec.callback(), [&](const FirestoreError& e) {
    std::lock_guard lock(error_mu);
    listen_error = e.what();
  });
  rec.wait_for(0);

  // Writes `v` until the store takes it and the listener shows it. The emulator can miss a write
  // that lands while a listen is being set up (a fresh emulator's first listen, or the listener
  // coming back after a restart), so a write the listener has not shown in a few seconds is made
  // again, one count on. Bounded by a listener hearing a change: its longest pause between
  // reconnections and the change after it.
  int n = 0;
  auto write_until_shown = [&](int v) {
    std::optional<WatchSnapshot> shown;
    std::string last_write_error;
    testkit::wait_until(
        [&] {
          try {
            ref.set({{"v", v}, {"n", ++n}});
          } catch (const FirestoreError& e) {
            last_write_error = e.what();  // the restarted emulator not taking writes yet
            return false;
          }
          shown = rec.wait_for(
              [v](const WatchSnapshot& s) { return s.docs[0].exists() && s.docs[0].data()["v"] == v; },
              std::chrono::seconds(5));
          return shown.has_value();
        },
        testkit::kListenerHears, std::chrono::milliseconds(100));
    std::lock_guard lock(error_mu);
    EXPECT_TRUE(shown.has_value())
        << "the listener never showed v=" << v << " after " << n << " writes; snapshots: "
        << rec.count() << ", listener active: " << reg.active() << ", listener error: \""
        << listen_error << "\", last write error: \"" << last_write_error << "\"";
    return shown.has_value();
  };
  ASSERT_TRUE(write_until_shown(1));

  emu.stop();
  emu.start();  // same port, no data
  // The client's channel reconnects too: writes fail until it has.
  EXPECT_TRUE(write_until_shown(2)) << "the listener must come back after the emulator restarted";
  EXPECT_TRUE(reg.active());
}

}  // namespace
}  // namespace zv::firebase
