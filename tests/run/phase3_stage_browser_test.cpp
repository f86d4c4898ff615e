// The NotebookLM stage over the real upload on the NotebookLM fixture in headless Chromium: the
// agents' reports become a shared notebook, its public link is published and recorded, and the
// audio half runs on that notebook (scripted here; the audio step has its own page tests).
#include <gmock/gmock.h>

#include <memory>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "run/stages.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kNb = "https://notebooklm.google.com/notebook/nb-new";
const std::string kShareDialog =
    "<div role=\"dialog\"><h3>Share</h3><div>Notebook access <div role=\"combobox\" data-access>Restricted</div></div>"
    "<input readonly value=\"" + kNb + "\"><button>Save</button></div>"
    "<div class=\"cdk-overlay-pane\"><div role=\"option\" data-set-access=\"Anyone with the link\">Anyone with the "
    "link</div></div>";

class Phase3StageOnPage : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/", "home.html");
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    server.set_state("notebooklm-home", {{"page", "<button data-create>Create new</button>"}});
    server.set_state("notebooklm-notebook",
                     {{"page", "<input type=\"file\" multiple><button aria-label=\"Share notebook\" data-share>Share</button>"},
                      {"dialog", kShareDialog},
                      {"title", "Untitled notebook"},
                      {"row_delay_ms", 100}});
    control::_controls.reset();
    control::_runtime.reset();
    core::_set_program_dir_for_tests(program_dir.path());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true);
  }
  void TearDown() override {
    set_stage_phase_calls(default_stage_phase_calls());
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
    close_session();
    core::_set_program_dir_for_tests({});
  }
  testkit::TempDir program_dir;
  Record json(const fs::path& p) { return Record::parse(core::read_file(p).value_or("null")); }
  // The audio step writes its file at once; the notebooks it was asked for go to `audio_for`.
  void audio_at_once(std::vector<std::string>* audio_for = nullptr) {
    StagePhaseCalls calls = default_stage_phase_calls();
    calls.run_phase3_audio = [audio_for](browser::BrowserPtr, const core::llm::AnthropicClient*, std::string notebook,
                                         std::filesystem::path dir, bool, std::string,
                                         bool) -> asio::awaitable<Record> {
      if (audio_for) audio_for->push_back(notebook);
      fs::create_directories(dir / "podcasts");
      core::write_file_atomic(dir / "podcasts" / "overview.mp3", "mp3");
      co_return Record{{"audio_path", (dir / "podcasts" / "overview.mp3").string()}, {"audio_overview_url", ""}};
    };
    set_stage_phase_calls(std::move(calls));
  }
  // Runs phase 3 of a run resumed into it with ChatGPT's and Gemini's reports on disk.
  void run_resumed_phase3(RunContext& ctx) {
    ctx.params.topic = "Solar storage";
    ctx.browser = b;
    ctx.start_phase = 3;
    ctx.pipeline_config = Record{{"agents", Record{{"chatgpt", true}, {"gemini", true}, {"claude", false}}}};
    run(ctx.reload_config());
    run(run_phase3_stage(ctx));
    if (ctx.p3_meta_save.valid()) ctx.p3_meta_save.wait();
  }
};

TEST_F(Phase3StageOnPage, TheReportsBecomeAPublicNotebookAndItsAudioRuns) {
  std::vector<std::string> audio_for;
  audio_at_once(&audio_for);
  testkit::ScaledClock clock(20);

  RunContext ctx;
  ctx.queue_dir = core::_queues_dir() / "run_20260101_120000";
  fs::remove_all(ctx.queue_dir);
  fs::create_directories(ctx.queue_dir / "documents");
  for (const char* name : {"chatgpt", "gemini"})
    core::write_file_atomic(ctx.queue_dir / "documents" / (std::string(name) + ".md"),
                            "# " + std::string(name) + " report\n\n" + std::string(300, 'r'));
  ctx.params.topic = "Solar storage";
  ctx.update_delivery(Record{{"research_links", Record{{"ChatGPT", "https://chatgpt.com/share/abc"}}}});
  // A run resumed into phase 3: the results come back from the reports on disk.
  run_resumed_phase3(ctx);

  EXPECT_FALSE(ctx.ended);
  EXPECT_EQ(ctx.notebook_url, kNb);
  EXPECT_THAT(testkit::keys_of(ctx.results), UnorderedElementsAre("ChatGPT", "Gemini"));  // directory order
  EXPECT_EQ(json(ctx.queue_dir / "checkpoint.json")["notebook_url"], kNb);
  EXPECT_EQ(json(ctx.queue_dir / "checkpoint.json")["audio_path"],
            (ctx.queue_dir / "podcasts" / "overview.mp3").string());
  EXPECT_EQ(json(ctx.queue_dir / "delivery.json")["notebook_url"], kNb);
  // Phase 2's share link reaches the notebook's links through the rebuilt results.
  EXPECT_EQ(json(ctx.queue_dir / "links.json"), Record::parse(R"({"ChatGPT": "https://chatgpt.com/share/abc"})"));
  EXPECT_THAT(audio_for, ElementsAre(kNb));
  EXPECT_EQ(ctx.p3_links, Record::parse(R"J([{"label":"NotebookLM Notebook","url":")J" + kNb +
                                        R"J(","verified":true}])J"));
  EXPECT_TRUE(testkit::recent_events_of("pipeline_error").empty());
  EXPECT_EQ(json(ctx.queue_dir / "meta.json")["phase"], 3);
}

// Phase 2 records its reports and the public links it found; the process ends there, and a
// new one resumes the run into phase 3 with a fresh run state. Phase 2's own links stay the
// conversations' addresses, and links.json and delivery.json then name the public links, as
// the research document does, not those addresses.
TEST_F(Phase3StageOnPage, ARunResumedIntoPhase3InAFreshProcessListsPhase2sPublicLinks) {
  audio_at_once();
  testkit::ScaledClock clock(20);
  const fs::path dir = core::_queues_dir() / "run_20260101_120000";
  fs::remove_all(dir);
  fs::create_directories(dir / "documents");
  const Record conversations = Record::parse(
      R"({"ChatGPT": "https://chatgpt.com/c/x1", "Gemini": "https://gemini.google.com/app/x2"})");
  const Record publics = Record::parse(
      R"({"ChatGPT": "https://chatgpt.com/share/7831", "Gemini": "https://gemini.google.com/share/7832"})");
  {
    RunContext p2;
    p2.queue_dir = dir;
    p2.params.topic = "Solar storage";
    p2.enabled_agents = {"chatgpt", "gemini"};
    for (const char* name : {"ChatGPT", "Gemini"}) {
      p2.results[name] = Record{{"status", "done"},
                                {"text", std::string(name) + " report " + std::string(300, 'r')},
                                {"url", conversations[name]}};
      // What the share step found for the agent.
      control::_runtime.agent_share_urls[name] = Record{
          {"url", publics[name]}, {"kind", "public"}, {"label", std::string(name) + " public share"}, {"verified", true}};
    }
    run(record_phase2_results(p2, p2.enabled_agents, core::wait_clock().now()));
    EXPECT_EQ(json(dir / "delivery.json")["research_links"], conversations);
  }
  // A new process: the run state starts empty.
  control::_controls.reset();
  control::_runtime.reset();
  RunContext ctx;
  ctx.queue_dir = dir;
  run_resumed_phase3(ctx);
  EXPECT_FALSE(ctx.ended);
  EXPECT_EQ(ctx.notebook_url, kNb);
  // In the reports' directory order.
  EXPECT_EQ(nlohmann::json(json(dir / "links.json")), nlohmann::json(publics));
  EXPECT_EQ(nlohmann::json(json(dir / "delivery.json")["research_links"]), nlohmann::json(publics));
}

}  // namespace
}  // namespace zv::run
