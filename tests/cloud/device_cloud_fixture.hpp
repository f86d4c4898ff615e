// A paired device against the real emulators: its own HOME (state folder, keystore fallback
// file, configuration), its own Firestore project with the user-tree rules of the web app, and
// device users of the Auth emulator whose tokens carry a `deviceId` claim or not.
#pragma once

#include <gtest/gtest.h>

#include "cloud/connection.hpp"
#include "cloud/heal.hpp"
#include "cloud/outbox.hpp"
#include "core/device_config.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "testkit/emulators.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud::test {

// Writes in the user's tree need a token whose `deviceId` claim equals the payload's.
inline const char* kUserTreeRules = R"(rules_version = '2';
service cloud.firestore {
  match /databases/{db}/documents {
    function hasDevice() { return request.auth != null && request.auth.token.deviceId is string; }
    match /users/{uid}/{rest=**} {
      allow read, delete: if hasDevice();
      allow create, update: if hasDevice() && request.resource.data.deviceId == request.auth.token.deviceId;
    }
    match /devices/{d}/{rest=**} { allow read, write: if request.auth != null; }
  }
})";

class DeviceCloudTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::_init_paths();
    core::_device_id.reset();
    core::_device_paired_uid.reset();
    _firebase_db.store(nullptr);
    _firebase_down_reason = DownReason::None;
    detail::set_heal_state({});
    detail::heal_clock = [] { return now_s; };
    now_s = 1'000'000.0;
    core::_PROG = "zelvane";
    auth_host_ = testkit::emulator_host("auth");
    firestore_host_ = testkit::emulator_host("firestore");
    project_ = testkit::test_project_id();
    env_.emplace_back(
        std::make_unique<testkit::ScopedEnv>("FIREBASE_AUTH_EMULATOR_HOST", auth_host_));
    env_.emplace_back(
        std::make_unique<testkit::ScopedEnv>("FIRESTORE_EMULATOR_HOST", firestore_host_));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("PROJECT_ID", project_));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("WEB_API_KEY", "demo-key"));
    outside::auth::v2_flow::init_auth();
    testkit::set_firestore_rules(firestore_host_, project_, kUserTreeRules);
  }
  void TearDown() override {
    // Nothing this test kept is tried against the next one's store.
    outbox::forget_for_tests();
    _firebase_db.store(nullptr);
    _firebase_down_reason = DownReason::None;
    detail::set_heal_state({});
    detail::heal_clock = saved_clock_;
    core::_device_id.reset();
    core::_device_paired_uid.reset();
  }

  // Sets the custom claims that the user's next minted token carries.
  void set_claims(const std::string& uid, const Record& claims) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = "http://" + auth_host_ +
              "/identitytoolkit.googleapis.com/v1/projects/demo-test/accounts:update";
    req.headers = {{"Authorization", "Bearer owner"}, {"Content-Type", "application/json"}};
    req.body = core::dumps_compact(
        Record{{"localId", uid}, {"customAttributes", core::dumps_compact(claims)}});
    auto res = core::http_request(req);
    ASSERT_TRUE(res.response && res.response->status == 200) << res.error;
  }

  // A new device user whose refresh token sits in the keystore; with a claim when given.
  testkit::AuthUser pair_device_user(const std::optional<std::string>& device_claim) {
    auto user = testkit::sign_up_auth_user(auth_host_);
    if (device_claim)
      set_claims(user.uid, Record{{"deviceId", *device_claim}, {"ownerUid", "owner-1"}});
    namespace ks = outside::auth::keystore;
    ks::store_refresh_token(ks::install_uuid(), user.refresh_token);
    return user;
  }

  void configure_device(const std::string& device_id) {
    core::save_device_config(device_id, std::string("owner-1"));
  }

  std::shared_ptr<firebase::FirestoreClient> db() const { return _firebase_db.load(); }

  static inline double now_s = 0;
  std::string auth_host_, firestore_host_, project_;

 private:
  double (*saved_clock_)() = detail::heal_clock;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

}  // namespace zv::cloud::test
