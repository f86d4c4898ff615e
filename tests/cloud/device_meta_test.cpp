// The REST read against a loopback server speaking the Firestore REST document JSON: answers
// and failures the emulator does not give on demand.
#include "cloud/device_meta.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "core/paths.hpp"
#include "testkit/http_server.hpp"
#include "testkit/records.hpp"
#include "testkit/ports.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

using testkit::ScopedEnv;
using testkit::unordered;

// "bad" has a digit string with a trailing letter and must be dropped, not read as 3. "big" is
// -(2^53 + 1), which a double cannot hold exactly, so it comes out right only when parsed as an
// integer. In "tags" the wrapped 7 turns into null, while the bare 5 has no kind and disappears,
// leaving three elements.
const char* const kDocument = R"({
  "name": "projects/demo-meta/databases/(default)/documents/devices/dev-1",
  "fields": {
    "name": {"stringValue": "Lab laptop"},
    "ownerEmail": {"stringValue": "ada@example.com"},
    "paired": {"booleanValue": true},
    "retired": {"booleanValue": false},
    "workerCount": {"integerValue": "3"},
    "bad": {"integerValue": "3x"},
    "big": {"integerValue": "-9007199254740993"},
    "tags": {"arrayValue": {"values": [{"stringValue": "a"}, {"stringValue": "b"}, {"integerValue": "7"}, 5]}},
    "empty": {"arrayValue": {}},
    "seen": {"timestampValue": "2026-01-01T00:00:00Z"},
    "nested": {"mapValue": {"fields": {"x": {"stringValue": "y"}}}},
    "gone": {"nullValue": null},
    "ratio": {"doubleValue": 0.5},
    "odd": "not an object"
  },
  "createTime": "2026-01-01T00:00:00Z",
  "updateTime": "2026-01-01T00:00:00Z"
})";

class DeviceMetaRest : public ::testing::Test {
 protected:
  DeviceMetaRest() {
    // The handler runs on a thread of the server, so the recorded request and the prepared answer
    // are shared with the test under `mu_`.
    server_.server().Get(R"(/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      ++requests_;
      // The raw target, before the server decodes it.
      last_target_ = req.target;
      last_auth_ = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
    // The port is read once the server has started, which is why `env_` is an optional filled here
    // and not in an initialiser list.
    env_.emplace("FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(server_.port()));
    wire("dev-1", "tok-123", "demo-meta");
  }
  // The token callback captures `this`, so it must not stay installed after the fixture is gone.
  ~DeviceMetaRest() override { _set_device_meta_services({}); }

  void wire(std::optional<std::string> device, std::optional<std::string> token,
            std::optional<std::string> project) {
    _set_device_meta_services({
        .load_device_id = [device] { return device; },
        .fresh_user_mode_id_token =
            [this, token] {
              // Counts how often a token is requested, so a test can tell at which step the read
              // gave up.
              ++token_calls_;
              return token;
            },
        .project_id = [project] { return project; },
    });
  }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  testkit::LoopbackServer server_;
  std::optional<ScopedEnv> env_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = kDocument;
  int requests_ = 0;
  std::string last_target_, last_auth_;
  // Atomic because the token callback changes it without taking `mu_`.
  std::atomic<int> token_calls_{0};
};

TEST_F(DeviceMetaRest, DecodesTheRestKinds) {
  Record got = _fetch_device_meta_rest();
  // `bad`, `seen`, `nested`, `gone`, `ratio` and `odd` are left out of the result, and none of
  // them spoils the fields around it.
  EXPECT_EQ(unordered(got), nlohmann::json::parse(R"({
    "name": "Lab laptop", "ownerEmail": "ada@example.com", "paired": true, "retired": false,
    "workerCount": 3, "big": -9007199254740993, "tags": ["a", "b", null], "empty": []})"));
  std::lock_guard lk(mu_);
  EXPECT_EQ(last_target_, "/v1/projects/demo-meta/databases/(default)/documents/devices/dev-1");
  EXPECT_EQ(last_auth_, "Bearer tok-123");
}

TEST_F(DeviceMetaRest, DeviceIdIsOnePathSegment) {
  // An unescaped "/" would turn the id into two path segments and a "?" would start the query. The
  // "ä" goes out as its two UTF-8 bytes, %C3%A4.
  wire("dev/1 ä?x", "tok", "demo-meta");
  _fetch_device_meta_rest();
  std::lock_guard lk(mu_);
  EXPECT_EQ(last_target_,
            "/v1/projects/demo-meta/databases/(default)/documents/devices/dev%2F1%20%C3%A4%3Fx");
}

TEST_F(DeviceMetaRest, FailedAnswersGiveTheEmptyRecord) {
  // The 200 answers go wrong at different depths: no `fields`, empty `fields`, `fields` that is an
  // array, a body that is not JSON, valid JSON that is not an object, and no body. Callers see the
  // same empty record for these as for an error status.
  const std::pair<int, const char*> cases[] = {
      {404, R"({"error": {"code": 404, "status": "NOT_FOUND"}})"},
      {401, R"({"error": {"code": 401}})"},
      {500, "oops"},
      {200, R"({"name": "projects/p/databases/(default)/documents/devices/dev-1"})"},
      {200, R"({"fields": {}})"},
      {200, R"({"fields": ["not", "a", "record"]})"},
      {200, "not json"},
      {200, "[1, 2]"},
      {200, "null"},
      {200, ""},
  };
  for (const auto& [status, body] : cases) {
    answer(status, body);
    EXPECT_EQ(_fetch_device_meta_rest(), Record::object()) << status << " " << body;
  }
}

TEST_F(DeviceMetaRest, NothingAskedWithoutADeviceOrToken) {
  struct Case {
    std::optional<std::string> device, token, project;
    int token_calls;
  };
  // The counts fix the order of the checks: a missing or empty device id stops the read before a
  // token is requested, while a missing project is noticed after one was. An empty string counts
  // as absent.
  const Case cases[] = {
      {std::nullopt, "tok", "demo-meta", 0},   {"", "tok", "demo-meta", 0},
      {"dev-1", std::nullopt, "demo-meta", 1}, {"dev-1", "", "demo-meta", 1},
      {"dev-1", "tok", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    token_calls_ = 0;
    wire(c.device, c.token, c.project);
    EXPECT_EQ(_fetch_device_meta_rest(), Record::object());
    EXPECT_EQ(token_calls_.load(), c.token_calls);
  }
  std::lock_guard lk(mu_);
  // `requests_` is not reset between the cases, so a single request from one of them would show
  // here.
  EXPECT_EQ(requests_, 0);
}

TEST_F(DeviceMetaRest, UnreachableServiceGivesTheEmptyRecord) {
  // A port nothing listens on, kept for this test: one a server just let go may be another
  // test's by the time it is called.
  const int port = testkit::unused_port();
  // Replaces the address the fixture had set, so the request goes to the closed port and not to
  // the running server.
  ScopedEnv env("FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(_fetch_device_meta_rest(), Record::object());
}

TEST_F(DeviceMetaRest, ThrowingServicesGiveTheEmptyRecord) {
  _set_device_meta_services({
      .load_device_id = [] { return std::optional<std::string>("dev-1"); },
      .fresh_user_mode_id_token = []() -> std::optional<std::string> {
        // The read has to catch what a service throws and turn it into the empty record; otherwise
        // the exception would reach the caller.
        throw std::runtime_error("keystore locked");
      },
      .project_id = [] { return std::optional<std::string>("demo-meta"); },
  });
  EXPECT_EQ(_fetch_device_meta_rest(), Record::object());
}

TEST(DeviceMetaClient, NoClientGivesTheEmptyRecord) {
  // `firebase_db` is left unset here, which is a different case from a callback that returns a
  // null client.
  _set_device_meta_services({.load_device_id = [] { return std::optional<std::string>("dev-1"); }});
  EXPECT_EQ(_fetch_device_meta(), Record::object());
  // A plain TEST has no fixture destructor to do this, so the services are cleared by hand for the
  // tests that follow.
  _set_device_meta_services({});
}

class DeviceMetaDefaultId : public testkit::HomeTest {};

TEST_F(DeviceMetaDefaultId, DeviceIdFromTheDeviceConfiguration) {
  core::_init_paths();
  testkit::LoopbackServer server;
  std::string target;
  server.server().Get(R"(/v1/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content(R"({"fields": {"hostname": {"stringValue": "box"}}})", "application/json");
  });
  server.start();
  ScopedEnv env("FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(server.port()));
  // The program's services, with the token and the project of a device that is not signed in.
  _install_device_meta_services();
  // Starts from the installed services and replaces just two of them, so `load_device_id` remains
  // the program's own and really reads the configuration file.
  DeviceMetaServices services = _device_meta_services();
  services.fresh_user_mode_id_token = [] { return std::optional<std::string>("tok"); };
  services.project_id = [] { return std::optional<std::string>("demo-meta"); };
  _set_device_meta_services(services);
  // An ofstream creates the file but not its folder, so the state folder has to exist first.
  std::filesystem::create_directories(core::_STATE_DIR);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the read. The blanks around the id must be trimmed, or they would show up as %20 in the target
  // below.
  std::ofstream(core::RESEARCH_CONFIG_PATH) << R"({"deviceId": "  dev-9  "})";
  EXPECT_EQ(_fetch_device_meta_rest(), (Record{{"hostname", "box"}}));
  EXPECT_EQ(target, "/v1/projects/demo-meta/databases/(default)/documents/devices/dev-9");
  _set_device_meta_services({});
}

}  // namespace
}  // namespace zv::cloud
