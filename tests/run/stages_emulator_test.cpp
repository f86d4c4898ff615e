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

// After a pause with input, the regeneration ends in the user's own brief: the research no
// longer links ChatGPT's old conversation as its brief, and phase 1 is complete with the typed
// brief as its document.
TEST_F(StagesOnEmulator, ATypedBriefAfterTheRegenerationTakesTheOldConversationOff) {
  auto& c = control::_controls;
  p1_script.push_back(brief("## Scope\nTides in harbours", "https://chatgpt.com/c/old", [&c] { c.request_pause(); }));
  p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
    phases::Phase1Result r;
    r.user_writes_brief = true;
    co_return r;
  });
  testkit::ScaledClock scaled(50);
  // The user: once the run is paused after phase 1, input and Resume; once the prompt is out,
  // the brief.
  auto user = [this, &c]() -> asio::awaitable<void> {
    auto paused = [this] {
      const Record m = json(dir / "meta.json");
      return m.is_object() && m.value("status", "") == "paused";
    };
    while (!paused()) co_await core::wait_clock().sleep(std::chrono::seconds(1));
    c.add_context("add tides");
    c.request_resume();
    while (testkit::recent_events_of("manual_brief_required").empty())
      co_await core::wait_clock().sleep(std::chrono::seconds(1));
    c.add_context("My typed brief");
  };
  core::test::captured([&] {
    asio::io_context io;
    auto helper = asio::co_spawn(io, user(), asio::use_future);
    auto fut = asio::co_spawn(io, run_phase1_stage(ctx), asio::use_future);
    io.run();
    fut.get();
    helper.get();
  });
  ASSERT_EQ(failure, "");
  drain();

  EXPECT_EQ(ctx.brief_text, "My typed brief");
  EXPECT_EQ(stored("brief")["content"], "# Research Brief\n\nMy typed brief");
  const Record d = doc();
  EXPECT_FALSE(d["links"].contains("brief")) << d["links"].dump();
  EXPECT_EQ(d["links"]["phase1"][0]["url"], "/documents?open=r1:brief");
  std::string p1_status;
  for (const auto& p : d["phases"])
    if (p.value("phase", -1) == 1) p1_status = p.value("status", "");
  EXPECT_EQ(p1_status, "complete");
  EXPECT_EQ(ctx.held_context, "add tides");
}

// A brief typed at the sign-in gate is the research's brief: its document, its in-app link and
// checkpoint 1, so the research shows it and a restart before phase 2 goes on from it.
TEST_F(StagesOnEmulator, ABriefTypedAtTheSignInGateIsPublished) {
  auto& c = control::_controls;
  c.skip_init_verify = true;
  c.skipped_agents.add("chatgpt");
  testkit::ScaledClock scaled(50);
  auto user = [&c]() -> asio::awaitable<void> {
    while (testkit::recent_events_of("manual_brief_required").empty())
      co_await core::wait_clock().sleep(std::chrono::seconds(1));
    c.add_context("My brief on tidal power in small harbours.");
  };
  core::test::captured([&] {
    asio::io_context io;
    auto helper = asio::co_spawn(io, user(), asio::use_future);
    auto fut = asio::co_spawn(io, run_phase1_stage(ctx), asio::use_future);
    io.run();
    fut.get();
    helper.get();
  });
  ASSERT_EQ(failure, "");
  drain();

  EXPECT_EQ(stored("brief")["content"], "# Research Brief\n\nMy brief on tidal power in small harbours.");
  EXPECT_EQ(core::read_file(dir / "documents" / "brief.md").value_or(""),
            "# Research Brief\n\nMy brief on tidal power in small harbours.");
  EXPECT_EQ(doc()["links"]["phase1"][0]["url"], "/documents?open=r1:brief");
  const Record cp = json(dir / "checkpoint.json");
  EXPECT_EQ(cp["last_completed_phase"], 1);
  EXPECT_EQ(cp["brief_typed"], true);
}

}  // namespace
}  // namespace zv::run::test
