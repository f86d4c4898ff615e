// The local API's routes that meet the store, on the Firestore emulator: the deletion's
// cascade (with the health route answering while it runs), the stop of a run no worker holds,
// and the health of a worker whose next job waits at the gate between runs.
#include <gtest/gtest.h>

#include <future>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cli/module_load.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "core/epoch_clock.hpp"
#include "core/api_keys.hpp"
#include "run/budget.hpp"
#include "run/checkpoint.hpp"
#include "run/pipeline.hpp"
#include "run/stages.hpp"
#include "serve/rehydrate.hpp"
#include "serve/server.hpp"
#include "serve/intake.hpp"
#include "serve/job_worker.hpp"
#include "serve/local_api_routes.hpp"
#include "testkit/records.hpp"
#include "testkit/run_final.hpp"
#include "testkit/wait_clocks.hpp"
#include "tests/serve/local_api_harness.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;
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
  ASSERT_TRUE(cloud::event_writer().drain(60s));
  ASSERT_TRUE(cloud::status_writer().drain(60s));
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
    ASSERT_TRUE(cloud::event_writer().drain(60s));
    ASSERT_TRUE(cloud::status_writer().drain(60s));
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

}  // namespace
}  // namespace zv::serve
