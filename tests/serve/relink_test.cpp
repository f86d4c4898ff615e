// The relink after the owner reset the pair code, on the Auth and Firestore emulators with the
// web app's server as a loopback peer, on real time with every sleep cut short: the device user
// deleted, the new token claimed, stored and confirmed, and the process ended; the expired
// window, the give-up after an hour, and the loop idle while the loss is transient.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/pair_flow.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "peers/web_app_peer.hpp"
#include "serve/relink.hpp"
#include "serve/server_exit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_exits{0};
std::atomic<int> g_exit_status{-1};
void record_exit(int status) {
  g_exit_status = status;
  ++g_exits;
}

constexpr const char* kSecret = "5ec2e7a11b0a7d4f0c8e9b6a3d2f1e0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f43";

class RelinkTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    g_exits = 0;
    g_exit_status = -1;
    saved_exit_ = detail::exit_process;
    detail::exit_process = record_exit;
    peer_.attach(firestore_host_, project_, auth_host_);
    outside::auth::v2_flow::FE_BASE_URL = peer_.url();
    out_.emplace(home() / "stdout.log");
  }
  void TearDown() override {
    if (task_) task_.cancel();
    guard_.reset();
    if (loop_thread_.joinable()) {
      core::loop().stop();
      loop_thread_.join();
    }
    detail::exit_process = saved_exit_;
    outside::auth::v2_flow::FE_BASE_URL.clear();
    if (out_) {
      const std::string text = out_->text();
      out_.reset();
      if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    clock_.reset();
    core::rebase_epoch_clock();
    cloud::test::DeviceCloudTest::TearDown();
  }
  // A paired device whose owner then reset the pair code: its user is gone, so the client
  // cannot be built and the reason is "revoked".
  void revoked_device(bool with_secret = true) {
    user_ = pair_device_user("dev-1");
    core::save_user_mode_state("dev-1", "owner-1", with_secret ? kSecret : "");
    testkit::delete_auth_user(auth_host_, user_);
    core::test::captured([] { EXPECT_FALSE(cloud::init_firebase()); });
    ASSERT_EQ(cloud::_firebase_down_reason.load(), cloud::DownReason::Revoked);
  }
  void run_loop_task() {
    guard_.emplace(asio::make_work_guard(core::loop()));
    loop_thread_ = std::thread([] { core::run_loop(); });
    task_ = core::Task::start(core::loop().get_executor(), _revoked_recovery_loop());
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  std::string log_text() const { return out_->text(); }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : core::test::log_tails(out_->text())) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  peers::WebAppPeer peer_;
  testkit::AuthUser user_;
  std::optional<testkit::ScaledClock> clock_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread loop_thread_;
  core::Task task_;
  std::optional<core::test::StdoutFile> out_;
  std::unique_ptr<firebase::FirestoreClient> admin_;
  void (*saved_exit_)(int) = nullptr;
};

TEST_F(RelinkTest, ANewCodeBringsANewRefreshTokenAndEndsTheProcess) {
  ASSERT_NO_FATAL_FAILURE(revoked_device());
  namespace ks = outside::auth::keystore;
  const auto old_token = ks::try_recover(ks::install_uuid());
  // The first window expires unclaimed; in the next the owner enters the new code.
  peer_.reset_for("dev-1", cloud::auth::v2_flow::compute_poll_secret_hash(kSecret));
  peer_.claim_after({.waits = 2, .uid = "device-user-2"});
  peer_.push_poll(peers::Reply{.status = 200, .body = R"({"status": "expired"})"});
  clock_.emplace(200);
  run_loop_task();
  ASSERT_TRUE(testkit::wait_until([] { return g_exits.load() == 1; }, 60s)) << log_text();
  EXPECT_EQ(g_exit_status.load(), 0);

  EXPECT_EQ(count("[WARN] [relink] 15-min code window expired — owner can re-Reset from Settings → Manage devices, "
                  "or run --pair on this PC."),
            1u);
  EXPECT_EQ(clock_->count(300s), 1u);
  EXPECT_EQ(count("[INFO] [relink] Firestore client down — polling pending subdoc for fresh pair code"), 2u);
  EXPECT_EQ(count("[INFO] [relink] new refresh token bootstrapped to keystore"), 1u);
  EXPECT_EQ(count("[INFO] [relink] device-doc TTL canceled — pairConfirmedAt set + expireAt cleared"), 1u);
  EXPECT_EQ(count("[INFO] [relink] exiting --serve so subscriptions reload"), 1u);
  EXPECT_EQ(clock_->count(500ms), 1u);
  const auto token = ks::try_recover(ks::install_uuid());
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(token, old_token);
  const Record dev = admin().document("devices/dev-1").get().data();
  EXPECT_EQ(dev["pairConfirmedAt"], true) << dev.dump();
  EXPECT_FALSE(dev.contains("expireAt")) << dev.dump();
  // Neither the secret nor its hash is ever written to the log.
  const std::string text = log_text();
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(cloud::auth::v2_flow::compute_poll_secret_hash(kSecret)), std::string::npos);
}

TEST_F(RelinkTest, GivesUpAfterAnHourAndIdlesWhileTheLossIsTransient) {
  // Transient: the reconnect loop's case; nothing happens here.
  cloud::_firebase_down_reason = cloud::DownReason::Transient;
  clock_.emplace(200);
  run_loop_task();
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->count(15s) >= 3; }, 20s));
  EXPECT_EQ(count("[INFO] [relink]"), 0u);

  // Revoked without a stored poll secret: a check every 30 s, and the give-up past the hour.
  ASSERT_NO_FATAL_FAILURE(revoked_device(false));
  ASSERT_TRUE(testkit::wait_until([&] { return clock_->count(30s) >= 2; }, 20s));
  EXPECT_EQ(g_exits.load(), 0);
  core::rebase_epoch_clock(core::epoch_now_ms() + 3'601'000);
  ASSERT_TRUE(testkit::wait_until([] { return g_exits.load() == 1; }, 20s)) << log_text();
  EXPECT_EQ(g_exit_status.load(), 0);
  EXPECT_EQ(count("[ERROR] [relink] giving up after 3600s (device doc TTL likely expired) — exiting so supervisor "
                  "stops respawning into the same dead loop. Owner must run `zelvane --pair` to recover."),
            1u);
  EXPECT_EQ(count("[INFO] [relink] Firestore client down"), 0u);
}

}  // namespace
}  // namespace zv::serve
