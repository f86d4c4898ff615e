// Served workers as processes on one emulator: each its own WORKER_ID, listener, job worker and
// recording run, all sharing the test's HOME and the `queues` folder beside the programs.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/research_doc.hpp"
#include "core/claims.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "core/record_fields.hpp"
#include "serve/pending_snapshot.hpp"
#include "testkit/emulators.hpp"
#include "testkit/ports.hpp"
#include "testkit/records.hpp"
#include "testkit/run_final.hpp"
#include "testkit/testkit.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WorkersTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    clean_queues();
  }
  void TearDown() override {
    for (auto& [w, c] : workers_) {
      c.kill();
      c.wait();
    }
    workers_.clear();
    clean_queues();
    cloud::test::DeviceCloudTest::TearDown();
  }
  static void clean_queues() {
    std::error_code ec;
    for (long long w : {1, 2, 3}) {
      core::_delete_worker_lock(w);
      fs::remove(pending_queue_path_for(w), ec);
      fs::remove(fs::path(pending_queue_path_for(w)).replace_extension(".json.tmp"), ec);
    }
  }
  void connect(int worker_count) {
    pair_device_user("dev-1");
    configure_device("dev-1");
    core::save_worker_count(worker_count);
    admin().document("devices/dev-1").set({{"status", "active"}, {"workerCount", worker_count}});
  }
  // The tests on a Firestore emulator of their own read and write it instead of the shared one.
  void use_store(const std::string& host) {
    admin_ = std::make_unique<firebase::FirestoreClient>(
        firebase::FirestoreOptions{.project = project_, .emulator_host = host});
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  fs::path out_of(int w) const { return home() / ("worker-" + std::to_string(w) + ".out"); }
  std::string output(int w) const { return core::read_file(out_of(w)).value_or(""); }
  // Starts worker `w` and waits until its listener is up.
  void start(int w, long long hold_ms, long long claim_hold_ms = 0, bool stop_exit = false,
             const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& env = {}) {
    fs::remove(out_of(w));
    core::ProcOptions opts;
    opts.out = core::Stdio::File;
    opts.out_path = out_of(w).string();
    opts.err = core::Stdio::File;
    opts.err_path = out_of(w).string();
    opts.env_set = env;
    opts.env_set.emplace("ZV_TEST_PROGRAM_DIR", core::_program_dir().string());  // the test's queues
    std::vector<std::string> argv{ZV_TEST_SERVE_WORKER, std::to_string(w), std::to_string(hold_ms)};
    if (claim_hold_ms) argv.push_back(std::to_string(claim_hold_ms));
    if (stop_exit) argv.push_back("--stop-exit");
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    auto child = core::Child::start(argv, opts, &error);
    ASSERT_TRUE(child) << error;
    workers_.insert_or_assign(w, std::move(*child));
    ASSERT_TRUE(testkit::wait_until([&] { return output(w).find("READY") != std::string::npos; }, 30s, 20ms))
        << output(w);
  }
  // A start request and its research document, as the web app writes them.
  void request(firebase::WriteBatch& batch, const std::string& rid, std::int64_t ts) {
    batch.set(admin().document(cloud::research_doc_path("owner-1", rid)), {{"status", "queued"}, {"topic", "T " + rid}});
    batch.set(admin().document("devices/dev-1/queue/q-" + rid),
              {{"action", "start"}, {"uid", "owner-1"}, {"researchId", rid}, {"topic", "T " + rid},
               {"submittedBy", "owner-1"}, {"timestamp", ts}});
  }
  // Recorded runs by research id.
  std::map<std::string, std::vector<Record>> runs() {
    std::map<std::string, std::vector<Record>> out;
    for (const auto& d : admin().collection("devices/dev-1/test_runs").get())
      out[core::text_at(d.data(), "researchId")].push_back(d.data());
    return out;
  }
  std::map<std::string, Record> queue_docs() {
    std::map<std::string, Record> out;
    for (const auto& d : admin().collection("devices/dev-1/queue").get()) out[d.id()] = d.data();
    return out;
  }
  // The local API's health answer of a worker serving on `port` (empty when none answers).
  static Record health(int port) {
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    auto res = core::http_request(req);
    Record r = res.response ? core::parse_record(res.response->body).value_or(Record()) : Record();
    return r.is_object() ? r : Record::object();
  }
  // The waits of worker `w`'s reconnect back-off lines so far ("5", "10", ...).
  std::vector<std::string> backoff(int w) const {
    static const std::string kLine = "[reconnect] Firestore still unreachable — retrying init in ";
    std::vector<std::string> out;
    const std::string text = output(w);
    for (size_t at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
      const size_t from = at + kLine.size();
      out.push_back(text.substr(from, text.find('s', from) - from));
    }
    return out;
  }
  bool workers_idle() {
    Record dev = admin().document("devices/dev-1").get().data();
    return dev.value("busyWorkerIds", Record::array()).empty();
  }

  std::map<int, core::Child> workers_;

 private:
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

TEST_F(WorkersTest, ThreeWorkersShareMoreRequestsThanWorkers) {
  connect(3);
  for (int w : {1, 2, 3}) start(w, 1500);
  const std::int64_t now = core::epoch_now_ms();
  std::vector<std::string> rids;
  auto batch = admin().batch();
  for (int i = 0; i < 6; ++i) {
    rids.push_back("race" + std::to_string(i));
    request(batch, rids.back(), now + i);
  }
  batch.commit();
  // Settled: every request has run (its queue document gone) or waits unclaimed with its place
  // in line written by a deferral, and no worker is busy.
  auto settled = [&] {
    auto r = runs();
    auto q = queue_docs();
    for (const auto& rid : rids) {
      auto it = q.find("q-" + rid);
      if (it == q.end()) {
        if (!r.count(rid)) return false;
        continue;
      }
      if (core::truthy(it->second.value("assignedWorker", Record()))) return false;
      if (!admin().document(cloud::research_doc_path("owner-1", rid)).get().data().contains("queueEtaComputedAt"))
        return false;
    }
    return workers_idle();
  };
  ASSERT_TRUE(testkit::wait_until(settled, 60s, 100ms))
      << output(1) << "\n----\n" << output(2) << "\n----\n" << output(3) << "\n----\n" << runs().size() << " runs, "
      << queue_docs().size() << " queued, idle=" << workers_idle();
  auto r = runs();
  auto q = queue_docs();
  int ran = 0;
  for (const auto& rid : rids) {
    SCOPED_TRACE(rid);
    const bool in_queue = q.count("q-" + rid) > 0;
    const std::string status = core::text_at(admin().document(cloud::research_doc_path("owner-1", rid)).get().data(), "status");
    if (r.count(rid)) {
      ++ran;
      EXPECT_EQ(r[rid].size(), 1u);  // never twice
      EXPECT_FALSE(in_queue);
      EXPECT_EQ(status, "ongoing");
    } else {
      // Waiting, not lost, with its place in line.
      EXPECT_TRUE(in_queue);
      EXPECT_EQ(status, "queued");
      Record d = admin().document(cloud::research_doc_path("owner-1", rid)).get().data();
      EXPECT_TRUE(d.contains("queuePosition") && d.contains("queueEtaMs") && d.contains("queueEtaComputedAt")) << d.dump();
    }
  }
  EXPECT_GE(ran, 1);  // the first request finds every worker idle
}

TEST_F(WorkersTest, AWorkerKilledBetweenItsClaimAndTheHandOff) {
  connect(3);
  start(2, 200, 600'000);
  auto batch = admin().batch();
  request(batch, "kill0001", core::epoch_now_ms());
  batch.commit();
  ASSERT_TRUE(testkit::wait_until([&] { return output(2).find("CLAIMED q-kill0001") != std::string::npos; },
                                  testkit::kListenerHears, 20ms))
      << output(2);
  EXPECT_EQ(queue_docs()["q-kill0001"].value("assignedWorker", 0), 2);
  workers_.at(2).kill();
  workers_.at(2).wait();
  start(2, 200);
  ASSERT_TRUE(testkit::wait_until([&] { return runs().count("kill0001") && queue_docs().empty() && workers_idle(); },
                                  testkit::kListenerHears, 50ms))
      << output(2);
  EXPECT_EQ(runs()["kill0001"].size(), 1u);
  EXPECT_NE(output(2).find("stale-skip ZOMBIE"), std::string::npos) << output(2);
}

TEST_F(WorkersTest, AKilledWorkerLeavesItsRunAndItsWaitingJobInItsSnapshot) {
  connect(1);
  start(1, 600'000);
  auto batch = admin().batch();
  request(batch, "snap0001", core::epoch_now_ms());
  batch.commit();
  ASSERT_TRUE(testkit::wait_until([&] { return runs().count("snap0001") > 0; }, testkit::kListenerHears, 20ms)) << output(1);
  batch = admin().batch();
  request(batch, "snap0002", core::epoch_now_ms());
  batch.commit();
  auto pending_rid = [] {
    auto text = core::read_file(pending_queue_path_for(1));
    if (!text) return std::string();
    Record f = Record::parse(*text, nullptr, false);
    if (!f.is_object() || !f["pending"].is_array() || f["pending"].empty()) return std::string();
    return core::text_at(f["pending"][0], "research_id");
  };
  ASSERT_TRUE(testkit::wait_until([&] { return pending_rid() == "snap0002"; }, testkit::kListenerHears, 20ms)) << output(1);
  workers_.at(1).kill();
  workers_.at(1).wait();
  Record f = Record::parse(*core::read_file(pending_queue_path_for(1)));
  EXPECT_EQ(core::text_at(f["current"], "research_id"), "snap0001");
  ASSERT_EQ(f["pending"].size(), 1u);
  EXPECT_EQ(core::text_at(f["pending"][0], "research_id"), "snap0002");
  EXPECT_EQ(core::text_at(f["pending"][0], "uid"), "owner-1");
}

// Two starts of one topic in one second, one for each of two workers: each research runs in a
// folder of its own, which its `backendRunId` names, whichever worker named it first.
TEST_F(WorkersTest, TwoWorkersStartingOneTopicRunInFoldersOfTheirOwn) {
  connect(2);
  // Each run records the folder it was given.
  for (int w : {1, 2}) start(w, 200, 0, false, {"--program-dir", core::_program_dir().string()});
  const std::int64_t now = core::epoch_now_ms();
  auto batch = admin().batch();
  for (const char* rid : {"same0001", "same0002"}) {
    batch.set(admin().document(cloud::research_doc_path("owner-1", rid)), {{"status", "queued"}, {"topic", "One topic"}});
    batch.set(admin().document(std::string("devices/dev-1/queue/q-") + rid),
              {{"action", "start"}, {"uid", "owner-1"}, {"researchId", rid}, {"topic", "One topic"},
               {"submittedBy", "owner-1"}, {"timestamp", now}});
  }
  batch.commit();
  ASSERT_TRUE(testkit::wait_until(
      [&] { return runs().count("same0001") && runs().count("same0002") && queue_docs().empty() && workers_idle(); },
      60s, 50ms))
      << output(1) << "\n----\n" << output(2);
  std::vector<std::string> names;
  for (const char* rid : {"same0001", "same0002"}) {
    SCOPED_TRACE(rid);
    const auto r = runs()[rid];
    ASSERT_EQ(r.size(), 1u);
    const std::string run_id = core::text_at(r[0], "runId");
    EXPECT_EQ(core::text_at(admin().document(cloud::research_doc_path("owner-1", rid)).get().data(), "backendRunId"),
              run_id);
    EXPECT_TRUE(fs::is_directory(core::_queues_dir() / run_id)) << run_id;
    names.push_back(run_id);
  }
  EXPECT_NE(names[0], names[1]) << "two researches ran in one folder";
  for (const auto& name : names) fs::remove_all(core::_queues_dir() / name);
}

TEST_F(WorkersTest, OneOfTwoWorkersTakesAResume) {
  connect(2);
  const fs::path dir = core::_queues_dir() / "run-twores";
  fs::remove_all(dir);
  fs::create_directories(dir);
  core::write_file_atomic(dir / "owner.json", R"({"uid": "owner-1", "researchId": "twores01"})");
  core::write_file_atomic(dir / "config.json", "{\n  \"a\": 0\n}");
  core::write_file_atomic(dir / ".pause", "");
  admin().document(cloud::research_doc_path("owner-1", "twores01")).set({{"status", "paused"}});
  for (int w : {1, 2}) start(w, 200);
  admin().document("devices/dev-1/queue/r-twores").set(
      {{"action", "resume"}, {"uid", "owner-1"}, {"researchId", "twores01"}, {"submittedBy", "owner-1"},
       {"backendRunId", "run-twores"}, {"config", Record{{"a", 1}}}, {"timestamp", core::epoch_now_ms()}});
  ASSERT_TRUE(testkit::wait_until([&] { return runs().count("twores01") && queue_docs().empty() && workers_idle(); },
                                  testkit::kListenerHears, 50ms));
  int took = 0;
  for (int w : {1, 2}) {
    const std::string out = output(w);
    if (out.find("Resume: re-enqueued run-twores for rid=twores01...") != std::string::npos) {
      ++took;
      EXPECT_NE(out.find("Starting queued job"), std::string::npos) << out;
    } else if (out.find("run-twores") != std::string::npos) {
      EXPECT_NE(out.find("resume doc claimed by a sibling worker — skipping run-twores"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(took, 1);
  EXPECT_EQ(runs()["twores01"].size(), 1u);
  EXPECT_EQ(core::read_file(dir / "config.json"), std::string("{\n  \"a\": 1\n}"));
  EXPECT_FALSE(fs::exists(dir / ".pause"));
  fs::remove_all(dir);
}

// A run's Stop ends its worker process for real: the device entries of that worker released
// (worker 1 also the current-run fields), the run's last events in the store, a child and its
// grandchild killed and a protected child left, the duplicate exit ignored, status 0 once the
// delay has passed; a start request that arrives meanwhile stays queued for the next worker.
TEST_F(WorkersTest, AStopEndsTheWorkerProcessAfterItsDelay) {
  struct Case {
    int worker;
    Record other;  // the other worker's entries, which stay
  } cases[] = {
      {1, {{"busyWorkerIds", Record::array({2})}, {"workers", {{"2", {{"runId", "b"}}}}}}},
      {2,
       {{"busyWorkerIds", Record::array({1})},
        {"workers", {{"1", {{"runId", "a"}}}}},
        {"currentRunId", "a"},
        {"currentRunPhase", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("worker " + std::to_string(c.worker));
    const std::string rid = "stop000" + std::to_string(c.worker), late = "late000" + std::to_string(c.worker);
    connect(2);
    Record dev = c.other;
    dev["status"] = "active";
    dev["workerCount"] = 2;
    admin().document("devices/dev-1").set(dev);
    start(c.worker, 600'000, 0, true);
    auto batch = admin().batch();
    request(batch, rid, core::epoch_now_ms());
    batch.commit();
    const auto scheduled = [&] { return output(c.worker).find("EXIT SCHEDULED") != std::string::npos; };
    ASSERT_TRUE(testkit::wait_until(scheduled, 30s, 10ms)) << output(c.worker);
    const auto t0 = std::chrono::steady_clock::now();
    batch = admin().batch();
    request(batch, late, core::epoch_now_ms());
    batch.commit();

    auto status = workers_.at(c.worker).wait_for(30s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string out = output(c.worker);
    ASSERT_TRUE(status) << out;
    EXPECT_EQ(*status, 0) << out;
    EXPECT_GE(took, 2.5) << out;
    EXPECT_NE(out.find("[stop] Exit already scheduled — ignoring duplicate"), std::string::npos) << out;
    EXPECT_NE(out.find("[stop] Reaped 2 child process(es) before exit"), std::string::npos) << out;
    EXPECT_NE(out.find("Exiting server after Stop (stop)"), std::string::npos) << out;
    EXPECT_NE(out.find("start request q-" + late + " left for the next worker"), std::string::npos) << out;

    // The children: the grandchild and its parent killed, the protected one still running.
    std::istringstream kids(out.substr(out.find("CHILDREN ") + 9));
    pid_t grandchild = 0, child = 0, kept = 0;
    kids >> grandchild >> child >> kept;
    ASSERT_GT(grandchild, 0) << out;
    const auto ended = [](pid_t pid) {
      try {
        return core::Process(pid).wait(10s);
      } catch (const core::NoSuchProcess&) {
        return true;
      }
    };
    EXPECT_TRUE(ended(grandchild));
    EXPECT_TRUE(ended(child));
    core::Process k(kept);
    EXPECT_TRUE(k.is_running());
    k.kill();

    // This worker's entries, there while it ran, gone; the other's kept.
    const std::string w = std::to_string(c.worker);
    const size_t at = out.find("DEVICE ");
    ASSERT_NE(at, std::string::npos) << out;
    const Record before = Record::parse(out.substr(at + 7, out.find('\n', at) - at - 7));
    EXPECT_THAT(before["busyWorkerIds"].get<std::vector<int>>(), ::testing::Contains(c.worker)) << before.dump();
    EXPECT_TRUE(before["workers"].contains(w)) << before.dump();
    EXPECT_EQ(before.contains("currentRunOwnerUid"), c.worker == 1) << before.dump();
    Record now = admin().document("devices/dev-1").get().data();
    for (const char* f : {"status", "workerCount", "queueOwners"}) now.erase(f);
    EXPECT_EQ(testkit::unordered(now), testkit::unordered(c.other));

    // Every event of the Stop reached the run's events.
    std::set<std::string> stopping;
    for (const auto& e : admin().collection(cloud::research_doc_path("owner-1", rid) + "/pipeline_events").get())
      if (core::text_at(e.data(), "type") == "agent_progress")
        stopping.insert(core::text_at(e.data()["data"], "progress"));
    EXPECT_EQ(stopping.size(), 40u);
    EXPECT_TRUE(stopping.count("stopping 39"));

    // The late request waits, untouched.
    auto q = queue_docs();
    ASSERT_TRUE(q.count("q-" + late));
    EXPECT_FALSE(q["q-" + late].contains("assignedWorker"));
    EXPECT_EQ(core::text_at(admin().document(cloud::research_doc_path("owner-1", late)).get().data(), "status"), "queued");
    EXPECT_FALSE(runs().count(late));

    workers_.erase(c.worker);
    for (const auto& [id, d] : q) admin().document("devices/dev-1/queue/" + id).delete_();
    clean_queues();
  }
}

}  // namespace
}  // namespace zv::serve

namespace zv::serve {
namespace {

// The local API of a served worker: a Stop of another folder only marks it, the worker and its
// run go on; a Stop of the run's own folder ends the process with status 0 after the delay.
TEST_F(WorkersTest, AStopOverTheLocalApiEndsTheWorkerOnlyThroughTheRunsFolder) {
  connect(1);
  start(1, 600'000, 0, false, {"--api", "0"});
  const std::string out0 = output(1);
  const size_t at = out0.find("API ");
  ASSERT_NE(at, std::string::npos) << out0;
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(out0.substr(at + 4)));
  auto call = [&base](const std::string& method, const std::string& path, const std::string& body = "") {
    core::HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    auto res = core::http_request(req);
    return res.response ? core::parse_record(res.response->body).value_or(Record()) : Record();
  };
  const Record started = call("POST", "/api/runs", R"({"topic": "Api stop topic", "uid": "owner-1"})");
  const std::string run_id = core::text_at(started, "id");
  ASSERT_FALSE(run_id.empty()) << started.dump();
  ASSERT_TRUE(testkit::wait_until([&] { return call("GET", "/api/health").value("running", false); }, 30s, 20ms));

  const fs::path other = core::_queues_dir() / "other_api_run";
  fs::create_directories(other);
  EXPECT_EQ(call("POST", "/api/runs/other_api_run/stop"), (Record{{"status", "stop_requested"}, {"id", "other_api_run"}}));
  EXPECT_TRUE(fs::exists(other / ".stop"));
  EXPECT_EQ(call("GET", "/api/health").value("running", false), true);

  fs::create_directories(core::_queues_dir() / run_id);  // the recording run makes none
  EXPECT_EQ(call("POST", "/api/runs/" + run_id + "/stop").value("status", ""), "stop_requested");
  const auto t0 = std::chrono::steady_clock::now();
  auto status = workers_.at(1).wait_for(30s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string out = output(1);
  std::error_code ec;
  fs::remove_all(other, ec);
  fs::remove_all(core::_queues_dir() / run_id, ec);
  ASSERT_TRUE(status) << out;
  EXPECT_EQ(*status, 0) << out;
  EXPECT_GE(took, 2.5) << out;
  EXPECT_NE(out.find("Exiting server after Stop (http-endpoint)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Exit already scheduled"), std::string::npos) << out;
}

TEST_F(WorkersTest, AServedWorkerRunsAStartRequestWhileItsApiAnswers) {
  connect(1);
  const int port = testkit::unused_port();
  const auto t0 = std::chrono::steady_clock::now();
  start(1, 3000, 0, false, {"--serve", std::to_string(port), "--hang-supervised"});
  auto health = [port] {
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    auto res = core::http_request(req);
    return res.response ? core::parse_record(res.response->body).value_or(Record()) : Record();
  };
  ASSERT_TRUE(testkit::wait_until([&] { return core::text_at(health(), "status") == "ok"; }, 60s, 20ms)) << output(1);
  // The supervised check never answered: after its 8 s the banner offers the start-up install.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 8.0);
  EXPECT_NE(output(1).find("zelvane --resurrect   enable On Startup (auto-start in background)"), std::string::npos) << output(1);

  auto batch = admin().batch();
  request(batch, "served-1", core::epoch_now_ms());
  batch.commit();
  ASSERT_TRUE(testkit::wait_until([&] { return health().value("running", false) == true; }, 30s, 20ms)) << output(1);
  EXPECT_TRUE(testkit::wait_until([&] { return runs().count("served-1") == 1; }, 30s, 20ms));
  EXPECT_EQ(queue_docs().count("q-served-1"), 0u);
  EXPECT_TRUE(testkit::wait_until([&] { return health().value("running", true) == false; }, 60s, 20ms)) << output(1);
  EXPECT_EQ(admin().document(cloud::research_doc_path("owner-1", "served-1")).get().data().value("status", ""), "ongoing");

  ::kill(workers_.at(1).pid(), SIGINT);
  auto status = workers_.at(1).wait_for(30s);
  ASSERT_TRUE(status) << output(1);
  EXPECT_EQ(*status, 0) << output(1);
  EXPECT_NE(output(1).find("SERVED watch=cleared"), std::string::npos) << output(1);
}

// A local API that stops serving on its own (its listening socket fails) ends the worker in
// error with its line, so that the supervisor starts it again.
TEST_F(WorkersTest, AServedWorkerWhoseApiStopsServingEndsInError) {
  connect(1);
  const int port = testkit::unused_port();
  start(1, 3000, 0, false, {"--serve", std::to_string(port), "--break-listen"});
  auto health = [port] {
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    auto res = core::http_request(req);
    return res.response ? core::parse_record(res.response->body).value_or(Record()) : Record();
  };
  ASSERT_TRUE(testkit::wait_until([&] { return core::text_at(health(), "status") == "ok"; }, 60s, 20ms)) << output(1);
  core::write_file_in_place(home() / "break-listen", "");
  auto status = workers_.at(1).wait_for(60s);
  ASSERT_TRUE(status) << output(1);
  EXPECT_NE(*status, 0) << output(1);
  EXPECT_NE(output(1).find("LISTEN BROKEN"), std::string::npos) << output(1);
  EXPECT_NE(output(1).find("[ERROR] Local API on 127.0.0.1:" + std::to_string(port) + " stopped serving"),
            std::string::npos)
      << output(1);
  EXPECT_NE(output(1).find("SERVE FAILED"), std::string::npos) << output(1);
}

// Served workers that recover: with their loops and the start-up recovery, their run folders in a
// program folder of the test's own.
class RecoveringWorkersTest : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    core::_set_program_dir_for_tests(program_.path());
    std::filesystem::create_directories(core::_queues_dir());
  }
  void TearDown() override {
    WorkersTest::TearDown();
    core::_set_program_dir_for_tests({});
  }
  // With `scaled`, every wait of the worker is cut to a tenth: its loops tick ten times as often,
  // and so do its bounds around store calls run out (a pass that runs out of time is retried).
  void serve(int w, bool scaled, long long hold_ms = 6'000'000, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--serve", std::to_string(testkit::unused_port()), "--recovery",
                                  "--program-dir", program_.path().string()};
    if (scaled) args.insert(args.end(), {"--scale", "10"});
    args.insert(args.end(), more.begin(), more.end());
    start(w, hold_ms, 0, false, args);
  }
  testkit::TempDir program_;
};

TEST_F(RecoveringWorkersTest, ASupervisedWorkerKilledMidRunResumesFromItsFolder) {
  connect(1);
  admin().document("devices/dev-1").update({{"supervised", true}});
  serve(1, false);
  auto batch = admin().batch();
  request(batch, "sup-1", core::epoch_now_ms());
  batch.commit();
  ASSERT_TRUE(testkit::wait_until([&] { return runs()["sup-1"].size() == 1; }, 60s, 20ms)) << output(1);
  const Record research = admin().document(cloud::research_doc_path("owner-1", "sup-1")).get().data();
  const std::string run_id = core::text_at(research, "backendRunId");
  ASSERT_FALSE(run_id.empty());
  EXPECT_TRUE(fs::is_directory(core::_queues_dir() / run_id));

  workers_.at(1).kill();
  workers_.at(1).wait();
  serve(1, false);
  ASSERT_TRUE(testkit::wait_until([&] { return runs()["sup-1"].size() == 2; }, 60s, 20ms)) << output(1);
  std::vector<std::string> dirs;
  auto recorded = runs();
  for (const Record& r : recorded["sup-1"]) dirs.push_back(core::text_at(r, "resumeDir"));
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"", (core::_queues_dir() / run_id).string()}));
  EXPECT_NE(output(1).find("Rehydrate: auto-resumed sup-1… on supervised device"), std::string::npos) << output(1);
  // The snapshot's copy of the same run was left out.
  EXPECT_EQ(output(1).find("[safe_enqueue:disk-restore"), std::string::npos) << output(1);
  EXPECT_EQ(admin().document(cloud::research_doc_path("owner-1", "sup-1")).get().data().value("status", ""), "ongoing");
}

TEST_F(RecoveringWorkersTest, ADeadWorkersRunIsMarkedAndItsStaleClaimTakenByASibling) {
  connect(3);
  // Worker 3 died for good: its dead marker is past the grace window.
  core::_write_worker_dead_marker(3, 4242, 5);
  Record marker = *core::parse_record(*core::read_file(core::_worker_dead_marker_path(3)));
  marker["died_at"] = marker["died_at"].get<long long>() - 120'000;
  core::write_file_in_place(core::_worker_dead_marker_path(3), core::dumps_compact(marker));
  admin().document(cloud::research_doc_path("owner-1", "dead-run"))
      .set({{"status", "ongoing"}, {"assignedWorker", 3}, {"deviceId", "dev-1"}, {"topic", "T dead-run"}});
  serve(1, true);
  serve(2, true);
  // Worker 3 claimed a request 25 s ago and never handed it over: the listeners leave a claim
  // that young alone, and a rescan takes it once it is past 30 s (or a listener whose change
  // comes after that, as under a loaded store, releases it itself).
  admin().document(cloud::research_doc_path("owner-1", "stale-1")).set({{"status", "queued"}, {"topic", "T stale-1"}});
  admin().document("devices/dev-1/queue/q-stale-1")
      .set({{"action", "start"}, {"uid", "owner-1"}, {"researchId", "stale-1"}, {"topic", "T stale-1"},
            {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms() - 25'000},
            {"assignedWorker", 3}, {"claimedAt", core::epoch_now_ms() - 25'000}});
  ASSERT_TRUE(testkit::wait_until([&] { return runs()["stale-1"].size() == 1; }, 90s, 50ms))
      << output(1) << "\n----\n" << output(2);
  EXPECT_NE(runs()["stale-1"][0].value("worker", 3), 3);
  auto released = [&] {
    const std::string both = output(1) + output(2);
    return both.find("releasing stale claim of worker 3 on stale-1…") != std::string::npos ||
           both.find("Queue: stale-skip ZOMBIE stale-1… topic='T stale-1' submittedBy=owner-1 assignedWorker=3") !=
               std::string::npos;
  };
  EXPECT_TRUE(testkit::wait_until(released, testkit::kListenerHears, 20ms)) << output(1) << "\n----\n" << output(2);
  EXPECT_EQ(queue_docs().count("q-stale-1"), 0u);

  auto marked = [&] {
    return admin().document(cloud::research_doc_path("owner-1", "dead-run")).get().data().value("status", "") ==
           "paused_backend_restart";
  };
  ASSERT_TRUE(testkit::wait_until(marked, 90s, 50ms)) << output(1);
  // The pass logs its count once its marks have landed: the line follows the status.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        return output(1).find("[dead-worker-reconcile] marked 1 abandoned run(s) paused_backend_restart (dead "
                              "workers: [3])") != std::string::npos;
      },
      30s, 20ms))
      << output(1);
  EXPECT_EQ(output(2).find("[dead-worker-reconcile]"), std::string::npos) << output(2);
}

// The fault matrix of a request's road, on served worker 2 of two (worker 1 is not started, so no
// heartbeat shares the worker's store calls): for each step (the claim, the hand-off before and
// after its reply, the funnel's read, the snapshot write, the restore, the pick-up) and each fault
// (a call failing before or after the store took it, the client dropped, the process killed),
// every request ends run exactly once or visibly resumable, as the emulator's documents, the
// recorded runs and the worker's run folders and snapshot show. Each store fault is armed on the
// thread of its step's own call, and each row shows the line its step wrote when the fault struck
// there. A worker that was killed or ended itself is started again, as its supervisor would.
TEST_F(RecoveringWorkersTest, EveryFaultOnTheRoadEndsInOneRunOrAResumableResearch) {
  enum class End { once, resumable };
  struct Row {
    std::string name;
    std::vector<std::string> faults;  // the worker's --fault options
    std::string fired;                // the line of the step where the fault struck
    std::vector<std::string> rids;    // the requests, by research id
    std::string kill_at;              // killed after this output line ("run": once a run is recorded)
    bool from_snapshot = false;       // the jobs wait in the worker's snapshot, not in the device queue
    bool ends_itself = false;         // the worker respawns by itself and is started again
    End end = End::once;
    std::function<void()> arrange;
  };
  const fs::path snapshot = pending_queue_path_for(2);
  const std::vector<Row> rows = {
      {"claim, killed after it", {"claim:kill"}, "AT claim", {"m-claim"}, "AT claim"},
      {"hand-off, refused before the store", {"hand-off:unavailable"},
       "hand-off failed for m-hoff-1… (left in the queue)", {"m-hoff-1"}},
      {"hand-off, its reply lost", {"hand-off:unavailable-after"}, "hand-off reply lost for m-hoff-2… — it landed",
       {"m-hoff-2"}},
      {"hand-off, its deadline passed after the store", {"hand-off:deadline-after"},
       "hand-off reply lost for m-hoff-3… — it landed", {"m-hoff-3"}},
      {"hand-off, killed before it", {"hand-off:kill"}, "AT hand-off", {"m-hoff-4"}, "AT hand-off"},
      {"hand-off, its reply lost and the read-backs failing", {"hand-off:unavailable-after", "read-back:unavailable*3"},
       "hand-off of m-hoff-5… unsettled (its reply and the read-backs failed)", {"m-hoff-5"}},
      {"funnel, killed before its read", {"funnel:kill"}, "AT funnel", {"m-funnel-1"}, "AT funnel"},
      {"funnel, its read refused", {"funnel:unavailable"}, "skipped — Firestore check failed for m-funnel-2…",
       {"m-funnel-2"}},
      {"funnel, the client dropped", {"funnel:dropped"}, "skipped — Firestore unavailable", {"m-funnel-3"}, "", false,
       true},
      {"snapshot write refused", {}, "[pending_queue] persist failed", {"m-snap"}, "", false, false, End::once,
       [&] { fs::create_directories(snapshot); }},
      {"restore, a read refused", {"funnel:unavailable"}, "skipped — Firestore check failed for m-rest-1a…",
       {"m-rest-1a", "m-rest-1b"}, "", true},
      {"restore, killed before the second job", {"funnel#2:kill"}, "AT funnel", {"m-rest-2a", "m-rest-2b"},
       "AT funnel", true},
      {"pick-up, killed during the run", {}, "", {"m-pick"}, "run", false, false, End::resumable},
  };
  connect(2);
  auto status_of = [&](const std::string& rid) {
    return core::text_at(admin().document(cloud::research_doc_path("owner-1", rid)).get().data(), "status");
  };
  auto folders_of = [&](const std::string& rid) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(core::_queues_dir(), ec))
      if (e.is_directory() && e.path().filename().string().rfind("T_" + rid + "_", 0) == 0) found.push_back(e.path());
    return found;
  };
  // Nothing left in the worker's line: no job running, waiting or held in its snapshot.
  auto line_empty = [&] {
    std::error_code ec;
    if (fs::is_directory(snapshot, ec)) return true;
    const Record f = core::parse_record(core::read_file(snapshot).value_or("")).value_or(Record());
    return f.is_object() && f.value("current", Record()).is_null() && f.value("pending", Record::array()).empty();
  };
  const auto began = std::chrono::steady_clock::now();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(core::_queues_dir(), ec);
    fs::create_directories(core::_queues_dir());
    if (row.arrange) row.arrange();
    const long long hold = row.end == End::resumable ? 6'000'000 : 300;
    if (row.from_snapshot) {
      Record pending = Record::array();
      for (const auto& rid : row.rids) {
        admin().document(cloud::research_doc_path("owner-1", rid)).set({{"status", "queued"}, {"topic", "T " + rid}});
        pending.push_back(Record{{"topic", "T " + rid}, {"email", ""}, {"config", Record::object()},
                                 {"run_id", "T_" + rid + "_0"}, {"uid", "owner-1"}, {"research_id", rid}});
      }
      core::write_file_atomic(snapshot, core::dumps_indented(Record{{"ts_ms", 1}, {"current", nullptr},
                                                                    {"pending", pending}, {"gate", Record::object()}},
                                                             2));
    }
    // The listener mostly takes a request put in the queue, as the first idle rescan comes late;
    // a loaded store can still deliver the listener's change after the rescan's read, so every
    // fault is armed on whichever road takes the request. A worker started again rescans at its
    // usual pace.
    std::vector<std::string> fault{"--late-first-rescan"};
    for (const auto& f : row.faults) {
      fault.push_back("--fault");
      fault.push_back(f);
    }
    ASSERT_NO_FATAL_FAILURE(serve(2, true, hold, fault));
    if (!row.from_snapshot) {
      ASSERT_TRUE(testkit::wait_until(
          [&] { return output(2).find("Firestore start listener active") != std::string::npos; }, 60s, 20ms))
          << output(2);
      auto batch = admin().batch();
      for (const auto& rid : row.rids) request(batch, rid, core::epoch_now_ms());
      batch.commit();
    }
    // The fault struck its own step (read before a kill or an end starts the worker again).
    if (!row.fired.empty()) {
      EXPECT_TRUE(testkit::wait_until([&] { return output(2).find(row.fired) != std::string::npos; }, 60s, 20ms))
          << output(2);
    }
    if (!row.kill_at.empty()) {
      auto reached = [&] {
        return row.kill_at == "run" ? runs()[row.rids[0]].size() == 1 : output(2).find(row.kill_at) != std::string::npos;
      };
      ASSERT_TRUE(testkit::wait_until(reached, 60s, 20ms)) << output(2);
      workers_.at(2).kill();
      workers_.at(2).wait();
      ASSERT_NO_FATAL_FAILURE(serve(2, true, hold));
    }
    if (row.ends_itself) {
      auto status = workers_.at(2).wait_for(60s);
      ASSERT_TRUE(status) << output(2);
      EXPECT_EQ(*status, 0) << output(2);
      ASSERT_NO_FATAL_FAILURE(serve(2, true, hold));
    }
    // Settled: each request ran (the web app then completes it, which opens the gate for the
    // next) or is marked for a Resume, none is left in the device queue and the line is empty...
    auto settled = [&] {
      auto r = runs();
      auto q = queue_docs();
      if (row.rids.size() > 1)
        for (const auto& rid : row.rids)
          if (r.count(rid) && status_of(rid) == "ongoing")
            admin().document(cloud::research_doc_path("owner-1", rid)).update({{"status", "completed"}});
      for (const auto& rid : row.rids) {
        if (q.count("q-" + rid)) return false;
        if (row.end == End::resumable) {
          if (status_of(rid) != "paused_backend_restart") return false;
          continue;
        }
        if (!r.count(rid)) return false;
      }
      // ... and the worker has ended its last run (its busy entry goes once the run's end is written).
      return row.end == End::resumable || (line_empty() && workers_idle());
    };
    ASSERT_TRUE(testkit::wait_until(settled, 90s, 50ms)) << output(2);
    auto r = runs();
    for (const auto& rid : row.rids) {
      SCOPED_TRACE(rid);
      EXPECT_EQ(r[rid].size(), 1u) << output(2);  // once, never twice
      // A run made its folder; a research marked for a Resume finds its own.
      const auto folders = folders_of(rid);
      if (!row.from_snapshot) {
        EXPECT_EQ(folders.size(), 1u) << output(2);
      }
      // However the road ended, the research is final, handed over, or waits for its Resume.
      testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), folders.empty() ? fs::path() : folders[0],
                            row.end == End::resumable ? testkit::EndedBy::restart : testkit::EndedBy::run);
    }
    workers_.at(2).kill();
    workers_.at(2).wait();
    workers_.erase(2);
  }
  std::printf("[matrix] %zu rows in %lld s\n", rows.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()));
}

}  // namespace
}  // namespace zv::serve

namespace zv::serve {
namespace {

// Worker 1 with its liveness loops on a Firestore emulator of its own that stops under it: three
// failed heartbeats drop the client, the health route shows the count, the client is rebuilt at
// once (only the identity service is needed) and the worker ends with status 0 3 s later.
TEST_F(WorkersTest, AStoppedStoreDropsTheClientAndTheRebuiltWorkerRespawns) {
  testkit::PrivateEmulator store("firestore");
  store.start();
  pair_device_user("dev-1");
  configure_device("dev-1");
  firebase::FirestoreClient own(firebase::FirestoreOptions{.project = project_, .emulator_host = store.host()});
  own.document("devices/dev-1").set({{"status", "active"}, {"expireAt", 1}});
  start(1, 600'000, 0, false, {"--api", "0", "--liveness"}, {{"FIRESTORE_EMULATOR_HOST", store.host()}});
  const std::string out0 = output(1);
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(out0.substr(out0.find("API ") + 4)));
  auto health = [&base] {
    core::HttpRequest req;
    req.url = base + "/api/health";
    auto res = core::http_request(req);
    return res.response ? core::parse_record(res.response->body).value_or(Record()) : Record();
  };
  ASSERT_TRUE(testkit::wait_until([&] { return own.document("devices/dev-1").get().data().contains("lastHeartbeat"); },
                                  30s, 50ms));
  const Record dev = own.document("devices/dev-1").get().data();
  EXPECT_TRUE(dev["lastHeartbeat"].is_number_integer());
  EXPECT_EQ(dev["pairConfirmedAt"], true);
  EXPECT_FALSE(dev.contains("expireAt"));
  EXPECT_TRUE(testkit::wait_until([&] { return health().value("lastHeartbeatAt", 0LL) > 0; }, 10s, 20ms));

  store.stop();
  ASSERT_TRUE(testkit::wait_until([&] { return health().value("heartbeatFailures", 0) == 3; }, 90s, 100ms))
      << output(1);
  EXPECT_EQ(health().value("relinking", true), false);
  auto status = workers_.at(1).wait_for(60s);
  const std::string out = output(1);
  ASSERT_TRUE(status) << out;
  EXPECT_EQ(*status, 0) << out;
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(out.find("[heartbeat] write failed (consecutive=" + std::to_string(n) + "): "), std::string::npos) << out;
  EXPECT_NE(out.find("[heartbeat] 3 consecutive failures — dropping client; reconnect loop will rebuild"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[reconnect] Firestore reachable again — clean respawn to re-bind listeners"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace zv::serve

namespace zv::serve {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kReachable = "[reconnect] Firestore reachable again — clean respawn to re-bind listeners";

// Served workers (their waits at a fifth) on a Firestore and an Auth emulator of their own, both
// stopped under worker 1: its heartbeat drops the client, the rebuild finds no identity service
// and backs off 5, 5, 10, 30, 30 s while the health route shows the heartbeat's stamp frozen and
// the loop's tick moving; a worker 2 started meanwhile backs off too. Once both services are
// back, each worker ends with status 0, worker 1 3 s and worker 2 11 s after its rebuild; a fresh
// worker then stamps the device and runs a new request.
TEST_F(WorkersTest, ServedWorkersRespawnOnceTheStoreAndTheIdentityServiceAreBack) {
  testkit::PrivateEmulator store("firestore"), identity("auth");
  store.start();
  identity.start();
  use_store(store.host());
  auth_host_ = identity.host();  // the device user lives on the private identity service
  const testkit::AuthUser user = pair_device_user("dev-1");
  configure_device("dev-1");
  core::save_worker_count(2);
  admin().document("devices/dev-1").set({{"status", "active"}, {"expireAt", 1}});
  const std::map<std::string, std::string> env{{"FIRESTORE_EMULATOR_HOST", store.host()},
                                               {"FIREBASE_AUTH_EMULATOR_HOST", identity.host()}};
  auto serve_args = [](int port) { return std::vector<std::string>{"--serve", std::to_string(port), "--scale", "5"}; };
  const int port1 = testkit::unused_port();
  start(1, 600'000, 0, false, serve_args(port1), env);
  ASSERT_TRUE(testkit::wait_until([&] { return health(port1).value("lastHeartbeatAt", 0LL) > 0; }, 60s, 50ms))
      << output(1);

  store.stop();
  identity.stop();
  Record down;
  ASSERT_TRUE(testkit::wait_until([&] {
    down = health(port1);
    return down.value("heartbeatFailures", 0) == 3 && core::text_at(down, "downReason") == "transient";
  }, 60s, 50ms)) << output(1) << down.dump();
  const int port2 = testkit::unused_port();
  start(2, 600'000, 0, false, serve_args(port2), env);
  ASSERT_TRUE(testkit::wait_until([&] { return backoff(1).size() >= 5 && !backoff(2).empty(); }, 90s, 50ms))
      << output(1) << "\n----\n" << output(2);
  const Record later = health(port1);
  EXPECT_EQ(later.value("lastHeartbeatAt", 0LL), down.value("lastHeartbeatAt", -1LL)) << later.dump();
  EXPECT_GT(later.value("lastTickAt", 0LL), down.value("lastTickAt", 0LL)) << later.dump();
  EXPECT_EQ(later.value("heartbeatFailures", 0), 3);
  EXPECT_EQ(later.value("relinking", true), false);
  const Record down2 = health(port2);
  EXPECT_EQ(core::text_at(down2, "downReason"), "transient") << down2.dump();
  EXPECT_EQ(down2.value("lastHeartbeatAt", -1LL), 0);  // worker 2 never runs the heartbeat

  // Both services back, the identity service with the device user it had (it keeps none over a
  // restart). The workers are held still meanwhile, so that none asks a service half back.
  for (int w : {1, 2}) ::kill(workers_.at(w).pid(), SIGSTOP);
  store.start();
  identity.start();
  testkit::restore_auth_user(identity.host(), user,
                             core::dumps_compact(Record{{"deviceId", "dev-1"}, {"ownerUid", "owner-1"}}));
  use_store(store.host());
  admin().document("devices/dev-1").set({{"status", "active"}, {"expireAt", 1}});
  for (int w : {1, 2}) ::kill(workers_.at(w).pid(), SIGCONT);

  struct Back {
    std::optional<Clock::time_point> rebuilt, ended;
    std::optional<int> status;
  };
  std::map<int, Back> back;
  ASSERT_TRUE(testkit::wait_until([&] {
    for (int w : {1, 2}) {
      Back& b = back[w];
      if (!b.rebuilt && output(w).find(kReachable) != std::string::npos) b.rebuilt = Clock::now();
      if (!b.status && (b.status = workers_.at(w).poll())) b.ended = Clock::now();
    }
    return back[1].status && back[2].status;
  }, 120s, 20ms)) << output(1) << "\n----\n" << output(2);
  for (const auto& [w, delay] : std::map<int, double>{{1, 3.0}, {2, 11.0}}) {
    SCOPED_TRACE("worker " + std::to_string(w));
    const Back& b = back[w];
    EXPECT_EQ(*b.status, 0) << output(w);
    ASSERT_TRUE(b.rebuilt) << output(w);
    const double took = std::chrono::duration<double>(*b.ended - *b.rebuilt).count();
    EXPECT_GE(took, delay - 0.5);
    EXPECT_LT(took, delay + 5.0);
    EXPECT_NE(output(w).find("Exiting server after Stop (firestore-reconnect)"), std::string::npos) << output(w);
    // 5, 5, 10, then 30 s for as long as it takes.
    const std::vector<std::string> waits = backoff(w);
    std::vector<std::string> schedule{"5", "5", "10"};
    schedule.resize(waits.size(), "30");
    EXPECT_EQ(waits, schedule);
    workers_.erase(w);
  }

  // The fresh worker 1: the heartbeat's fields and the version fields, and a new request runs.
  const int port3 = testkit::unused_port();
  start(1, 100, 0, false, serve_args(port3), env);
  Record dev;
  ASSERT_TRUE(testkit::wait_until([&] {
    dev = admin().document("devices/dev-1").get().data();
    return dev.contains("lastHeartbeat") && dev.contains("version");
  }, 60s, 50ms)) << output(1) << dev.dump();
  ASSERT_TRUE(dev["lastHeartbeat"].is_number_integer()) << dev.dump();
  EXPECT_NEAR(static_cast<double>(dev["lastHeartbeat"].get<std::int64_t>()), static_cast<double>(core::epoch_now_ms()),
              60'000.0);
  EXPECT_EQ(dev["status"], "active");
  EXPECT_EQ(dev["pairConfirmedAt"], true);
  EXPECT_FALSE(dev.contains("expireAt")) << dev.dump();
  EXPECT_EQ(dev["workerCount"], 2);
  EXPECT_EQ(dev["version"], "9.9.9-test");
  EXPECT_TRUE(dev["updateAvailable"].is_null()) << dev.dump();
  EXPECT_EQ(dev["sourceCheckout"], true);
  ASSERT_TRUE(testkit::wait_until([&] { return core::text_at(health(port3), "status") == "ok"; }, 60s, 50ms)) << output(1);
  // The emulator can miss a change that lands while a listen is still being set up: a request
  // the worker has not heard of within 15 s is written again (removed, then added).
  bool ran = false;
  for (int attempt = 0; attempt < 4 && !ran; ++attempt) {
    if (attempt > 0) {
      if (output(1).find("fresh001") != std::string::npos) break;
      admin().document("devices/dev-1/queue/q-fresh001").delete_();
    }
    auto batch = admin().batch();
    request(batch, "fresh001", core::epoch_now_ms());
    batch.commit();
    ran = testkit::wait_until([&] { return runs().count("fresh001") == 1; }, 15s, 50ms);
  }
  if (!ran) ran = testkit::wait_until([&] { return runs().count("fresh001") == 1; }, 45s, 50ms);
  EXPECT_TRUE(ran) << output(1);
}

// A served worker whose store goes away during a run: the client is rebuilt at once (only the
// identity service is needed) but the respawn waits for the run; once the store is back and the
// run has ended, "run finished" and the exit 3 s later, with status 0.
TEST_F(WorkersTest, AServedWorkerRebuiltDuringARunRespawnsOnlyAfterIt) {
  testkit::PrivateEmulator store("firestore");
  store.start();
  use_store(store.host());
  connect(1);
  const std::map<std::string, std::string> env{{"FIRESTORE_EMULATOR_HOST", store.host()}};
  const int port = testkit::unused_port();
  start(1, -1, 0, false, {"--serve", std::to_string(port), "--scale", "5"}, env);
  ASSERT_TRUE(testkit::wait_until([&] { return health(port).value("lastHeartbeatAt", 0LL) > 0; }, 60s, 50ms))
      << output(1);
  auto batch = admin().batch();
  request(batch, "inflight", core::epoch_now_ms());
  batch.commit();
  ASSERT_TRUE(testkit::wait_until([&] { return runs().count("inflight") == 1; }, 60s, 50ms)) << output(1);
  ASSERT_EQ(health(port).value("running", false), true);

  store.stop();
  const std::string deferred =
      "[reconnect] Firestore back, run active — rebuilt in-process; clean respawn deferred to idle to re-bind "
      "listeners";
  ASSERT_TRUE(testkit::wait_until([&] { return output(1).find(deferred) != std::string::npos; }, 60s, 50ms))
      << output(1);
  // Several more turns of the reconnect loop (a tick each), and the worker is still there.
  const long long tick = health(port).value("lastTickAt", 0LL);
  ASSERT_TRUE(testkit::wait_until([&] { return health(port).value("lastTickAt", 0LL) > tick + 2'000; }, 60s, 50ms));
  EXPECT_FALSE(workers_.at(1).poll()) << output(1);
  EXPECT_EQ(output(1).find(kReachable), std::string::npos) << output(1);
  EXPECT_EQ(output(1).find("run finished"), std::string::npos) << output(1);

  store.start();
  use_store(store.host());
  admin().document("devices/dev-1").set({{"status", "active"}, {"workerCount", 1}});
  ASSERT_TRUE(testkit::wait_until(
      [&] { return output(1).find("[heartbeat] recovered after ") != std::string::npos; }, 60s, 50ms))
      << output(1);
  EXPECT_FALSE(workers_.at(1).poll()) << output(1);
  core::write_file_atomic(home() / "release-inflight", "");
  std::optional<Clock::time_point> finished;
  std::optional<int> status;
  ASSERT_TRUE(testkit::wait_until([&] {
    if (!finished && output(1).find("[reconnect] run finished — clean respawn to re-bind Firestore listeners") !=
                         std::string::npos)
      finished = Clock::now();
    return (status = workers_.at(1).poll()).has_value();
  }, 60s, 20ms)) << output(1);
  const Clock::time_point ended = Clock::now();
  ASSERT_TRUE(finished) << output(1);
  EXPECT_EQ(*status, 0) << output(1);
  EXPECT_GE(std::chrono::duration<double>(ended - *finished).count(), 2.5);
  EXPECT_EQ(output(1).find(kReachable), std::string::npos) << output(1);
  EXPECT_NE(output(1).find("Exiting server after Stop (firestore-reconnect)"), std::string::npos) << output(1);
  workers_.erase(1);
}

}  // namespace
}  // namespace zv::serve
