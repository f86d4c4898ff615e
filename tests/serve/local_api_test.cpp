// The local API over a real loopback client: the route table, the Host and Origin guards, bad
// requests, the read routes, the run commands with the real job worker running a recording
// run in place of the research run, start and resume with their roll-back, and feedback,
// context and configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "../core/capture.hpp"
#include "control/commands.hpp"
#include "control/runtime.hpp"
#include "core/claims.hpp"
#include "core/epoch_clock.hpp"
#include "core/hostfacts.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "run/checkpoint.hpp"
#include "run/folder_lock.hpp"
#include "serve/http/local_server.hpp"
#include "serve/job_worker.hpp"
#include "serve/local_api_routes.hpp"
#include "tests/serve/local_api_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;
using test::has_members;
using test::tree_of;
using test::write;
namespace fs = std::filesystem;

// 2025-03-14 09:30:05 UTC.
constexpr std::int64_t kStartMs = 1'741'944'605'000;

class LocalApiTest : public testkit::HomeTest, public test::LocalApiHarness {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(home());
    core::_init_queue_state();
    control::_controls.reset();
    control::_runtime.phase = 0;
    fe_.emplace("FE_BASE_URL", std::string(test::kWebApp) + "/app/");
    tz_.emplace("TZ", "UTC");
    ::tzset();
    outside::auth::v2_flow::init_auth();
    queue_ = std::make_shared<JobQueue>();
    register_job_queue(queue_);
    detail::set_pending_queue_path(core::_queues_dir() / "_pending_queue.json");
    core::_QUEUE_STATE.set("persist_fn",
                           PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
    control::set_server_exit_hook([this](const std::string& source, const control::ServerExitOptions&) {
      std::lock_guard lock(mu_);
      exits_.push_back(source);
    });
    core::rebase_epoch_clock(kStartMs);
    out_.emplace(home() / "stdout.log");
    ASSERT_NO_FATAL_FAILURE(start_api());
  }
  void TearDown() override {
    if (worker_) worker_.cancel();
    stop_api();
    set_run_slot([](run::RunParams p) { return run::run_pipeline(std::move(p)); });
    control::set_server_exit_hook(nullptr);
    register_job_queue(nullptr);
    core::_init_queue_state();
    control::_controls.reset();
    control::_runtime.phase = 0;
    core::rebase_epoch_clock();
    if (out_) {
      const std::string text = out_->text();
      out_.reset();
      if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    core::_set_program_dir_for_tests({});
  }

  fs::path q() const { return core::_queues_dir(); }
  fs::path folder(const std::string& name) {
    fs::create_directories(q() / name);
    return q() / name;
  }
  std::vector<std::string> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  std::vector<std::string> log_lines() const { return core::test::log_tails(out_->text()); }
  bool logged(const std::string& line) const {
    for (const auto& l : log_lines())
      if (l == line) return true;
    return false;
  }
  std::vector<Record> drain() {
    std::vector<Record> jobs;
    while (auto j = queue_->get_nowait()) jobs.push_back(*j);
    return jobs;
  }

  std::optional<testkit::ScaledClock> clock_;  // outlives the job worker's task
  std::shared_ptr<JobQueue> queue_;
  core::Task worker_;
  std::optional<testkit::ScopedEnv> fe_, tz_;
  std::optional<core::test::StdoutFile> out_;
  std::mutex mu_;
  std::vector<std::string> exits_;
};

// Every route once with its success and its refusals; each row works on its own folder.
TEST_F(LocalApiTest, RouteTable) {
  for (const char* name : {"read_me", "stop_me", "pause_me", "resume_me", "feedback_me", "context_me",
                           "config_me", "delete_me"})
    folder(name);
  write(q() / "read_me" / "documents" / "brief.md", "the brief");
  write(q() / "read_me" / "podcasts" / "audio_overview.m4a", "m4a bytes");
  write(q() / "stopped_run" / ".stop", "stop");

  struct Row {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    long status;
    Record want;  // members of the reply
  };
  const Record nf{{"error", "not found"}};
  const std::vector<Row> rows = {
      {"GET", "/api/runs", std::nullopt, 200, Record()},
      {"POST", "/api/runs", R"({"topic": "Solar storage"})", 200,
       {{"status", "running"}, {"topic", "Solar storage"}, {"queue_position", 1}}},
      {"POST", "/api/runs", std::nullopt, 400, {{"error", "a JSON object body is required"}}},
      {"POST", "/api/runs", "{}", 400, {{"error", "topic is required"}}},
      {"POST", "/api/runs", R"({"topic": "   "})", 400, {{"error", "topic is required"}}},
      {"POST", "/api/runs", R"({"topic": "x", "config": {"agents": {}}})", 400,
       {{"error", "at least one agent must be enabled"}}},
      {"POST", "/api/runs", R"({"topic": "x", "config": {"agents": {"chatgpt": false, "gemini": 0, "claude": null}}})",
       400, {{"error", "at least one agent must be enabled"}}},
      {"GET", "/api/runs/read_me", std::nullopt, 200, {{"pipeline_state", "running"}, {"meta", nullptr}}},
      {"GET", "/api/runs/missing", std::nullopt, 404, nf},
      {"DELETE", "/api/runs/delete_me", std::nullopt, 200, {{"status", "deleted"}, {"id", "delete_me"}}},
      {"DELETE", "/api/runs/missing", std::nullopt, 404, nf},
      {"POST", "/api/runs/stop_me/stop", std::nullopt, 200, {{"status", "stop_requested"}, {"id", "stop_me"}}},
      {"POST", "/api/runs/missing/stop", std::nullopt, 404, nf},
      {"POST", "/api/runs/pause_me/pause", std::nullopt, 200, {{"status", "pause_requested"}, {"id", "pause_me"}}},
      {"POST", "/api/runs/missing/pause", std::nullopt, 404, nf},
      {"POST", "/api/runs/resume_me/resume", std::nullopt, 200, {{"status", "queued_resume"}, {"id", "resume_me"}}},
      {"POST", "/api/runs/stopped_run/resume", std::nullopt, 409,
       {{"error", "Run was stopped (terminal). Cannot resume — start a new run."}}},
      {"POST", "/api/runs/missing/resume", std::nullopt, 404, nf},
      {"POST", "/api/runs/feedback_me/feedback", R"({"phase": 1, "message": "narrower"})", 200,
       {{"status", "feedback_saved"}, {"phase", "1"}, {"will_redo_from", "1"}}},
      {"POST", "/api/runs/feedback_me/feedback", R"({"phase": 1})", 400, {{"error", "message is required"}}},
      {"POST", "/api/runs/feedback_me/feedback", std::nullopt, 400, {{"error", "a JSON object body is required"}}},
      {"POST", "/api/runs/missing/feedback", R"({"phase": 1, "message": "m"})", 404, nf},
      {"POST", "/api/runs/context_me/add_context", R"({"text": "more"})", 409, {{"error", "run is not in flight"}}},
      {"POST", "/api/runs/context_me/add_context", R"({"text": ""})", 400, {{"error", "text is required"}}},
      {"POST", "/api/runs/missing/add_context", R"({"text": "more"})", 404, nf},
      {"PATCH", "/api/runs/config_me/config", R"({"videoEnabled": false})", 200,
       {{"status", "config_updated"}, {"id", "config_me"}, {"config", {{"videoEnabled", false}}}}},
      {"PATCH", "/api/runs/missing/config", "{}", 404, nf},
      {"GET", "/api/runs/read_me/documents/brief", std::nullopt, 200,
       {{"type", "brief"}, {"name", "brief.md"}, {"size", "0 KB"}, {"content", "the brief"}}},
      {"GET", "/api/runs/read_me/documents/claude", std::nullopt, 404, nf},
      {"GET", "/api/runs/read_me/audio/audio_overview.m4a", std::nullopt, 200, Record()},
      {"GET", "/api/runs/read_me/audio/gone.mp3", std::nullopt, 404, {{"error", "audio not found"}}},
      {"GET", "/api/queue", std::nullopt, 200, {{"running", false}}},
      // Whose worker answers: its process and its home folder's tag, never the folder itself.
      {"GET", "/api/health", std::nullopt, 200,
       {{"status", "ok"}, {"running", false}, {"pid", static_cast<long long>(::getpid())}, {"home", core::_home_tag()}}},
      // One path, two routes; other methods and paths.
      {"POST", "/api/runs/read_me", std::nullopt, 405, {{"error", "method not allowed"}}},
      {"PUT", "/api/runs", "{}", 405, {{"error", "method not allowed"}}},
      {"GET", "/api/nothing", std::nullopt, 404, nf},
      {"GET", "/api/runs/read_me/stop", std::nullopt, 405, {{"error", "method not allowed"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const test::Answer a = call(row.method, row.path, row.body);
    EXPECT_EQ(a.status, row.status) << a.raw;
    if (row.want.is_object()) {
      EXPECT_TRUE(has_members(a.body, row.want));
    }
  }
  ASSERT_EQ(core::_home_tag().size(), 16u);
  EXPECT_EQ(call("GET", "/api/health").raw.find(core::_home_dir().string()), std::string::npos);
  EXPECT_FALSE(fs::exists(q() / "delete_me"));
  EXPECT_EQ(core::read_file(q() / "stop_me" / ".stop"), "stop");
  EXPECT_EQ(core::read_file(q() / "pause_me" / ".pause"), "pause");
  EXPECT_TRUE(fs::exists(q() / "stopped_run" / ".stop"));
  const auto audio = call("GET", "/api/runs/read_me/audio/audio_overview.m4a");
  EXPECT_EQ(audio.raw, "m4a bytes");
  EXPECT_EQ(audio.header("Content-Type"), "audio/mp4");
  EXPECT_EQ(audio.header("Content-Disposition"), "attachment; filename=\"audio_overview.m4a\"");
  EXPECT_EQ(call("GET", "/api/runs/read_me/stop").header("Allow"), "POST");
  // Two starts and one resume wait in the queue; no run was in flight for any command.
  EXPECT_EQ(call("GET", "/api/queue").body, (Record{{"running", false}, {"pending", 2}}));
  EXPECT_TRUE(exits().empty());
  EXPECT_FALSE(control::_controls.stop_event.is_set());
  EXPECT_FALSE(control::_controls.pause_event.is_set());
}

// The health answer names the account settings this worker runs with, whatever gave them, and
// never a value: the doctor reads it, and the web app reads the same answer.
TEST_F(LocalApiTest, TheHealthAnswerNamesTheSettingsTheWorkerHolds) {
  struct Case {
    const char* what;
    std::optional<std::string> project, key;
    Record names;
  } cases[] = {
      {"two of three, one blank", std::nullopt, " ", Record::array({"FE_BASE_URL"})},
      {"all three", "proj-never-shown", "key-never-shown", Record::array({"PROJECT_ID", "WEB_API_KEY", "FE_BASE_URL"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::ScopedEnv project("PROJECT_ID", c.project), key("WEB_API_KEY", c.key);
    outside::auth::v2_flow::init_auth();
    const test::Answer a = call("GET", "/api/health");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["accountSettings"], c.names) << a.raw;
    for (const char* value : {"proj-never-shown", "key-never-shown", "/app/"})
      EXPECT_EQ(a.raw.find(value), std::string::npos) << a.raw;
  }
  outside::auth::v2_flow::init_auth();
}

// The stop of a folder that no run of this device holds writes the folder's end itself: a parked
// run, or one a restart left, says "stopped" in meta.json and delivery.json; a folder a worker's
// claim names, one a job here waits for, and one whose back-end part completed keep theirs.
TEST_F(LocalApiTest, AStopOfAFolderNoWorkerHoldsEndsItThere) {
  const Record paused{{"status", "paused"}, {"topic", "Tidal power"}};
  struct Row {
    const char* name;
    std::function<void(const std::string& id)> given;
    std::string delivery, meta;  // their statuses after the stop ("" for no file)
  };
  const std::vector<Row> rows = {
      {"parked", [](const std::string&) {}, "stopped", "stopped"},
      {"held by a live sibling's claim", [](const std::string& id) { core::_write_worker_lock(2, "r-held", id); },
       "paused", "paused"},
      {"waited for by a job here",
       [this](const std::string& id) {
         queue_->put_nowait(Record{{"topic", "t"}, {"resume_dir", (q() / id).string()}});
       },
       "paused", "paused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string("run_") + std::to_string(&row - rows.data());
    write(q() / id / "delivery.json", paused.dump());
    write(q() / id / "meta.json", paused.dump());
    row.given(id);
    EXPECT_EQ(call("POST", "/api/runs/" + id + "/stop").status, 200);
    EXPECT_EQ(core::parse_record(core::read_file(q() / id / "delivery.json").value_or(""))->value("status", ""),
              row.delivery);
    EXPECT_EQ(core::parse_record(core::read_file(q() / id / "meta.json").value_or(""))->value("status", ""), row.meta);
    EXPECT_EQ(core::read_file(q() / id / ".stop"), "stop");
    core::_delete_worker_lock(2);
    drain();
  }
  // A completed back-end part stays completed.
  write(q() / "done_run" / "delivery.json", R"({"status":"completed"})");
  EXPECT_EQ(call("POST", "/api/runs/done_run/stop").status, 200);
  EXPECT_EQ(core::read_file(q() / "done_run" / "delivery.json"), R"({"status":"completed"})");
  EXPECT_TRUE(exits().empty());
}

TEST_F(LocalApiTest, HostMustNameThisMachineAndPort) {
  folder("target");
  const std::string p = std::to_string(port());
  const std::string other = std::to_string(port() + 1);
  struct Row {
    std::optional<std::string> host;
    int status;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1:" + p, 200},   {"localhost:" + p, 200},   {"LocalHost:" + p, 200},
      {"evil.test:" + p, 403},   {"127.0.0.1:" + other, 403}, {"localhost", 403},
      {"127.0.0.1", 403},        {"", 403},                 {std::nullopt, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host.value_or("(no Host)"));
    const std::string head = row.host ? "Host: " + *row.host + "\r\n" : "";
    EXPECT_EQ(raw_status("GET /api/health HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n"), row.status);
    EXPECT_EQ(raw_status("POST /api/runs/target/stop HTTP/1.1\r\n" + head +
                         "Content-Length: 0\r\nConnection: close\r\n\r\n"),
              row.status);
    if (row.status == 403) {
      EXPECT_FALSE(fs::exists(q() / "target" / ".stop"));
    } else {
      EXPECT_TRUE(fs::exists(q() / "target" / ".stop"));
      fs::remove(q() / "target" / ".stop");
    }
  }
  EXPECT_EQ(call("GET", "/api/health", std::nullopt, {{"Host", "rebound.test:" + p}}).body,
            (Record{{"error", "host not allowed"}}));
}

TEST_F(LocalApiTest, OnlyTheWebAppsOriginGetsThroughAndGetsCrossOriginHeaders) {
  folder("target");
  struct Row {
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 200},          {test::kWebApp, 200},           {"http://evil.test", 403},
      {"http://webapp.test:5174", 403}, {"https://webapp.test:5173", 403}, {"null", 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin.value_or("(no Origin)"));
    core::Headers h;
    if (row.origin) h.emplace_back("Origin", *row.origin);
    const auto a = call("POST", "/api/runs/target/stop", std::nullopt, h);
    EXPECT_EQ(a.status, row.status) << a.raw;
    EXPECT_EQ(fs::exists(q() / "target" / ".stop"), row.status == 200);
    fs::remove(q() / "target" / ".stop");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), row.origin && row.status == 200 ? *row.origin : "");
    EXPECT_EQ(a.header("Vary"), "Origin");
  }
  // The web app's preflight, with the private-network ask; a foreign one is refused.
  const auto pre = call("OPTIONS", "/api/runs/target/stop", std::nullopt,
                        {{"Origin", test::kWebApp},
                         {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "content-type, x-trace"},
                         {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), test::kWebApp);
  EXPECT_NE(pre.header("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type, x-trace");
  EXPECT_EQ(pre.header("Access-Control-Allow-Private-Network"), "true");
  const auto plain_pre = call("OPTIONS", "/api/health", std::nullopt,
                              {{"Origin", test::kWebApp}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(plain_pre.header("Access-Control-Allow-Private-Network"), "");
  const auto foreign = call("OPTIONS", "/api/runs/target/stop", std::nullopt,
                            {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "");
  EXPECT_TRUE(exits().empty());
}

TEST(WebAppOrigin, IsSchemeHostAndPortOfTheBaseAddress) {
  struct Row {
    std::optional<std::string> base;
    std::string origin;
  };
  const std::vector<Row> rows = {
      {"https://App.Example.test/research?x=1", "https://app.example.test"},
      {"https://example.test:443/", "https://example.test"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://example.test:80", "http://example.test"},
      {"", ""},
      {std::nullopt, ""},
      {"not a url", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base.value_or("(unset)"));
    testkit::ScopedEnv env("FE_BASE_URL", row.base);
    outside::auth::v2_flow::init_auth();
    EXPECT_EQ(web_app_origin(), row.origin);
  }
}

// Requests the API refuses leave every file as it was, and serving goes on.
TEST_F(LocalApiTest, BadRequestsChangeNothing) {
  write(q() / "victim" / "feedback.json", "{}");
  write(q() / "victim" / "config.json", R"({"agents": {"claude": true}})");
  write(q() / "a" / "b" / "owner.json", "{}");
  write(q() / "_pending_queue.json", R"({"pending": []})");
  write(q() / ".worker.1.lock", R"({"worker_id": 1})");
  write(home() / "outside.mp3", "not yours");
  const auto before = tree_of(home() / "queues");
  const auto home_before = fs::exists(home() / ".stop");

  struct Row {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    long status;
  };
  const std::string big = R"({"text": ")" + std::string(kApiMaxBodyBytes, 'x') + R"("})";
  const std::vector<Row> rows = {
      {"POST", "/api/runs/victim/feedback", "not json", 400},
      {"POST", "/api/runs/victim/feedback", "[1, 2]", 400},
      {"POST", "/api/runs/victim/feedback", R"({"phase": "abc", "message": "m"})", 400},
      {"POST", "/api/runs/victim/feedback", R"({"phase": 1.5, "message": "m"})", 400},
      {"POST", "/api/runs/victim/feedback", R"({"message": "m"})", 400},
      {"POST", "/api/runs/victim/feedback", R"({"phase": true, "message": "m"})", 400},
      {"PATCH", "/api/runs/victim/config", "\"a string\"", 400},
      {"PATCH", "/api/runs/victim/config", big, 413},
      {"POST", "/api/runs/victim/resume", "[]", 400},
      {"POST", "/api/runs/%2e%2e/stop", std::nullopt, 404},
      {"POST", "/api/runs/%2E%2E/pause", std::nullopt, 404},
      {"DELETE", "/api/runs/%2e%2e", std::nullopt, 404},
      {"DELETE", "/api/runs/a%2Fb", std::nullopt, 404},
      {"DELETE", "/api/runs/a%5Cb", std::nullopt, 404},
      {"DELETE", "/api/runs/_pending_queue.json", std::nullopt, 404},
      {"DELETE", "/api/runs/.worker.1.lock", std::nullopt, 404},
      {"POST", "/api/runs/.worker.1.lock/stop", std::nullopt, 404},
      {"GET", "/api/runs/vic%00tim", std::nullopt, 404},
      {"POST", "/api/runs/victim%00/pause", std::nullopt, 404},
      {"GET", "/api/runs/victim/documents/..%2F..%2Foutside", std::nullopt, 404},
      {"GET", "/api/runs/%zz", std::nullopt, 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const auto a = call(row.method, row.path, row.body);
    EXPECT_EQ(a.status, row.status) << a.raw;
    EXPECT_TRUE(a.body.is_object() && a.body.contains("error")) << a.raw;
  }
  // The audio route keeps only the last component of its file name.
  EXPECT_EQ(call("GET", "/api/runs/victim/audio/..%2F..%2F..%2Foutside.mp3").body,
            (Record{{"error", "audio not found"}}));
  // A literal ".." segment (a client that does not squash it).
  EXPECT_EQ(raw_status("POST /api/runs/../stop HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
            404);
  EXPECT_EQ(tree_of(home() / "queues"), before);
  EXPECT_EQ(fs::exists(home() / ".stop"), home_before);
  EXPECT_TRUE(queue_->empty());

  // A flood of malformed requests, then the loop still answers.
  for (int i = 0; i < 60; ++i) {
    raw_status("GARBAGE\r\n\r\n");
    raw_status("POST /api/runs/victim/feedback HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n{{{{{");
    raw_status("GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: nope\r\n\r\n");
  }
  EXPECT_EQ(call("GET", "/api/health").status, 200);
  EXPECT_EQ(tree_of(home() / "queues"), before);
}

TEST_F(LocalApiTest, ASecondServerOnThePortIsRefusedWithTheOsError) {
  LocalApi second(port());
  EXPECT_EQ(second.bind(), "Address already in use");
  EXPECT_EQ(call("GET", "/api/health").status, 200);
}


TEST_F(LocalApiTest, RunListOrderAndFallbackObjects) {
  EXPECT_EQ(call("GET", "/api/runs").body, Record::array());  // no `queues` yet
  write(q() / "_pending_queue.json", "{}");
  write(q() / ".worker.2.lock", "{}");
  write(q() / ".worker.2.dead", "{}");
  EXPECT_EQ(call("GET", "/api/runs").body, Record::array());

  write(q() / "beta_topic_1" / "meta.json", R"({"custom": [1, 2], "id": "whatever"})");
  folder("alpha_topic_2");  // made later, listed after beta all the same
  folder("Zeta_topic");     // upper case sorts before every lower-case name
  folder("\xc3\xa9t\xc3\xa9_topic");  // a non-ASCII name sorts after "z"
  folder("\xff\xfe_not_utf8");  // no JSON form: left out with one line
  write(q() / "delta_topic" / "meta.json", R"({"id": "delta", "title": )");
  write(q() / "delta_topic" / "checkpoint.json", R"({"topic": "Delta topic", "last_completed_phase": 2})");
  write(q() / "gamma_paused" / "delivery.json", R"({"status": "paused"})");
  write(q() / "phase_one" / "checkpoint.json", R"({"last_completed_phase": 1})");
  write(q() / "phase_three" / "checkpoint.json", R"({"topic": "Three", "last_completed_phase": 3})");
  // A folder its removal is emptying (or a removal that died left) is no run.
  write(q() / ".removing.omega_topic.4242" / "meta.json", R"({"id": "omega", "status": "completed"})");
  const auto stamp = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(q() / "gamma_paused", stamp);

  const Record runs = call("GET", "/api/runs").body;
  ASSERT_TRUE(runs.is_array());
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.value("id", std::string()));
  EXPECT_EQ(ids, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9_topic", "phase_three", "phase_one", "gamma_paused",
                                           "delta_topic", "whatever", "alpha_topic_2", "Zeta_topic"}));
  EXPECT_EQ(runs[5], (Record{{"custom", {1, 2}}, {"id", "whatever"}}));  // meta.json as it is
  EXPECT_EQ(call("GET", "/api/runs").body.size(), runs.size());
  std::vector<std::string> warned;
  for (const auto& l : log_lines())
    if (l.find("is not named in UTF-8") != std::string::npos) warned.push_back(l);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "[WARN] [api] run folder \\xff\\xfe_not_utf8 is not named in UTF-8 — left out of the run list"}));
  auto fallback = [](const std::string& id, const std::string& title, const std::string& status, int phase) {
    return Record{{"id", id},        {"title", title},           {"topic", title},
                  {"status", status}, {"phase", phase},           {"platforms", {"chatgpt", "gemini", "claude"}},
                  {"documents", Record::array()}, {"audios", Record::array()}};
  };
  struct Row {
    size_t at;
    Record want;
  };
  const std::vector<Row> rows = {
      {4, fallback("delta_topic", "Delta topic", "ongoing", 1)},
      {3, fallback("gamma_paused", "gamma_paused", "paused", 0)},
      {2, fallback("phase_one", "phase_one", "ongoing", 0)},
      {1, fallback("phase_three", "Three", "ongoing", 2)},
      {7, fallback("Zeta_topic", "Zeta_topic", "ongoing", 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want["id"].get<std::string>());
    Record got = runs[row.at];
    EXPECT_TRUE(got["createdAt"].is_number_integer());
    EXPECT_TRUE(got["updatedAt"].is_number_integer());
    got.erase("createdAt");
    got.erase("updatedAt");
    EXPECT_EQ(got, row.want);  // keys in the documented order too
  }
  struct stat st {};
  ASSERT_EQ(::stat((q() / "gamma_paused").c_str(), &st), 0);
  EXPECT_EQ(runs[3]["updatedAt"].get<long long>(),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  EXPECT_LT(runs[3]["updatedAt"].get<long long>(), runs[3]["createdAt"].get<long long>());
}

// A run interrupted before its meta.json shows delivery.json's own status, and only a status
// the web app knows: a run that did not finish is never listed as completed.
TEST_F(LocalApiTest, AFolderWithoutMetaShowsItsDeliveryStatus) {
  struct Case {
    const char* id;
    const char* delivery;  // nullptr: no delivery.json
    const char* status;
  } cases[] = {
      {"run_no_delivery", nullptr, "ongoing"},
      {"run_phase0", R"({"topic": "T", "status": "ongoing", "brief_url": ""})", "ongoing"},
      {"run_paused", R"({"status": "paused"})", "paused"},
      {"run_stopped", R"({"status": "stopped"})", "stopped"},
      {"run_done", R"({"status": "completed"})", "completed"},
      {"run_no_status", R"({"topic": "T"})", "ongoing"},
      {"run_odd_status", R"({"status": "shipping"})", "ongoing"},
      {"run_number_status", R"({"status": 3})", "ongoing"},
      {"run_torn", R"({"status": "comp)", "ongoing"},
  };
  for (const auto& c : cases) {
    if (c.delivery)
      write(q() / c.id / "delivery.json", c.delivery);
    else
      folder(c.id);
  }
  const Record runs = call("GET", "/api/runs").body;
  ASSERT_TRUE(runs.is_array());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Record* found = nullptr;
    for (const auto& r : runs)
      if (r.value("id", std::string()) == c.id) found = &r;
    ASSERT_NE(found, nullptr) << runs.dump();
    EXPECT_EQ(found->value("status", std::string()), c.status);
  }
}

// A request whose route has not begun on the loop within the bound gets 503 and its route never
// runs: a start retried after it queues one run, not two.
TEST_F(LocalApiTest, ARouteGivenUpOnNeverRuns) {
  testkit::FastClock fast(100);  // the 30 s bound passes in 0.3 s
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core::post_to_loop([released] { released.wait(); });  // the loop is held up
  EXPECT_EQ(json("POST", "/api/runs", {{"topic", "Once"}}).status, 503);
  release.set_value();
  on_loop([] { return 0; });  // what was posted before has run
  EXPECT_TRUE(queue_->empty());
  EXPECT_EQ(json("POST", "/api/runs", {{"topic", "Once"}}).body["status"], "running");
  EXPECT_EQ(queue_->qsize(), 1u);
}

// Idle, half-sent and trickling connections hold no thread and no descriptor the front needs: a
// health check is answered within a second while 200 connections idle or send half a head, while
// 16 connections have sent a run's head announcing a 200 KB body and only its first bytes (more
// than the answering threads, each of which would wait 10 s a read), and while another process
// holds 900 idle connections under the default open-file limit of 1024 (the front's caps then
// close the oldest before the descriptors run out).
TEST_F(LocalApiTest, HealthAnswersWhileConnectionsIdleOrTrickle) {
  auto open_to_api = [&]() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{20, 0};  // a connect the server never takes fails instead of hanging
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  auto send_all = [](int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  auto health = [&] {
    core::HttpRequest req;
    req.url = base() + "/api/health";
    req.timeout = std::chrono::milliseconds(1000);
    const auto res = core::http_request(req);
    ASSERT_TRUE(res.response) << res.error;
    EXPECT_EQ(res.response->status, 200);
    EXPECT_TRUE(core::parse_record(res.response->body).value_or(Record()).is_object());
  };
  {
    SCOPED_TRACE("200 idle or half a head");
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
      const int fd = open_to_api();
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      if (i % 2) {
        ASSERT_TRUE(send_all(fd, "GET /api/health HTTP/1.1\r\nHost: " + host()));
      }
    }
    health();
    for (int fd : held) ::close(fd);
  }
  {
    SCOPED_TRACE("16 trickling a 200 KB body");
    std::vector<int> held;
    const std::string head = "POST /api/runs HTTP/1.1\r\nHost: " + host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 200000\r\n\r\n{\"topic\": \"";
    for (int i = 0; i < 16; ++i) {
      const int fd = open_to_api();
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      ASSERT_TRUE(send_all(fd, head));
    }
    for (int fd : held) ASSERT_TRUE(send_all(fd, "x"));  // the trickle's next byte
    health();
    for (int fd : held) ::close(fd);
  }
  {
    SCOPED_TRACE("900 idle in another process under 1024 descriptors");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Holds its connections until the test lets go; only plain system calls after the fork.
      ::close(ready[0]);
      ::close(done[1]);
      int opened = 0;
      for (int i = 0; i < 900; ++i)
        if (open_to_api() >= 0) ++opened;
      const char mark = opened == 900 ? 'y' : 'n';
      (void)!::write(ready[1], &mark, 1);
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    EXPECT_EQ(mark, 'y');
    health();
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
}

// A connection to the API on a raw socket, for what no client library sends: the bytes as given,
// in parts, and the whole answer up to the close (the front answers one request a connection).
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const timeval bound{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool open() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // What comes up to the end of the next head (an interim answer).
  std::string head() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) got += c;
    return got;
  }
  // Everything up to the close.
  std::string rest() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// An answer's status and its body as a record (null when it is none).
struct RawAnswer {
  int status = 0;
  Record body;
};
RawAnswer answer_of(const std::string& bytes) {
  RawAnswer a;
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12) return a;
  a.status = std::stoi(bytes.substr(9, 3));
  const size_t end = bytes.find("\r\n\r\n");
  if (end != std::string::npos) a.body = core::parse_record(bytes.substr(end + 4)).value_or(Record());
  return a;
}

// One chunk of a chunked body.
std::string chunk(const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Crafted requests through the real front, each on a raw socket: chunked bodies whole, in pieces
// and malformed, a chunk size made to wrap the front's sums (which once ended the worker), one
// larger than any body, 100-continue, a head too long, a body announced too long, a head never
// finished, a full ready queue while the loop is held, and no descriptor left. Each gets its
// answer, and the worker answers the next request after all of them.
TEST_F(LocalApiTest, TheFrontAnswersEveryCraftedRequestAndStaysUp) {
  const std::string feedback = "POST /api/runs/front_run/feedback HTTP/1.1\r\nHost: " + host() +
                               "\r\nContent-Type: application/json\r\n";
  const std::string chunked = feedback + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string message = R"({"phase": 2, "message": "from chunks"})";
  const Record saved{{"status", "feedback_saved"}, {"phase", "2"}, {"will_redo_from", "2"}};
  const Record bad{{"error", "bad request"}};
  // A size that makes the end of its chunk wrap to just past the bytes held.
  const size_t crafted_eol = chunked.size() + 16;  // where the size's line ends
  const std::string crafted = fmt::format("{:016x}", std::numeric_limits<size_t>::max() - 2 - crafted_eol);
  struct Row {
    std::string name;
    std::vector<std::string> parts;  // sent one after another
    bool continued;                  // the front's "100 Continue" comes before the second part
    int status;
    Record body;
    std::string feedback_file;  // what the run folder's feedback.json holds after ("" for none)
  };
  const std::vector<Row> rows = {
      {"chunked in two sends",
       {chunked + fmt::format("{:x}\r\n{}\r\n", 20, message.substr(0, 20)),
        chunk(message.substr(20)) + "0\r\n\r\n"},
       false, 200, saved, R"({"2":"from chunks"})"},
      {"a chunk longer than its size", {chunked + "5\r\n" + message + "\r\n0\r\n\r\n"}, false, 400, bad, ""},
      {"a chunk size that is no number", {chunked + "zz\r\n" + message + "\r\n0\r\n\r\n"}, false, 400, bad, ""},
      {"a crafted size", {chunked + crafted + "\r\n" + "x\r\n0\r\n\r\n"}, false, 400, bad, ""},
      {"a chunk larger than any body", {chunked + "200000\r\n" + message}, false, 400, bad, ""},
      {"100-continue",
       {feedback + "Expect: 100-continue\r\nContent-Length: " + std::to_string(message.size()) + "\r\n\r\n", message},
       true, 200, saved, R"({"2":"from chunks"})"},
      {"a head too long", {"GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\nX-Long: " + std::string(70'000, 'a') + "\r\n\r\n"},
       false, 431, Record{{"error", "request headers too large"}}, ""},
      {"a body announced too long", {feedback + "Content-Length: 2000000\r\n\r\n"}, false, 413,
       Record{{"error", "request body too large"}}, ""},
  };
  // A head never finished gets the timeout's answer after the front's 10 s; it waits beside the
  // other rows, and before the rows that close the oldest connection.
  auto unfinished = std::async(std::launch::async, [this] {
    RawConnection c(port());
    if (!c.open() || !c.send("GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n")) return RawAnswer{};
    return answer_of(c.rest());
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(q() / "front_run");
    folder("front_run");
    RawConnection c(port());
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.send(row.parts[0]));
    if (row.continued) {
      EXPECT_EQ(c.head(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    for (size_t i = 1; i < row.parts.size(); ++i) ASSERT_TRUE(c.send(row.parts[i]));
    const RawAnswer got = answer_of(c.rest());
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body, row.body);
    if (row.feedback_file.empty()) {
      EXPECT_FALSE(fs::exists(q() / "front_run" / "feedback.json"));
    } else {
      EXPECT_EQ(core::parse_record(core::read_file(q() / "front_run" / "feedback.json").value_or("")).value_or(Record()),
                Record::parse(row.feedback_file));
    }
  }
  {
    SCOPED_TRACE("a head never finished");
    const RawAnswer got = unfinished.get();
    EXPECT_EQ(got.status, 408);
    EXPECT_EQ(got.body, (Record{{"error", "request timeout"}}));
  }
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  {
    SCOPED_TRACE("a full ready queue");
    // The loop is held: the answering threads wait on it and the complete requests behind them
    // fill the ready queue; the front refuses the next ones at once, and every request it took
    // is answered once the loop goes on.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    core::post_to_loop([released] { released.wait(); });
    const std::string queue_ask = "GET /api/queue HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < 600; ++i) {
      crowd.push_back(std::make_unique<RawConnection>(port()));
      ASSERT_TRUE(crowd.back()->open() && crowd.back()->send(queue_ask));
    }
    const RawAnswer last = answer_of(crowd.back()->rest());
    release.set_value();
    EXPECT_EQ(last.status, 503);
    EXPECT_EQ(last.body, (Record{{"error", "the worker is busy; try again"}}));
    int answered = 0;
    crowd.pop_back();
    for (auto& c : crowd) {
      const RawAnswer a = answer_of(c->rest());
      if (a.status == 200) {
        ++answered;
      } else {
        EXPECT_EQ(a.body, last.body);
      }
    }
    EXPECT_GT(answered, 0);
  }
  {
    SCOPED_TRACE("no descriptor left");
    // A connection held idle, then the process's descriptor table full: the front closes the
    // oldest held connection to take the new one, and answers it.
    const std::string missing = "GET /api/none HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    RawConnection idle(port());
    ASSERT_TRUE(idle.open());
    {
      RawConnection after(port());  // answered: the front has taken `idle`, accepted before it
      ASSERT_TRUE(after.open() && after.send(missing));
      ASSERT_EQ(answer_of(after.rest()).status, 404);
    }
    std::vector<int> filler;
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      filler.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());  // room for the client's socket alone
    filler.pop_back();
    RawAnswer got;
    {
      RawConnection c(port());
      if (c.open() && c.send(missing)) got = answer_of(c.rest());
    }
    EXPECT_EQ(idle.rest(), "");  // closed by the front
    for (int fd : filler) ::close(fd);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, (Record{{"error", "not found"}}));
  }
  RawConnection next(port());
  ASSERT_TRUE(next.open() && next.send(health));
  EXPECT_EQ(answer_of(next.rest()).status, 200);
}

// Whether the server on `port` has read every byte its clients sent: no connection of this
// machine to it has bytes unsent on the client's side or unread on the server's.
bool all_read_by(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the titles
  while (std::getline(tcp, line)) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &local_ip, &local_port, &remote_ip, &remote_port,
                    &state, &tx, &rx) != 7)
      continue;
    if (state != 1) continue;  // established only
    if (local_port == static_cast<unsigned>(port) && rx != 0) return false;
    if (remote_port == static_cast<unsigned>(port) && tx != 0) return false;
  }
  return true;
}

// The front's byte cap counts exactly the bytes it holds: requests with an Expect header (which
// the front answers and takes out of the head) leave nothing counted behind them, whether a
// thousand carry a long one or a crowd of large bodies sent as a client library sends them
// fills the cap to within one health check, twice over.
TEST_F(LocalApiTest, NoRunOfRequestsMovesTheFrontsByteCap) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  {
    SCOPED_TRACE("a thousand long Expect lines");
    const std::string ask = "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\nExpect: 100-continue" +
                            std::string(60'000, ' ') + "\r\n\r\n";
    for (int i = 0; i < 1'200; ++i) {
      RawConnection c(port());
      ASSERT_TRUE(c.open() && c.send(ask));
      ASSERT_EQ(answer_of(c.rest()).status, 200) << "request " << i;
    }
    RawConnection c(port());
    ASSERT_TRUE(c.open() && c.send(health));
    const RawAnswer got = answer_of(c.rest());
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body["status"], "ok");
  }
  {
    SCOPED_TRACE("bodies near the cap");
    // Held requests announce their bodies with 100-continue, as a client library does for large
    // ones, and send all but the last byte; together they leave room for exactly one health
    // check (padded to hold their last bytes too), and a request one byte longer is refused.
    // Twice: the first crowd leaves nothing counted behind it.
    const std::string pad = "\r\nX-Pad: " + std::string(200, 'p');
    const std::string check = "GET /api/health HTTP/1.1\r\nHost: " + host() + pad + "\r\n\r\n";
    const std::string over = "GET /api/health? HTTP/1.1\r\nHost: " + host() + pad + "\r\n\r\n";
    ASSERT_EQ(over.size(), check.size() + 1);
    auto ask_of = [&](size_t length) {
      return "POST /api/runs/near_cap/feedback HTTP/1.1\r\nHost: " + host() +
             "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
             "\r\n\r\n";
    };
    auto body_of = [](size_t length) {
      const std::string message = R"({"phase": 2, "message": ")";
      return message + std::string(length - message.size() - 2, 'm') + "\"}";
    };
    const size_t ask_size = ask_of(999'999).size();  // every length below has six digits
    const size_t target = http::kFrontMaxBuffered - check.size();
    const size_t crowd = (target + ask_size + 999'997) / (ask_size + 999'998);
    ASSERT_LT(crowd, 200u);  // their last bytes fit in the padding
    std::vector<size_t> lengths;  // each held request holds all of its head and of its body but one byte
    for (size_t i = 0; i < crowd; ++i) lengths.push_back(target / crowd + (i < target % crowd ? 1 : 0) - ask_size + 1);
    for (size_t l : lengths) ASSERT_TRUE(l >= 100'000 && l <= 999'999) << l;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<std::unique_ptr<RawConnection>> held;
      for (size_t l : lengths) {
        held.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(held.back()->open() && held.back()->send(ask_of(l)));
        ASSERT_EQ(held.back()->head(), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(held.back()->send(body_of(l).substr(0, l - 1)));
      }
      ASSERT_TRUE(testkit::wait_until([&] { return all_read_by(port()); }, 20s));
      {
        RawConnection h(port());
        ASSERT_TRUE(h.open() && h.send(check));
        const RawAnswer got = answer_of(h.rest());
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body["status"], "ok");
      }
      {
        RawConnection c(port());
        ASSERT_TRUE(c.open() && c.send(over));
        const RawAnswer got = answer_of(c.rest());
        EXPECT_EQ(got.status, 503);
        EXPECT_EQ(got.body, (Record{{"error", "service unavailable"}}));
      }
      for (auto& c : held) ASSERT_TRUE(c->send("}"));
      for (auto& c : held) {
        const RawAnswer got = answer_of(c->rest());
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body, (Record{{"error", "not found"}}));
      }
    }
  }
}

// Sixteen clients ask for a large audio file and never read it: the health check is answered
// within its bound all the while, each of them loses its connection after the front's write
// bound, and the answering threads they held answer again.
TEST_F(LocalApiTest, AClientThatDoesNotReadHoldsNoThreadPastTheWriteBound) {
  const size_t size = 6u << 20;  // more than the kernel buffers of one connection hold
  {
    std::string audio(size, '\0');
    for (size_t i = 0; i < size; ++i) audio[i] = static_cast<char>('a' + i % 26);
    write(folder("big_run") / "podcasts" / "talk.mp3", audio);
  }
  const std::string ask = "GET /api/runs/big_run/audio/talk.mp3 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::vector<int> readers;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    const int small = 4096;  // a small window: the answer stays in the server's hands
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  }
  // The answers have begun: each reader's window holds the first bytes of its file.
  for (int fd : readers) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  }
  for (int i = 0; i < 3; ++i) {
    core::HttpRequest req;
    req.url = base() + "/api/health";
    req.timeout = std::chrono::milliseconds(1000);
    const auto res = core::http_request(req);
    ASSERT_TRUE(res.response) << res.error;
    EXPECT_EQ(res.response->status, 200);
    EXPECT_EQ(core::parse_record(res.response->body).value_or(Record())["status"], "ok");
  }
  // Past the write bound every reader's connection is reset, with what it had not taken.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int fd : readers) {
    pollfd p{fd, POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR | POLLRDHUP), 0);
    size_t got = 0;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_LT(got, size);
    ::close(fd);
  }
  // Every answering thread is free: as many requests of the other routes as readers, at once.
  std::vector<std::future<long>> next;
  for (int i = 0; i < 16; ++i)
    next.push_back(std::async(std::launch::async, [this] { return call("GET", "/api/runs/big_run").status; }));
  for (auto& f : next) EXPECT_EQ(f.get(), 200);
}

TEST_F(LocalApiTest, RunDetailStateDocumentsAndAudio) {
  struct State {
    std::vector<std::string> files;  // name=content
    std::string state;
  };
  const std::vector<State> states = {
      {{".stop=stop", ".pause=pause"}, "stopped"},
      {{".pause=pause", R"(delivery.json={"status": "completed"})"}, "paused"},
      {{R"(delivery.json={"status": "completed"})"}, "completed"},
      {{R"(delivery.json={"status": "errored"})"}, "running"},
      {{"delivery.json={}"}, "running"},
      {{}, "running"},
  };
  int n = 0;
  for (const State& s : states) {
    const std::string id = "state_" + std::to_string(n++);
    SCOPED_TRACE(id + " " + s.state);
    folder(id);
    for (const auto& f : s.files) write(q() / id / f.substr(0, f.find('=')), f.substr(f.find('=') + 1));
    const auto a = call("GET", "/api/runs/" + id);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["pipeline_state"], s.state);
    EXPECT_TRUE(a.body["meta"].is_null());
    EXPECT_TRUE(a.body["checkpoint"].is_null());
  }
  EXPECT_TRUE(call("GET", "/api/runs/state_5").body["delivery"].is_null());
  write(q() / "full" / "meta.json", R"({"id": "full"})");
  write(q() / "full" / "checkpoint.json", R"({"last_completed_phase": 2, "topic": "T"})");
  write(q() / "full" / "delivery.json", R"({"status": "ongoing"})");
  EXPECT_EQ(call("GET", "/api/runs/full").body,
            (Record{{"meta", {{"id", "full"}}},
                    {"checkpoint", {{"last_completed_phase", 2}, {"topic", "T"}}},
                    {"delivery", {{"status", "ongoing"}}},
                    {"pipeline_state", "running"}}));
  // A half-written file fails the one request; the next one is served.
  write(q() / "torn" / "delivery.json", R"({"status": )");
  const auto torn = call("GET", "/api/runs/torn");
  EXPECT_EQ(torn.status, 500);
  EXPECT_TRUE(torn.body.contains("error"));
  EXPECT_EQ(call("GET", "/api/runs/full").status, 200);

  // Documents: from `documents/`, else from the folder itself; size in characters.
  const std::string e_acute = "\xc3\xa9";
  write(q() / "docs" / "brief.md", "brief at the top");
  write(q() / "docs" / "documents" / "chatgpt.md", std::string(513, 'a'));
  std::string wide;
  for (int i = 0; i < 1536; ++i) wide += e_acute;  // 3,072 bytes, 1,536 characters
  write(q() / "docs" / "documents" / "gemini.md", wide);
  write(q() / "docs" / "documents" / "claude.md", "bad \xff byte");
  EXPECT_EQ(call("GET", "/api/runs/docs/documents/brief").body,
            (Record{{"type", "brief"}, {"name", "brief.md"}, {"size", "0 KB"}, {"content", "brief at the top"}}));
  EXPECT_EQ(call("GET", "/api/runs/docs/documents/chatgpt").body["size"], "1 KB");
  EXPECT_EQ(call("GET", "/api/runs/docs/documents/gemini").body["size"], "2 KB");
  EXPECT_EQ(call("GET", "/api/runs/docs/documents/claude").status, 500);
  EXPECT_EQ(call("GET", "/api/runs/nowhere/documents/brief").body, (Record{{"error", "not found"}}));
  struct Size {
    size_t chars;
    const char* text;
  };
  for (const Size& s : std::vector<Size>{{0, "0 KB"}, {512, "0 KB"}, {513, "1 KB"}, {1024, "1 KB"},
                                         {1536, "2 KB"}, {2560, "2 KB"}, {3584, "4 KB"}})
    EXPECT_EQ(api::document_size(s.chars), s.text) << s.chars;

  // Audio: the media type by the lower-cased suffix, the file's own bytes and name.
  write(q() / "docs" / "podcasts" / "Overview.M4A", "m4a");
  write(q() / "docs" / "podcasts" / "talk.ogg", "ogg");
  const auto m4a = call("GET", "/api/runs/docs/audio/Overview.M4A");
  EXPECT_EQ(m4a.header("Content-Type"), "audio/mp4");
  EXPECT_EQ(m4a.header("Content-Disposition"), "attachment; filename=\"Overview.M4A\"");
  EXPECT_EQ(call("GET", "/api/runs/docs/audio/talk.ogg").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(call("GET", "/api/runs/docs/audio/sub%2Ftalk.ogg").raw, "ogg");
  struct Media {
    const char* name;
    const char* type;
  };
  for (const Media& m : std::vector<Media>{{"a.m4a", "audio/mp4"}, {"a.MP3", "audio/mpeg"}, {"a.wav", "audio/wav"},
                                           {"a.webm", "audio/webm"}, {"a.ogg", "application/octet-stream"},
                                           {"noext", "application/octet-stream"}})
    EXPECT_EQ(api::audio_media_type(m.name), m.type) << m.name;
}


// What the recording run saw: it takes the place of the research run in the real job worker,
// makes its folder, says it is in phase 1 and holds until the run control's stop.
struct RunProbe {
  std::mutex mu;
  std::string run_id;
  std::atomic<bool> started{false}, ended{false};
};

asio::awaitable<void> recording_run(run::RunParams p, RunProbe* probe) {
  {
    std::lock_guard lock(probe->mu);
    probe->run_id = p.run_id.value_or("");
  }
  fs::create_directories(core::_queues_dir() / p.run_id.value_or("unnamed"));
  control::_runtime.phase = 1;
  probe->started = true;
  co_await control::_controls.stop_event.wait();
  probe->ended = true;
}

// The run's live browser, counting its closes.
struct CountingBrowser : control::RunBrowser {
  asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
  bool context_set() const override { return true; }
  asio::awaitable<void> start() override { co_return; }
  asio::awaitable<std::shared_ptr<cdp::Page>> new_tab(std::string) override { co_return nullptr; }
  std::atomic<int> closes{0};
};

TEST_F(LocalApiTest, CommandsReachTheRunInFlightOnlyThroughItsOwnFolder) {
  clock_.emplace(100);  // the job worker's 10 s watchdog tick notices the run's end
  RunProbe probe;
  set_run_slot([&probe](run::RunParams p) { return recording_run(std::move(p), &probe); });
  std::vector<double> delays;
  std::vector<bool> after_runs;
  control::set_server_exit_hook([this, &delays, &after_runs](const std::string& source,
                                                             const control::ServerExitOptions& o) {
    std::lock_guard lock(mu_);
    exits_.push_back(source);
    delays.push_back(o.delay_sec);
    after_runs.push_back(o.after_run);
  });
  auto handles = setup_job_worker(core::loop().get_executor());
  worker_ = handles.task;
  queue_ = handles.queue;

  const auto started = json("POST", "/api/runs", {{"topic", "Live topic"}});
  ASSERT_EQ(started.status, 200) << started.raw;
  const std::string live = started.body["id"];
  ASSERT_TRUE(testkit::wait_until([&] { return probe.started.load(); }));
  EXPECT_EQ(probe.run_id, live);
  EXPECT_TRUE(has_members(call("GET", "/api/health").body, {{"running", true}, {"pending", 0}}));

  // Another folder gets its sentinels and files; the run goes on, nothing reaches it.
  folder("other_run");
  EXPECT_EQ(call("POST", "/api/runs/other_run/stop").status, 200);
  EXPECT_EQ(call("POST", "/api/runs/other_run/pause").status, 200);
  EXPECT_EQ(json("PATCH", "/api/runs/other_run/config", {{"videoEnabled", false}}).status, 200);
  EXPECT_EQ(json("POST", "/api/runs/other_run/add_context", {{"text", "for nobody"}}).body,
            (Record{{"error", "run is not in flight"}}));
  EXPECT_TRUE(fs::exists(q() / "other_run" / ".stop"));
  EXPECT_TRUE(fs::exists(q() / "other_run" / ".pause"));
  EXPECT_EQ(core::parse_record(core::read_file(q() / "other_run" / "config.json").value_or("")),
            (Record{{"videoEnabled", false}}));
  EXPECT_FALSE(control::_controls.stop_event.is_set());
  EXPECT_FALSE(control::_controls.pause_event.is_set());
  EXPECT_TRUE(on_loop([] { return control::_controls._config_updates.empty(); }));
  EXPECT_EQ(on_loop([] { return control::_controls.peek_extra_context(); }), "");
  EXPECT_TRUE(exits().empty());
  EXPECT_FALSE(probe.ended);

  // The run's own folder: context while in phase 1, refused from phase 2.
  EXPECT_EQ(json("POST", "/api/runs/" + live + "/add_context", {{"text", "twelve chars"}}).body,
            (Record{{"status", "context_added"}, {"chars", 12}}));
  EXPECT_EQ(on_loop([] { return control::_controls.peek_extra_context(); }), "twelve chars");
  EXPECT_TRUE(logged("[INFO] Context added (12 chars) — will be injected at next phase boundary"));
  control::_runtime.phase = 2;
  const auto late = json("POST", "/api/runs/" + live + "/add_context", {{"text", "too late"}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, (Record{{"error", "context rejected — phase 2 does not accept input"}}));
  EXPECT_TRUE(logged("[WARN] REST add_context REJECTED (phase=2 — input disabled from Phase 2 onward)"));
  EXPECT_EQ(json("PATCH", "/api/runs/" + live + "/config", {{"emailEnabled", true}}).status, 200);
  EXPECT_EQ(on_loop([] { return control::_controls.pop_config_updates(); }), (Record{{"emailEnabled", true}}));

  // Neither a resume nor a deletion of the folder in flight.
  EXPECT_EQ(call("POST", "/api/runs/" + live + "/resume").body, (Record{{"error", "run is already running or queued"}}));
  EXPECT_EQ(call("DELETE", "/api/runs/" + live).body, (Record{{"error", "run is running or queued"}}));
  EXPECT_TRUE(fs::is_directory(q() / live));

  EXPECT_EQ(call("POST", "/api/runs/" + live + "/pause").status, 200);
  EXPECT_TRUE(control::_controls.pause_event.is_set());
  // The stop in phase 2 takes the web app's road: the browser stays for the poll's last read of
  // each agent's partial text, and the exit waits for the run's end.
  auto browser = std::make_shared<CountingBrowser>();
  control::_active_browser_ref.store(browser);
  EXPECT_EQ(call("POST", "/api/runs/" + live + "/stop").body, (Record{{"status", "stop_requested"}, {"id", live}}));
  EXPECT_TRUE(testkit::wait_until([&] { return probe.ended.load(); }));
  EXPECT_EQ(exits(), (std::vector<std::string>{"http-endpoint"}));
  EXPECT_EQ(delays, (std::vector<double>{3.0}));
  EXPECT_EQ(after_runs, (std::vector<bool>{true}));
  EXPECT_EQ(browser->closes.load(), 0);
  control::_active_browser_ref.store(nullptr);
  EXPECT_EQ(core::read_file(q() / live / ".stop"), "stop");
  // A live run's `.pause` is its own controls' to remove.
  EXPECT_TRUE(fs::exists(q() / live / ".pause"));
  EXPECT_TRUE(testkit::wait_until([&] { return call("GET", "/api/health").body["running"] == false; }));
}

TEST_F(LocalApiTest, StartMakesTheRunIdAndTellsItsPlaceInLine) {
  const std::string id = "AI_chips_2025_outlook_20250314_093005";
  const Record body{{"topic", "  AI chips: 2025 outlook  "}, {"briefText", "   "}, {"email", "e@x.test"}, {"uid", "u1"}};
  EXPECT_EQ(json("POST", "/api/runs", body).body,
            (Record{{"status", "running"}, {"topic", "AI chips: 2025 outlook"}, {"queue_position", 1}, {"id", id}}));
  // The same topic in the same second, and a folder already named like the third.
  EXPECT_EQ(json("POST", "/api/runs", body).body,
            (Record{{"status", "queued (position 2)"}, {"topic", "AI chips: 2025 outlook"}, {"queue_position", 2},
                    {"id", id + "_2"}}));
  folder(id + "_3");
  EXPECT_EQ(json("POST", "/api/runs", body).body["id"], id + "_4");
  const auto jobs = queue_->snapshot();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].dump(), Record({{"topic", "AI chips: 2025 outlook"}, {"email", "e@x.test"}, {"config", Record::object()},
                                    {"run_id", id}, {"uid", "u1"}, {"brief_text", ""}, {"folder_made", true}})
                                .dump());
  // Each start's folder is made as its name is picked: a run at the terminal cannot take it.
  for (const std::string& name : {id, id + "_2", id + "_4"}) EXPECT_TRUE(fs::is_directory(q() / name)) << name;
  const auto snap = core::parse_record(core::read_file(q() / "_pending_queue.json").value_or(""));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ((*snap)["pending"].size(), 3u);

  // A run in flight: even the first waiting job is queued behind it.
  drain();
  core::_QUEUE_STATE.set("running", true);
  const Record with_config{{"topic", "Grid"}, {"briefText", " Read this. "},
                           {"config", {{"agents", {{"gemini", true}}}, {"videoEnabled", false}}}};
  EXPECT_EQ(json("POST", "/api/runs", with_config).body["status"], "queued (position 1)");
  const Record job = queue_->snapshot().at(0);
  EXPECT_EQ(job["brief_text"], "Read this.");
  EXPECT_EQ(job["config"], with_config["config"]);
  EXPECT_EQ(json("POST", "/api/runs", {{"topic", "Grid"}, {"config", "fast"}}).body,
            (Record{{"error", "config must be an object"}}));
  EXPECT_EQ(json("POST", "/api/runs", {{"topic", 42}}).body, (Record{{"error", "topic is required"}}));
}

TEST_F(LocalApiTest, ResumeRollsBackToTheEarliestPhaseWithFeedback) {
  const std::vector<std::string> all = {"documents/brief.md", "documents/chatgpt.md", "documents/consolidated.md",
                                        "documents/notes.txt", "links.json", "podcasts/audio_overview.m4a",
                                        "podcasts/audio_overview.mp3", "phase2_complete.marker",
                                        "delivered_context.txt"};
  struct Row {
    std::string name;
    std::optional<std::string> feedback;
    bool checkpoint;
    std::optional<int> last_completed;  // none: the checkpoint is left as it was
    std::vector<std::string> gone;
    std::optional<std::string> owner = std::nullopt;  // owner.json, as a served run leaves it
  };
  const std::vector<Row> rows = {
      // A new brief: what phase 2 had added to the old one is held for phase 2 again.
      {"e1", R"({"2": "b", "1": "a"})", true, 0,
       {"documents/brief.md", "documents/chatgpt.md", "documents/consolidated.md", "links.json",
        "podcasts/audio_overview.m4a", "podcasts/audio_overview.mp3", "phase2_complete.marker",
        "delivered_context.txt"}},
      {"e2", R"({"2": "b"})", true, 1,
       {"documents/chatgpt.md", "documents/consolidated.md", "links.json", "podcasts/audio_overview.m4a",
        "podcasts/audio_overview.mp3", "phase2_complete.marker"}},
      {"e3", R"({"3": "c"})", true, 2, {"links.json", "podcasts/audio_overview.m4a", "podcasts/audio_overview.mp3"}},
      {"e5", R"({"5": "e"})", true, 4, {}},
      {"none", R"({})", true, std::nullopt, {}},
      {"no_file", std::nullopt, true, std::nullopt, {}},
      {"no_checkpoint", R"({"1": "a"})", false, std::nullopt, {}},
      // A served run's folder: its job is bound to its research, as the recovery at start-up
      // resumes one (no store here: the route takes the research as it finds it).
      {"served", R"({"3": "c"})", true, 2, {"links.json", "podcasts/audio_overview.m4a", "podcasts/audio_overview.mp3"},
       R"({"uid": "owner-1", "researchId": "res-7"})"},
      {"owner_without_research", std::nullopt, true, std::nullopt, {}, R"({"uid": "owner-1"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = folder(row.name);
    for (const auto& f : all) write(dir / f, "content of " + f);
    const std::string cp_text = R"({"last_completed_phase": 3, "topic": "Topic", "extra": "kept"})";
    if (row.checkpoint) write(dir / "checkpoint.json", cp_text);
    if (row.feedback) write(dir / "feedback.json", *row.feedback);
    if (row.owner) write(dir / "owner.json", *row.owner);
    EXPECT_EQ(call("POST", "/api/runs/" + row.name + "/resume").body,
              (Record{{"status", "queued_resume"}, {"id", row.name}, {"queue_position", 1}}));
    for (const auto& f : all) {
      const bool gone = std::find(row.gone.begin(), row.gone.end(), f) != row.gone.end();
      EXPECT_EQ(fs::exists(dir / f), !gone) << f;
    }
    if (row.checkpoint) {
      const Record cp = core::parse_record(core::read_file(dir / "checkpoint.json").value_or("")).value_or(Record());
      EXPECT_EQ(cp["last_completed_phase"], row.last_completed.value_or(3));
      EXPECT_EQ(cp["extra"], "kept");
    } else {
      EXPECT_FALSE(fs::exists(dir / "checkpoint.json"));
    }
    if (row.feedback) {
      EXPECT_EQ(core::read_file(dir / "feedback.json"), *row.feedback);
    }
    EXPECT_EQ(core::read_file(dir / "held_context.txt"),
              row.name == "e1" ? std::optional<std::string>("content of delivered_context.txt") : std::nullopt);
    const auto jobs = drain();
    ASSERT_EQ(jobs.size(), 1u);
    const std::string topic = row.checkpoint ? "Topic" : "";
    if (row.name == "served") {
      EXPECT_EQ(jobs[0].dump(), Record({{"topic", topic}, {"email", ""}, {"config", Record::object()},
                                        {"run_id", row.name}, {"resume_dir", dir.string()}, {"uid", "owner-1"},
                                        {"research_id", "res-7"}})
                                    .dump());
    } else {
      EXPECT_EQ(jobs[0].dump(), Record({{"topic", topic}, {"email", ""}, {"resume_dir", dir.string()}}).dump());
    }
  }
}

TEST_F(LocalApiTest, ResumeClearsThePauseMergesConfigAndRefusesARunInLine) {
  const fs::path paused = folder("paused");
  write(paused / ".pause", "pause");
  write(paused / "delivery.json", R"({"status": "paused", "n": 1})");
  write(paused / "meta.json", R"({"id": "m", "status": "paused"})");
  write(paused / "config.json", R"({"agents": {"claude": true}, "videoEnabled": true})");
  EXPECT_EQ(json("POST", "/api/runs/paused/resume", {{"config", {{"videoEnabled", false}}}, {"email", "me@x.test"}})
                .status,
            200);
  auto file = [](const fs::path& p) { return core::parse_record(core::read_file(p).value_or("")).value_or(Record()); };
  EXPECT_FALSE(fs::exists(paused / ".pause"));
  EXPECT_EQ(file(paused / "delivery.json"), (Record{{"status", "ongoing"}, {"n", 1}}));
  EXPECT_EQ(file(paused / "meta.json"), (Record{{"id", "m"}, {"status", "ongoing"}}));
  EXPECT_EQ(file(paused / "config.json"), (Record{{"agents", {{"claude", true}}}, {"videoEnabled", false}}));
  EXPECT_EQ(queue_->snapshot().at(0)["email"], "me@x.test");

  const fs::path kept = folder("kept");
  write(kept / "delivery.json", R"({"status": "stopped"})");
  EXPECT_EQ(json("POST", "/api/runs/kept/resume", {{"config", Record::object()}}).body["queue_position"], 2);
  EXPECT_EQ(core::read_file(kept / "delivery.json"), R"({"status": "stopped"})");
  EXPECT_FALSE(fs::exists(kept / "config.json"));

  // Refused, and nothing changes: a stopped folder, one already queued, running or at the gate.
  write(q() / "both" / ".stop", "stop");
  write(q() / "both" / ".pause", "pause");
  folder("busy");
  folder("gated");
  core::_QUEUE_STATE.set("current_job", Record{{"topic", "t"}, {"run_id", "busy"}});
  core::_QUEUE_STATE.set("gate_pending_job", Record{{"topic", "t"}, {"resume_dir", (q() / "gated").string()}});
  // A folder another run works in (the terminal's, as its lock says).
  folder("held");
  const auto held = run::FolderLock::take(q() / "held", "the run at the terminal in worker slot 1 (process 1)");
  ASSERT_TRUE(held);
  struct Row {
    std::string id;
    long status;
  };
  for (const Row& row :
       std::vector<Row>{{"both", 409}, {"paused", 409}, {"busy", 409}, {"gated", 409}, {"held", 409}}) {
    SCOPED_TRACE(row.id);
    const auto before = tree_of(q());
    EXPECT_EQ(call("POST", "/api/runs/" + row.id + "/resume").status, row.status);
    EXPECT_EQ(call("DELETE", "/api/runs/" + row.id).status, row.id == "both" ? 200 : 409);
    if (row.id != "both") {
      EXPECT_EQ(tree_of(q()), before);
    }
  }
  EXPECT_EQ(call("DELETE", "/api/runs/held").body,
            (Record{{"error", "run is running: its folder is in use by the run at the terminal in worker slot 1 (process 1)"}}));
  EXPECT_EQ(queue_->qsize(), 2u);

  // A feedback key that is no whole number fails the resume; no job is queued.
  const fs::path bad = folder("bad_key");
  write(bad / "checkpoint.json", R"({"last_completed_phase": 2})");
  write(bad / "feedback.json", R"({"x": "m"})");
  EXPECT_EQ(call("POST", "/api/runs/bad_key/resume").status, 500);
  EXPECT_EQ(queue_->qsize(), 2u);
}

TEST_F(LocalApiTest, FeedbackIsKeptPerPhaseAndConfigMergesAtTheTop) {
  const fs::path dir = folder("fb");
  auto feedback = [&] { return core::read_file(dir / "feedback.json").value_or(""); };
  EXPECT_EQ(json("POST", "/api/runs/fb/feedback", {{"phase", 1}, {"message", "Brief is too narrow, include biotech"}}).body,
            (Record{{"status", "feedback_saved"}, {"phase", "1"}, {"will_redo_from", "1"}}));
  EXPECT_EQ(feedback(), "{\n  \"1\": \"Brief is too narrow, include biotech\"\n}");
  EXPECT_EQ(core::read_file(dir / ".pause"), "pause");
  EXPECT_EQ(json("POST", "/api/runs/fb/feedback", {{"phase", "2"}, {"message", "second"}}).status, 200);
  EXPECT_EQ(json("POST", "/api/runs/fb/feedback", {{"phase", "1"}, {"message", "   "}}).status, 200);
  EXPECT_EQ(core::parse_record(feedback()), (Record{{"1", "   "}, {"2", "second"}}));
  EXPECT_EQ(json("POST", "/api/runs/fb/feedback", {{"phase", 3}, {"message", ""}}).status, 400);
  EXPECT_EQ(core::parse_record(feedback()), (Record{{"1", "   "}, {"2", "second"}}));
  EXPECT_FALSE(control::_controls.pause_event.is_set());  // no run in flight

  // Feedback on a stopped folder is saved; its resume is refused all the same.
  write(q() / "ended" / ".stop", "stop");
  EXPECT_EQ(json("POST", "/api/runs/ended/feedback", {{"phase", 2}, {"message", "m"}}).status, 200);
  EXPECT_TRUE(fs::exists(q() / "ended" / ".pause"));
  EXPECT_EQ(call("POST", "/api/runs/ended/resume").status, 409);

  const fs::path cfg = folder("cfg");
  write(cfg / "config.json", R"({"agents": {"chatgpt": true, "claude": true}, "videoEnabled": true})");
  struct Row {
    Record patch;
    Record config;
  };
  const std::vector<Row> rows = {
      {Record::object(), {{"agents", {{"chatgpt", true}, {"claude", true}}}, {"videoEnabled", true}}},
      {{{"videoEnabled", false}}, {{"agents", {{"chatgpt", true}, {"claude", true}}}, {"videoEnabled", false}}},
      {{{"agents", {{"claude", false}}}}, {{"agents", {{"claude", false}}}, {"videoEnabled", false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.patch.dump());
    EXPECT_EQ(json("PATCH", "/api/runs/cfg/config", row.patch).body,
              (Record{{"status", "config_updated"}, {"id", "cfg"}, {"config", row.config}}));
    EXPECT_EQ(core::parse_record(core::read_file(cfg / "config.json").value_or("")), row.config);
  }
  write(q() / "cfg_bad" / "config.json", "not json");
  EXPECT_EQ(json("PATCH", "/api/runs/cfg_bad/config", {{"a", 1}}).status, 200);
  EXPECT_EQ(core::read_file(q() / "cfg_bad" / "config.json"), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace zv::serve
