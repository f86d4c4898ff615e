// The device user's ID token against the Auth emulator. A relay in front of the emulator counts
// the refresh requests and lets a test act between them (another process storing a new refresh
// token, a service failure), forwarding everything else to the emulator.
#include "cloud/user_token.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "../core/capture.hpp"
#include "device_cloud_fixture.hpp"
#include "testkit/http_server.hpp"
#include "testkit/ports.hpp"

namespace zv::cloud {
namespace {

namespace ks = outside::auth::keystore;

class UserTokenTest : public test::DeviceCloudTest {
 protected:
  // What the relay does with one request: run `before` (if set), then answer with `status` and
  // `body`, or forward to the emulator when `status` is 0.
  struct Step {
    std::function<void()> before;
    int status = 0;
    std::string body;
  };

  void SetUp() override {
    DeviceCloudTest::SetUp();
    relay_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Step step;
      {
        std::lock_guard lock(mu_);
        ++requests_;
        if (!steps_.empty()) {
          step = std::move(steps_.front());
          steps_.pop_front();
        }
      }
      if (step.before) step.before();
      if (step.status != 0) {
        res.status = step.status;
        res.set_content(step.body, "application/json");
        return;
      }
      core::HttpRequest fwd;
      fwd.method = "POST";
      fwd.url = "http://" + auth_host_ + req.target;
      fwd.headers = {{"Content-Type", req.get_header_value("Content-Type")}};
      fwd.body = req.body;
      testkit::answer_with_forwarded(fwd, res);
    });
    relay_.start();
    relay_env_ = std::make_unique<testkit::ScopedEnv>("FIREBASE_AUTH_EMULATOR_HOST",
                                                      "127.0.0.1:" + std::to_string(relay_.port()));
  }
  void TearDown() override {
    relay_env_.reset();
    DeviceCloudTest::TearDown();
  }

  void then(Step s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  static std::string uid_of(const std::optional<std::string>& token) {
    return token ? _decode_jwt_claims(*token).value("user_id", "") : std::string("<none>");
  }
  static bool stored() { return ks::try_recover(ks::install_uuid()).has_value(); }

  // The token, and the log lines of the call.
  std::pair<std::optional<std::string>, std::vector<std::string>> mint() {
    std::optional<std::string> tok;
    std::string out = core::test::captured([&] { tok = _fresh_user_mode_id_token(); });
    auto lines = core::test::log_tails(out);
    return {tok, lines};
  }

  testkit::LoopbackServer relay_;
  std::unique_ptr<testkit::ScopedEnv> relay_env_;
  std::mutex mu_;
  std::deque<Step> steps_;
  int requests_ = 0;
};

using Lines = std::vector<std::string>;
const char* kWiping = "[WARN] user-mode id-token: refresh token revoked — wiping keystore";

TEST_F(UserTokenTest, EveryCallRefreshesTheStoredToken) {
  // Nothing stored: none, silently, and no request.
  auto [none, quiet] = mint();
  EXPECT_FALSE(none);
  EXPECT_EQ(quiet, Lines{});
  EXPECT_EQ(requests(), 0);

  auto user = pair_device_user(std::nullopt);
  auto [first, lines] = mint();
  EXPECT_EQ(uid_of(first), user.uid);
  EXPECT_EQ(lines, Lines{});
  auto [second, more] = mint();
  EXPECT_EQ(uid_of(second), user.uid);
  EXPECT_EQ(requests(), 2);  // no cache
}

TEST_F(UserTokenTest, ARejectedTokenIsTriedOnceMoreThenWiped) {
  struct Case {
    const char* what;
    std::function<void(const testkit::AuthUser&)> reject;
  } cases[] = {
      {"user deleted",
       [this](const testkit::AuthUser& u) { testkit::delete_auth_user(auth_host_, u); }},
      {"user disabled",
       [this](const testkit::AuthUser& u) { testkit::disable_auth_user(auth_host_, u.uid); }},
  };
  for (const auto& c : cases) {
    auto user = pair_device_user(std::nullopt);
    c.reject(user);
    const int before = requests();
    auto [tok, lines] = mint();
    EXPECT_FALSE(tok) << c.what;
    EXPECT_EQ(lines, Lines{kWiping}) << c.what;
    EXPECT_EQ(requests() - before, 2) << c.what;
    EXPECT_FALSE(stored()) << c.what;
    // From then on: none at once, with no line and no request.
    auto [after, quiet] = mint();
    EXPECT_FALSE(after) << c.what;
    EXPECT_EQ(quiet, Lines{}) << c.what;
    EXPECT_EQ(requests() - before, 2) << c.what;
  }
}

TEST_F(UserTokenTest, ATokenStoredBetweenTheAttemptsIsUsedNotWiped) {
  auto old_user = pair_device_user(std::nullopt);
  testkit::delete_auth_user(auth_host_, old_user);
  auto new_user = testkit::sign_up_auth_user(auth_host_);
  // While the first refresh is in flight, the relink loop stores the new user's token.
  then({.before = [&] { ks::store_refresh_token(ks::install_uuid(), new_user.refresh_token); }});
  auto [tok, lines] = mint();
  EXPECT_EQ(uid_of(tok), new_user.uid);
  EXPECT_EQ(lines, Lines{});
  EXPECT_EQ(requests(), 2);  // the old token was turned down first
  EXPECT_TRUE(stored());
  EXPECT_EQ(uid_of(mint().first), new_user.uid);
}

TEST_F(UserTokenTest, OtherFailuresKeepTheKeystore) {
  auto user = pair_device_user(std::nullopt);

  // The first refresh gets no answer: one warning, the token is kept and works afterwards.
  {
    // A port nothing listens on, kept for this test: one a server just let go may be another
    // test's by the time it is called.
    const int port = testkit::unused_port();
    testkit::ScopedEnv offline("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(port));
    auto [tok, lines] = mint();
    EXPECT_FALSE(tok);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[WARN] user-mode id-token: refresh failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find(user.refresh_token), std::string::npos);
    EXPECT_TRUE(stored());
  }
  EXPECT_EQ(uid_of(mint().first), user.uid);

  // A service failure on the first attempt is not a revocation.
  then({.status = 503, .body = R"({"error":{"code":503,"message":"BACKEND_ERROR"}})"});
  {
    auto [tok, lines] = mint();
    EXPECT_FALSE(tok);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[WARN] user-mode id-token: refresh failed: ", 0), 0u) << lines[0];
    EXPECT_TRUE(stored());
  }

  // Rejected once, then the second attempt fails otherwise: none, silently, nothing wiped.
  then({.status = 400, .body = R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN"}})"});
  then({.status = 503, .body = R"({"error":{"code":503,"message":"BACKEND_ERROR"}})"});
  {
    auto [tok, lines] = mint();
    EXPECT_FALSE(tok);
    EXPECT_EQ(lines, Lines{});
    EXPECT_TRUE(stored());
  }
  EXPECT_EQ(uid_of(mint().first), user.uid);

  // Without the web API key there is nothing to refresh with.
  {
    const std::string saved = outside::auth::v2_flow::WEB_API_KEY;
    outside::auth::v2_flow::WEB_API_KEY.clear();
    const int before = requests();
    auto [tok, lines] = mint();
    outside::auth::v2_flow::WEB_API_KEY = saved;
    EXPECT_FALSE(tok);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[WARN] user-mode id-token: auth/ import failed: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(requests(), before);
  }
}

}  // namespace
}  // namespace zv::cloud
