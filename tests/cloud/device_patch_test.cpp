// The device document's REST patch as the device user, against the Firestore and Auth
// emulators. A small recording relay sits in front of the Firestore emulator so the tests can
// see the request as it went out (mask order, body, token); it forwards everything to the
// emulator unless a test makes it answer for the service (statuses the emulator never gives).
#include "cloud/device_patch.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../core/capture.hpp"
#include "firebase/firestore_rest.hpp"
#include "device_cloud_fixture.hpp"
#include "testkit/http_server.hpp"
#include "testkit/ports.hpp"

namespace zv::cloud {
namespace {

struct Seen {
  std::string target, auth, content_type, body;
};

class DevicePatchTest : public test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    relay_.server().Patch(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::pair<int, std::string>> answer;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.target, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.body});
        answer = answer_;
      }
      if (answer) {
        res.status = answer->first;
        res.set_content(answer->second, "application/json");
        return;
      }
      core::HttpRequest fwd;
      fwd.method = "PATCH";
      fwd.url = "http://" + firestore_host_ + req.target;
      fwd.headers = {{"Authorization", req.get_header_value("Authorization")},
                     {"Content-Type", req.get_header_value("Content-Type")}};
      fwd.body = req.body;
      testkit::answer_with_forwarded(fwd, res);
    });
    relay_.start();
    relay_env_ = std::make_unique<testkit::ScopedEnv>("FIRESTORE_EMULATOR_HOST",
                                                      "127.0.0.1:" + std::to_string(relay_.port()));
    admin_ = std::make_unique<firebase::FirestoreRest>(
        firebase::FirestoreRestOptions{.project_id = project_, .base_url = "http://" + firestore_host_});
  }
  void TearDown() override {
    relay_env_.reset();
    DeviceCloudTest::TearDown();
  }

  // The document as the web app's server made it at the claim.
  void make_device(const std::string& id) {
    auto made = admin_->patch_document(
        firebase::RestPath{"devices", id}, Record{{"ownerUid", "o1"}, {"expireAt", 1}, {"supervised", false}},
        {"ownerUid", "expireAt", "supervised"}, "owner");
    ASSERT_TRUE(made) << made.error().describe();
  }
  // The stored fields in their REST form, or null when the document does not exist.
  Record stored(const std::string& id) {
    auto got = admin_->get_document(firebase::RestPath{"devices", id}, "owner");
    if (!got && got.error().status == "NOT_FOUND") return nullptr;
    EXPECT_TRUE(got) << got.error().describe();
    return got ? got->fields : Record();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void answer_for_the_service(int status, std::string body) {
    std::lock_guard lock(mu_);
    answer_ = std::make_pair(status, std::move(body));
  }
  // Runs the patch; its result, and the WARN lines it logged.
  std::pair<bool, std::vector<std::string>> patch(const std::string& id, const Record& set,
                                                  const std::vector<std::string>& del = {}) {
    bool ok = false;
    std::string out = core::test::captured([&] { ok = _pair_patch_device(id, set, del); });
    std::vector<std::string> warns;
    for (auto& line : core::test::log_tails(out))
      if (line.rfind("[WARN] ", 0) == 0) warns.push_back(line.substr(7));
    return {ok, warns};
  }

  testkit::LoopbackServer relay_;
  std::unique_ptr<testkit::ScopedEnv> relay_env_;
  std::unique_ptr<firebase::FirestoreRest> admin_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::optional<std::pair<int, std::string>> answer_;
};

TEST_F(DevicePatchTest, MaskAndBodyAsTheyGoOutAndAsTheyAreStored) {
  auto user = pair_device_user(std::nullopt);
  make_device("dev-1");
  const std::string q = "?updateMask.fieldPaths=";
  struct Case {
    const char* what;
    Record set;
    std::vector<std::string> del;
    std::string query;  // the mask as sent, then the existence precondition
    std::string body;
  } cases[] = {
      {"supervised alone",
       Record{{"supervised", true}},
       {},
       q + "supervised&currentDocument.exists=true",
       R"({"fields":{"supervised":{"booleanValue":true}}})"},
      {"confirm and drop the expiry",
       Record{{"pairConfirmedAt", true}},
       {"expireAt"},
       q + "pairConfirmedAt&updateMask.fieldPaths=expireAt&currentDocument.exists=true",
       R"({"fields":{"pairConfirmedAt":{"booleanValue":true}}})"},
      {"integer, boolean and text keep their kinds",
       Record{{"workerCount", 3}, {"sourceCheckout", false}, {"version", "1.4.2"}},
       {},
       q + "workerCount&updateMask.fieldPaths=sourceCheckout&updateMask.fieldPaths=version" +
           "&currentDocument.exists=true",
       R"({"fields":{"workerCount":{"integerValue":"3"},"sourceCheckout":{"booleanValue":false},)"
       R"("version":{"stringValue":"1.4.2"}}})"},
  };
  for (const auto& c : cases) {
    auto [ok, warns] = patch("dev-1", c.set, c.del);
    EXPECT_TRUE(ok) << c.what;
    EXPECT_TRUE(warns.empty()) << c.what << ": " << (warns.empty() ? "" : warns[0]);
    auto s = seen();
    ASSERT_FALSE(s.empty()) << c.what;
    const Seen& last = s.back();
    const std::string path = "/v1/projects/" + project_ + "/databases/%28default%29/documents/";
    EXPECT_EQ(last.target, path + "devices/dev-1" + c.query) << c.what;
    EXPECT_EQ(last.body, c.body) << c.what;
    EXPECT_EQ(last.content_type, "application/json") << c.what;
    EXPECT_EQ(last.auth.rfind("Bearer ", 0), 0u) << c.what;
    EXPECT_EQ(_decode_jwt_claims(last.auth.substr(7)).value("user_id", ""), user.uid) << c.what;
  }
  Record f = stored("dev-1");
  EXPECT_EQ(f["supervised"], (Record{{"booleanValue", true}}));
  EXPECT_EQ(f["pairConfirmedAt"], (Record{{"booleanValue", true}}));
  EXPECT_FALSE(f.contains("expireAt"));
  EXPECT_EQ(f["workerCount"], (Record{{"integerValue", "3"}}));
  EXPECT_EQ(f["sourceCheckout"], (Record{{"booleanValue", false}}));
  EXPECT_EQ(f["version"], (Record{{"stringValue", "1.4.2"}}));
  EXPECT_EQ(f["ownerUid"], (Record{{"stringValue", "o1"}}));  // outside the mask: kept
}

TEST_F(DevicePatchTest, TheIdIsOneSegmentOfThePath) {
  pair_device_user(std::nullopt);
  for (const std::string id : {"a/b", ".."}) {
    auto [ok, warns] = patch(id, Record{{"supervised", true}});
    EXPECT_FALSE(ok) << id;
    EXPECT_EQ(warns.size(), 1u) << id;
  }
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0].target.find("/documents/devices/a%2Fb?"), std::string::npos) << s[0].target;
  EXPECT_NE(s[1].target.find("/documents/devices/%2E%2E?"), std::string::npos) << s[1].target;
}

TEST_F(DevicePatchTest, EachFailureIsOneWarningAndFalse) {
  // No refresh token stored: nothing is sent.
  {
    auto [ok, warns] = patch("dev-1", Record{{"supervised", true}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(warns, std::vector<std::string>{"[pair-patch] no id_token — keystore not yet "
                                              "bootstrapped"});
    EXPECT_TRUE(seen().empty());
  }
  pair_device_user(std::nullopt);
  make_device("dev-1");

  // A deleted device stays deleted: the patch asks for an existing document.
  {
    auto [ok, warns] = patch("dev-gone", Record{{"pairConfirmedAt", true}}, {"expireAt"});
    EXPECT_FALSE(ok);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("[pair-patch] HTTP 404: ", 0), 0u) << warns[0];
    EXPECT_TRUE(stored("dev-gone").is_null());
  }

  // Statuses other than 200, 2xx included; the answer is cut at 200 characters.
  const std::string long_body = std::string(150, 'a') + "\xc3\xa9" + std::string(150, 'b');
  const struct {
    int status;
    std::string body, warning;
  } statuses[] = {
      {204, "", "[pair-patch] HTTP 204: "},
      {201, "{}", "[pair-patch] HTTP 201: {}"},
      {503, long_body,
       "[pair-patch] HTTP 503: " + std::string(150, 'a') + "\xc3\xa9" + std::string(49, 'b')},
  };
  for (const auto& c : statuses) {
    answer_for_the_service(c.status, c.body);
    auto [ok, warns] = patch("dev-1", Record{{"supervised", true}});
    EXPECT_FALSE(ok) << c.status;
    EXPECT_EQ(warns, std::vector<std::string>{c.warning}) << c.status;
  }

  // No answer at all.
  {
    // A port nothing listens on, kept for this test: one a server just let go may be another
    // test's by the time it is called.
    const int port = testkit::unused_port();
    testkit::ScopedEnv closed("FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(port));
    auto [ok, warns] = patch("dev-1", Record{{"supervised", true}});
    EXPECT_FALSE(ok);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("[pair-patch] network error: ", 0), 0u) << warns[0];
  }

  // Without a project id no address can be made.
  {
    const std::string saved = outside::auth::v2_flow::PROJECT_ID;
    outside::auth::v2_flow::PROJECT_ID.clear();
    auto [ok, warns] = patch("dev-1", Record{{"supervised", true}});
    outside::auth::v2_flow::PROJECT_ID = saved;
    EXPECT_FALSE(ok);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("[pair-patch] import failed: ", 0), 0u) << warns[0];
  }
}

}  // namespace
}  // namespace zv::cloud
