// The run-command listener on the Firestore emulator: the start-up sweep, the first
// snapshot's staleness rule, ping, an action without a handler, and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/firestore_fixture.hpp"
#include "control/command_listener.hpp"
#include "control/controls.hpp"

namespace zv::control {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

class NoopBrowser : public RunBrowser {
 public:
  asio::awaitable<void> close() override { co_return; }
};

class CommandListenerTest : public cloud::FirestoreTest {
 protected:
  void SetUp() override {
    cloud::_firebase_db.store(std::make_shared<cloud::FirestoreClient>(db_));
    set_command_wall_clock([] { return kNow; });
    set_server_exit_hook([this](const std::string& source) {
      std::lock_guard lk(mu);
      names.push_back("exit " + source);
      cv.notify_all();
    });
  }
  void TearDown() override {
    _stop_command_listener();
    set_server_exit_hook(nullptr);
    set_command_wall_clock(nullptr);
    _active_browser_ref.store(nullptr);
    cloud::_firebase_db.store(nullptr);
  }
  PostFn poster() {
    return [this](std::string what, std::function<void()>) {
      std::lock_guard lk(mu);
      names.push_back(std::move(what));
      cv.notify_all();
    };
  }
  bool wait_name(const std::string& name) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20),
                       [&] { return std::find(names.begin(), names.end(), name) != names.end(); });
  }
  // Waits for the listener to have finished with a document it deletes.
  bool wait_gone(const cloud::DocumentReference& ref) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ref.get().exists()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
};

TEST_F(CommandListenerTest, FirstSnapshotSweepStalenessPingAndUnknownActions) {
  auto commands = db_.collection("users/u1/researches/r1/commands");
  auto processed = commands.document("processed");
  processed.set({{"action", "pause"}, {"processed", true}});
  auto stale = commands.document("stale");
  stale.set({{"action", "skip_init_verify"}, {"timestamp", kNow - 30001}});
  auto fresh = commands.document("fresh");
  fresh.set({{"action", "retry_init_verify"}, {"timestamp", kNow - 30000}});
  auto text_stamp = commands.document("text_stamp");
  text_stamp.set({{"action", "continue_anyway"}, {"timestamp", "0"}});
  auto ping = commands.document("ping");
  ping.set({{"action", "ping"}, {"command_id", "c1"}});
  auto crash = commands.document("crash");
  crash.set({{"action", "resume_from_checkpoint"}, {"command_id", "c2"}});

  _start_command_listener("u1", "r1", poster());
  ASSERT_TRUE(wait_name("request_retry_init_verify"));
  ASSERT_TRUE(wait_name("set_continue_anyway"));
  EXPECT_TRUE(wait_gone(fresh));
  EXPECT_TRUE(wait_gone(text_stamp));
  EXPECT_TRUE(wait_gone(crash));
  EXPECT_FALSE(processed.get().exists());  // swept before the subscription

  const auto stale_doc = stale.get();
  ASSERT_TRUE(stale_doc.exists());
  EXPECT_EQ(stale_doc.data()["staleSkipped"], true);
  EXPECT_EQ(stale_doc.data()["processed"], true);
  const auto ping_doc = ping.get();
  ASSERT_TRUE(ping_doc.exists());
  EXPECT_EQ(ping_doc.data()["pongedAt"], kNow);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(names.begin(), names.end(), "request_skip_init_verify"), 0);
  }

  // A later snapshot: however old, a command runs.
  auto later = commands.document("later");
  later.set({{"action", "skip_init_verify"}, {"timestamp", 1}});
  ASSERT_TRUE(wait_name("request_skip_init_verify"));
  EXPECT_TRUE(wait_gone(later));
}

TEST_F(CommandListenerTest, StopStopsBeforeTheCloseMarksAndSchedulesTheExit) {
  _active_browser_ref.store(std::make_shared<NoopBrowser>());
  _start_command_listener("u2", "r2", poster());
  auto stop = db_.collection("users/u2/researches/r2/commands").document("stop");
  stop.set({{"action", "stop"}});
  ASSERT_TRUE(wait_name("exit firestore-command"));
  EXPECT_TRUE(wait_gone(stop));
  std::lock_guard lk(mu);
  EXPECT_EQ(names,
            (std::vector<std::string>{"request_stop", "_close_now", "exit firestore-command"}));
}

}  // namespace
}  // namespace zv::control
