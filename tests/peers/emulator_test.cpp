// The emulator fixtures and the testkit helpers that tests find them with.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "core/record.hpp"
#include "testkit/emulators.hpp"

namespace zv::testkit {
namespace {

// "Bearer owner" is the token the Firestore emulator takes as an administrator's, so security
// rules don't apply to these calls. The result's response is empty when the host could not be
// reached, which is different from an error status.
core::HttpResult rest(const std::string& host, const std::string& method, const std::string& path,
                      const std::string& body = {}) {
  core::HttpRequest req;
  req.method = method;
  req.url = "http://" + host + "/v1/" + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer owner"}};
  return core::http_request(req);
}

std::string doc_path(const std::string& project, const std::string& doc) {
  return "projects/" + project + "/databases/(default)/documents/" + doc;
}

TEST(FirestoreEmulator, SharedOneAnswersAndResetClearsOneProjectOnly) {
  std::string host = emulator_host("firestore");
  std::string mine = test_project_id(), other = test_project_id();
  ASSERT_NE(mine, other);
  ASSERT_LE(mine.size(), 30u);
  // Firebase tools treat project ids that begin with "demo-" as having no live resources behind
  // them, and 30 characters is the longest id a project may have.
  ASSERT_EQ(mine.rfind("demo-", 0), 0u);
  const std::string body = R"({"fields":{"n":{"integerValue":"7"}}})";
  ASSERT_TRUE(rest(host, "PATCH", doc_path(mine, "things/a"), body).ok());
  // Both projects get the same document path, so only the project id can tell the two writes apart
  // after the reset.
  ASSERT_TRUE(rest(host, "PATCH", doc_path(other, "things/a"), body).ok());

  reset_firestore(host, mine);

  EXPECT_EQ(rest(host, "GET", doc_path(mine, "things/a")).response->status, 404);
  auto kept = rest(host, "GET", doc_path(other, "things/a"));
  ASSERT_TRUE(kept.ok());
  // Firestore's REST format carries 64-bit integers as JSON strings, hence "7" and not 7.
  EXPECT_EQ((*core::parse_record(kept.response->body))["fields"]["n"]["integerValue"], "7");
}

TEST(FirestoreEmulator, PrivateOneRestartsOnTheSamePortWithEmptyData) {
  PrivateEmulator emu("firestore");
  emu.start();
  std::string host = emu.host();
  EXPECT_NE(host, emulator_host("firestore"));
  std::string project = test_project_id();
  ASSERT_TRUE(rest(host, "PATCH", doc_path(project, "things/a"), R"({"fields":{}})").ok());

  emu.stop();
  EXPECT_FALSE(emu.running());
  // A stopped emulator gives no response at all. The 404 after the restart shows the opposite
  // case: something answers on the old address, but the document is gone.
  EXPECT_FALSE(rest(host, "GET", doc_path(project, "things/a")).response.has_value());

  emu.start();
  EXPECT_EQ(emu.host(), host);
  EXPECT_EQ(rest(host, "GET", doc_path(project, "things/a")).response->status, 404);
}

}  // namespace
}  // namespace zv::testkit
