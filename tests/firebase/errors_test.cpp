// Failures carry their gRPC status name; rules denials and credential refreshes.
#include <gtest/gtest.h>

#include <atomic>

#include "core/http.hpp"
#include "tests/firebase/fixture.hpp"

namespace zv::firebase {
namespace {

// Provokes failing Firestore calls and checks the status that reaches the caller, through
// status_of, a catch block or a listener's error callback. Users are played by clients whose
// tokens id_token builds from b64url parts, and FirestoreRulesTest first loads rules that open to
// a signed-in user just the tree under their own id. The fixture's db_, built without credentials,
// is expected to pass those rules, so tests use it to prepare documents and to see what a denied
// call left behind.
std::string b64url(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // bits is the number of input bits not yet written, less six, so a character is due whenever it
  // is zero or more. For the single byte M (77), bits becomes 2 and 77 >> 2 = 19 gives T.
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += kAlphabet[(val >> bits) & 0x3F];
      bits -= 6;
    }
  }
  // Leftover bits are filled up with zeros on the right: after M two bits remain, (77 << 8) >> 4
  // masked to six bits is 16, which gives Q, so the result is TQ. No padding is added, and input
  // whose length is a multiple of three has no leftover.
  if (bits > -6) out += kAlphabet[((val << 8) >> (bits + 8)) & 0x3F];
  return out;
}

// An unsigned ID token for `uid`, as the emulators accept.
std::string id_token(const std::string& project, const std::string& uid) {
  Record claims = {{"iss", "https://securetoken.google.com/" + project},
                   {"aud", project},
                   {"sub", uid},
                   {"user_id", uid},
                   {"iat", 0},
                   {"exp", 4102444800},
                   {"firebase", {{"sign_in_provider", "custom"}}}};
  // Header and claims are encoded separately and joined by a dot. The closing dot leaves the third
  // part, the signature, empty, which fits the algorithm none in the header.
  return b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(core::dumps_compact(claims)) + ".";
}

// Tokens of one user until refreshed, then of another.
class SwitchingCredentials : public Credentials {
 public:
  SwitchingCredentials(std::string before, std::string after)
      : current_(std::move(before)), after_(std::move(after)) {}
  std::string token() override {
    std::lock_guard lock(mu_);
    return current_;
  }
  void refresh() override {
    std::lock_guard lock(mu_);
    // Later refreshes set the same token again but are still counted.
    current_ = after_;
    ++refreshes;
  }
  // Atomic, so a test can read it without holding mu_.
  std::atomic<int> refreshes{0};

 private:
  std::mutex mu_;
  std::string current_, after_;
};

class FirestoreRulesTest : public FirestoreTest {
 protected:
  void SetUp() override {
    // In version 2 of the rules language {rest=**} also matches zero segments, so the rule covers
    // users/u1 itself as well as everything below it.
    const char* rules = R"(rules_version = '2';
service cloud.firestore {
  match /databases/{database}/documents {
    match /users/{uid}/{rest=**} { allow read, write: if request.auth != null && request.auth.uid == uid; }
  }
})";
    core::HttpRequest req;
    req.method = "PUT";
    req.url = "http://" + host_ + "/emulator/v1/projects/" + project_ + ":securityRules";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = core::dumps_compact(
        Record{{"rules", {{"files", {{{"name", "firestore.rules"}, {"content", rules}}}}}}});
    auto res = core::http_request(req);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // rules in place.
    ASSERT_TRUE(res.ok()) << (res.response ? res.response->body : res.error);
  }
};

TEST_F(FirestoreRulesTest, StatusNames) {
  auto stranger = client(std::make_shared<StaticCredentials>(id_token(project_, "u2")));
  db_.document("users/u1").set({{"n", 1}});
  // Kept from before the update below, so that its update time is stale by the time the cases use
  // it.
  auto read = db_.document("users/u1").get();
  db_.document("users/u1").update({{"n", 2}});

  struct Case {
    const char* name;
    std::function<void()> op;
    const char* status;
  };
  // Points at a local port where no server is expected, so the connection itself fails.
  FirestoreClient closed(FirestoreOptions{.project = project_, .emulator_host = "127.0.0.1:1"});
  // A deadline already past when the call starts: the emulator on this machine may answer within
  // any that is still to come.
  FirestoreClient hasty(FirestoreOptions{
      .project = project_, .emulator_host = host_, .timeout = std::chrono::milliseconds(-1)});
  auto garbage = client(std::make_shared<StaticCredentials>("not-a-token"));
  // The refused writes carry 3 and 4 while the document holds 2, so the final read would reveal
  // one that landed. The stranger is signed in as u2 and therefore denied on u1's document and on
  // queries below it.
  const Case cases[] = {
      {"update of a missing document",
       [&] {
         db_.document("users/u9").update({{"a", 1}});
       },
       "NOT_FOUND"},
      {"create of an existing one", [&] { db_.document("users/u1").create(Record::object()); },
       "ALREADY_EXISTS"},
      {"update at a stale update time",
       [&] {
         db_.document("users/u1").update({{"n", 3}}, db_.write_option(*read.update_time()));
       },
       "FAILED_PRECONDITION"},
      {"write the rules deny",
       [&] {
         stranger.document("users/u1").update({{"n", 4}});
       },
       "PERMISSION_DENIED"},
      {"read the rules deny", [&] { stranger.document("users/u1").get(); }, "PERMISSION_DENIED"},
      {"query the rules deny", [&] { stranger.collection("users/u1/researches").get(); },
       "PERMISSION_DENIED"},
      {"nobody listening", [&] { closed.document("users/u1").get(); }, "UNAVAILABLE"},
      {"a deadline too short", [&] { hasty.collection("users").get(); }, "DEADLINE_EXCEEDED"},
      {"a token that is no token", [&] { garbage.document("users/u1").get(); }, "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.op), c.status) << c.name;

  try {
    stranger.document("users/u1").update({{"n", 4}});
    FAIL() << "no error";
  } catch (const FirestoreError& e) {
    EXPECT_EQ(e.code(), StatusCode::PERMISSION_DENIED);
    // rfind with position 0 tests for a prefix: the message must begin with the status name.
    EXPECT_EQ(std::string(e.what()).rfind("PERMISSION_DENIED: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(db_.document("users/u1").get().data()["n"], 2);
}

TEST_F(FirestoreRulesTest, RefreshedCredentialsClearADenial) {
  // Starts as u2, whom the rules keep out of u1's tree, and becomes u1 on refresh.
  auto creds =
      std::make_shared<SwitchingCredentials>(id_token(project_, "u2"), id_token(project_, "u1"));
  auto db = client(creds);
  auto ref = db.document("users/u1/researches/r1");
  // The healing retry: a denial, one forced refresh through the client's credentials, the same
  // write again.
  EXPECT_EQ(status_of([&] { ref.set({{"status", "ongoing"}}); }), "PERMISSION_DENIED");
  // The client must hand back the very object it was given, so refreshing through it changes the
  // token for the next write.
  ASSERT_EQ(db._credentials(), creds);
  db._credentials()->refresh();
  ref.set({{"status", "ongoing"}});
  EXPECT_EQ(db_.document("users/u1/researches/r1").get().data()["status"], "ongoing");
  EXPECT_EQ(creds->refreshes.load(), 1)
      << "a denial alone makes the client refresh nothing by itself";
}

TEST_F(FirestoreRulesTest, DeniedListenerEndsWithItsError) {
  auto stranger = client(std::make_shared<StaticCredentials>(id_token(project_, "u2")));
  // The callbacks write to these locals, which are declared before reg and so outlive it when the
  // test returns.
  std::mutex mu;
  std::optional<std::string> error;
  std::atomic<int> snapshots{0};
  auto reg = stranger.collection("users/u1/researches")
                 .on_snapshot([&](const WatchSnapshot&) { ++snapshots; },
                              [&](const FirestoreError& e) {
                                std::lock_guard lock(mu);
                                error = std::string(e.status());
                              });
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(mu);
    return error.has_value();
  }));
  EXPECT_EQ(*error, "PERMISSION_DENIED");
  EXPECT_EQ(snapshots.load(), 0);
  // The registration may turn inactive a moment after the error callback ran, so this is polled
  // and not checked once.
  EXPECT_TRUE(testkit::wait_until([&] { return !reg.active(); }));
}

}  // namespace
}  // namespace zv::firebase
