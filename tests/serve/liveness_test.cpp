// The worker's liveness loops on the emulators, on real time with every sleep cut short: the
// heartbeat's device fields, its failures, recovery and client drop, the update outcome it
// publishes; the reconnect loop's back-off, rebuild and clean respawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "control/commands.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "firebase/faults.hpp"
#include "serve/heartbeat.hpp"
#include "serve/liveness.hpp"
#include "serve/reconnect.hpp"
#include "serve/update_reconcile.hpp"
#include "serve/version_hooks.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;

// `loop` with the reconnect loop running beside it until it ends.
asio::awaitable<void> beside_the_reconnect_loop(asio::awaitable<void> loop) {
  auto ex = co_await asio::this_coro::executor;
  core::Task reconnect = core::Task::start(ex, _firebase_reconnect_loop());
  struct Cancel {
    core::Task& t;
    ~Cancel() { t.cancel(); }
  } cancel{reconnect};
  co_await std::move(loop);
}
namespace fs = std::filesystem;

class LivenessTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_init_queue_state();
    _last_heartbeat_at_ms = 0;
    _heartbeat_failures = 0;
    _last_loop_tick_ms = 0;
    detail::reset_heartbeat_state();
    set_version_hooks({.device_version_fields =
                           [this] {
                             return Record{{"version", "2.0"},
                                           {"updateAvailable", newer_.load() ? Record("2.1") : Record()},
                                           {"sourceCheckout", false}};
                           },
                       .installed_version = [] { return std::string("2.0"); },
                       .serving_version = [] { return std::optional<std::string>("2.0"); },
                       .pid_alive = [this](long long pid) { return pid == 4242 && waiter_alive_.load(); }});
    control::set_server_exit_hook([this](const std::string& source, const control::ServerExitOptions& o) {
      std::lock_guard lock(mu_);
      exits_.emplace_back(source, o.delay_sec);
    });
    out_.emplace(home() / "stdout.log");
  }
  void TearDown() override {
    if (task_) task_.cancel();
    guard_.reset();
    if (loop_thread_.joinable()) {
      core::loop().stop();
      loop_thread_.join();
    }
    firebase::clear_faults();
    control::set_server_exit_hook(nullptr);
    set_version_hooks({});
    core::_init_queue_state();
    if (out_) {
      const std::string text = out_->text();
      out_.reset();
      if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    clock_.reset();
    core::rebase_epoch_clock();
    cloud::test::DeviceCloudTest::TearDown();
  }
  // The heartbeat's clock at 1/`divisor`. Its 10 s write bound covers a real write to the
  // emulator: cut short only for a write the test holds hanging, never for one still on its way.
  void start_clock(int divisor) {
    clock_.emplace(divisor);
    clock_->keep_bound(10s, [] { return firebase::hanging("Commit") > 0; });
  }
  void run_on_loop(asio::awaitable<void> body) {
    guard_.emplace(asio::make_work_guard(core::loop()));
    loop_thread_ = std::thread([] { core::run_loop(); });
    task_ = core::Task::start(core::loop().get_executor(), std::move(body));
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  std::vector<std::string> lines() const { return core::test::log_tails(out_->text()); }
  size_t count(const std::string& prefix) const {
    auto l = lines();
    return static_cast<size_t>(std::count_if(l.begin(), l.end(), [&](auto& s) { return s.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::pair<std::string, double>> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  std::optional<testkit::ScaledClock> clock_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread loop_thread_;
  core::Task task_;
  std::optional<core::test::StdoutFile> out_;
  std::unique_ptr<firebase::FirestoreClient> admin_;
  std::mutex mu_;
  std::vector<std::pair<std::string, double>> exits_;
  std::atomic<bool> newer_{false};
  std::atomic<bool> waiter_alive_{false};
};

TEST_F(LivenessTest, HeartbeatStampsTheDeviceAndDropsTheClientAfterThreeFailures) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  ASSERT_TRUE(cloud::init_firebase());
  admin().document("devices/dev-1").set({{"status", "pending"}, {"expireAt", 12345}});
  // An update finished while no backend ran: the first tick publishes it and clears the files.
  fs::create_directories(core::_UPDATE_RESULT_PATH.parent_path());
  core::write_file_in_place(core::_UPDATE_RESULT_PATH, R"({"action": "upgrade", "rc": 0, "latest": "2.0"})");
  core::write_file_in_place(core::_UPDATE_INTENT_PATH, R"({"action": "upgrade", "waiter_pid": 1, "at": 0})");
  start_clock(10);
  run_on_loop(_heartbeat_loop());

  Record dev;
  ASSERT_TRUE(testkit::wait_until([&] {
    dev = admin().document("devices/dev-1").get().data();
    return dev.contains("updateStatus");
  }, 20s));
  EXPECT_TRUE(dev["lastHeartbeat"].is_number_integer()) << dev.dump();
  EXPECT_EQ(dev["status"], "active");
  EXPECT_EQ(dev["pairConfirmedAt"], true);
  EXPECT_FALSE(dev.contains("expireAt"));
  EXPECT_EQ(dev["workerCount"], 1);
  EXPECT_EQ(dev["version"], "2.0");
  EXPECT_TRUE(dev["updateAvailable"].is_null());
  EXPECT_EQ(dev["sourceCheckout"], false);
  EXPECT_EQ(dev["updateStatus"]["state"], "installed");
  EXPECT_TRUE(dev["updateStatus"]["at"].is_number_integer());
  // The files go once the write has landed, before the line.
  ASSERT_TRUE(testkit::wait_until([&] { return count("[INFO] [update] published pending outcome: state=installed current=2.0") == 1; }));
  EXPECT_FALSE(fs::exists(core::_UPDATE_RESULT_PATH));
  EXPECT_FALSE(fs::exists(core::_UPDATE_INTENT_PATH));
  EXPECT_GT(_last_heartbeat_at_ms.load(), 0);

  // A newer published version shows at the next look, at most 300 s later.
  newer_ = true;
  const size_t ticks = clock_->count(5s);
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->count(5s) >= ticks + 2; }, 20s));
  EXPECT_TRUE(admin().document("devices/dev-1").get().data()["updateAvailable"].is_null());
  core::rebase_epoch_clock(core::epoch_now_ms() + kVersionLookEveryMs);
  ASSERT_TRUE(testkit::wait_until([&] {
    return admin().document("devices/dev-1").get().data()["updateAvailable"] == "2.1";
  }, 20s));

  // Two failed writes, then one that lands: the client stays.
  firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 2);
  ASSERT_TRUE(testkit::wait_until([&] { return count("[INFO] [heartbeat] recovered after 2 consecutive failures") == 1; }, 20s));
  EXPECT_EQ(count("[WARN] [heartbeat] write failed (consecutive=1): "), 1u);
  EXPECT_EQ(count("[WARN] [heartbeat] write failed (consecutive=2): "), 1u);
  EXPECT_EQ(_heartbeat_failures.load(), 0);
  EXPECT_TRUE(cloud::_firebase_db.load());

  // A write the store never answers: the tick gives up after 10 s, the next starts 5 s later.
  firebase::inject_hang("Commit", 1);
  ASSERT_TRUE(testkit::wait_until([&] { return count("[WARN] [heartbeat] write failed (consecutive=1): write timed out after 10s") == 1; }, 20s));
  EXPECT_EQ(firebase::hanging("Commit"), 1);
  ASSERT_TRUE(testkit::wait_until([&] { return count("[INFO] [heartbeat] recovered after 1 consecutive failures") == 1; }, 20s));
  {
    const auto& slept = clock_->sleeps();
    const auto bound = std::find(slept.rbegin(), slept.rend(), std::chrono::steady_clock::duration(10s));
    ASSERT_NE(bound, slept.rend());
    ASSERT_NE(bound, slept.rbegin());
    EXPECT_EQ(*std::prev(bound), std::chrono::steady_clock::duration(5s));
  }
  firebase::release_hangs();  // the abandoned write may still land, as a late one does
  ASSERT_TRUE(testkit::wait_until([] { return firebase::hanging("Commit") == 0; }));

  // Three: the third drops the client for the reconnect loop; then the ticks are silent.
  firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 3);
  ASSERT_TRUE(testkit::wait_until([&] { return !cloud::_firebase_db.load(); }, 20s));
  EXPECT_EQ(count("[WARN] [heartbeat] 3 consecutive failures — dropping client; reconnect loop will rebuild"), 1u);
  EXPECT_EQ(cloud::_firebase_down_reason.load(), cloud::DownReason::Transient);
  const auto stamp = _last_heartbeat_at_ms.load();
  const size_t slept = clock_->sleeps().size();
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->sleeps().size() >= slept + 3; }, 20s));
  EXPECT_EQ(count("[WARN] [heartbeat] write failed"), 6u);
  EXPECT_EQ(_heartbeat_failures.load(), 3);
  EXPECT_EQ(_last_heartbeat_at_ms.load(), stamp);
  EXPECT_EQ(count("[INFO] [update]"), 1u);  // nothing more was owed
}

// While the update's waiter runs the app sees "installing", again every 20 s; once the waiter is
// gone without an outcome the verdict is published and the files go.
TEST_F(LivenessTest, HeartbeatReportsAnUpdateInProgressThenItsVerdict) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  ASSERT_TRUE(cloud::init_firebase());
  admin().document("devices/dev-1").set({{"status", "active"}});
  fs::create_directories(core::_UPDATE_INTENT_PATH.parent_path());
  core::write_file_in_place(core::_UPDATE_INTENT_PATH,
                            R"({"action": "upgrade", "waiter_pid": 4242, "at": )" +
                                std::to_string(core::epoch_now_ms()) + R"(, "current": "1.0", "latest": "2.0"})");
  waiter_alive_ = true;
  start_clock(10);
  run_on_loop(_heartbeat_loop());
  auto status = [&] { return admin().document("devices/dev-1").get().data().value("updateStatus", Record()); };
  Record first;
  ASSERT_TRUE(testkit::wait_until([&] { return (first = status()).is_object(); }, 20s));
  EXPECT_EQ(first["state"], "installing");
  EXPECT_EQ(first["current"], "1.0");
  EXPECT_EQ(first["latest"], "2.0");
  EXPECT_EQ(first["reason"], "");
  // Not again within 20 s, then again.
  const size_t ticks = clock_->count(5s);
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->count(5s) >= ticks + 2; }, 20s));
  EXPECT_EQ(status()["at"], first["at"]);
  core::rebase_epoch_clock(core::epoch_now_ms() + _UPDATE_LIVE_REPUBLISH_MS);
  ASSERT_TRUE(testkit::wait_until([&] { return status()["at"] != first["at"]; }, 20s));
  EXPECT_EQ(status()["state"], "installing");
  // The waiter dies without an outcome: past the grace time the verdict is owed and published.
  waiter_alive_ = false;
  core::rebase_epoch_clock(core::epoch_now_ms() + _UPDATE_INTENT_GRACE_MS);
  ASSERT_TRUE(testkit::wait_until([&] { return status()["state"] == "installed"; }, 20s)) << status().dump();
  EXPECT_EQ(status()["needsRestart"], false);  // this process serves the version on disk
  ASSERT_TRUE(testkit::wait_until(
      [&] { return count("[INFO] [update] published pending outcome: state=installed current=2.0") == 1; }, 20s));
  EXPECT_FALSE(fs::exists(core::_UPDATE_INTENT_PATH));
}

// The store refuses the outcome's status write on three ticks (the device's rules reject any
// change of `updateStatus`): each tick logs the retry line and keeps both update files; the
// fourth write lands, and only then are the files deleted and the outcome's line logged.
TEST_F(LivenessTest, AnOutcomeIsKeptUntilItsStatusWriteLands) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  const std::string open_rules = cloud::test::kUserTreeRules;
  const std::string no_status_rules = R"(rules_version = '2';
service cloud.firestore {
  match /databases/{db}/documents {
    match /devices/{d} {
      allow read: if request.auth != null;
      allow write: if request.auth != null &&
          !request.resource.data.diff(resource.data).affectedKeys().hasAny(['updateStatus']);
    }
  }
})";
  testkit::set_firestore_rules(firestore_host_, project_, no_status_rules);
  ASSERT_TRUE(cloud::init_firebase());
  admin().document("devices/dev-1").set({{"status", "active"}});
  fs::create_directories(core::_UPDATE_RESULT_PATH.parent_path());
  core::write_file_in_place(core::_UPDATE_RESULT_PATH,
                            R"({"action": "upgrade", "rc": 3, "latest": "2.1", "log_tail": "no\n  network"})");
  core::write_file_in_place(core::_UPDATE_INTENT_PATH, R"({"action": "upgrade", "waiter_pid": 1, "at": 0})");
  auto both_kept = [] { return fs::exists(core::_UPDATE_RESULT_PATH) && fs::exists(core::_UPDATE_INTENT_PATH); };
  const std::string retry = "[WARN] [update] pending outcome not published yet — retrying on the next heartbeat";
  // Between ticks (the heartbeat is the loop's only task): the files after each refused write,
  // and the rules opened after the third.
  std::vector<bool> kept;
  start_clock(10);
  clock_->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != std::chrono::steady_clock::duration(5s)) co_return;
    const size_t refused = count(retry);
    std::lock_guard lock(mu_);
    if (refused <= kept.size()) co_return;
    kept.push_back(both_kept());
    if (refused == 3) testkit::set_firestore_rules(firestore_host_, project_, open_rules);
  };
  run_on_loop(_heartbeat_loop());

  // The reason names the installer, then what failed.
  const std::string published = "[WARN] [update] published pending outcome: state=failed current=2.0 reason=";
  const std::string failed = " upgrade failed (exit 3): no network";
  ASSERT_TRUE(testkit::wait_until([&] { return count(published) == 1; }, 30s)) << out_->text();
  for (const auto& l : lines())
    if (l.rfind(published, 0) == 0) {
      EXPECT_TRUE(l.ends_with(failed)) << l;
    }
  EXPECT_EQ(count(retry), 3u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(kept, (std::vector<bool>{true, true, true}));
  }
  EXPECT_FALSE(fs::exists(core::_UPDATE_RESULT_PATH));
  EXPECT_FALSE(fs::exists(core::_UPDATE_INTENT_PATH));
  const Record status = admin().document("devices/dev-1").get().data()["updateStatus"];
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["latest"], "2.1");
  EXPECT_TRUE(status.value("reason", "").ends_with(failed)) << status.dump();
  EXPECT_EQ(_heartbeat_failures.load(), 0);  // the refused writes were no heartbeat failures
}

// The device's document deleted in the web app (no --unpair): the heartbeat says so once and
// the worker serves nothing more; neither the reconnect loop nor a respawn brings it back.
TEST_F(LivenessTest, ADeviceRemovedInTheWebAppIsSaidOnceAndNeverRespawned) {
  core::WORKER_ID = 1;
  pair_device_user("dev-1");
  configure_device("dev-1");
  ASSERT_TRUE(cloud::init_firebase());
  admin().document("devices/dev-1").set({{"status", "pending"}});
  clock_.emplace(10);
  run_on_loop(beside_the_reconnect_loop(_heartbeat_loop()));
  ASSERT_TRUE(testkit::wait_until([&] { return _last_heartbeat_at_ms.load() > 0; }, 20s));

  admin().document("devices/dev-1").delete_();
  const std::string removed =
      "[ERROR] [heartbeat] This device (dev-1) was removed from its account in the web app \u2014 serving "
      "stopped. Pair it again with `zelvane --pair`.";
  ASSERT_TRUE(testkit::wait_until([&] { return count(removed) == 1; }, 20s)) << out_->text();
  EXPECT_EQ(cloud::_firebase_down_reason.load(), cloud::DownReason::Removed);
  EXPECT_FALSE(cloud::_firebase_db.load());
  EXPECT_EQ(cloud::down_reason_name(cloud::_firebase_down_reason.load()), "removed") << "as /api/health shows it";

  // A minute of ticks later: said once, nothing rebuilt, nothing respawned.
  const size_t slept = clock_->sleeps().size();
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->sleeps().size() >= slept + 24; }, 30s));
  EXPECT_EQ(count(removed), 1u);
  EXPECT_EQ(count("[WARN] [heartbeat] write failed"), 1u);
  EXPECT_EQ(count("[WARN] [heartbeat] 3 consecutive failures"), 0u);
  EXPECT_EQ(count("[INFO] [reconnect]"), 0u);
  EXPECT_TRUE(exits().empty());
  EXPECT_FALSE(cloud::_firebase_db.load());
  EXPECT_FALSE(admin().document("devices/dev-1").get().exists()) << "no heartbeat wrote it back";
}

// A worker other than worker 1 writes no heartbeat, yet notices the removal as well: its
// presence look finds the device's document gone, says so once and drops its client for good.
TEST_F(LivenessTest, AWorkerBesidesTheFirstNoticesTheRemovalWithoutWriting) {
  core::WORKER_ID = 2;
  pair_device_user("dev-1");
  configure_device("dev-1");
  ASSERT_TRUE(cloud::init_firebase());
  admin().document("devices/dev-1").set({{"status", "pending"}});
  clock_.emplace(20);
  run_on_loop(beside_the_reconnect_loop(_device_presence_loop()));
  const std::chrono::seconds look(DEVICE_PRESENCE_INTERVAL_SEC);
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->count(look) >= 1; }, 20s));
  EXPECT_EQ(admin().document("devices/dev-1").get().data(), (Record{{"status", "pending"}})) << "nothing written";
  EXPECT_TRUE(cloud::_firebase_db.load());

  admin().document("devices/dev-1").delete_();
  const std::string removed =
      "[ERROR] [heartbeat] This device (dev-1) was removed from its account in the web app \u2014 serving "
      "stopped. Pair it again with `zelvane --pair`.";
  ASSERT_TRUE(testkit::wait_until([&] { return count(removed) == 1; }, 30s)) << out_->text();
  EXPECT_EQ(cloud::_firebase_down_reason.load(), cloud::DownReason::Removed);
  EXPECT_FALSE(cloud::_firebase_db.load());
  const size_t looks = clock_->count(look);
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->count(look) >= looks + 2; }, 30s));
  EXPECT_EQ(count(removed), 1u);
  EXPECT_EQ(count("[INFO] [reconnect]"), 0u);
  EXPECT_TRUE(exits().empty());
  EXPECT_FALSE(admin().document("devices/dev-1").get().exists());
}

TEST_F(LivenessTest, ReconnectBacksOffRebuildsAndRespawnsOnceIdle) {
  core::WORKER_ID = 1;
  pair_device_user("dev-1");
  configure_device("dev-1");
  cloud::_firebase_down_reason = cloud::DownReason::Transient;
  // The identity service unreachable for five attempts, back for the sixth.
  testkit::ScopedEnv away("FIREBASE_AUTH_EMULATOR_HOST", std::string("127.0.0.1:9"));
  clock_.emplace(100);
  const std::string back = auth_host_;
  clock_->on_sleep = [this, back](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
    if (clock_->count(30s) == 2) ::setenv("FIREBASE_AUTH_EMULATOR_HOST", back.c_str(), 1);
    co_return;
  };
  run_on_loop(_firebase_reconnect_loop());
  ASSERT_TRUE(testkit::wait_until([&] { return !exits().empty(); }, 30s));
  std::vector<std::string> backoff;
  for (const auto& l : lines())
    if (l.rfind("[WARN] [reconnect] Firestore still unreachable — retrying init in ", 0) == 0) backoff.push_back(l.substr(68));
  EXPECT_EQ(backoff, (std::vector<std::string>{"5s", "5s", "10s", "30s", "30s"}));
  EXPECT_EQ(count("[INFO] [reconnect] Firestore reachable again — clean respawn to re-bind listeners"), 1u);
  EXPECT_EQ(exits(), (std::vector<std::pair<std::string, double>>{{"firestore-reconnect", 3.0}}));
  EXPECT_TRUE(cloud::_firebase_db.load());
  EXPECT_GT(_last_loop_tick_ms.load(), 0);

  // Lost again during a run: rebuilt at once, the respawn waits for the run's end.
  core::_QUEUE_STATE.set("running", true);
  cloud::_firebase_db.store(nullptr);
  ASSERT_TRUE(testkit::wait_until([&] {
    return count("[INFO] [reconnect] Firestore back, run active — rebuilt in-process; clean respawn deferred to idle "
                 "to re-bind listeners") == 1;
  }, 30s));
  const size_t slept = clock_->sleeps().size();
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->sleeps().size() >= slept + 2; }, 20s));
  EXPECT_EQ(exits().size(), 1u);
  core::_QUEUE_STATE.set("running", false);
  ASSERT_TRUE(testkit::wait_until([&] { return exits().size() == 2; }, 20s));
  EXPECT_EQ(count("[INFO] [reconnect] run finished — clean respawn to re-bind Firestore listeners"), 1u);

  // Revoked credentials are the relink's: no attempt is made.
  // The reason first, as the heartbeat names it: the loop must never see the client gone with
  // the old reason.
  cloud::_firebase_down_reason = cloud::DownReason::Revoked;
  cloud::_firebase_db.store(nullptr);
  const size_t before = clock_->sleeps().size();
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->sleeps().size() >= before + 3; }, 20s));
  EXPECT_FALSE(cloud::_firebase_db.load());
  EXPECT_EQ(exits().size(), 2u);

  struct Delay {
    int worker;
    double sec;
  };
  for (const Delay& d : std::vector<Delay>{{0, 3.0}, {1, 3.0}, {2, 11.0}, {3, 19.0}}) {
    core::WORKER_ID = d.worker;
    EXPECT_EQ(reconnect_restart_delay_sec(), d.sec) << d.worker;
  }
  core::WORKER_ID = 1;
}

}  // namespace
}  // namespace zv::serve
