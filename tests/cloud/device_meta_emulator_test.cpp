// Both reads of the device document against the real Firestore emulator, the REST read with
// the ID token of an Auth-emulator user under rules that let a device's user read its own
// document only.
#include <gtest/gtest.h>

#include "cloud/device_meta.hpp"
#include "cloud/firestore.hpp"
#include "testkit/emulators.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

using testkit::unordered;

// Members are initialised in the order they are declared, and that order matters: `env_` and `db_`
// use `host_`, and `db_` also uses `project_`.
class DeviceMetaEmulator : public ::testing::Test {
 protected:
  DeviceMetaEmulator()
      : host_(testkit::emulator_host("firestore")),
        env_("FIRESTORE_EMULATOR_HOST", host_),
        project_(testkit::test_project_id()),
        db_(std::make_shared<firebase::FirestoreClient>(
            firebase::FirestoreOptions{.project = project_, .emulator_host = host_})),
        user_(testkit::sign_up_auth_user(testkit::emulator_host("auth"))) {
    // A read is allowed when the document's `deviceUid` is the uid in the token. No rule grants a
    // write; the tests store their documents through `db_`, whose requests these rules do not
    // judge.
    testkit::set_firestore_rules(host_, project_, R"(rules_version = '2';
service cloud.firestore {
  match /databases/{db}/documents {
    match /devices/{id} {
      allow read: if request.auth != null && request.auth.uid == resource.data.deviceUid;
    }
  }
})");
  }
  // The installed `project_id` callback holds `this`, so the services are cleared before the
  // fixture's members go away.
  ~DeviceMetaEmulator() override { _set_device_meta_services({}); }

  // Replaces the whole set of services and may be called again within a test. Without a client the
  // callback returns null, and without a token the fixture's own user is used.
  void wire(std::string device_id, bool with_client = true,
            std::optional<std::string> token = std::nullopt) {
    auto db = with_client ? db_ : nullptr;
    std::string id_token = token.value_or(user_.id_token);
    _set_device_meta_services({
        .firebase_db = [db] { return db; },
        .load_device_id = [device_id] { return std::optional<std::string>(device_id); },
        .fresh_user_mode_id_token = [id_token] { return std::optional<std::string>(id_token); },
        .project_id = [this] { return std::optional<std::string>(project_); },
    });
  }

  std::string host_;
  testkit::ScopedEnv env_;
  std::string project_;
  std::shared_ptr<firebase::FirestoreClient> db_;
  testkit::AuthUser user_;
};

TEST_F(DeviceMetaEmulator, RestReadKeepsItsKindsAndClientReadKeepsAll) {
  // Mixes the kinds both reads return with those the REST read leaves out: a timestamp, a map and
  // a null.
  Record doc = {
      {"name", "Lab laptop"},
      {"hostname", "lab-3"},
      {"ownerDisplayName", "Ada"},
      {"ownerEmail", "ada@example.com"},
      {"os", "Linux 6.1"},
      {"paired", true},
      {"workerCount", 3},
      {"tags", Record::array({"a", "b", 7})},
      {"none", Record::array()},
      {"claimedAt", Record{{"__timestamp__", Record{{"seconds", 1767225600}, {"nanos", 0}}}}},
      {"sharing", Record{{"enabled", true}}},
      {"gone", nullptr},
      {"deviceUid", user_.uid},
  };
  db_->document("devices/dev-1").set(doc);
  wire("dev-1");

  Record rest = _fetch_device_meta_rest();
  // `claimedAt`, `sharing` and `gone` are missing from the REST result. Inside an array an
  // unsupported element becomes null instead, so the 7 in `tags` still holds its place.
  EXPECT_EQ(unordered(rest), nlohmann::json::parse(R"({
    "name": "Lab laptop", "hostname": "lab-3", "ownerDisplayName": "Ada", "ownerEmail": "ada@example.com",
    "os": "Linux 6.1", "paired": true, "workerCount": 3, "tags": ["a", "b", null], "none": [],
    "deviceUid": ")" + user_.uid + R"("})"));

  Record client = _fetch_device_meta();
  EXPECT_EQ(client["ownerEmail"], "ada@example.com");
  EXPECT_EQ(client["workerCount"], 3);
  EXPECT_EQ(unordered(client["tags"]), nlohmann::json::parse(R"(["a", "b", 7])"));
  EXPECT_TRUE(client.contains("claimedAt"));
  EXPECT_EQ(client["sharing"], (Record{{"enabled", true}}));
  // Presence is checked first because indexing a Record with a missing key would insert a null,
  // and the null check after it would then pass anyway.
  EXPECT_TRUE(client.contains("gone"));
  EXPECT_TRUE(client["gone"].is_null());
}

// For a missing document the rule has no `resource` to compare with, so the REST request may be
// refused rather than answered as not found. Both reads still end in the empty record.
TEST_F(DeviceMetaEmulator, MissingDocumentGivesTheEmptyRecordBothWays) {
  wire("no-such-device");
  EXPECT_EQ(_fetch_device_meta_rest(), Record::object());
  EXPECT_EQ(_fetch_device_meta(), Record::object());
}

TEST_F(DeviceMetaEmulator, RestReadNeedsNoClient) {
  db_->document("devices/dev-2").set(Record{{"hostname", "box"}, {"deviceUid", user_.uid}});
  // The client read comes back empty while the REST read of the same document succeeds, so the two
  // do not depend on each other.
  wire("dev-2", /*with_client=*/false);
  EXPECT_EQ(_fetch_device_meta(), Record::object());
  EXPECT_EQ(unordered(_fetch_device_meta_rest()),
            unordered(Record{{"hostname", "box"}, {"deviceUid", user_.uid}}));
}

TEST_F(DeviceMetaEmulator, AnotherUsersDocumentIsRefused) {
  auto other = testkit::sign_up_auth_user(testkit::emulator_host("auth"));
  db_->document("devices/dev-3").set(Record{{"hostname", "theirs"}, {"deviceUid", other.uid}});
  wire("dev-3");
  EXPECT_EQ(_fetch_device_meta_rest(), Record::object());
  // A token the service cannot read at all.
  db_->document("devices/dev-4").set(Record{{"hostname", "mine"}, {"deviceUid", user_.uid}});
  wire("dev-4", true, "not-a-token");
  EXPECT_EQ(_fetch_device_meta_rest(), Record::object());
  // The same document is read again with the valid token, which shows that the empty record before
  // it came from the token and not from the document.
  wire("dev-4");
  EXPECT_EQ(_fetch_device_meta_rest()["hostname"], "mine");
}

}  // namespace
}  // namespace zv::cloud
