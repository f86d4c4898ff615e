// One run through the brief and deep-research stages over the real phases, on the fixture
// sites in headless Chromium with the Anthropic peer, writing to the Firestore emulator:
// ChatGPT's brief becomes the "brief" document and its in-app link, the three reports and the
// consolidated report become documents, and the research document gets both phases' links,
// the agents' statuses and the models' title and summary. The program's own wiring throughout.
#include <gmock/gmock.h>

#include <optional>

#include "cloud/events.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/summaries.hpp"
#include "core/text.hpp"
#include "core/titles.hpp"
#include "outside/models.hpp"
#include "run/stages.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/run/phase2_sites.hpp"
#include "testkit/records.hpp"
#include "testkit/research_run.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace anthropic = peers::anthropic;

class StagesOnSitesAndEmulator : public testkit::CuaSessionTest,
                                 protected DeepResearchOnSites,
                                 protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    outside::models::init_models();
    server.serve_prefix("chatgpt.com", "/", "submit.html");
    serve_deep_research_sites(server);
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.reset();
    // A program folder of its own: other test processes share the default one.
    core::_set_program_dir_for_tests(program_dir.path());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    core::_init_paths();  // the device record under the test's home
    testkit::pair_test_device();
    connect_emulator();
    put_research_doc();
    enter_run();
    cloud::detail::clear_status_memos();
    open_session(true);
    install_deep_research(b);
  }
  void TearDown() override {
    uninstall_deep_research();
    leave_emulator();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
    close_session();
    core::_set_program_dir_for_tests({});
  }
  Record stored(const std::string& name) { return db_->document(doc_path() + "/documents/" + name).get().data(); }
  Record json(const std::filesystem::path& p) { return Record::parse(core::read_file(p).value_or("null")); }

  testkit::TempDir program_dir;
};

TEST_F(StagesOnSitesAndEmulator, BriefThenThreeReports) {
  // The title and summary models, asked by the threads that phase 2's end starts.
  peers::AnthropicPeer models;
  testkit::ScopedEnv models_url("ANTHROPIC_BASE_URL", models.url());
  testkit::ScopedEnv models_key("ANTHROPIC_API_KEY", "sk-ant-models");
  const std::string title_system = core::_title_system_text(), summary_system = core::_summary_system_text();
  models.add_rule([title_system, summary_system](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
    const std::string system = r.json.value("system", "");
    if (system == title_system) return anthropic::text("Tidal Energy For Small Harbours");
    if (system == summary_system)
      return anthropic::text("Small harbours can host tidal turbines. Three agents agree on the costs.");
    return std::nullopt;
  });
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2610}, {"stream_ms", 600000}});
  peer.push(anthropic::text("Selected Pro with extended thinking."));
  peer.push(anthropic::text("No activity panel on screen."));
  peer.push(anthropic::text("Stop button: no. Response complete."));
  finish_deep_research(server, 2500);

  RunContext ctx;
  ctx.queue_dir = core::_queues_dir() / "run_20260101_120000";
  std::filesystem::create_directories(ctx.queue_dir / "documents");
  ctx.params.topic = "tidal energy in small harbours";
  ctx.pipeline_config = Record{{"agents", Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}}};
  ctx.cfg.agents_cfg = ctx.pipeline_config["agents"];
  ctx.browser = b;
  ctx.cua_client = std::make_shared<core::llm::AnthropicClient>(client());
  {
    // Phase 1 at a fiftieth; ChatGPT's answer finishes at the tail's first 30 s wait.
    testkit::ScaledClock clock(50);
    bool finished = false;
    clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
      if (d == 30s && !finished) {
        finished = true;
        co_await b->page->evaluate("window.zv.finish()");
      }
    };
    run(run_phase1_stage(ctx));
  }
  ASSERT_FALSE(ctx.ended);
  ASSERT_EQ(ctx.brief_text.size(), 2610u);
  // Phase 2's computer-use tiers have tests of their own: here the page tiers read the reports.
  ctx.cua_client.reset();
  {
    // Phase 2's minutes at a hundredth, its clock moving as fast as its sleeps.
    testkit::FastClock clock(100);
    run(run_phase2_stage(ctx));
  }
  ASSERT_FALSE(ctx.ended);
  drain();

  EXPECT_EQ(stored("brief")["content"], "# Research Brief\n\n" + ctx.brief_text);
  std::string consolidated = "# Consolidated Research Report: tidal energy in small harbours\n\n";
  Record phase2_links = Record::array();
  for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
    SCOPED_TRACE(name);
    const std::string key = core::to_lower_ascii(name);
    const std::string body = ctx.results[name].value("text", "");
    EXPECT_GE(body.size(), 2500u);
    EXPECT_EQ(stored(key)["content"], "# " + std::string(name) + " Deep Research\n\n" + body);
    consolidated += "\n## " + std::string(name) + " Research\n\n" + body + "\n";
    phase2_links.push_back(Record{{"label", "Read " + std::string(name) + " report"},
                                  {"url", "/documents?open=r1:" + key},
                                  {"verified", true},
                                  {"primary", true}});
  }
  consolidated.pop_back();
  EXPECT_EQ(stored("consolidated")["content"], consolidated);

  const Record d = doc();
  EXPECT_EQ(testkit::unordered(d["links"]["phase1"]), testkit::unordered(Record::parse(R"([{"label":"Read Brief report","url":"/documents?open=r1:brief","verified":true,"primary":true}])")));
  // In the order the agents finished.
  std::vector<nlohmann::json> stored_links;
  for (const auto& l : d["links"]["phase2"]) stored_links.push_back(testkit::unordered(l));
  std::vector<nlohmann::json> expected_links;
  for (const auto& l : phase2_links) expected_links.push_back(testkit::unordered(l));
  EXPECT_THAT(stored_links, ::testing::UnorderedElementsAreArray(expected_links));
  for (const char* key : {"chatgpt", "gemini", "claude"}) EXPECT_EQ(d["agents"][key]["status"], "complete") << key;
  EXPECT_EQ(d["phase"], 2);

  std::vector<std::string> summaries;
  for (const auto& e : events())
    if (e.value("type", "") == "phase_complete") summaries.push_back(e["data"].value("summary", ""));
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0], "Research brief generated (2610 chars, 0 sections)");
  EXPECT_THAT(summaries[1], StartsWith("3/3 agents completed — "));
  EXPECT_EQ(json(ctx.queue_dir / "delivery.json")["brief_url"], "/documents?open=r1:brief");
  EXPECT_EQ(json(ctx.queue_dir / "checkpoint.json")["last_completed_phase"], 2);
  EXPECT_TRUE(std::filesystem::exists(ctx.queue_dir / "phase2_complete.marker"));
  EXPECT_EQ(peer.pending(), 0u);

  ASSERT_TRUE(testkit::wait_until([] { return core::detail::background_writers_in_flight() == 0; }, 30s));
  EXPECT_EQ(doc()["title"], "Tidal Energy For Small Harbours");
  EXPECT_EQ(doc()["summary"], "Small harbours can host tidal turbines. Three agents agree on the costs.");
}

// ChatGPT writes past the poll's limit, the user waits longer at the still-writing card, and
// the brief then finishes: the research keeps no card that a reload of the web app would
// bring back.
TEST_F(StagesOnSitesAndEmulator, WaitLongerThenAFinishedBriefLeavesNoCard) {
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 1000000000},
                                      {"stream_ms", 1000000000}});
  RunContext ctx;
  ctx.queue_dir = core::_queues_dir() / "run_20260101_120000";
  std::filesystem::create_directories(ctx.queue_dir / "documents");
  ctx.params.topic = "tidal energy in small harbours";
  ctx.browser = b;
  // The wait's minutes at a three-hundredth, its clock as fast as its sleeps: the answer grows
  // a character a millisecond, so it never stalls.
  testkit::FastClock clock(300);
  bool answered = false, finished = false;
  std::optional<bool> saved_after_answer;
  clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
    if (!answered && d == 500ms && !testkit::recent_events_of("pipeline_error").empty()) {
      control::_controls.request_retry_phase(Record(1));  // "Wait longer"
      answered = true;
    } else if (answered && !finished && d == 30s) {
      finished = true;
      auto look = [this] {
        drain();
        return doc().contains("pendingDecision");
      };
      saved_after_answer = co_await core::run_blocking(std::move(look));
      co_await b->page->evaluate("window.zv.finish(2610)");
    }
  };
  const size_t from = lines().size();
  run(run_phase1_stage(ctx));
  ASSERT_FALSE(ctx.ended);
  EXPECT_EQ(ctx.brief_text.size(), 2610u);
  drain();

  const auto cards = testkit::recent_events_of("pipeline_error");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["data"]["error"], "ChatGPT is still writing the brief");
  EXPECT_THAT(lines_since(from), ::testing::Contains(StartsWith("[INFO] [pending-decision] persisted kind=pipeline_error phase=1")));
  EXPECT_EQ(saved_after_answer, std::optional<bool>(false));  // the answer took the card with it
  EXPECT_FALSE(doc().contains("pendingDecision"));
  EXPECT_EQ(stored("brief")["content"], "# Research Brief\n\n" + ctx.brief_text);
}

}  // namespace
}  // namespace zv::run::test
