// The local API's routes that meet the store, on the Firestore emulator: the deletion's
// cascade (with the health route answering while it runs), the stop of a run no worker holds,
// and the health of a worker whose next job waits at the gate between runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <map>
#include <set>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cli/module_load.hpp"
#include "cloud/research_doc.hpp"
#include "core/claims.hpp"
#include "core/epoch_clock.hpp"
#include "core/proc.hpp"
#include "firebase/faults.hpp"
#include "core/api_keys.hpp"
#include "run/budget.hpp"
#include "run/checkpoint.hpp"
#include "run/folder_lock.hpp"
#include "run/pipeline.hpp"
#include "run/stages.hpp"
#include "serve/server_exit.hpp"
#include "serve/rehydrate.hpp"
#include "serve/server.hpp"
#include "serve/intake.hpp"
#include "serve/job_worker.hpp"
#include "serve/local_api_routes.hpp"
#include "testkit/records.hpp"
#include "testkit/run_final.hpp"
#include "testkit/wait_clocks.hpp"
#include "testkit/writes.hpp"
#include "tests/serve/local_api_harness.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::has_members;
using test::write;
namespace fs = std::filesystem;

class LocalApiStoreTest : public cloud::test::DeviceCloudTest, public test::LocalApiHarness {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_set_program_dir_for_tests(home());
    core::_init_queue_state();
    control::_controls.reset();
    queue_ = std::make_shared<JobQueue>();
    register_job_queue(queue_);
    out_.emplace(home() / "stdout.log");
    pair_device_user("dev-1");
    configure_device("dev-1");
    ASSERT_TRUE(cloud::init_firebase());
    ASSERT_NO_FATAL_FAILURE(start_api());
  }
  void TearDown() override {
    if (worker_) worker_.cancel();
    stop_api();
    api::detail::before_cascade = nullptr;
    register_job_queue(nullptr);
    core::_init_queue_state();
    control::_controls.reset();
    if (out_) {
      const std::string text = out_->text();
      out_.reset();
      if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    core::_set_program_dir_for_tests({});
    cloud::test::DeviceCloudTest::TearDown();
  }
  fs::path q() const { return core::_queues_dir(); }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference research(const std::string& rid) {
    return admin().document(cloud::research_doc_path("owner-1", rid));
  }
  size_t docs_in(const std::string& rid, const std::string& sub) {
    return research(rid).collection(sub).get().size();
  }
  std::vector<std::string> lines() const { return core::test::log_tails(out_->text()); }
  size_t count_prefix(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::shared_ptr<JobQueue> queue_;
  core::Task worker_;
  std::optional<core::test::StdoutFile> out_;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

const std::vector<std::string> kSubcollections = {"documents", "audios", "messages", "pipeline_events", "commands"};

TEST_F(LocalApiStoreTest, DeletionCascadesThroughTheStoreWhileHealthAnswers) {
  research("r1").set({{"deviceId", "dev-1"}, {"status", "completed"}});
  for (const auto& sub : kSubcollections)
    for (int i = 0; i < 2; ++i) research("r1").collection(sub).document(sub + std::to_string(i)).set({{"n", i}});
  research("keep").set({{"deviceId", "dev-1"}, {"status", "completed"}});
  write(q() / "run_a" / "owner.json", R"({"uid": "owner-1", "researchId": "r1"})");
  write(q() / "run_a" / "documents" / "brief.md", "brief");

  // The cascade runs off the loop: held there, the worker still answers its health route.
  std::promise<void> reached, release;
  auto released = release.get_future().share();
  api::detail::before_cascade = [&reached, released] {
    reached.set_value();
    released.wait();
  };
  auto deletion = std::async(std::launch::async, [this] { return call("DELETE", "/api/runs/run_a"); });
  ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(call("GET", "/api/health").status, 200);
  release.set_value();
  const auto a = deletion.get();
  api::detail::before_cascade = nullptr;
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, (Record{{"status", "deleted"}, {"id", "run_a"}}));
  EXPECT_FALSE(fs::exists(q() / "run_a"));
  EXPECT_FALSE(research("r1").get().exists());
  for (const auto& sub : kSubcollections) EXPECT_EQ(docs_in("r1", sub), 0u) << sub;
  EXPECT_EQ(count_prefix("[INFO] [delete_run] cascaded Firestore for users/owner-1/researches/r1"), 1u);

  // No cascade without both ids; a broken owner.json is one WARN line; the folder goes anyway.
  struct Row {
    std::string run;
    std::optional<std::string> owner;
    size_t warns;
  };
  const std::vector<Row> rows = {
      {"no_owner", std::nullopt, 0},
      {"empty_rid", R"({"uid": "owner-1", "researchId": ""})", 0},
      {"no_uid", R"({"researchId": "keep"})", 0},
      {"broken", "not json", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.run);
    const size_t warns = count_prefix("[WARN] [delete_run] owner.json parse failed: ");
    fs::create_directories(q() / row.run);
    if (row.owner) write(q() / row.run / "owner.json", *row.owner);
    EXPECT_EQ(call("DELETE", "/api/runs/" + row.run).status, 200);
    EXPECT_FALSE(fs::exists(q() / row.run));
    EXPECT_EQ(count_prefix("[WARN] [delete_run] owner.json parse failed: ") - warns, row.warns);
  }
  EXPECT_EQ(count_prefix("[INFO] [delete_run] cascaded"), 1u);
  // A run id without a folder deletes nothing in the store either.
  EXPECT_EQ(call("DELETE", "/api/runs/keep").status, 404);
  EXPECT_TRUE(research("keep").get().exists());
}

// The stop of a run no worker holds: a research a restart left waiting for a Resume (which the
// stop refuses) ends "stopped" with the stop's own words; one another end made final keeps it.
TEST_F(LocalApiStoreTest, AStopOfARunNoWorkerHoldsStopsItsResearch) {
  struct Case {
    const char* what;
    Record research;
    Record want;  // the research afterwards
  };
  const Record left{{"deviceId", "dev-1"}, {"status", "paused_backend_restart"}, {"phase", 2},
                    {"summary", "Backend restarted mid-run — hit Resume to pick up from the last checkpoint."}};
  Record stopped = left;
  stopped["status"] = "stopped";
  stopped["summary"] = "Stopped from this computer";
  const Record watchdog{{"deviceId", "dev-1"}, {"status", "stopped_by_watchdog"}, {"phase", 2},
                        {"summary", "Stopped — pipeline exceeded 5h ceiling"}};
  const Record discarded{{"deviceId", "dev-1"}, {"status", "terminated_by_user_discard"}, {"phase", 3}};
  const Case cases[] = {
      {"a restart's research waiting for a Resume", left, stopped},
      {"the watchdog's end stands", watchdog, watchdog},
      {"a discard's end stands", discarded, discarded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(q() / "run_left");
    research("r-left").set(c.research);
    write(q() / "run_left" / "owner.json", R"({"uid": "owner-1", "researchId": "r-left"})");
    write(q() / "run_left" / "delivery.json", R"({"status": "ongoing"})");
    EXPECT_EQ(call("POST", "/api/runs/run_left/stop").status, 200);
    Record d = research("r-left").get().data();
    for (const char* stamp : {"updatedAt", "lastHeartbeat"}) d.erase(stamp);
    EXPECT_EQ(testkit::unordered(d), testkit::unordered(c.want));
    EXPECT_EQ(core::read_file(q() / "run_left" / ".stop"), "stop");
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", "r-left"), q() / "run_left");
  }
}

TEST_F(LocalApiStoreTest, HealthWhileTheNextJobWaitsAtTheGate) {
  // The previous run's research is still in the web app's hands: the gate holds the next job.
  research("prev").set({{"deviceId", "dev-1"}, {"status", "ongoing"}});
  core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
  core::_QUEUE_STATE.set("last_completed_rid", std::string("prev"));
  core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(core::epoch_now_ms()));
  auto handles = setup_job_worker(core::loop().get_executor());
  worker_ = handles.task;
  for (const char* topic : {"First", "Second", "Third"})
    ASSERT_EQ(json("POST", "/api/runs", {{"topic", topic}, {"uid", "owner-1"}}).status, 200);
  ASSERT_TRUE(testkit::wait_until([] { return core::_QUEUE_STATE.get("gate_pending_job").has_value(); }, 20s));
  EXPECT_TRUE(has_members(call("GET", "/api/health").body,
                          {{"status", "ok"}, {"running", false}, {"pending", 2}, {"downReason", nullptr},
                           {"relinking", false}}));
  EXPECT_EQ(call("GET", "/api/queue").body, (Record{{"running", false}, {"pending", 2}}));
}

// The same API on the program's own wiring, with the request listener and the job worker
// running the research run itself.
class LocalApiRunTest : public LocalApiStoreTest {
 protected:
  void SetUp() override {
    cli::install_program_hooks();
    LocalApiStoreTest::SetUp();
    detail::process_start_ms = core::epoch_now_ms() - 5'000;
    detail::reset_sharer_cache();
    admin().document("devices/dev-1").set({{"status", "active"}});
    control::set_server_exit_hook([this](const std::string& source, const control::ServerExitOptions& o) {
      std::lock_guard lock(mu_);
      exits_.push_back(source + (o.after_run ? " after the run" : ""));
    });
  }
  void TearDown() override {
    stop_firestore_start_listener();
    LocalApiStoreTest::TearDown();
    control::set_server_exit_hook(nullptr);
  }
  std::vector<std::string> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  std::mutex mu_;
  std::vector<std::string> exits_;
};

// A research a restart left waiting for a Resume: the user resumes it in the web app, its job
// waits at the gate behind the previous run, and the user stops it from this computer. Its run
// still starts, to end the research in the phase it would resume ("stopped", its records and
// its one announcement), rather than the job being dropped with the research left "ongoing" and
// no run behind it; and the restart's "hit Resume" is gone, since no Resume takes a stopped run.
TEST_F(LocalApiRunTest, AStopOfAResumeHeldAtTheGateEndsItsResearchInItsPhase) {
  testkit::ScaledClock clock(100);  // the gate's polls and the worker's watchdog tick
  admin().document("users/owner-1/settings/prefs").set({{"apiKeys", Record{{"anthropic", "sk-ant-test-key"}}}});
  // The previous run's research is still in the web app's hands: the gate holds the next job.
  research("prev").set({{"deviceId", "dev-1"}, {"status", "ongoing"}});
  core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
  core::_QUEUE_STATE.set("last_completed_rid", std::string("prev"));
  core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(core::epoch_now_ms()));
  // A run whose brief is done, marked by the restart.
  const fs::path dir = q() / "run_resumed";
  write(dir / "owner.json", R"({"uid": "owner-1", "researchId": "r-resumed"})");
  write(dir / "documents" / "brief.md", "# Research Brief\n\n" + std::string(300, 'b'));
  run::save_checkpoint(dir, 1, Record{{"topic", "Tidal power"}});
  write(dir / "delivery.json", R"({"status": "ongoing", "topic": "Tidal power"})");
  research("r-resumed").set({{"deviceId", "dev-1"}, {"status", "paused_backend_restart"}, {"phase", 2},
                             {"currentPhase", 2}, {"topic", "Tidal power"}, {"backendRunId", "run_resumed"},
                             {"summary", "Backend restarted mid-run — hit Resume to pick up from the last checkpoint."}});
  auto handles = setup_job_worker(core::loop().get_executor());
  worker_ = handles.task;
  start_firestore_start_listener(handles.queue, core::loop().get_executor());
  admin().document("devices/dev-1/queue/r-1").set({{"action", "resume"}, {"uid", "owner-1"}, {"researchId", "r-resumed"},
                                                   {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms()},
                                                   {"backendRunId", "run_resumed"}});
  ASSERT_TRUE(testkit::wait_until([] { return core::_QUEUE_STATE.get("gate_pending_job").has_value(); }, 30s))
      << out_->text();
  EXPECT_EQ(research("r-resumed").get().data().value("status", ""), "ongoing");

  EXPECT_EQ(call("POST", "/api/runs/run_resumed/stop").body,
            (Record{{"status", "stop_requested"}, {"id", "run_resumed"}}));
  // The job is done with, however it ended.
  ASSERT_TRUE(testkit::wait_until(
      [q = handles.queue] { return q->unfinished() == 0 && !core::_QUEUE_STATE.get_or<bool>("running", true); }, 60s));
  ASSERT_TRUE(testkit::drain_writes());
  EXPECT_EQ(count_prefix("[INFO] [worker] job r-resume… stopped during gate wait — its run writes the stop"), 1u);
  EXPECT_EQ(count_prefix("[WARN] STOP requested in Phase 2 — pipeline terminated"), 1u);
  Record d = research("r-resumed").get().data();
  EXPECT_EQ(d["status"], "stopped");
  EXPECT_EQ(d["phase"], 2);
  EXPECT_EQ(d["currentPhase"], 2);
  EXPECT_FALSE(d.contains("summary")) << d.dump();
  std::vector<Record> stops;
  for (auto& e : research("r-resumed").collection("pipeline_events").get())
    if (e.data().value("type", "") == "pipeline_stopped") stops.push_back(e.data());
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["phase"], 2);
  EXPECT_EQ(stops[0]["data"]["reason"], "stop");
  const Record meta = Record::parse(core::read_file(dir / "meta.json").value_or("null"));
  EXPECT_EQ(meta.value("status", ""), "stopped");
  EXPECT_EQ(meta.value("phase", -1), 2);
  EXPECT_EQ(meta.value("topic", ""), "Tidal power");
  EXPECT_EQ(Record::parse(core::read_file(dir / "delivery.json").value_or("null")),
            (Record{{"status", "stopped"}, {"topic", "Tidal power"}}));
  EXPECT_EQ(core::read_file(dir / ".stop"), "stop");
  testkit::expect_final(admin(), cloud::research_doc_path("owner-1", "r-resumed"), dir);
  // The worker's exit follows the run's end, as after any Stop of a run.
  EXPECT_EQ(exits(), std::vector<std::string>{"http-endpoint after the run"});
}

// The worker's recovery at start-up for the owner's tree, on the loop, as the start-up runs it.
asio::awaitable<void> rehydrate_owner_tree(RehydrationSets* sets, std::promise<std::pair<int, int>>* done) {
  done->set_value(co_await serve_slots().rehydrate_ongoing_for_tree("owner-1", "owner-1", *sets));
}

// A served run's folder resumed each way a user resumes it, through the program's wiring: the
// local API and the web app's Resume, the request listener, the job worker running the research
// run (its phase work scripted), and the worker's recovery at start-up. However it ends, the
// run is bound to its research, and the research is final, handed over, or waits for its Resume.
TEST_F(LocalApiRunTest, EveryResumeIsBoundToItsResearchAndStaysResumable) {
  testkit::ScaledClock clock(100);  // the gate's polls, the worker's watchdog tick, the stage's wait
  testkit::ScopedEnv no_env_key("ANTHROPIC_API_KEY", std::nullopt);  // the key is the account's, or none
  auto handles = setup_job_worker(core::loop().get_executor());
  worker_ = handles.task;
  start_firestore_start_listener(handles.queue, core::loop().get_executor());
  const std::string prefs = "users/owner-1/settings/prefs";
  auto with_key = [&](bool key) {
    admin().document(prefs).set({{"apiKeys", key ? Record{{"anthropic", "sk-ant-test-key"}} : Record::object()}});
    core::_reset_resolved_key_cache();
  };
  auto supervised = [&](bool on) { admin().document("devices/dev-1").set({{"status", "active"}, {"supervised", on}}); };
  // A served run's folder that resumes at `at` (2: its brief done; 3: its reports too), and its
  // research as `status` left it.
  auto served = [&](const std::string& rid, int at, const std::string& status) {
    const fs::path dir = q() / ("run_" + rid);
    write(dir / "owner.json", core::dumps_compact(Record{{"uid", "owner-1"}, {"researchId", rid}}));
    write(dir / "documents" / "brief.md", "# Research Brief\n\n" + std::string(300, 'b'));
    if (at >= 3) {
      for (const char* agent : {"chatgpt", "gemini", "claude"})
        write(dir / "documents" / (std::string(agent) + ".md"), std::string(400, 'r'));
      write(dir / "phase2_complete.marker", "");
    }
    run::save_checkpoint(dir, at - 1, Record{{"topic", "Tidal power"}});
    write(dir / "delivery.json", R"({"status": "ongoing", "topic": "Tidal power"})");
    Record d{{"deviceId", "dev-1"},     {"status", status},       {"phase", at},           {"currentPhase", at},
             {"topic", "Tidal power"}, {"backendRunId", "run_" + rid}, {"assignedWorker", 1}};
    if (status == "paused_backend_restart") d["summary"] = kRestartSummary;
    research(rid).set(d);
    return dir;
  };
  // What each run was bound to (its folder's name -> uid/research id).
  std::mutex seen_mu;
  std::map<std::string, std::string> bound;
  auto note_bound = [&](run::RunContext& ctx) {
    std::lock_guard lock(seen_mu);
    bound[ctx.queue_dir.filename().string()] = ctx.params.uid.value_or("") + "/" + ctx.params.research_id.value_or("");
  };
  auto bound_to = [&](const std::string& folder) {
    std::lock_guard lock(seen_mu);
    return bound.count(folder) ? bound[folder] : std::string("(never ran)");
  };
  // The stages: the run's end after phase 3 (the hand-over), once the run has said whom it is for.
  auto hand_over = [note_bound](run::RunContext& ctx) -> asio::awaitable<void> {
    note_bound(ctx);
    co_await run::run_end_stage(ctx);
  };
  std::atomic<bool> waiting{false};
  // ... or a phase that runs until it is stopped.
  auto until_stopped = [note_bound, &waiting](run::RunContext& ctx) -> asio::awaitable<void> {
    note_bound(ctx);
    waiting = true;
    (void)co_await control::_controls.stop_event.wait(std::chrono::hours(1));
    waiting = false;
    if (control::_controls.is_stop()) throw run::PhaseStopped(2);
  };
  // ... or an update's stop landing as the phase's stage reaches its exits (posted to the loop,
  // as the device's update command posts it).
  auto update_stop_then = [note_bound](run::RunStage stage) {
    return std::vector<run::RunStage>{[note_bound](run::RunContext& ctx) -> asio::awaitable<void> {
                                        note_bound(ctx);
                                        control::_controls.request_stop();
                                        co_return;
                                      },
                                      std::move(stage)};
  };
  auto resume_locally = [&](const std::string& rid) { return call("POST", "/api/runs/run_" + rid + "/resume"); };
  // The web app's Resume of a research waiting for one.
  auto resume_from_web_app = [&](const std::string& rid, const std::string& id) {
    admin().document("devices/dev-1/queue/" + id).set({{"action", "resume"}, {"uid", "owner-1"}, {"researchId", rid},
                                                      {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms()},
                                                      {"backendRunId", "run_" + rid}});
  };
  // Nothing left for the worker to do. A resume's job waits in line from the resume's answer
  // until the worker takes it up, and a taken job counts as unfinished until its end steps: the
  // line is read first, so a job taken between the two reads is still seen.
  auto idle = [q = handles.queue] {
    return q->empty() && q->unfinished() == 0 && !core::_QUEUE_STATE.get_or<bool>("running", true);
  };
  auto settled = [&] {
    EXPECT_TRUE(testkit::wait_until(idle, 90s)) << out_->text();
    ASSERT_TRUE(testkit::drain_writes());
  };
  auto stops_of = [&](const std::string& rid) {
    std::vector<int> phases;
    for (auto& e : research(rid).collection("pipeline_events").get())
      if (e.data().value("type", "") == "pipeline_stopped") phases.push_back(e.data().value("phase", -1));
    return phases;
  };
  auto has_event = [&](const std::string& rid, const std::string& type) {
    for (auto& e : research(rid).collection("pipeline_events").get())
      if (e.data().value("type", "") == type) return true;
    return false;
  };
  // The recovery at the next start, once it has read the tree (a read the emulator drops is
  // read again, as the next start would).
  auto rehydrate = [&](const std::string& rid) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      RehydrationSets sets;
      std::promise<std::pair<int, int>> done;
      auto fut = done.get_future();
      asio::co_spawn(core::loop(), rehydrate_owner_tree(&sets, &done), asio::detached);
      ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
      if (sets.rehydrated_rids.count(rid)) return;
    }
    ADD_FAILURE() << "the recovery never read research " << rid;
  };
  auto until_status = [&](const std::string& rid, const std::string& status) {
    EXPECT_TRUE(testkit::wait_until([&] { return research(rid).get().data().value("status", "") == status; }, 90s))
        << out_->text();
  };
  auto file = [](const fs::path& p) { return core::parse_record(core::read_file(p).value_or("")).value_or(Record()); };

  struct Row {
    const char* name;
    std::string rid;
    std::function<void(const std::string& rid, const fs::path& dir)> act;
    testkit::EndedBy by = testkit::EndedBy::run;
  };
  const Row rows[] = {
      {"a local resume of a served folder reaches its hand-over, bound to its research", "r-local",
       [&](const std::string& rid, const fs::path&) {
         run::set_run_stages({hand_over});
         EXPECT_EQ(resume_locally(rid).body["status"], "queued_resume");
         settled();
         EXPECT_EQ(bound_to("run_" + rid), "owner-1/" + rid);
         const Record d = research(rid).get().data();
         EXPECT_EQ(d.value("status", ""), "ongoing") << d.dump();
         EXPECT_EQ(d.value("beDone", false), true) << d.dump();
         EXPECT_FALSE(d.contains("summary")) << "the restart's word outlived the resume: " << d.dump();
         EXPECT_TRUE(has_event(rid, "pipeline_resumed")) << "the resume's events never reached the web app";
       }},
      {"a local resume of a served folder stopped from the web app", "r-web-stop",
       [&](const std::string& rid, const fs::path&) {
         run::set_run_stages({until_stopped});
         EXPECT_EQ(resume_locally(rid).body["status"], "queued_resume");
         ASSERT_TRUE(testkit::wait_until([&] { return waiting.load(); }, 60s)) << out_->text();
         research(rid).collection("commands").add(
             {{"action", "stop"}, {"commandId", "cmd-stop"}, {"timestamp", core::epoch_now_ms()}});
         settled();
         EXPECT_EQ(bound_to("run_" + rid), "owner-1/" + rid);
         const Record d = research(rid).get().data();
         EXPECT_EQ(d.value("status", ""), "stopped") << d.dump();
         EXPECT_EQ(d.value("phase", -1), 2);
         EXPECT_EQ(stops_of(rid), std::vector<int>{2});
       }},
      {"a local Stop of a resume waiting in the queue ends it in its phase without running it", "r-queued-stop",
       [&](const std::string& rid, const fs::path& dir) {
         run::set_run_stages({[note_bound](run::RunContext& ctx) -> asio::awaitable<void> {
           note_bound(ctx);
           ctx.update_delivery(Record{{"status", "completed"}});
           ctx.completed = true;
           co_return;
         }});
         // A run of this computer's own waits at the gate behind the web app's previous research,
         // and the served folder's resume waits behind it.
         research("prev").set({{"deviceId", "dev-1"}, {"status", "ongoing"}});
         core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
         core::_QUEUE_STATE.set("last_completed_rid", std::string("prev"));
         core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(core::epoch_now_ms()));
         write(q() / "local_first" / "checkpoint.json", R"({"last_completed_phase": 1, "topic": "First"})");
         write(q() / "local_first" / "documents" / "brief.md", "# Research Brief\n\n" + std::string(300, 'b'));
         EXPECT_EQ(call("POST", "/api/runs/local_first/resume").status, 200);
         ASSERT_TRUE(testkit::wait_until([] { return core::_QUEUE_STATE.get("gate_pending_job").has_value(); }, 30s));
         EXPECT_EQ(resume_locally(rid).body["queue_position"], 1);
         EXPECT_EQ(call("POST", "/api/runs/run_" + rid + "/stop").body,
                   (Record{{"status", "stop_requested"}, {"id", "run_" + rid}}));
         research("prev").update({{"status", "completed"}});
         until_status(rid, "stopped");
         settled();
         EXPECT_EQ(bound_to("local_first"), "/");
         EXPECT_EQ(bound_to("run_" + rid), "(never ran)");
         const Record d = research(rid).get().data();
         EXPECT_EQ(d.value("status", ""), "stopped") << d.dump();
         EXPECT_EQ(d.value("phase", -1), 2);
         EXPECT_EQ(stops_of(rid), std::vector<int>{2});
         EXPECT_EQ(file(dir / "delivery.json").value("status", ""), "stopped");
       }},
      {"a resume without the key waits for its Resume in its phase; with the key, the Resume runs", "r-no-key",
       [&](const std::string& rid, const fs::path& dir) {
         run::set_run_stages({hand_over});
         with_key(false);
         resume_from_web_app(rid, "q-no-key-1");
         ASSERT_TRUE(testkit::wait_until(
             [&] { return research(rid).get().data().value("summary", "") == run::kNoKeyResumeSummary && idle(); }, 90s))
             << out_->text();
         settled();
         {
           const Record d = research(rid).get().data();
           EXPECT_EQ(d.value("phase", -1), 2) << d.dump();
           EXPECT_EQ(d.value("summary", ""), run::kNoKeyResumeSummary);
           EXPECT_EQ(file(dir / "delivery.json").value("status", ""), "paused");
           EXPECT_FALSE(fs::exists(dir / ".stop"));
           EXPECT_EQ(bound_to("run_" + rid), "(never ran)");
           testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), dir);
         }
         with_key(true);
         resume_from_web_app(rid, "q-no-key-2");
         ASSERT_TRUE(testkit::wait_until([&] { return research(rid).get().data().value("beDone", false) == true; }, 90s))
             << out_->text();
         settled();
         EXPECT_EQ(bound_to("run_" + rid), "owner-1/" + rid);
         EXPECT_FALSE(research(rid).get().data().contains("summary"));
       }},
      {"a worker killed after the Stop's .stop, before its end: its recovery ends it stopped in its phase",
       "r-killed",
       [&](const std::string& rid, const fs::path& dir) {
         supervised(true);
         write(dir / ".stop", "stop");
         rehydrate(rid);
         const Record d = research(rid).get().data();
         EXPECT_EQ(d.value("status", ""), "stopped") << d.dump();
         EXPECT_EQ(d.value("phase", -1), 2);
         EXPECT_EQ(file(dir / "delivery.json").value("status", ""), "stopped");
         EXPECT_EQ(bound_to("run_" + rid), "(never ran)");
       }},
  };
  // An update's stop at the exits of phases 1, 2 and 3: the run writes no end, the worker leaves
  // it, and the recovery at the next start marks it for its Resume.
  struct UpdateRow {
    const char* name;
    std::string rid;
    int resume_at;
    run::RunStage stage;
  };
  const UpdateRow update_rows[] = {{"an update's stop at phase 1's exits", "r-update-1", 2, run::run_phase1_stage},
                                   {"an update's stop at phase 2's exits", "r-update-2", 3, run::run_phase2_stage},
                                   {"an update's stop at phase 3's exits", "r-update-3", 3, run::run_end_stage}};

  auto next_row = [&] {
    core::_QUEUE_STATE.erase("last_completed_uid");
    core::_QUEUE_STATE.erase("last_completed_rid");
    core::_QUEUE_STATE.erase("last_be_done_at");
    with_key(true);
    supervised(false);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    const fs::path dir = served(row.rid, 2, row.rid == "r-killed" ? "ongoing" : "paused_backend_restart");
    row.act(row.rid, dir);
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", row.rid), dir, row.by);
    // The web app finishes what was handed over.
    if (research(row.rid).get().data().value("beDone", false) == true) research(row.rid).update({{"status", "completed"}});
  }
  for (const UpdateRow& row : update_rows) {
    SCOPED_TRACE(row.name);
    next_row();
    const fs::path dir = served(row.rid, row.resume_at, "paused_backend_restart");
    run::set_run_stages(update_stop_then(row.stage));
    EXPECT_EQ(resume_locally(row.rid).body["status"], "queued_resume");
    settled();
    EXPECT_EQ(bound_to("run_" + row.rid), "owner-1/" + row.rid) << out_->text();
    EXPECT_EQ(research(row.rid).get().data().value("status", ""), "ongoing") << "the update's stop ended the run";
    EXPECT_TRUE(stops_of(row.rid).empty());
    rehydrate(row.rid);
    const Record d = research(row.rid).get().data();
    EXPECT_EQ(d.value("status", ""), "paused_backend_restart") << d.dump() << "\n" << out_->text();
    EXPECT_FALSE(fs::exists(dir / ".stop"));
    EXPECT_NE(file(dir / "delivery.json").value("status", ""), "stopped");
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", row.rid), dir, testkit::EndedBy::restart);
  }
  run::set_run_stages({});
}

// A run of another process in a run folder: flock(1) holding the folder's lock file, which says
// who holds it, as a run at the terminal's lock does.
class OtherProcessHold {
 public:
  OtherProcessHold(const fs::path& dir, const std::string& who) {
    write(dir / run::kFolderLockName, who + "\n");
    std::string error;
    core::ProcOptions o;
    o.new_session = true;  // flock and the command it runs go together
    child_ = core::Child::start({"flock", "-n", (dir / run::kFolderLockName).string(), "sleep", "600"}, o, &error);
    EXPECT_TRUE(child_) << error;
    EXPECT_TRUE(testkit::wait_until([&] { return run::folder_holder(dir).has_value(); }, 10s));
  }
  ~OtherProcessHold() { let_go(); }
  void let_go() {
    if (!child_) return;
    ::kill(-child_->pid(), SIGKILL);
    child_->wait();
    child_.reset();
  }

 private:
  std::optional<core::Child> child_;
};

// Everything in a run folder (its lock file aside), by name.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().filename() != run::kFolderLockName)
      out[fs::relative(e.path(), dir).string()] = core::read_file(e.path()).value_or("(unreadable)");
  return out;
}

// The research runs of this computer's local API meet a served folder on the worker's own wiring.
class LocalResumeTest : public LocalApiRunTest {
 protected:
  void SetUp() override {
    LocalApiRunTest::SetUp();
    if (HasFatalFailure()) return;
    admin().document("users/owner-1/settings/prefs").set({{"apiKeys", Record{{"anthropic", "sk-ant-test-key"}}}});
    core::_reset_resolved_key_cache();
    handles_ = setup_job_worker(core::loop().get_executor());
    worker_ = handles_.task;
    start_firestore_start_listener(handles_.queue, core::loop().get_executor());
  }
  void TearDown() override {
    api::detail::before_hand_over = nullptr;
    firebase::clear_faults();
    core::_delete_worker_lock(2);
    run::set_run_stages({});
    LocalApiRunTest::TearDown();
  }
  // A served run's folder whose brief and reports are done, with the user's feedback on phase 2
  // (so that its resume rolls it back to phase 2), paused by the user; its research waits for its
  // Resume after a restart.
  fs::path served(const std::string& rid) {
    const fs::path dir = q() / ("run_" + rid);
    write(dir / "owner.json", core::dumps_compact(Record{{"uid", "owner-1"}, {"researchId", rid}}));
    write(dir / "documents" / "brief.md", "# Research Brief\n\n" + std::string(300, 'b'));
    for (const char* agent : {"chatgpt", "gemini", "claude"})
      write(dir / "documents" / (std::string(agent) + ".md"), std::string(400, 'r'));
    write(dir / "phase2_complete.marker", "");
    write(dir / "feedback.json", R"({"2": "go deeper"})");
    write(dir / "config.json", R"({"skipPhases": []})");
    write(dir / ".pause", "pause");
    run::save_checkpoint(dir, 2, Record{{"topic", "Tidal power"}});
    write(dir / "delivery.json", R"({"status": "paused", "topic": "Tidal power"})");
    research(rid).set({{"deviceId", "dev-1"}, {"status", "paused_backend_restart"}, {"phase", 3}, {"currentPhase", 3},
                       {"topic", "Tidal power"}, {"backendRunId", "run_" + rid}, {"assignedWorker", 1},
                       {"summary", kRestartSummary}});
    return dir;
  }
  Answer resume(const std::string& rid) {
    return json("POST", "/api/runs/run_" + rid + "/resume", Record{{"config", Record{{"skipPhases", Record::array({3})}}}});
  }
  void resume_from_web_app(const std::string& rid, const std::string& id) {
    admin().document("devices/dev-1/queue/" + id).set({{"action", "resume"}, {"uid", "owner-1"}, {"researchId", rid},
                                                      {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms()},
                                                      {"backendRunId", "run_" + rid}});
  }
  bool idle() const {
    auto q = handles_.queue;
    return q->empty() && q->unfinished() == 0 && !core::_QUEUE_STATE.get_or<bool>("running", true);
  }
  void settled() {
    EXPECT_TRUE(testkit::wait_until([this] { return idle(); }, 90s)) << out_->text();
    ASSERT_TRUE(testkit::drain_writes());
  }
  // The research as the table compares it: what a resume may change of it.
  Record shown(const std::string& rid) {
    const Record d = research(rid).get().data();
    Record out = Record::object();
    for (const char* key : {"status", "summary", "assignedWorker", "phase", "beDone"})
      if (d.contains(key)) out[key] = d[key];
    return out;
  }
  // The run's stages: its hand-over, once the run has said whom it is for.
  void hand_over_stages() {
    run::set_run_stages({[this](run::RunContext& ctx) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        bound_[ctx.queue_dir.filename().string()] = ctx.params.uid.value_or("") + "/" + ctx.params.research_id.value_or("");
        paused_at_start_[ctx.queue_dir.filename().string()] = control::_controls.is_pause();
      }
      co_await run::run_end_stage(ctx);
    }});
  }
  std::string bound_to(const std::string& folder) {
    std::lock_guard lock(mu_);
    return bound_.count(folder) ? bound_[folder] : std::string("(never ran)");
  }
  void before_hand_over(std::function<void()> fn) { api::detail::before_hand_over = std::move(fn); }

  JobWorkerHandles handles_;
  std::map<std::string, std::string> bound_;
  std::map<std::string, bool> paused_at_start_;
};

// A local resume of a served folder makes every check that can refuse before it changes the
// folder, holding the folder's lock from its first check through its roll-back: each refusal
// (the research gone, final, stopped while the resume asked it, already in line; a second
// resume meanwhile; a sibling's claim; an owner.json that cannot be read; the store's failure,
// a lost reply among them) leaves the folder exactly as it was and the research as it stood (a
// hand-over whose reply was lost is put back). A run at the terminal that tries to take the
// folder while the resume asks its research is refused, and the resume rolls the folder back,
// hands it over and runs to its hand-over bound to its research.
TEST_F(LocalResumeTest, ARefusedLocalResumeLeavesItsFolderAsItWas) {
  testkit::ScaledClock clock(100);
  hand_over_stages();
  struct Row {
    const char* name;
    std::string rid;
    std::function<void(const std::string& rid, const fs::path& dir)> arrange;
    long status;
    std::string error;      // a part of the refusal's words
    Record research_after;  // null: as it stood
  };
  const Row rows[] = {
      {"the research is gone", "r-gone", [&](const std::string& rid, const fs::path&) { research(rid).delete_(); }, 409,
       "is gone — nothing to resume", Record()},
      {"the research ended for good", "r-final",
       [&](const std::string& rid, const fs::path&) { research(rid).update({{"status", "completed"}}); }, 409,
       "is completed (final) — nothing to resume", Record()},
      {"the research is stopped while the resume asks it", "r-stopped-then",
       [&](const std::string& rid, const fs::path&) {
         before_hand_over([this, rid] { research(rid).update({{"status", "stopped"}}); });
       },
       409, "is stopped (final) — nothing to resume", Record{{"status", "stopped"}}},
      {"a job of the research is in line", "r-in-line",
       [&](const std::string& rid, const fs::path&) {
         core::_QUEUE_STATE.set("gate_pending_job", Record{{"research_id", rid}, {"run_id", "another_folder"}});
       },
       409, "run is already running or queued", Record()},
      {"a sibling worker runs the folder", "r-sibling",
       [&](const std::string& rid, const fs::path&) { core::_write_worker_lock(2, rid, "run_" + rid); }, 409,
       "run is already running or queued", Record()},
      {"owner.json cannot be read", "r-owner",
       [&](const std::string&, const fs::path& dir) { write(dir / "owner.json", "{\"uid\": "); }, 500, "owner.json",
       Record()},
      {"the store refuses the hand-over", "r-store",
       [&](const std::string&, const fs::path&) {
         before_hand_over([] { firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 1); });
       },
       503, "could not be handed over", Record()},
      {"the hand-over's reply is lost", "r-lost",
       [&](const std::string&, const fs::path&) {
         before_hand_over([] {
           firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 1, firebase::FaultWhen::after_reply);
         });
       },
       503, "could not be handed over", Record()},
      {"the worker's exit is scheduled", "r-exiting",
       [&](const std::string&, const fs::path&) { serve::_exit_scheduled = true; }, 503,
       "this worker is restarting — resume the run once it is back", Record()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = served(row.rid);
    row.arrange(row.rid, dir);
    const auto files = folder_files(dir);
    const Record before = shown(row.rid);
    const Answer a = resume(row.rid);
    api::detail::before_hand_over = nullptr;
    firebase::clear_faults();
    core::_QUEUE_STATE.erase("gate_pending_job");
    core::_delete_worker_lock(2);
    serve::detail::reset_exit_scheduled();
    EXPECT_EQ(a.status, row.status) << a.raw;
    EXPECT_NE(a.body.value("error", "").find(row.error), std::string::npos) << a.raw;
    EXPECT_EQ(folder_files(dir), files) << "the refused resume changed the folder";
    EXPECT_EQ(run::folder_holder(dir), std::nullopt) << "the refused resume kept the folder";
    if (!row.research_after.is_null()) {
      EXPECT_EQ(shown(row.rid).value("status", ""), row.research_after.value("status", "")) << "the Stop's end";
    } else if (research(row.rid).get().exists()) {
      EXPECT_EQ(shown(row.rid), before);
    }
    EXPECT_TRUE(idle());
    EXPECT_EQ(bound_to("run_" + row.rid), "(never ran)");
  }

  // A second resume while the first asks the research is refused and changes nothing; a run at
  // the terminal that tries the folder meanwhile is refused it. The first goes on to its run.
  const std::string rid = "r-goes-on";
  const fs::path dir = served(rid);
  const auto files = folder_files(dir);
  Answer second;
  int terminal_take = -1;
  before_hand_over([&] {
    second = resume(rid);
    EXPECT_EQ(folder_files(dir), files) << "the folder changed before its research was handed over";
    auto c = core::Child::start({"flock", "-n", (dir / run::kFolderLockName).string(), "true"});
    terminal_take = c ? c->wait() : -2;
  });
  const Answer first = resume(rid);
  api::detail::before_hand_over = nullptr;
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.body.value("error", ""), "run is already running or queued");
  EXPECT_EQ(terminal_take, 1) << "a run of another process took the folder while the resume asked its research";
  EXPECT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body.value("status", ""), "queued_resume");
  settled();
  EXPECT_EQ(bound_to("run_" + rid), "owner-1/" + rid);
  const Record d = research(rid).get().data();
  EXPECT_EQ(d.value("beDone", false), true) << d.dump();
  EXPECT_FALSE(d.contains("summary")) << d.dump();
  EXPECT_FALSE(fs::exists(dir / "documents" / "chatgpt.md")) << "the roll-back to phase 2 did not happen";
  EXPECT_EQ(core::parse_record(core::read_file(dir / "config.json").value_or("")).value_or(Record()),
            (Record{{"skipPhases", Record::array({3})}}));
  testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), dir);
}

// Every served start gets a folder of its own: two starts of one topic waiting at the gate are
// named apart when they are handed off, and a start whose name a run at the terminal took while
// it waited runs in the next free folder, which its research's `backendRunId` names from its
// take-up on. Each run's owner.json names its own research; the terminal's folder stays its own.
TEST_F(LocalResumeTest, EveryServedStartRunsInAFolderOfItsOwn) {
  testkit::ScaledClock clock(100);
  hand_over_stages();
  // The job before them is still at its hand-over: the gate holds the next ones.
  research("prev").set({{"deviceId", "dev-1"}, {"status", "ongoing"}});
  core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
  core::_QUEUE_STATE.set("last_completed_rid", std::string("prev"));
  core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(core::epoch_now_ms()));
  const std::vector<std::string> rids = {"r-same-a", "r-same-b"};
  auto batch = admin().batch();
  for (const std::string& rid : rids) {
    batch.set(research(rid), {{"deviceId", "dev-1"}, {"status", "queued"}, {"topic", "Tidal power"}});
    batch.set(admin().document("devices/dev-1/queue/q-" + rid),
              {{"action", "start"}, {"uid", "owner-1"}, {"researchId", rid}, {"topic", "Tidal power"},
               {"submittedBy", "owner-1"}, {"timestamp", core::epoch_now_ms()}});
  }
  batch.commit();
  auto run_id_of = [this](const std::string& rid) {
    return research(rid).get().data().value("backendRunId", std::string());
  };
  ASSERT_TRUE(testkit::wait_until([&] { return !run_id_of(rids[0]).empty() && !run_id_of(rids[1]).empty(); }, 60s))
      << out_->text();
  const std::string named_a = run_id_of(rids[0]);
  EXPECT_NE(named_a, run_id_of(rids[1]));
  // A run at the terminal of the same topic takes the first one's name meanwhile.
  const fs::path terminal_dir = q() / named_a;
  write(terminal_dir / "meta.json", R"({"status": "ongoing"})");
  OtherProcessHold terminal(terminal_dir, "the run at the terminal in worker slot 1 (process 4242)");
  research("prev").update({{"status", "completed"}});
  // The first run hands over; the web app's last phase completes it, and the gate lets the
  // second go.
  ASSERT_TRUE(testkit::wait_until([&] { return bound_to(run_id_of(rids[0])) != "(never ran)"; }, 60s)) << out_->text();
  ASSERT_TRUE(testkit::wait_until([&] { return research(rids[0]).get().data().value("beDone", false); }, 60s));
  research(rids[0]).update({{"status", "completed"}});
  settled();
  std::set<std::string> folders{named_a};
  for (const std::string& rid : rids) {
    SCOPED_TRACE(rid);
    const std::string run_id = run_id_of(rid);
    EXPECT_EQ(bound_to(run_id), "owner-1/" + rid) << out_->text();
    Record owner = core::parse_record(core::read_file(q() / run_id / "owner.json").value_or("")).value_or(Record());
    if (owner.is_object()) owner.erase("requestMs");
    EXPECT_EQ(owner, (Record{{"uid", "owner-1"}, {"researchId", rid}}));
    EXPECT_TRUE(folders.insert(run_id).second) << run_id << " is another's folder";
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), q() / run_id);
  }
  EXPECT_NE(run_id_of(rids[0]), named_a);
  EXPECT_FALSE(fs::exists(terminal_dir / "owner.json"));
  EXPECT_EQ(core::read_file(terminal_dir / "meta.json"), R"({"status": "ongoing"})");
}

// A served run that another process's run keeps from its folder (a run at the terminal works in
// it) ends resumable: its research, which the hand-off set "ongoing", waits for its Resume and
// says who held the folder, whichever road brought the job (the web app's Resume; a local
// resume whose job waited in line while the terminal run took the folder). Once that run lets
// go, the research's Resume runs bound to it to its hand-over.
TEST_F(LocalResumeTest, AServedRunRefusedItsFolderWaitsForItsResume) {
  testkit::ScaledClock clock(100);
  hand_over_stages();
  const std::string holder = "the run at the terminal in worker slot 1 (process 4242)";
  struct Row {
    const char* name;
    std::string rid;
    bool local;  // a local resume waiting in line, else the web app's Resume
  // The local row first: the request listener is well up by the time the web app's first Resume
  // is written (a listen being set up can miss a write).
  } rows[] = {{"a local resume waiting in line", "r-local-line", true}, {"the web app's Resume", "r-web", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::_QUEUE_STATE.erase("last_completed_uid");
    core::_QUEUE_STATE.erase("last_completed_rid");
    core::_QUEUE_STATE.erase("last_be_done_at");
    const fs::path dir = served(row.rid);
    std::optional<OtherProcessHold> hold;
    if (row.local) {
      // The previous research is still in the web app's hands: the resume's job waits at the gate,
      // and the terminal run takes the folder meanwhile.
      research("prev").set({{"deviceId", "dev-1"}, {"status", "ongoing"}});
      core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
      core::_QUEUE_STATE.set("last_completed_rid", std::string("prev"));
      core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(core::epoch_now_ms()));
      EXPECT_EQ(resume(row.rid).body.value("status", ""), "queued_resume");
      ASSERT_TRUE(testkit::wait_until([] { return core::_QUEUE_STATE.get("gate_pending_job").has_value(); }, 30s));
      hold.emplace(dir, holder);
      research("prev").update({{"status", "completed"}});
    } else {
      hold.emplace(dir, holder);
      resume_from_web_app(row.rid, std::string("q-") + row.rid);
    }
    const std::string summary = run::folder_refused_resume_summary(holder, false);
    ASSERT_TRUE(testkit::wait_until(
        [&] { return research(row.rid).get().data().value("summary", "") == summary && idle(); }, 90s))
        << out_->text();
    settled();
    Record d = research(row.rid).get().data();
    EXPECT_EQ(d.value("status", ""), "paused_backend_restart") << d.dump();
    EXPECT_EQ(bound_to("run_" + row.rid), "(never ran)");
    // The folder's records are the terminal run's own.
    testkit::RunLeft left{d, Record(), Record(), {}};
    testkit::expect_final(left);

    hold->let_go();
    resume_from_web_app(row.rid, std::string("q2-") + row.rid);
    ASSERT_TRUE(testkit::wait_until([&] { return research(row.rid).get().data().value("beDone", false) == true; }, 90s))
        << out_->text();
    settled();
    EXPECT_EQ(bound_to("run_" + row.rid), "owner-1/" + row.rid);
    d = research(row.rid).get().data();
    EXPECT_FALSE(d.contains("summary")) << "the refusal's words outlived the Resume: " << d.dump();
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", row.rid), dir);
    research(row.rid).update({{"status", "completed"}});
  }
}

// The Retry of a crash card is a resume: where it finds no Anthropic key, its research waits for
// its Resume in its phase and the card it answered is gone with it, never left beside
// "paused_backend_restart" for a run that is not there.
TEST_F(LocalResumeTest, ACrashCardsRetryThatFindsNoKeyLeavesNoCard) {
  testkit::ScaledClock clock(100);
  testkit::ScopedEnv no_env_key("ANTHROPIC_API_KEY", std::nullopt);
  hand_over_stages();
  admin().document("users/owner-1/settings/prefs").set({{"apiKeys", Record::object()}});
  core::_reset_resolved_key_cache();
  const std::string rid = "r-crash-retry";
  const fs::path dir = served(rid);
  fs::remove(dir / "feedback.json");
  write(dir / "delivery.json", R"({"status": "ongoing", "topic": "Tidal power"})");
  research(rid).update({{"status", "ongoing"},
                        {"summary", firebase::DELETE_FIELD},
                        {"pendingDecision", Record{{"alert_id", "phase3_crash_loop"}, {"kind", "phase_error"}, {"phase", 3}}}});
  resume_from_web_app(rid, "q-crash-retry");
  ASSERT_TRUE(testkit::wait_until(
      [&] { return research(rid).get().data().value("summary", "") == run::kNoKeyResumeSummary && idle(); }, 90s))
      << out_->text();
  settled();
  const Record d = research(rid).get().data();
  EXPECT_EQ(d.value("status", ""), "paused_backend_restart") << d.dump();
  EXPECT_FALSE(d.contains("pendingDecision")) << "the crash card outlived its Retry: " << d.dump();
  EXPECT_EQ(bound_to("run_" + rid), "(never ran)");
  testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), dir);
}

// The local API's Pause of a resume that waits in line is kept: its run starts paused, as a
// running one is once the Pause arrives. Its Stop or Pause of a folder that another process's run
// works in is refused, naming the holder, and writes nothing: that run goes on, its folder and
// research as they were, and this worker does not end.
TEST_F(LocalResumeTest, APauseOfAQueuedResumeIsKeptAndAStopOfAFolderAnotherProcessHoldsIsRefused) {
  testkit::ScaledClock clock(100);
  hand_over_stages();
  {
    SCOPED_TRACE("a Stop or a Pause of a folder another process holds");
    const std::string rid = "r-held-stop";
    const fs::path dir = served(rid);
    write(dir / "delivery.json", R"({"status": "ongoing", "topic": "Tidal power"})");
    fs::remove(dir / ".pause");
    research(rid).update({{"status", "ongoing"}});
    const std::string holder = "the run at the terminal in worker slot 1 (process 4242)";
    OtherProcessHold hold(dir, holder);
    const auto files = folder_files(dir);
    const Record before = shown(rid);
    // The feedback and the configuration write into the folder too (the feedback's `.pause` is a
    // Pause), and are refused the same way.
    struct Write {
      const char* method;
      const char* action;
      Record body;
    };
    for (const Write& w : {Write{"POST", "stop", Record()}, Write{"POST", "pause", Record()},
                           Write{"POST", "feedback", Record{{"phase", 2}, {"message", "go wider"}}},
                           Write{"PATCH", "config", Record{{"videoEnabled", false}}}}) {
      SCOPED_TRACE(w.action);
      const std::string path = "/api/runs/run_" + rid + "/" + w.action;
      const Answer a = w.body.is_null() ? call(w.method, path) : json(w.method, path, w.body);
      EXPECT_EQ(a.status, 409) << a.raw;
      EXPECT_EQ(a.body.value("error", ""), "run is running in another process: its folder is in use by " + holder);
      EXPECT_EQ(folder_files(dir), files);
      EXPECT_EQ(shown(rid), before);
      EXPECT_TRUE(exits().empty());
      EXPECT_FALSE(control::_controls.is_stop());
      EXPECT_FALSE(control::_controls.is_pause());
    }
  }
  {
    // A Stop or Pause that reaches this worker's own resume while it hands the research over is
    // that run's: the Stop ends the research and the resume runs nothing; the Pause stays, and
    // the resumed run starts paused.
    SCOPED_TRACE("a Stop during this worker's own resume hand-over");
    const std::string rid = "r-own-stop";
    const fs::path dir = served(rid);
    Answer stop;
    before_hand_over([&] { stop = call("POST", "/api/runs/run_" + rid + "/stop"); });
    const Answer a = resume(rid);
    api::detail::before_hand_over = nullptr;
    EXPECT_EQ(stop.body, (Record{{"status", "stop_requested"}, {"id", "run_" + rid}})) << stop.raw;
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body.value("error", ""), "Run was stopped (terminal). Cannot resume — start a new run.");
    settled();
    EXPECT_EQ(bound_to("run_" + rid), "(never ran)");
    EXPECT_TRUE(fs::exists(dir / ".stop"));
    EXPECT_EQ(research(rid).get().data().value("status", ""), "stopped") << research(rid).get().data().dump();
    EXPECT_EQ(core::parse_record(core::read_file(dir / "delivery.json").value_or("")).value_or(Record()).value("status", ""),
              "stopped");
    EXPECT_EQ(run::folder_holder(dir), std::nullopt);
  }
  {
    SCOPED_TRACE("a Pause during this worker's own resume hand-over");
    const std::string rid = "r-own-pause";
    const fs::path dir = served(rid);
    std::atomic<bool> waiting{false};
    run::set_run_stages({[this, &waiting](run::RunContext& ctx) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        paused_at_start_[ctx.queue_dir.filename().string()] = control::_controls.is_pause();
      }
      waiting = true;
      (void)co_await control::_controls.stop_event.wait(std::chrono::hours(1));
      if (control::_controls.is_stop()) throw run::PhaseStopped(2);
    }});
    Answer pause;
    before_hand_over([&] { pause = call("POST", "/api/runs/run_" + rid + "/pause"); });
    EXPECT_EQ(resume(rid).body.value("status", ""), "queued_resume");
    api::detail::before_hand_over = nullptr;
    EXPECT_EQ(pause.body, (Record{{"status", "pause_requested"}, {"id", "run_" + rid}})) << pause.raw;
    ASSERT_TRUE(testkit::wait_until([&] { return waiting.load(); }, 60s)) << out_->text();
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(paused_at_start_["run_" + rid], true) << "the run started as if no Pause had come";
    }
    research(rid).collection("commands").add({{"action", "stop"}, {"commandId", "cmd-stop"}, {"timestamp", core::epoch_now_ms()}});
    settled();
    EXPECT_EQ(research(rid).get().data().value("status", ""), "stopped");
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), dir);
    hand_over_stages();
  }
  {
    SCOPED_TRACE("a Pause of a queued resume");
    const std::string rid = "r-pause";
    const fs::path dir = served(rid);
    // The run notes how it started, then waits in its phase until the user stops it.
    std::atomic<bool> waiting{false};
    run::set_run_stages({[this, &waiting](run::RunContext& ctx) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        paused_at_start_[ctx.queue_dir.filename().string()] = control::_controls.is_pause();
      }
      waiting = true;
      (void)co_await control::_controls.stop_event.wait(std::chrono::hours(1));
      if (control::_controls.is_stop()) throw run::PhaseStopped(2);
    }});
    research("prev").set({{"deviceId", "dev-1"}, {"status", "ongoing"}});
    core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
    core::_QUEUE_STATE.set("last_completed_rid", std::string("prev"));
    core::_QUEUE_STATE.set("last_be_done_at", static_cast<long long>(core::epoch_now_ms()));
    EXPECT_EQ(resume(rid).body.value("status", ""), "queued_resume");
    ASSERT_TRUE(testkit::wait_until([] { return core::_QUEUE_STATE.get("gate_pending_job").has_value(); }, 30s));
    EXPECT_EQ(call("POST", "/api/runs/run_" + rid + "/pause").body,
              (Record{{"status", "pause_requested"}, {"id", "run_" + rid}}));
    research("prev").update({{"status", "completed"}});
    ASSERT_TRUE(testkit::wait_until([&] { return waiting.load(); }, 60s)) << out_->text();
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(paused_at_start_["run_" + rid], true) << "the run started as if no Pause had come";
    }
    research(rid).collection("commands").add({{"action", "stop"}, {"commandId", "cmd-stop"}, {"timestamp", core::epoch_now_ms()}});
    settled();
    EXPECT_EQ(research(rid).get().data().value("status", ""), "stopped");
    testkit::expect_final(admin(), cloud::research_doc_path("owner-1", rid), dir);
    hand_over_stages();
  }
}

}  // namespace
}  // namespace zv::serve
