// The brief stage over the real ChatGPT phase on the submit fixture in headless Chromium, with
// the Anthropic peer picking the tier and confirming the finished answer: the brief's file,
// link, checkpoint, delivery record and meta summary.
#include <gmock/gmock.h>

#include <memory>

#include "tests/browser/session_harness.hpp"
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
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run {
namespace {

using namespace std::chrono_literals;
namespace anthropic = peers::anthropic;

class Phase1StageOnPage : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    server.serve_prefix("chatgpt.com", "/", "submit.html");
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.reset();
    // A program folder of its own: other test processes share the default one.
    core::_set_program_dir_for_tests(program_dir.path());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true);
  }
  void TearDown() override {
    control::_controls.reset();
    core::clear_tracks();
    close_session();
    core::_set_program_dir_for_tests({});
  }
  testkit::TempDir program_dir;
  Record json(const std::filesystem::path& p) { return Record::parse(core::read_file(p).value_or("null")); }
};

TEST_F(Phase1StageOnPage, ChatGPTsBriefIsPublished) {
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2610}, {"stream_ms", 600000}});
  peer.push(anthropic::text("Selected Pro with extended thinking."));
  peer.push(anthropic::text("No activity panel on screen."));
  peer.push(anthropic::text("Stop button: no. Response complete."));
  testkit::ScaledClock clock(50);
  bool finished = false;
  clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
    if (d == 30s && !finished) {
      finished = true;
      co_await b->page->evaluate("window.zv.finish()");
    }
  };
  RunContext ctx;
  ctx.queue_dir = core::_queues_dir() / "run_20260101_120000";
  std::filesystem::remove_all(ctx.queue_dir);
  std::filesystem::create_directories(ctx.queue_dir / "documents");
  ctx.params.topic = "tidal energy in small harbours";
  ctx.browser = b;
  ctx.cua_client = std::make_shared<core::llm::AnthropicClient>(client());
  run(run_phase1_stage(ctx));

  EXPECT_FALSE(ctx.ended);
  EXPECT_EQ(ctx.brief_text.size(), 2610u);
  EXPECT_TRUE(ctx._p1_ran_live);
  const auto brief_md = core::read_file(ctx.queue_dir / "documents" / "brief.md").value_or("");
  EXPECT_EQ(brief_md, "# Research Brief\n\n" + ctx.brief_text);
  EXPECT_EQ(json(ctx.queue_dir / "checkpoint.json")["last_completed_phase"], 1);
  EXPECT_EQ(json(ctx.queue_dir / "delivery.json")["brief_url"], "/documents");
  EXPECT_EQ(json(ctx.queue_dir / "meta.json")["summary"], core::strip(ctx.brief_text.substr(0, 200)));  // trimmed
  const auto done = testkit::recent_events_of("phase_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["data"]["summary"], "Research brief generated (2610 chars, 0 sections)");
  EXPECT_EQ(peer.pending(), 0u);
}

// The user adds context while ChatGPT writes, and skips the phase while ChatGPT reworks the
// brief with it: the user writes the brief, and the context is kept for phase 2.
TEST_F(Phase1StageOnPage, ASkipDuringTheFollowUpIsTheUsersBriefAndKeepsTheContext) {
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2610}, {"stream_ms", 600000}});
  peer.push(anthropic::text("Selected Pro with extended thinking."));
  peer.set_default_reply(anthropic::text("No activity panel on screen. Stop button: no. Response complete."));
  auto& controls = control::_controls;
  testkit::ScaledClock clock(50);
  enum { writing, finished, skipped, typed } step = writing;
  std::string followup;
  clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
    if (d == 30s && step == writing) {
      step = finished;
      controls.add_context("Compare the two harbours.");
      co_await b->page->evaluate("window.zv.finish()");
    } else if (d == 30s && step == finished) {
      const Record sent = co_await b->page->evaluate("document.body.dataset.typed");
      if (sent.is_string() && sent.get<std::string>().starts_with("Please update")) {
        followup = sent.get<std::string>();
        step = skipped;
        controls.request_skip_phase(Record(1));
      }
    } else if (step == skipped && !testkit::recent_events_of("manual_brief_required").empty()) {
      step = typed;
      controls.add_context("My own brief on the harbours.");
    }
  };
  RunContext ctx;
  ctx.queue_dir = core::_queues_dir() / "run_20260101_120000";
  std::filesystem::remove_all(ctx.queue_dir);
  std::filesystem::create_directories(ctx.queue_dir / "documents");
  ctx.params.topic = "tidal energy in small harbours";
  ctx.browser = b;
  ctx.cua_client = std::make_shared<core::llm::AnthropicClient>(client());
  run(run_phase1_stage(ctx));

  EXPECT_EQ(followup,
            "Please update and improve the research brief above to also incorporate the following additional "
            "context from the user:\n\nCompare the two harbours.\n\nOutput the complete updated research brief. No "
            "preamble.");
  EXPECT_FALSE(ctx.ended);
  EXPECT_EQ(ctx.brief_text, "My own brief on the harbours.");
  EXPECT_FALSE(ctx._p1_ran_live);
  EXPECT_EQ(core::read_file(ctx.queue_dir / "documents" / "brief.md").value_or(""),
            "# Research Brief\n\nMy own brief on the harbours.");
  EXPECT_EQ(ctx.held_context, "Compare the two harbours.");
  EXPECT_EQ(controls.peek_extra_context(), "");
  std::vector<std::string> skips;
  for (const auto& e : testkit::recent_events_of("phase_skipped")) skips.push_back(e["data"].value("reason", ""));
  EXPECT_EQ(skips, std::vector<std::string>{"user_writes_brief"});
  const auto done = testkit::recent_events_of("phase_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["data"]["summary"], "Research brief generated (29 chars, 0 sections)");
}

}  // namespace
}  // namespace zv::run
