// The secure-token refresh against the real Auth emulator; the refreshed ID token is then used
// against the Firestore emulator to show it authenticates the same user.
#include <gtest/gtest.h>

#include "firebase/firestore_rest.hpp"
#include "firebase/secure_token.hpp"
#include "tests/testkit/emulators.hpp"
#include "tests/testkit/firebase_emulators.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::firebase {
namespace {

TEST(SecureToken, RefreshGivesAWorkingIdTokenForTheSameUser) {
  std::string auth = testkit::emulator_host("auth");
  std::string firestore = testkit::emulator_host("firestore");
  testkit::ScopedEnv env("FIREBASE_AUTH_EMULATOR_HOST", auth);
  auto user = testkit::sign_up_auth_user(auth);

  auto grant = refresh_id_token(user.refresh_token, {.api_key = "demo-key"});
  ASSERT_TRUE(grant) << grant.error().describe();
  EXPECT_FALSE(grant->id_token.empty());
  EXPECT_FALSE(grant->refresh_token.empty());
  EXPECT_EQ(grant->user_id, user.uid);
  EXPECT_GT(grant->expires_in, 0);

  // The new token passes rules that admit only this user.
  std::string project = testkit::test_project_id();
  testkit::set_firestore_rules(firestore, project,
                               R"(rules_version = '2';
service cloud.firestore {
  match /databases/{db}/documents {
    match /devices/{d} { allow read, write: if request.auth.uid == ')" +
                                   user.uid + R"('; }
  }
})");
  FirestoreRest fs({.project_id = project, .base_url = "http://" + firestore});
  auto w =
      fs.patch_document("devices/x", Record{{"supervised", true}}, {"supervised"}, grant->id_token);
  EXPECT_TRUE(w) << w.error().describe();

  // A second refresh with the token handed back works as well.
  auto again = refresh_id_token(grant->refresh_token, {.api_key = "demo-key"});
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->user_id, user.uid);
}

TEST(SecureToken, TokensTheServiceTurnsDownKeepItsCode) {
  std::string auth = testkit::emulator_host("auth");
  auto deleted = testkit::sign_up_auth_user(auth);
  testkit::delete_auth_user(auth, deleted);
  auto disabled = testkit::sign_up_auth_user(auth);
  testkit::disable_auth_user(auth, disabled.uid);

  struct Case {
    const char* what;
    std::string refresh_token;
    const char* code;
  } cases[] = {
      {"malformed", "not-a-refresh-token-at-all", "INVALID_REFRESH_TOKEN"},
      {"user deleted", deleted.refresh_token, "INVALID_REFRESH_TOKEN"},
      {"user disabled", disabled.refresh_token, "USER_DISABLED"},
  };
  // Base address as a setting rather than from the environment.
  SecureTokenOptions options{.api_key = "demo-key",
                             .base_url = "http://" + auth + "/securetoken.googleapis.com"};
  for (const auto& c : cases) {
    auto r = refresh_id_token(c.refresh_token, options);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().failure, RestFailure::Response) << c.what;
    EXPECT_EQ(r.error().http_status, 400) << c.what;
    EXPECT_EQ(r.error().message, c.code) << c.what;
    EXPECT_TRUE(refresh_token_rejected(r.error())) << c.what;
    EXPECT_EQ(r.error().describe().find(c.refresh_token), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace zv::firebase
