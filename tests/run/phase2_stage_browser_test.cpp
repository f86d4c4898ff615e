// The deep-research stage over the real phase 2 on the three fixture sites in headless
// Chromium: the poller sees each report finished, the recording files it, and the stage
// writes the completion marker, the reports under their final names, the consolidated
// report, the links and checkpoint 2.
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

}  // namespace
}  // namespace zv::run::test
