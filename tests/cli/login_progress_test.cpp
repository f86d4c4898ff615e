// Profile 1's sign-ins reach the device document's `logins` map (the Firestore emulator) only
// from an "ok" profile 1, with a device id and while the process's client is up.
#include <gtest/gtest.h>

#include "cli/login_flow.hpp"
#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "../core/capture.hpp"
#include "testkit/emulators.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

// A sign-in that records ChatGPT and Claude and returns `status`.
LoginOneProfileFn signs_in(std::string status) {
  return [status](std::string, const core::llm::AnthropicClient*, LoginOneProfileArgs a) -> asio::awaitable<std::string> {
    (*a.results)["chatgpt"] = true;
    (*a.results)["claude"] = true;
    co_return status;
  };
}

// Documents compared as maps: the store keeps no key order.
nlohmann::json unordered(const Record& r) { return nlohmann::json::parse(r.dump()); }

class LoginProgressTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    db = std::make_shared<firebase::FirestoreClient>(firebase::FirestoreOptions{
        .project = testkit::test_project_id(), .emulator_host = testkit::emulator_host("firestore")});
  }
  void TearDown() override { cloud::_firebase_db.store(nullptr); }
  std::shared_ptr<firebase::FirestoreClient> db;
};

TEST_F(LoginProgressTest, OnlyAnOkProfileOnePublishesItsWholeMap) {
  const Record before = Record{{"name", "desk"}, {"logins", Record{{"foo", true}}}};
  struct Case {
    const char* what;
    long long n;
    std::string status;
    std::optional<std::string> device;
    bool connected;
    bool written;
  };
  const std::vector<Case> cases = {
      {"profile 1 ok", 1, "ok", "dev-1", true, true},
      {"profile 2 ok", 2, "ok", "dev-2", true, false},
      {"profile 1 refused", 1, "refused", "dev-3", true, false},
      {"no device id", 1, "ok", std::nullopt, true, false},
      {"Firestore down", 1, "ok", "dev-5", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = cloud::device_doc::path(c.device.value_or("dev-none"));
    db->document(doc).set(before);
    cloud::_firebase_db.store(c.connected ? db : nullptr);
    LoginFlow flow(nullptr, c.device, "skip", signs_in(c.status));
    auto out = core::test::captured([&] { testkit::run_to_end(flow._do_profile(c.n, 1)); });
    Record got = db->document(doc).get().data();
    if (c.written) {
      EXPECT_EQ(unordered(got),
                unordered(Record{{"name", "desk"},
                                 {"logins", Record{{"chatgpt", true}, {"gemini", false}, {"claude", true}, {"notebooklm", false}}}}));
    } else {
      EXPECT_EQ(unordered(got), unordered(before));
    }
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zv::cli
