// The deep-research stage over the real phase 2 on the three fixture sites in headless
// Chromium: the poller sees each report finished, the recording files it, and the stage
// writes the completion marker, the reports under their final names, the consolidated
// report, the links and checkpoint 2; and phase 2 itself keeping what each page shows of a
// report still being written when the user skips an agent and then stops.
#include <gmock/gmock.h>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "run/stages.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/run/phase2_sites.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class Phase2StageOnSites : public testkit::BrowserSessionTest, protected DeepResearchOnSites {
 protected:
  void SetUp() override {
    outside::models::init_models();
    serve_deep_research_sites(server);
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.reset();
    // A program folder of its own: other test processes share the default one.
    core::_set_program_dir_for_tests(program_dir.path());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true);
    install_deep_research(b);
  }
  void TearDown() override {
    uninstall_deep_research();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
    close_session();
    core::_set_program_dir_for_tests({});
  }
  testkit::TempDir program_dir;
  Record json(const std::filesystem::path& p) { return Record::parse(core::read_file(p).value_or("null")); }
  std::string file(const std::filesystem::path& p) { return core::read_file(p).value_or("<none>"); }
};

TEST_F(Phase2StageOnSites, ThreeReportsAreRecorded) {
  finish_deep_research(server, 2500);
  // The poller's minutes at a hundredth, its clock moving as fast as its sleeps.
  testkit::FastClock clock(100);
  RunContext ctx;
  ctx.queue_dir = core::_queues_dir() / "run_20260101_120000";
  std::filesystem::create_directories(ctx.queue_dir / "documents");
  ctx.params.topic = "Tidal power";
  ctx.brief_text = "Research the tides and what drives them.";
  ctx.pipeline_config = Record{{"agents", Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}}};
  ctx.cfg.agents_cfg = ctx.pipeline_config["agents"];
  ctx.browser = b;
  run(run_phase2_stage(ctx));

  EXPECT_FALSE(ctx.ended);
  EXPECT_THAT(started_, ElementsAre("2A ChatGPT", "2B Claude", "2C Gemini"));
  const auto docs = ctx.queue_dir / "documents";
  EXPECT_THAT(file(docs / "brief.md"), StartsWith("# Research Brief\n\nResearch the tides"));
  std::vector<std::string> bodies;
  const std::pair<std::string, char> reports[] = {{"ChatGPT", 'r'}, {"Gemini", 'g'}, {"Claude", 'c'}};
  for (const auto& [name, letter] : reports) {
    SCOPED_TRACE(name);
    const Record& r = ctx.results[name];
    EXPECT_EQ(r["status"], "done");
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(r["_in_app_url"], "/documents");
    EXPECT_THAT(r["url"].get<std::string>(), HasSubstr(deep_research_site(name).path));
    const std::string body = r["text"];
    EXPECT_THAT(body, HasSubstr(std::string(2500, letter)));
    bodies.push_back(body);
    EXPECT_EQ(file(docs / (core::to_lower_ascii(name) + ".md")), "# " + name + " Deep Research\n\n" + body);
  }
  EXPECT_EQ(file(docs / "consolidated.md"), "# Consolidated Research Report: Tidal power\n\n\n## ChatGPT Research\n\n" +
                                                bodies[0] + "\n\n## Gemini Research\n\n" + bodies[1] +
                                                "\n\n## Claude Research\n\n" + bodies[2]);
  const Record marker = json(ctx.queue_dir / "phase2_complete.marker");
  EXPECT_TRUE(marker.is_object());
  EXPECT_EQ(json(ctx.queue_dir / "checkpoint.json")["last_completed_phase"], 2);

  const auto done = testkit::recent_events_of("phase_complete");
  ASSERT_EQ(done.size(), 1u);
  const Record& d = done[0]["data"];
  const long long total = static_cast<long long>(bodies[0].size() + bodies[1].size() + bodies[2].size());
  EXPECT_EQ(d["summary"], "3/3 agents completed — " + detail::with_thousands(total) + " chars — 3 in-app primary links");
  std::vector<std::string> labels;
  for (const auto& l : d["links"]) labels.push_back(l["label"]);
  // In the order the agents finished.
  EXPECT_THAT(labels, UnorderedElementsAre("Read ChatGPT report", "Read Claude report", "Read Gemini report"));
}

// A user's Skip, then a Stop, while the three reports are still being written, on phase 2
// itself (the served end-to-end test takes a Stop through the whole stage): the skipped agent
// keeps the text its page showed as "skipped_by_user", and each agent still polled at the Stop
// keeps its page's text, "partial" over 100 characters.
TEST_F(Phase2StageOnSites, ASkipAndAStopKeepTheTextEachPageShowedSoFar) {
  constexpr size_t kSoFar = 2400;  // what each page shows, over the extraction's 2000 floor
  run_deep_research(server, kSoFar);
  testkit::FastClock clock(100);
  // Claude is skipped once the poll has gone round all three agents; the Stop comes once it
  // goes round the two left.
  bool skipped = false, stopped = false;
  clock.on_sleep = [&](auto) -> asio::awaitable<void> {
    if (stopped) co_return;
    for (const auto& l : lines()) {
      if (l.rfind("[INFO] Still polling: ", 0) != 0) continue;
      const bool with_claude = l.find("Claude:") != std::string::npos;
      if (!skipped && with_claude) {
        control::_controls.request_skip_agent("claude");
        skipped = true;
      } else if (skipped && !with_claude) {
        control::_controls.request_stop();
        stopped = true;
      }
    }
  };
  auto results = run(phases::run_phase2(b, nullptr, "Research the tides and what drives them.", false,
                                        std::vector<std::string>{"chatgpt", "gemini", "claude"}));

  ASSERT_TRUE(stopped);
  const std::pair<std::string, const char*> agents[] = {
      {"ChatGPT", "partial"}, {"Gemini", "partial"}, {"Claude", "skipped_by_user"}};
  for (const auto& [name, status] : agents) {
    SCOPED_TRACE(name);
    const phases::AgentResult* r = results.find(name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->record["status"], status);
    const std::string text = r->record["text"];
    EXPECT_THAT(text, HasSubstr(partial_report(name, kSoFar))) << text;
  }
  EXPECT_THAT(lines(), Contains("[INFO] [Round-robin] STOP requested \u2014 collecting partial results from completed agents"));
  const auto skips = testkit::recent_events_of("agent_skipped");
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0]["agent"], "claude");
  EXPECT_EQ(skips[0]["data"]["reason"], "user_skip");
  EXPECT_EQ(skips[0]["data"]["partial_chars"], static_cast<long long>(kSoFar));
}

}  // namespace
}  // namespace zv::run::test
