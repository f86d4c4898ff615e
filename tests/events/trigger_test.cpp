// The hand-over of phases 4 and 5: the marker on the research document and the POST to a
// loopback peer standing in for the web app's server, with the device user's ID token minted
// at the Auth emulator.
#include <gtest/gtest.h>

#include <mutex>

#include "../cloud/device_cloud_fixture.hpp"
#include "cloud/fe_trigger.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "testkit/http_server.hpp"
#include "testkit/ports.hpp"

namespace zv::cloud {
namespace {

// Holds copies, because the request object is valid only while the server's handler runs.
struct Posted {
  std::string auth, content_type, body;
};

class TriggerTest : public test::DeviceCloudTest {
 protected:
  void SetUp() override {
    // The base goes first: project_ and firestore_host_, used below, belong to it.
    DeviceCloudTest::SetUp();
    configure_device("dev-1");
    // The same client serves as the code's Firestore connection and as the test's own view of the
    // document, so doc() reads what the trigger wrote.
    admin_ = std::make_shared<firebase::FirestoreClient>(
        firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
    _firebase_db.store(admin_);
    // The document starts without marker fields, so a marker found later must come from the
    // trigger.
    admin_->document(research_doc_path("u1", "research-abcdef")).set(Record{{"status", "ongoing"}});
    set_run_identity("u1", "research-abcdef");
    // The handler runs on a server thread while the test thread reads the list, hence the lock
    // here and in posted().
    server_.server().Post("/api/uploadYouTube",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            posted_.push_back({req.get_header_value("Authorization"),
                                               req.get_header_value("Content-Type"), req.body});
                            res.status = status_;
                            res.set_content(reply_, "text/plain");
                          });
    server_.start();
    outside::auth::v2_flow::FE_BASE_URL = server_.url();
    // The counter is atomic because the hook is called from the dispatch thread while the test
    // thread polls it.
    detail::on_dispatch_done = [this] { ++done_; };
  }
  void TearDown() override {
    // The hook captures this fixture and must be removed before the fixture goes away.
    detail::on_dispatch_done = nullptr;
    clear_run_identity();
    outside::auth::v2_flow::FE_BASE_URL.clear();
    DeviceCloudTest::TearDown();
  }
  Record doc() const {
    return admin_->document(research_doc_path("u1", "research-abcdef")).get().data();
  }
  std::vector<Posted> posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  // Runs the trigger and waits for its dispatch thread; the captured log lines.
  std::string trigger_and_wait(const std::string& uid, const std::string& rid,
                               bool* result = nullptr) {
    // Read before the call, so a dispatch that finishes before the wait begins is still noticed.
    const int before = done_.load();
    // The capture spans the call and the wait, because lines are logged both by the caller and by
    // the dispatch thread.
    testing::internal::CaptureStdout();
    bool r = _post_fe_p4p5_trigger(uid, rid);
    // A false result means that no dispatch was started; waiting for one would run into the 30 s
    // limit.
    if (r) {
      EXPECT_TRUE(
          testkit::wait_until([&] { return done_.load() > before; }, std::chrono::seconds(30)));
    }
    if (result) *result = r;
    return testing::internal::GetCapturedStdout();
  }

  std::shared_ptr<firebase::FirestoreClient> admin_;
  testkit::LoopbackServer server_;
  std::mutex mu_;
  std::vector<Posted> posted_;
  int status_ = 202;
  std::string reply_ = "queued";
  std::atomic<int> done_{0};
};

TEST_F(TriggerTest, MarkerThenPostWithTheDeviceUsersToken) {
  auto user = pair_device_user(std::string("dev-1"));
  bool result = false;
  std::string out = trigger_and_wait("u1", "research-abcdef", &result);
  EXPECT_TRUE(result);
  auto p = posted();
  ASSERT_EQ(p.size(), 1u) << out;
  // rfind with position 0 tests for a prefix. "Bearer " has seven characters, so substr(7) below
  // leaves the bare token.
  EXPECT_EQ(p[0].auth.rfind("Bearer ", 0), 0u);
  auto claims = _decode_jwt_claims(p[0].auth.substr(7));
  // The token belongs to the paired device user, while the owner u1 travels in the body; the two
  // are different identities.
  EXPECT_EQ(claims.value("user_id", std::string()), user.uid);
  EXPECT_EQ(p[0].content_type, "application/json");
  EXPECT_EQ(core::parse_record(p[0].body),
            (Record{{"research_id", "research-abcdef"}, {"ownerUid", "u1"}}));
  Record d = doc();
  EXPECT_EQ(d["needsFeTrigger"], true);
  EXPECT_TRUE(d["needsFeTriggerAt"].is_number_integer());
  // Log lines carry only the first eight characters of the research id, so research-abcdef appears
  // as "research…".
  EXPECT_NE(out.find("FE trigger: needsFeTrigger marker written rid=research…"), std::string::npos)
      << out;
  EXPECT_NE(out.find("FE trigger: BE-driven P4/P5 dispatched ✓ (HTTP 202) rid=research…"),
            std::string::npos)
      << out;

  // A second call writes the marker again, later, and posts again.
  const auto first_at = d["needsFeTriggerAt"].get<std::int64_t>();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the millisecond clock move
  trigger_and_wait("u1", "research-abcdef");
  EXPECT_EQ(posted().size(), 2u);
  // Strictly greater, so a repeated call has to refresh the time and not keep the first one.
  EXPECT_GT(doc()["needsFeTriggerAt"].get<std::int64_t>(), first_at);
}

TEST_F(TriggerTest, OtherStatusesAreLoggedWithTheStartOfTheBody) {
  pair_device_user(std::string("dev-1"));
  // Of the statuses tried here only 200 counts as dispatched, as 202 does in the test above; 201
  // and 204 are reported with their body even though they are in the 2xx range. The body is cut at
  // 160 characters, so 200 come out as 160, and an empty one leaves empty parentheses.
  const struct {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {200, "ok", "dispatched ✓ (HTTP 200)"},
      {201, "created",
       "FE trigger: BE-driven P4/P5 HTTP 201 (created) — FE catch-up covers via marker"},
      {204, "", "FE trigger: BE-driven P4/P5 HTTP 204 () — FE catch-up covers via marker"},
      {500, std::string(200, 'x'), "HTTP 500 (" + std::string(160, 'x') + ") — FE"},
  };
  for (const auto& c : cases) {
    // Changed only between triggers: the previous dispatch has reported done by then, so no
    // request is reading these values.
    status_ = c.status;
    reply_ = c.body;
    std::string out = trigger_and_wait("u1", "research-abcdef");
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.status << "\n" << out;
  }
}

TEST_F(TriggerTest, WithoutATokenOnlyTheMarkerStands) {
  // Starts as true so that the false expected below must come from the call. No device user is
  // paired in this test, which is why there is no token to send.
  bool result = true;
  std::string out = trigger_and_wait("u1", "research-abcdef", &result);
  EXPECT_FALSE(result);
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(doc()["needsFeTrigger"], true);
  EXPECT_NE(
      out.find(
          "[INFO] FE trigger: no synth id-token (creds revoked?) — needsFeTrigger marker only"),
      std::string::npos)
      << out;
}

// An empty id is caught before the marker is written, unlike a missing token, which is noticed
// only afterwards. The log line tells which of the two ids was empty.
TEST_F(TriggerTest, EmptyResearchIdSkipsEverything) {
  pair_device_user(std::string("dev-1"));
  bool result = true;
  std::string out = trigger_and_wait("u1", "", &result);
  EXPECT_FALSE(result);
  EXPECT_TRUE(posted().empty());
  EXPECT_FALSE(doc().contains("needsFeTrigger"));
  EXPECT_NE(out.find("[WARN] FE trigger: skip (uid=True rid=False)"), std::string::npos) << out;
}

TEST_F(TriggerTest, TokenIsNotSentOverPlainHttpToAnotherHost) {
  pair_device_user(std::string("dev-1"));
  // Plain http to a host that is not loopback. The refusal concerns the POST alone: the marker is
  // still written, and the server sees no request.
  outside::auth::v2_flow::FE_BASE_URL = "http://app.invalid:" + std::to_string(server_.port());
  std::string out = trigger_and_wait("u1", "research-abcdef");
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(doc()["needsFeTrigger"], true);
  EXPECT_NE(
      out.find("FE trigger: BE-driven P4/P5 dispatch failed (refusing to send the ID token to "),
      std::string::npos)
      << out;
}

TEST_F(TriggerTest, UnreachableServerIsLoggedAndTheMarkerCovers) {
  pair_device_user(std::string("dev-1"));
  // A port nothing listens on, kept for this test: one a server just let go may be another
  // test's by the time it is called.
  const int port = testkit::unused_port();
  outside::auth::v2_flow::FE_BASE_URL = "http://127.0.0.1:" + std::to_string(port);
  std::string out = trigger_and_wait("u1", "research-abcdef");
  // Matched only up to the parenthesis, because the text after it is the transport's own error
  // message.
  EXPECT_NE(out.find("FE trigger: BE-driven P4/P5 dispatch failed ("), std::string::npos) << out;
  EXPECT_EQ(doc()["needsFeTrigger"], true);
}

}  // namespace
}  // namespace zv::cloud
