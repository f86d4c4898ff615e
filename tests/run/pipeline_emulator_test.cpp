// The run's set-up against the Firestore emulator: a run without a key changes nothing; a new
// run's folder, topic, inline brief and configuration; the user's files refused outside the
// research and the card when none arrives; the resume branches; the research document's
// `pipelineConfig` laid over the stored configuration; the key a served run takes from the web
// app. The program's own wiring binds the run; a stage installed by the test in place of the
// real ones sees the run context the set-up hands on.
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "cli/module_load.hpp"
#include "cloud/events.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "control/command_listener.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/api_keys.hpp"
#include "core/capture.hpp"
#include "core/claims.hpp"
#include "core/cloud_hooks.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "run/folder_lock.hpp"
#include "run/pipeline.hpp"
#include "run/stages.hpp"
#include "testkit/records.hpp"
#include "testkit/research_run.hpp"
#include "testkit/run_final.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

void on_loop(asio::awaitable<void> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  fut.get();
}

// What the stage saw of the run, with the run's bindings at that moment.
struct Seen {
  RunContext ctx;
  bool bound = false;
  bool listening = false;
  bool tracks = false;
};

class RunSetUp : public testkit::HomeTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(home());
    core::_init_paths();
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_recent_events();
    core::_reset_resolved_key_cache();
    connect_emulator();
    put_research_doc();
    cli::install_program_hooks();
    set_run_stages({[this](RunContext& ctx) -> asio::awaitable<void> {
      seen = Seen{ctx, cloud::current_run_identity().set(), control::command_listener_active(),
                  core::_tracks_dir().has_value()};
      ctx.completed = true;  // the run's end is not what these tests look at
      co_return;
    }});
  }
  void TearDown() override {
    cli::install_program_hooks();
    control::_stop_command_listener();
    leave_emulator();
    core::_set_program_dir_for_tests({});
  }
  RunParams served(std::string topic) const {
    RunParams p;
    p.topic = std::move(topic);
    p.uid = "u1";
    p.research_id = "r1";
    p.run_id = "run-1";
    return p;
  }
  std::string run(RunParams p) {
    return captured([&] { on_loop(run_pipeline(std::move(p))); });
  }
  // After every run: the bindings undone and nothing left running.
  void expect_cleaned_up() const {
    EXPECT_FALSE(cloud::current_run_identity().set());
    EXPECT_FALSE(control::command_listener_active());
    EXPECT_FALSE(core::_tracks_dir().has_value());
    EXPECT_FALSE(control::_runtime.dispatcher_task);
  }
  testkit::ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
  testkit::ScopedEnv run_env_{"VX_RUN_ID", std::nullopt};
  std::optional<Seen> seen;
};

// Without an Anthropic key no phase runs. At the terminal the run changes nothing (the command
// says why and fails); a served run ends stopped in phase 0 with what the user can do about it,
// so that its research never waits on a run that never began.
TEST_F(RunSetUp, ARunWithoutAKeyEndsBeforeItsFirstPhase) {
  testkit::ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
  struct Case {
    const char* what;
    bool served;
    bool account_refused;  // the account's keys cannot be read
    std::string summary;   // the research's, empty when nothing is written
  } cases[] = {
      {"at the terminal", false, false, ""},
      {"a served run whose account has no key", true, false,
       "No Anthropic API key — add one in Account settings, then start the research again"},
      {"a served run whose account could not be read", true, true,
       "Couldn't read your Anthropic key from Account settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home() / "queues");
    put_research_doc();
    cloud::detail::clear_recent_events();
    core::_reset_resolved_key_cache();
    cli::install_program_hooks();
    testkit::pair_test_device();
    if (c.account_refused) {
      core::CloudHooks hooks = core::cloud_hooks();
      hooks.get_document = [](const std::string&) -> std::optional<Record> {
        throw std::runtime_error("PERMISSION_DENIED: Missing or insufficient permissions.");
      };
      core::set_cloud_hooks(std::move(hooks));
    }
    control::_controls.skip_init_verify = true;
    control::_runtime.phase = 2;
    seen.reset();
    RunParams p = served("topic");
    if (!c.served) {
      p.uid.reset();
      p.research_id.reset();
    }
    std::string out = run(std::move(p));
    drain();
    EXPECT_THAT(lines_with(out, "[ERROR]"), ElementsAre("[ERROR] No API key (set ANTHROPIC_API_KEY)"));
    EXPECT_FALSE(seen);
    EXPECT_TRUE(control::_controls.skip_init_verify);
    EXPECT_EQ(std::getenv("VX_RUN_ID"), nullptr);
    const Record d = doc();
    if (!c.served) {
      EXPECT_EQ(testkit::unordered(d), testkit::unordered(Record{{"topic", "t"}, {"status", "ongoing"}}));
      EXPECT_FALSE(fs::exists(home() / "queues"));
      EXPECT_THAT(testkit::recent_events(), IsEmpty());
      continue;
    }
    EXPECT_EQ(d.value("status", ""), "stopped");
    EXPECT_EQ(d.value("phase", -1), 0);
    EXPECT_EQ(d.value("summary", ""), c.summary);
    const auto stops = testkit::recent_events_of("pipeline_stopped");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["phase"], 0);
    EXPECT_EQ(stops[0]["data"]["reason"], "no_api_key");
    const fs::path folder = home() / "queues" / "run-1";
    EXPECT_EQ(Record::parse(core::read_file(folder / "meta.json").value_or("{}")).value("summary", ""), c.summary);
    // The research's events collection outlives a case: the run's own are those of the ring.
    testkit::expect_final(testkit::RunLeft{
        .research = d,
        .meta = Record::parse(core::read_file(folder / "meta.json").value_or("null")),
        .delivery = Record::parse(core::read_file(folder / "delivery.json").value_or("null")),
        .events = testkit::recent_events()});
    expect_cleaned_up();
  }
}

// A resume without a key waits for its Resume, but never over the end a cancel wrote before it
// looked: the research keeps the cancel's status and summary, and its run folder says nothing
// of a pause.
TEST_F(RunSetUp, AResumeWithoutAKeyLeavesTheEndACancelWrote) {
  testkit::ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
  testkit::pair_test_device();
  const fs::path folder = home() / "queues" / "run-1";
  fs::create_directories(folder / "documents");
  core::write_file_atomic(folder / "checkpoint.json", R"({"last_completed_phase": 1, "topic": "t"})");
  core::write_file_atomic(folder / "documents" / "brief.md", "# Research Brief\n\nb");
  // The cancel's status has landed; its stop has not reached the run yet.
  const Record cancelled{{"topic", "t"}, {"status", "stopped"}, {"phase", 2}, {"summary", "Cancelled while queued"}};
  db_->document(doc_path()).set(cancelled);
  RunParams p = served("t");
  p.resume_dir = folder;
  const std::string out = run(std::move(p));
  drain();
  EXPECT_FALSE(seen);
  EXPECT_THAT(lines_with(out, "No Anthropic key for the resume"),
              ElementsAre("[WARN] No Anthropic key for the resume — its research is stopped already: left as it is"));
  const Record d = doc();
  EXPECT_EQ(d.value("status", ""), "stopped") << d.dump();
  EXPECT_EQ(d.value("phase", -1), 2);
  EXPECT_EQ(d.value("summary", ""), "Cancelled while queued");
  EXPECT_FALSE(fs::exists(folder / "meta.json"));
  EXPECT_FALSE(fs::exists(folder / "delivery.json"));
  EXPECT_EQ(folder_holder(folder), std::nullopt);
  expect_cleaned_up();
}

// A served run whose environment has no key takes the account's key from the API Config the
// user saved in the web app (the paired owner's preferences), and this device's own key over it.
TEST_F(RunSetUp, AServedRunTakesTheKeyTheUserSavedInTheWebApp) {
  testkit::ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
  testkit::pair_test_device();
  struct Case {
    const char* what;
    Record api_keys;
    std::string key;
  } cases[] = {
      {"the account's key", Record{{"anthropic", "sk-ant-account"}}, "sk-ant-account"},
      {"this device's own key over it",
       Record{{"anthropic", "sk-ant-account"}, {"byDevice", Record{{"dev-1", Record{{"anthropic", "sk-ant-device"}}}}}},
       "sk-ant-device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_->document("users/owner-1/settings/prefs").set(Record{{"apiKeys", c.api_keys}});
    core::_reset_resolved_key_cache();
    core::_DEVICE_KEY_OVERRIDE_MEMO.set({});
    seen.reset();
    std::string out = run(served("Tidal power"));
    ASSERT_TRUE(seen) << out;
    EXPECT_EQ(seen->ctx.params.api_key.value_or(""), c.key);
    EXPECT_THAT(lines_with(out, "[ERROR]"), IsEmpty()) << out;
    expect_cleaned_up();
  }
}

TEST_F(RunSetUp, ANewRunsFolderTopicBriefAndConfiguration) {
  struct Case {
    const char* name;
    std::string topic;
    std::optional<std::string> run_id;
    std::string brief_text;
    Record links;
    std::string want_topic;
    std::string want_folder_start;
    std::optional<std::string> want_brief;  // documents/brief.md, none: not written
  } cases[] = {
      {"white space collapses; the name from the topic and the time", "  deep   sea\n mining ", std::nullopt, "",
       Record::array(), "deep sea mining", core::safe_name("deep sea mining") + "_", std::nullopt},
      {"an inline brief gets its heading", "t", "run-a", "Look at X.", Record::array(), "t", "run-a",
       "# Research Brief\n\nLook at X."},
      {"a headed inline brief stays as it is", "t", "run-b", "  # Research Brief\nBody", Record::array(), "t",
       "run-b", "  # Research Brief\nBody"},
      {"an address with labelled links", "https://example.org/x", "run-c", "",
       Record::array({Record{{"label", "A"}}, Record{{"label", " "}}, Record{{"label", "B"}}, Record{{"label", "A"}}}),
       "Research from A, B", "run-c", std::nullopt},
      {"unlabelled links keep the address", "https://example.org/x", "run-d", "",
       Record::array({Record{{"url", "https://a"}}}), "https://example.org/x", "run-d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.reset();
    RunParams p = served(c.topic);
    p.run_id = c.run_id;
    p.brief_text = c.brief_text;
    p.user_links = c.links;
    p.config = Record{{"podcastLength", "short"}};
    run(std::move(p));
    ASSERT_TRUE(seen);
    const RunContext& ctx = seen->ctx;
    EXPECT_EQ(ctx.params.topic, c.want_topic);
    EXPECT_EQ(ctx.queue_dir.parent_path(), home() / "queues");
    EXPECT_THAT(ctx.queue_dir.filename().string(), ::testing::StartsWith(c.want_folder_start));
    EXPECT_EQ(ctx.start_phase, 1);
    EXPECT_EQ(ctx.cfg.podcast_length, "short");
    EXPECT_EQ(Record::parse(*core::read_file(ctx.queue_dir / "config.json")), (Record{{"podcastLength", "short"}}));
    const fs::path brief = ctx.queue_dir / "documents" / "brief.md";
    if (c.want_brief) {
      EXPECT_EQ(core::read_file(brief), c.want_brief);
      EXPECT_EQ(ctx.params.brief_file, brief);
    } else {
      EXPECT_FALSE(fs::exists(brief));
    }
    EXPECT_TRUE(seen->bound);
    EXPECT_TRUE(seen->listening);
    EXPECT_TRUE(seen->tracks);
    expect_cleaned_up();
    if (c.run_id) {
      EXPECT_EQ(std::string(std::getenv("VX_RUN_ID")), *c.run_id);
    }
  }
}

TEST_F(RunSetUp, AttachedFilesOutsideTheResearchAreRefusedAndNoneArrivingEndsTheRun) {
  RunParams p = served("t");
  p.user_sources = Record::array({
      Record{{"name", "theirs.pdf"}, {"storagePath", "users/other/researches/r9/sources/theirs.pdf"}},
      Record{{"name", "up.pdf"}, {"storagePath", "users/u1/researches/r1/sources/../../r2/sources/x.pdf"}},
      Record{{"name", "no-path.pdf"}},
  });
  std::string out = run(std::move(p));
  EXPECT_THAT(lines_with(out, "refused"),
              ElementsAre("[WARN] Flow B source refused (outside this research): "
                          "users/other/researches/r9/sources/theirs.pdf",
                          "[WARN] Flow B source refused (outside this research): "
                          "users/u1/researches/r1/sources/../../r2/sources/x.pdf"));
  EXPECT_THAT(lines_with(out, "Flow B"), ::testing::Contains("[INFO] Flow B sources: 0 downloaded, 3 failed"));
  EXPECT_THAT(lines_with(out, "[ERROR]"),
              ElementsAre("[ERROR] Flow B: ALL 3 source downloads failed — aborting"));
  auto cards = testkit::recent_events_of("pipeline_error");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["data"]["error"], "Couldn't open your attached files");
  // The run ends here, so the card offers nothing a run would have to hear; the research says why.
  EXPECT_EQ(cards[0]["data"]["actions"], Record::array());
  EXPECT_FALSE(seen);
  expect_cleaned_up();
  drain();
  EXPECT_EQ(doc().value("status", ""), "stopped");
  EXPECT_EQ(doc().value("summary", ""), "Couldn't open your attached files");
}

TEST_F(RunSetUp, StoredNamesOfAttachedFiles) {
  testkit::TempDir docs;
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {"brief.md", "src-brief.md"},         {"My File (1).pdf", "My-File--1-.pdf"},
      {"Chatgpt.md", "src-Chatgpt.md"},     {"consolidated.txt", "src-consolidated.txt"},
      {"Zürich.pdf", "Z-rich.pdf"},         {"..", "source"},
      {"", "source"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::stored_source_name(c.name), c.stored) << c.name;
  // A long name is shortened in its stem to 80 characters in all, its extension kept; a tail
  // too long to be an extension is cut with the rest.
  const std::string survey =
      "Smith et al 2023 A comprehensive survey of harbour sediment transport models final v2.pdf";
  const struct {
    std::string name, stored;
  } long_names[] = {
      {std::string(100, 'a') + ".pdf", std::string(76, 'a') + ".pdf"},
      {survey, "Smith-et-al-2023-A-comprehensive-survey-of-harbour-sediment-transport-models.pdf"},
      {std::string(90, 'b') + ".docx", std::string(75, 'b') + ".docx"},
      {std::string(70, 'c') + "." + std::string(30, 'd'), std::string(70, 'c') + "." + std::string(9, 'd')},
      {std::string(80, 'e') + ".md", std::string(77, 'e') + ".md"},
      {std::string(77, 'f') + ".md", std::string(77, 'f') + ".md"},
      {std::string(90, 0x7f) + ".txt", std::string(76, '-') + ".txt"},
  };
  for (const auto& c : long_names) {
    const std::string stored = detail::stored_source_name(c.name);
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_LE(stored.size(), 80u) << c.name;
    EXPECT_EQ(detail::agents_take_source(stored), detail::agents_take_source(c.name)) << c.name;
  }
  for (const char* want : {"a.pdf", "a-2.pdf", "a-2-3.pdf"}) {
    fs::path dest = detail::free_destination(docs.path(), "a.pdf");
    EXPECT_EQ(dest.filename(), want);
    core::write_file_atomic(dest, "x");
  }
  EXPECT_TRUE(detail::source_path_allowed("users/u1/researches/r1/sources/a.pdf", "u1", "r1"));
  for (const char* path : {"users/u1/researches/r1/sources/", "users/u1/researches/r1/sources/..",
                           "users/u1/researches/r1/other/a.pdf", "users/u1/researches/r10/sources/a.pdf"})
    EXPECT_FALSE(detail::source_path_allowed(path, "u1", "r1")) << path;
}

TEST_F(RunSetUp, ResumedRuns) {
  // Finished: nothing to resume.
  fs::path done = home() / "queues" / "done_20260101_120000";
  fs::create_directories(done);
  core::write_file_atomic(done / "delivery.json", R"({"status": "completed"})");
  RunParams p = served("");
  p.resume_dir = done;
  std::string out = run(p);
  EXPECT_THAT(lines_with(out, "nothing to resume"), ElementsAre("[INFO] Pipeline already complete — nothing to resume"));
  EXPECT_FALSE(seen);
  expect_cleaned_up();

  // The back-end part is done: the web app is told again.
  cloud::detail::clear_recent_events();
  fs::path p5 = home() / "queues" / "five_20260101_120000";
  fs::create_directories(p5);
  core::write_file_atomic(p5 / "checkpoint.json",
                          R"({"youtube_url": "https://youtu.be/v", "notebook_url": "https://nb/1"})");
  p.resume_dir = p5;
  run(p);
  EXPECT_FALSE(seen);
  auto complete = testkit::recent_events_of("phase_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["phase"], 4);
  EXPECT_EQ(complete[0]["data"]["links"],
            Record::array({Record{{"label", "YouTube Video"}, {"url", "https://youtu.be/v"}, {"verified", true}},
                           Record{{"label", "NotebookLM"}, {"url", "https://nb/1"}, {"verified", true}}}));
  EXPECT_EQ(Record::parse(*core::read_file(p5 / "delivery.json"))["status"], "completed");
  EXPECT_EQ(Record::parse(core::read_file(p5 / "meta.json").value_or("{}")).value("status", ""), "completed");
  drain();
  Record d = doc();
  EXPECT_EQ(d["currentPhase"], 5);
  EXPECT_EQ(d["beDone"], true);
  EXPECT_EQ(d["status"], "ongoing");
  expect_cleaned_up();

  // Phase 4 on: no restart of a phase, the topic from the folder, the run state restored, a
  // stale pause cleared.
  cloud::detail::clear_recent_events();
  fs::path p4 = home() / "queues" / "deep_sea_mining_20260101_120000";
  fs::create_directories(p4 / "podcasts");
  core::write_file_atomic(p4 / "podcasts" / "a.mp3", "id3");
  core::write_file_atomic(p4 / "checkpoint.json",
                          R"({"audio_path": "gone.mp3", "brief_url": "https://app/b",
                              "agent_states": {"gemini": "done"}, "last_event_id": "ev-9"})");
  core::write_file_atomic(p4 / "delivery.json", R"({"status": "paused"})");
  core::write_file_atomic(p4 / "config.json", R"({"skipPhases": [2]})");
  p.resume_dir = p4;
  p.config = Record{{"skipPhases", Record::array({1})}};
  out = run(p);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ctx.start_phase, 4);
  EXPECT_EQ(seen->ctx.params.topic, "deep sea mining");
  EXPECT_EQ(seen->ctx.cfg.skip_phases, (std::set<int>{2}));
  EXPECT_EQ(seen->ctx.brief_url, "https://app/b");
  EXPECT_EQ(testkit::recent_events_of("pipeline_resumed").size(), 1u);
  EXPECT_THAT(testkit::recent_events_of("phase_restart"), IsEmpty());
  EXPECT_EQ(Record::parse(*core::read_file(p4 / "delivery.json"))["status"], "ongoing");
  EXPECT_THAT(lines_with(out, "stale pause"),
              ElementsAre("[INFO] Resume: delivery.json status paused → ongoing (stale pause cleared)"));
  expect_cleaned_up();
}

// The hand-over (`beDone`, the web app's trigger) comes after the status writer landed what the
// run's end queued on it: a web app that takes the research over reads phase 3 complete, never
// an entry the record's copy ended with no status yet.
TEST_F(RunSetUp, TheHandOverWaitsForPhase3sStatusToLand) {
  const fs::path dir = home() / "queues" / "tidal_20260101_120000";
  fs::create_directories(dir);
  enter_run();
  core::init_tracks("run-1");
  RunContext ctx;
  ctx.queue_dir = dir;
  ctx.params = served("tidal");
  ctx.start_phase = 3;
  ctx.p3_ran = true;
  // The status writer is busy with an earlier write while the run's end queues its own.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  cloud::status_writer().post([gate] { gate.wait(); });
  std::string out;
  std::thread end([&] { out = captured([&] { on_loop(run_end_stage(ctx)); }); });
  // Behind the held write: phase 3's status, the record's copy, then the run's own wait for them.
  const bool settled = testkit::wait_until(
      [&] { return doc().value("beDone", false) || cloud::status_writer().pending() >= 4; }, 60s, 20ms);
  const Record at = doc();
  const size_t queued = cloud::status_writer().pending();
  release.set_value();
  end.join();
  ASSERT_TRUE(settled) << "the status writer holds " << queued << " jobs; the research: " << at.dump() << out;
  EXPECT_THAT(lines_with(out, "still wait"), IsEmpty());
  EXPECT_FALSE(at.value("beDone", false)) << "handed over before phase 3's status landed: " << at.dump();
  drain();
  const Record d = doc();
  EXPECT_EQ(d["beDone"], true);
  EXPECT_EQ(d["needsFeTrigger"], true);
  Record third;
  for (const auto& e : d.value("phases", Record::array()))
    if (e.value("phase", -1) == 3) third = e;
  EXPECT_EQ(third.value("status", ""), "complete") << d.dump();
  EXPECT_TRUE(third.value("completedAt", Record()).is_number()) << d.dump();
  EXPECT_TRUE(ctx.completed);
  core::clear_tracks();
  cloud::clear_run_identity();
}

// One run folder, one run: while another run holds a folder, a served run of it (a resume, or a
// new run named after it) is refused at once, says who holds it, and writes nothing into the
// folder. Its research, which its hand-off set "ongoing" for it, waits for its Resume again,
// saying who held the folder, unless a sibling worker's run of that research holds it; once the
// holder lets go, the resume runs and holds the folder for its whole life, naming itself, and
// lets go at its end.
TEST_F(RunSetUp, ARunFolderIsWorkedByOneRunAtATime) {
  const fs::path folder = home() / "queues" / "run-1";
  fs::create_directories(folder / "documents");
  core::write_file_atomic(folder / "checkpoint.json", R"({"last_completed_phase": 1, "topic": "t"})");
  core::write_file_atomic(folder / "documents" / "brief.md", "# Research Brief\n\nb");
  core::write_file_atomic(folder / "meta.json", R"({"status": "ongoing", "phase": 2})");
  core::write_file_atomic(folder / "delivery.json", R"({"status": "ongoing"})");
  const auto records = [&] {
    return core::read_file(folder / "meta.json").value_or("") + core::read_file(folder / "delivery.json").value_or("") +
           core::read_file(folder / "checkpoint.json").value_or("") + (fs::exists(folder / "config.json") ? "config" : "");
  };
  const std::string before = records();
  const std::string holder = "the run at the terminal in worker slot 1 (process 4242)";
  struct Case {
    const char* what;
    bool resume;
    bool sibling_runs_it;  // a sibling worker's live claim on the research
  } cases[] = {{"a served resume", true, false},
               {"a new run named after the folder", false, false},
               {"a served resume of a research a sibling worker runs", true, true}};
  {
    const auto held = FolderLock::take(folder, holder);
    ASSERT_TRUE(held);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      cloud::detail::clear_recent_events();
      seen.reset();
      put_research_doc();
      if (c.sibling_runs_it) core::_write_worker_lock(2, "r1", "run-1");
      RunParams p = served("t");
      if (c.resume) p.resume_dir = folder;
      p.outcome = std::make_shared<RunOutcome>();
      const std::string out = run(p);
      core::_delete_worker_lock(2);
      EXPECT_FALSE(seen) << "a stage ran beside the folder's run";
      EXPECT_FALSE(p.outcome->finished);
      EXPECT_THAT(lines_with(out, "Run refused"),
                  ElementsAre("[ERROR] Run refused: the run folder run-1 is in use by " + holder +
                              " — one run works in a folder at a time. Let that run end first (Ctrl+C in its "
                              "terminal ends a run there), then go on with this folder."));
      EXPECT_THAT(testkit::recent_events_of("pipeline_stopped"), IsEmpty());
      EXPECT_THAT(testkit::recent_events_of("pipeline_resumed"), IsEmpty());
      expect_cleaned_up();
      drain();
      const Record d = doc();
      if (c.sibling_runs_it) {
        EXPECT_EQ(d, (Record{{"status", "ongoing"}, {"topic", "t"}})) << "the refused run wrote its sibling's research";
      } else {
        EXPECT_EQ(d.value("status", ""), "paused_backend_restart") << d.dump();
        EXPECT_EQ(d.value("summary", ""), "Its run folder was in use by " + holder +
                                              " — hit Resume once that run has ended");
        EXPECT_TRUE(is_folder_refused_resume_summary(d.value("summary", "")));
        testkit::expect_final(testkit::RunLeft{d, Record(), Record(), events()});
      }
      EXPECT_EQ(records(), before) << "the refused run wrote into the folder";
      EXPECT_EQ(folder_holder(folder), holder);
    }
  }

  // Let go: the resume runs, holding the folder while its stages run.
  EXPECT_EQ(folder_holder(folder), std::nullopt);
  std::optional<std::string> held_while_running;
  set_run_stages({[&](RunContext& ctx) -> asio::awaitable<void> {
    seen = Seen{ctx, true, true, true};
    held_while_running = folder_holder(ctx.queue_dir);
    ctx.completed = true;
    co_return;
  }});
  RunParams p = served("t");
  p.resume_dir = folder;
  run(p);
  ASSERT_TRUE(seen);
  seen.reset();  // its copy of the run context holds the lock too
  EXPECT_EQ(held_while_running, "worker 1's served run (process " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(folder_holder(folder), std::nullopt) << "the run kept its folder after its end";
}

// A fresh run at the terminal names its folder after its topic and the second it starts; where a
// folder of that name is there already (another run of the topic started in that second, in
// this slot or another), it takes the next free NAME_2, NAME_3, ..., so that no two runs share
// a folder and neither is refused as the other's.
TEST_F(RunSetUp, FreshRunsOfOneTopicInOneSecondGetFoldersOfTheirOwn) {
  std::vector<fs::path> used;
  set_run_stages({[&](RunContext& ctx) -> asio::awaitable<void> {
    used.push_back(ctx.queue_dir);
    ctx.completed = true;
    co_return;
  }});
  // Every second the runs below may start in has its folder already, held by a run.
  const std::string base = core::safe_name("Tidal power");
  std::vector<fs::path> taken;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 30; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    taken.push_back(home() / "queues" / (base + "_" + stamp));
    fs::create_directories(taken.back());
  }
  const auto held = FolderLock::take(taken.front(), "the run at the terminal in worker slot 2 (process 4242)");
  ASSERT_TRUE(held);
  for (int i = 0; i < 2; ++i) {
    RunParams p;
    p.topic = "Tidal power";
    p.outcome = std::make_shared<RunOutcome>();
    const std::string out = run(p);
    EXPECT_TRUE(p.outcome->finished) << out;
    EXPECT_THAT(lines_with(out, "Run refused"), IsEmpty());
  }
  ASSERT_EQ(used.size(), 2u);
  EXPECT_NE(used[0], used[1]);
  for (const auto& dir : used) {
    const std::string name = dir.filename().string();
    EXPECT_TRUE(name.ends_with("_2") || name.ends_with("_3")) << name;
    EXPECT_EQ(std::count(taken.begin(), taken.end(), dir), 0) << "a run took a folder that was there: " << name;
  }
}

// A process killed while it copied the podcast into place leaves its copy in progress
// (`saving-<pid>-<n>`) beside it: the run that starts in the folder again, or resumes it, removes
// it. What a live process is still copying, and every other file, stay.
TEST_F(RunSetUp, AKilledCopysLeftoversGoWhenTheRunStartsOrResumes) {
  auto c = core::Child::start({"/bin/true"}, {});
  ASSERT_TRUE(c);
  const long long dead = c->pid();
  c->wait();
  const std::string own = "saving-" + std::to_string(::getpid()) + "-1";
  const std::string left = "saving-" + std::to_string(dead) + "-3";
  const std::vector<std::string> kept = {"a.mp3", own, "saving-12", "saving-x-1", "saving-" + std::to_string(dead) + "-3.mp3"};
  struct Case {
    const char* what;
    bool resume;
  } cases[] = {{"a start in its folder again", false}, {"a resume", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path dir = home() / "queues" / (k.resume ? "kept_20260101_120000" : "run-1");
    fs::remove_all(dir);
    fs::create_directories(dir / "podcasts");
    for (const auto& name : kept) core::write_file_atomic(dir / "podcasts" / name, "id3");
    core::write_file_atomic(dir / "podcasts" / left, "id3");
    RunParams p = served("Topic");
    if (k.resume) {
      core::write_file_atomic(dir / "checkpoint.json", R"({"audio_path": "gone.mp3"})");
      p.resume_dir = dir;
    }
    seen.reset();
    const std::string out = run(p);
    ASSERT_TRUE(seen);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "podcasts")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_THAT(lines_with(out, "unfinished audio"),
                ElementsAre("[INFO] Removed 1 unfinished audio copy from " + (dir / "podcasts").string()));
    expect_cleaned_up();
  }
}

TEST_F(RunSetUp, TheResearchDocumentsConfigurationOnlyRestricts) {
  struct Case {
    const char* name;
    Record disk;
    Record overlay;
    std::set<int> skip;
    Record agents;
    bool video;
    std::string length;
    std::vector<std::string> warns;
  } cases[] = {
      {"skipped phases join the stored ones", Record{{"skipPhases", Record::array({3})}},
       Record{{"skippedPhases", Record::array({2, "x", 1.0})}, {"skipPhases", Record::array({1})}}, {1, 2, 3, 4},
       Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, true, "long",
       {"[WARN] [config-overlay] FS adds skip phases [1, 2] (disk had [3])"}},
      {"a non-list skippedPhases hides skipPhases", Record::object(),
       Record{{"skippedPhases", "1"}, {"skipPhases", Record::array({1})}}, {},
       Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, true, "long", {}},
      {"agents and video only switch off", Record{{"agents", {{"chatgpt", false}, {"gemini", true}, {"claude", true}}}},
       Record{{"agents", {{"chatgpt", true}, {"gemini", false}}}, {"videoEnabled", true}}, {},
       Record{{"chatgpt", false}, {"gemini", false}, {"claude", true}}, true, "long",
       {"[WARN] [config-overlay] FS agents.gemini=false overrides disk"}},
      {"video off, a short overview", Record{{"podcastLength", "long"}},
       Record{{"videoEnabled", false}, {"podcastLength", "short"}}, {},
       Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, false, "short",
       {"[WARN] [config-overlay] FS videoEnabled=false overrides",
        "[WARN] [config-overlay] FS podcastLength=short overrides disk=long"}},
      {"an unknown length is passed over", Record::object(), Record{{"podcastLength", "medium"}}, {},
       Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, true, "long", {}},
  };
  testkit::TempDir dir;
  enter_run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->document(doc_path()).set(Record{{"status", "ongoing"}, {"pipelineConfig", c.overlay}});
    core::write_file_atomic(dir.path() / "config.json", core::dumps(c.disk));
    for (int call = 0; call < 2; ++call) {  // laid over again at every call, never stored
      Record cfg = Record::object();
      RunConfigValues v;
      std::string out = captured([&] {
        asio::io_context io;
        auto fut = asio::co_spawn(io, reload_config(dir.path(), cfg), asio::use_future);
        io.run();
        v = fut.get();
      });
      EXPECT_EQ(v.skip_phases, c.skip);
      EXPECT_EQ(v.agents_cfg, c.agents);
      EXPECT_EQ(v.video_enabled, c.video);
      EXPECT_EQ(v.podcast_length, c.length);
      EXPECT_EQ(lines_with(out, "[WARN]"), c.warns);
    }
    EXPECT_EQ(Record::parse(*core::read_file(dir.path() / "config.json")), c.disk);
  }
  cloud::clear_run_identity();
}

}  // namespace
}  // namespace zv::run
