// The brief and deep-research stages on the Firestore emulator, the phases scripted: the brief
// document and its in-app link, then the reports, the consolidated report, the statuses, the
// links and the stored events of phase 2.
#include <gmock/gmock.h>

#include "run/stages.hpp"
#include "tests/core/capture.hpp"
#include "tests/run/stages_fixture.hpp"
#include "testkit/research_run.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run::test {
namespace {

using ::testing::Contains;

class StagesOnEmulator : public StagesTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    StagesTest::SetUp();
    connect_emulator();
    put_research_doc();
    enter_run();
    cloud::detail::clear_status_memos();
  }
  void TearDown() override {
    leave_emulator();
    StagesTest::TearDown();
  }
  Record stored(const std::string& doc) { return db_->document(doc_path() + "/documents/" + doc).get().data(); }
};

TEST_F(StagesOnEmulator, BriefThenReportsAreWritten) {
  p1_script.push_back(brief("## Scope\nTides in harbours", "https://chatgpt.com/c/abc"));
  p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
    co_return results_map(Record{
        {"ChatGPT", Record{{"status", "done"}, {"text", "chatgpt report"}, {"url", "https://chatgpt.com/c/r"},
                           {"_in_app_url", "/documents?open=r1:chatgpt"}, {"verified", true}, {"elapsed_sec", 900}}},
        {"Claude", Record{{"status", "failed"}, {"text", ""}}}});
  });
  // Real timers at a fiftieth: the store's own bounds run while its calls are in flight.
  testkit::ScaledClock scaled(50);
  core::test::captured([&] {
    for (auto* stage : {run_phase1_stage, run_phase2_stage}) {
      asio::io_context io;
      auto fut = asio::co_spawn(io, stage(ctx), asio::use_future);
      io.run();
      fut.get();
    }
  });
  ASSERT_EQ(failure, "");
  drain();

  EXPECT_EQ(stored("brief")["content"], "# Research Brief\n\n## Scope\nTides in harbours");
  EXPECT_EQ(stored("chatgpt")["content"], "# ChatGPT Deep Research\n\nchatgpt report");
  EXPECT_EQ(stored("consolidated")["content"],
            "# Consolidated Research Report: Tidal power\n\n\n## ChatGPT Research\n\nchatgpt report");

  const Record d = doc();
  EXPECT_EQ(d["links"]["phase1"][0]["url"], "/documents?open=r1:brief");
  EXPECT_EQ(d["links"]["brief"]["url"], "https://chatgpt.com/c/abc");
  EXPECT_EQ(testkit::unordered(d["links"]["phase2"]),
            testkit::unordered(Record::parse(R"([{"label":"Read ChatGPT report","url":"/documents?open=r1:chatgpt","verified":true,"primary":true}])")));
  EXPECT_EQ(d["agents"]["chatgpt"]["status"], "complete");
  EXPECT_EQ(d["phase"], 2);
  std::vector<std::string> phase_statuses;
  for (const auto& p : d["phases"]) phase_statuses.push_back(p.dump());
  EXPECT_THAT(phase_statuses, Contains(::testing::HasSubstr("\"complete\"")));

  std::vector<std::string> kinds;
  for (const auto& e : events())
    if (e.value("type", "") == "phase_complete") kinds.push_back(e["data"].value("summary", ""));
  EXPECT_THAT(kinds, ::testing::ElementsAre("Research brief generated (26 chars, 1 sections)",
                                            "1/2 agents completed — 14 chars — 1 in-app primary links"));
  EXPECT_EQ(json(dir / "delivery.json")["brief_url"], "/documents?open=r1:brief");
  EXPECT_EQ(json(dir / "checkpoint.json")["last_completed_phase"], 2);
}

}  // namespace
}  // namespace zv::run::test
