// Firestore REST reads and patches against the real Firestore emulator, as Auth-emulator users.
// Each test works in a project of its own; the rules test loads its rules into that project
// only (the emulator's rules endpoint), so other tests on the shared emulator run without rules.
#include <gtest/gtest.h>

#include "firebase/firestore_rest.hpp"
#include "core/http.hpp"
#include "tests/testkit/emulators.hpp"
#include "tests/testkit/firebase_emulators.hpp"
#include "tests/testkit/records.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::firebase {
namespace {

// Drives FirestoreRest through real HTTP calls and checks the documents, errors and field kinds
// that come back. The fixture sets the emulator's address in the environment before it builds the
// client. Tests seed data with the administrator token "owner", while the rules test uses ID
// tokens of freshly signed-up users. R turns JSON literals into Records for request bodies and for
// expected results alike, and whole documents are compared through unordered, so field order
// doesn't count.
Record R(const char* json) { return Record::parse(json); }

using testkit::unordered;

// GoogleTest builds a new fixture object for each test, so the client, the project id and the
// environment override last for one test only.
class FirestoreRestTest : public ::testing::Test {
 protected:
  FirestoreRestTest()
      : host_(testkit::emulator_host("firestore")),
        auth_host_(testkit::emulator_host("auth")),
        env_("FIRESTORE_EMULATOR_HOST", host_),
        project_(testkit::test_project_id()),
        fs_({.project_id = project_}) {}

  // Writes a document as the emulator's administrator (past any rules).
  void admin_write(const std::string& path, const Record& values) {
    // The mask names every top-level key of values, so all of them are written. Values must not be
    // empty: patch_document refuses an empty mask.
    auto r = fs_.patch_document(path, values, field_names(values), "owner");
    // A fatal assertion leaves only this helper, so after a failed seed the calling test reports
    // the error but runs on.
    ASSERT_TRUE(r) << r.error().describe();
  }
  // Lists top-level keys only, so a nested map is written whole. Keys go into the mask unquoted,
  // which suits plain identifiers; a key such as 1 would need backquotes.
  static std::vector<std::string> field_names(const Record& values) {
    std::vector<std::string> names;
    for (const auto& [k, v] : values.items()) names.push_back(k);
    return names;
  }

  // Members are initialized in the order declared here: env_ needs host_, and the variable must be
  // set before fs_ is built. Moving fs_ above env_ would build the client before the address is in
  // place.
  std::string host_, auth_host_;
  testkit::ScopedEnv env_;
  std::string project_;
  FirestoreRest fs_;  // address from FIRESTORE_EMULATOR_HOST, as in production use
};

TEST_F(FirestoreRestTest, RulesAdmitTheDeviceUserAndTurnOthersAway) {
  auto device = testkit::sign_up_auth_user(auth_host_);
  auto stranger = testkit::sign_up_auth_user(auth_host_);
  // The rules text is cut in two around the uid, which lands between the single quotes: uid abc
  // gives request.auth.uid == 'abc'. That is why the device user signs up first.
  testkit::set_firestore_rules(host_, project_,
                               R"(rules_version = '2';
service cloud.firestore {
  match /databases/{db}/documents {
    match /devices/{d} {
      allow read, write: if request.auth != null && request.auth.uid == ')" +
                                   device.uid + R"(';
    }
  }
})");

  auto patched = fs_.patch_document("devices/dev-1",
                                    R(R"({"pairConfirmedAt":true,"workers":3,"name":"Desk"})"),
                                    {"pairConfirmedAt", "workers", "name"}, device.id_token);
  ASSERT_TRUE(patched) << patched.error().describe();
  EXPECT_EQ(patched->id(), "dev-1");
  EXPECT_EQ(patched->name, "projects/" + project_ + "/databases/(default)/documents/devices/dev-1");
  EXPECT_FALSE(patched->update_time.empty());

  auto read = fs_.get_document("devices/dev-1", device.id_token);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(unordered(read->data()),
            unordered(R(R"({"pairConfirmedAt":true,"workers":3,"name":"Desk"})")));
  // fields holds the raw REST form, where an integer travels as a decimal string, while data()
  // above gives the decoded value 3.
  EXPECT_EQ(read->fields["workers"], R(R"({"integerValue":"3"})"));
  EXPECT_EQ(read->update_time, patched->update_time);

  // The two rows fail different halves of the rule: the stranger has a non-null auth with another
  // uid, and a call without a token has no auth at all.
  struct Refused {
    const char* who;
    std::string token;
  } refused[] = {{"another user", stranger.id_token}, {"no token", ""}};
  for (const auto& r : refused) {
    auto get = fs_.get_document("devices/dev-1", r.token);
    ASSERT_FALSE(get) << r.who;
    EXPECT_EQ(get.error().status, "PERMISSION_DENIED") << r.who;
    EXPECT_EQ(get.error().http_status, 403) << r.who;
    auto put = fs_.patch_document("devices/dev-1", R(R"({"name":"Hijacked"})"), {"name"}, r.token);
    ASSERT_FALSE(put) << r.who;
    EXPECT_EQ(put.error().status, "PERMISSION_DENIED") << r.who;
    // Searching for an empty string finds it at position 0, so the check would fail for the row
    // without a token.
    if (!r.token.empty()) {
      EXPECT_EQ(put.error().describe().find(r.token), std::string::npos);
    }
  }
  // Both refused patches tried to set name, so a write that got through would show up here as
  // "Hijacked".
  EXPECT_EQ(fs_.get_document("devices/dev-1", device.id_token)->data()["name"], "Desk");
}

TEST_F(FirestoreRestTest, MaskSetsPresentFieldsRemovesAbsentOnesAndKeepsTheRest) {
  admin_write("devices/d", R(R"({"expireAt":1700000000000,"supervised":false,"name":"Desk",
                                  "workers":{"1":{"state":"idle"},"2":{"state":"busy"}}})"));
  // Three outcomes in one patch: pairConfirmedAt is in mask and body, so it is set; expireAt is in
  // the mask only, so it is removed; supervised and name are outside the mask and stay. The path
  // workers.`2` replaces that one entry and leaves worker 1 alone; the backquotes are needed
  // because the segment starts with a digit.
  auto r = fs_.patch_document("devices/d",
                              R(R"({"pairConfirmedAt":true,"workers":{"2":{"state":"idle"}}})"),
                              {"pairConfirmedAt", "expireAt", "workers.`2`"}, "owner");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(unordered(r->data()), unordered(R(R"({"supervised":false,"name":"Desk",
                             "workers":{"1":{"state":"idle"},"2":{"state":"idle"}},"pairConfirmedAt":true})")));
}

TEST_F(FirestoreRestTest, ExistencePreconditions) {
  admin_write("devices/gone", R(R"({"a":1})"));
  core::HttpRequest del{.method = "DELETE",
                        .url = fs_.document_url("devices/gone"),
                        .headers = {{"Authorization", "Bearer owner"}}};
  ASSERT_TRUE(core::http_request(del).ok());
  admin_write("devices/here", R(R"({"a":1})"));

  // The rows pair both values of exists with a present and an absent document. The refused patch
  // of devices/here comes before the accepted one, and both rely on the seed above.
  struct Case {
    const char* doc;
    bool exists;
    const char* want_status;  // nullptr: applied
  } cases[] = {
      {"devices/gone", true, "NOT_FOUND"},
      {"devices/here", false, "ALREADY_EXISTS"},
      {"devices/here", true, nullptr},
      {"devices/new", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = fs_.patch_document(c.doc, R(R"({"supervised":true})"), {"supervised"}, "owner",
                                {.exists = c.exists});
    if (c.want_status) {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().status, c.want_status) << c.doc;
      // Response means the service itself answered with the error, as opposed to a call refused
      // locally before sending.
      EXPECT_EQ(r.error().failure, RestFailure::Response);
    } else {
      ASSERT_TRUE(r) << c.doc << ": " << r.error().describe();
      EXPECT_EQ(r->data()["supervised"], true);
    }
  }
  // The failed precondition wrote nothing: the deleted document stays deleted.
  auto gone = fs_.get_document("devices/gone", "owner");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, "NOT_FOUND");
  EXPECT_EQ(gone.error().http_status, 404);
}

TEST_F(FirestoreRestTest, EveryPlainValueSurvivesTheService) {
  // The value of big is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // anywhere on the way would change it.
  Record values =
      R(R"({"s":"ünïcode ✓","t":true,"f":false,"big":9007199254740993,"neg":-42,"d":0.25,"nil":null,
                        "list":["a",2,null,{"k":"v"}],"empty":[],"map":{"z":1,"a":{"deep":"x"}},"none":{}})");
  auto written = fs_.patch_document("things/all", values, field_names(values), "owner");
  ASSERT_TRUE(written) << written.error().describe();
  auto read = fs_.get_document("things/all", "owner");
  ASSERT_TRUE(read) << read.error().describe();
  Record back = read->data();
  EXPECT_EQ(unordered(back), unordered(values));
  // The number kinds are checked apart from the values, so an integer that came back as a double
  // is caught here.
  EXPECT_TRUE(back["big"].is_number_integer());
  EXPECT_TRUE(back["d"].is_number_float());
}

}  // namespace
}  // namespace zv::firebase
