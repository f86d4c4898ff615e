// The Firestore connection and the healing write wrapper against the real Firestore and Auth
// emulators: a paired device whose ID token carries the right `deviceId` claim, none, or a
// different one, and user-tree rules that deny a write whose payload does not match the token.
#include <gtest/gtest.h>

#include "../core/capture.hpp"
#include "core/paths.hpp"
#include "device_cloud_fixture.hpp"

namespace zv::cloud {
namespace {

using core::test::captured;
using core::test::log_tails;
namespace ks = outside::auth::keystore;

// Whole-line equality, for messages whose full text is known. Where the end of a message varies,
// such as an exception's text, has_prefix is used.
bool has_line(const std::string& out, const std::string& line) {
  for (const auto& l : log_tails(out)) {
    if (l == line) return true;
  }
  return false;
}
bool has_prefix(const std::string& out, const std::string& prefix) {
  for (const auto& l : log_tails(out)) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class ConnectionTest : public test::DeviceCloudTest {};

TEST_F(ConnectionTest, AnEmptyKeystoreIsRevokedAndNamesThePairCommand) {
  // Nothing was paired in this test, so no token is stored. The reason is Revoked and not
  // Transient because the way out is pairing, not waiting.
  std::string out = captured([] { EXPECT_FALSE(init_firebase()); });
  EXPECT_TRUE(has_line(
      out,
      "[ERROR] Firestore init: keystore empty — run `zelvane --pair` to establish a refresh "
      "token."))
      << out;
  EXPECT_EQ(_firebase_down_reason.load(), DownReason::Revoked);
  EXPECT_EQ(db(), nullptr);
}

TEST_F(ConnectionTest, ARejectedRefreshTokenIsRevoked) {
  // Stored under the install id, the same key that the recovery at the end reads back.
  ks::store_refresh_token(ks::install_uuid(), "not-a-refresh-token");
  std::string out = captured([] { EXPECT_FALSE(init_firebase()); });
  EXPECT_TRUE(has_prefix(
      out,
      "[ERROR] Firestore init: refresh token rejected (revoked or expired). If you triggered "
      "Reset Pair Code"))
      << out;
  EXPECT_EQ(_firebase_down_reason.load(), DownReason::Revoked);
  // The token stays where it was: only the relink or a new pairing replaces it.
  EXPECT_EQ(ks::try_recover(ks::install_uuid()), "not-a-refresh-token");
}

TEST_F(ConnectionTest, AnUnreachableIdentityServiceIsTransient) {
  pair_device_user("dev-1");
  // Set after the pairing, which needs the working emulator. From here on the identity service is
  // looked for at a local port where nothing is expected to answer.
  testkit::ScopedEnv down("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9");
  std::string out = captured([] { EXPECT_FALSE(init_firebase()); });
  EXPECT_TRUE(
      has_prefix(out, "[WARN] Firestore init: transient network error (std::runtime_error: "))
      << out;
  // The exception's own text sits between the prefix and this ending and may differ by platform,
  // so the two ends are checked apart.
  EXPECT_NE(out.find(") — will retry"), std::string::npos) << out;
  EXPECT_EQ(_firebase_down_reason.load(), DownReason::Transient);
  EXPECT_EQ(db(), nullptr);
}

// A worker started without the account settings says which one it lacks and where the backend
// reads it, not that the network failed.
TEST_F(ConnectionTest, AMissingSettingIsNamedNotTakenForTheNetwork) {
  pair_device_user("dev-1");
  // One missing name takes "is" and two take "are", so both forms of the sentence are covered.
  struct Case {
    std::vector<const char*> unset;
    std::string named;
  } cases[] = {{{"PROJECT_ID"}, "PROJECT_ID is"}, {{"PROJECT_ID", "WEB_API_KEY"}, "PROJECT_ID and WEB_API_KEY are"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::unique_ptr<testkit::ScopedEnv>> env;
    for (const char* name : c.unset) env.push_back(std::make_unique<testkit::ScopedEnv>(name, std::nullopt));
    // Run after the variables are removed, so that the auth module is set up without them.
    outside::auth::v2_flow::init_auth();
    std::string out = captured([] { EXPECT_FALSE(init_firebase()); });
    EXPECT_TRUE(has_line(out, "[ERROR] Firestore init: " + c.named + " not set \u2014 the supervised backend reads " +
                                  core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string() + "; will retry"))
        << out;
    EXPECT_EQ(out.find("transient network error"), std::string::npos) << out;
    // Although logged as an error, a missing setting counts as Transient: the message promises a
    // retry, and a new pairing would not help.
    EXPECT_EQ(_firebase_down_reason.load(), DownReason::Transient);
    EXPECT_EQ(db(), nullptr);
    // The variables must be back before init_auth runs again; in the other order the next case or
    // test would start with the settings still missing.
    env.clear();
    outside::auth::v2_flow::init_auth();
  }
}

TEST_F(ConnectionTest, TheTokenClaimIsComparedWithTheConfiguredDevice) {
  struct Case {
    const char* name;
    std::optional<std::string> claim;
    std::optional<std::string> configured;
    std::vector<std::string> lines;  // after the "initialized" line
  };
  // A missing claim takes two lines: one for the second refresh, which still brings none, and one
  // for the verdict. The other cases settle it in one.
  const Case cases[] = {
      {"agree", "dev-1", "dev-1", {"[INFO] [init] gRPC token deviceId claim ✓ ('dev-1')"}},
      {"no_configured_id",
       "dev-1",
       std::nullopt,
       {"[INFO] [init] gRPC token deviceId claim ✓ ('dev-1')"}},
      {"mismatch",
       "dev-2",
       "dev-1",
       {"[WARN] [init] ⚠ gRPC token deviceId claim ('dev-2') != config deviceId ('dev-1') — user-tree writes will 403 "
        "until re-pair reconciles them"}},
      {"no_claim",
       std::nullopt,
       "dev-1",
       {"[WARN] [init] gRPC token lacked deviceId claim at bootstrap; re-refreshed → deviceId=None",
        "[WARN] [init] ⚠ gRPC token carries NO deviceId claim even after re-refresh — user-tree writes will 403; "
        "re-pair required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. With a client still in place, init_firebase would keep it and
    // log nothing. With the config file or the cached id left over, "no_configured_id" would see
    // the "dev-1" of the case before it. The error code absorbs a failed removal, which would
    // otherwise throw.
    _firebase_db.store(nullptr);
    std::error_code ec;
    std::filesystem::remove(core::RESEARCH_CONFIG_PATH, ec);
    core::_device_id.reset();
    pair_device_user(c.claim);
    if (c.configured) configure_device(*c.configured);
    std::string out = captured([] { EXPECT_TRUE(init_firebase()); });
    auto lines = log_tails(out);
    // Fatal, because the loop below indexes the lines by the number expected.
    ASSERT_EQ(lines.size(), 1 + c.lines.size()) << out;
    EXPECT_EQ(lines[0], "[INFO] Firestore client initialized ✓ (install=" +
                            ks::install_uuid().substr(0, 8) + "…)");
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[i + 1], c.lines[i]);
    // A wrong or absent claim is only a warning: in all four cases the client is up and no down
    // reason is left.
    EXPECT_EQ(_firebase_down_reason.load(), DownReason::None);
    EXPECT_EQ(detail::claim(_grpc_token_claims(), "deviceId"),
              c.claim ? std::optional<Record>(*c.claim) : std::nullopt);
  }
}

TEST_F(ConnectionTest, ASecondInitKeepsTheClientAndClearsTheReason) {
  pair_device_user("dev-1");
  configure_device("dev-1");
  // A fatal assertion inside the lambda leaves the lambda only; the test body continues.
  captured([] { ASSERT_TRUE(init_firebase()); });
  auto first = db();
  // A reason planted by hand while the client exists. The second init must clear it, keep the same
  // client and print nothing.
  _firebase_down_reason = DownReason::Transient;
  std::string out = captured([] { EXPECT_TRUE(init_firebase()); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(db(), first);
  EXPECT_EQ(_firebase_down_reason.load(), DownReason::None);
  // The client works for the paired user.
  auto ref = db()->document("users/u1/researches/r1");
  // Only the status is given here; the "dev-1" read back below was added by _be_payload.
  ref.set(_be_payload({{"status", "queued"}}));
  EXPECT_EQ(ref.get().data().value("deviceId", ""), "dev-1");
}

TEST_F(ConnectionTest, ClaimsAreEmptyWithoutAClient) {
  // No init ran in this test, so there is no token to decode, and the answer is an empty object
  // rather than an exception.
  EXPECT_EQ(_grpc_token_claims(), Record::object());
}

// ---- the healing write wrapper --------------------------------------------------------------

class HealTest : public test::DeviceCloudTest {
 protected:
  // Connects as a device user whose first token carries `claim` (or none).
  std::string connect(const std::optional<std::string>& claim, const std::string& configured) {
    // The order matters: the user's claim and the local configuration must be in place before the
    // init, which compares them and obtains the first token. The uid goes back to the caller so
    // that a test can change the claims afterwards, while the client still holds the old token.
    auto user = pair_device_user(claim);
    configure_device(configured);
    captured([] { ASSERT_TRUE(init_firebase()); });
    return user.uid;
  }
  // A field write in the user's tree through the wrapper, payload stamped with this device.
  std::string write(const std::string& rid, const std::string& what = "test-write") {
    // A write has two results: the log is returned and the outcome goes to outcome_. Only a
    // FirestoreError becomes an outcome; another exception leaves the helper and fails the test.
    return captured([&] {
      try {
        _grpc_write_with_heal(
            [&] {
              // The payload carries the configured device id and the rules compare it with the
              // token's claim, so the two arguments of connect decide whether this write is
              // allowed.
              return db()->document("users/u1/researches/" + rid).set(_be_payload({{"n", 1}}));
            },
            what);
        outcome_ = "ok";
      } catch (const firebase::FirestoreError& e) {
        outcome_ = std::string(e.status());
      }
    });
  }
  // Overwritten by each call of write, so read it before the next one. Tests that call the wrapper
  // directly leave it alone.
  std::string outcome_;
};

TEST_F(HealTest, AStaleTokenIsRefreshedOnceAndTheRetrySucceeds) {
  // The token was minted before the claim was in place.
  std::string uid = connect(std::nullopt, "dev-1");
  // Changes the user's claims but not the token already in use. The first attempt is therefore
  // denied, and the refresh brings a token that passes.
  set_claims(uid, Record{{"deviceId", "dev-1"}, {"ownerUid", "owner-1"}});
  std::string out = write("r1", "emit_event");
  EXPECT_EQ(outcome_, "ok");
  auto lines = log_tails(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // The None values describe the old token and the last part the new one, so a single line shows
  // what the refresh changed.
  EXPECT_EQ(
      lines[0],
      "[INFO] [grpc-heal] emit_event: synth-user 403 — re-minting token + retrying once (self-heal). "
      "token.deviceId=None ownerUid=None | config deviceId='dev-1' | likely cause: token MISSING deviceId "
      "claim — read-side deviceMemberOf (a refresh CLEARS this) | after force-refresh deviceId='dev-1'.");
  EXPECT_EQ(
      lines[1],
      "[INFO] [grpc-heal] emit_event: cleared by the re-minted token — the cached credential was stale. The "
      "device doc and the deviceId claim were both fine.");
  // Reads the document back, so the success is the retry's real write and not just a swallowed
  // error.
  EXPECT_EQ(db()->document("users/u1/researches/r1").get().data().value("deviceId", ""), "dev-1");
  EXPECT_EQ(detail::heal_state().consec_fail, 0);
  // The healed token now serves every write without another refresh.
  EXPECT_EQ(write("r2"), "");
  EXPECT_EQ(outcome_, "ok");
}

TEST_F(HealTest, ThreeFailedHealsLatchUntilAWriteSucceeds) {
  // The token says dev-2, the configuration dev-1: a refresh cannot fix it.
  connect("dev-2", "dev-1");
  const std::string cause =
      "token/config deviceId MISMATCH ('dev-2' != 'dev-1') — write-side payload clause; force-refresh CANNOT fix, "
      "re-pair";
  const std::string did_not_clear =
      "[WARN] [grpc-heal] test-write: the re-minted token did NOT clear the denial "
      "(PERMISSION_DENIED) — so a stale credential was not the cause. Remaining: " +
      cause + ". This write degraded.";

  // The user's own claim is dev-2, so the re-minted token says dev-2 again while the payload still
  // says dev-1. The retry is denied too, and the failure counts as the first of three.
  std::string out = write("r1");
  EXPECT_EQ(outcome_, "PERMISSION_DENIED");
  auto lines = log_tails(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("ownerUid='owner-1' | config deviceId='dev-1' | likely cause: " + cause +
                          " | after force-refresh deviceId='dev-2'."),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], did_not_clear);
  EXPECT_EQ(detail::heal_state().consec_fail, 1);

  // Inside the cool-down: re-raised at once, no refresh, no retry, no line.
  now_s += 10;
  // A write that skips the heal must not raise the count; otherwise a burst of denied writes would
  // reach the latch without a refresh having been tried.
  EXPECT_EQ(write("r1"), "");
  EXPECT_EQ(outcome_, "PERMISSION_DENIED");
  EXPECT_EQ(detail::heal_state().consec_fail, 1);

  now_s += 21;  // 31 s after the first heal
  lines = log_tails(write("r1"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], did_not_clear);

  // The third heal, 62 s after the first on the test's clock. It brings the count to 3, and its
  // closing line is the structural error in place of the usual warning.
  now_s += 31;
  lines = log_tails(write("r1"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      "[ERROR] [grpc-heal] STRUCTURAL: 3 consecutive heals failed to clear the synth-user 403 (" +
          cause +
          "). A force-refresh cannot fix this — re-pair required. Suppressing further force-refreshes "
          "until a write succeeds.");
  EXPECT_TRUE(detail::heal_state().structural);

  // Latched: re-raised at once even outside the cool-down.
  now_s += 100;
  // 100 s is far beyond the 31 s that were enough before, so the silence comes from the latch and
  // not from the cool-down.
  EXPECT_EQ(write("r1"), "");
  EXPECT_EQ(outcome_, "PERMISSION_DENIED");

  // A write that the rules accept clears the latch and the count.
  std::string ok = captured([&] {
    _grpc_write_with_heal(
        [&] {
          // Stamped by hand with dev-2, the token's own id, so the rules accept it. The latch
          // blocks refreshes, not the write's first attempt, and that is how a success can still
          // get through and release it.
          return db()->document("users/u1/researches/r9").set({{"deviceId", "dev-2"}});
        },
        "w");
  });
  EXPECT_EQ(ok, "");
  EXPECT_FALSE(detail::heal_state().structural);
  // The last heal lies 100 s back on the test's clock, so the cool-down does not hold back the
  // next one either.
  EXPECT_EQ(detail::heal_state().consec_fail, 0);
  // So the next denial is healed (and fails) again.
  EXPECT_EQ(log_tails(write("r1")).size(), 2u);
}

TEST_F(HealTest, AFailureThatIsNoDenialPassesThroughUntouched) {
  connect("dev-1", "dev-1");
  // Values unlike a fresh state, so any change by the wrapper would show. A count of 2 is one
  // short of the latch: had this error been counted as a failed heal, it would have tipped over.
  detail::set_heal_state({.last_ts = 5.0, .consec_fail = 2, .structural = false});
  std::string out = captured([&] {
    try {
      _grpc_write_with_heal(
          [&] {
            // Firestore refuses to update a document that does not exist, which gives an error
            // other than a denial.
            return db()->document("devices/missing-device").update({{"a", 1}});
          },
          "w");
      // Without this the test would pass silently if nothing were thrown.
      ADD_FAILURE() << "the update of a missing document succeeded";
    } catch (const firebase::FirestoreError& e) {
      EXPECT_EQ(e.code(), firebase::StatusCode::NOT_FOUND);
    }
  });
  EXPECT_EQ(out, "");
  auto s = detail::heal_state();
  EXPECT_EQ(s.last_ts, 5.0);
  EXPECT_EQ(s.consec_fail, 2);
  // A success while the count is set resets it, silently.
  EXPECT_EQ(write("r1"), "");
  EXPECT_EQ(detail::heal_state().consec_fail, 0);
}

TEST_F(HealTest, ATransactionDeniedInsideIsHealedAsOneOperation) {
  std::string uid = connect(std::nullopt, "dev-1");
  set_claims(uid, Record{{"deviceId", "dev-1"}});
  std::string out = captured([&] {
    // The wrapper hands back what the operation returns. On a denial it runs the whole lambda
    // again, read and write together, so an operation passed here must bear being repeated from
    // its start.
    bool flipped = _grpc_write_with_heal(
        [&] {
          return db()->run_transaction([&](firebase::Transaction& tx) {
            auto ref = db()->document("users/u1/researches/tx");
            // Firestore wants a transaction's reads before its writes, so the get comes first even
            // though its result is not used.
            tx.get(ref);
            tx.set(ref, _be_payload({{"status", "ongoing"}}));
            return true;
          });
        },
        "flip");
    EXPECT_TRUE(flipped);
  });
  // Shows that the first attempt was really denied and then healed; the stored status alone would
  // look the same had it passed at once.
  EXPECT_NE(out.find("cleared by the re-minted token"), std::string::npos) << out;
  EXPECT_EQ(db()->document("users/u1/researches/tx").get().data().value("status", ""), "ongoing");
}

}  // namespace
}  // namespace zv::cloud
