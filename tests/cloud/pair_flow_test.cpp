// The pairing handshake against the loopback web-app peer, with the custom-token sign-in at the
// real Auth emulator and the resulting ID token tried on the Firestore emulator.
#include "cloud/pair_flow.hpp"

#include <gtest/gtest.h>

#include <set>

#include "../core/capture.hpp"
#include "cloud/device_doc.hpp"
#include "firebase/firestore_rest.hpp"
#include "cloud/user_token.hpp"
#include "core/interrupt.hpp"
#include "core/loop.hpp"
#include "device_cloud_fixture.hpp"
#include "peers/web_app_peer.hpp"
#include "testkit/ports.hpp"

namespace zv::cloud::auth::v2_flow {
namespace {

namespace ks = outside::auth::keystore;

// Runs a coroutine to its end from a plain test body. co_spawn only puts the work on the core
// loop, run_loop then drives it on the calling thread, and the future hands over the result. If
// the coroutine threw, get() rethrows here, which is why the tests below can catch
// InitiatePairError or PollTimeout around run().
template <class T>
T run(asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(core::loop(), std::move(aw), asio::use_future);
  core::run_loop();
  return fut.get();
}

// Eight secrets go into a set, so a repeat would leave fewer than eight entries. The hash is
// pinned with the standard SHA-256 example "abc". That text has an odd length and is no valid hex,
// so the hash has to be taken over the characters of the secret, not over bytes decoded from it.
TEST(PollSecret, RandomHexAndItsSha256) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string s = generate_poll_secret();
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(compute_poll_secret_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pairs against a peer owned by the fixture and records what the flow reports through its two
// callbacks. The tests compare those records with what the peer itself saw.
class PairFlowTest : public test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    // FE_BASE_URL is a global that the flow reads, so it is set for each test and cleared in
    // TearDown. Otherwise a later test could still call the address of a peer that is gone.
    outside::auth::v2_flow::FE_BASE_URL = peer_.url();
    secret_ = generate_poll_secret();
    hash_ = compute_poll_secret_hash(secret_);
  }
  void TearDown() override {
    outside::auth::v2_flow::FE_BASE_URL.clear();
    DeviceCloudTest::TearDown();
  }

  // Only the hash goes into the arguments. secret_ stays in the fixture, so that a test can search
  // the requests for it. The callbacks hold this, so the arguments must not outlive the fixture.
  PairArgs args() {
    PairArgs a;
    a.poll_secret_hash = hash_;
    a.machine_name = "desk-7";
    a.hostname = "desk-7";
    a.os_string = "Linux 6.1.0";
    a.on_code = [this](const std::string& device_id, const std::string& code) {
      codes_.push_back({device_id, code});
      // Counted rather than asserted here, so a call from another thread shows as one number at
      // the end of the test.
      off_loop_ += core::on_loop_thread() ? 0 : 1;
    };
    a.on_waiting = [this](double s) {
      waits_.push_back(s);
      off_loop_ += core::on_loop_thread() ? 0 : 1;
    };
    return a;
  }

  peers::WebAppPeer peer_;
  std::string secret_, hash_;
  std::vector<std::pair<std::string, std::string>> codes_;
  std::vector<double> waits_;
  int off_loop_ = 0;
};

TEST_F(PairFlowTest, CodeThenWaitingThenTheDeviceUsersCredentials) {
  const std::string uid = "device-" + project_;
  // Three polls are answered with waiting and the fourth with the claim, hence the four polls
  // expected below.
  peer_.claim_after({.waits = 3, .uid = uid, .claims = Record{{"deviceId", "pending"}}});
  PairResult r;
  std::string out = core::test::captured([&] { r = run(do_pair_v2(args())); });

  ASSERT_EQ(codes_.size(), 1u);
  EXPECT_EQ(codes_[0].first, peer_.device_id());
  EXPECT_EQ(codes_[0].second, peer_.pair_code());
  // on_waiting may be called more often than once per poll, so only a lower bound holds. The
  // reported values must not go down.
  EXPECT_GE(waits_.size(), 3u);
  EXPECT_TRUE(std::is_sorted(waits_.begin(), waits_.end()));
  EXPECT_EQ(off_loop_, 0);
  EXPECT_EQ(peer_.polls(), 4);

  EXPECT_EQ(r.device_id, peer_.device_id());
  EXPECT_EQ(r.uid, uid);
  ASSERT_TRUE(r.credentials);
  const std::string id_token = r.credentials->token();
  EXPECT_EQ(_decode_jwt_claims(id_token).value("user_id", ""), uid);

  // What went to the server: the hash and the machine's facts, in bodies only.
  auto reqs = peer_.requests();
  // ASSERT, because the next lines index the first two requests.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/devices/initiate-pair");
  // The whole body is compared, so a field added to the request makes this fail until it is listed
  // here.
  EXPECT_EQ(reqs[0].json, (Record{{"pollSecretHash", hash_},
                                  {"machineName", "desk-7"},
                                  {"hostname", "desk-7"},
                                  {"os", "Linux 6.1.0"}}));
  EXPECT_EQ(reqs[1].json, (Record{{"deviceId", r.device_id}, {"pollSecretHash", hash_}}));
  // The hash may travel in a body but not in a URL. The secret itself may not appear in a body at
  // all.
  for (const auto& q : reqs) {
    EXPECT_EQ(q.target.find(hash_), std::string::npos) << q.target;
    EXPECT_EQ(q.body.find(secret_), std::string::npos);
  }
  EXPECT_EQ(out.find(hash_), std::string::npos) << out;
  EXPECT_EQ(out.find(peer_.pair_code()), std::string::npos) << out;

  // The refresh token is in the keystore and mints tokens of the same user.
  auto stored = ks::try_recover(ks::install_uuid());
  // Must stop the test when nothing was stored, since the next check dereferences the value.
  ASSERT_TRUE(stored);
  EXPECT_EQ(out.find(*stored), std::string::npos);
  EXPECT_EQ(_decode_jwt_claims(_fresh_user_mode_id_token().value_or("")).value("user_id", ""), uid);

  // The ID token authenticates the device at Firestore.
  firebase::FirestoreRest rest({.project_id = project_, .base_url = "http://" + firestore_host_});
  auto w = rest.patch_document(device_doc::rest_path(r.device_id), Record{{"supervised", false}},
                               {"supervised"}, id_token);
  EXPECT_TRUE(w) << w.error().describe();
}

// Each case has to fail at the first request, before a code is shown, a poll is sent or a refresh
// token is stored. Those three facts are checked once after the loop, because they hold for all
// cases together.
TEST_F(PairFlowTest, AFailedPairCodeRequestSaysWhy) {
  // A port nothing listens on, kept for this test: one a server just let go may be another
  // test's by the time it is called.
  const int closed_port = testkit::unused_port();
  struct Case {
    const char* what;
    std::optional<peers::Reply> reply;  // none: the base address below
    std::string base;
    std::string reason;  // part of the error's text
  } cases[] = {
      {"server error", peers::Reply{503, R"({"error":"maintenance"})"}, "",
       R"(answered HTTP 503: {"error":"maintenance"})"},
      {"client error", peers::Reply{400, "bad request"}, "", "answered HTTP 400: bad request"},
      {"not JSON", peers::Reply{200, "<html>pairing</html>", "text/html"}, "", "is not JSON"},
      {"no code", peers::Reply{200, R"({"deviceId":"d1"})"}, "", "no deviceId and pairCode"},
      {"no answer", std::nullopt, "http://127.0.0.1:" + std::to_string(closed_port),
       "no answer from the web app's server"},
      {"no address", std::nullopt, "", "FE_BASE_URL"},
      {"plain HTTP elsewhere", std::nullopt, "http://app.invalid", "refusing to pair over plain"},
  };
  for (const auto& c : cases) {
    // With a reply, the peer answers the request. Without one, the base address itself is the
    // trouble. The loopback address with the closed port is also plain HTTP, yet it gets as far as
    // the connection, while the same scheme on another host is refused.
    if (c.reply) {
      peer_.push(*c.reply);
      outside::auth::v2_flow::FE_BASE_URL = peer_.url();
    } else {
      outside::auth::v2_flow::FE_BASE_URL = c.base;
    }
    try {
      run(do_pair_v2(args()));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const InitiatePairError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.what << ": " << e.what();
      // The error text may quote the server's answer but not the hash that was sent.
      EXPECT_EQ(std::string(e.what()).find(hash_), std::string::npos) << c.what;
    }
  }
  EXPECT_TRUE(codes_.empty());
  EXPECT_EQ(peer_.polls(), 0);
  EXPECT_FALSE(ks::try_recover(ks::install_uuid()));
}

TEST_F(PairFlowTest, WhatTheClaimPollsAnswer) {
  using peers::Reply;
  const std::string uid = "device-" + project_;
  auto claimed = [&](const std::string& token) {
    return Reply{200, core::dumps_compact(
                          Record{{"status", "claimed"}, {"uid", uid}, {"customToken", token}})};
  };
  // How a case ends: credentials, a PollTimeout, or some other exception. An expired code and HTTP
  // 410 both count as a timeout.
  enum class Ends { Paired, Timeout, Error };
  struct Case {
    const char* what;
    std::vector<Reply> polls;
    Ends ends;
    std::string reason;  // part of the error's text
  } cases[] = {
      {"the code expired", {Reply{200, R"({"status":"expired"})"}}, Ends::Timeout, "expired"},
      {"the pairing is gone", {Reply{410, ""}}, Ends::Timeout, "expired"},
      {"the poll is refused",
       {Reply{403, R"({"error":"forbidden"})"}},
       Ends::Error,
       "refused the claim poll (HTTP 403)"},
      {"a claim without a token",
       {Reply{200, R"({"status":"claimed","uid":"u"})"}},
       Ends::Error,
       "without a custom token"},
      {"a token the identity service rejects",
       {claimed("not-a-custom-token")},
       Ends::Error,
       "INVALID_CUSTOM_TOKEN"},
      // Last: it leaves a refresh token in the keystore.
      {"passing trouble, then the claim",
       {Reply{503, "busy"}, Reply{200, "<html>oops</html>", "text/html"},
        claimed(peers::unsigned_custom_token(uid))},
       Ends::Paired,
       ""},
  };
  for (const auto& c : cases) {
    // A new peer for each case starts the poll count at zero and leaves no scripted answer over
    // from the case before.
    peers::WebAppPeer peer;
    // Without this the peer could claim on its own once the scripted answers are used up. The
    // outcome must come from the script alone.
    peer.never_claim();
    for (const auto& r : c.polls) peer.push_poll(r);
    outside::auth::v2_flow::FE_BASE_URL = peer.url();
    PairArgs a = args();
    a.max_wait = std::chrono::seconds(20);
    try {
      PairResult r = run(do_pair_v2(std::move(a)));
      // Reached only when nothing was thrown, so a case that should have failed is reported here.
      EXPECT_EQ(c.ends, Ends::Paired) << c.what;
      EXPECT_EQ(r.uid, uid) << c.what;
      // The 503, the HTML page and the claim make three polls. The first two do not end the
      // pairing.
      EXPECT_EQ(peer.polls(), 3) << c.what;
      EXPECT_TRUE(ks::try_recover(ks::install_uuid())) << c.what;
    } catch (const PollTimeout& e) {
      EXPECT_EQ(c.ends, Ends::Timeout) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what;
    } catch (const std::exception& e) {
      EXPECT_EQ(c.ends, Ends::Error) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.what << ": " << e.what();
      // The identity service's refusal is reported, but the token it refused must not be quoted
      // with it.
      EXPECT_EQ(std::string(e.what()).find("not-a-custom-token"), std::string::npos) << c.what;
    }
    // A failing case ends on its first poll: these answers are not retried, and nothing reaches
    // the keystore.
    if (c.ends != Ends::Paired) {
      EXPECT_EQ(peer.polls(), 1) << c.what;
      EXPECT_FALSE(ks::try_recover(ks::install_uuid())) << c.what;
    }
  }
}

TEST_F(PairFlowTest, CtrlCEndsTheWaitBeforeTheExchange) {
  peer_.never_claim();
  PairArgs a = args();
  a.max_wait = std::chrono::seconds(60);
  // Replaces the recording callback. The interrupt is requested as soon as the code is shown, long
  // before the 60 seconds are over, so only the interrupt can end the wait.
  a.on_code = [](const std::string&, const std::string&) { core::request_interrupt(); };
  EXPECT_THROW(run(do_pair_v2(std::move(a))), core::KeyboardInterrupt);
  EXPECT_EQ(peer_.polls(), 0);  // the first wait already ended
  EXPECT_FALSE(ks::try_recover(ks::install_uuid()));
}

TEST_F(PairFlowTest, NobodyClaimsTheCode) {
  peer_.never_claim();
  PairArgs a = args();
  // Short enough to keep the test quick, yet long enough for at least one poll. The code is shown
  // once and is not renewed while waiting.
  a.max_wait = std::chrono::milliseconds(300);
  EXPECT_THROW(run(do_pair_v2(std::move(a))), PollTimeout);
  EXPECT_EQ(codes_.size(), 1u);
  EXPECT_FALSE(waits_.empty());
  EXPECT_GE(peer_.polls(), 1);
  EXPECT_FALSE(ks::try_recover(ks::install_uuid()));
}

}  // namespace
}  // namespace zv::cloud::auth::v2_flow
