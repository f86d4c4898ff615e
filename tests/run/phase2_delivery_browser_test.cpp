// What the user added to the brief before phase 2 reaches the agents' own composers: the
// deep-research stage over the real phase 2 and the real agent starts on ChatGPT's and Claude's
// fixture set-up pages (ChatGPT's takes the brief pasted, Claude's as the attached brief.md),
// their conversations the fixture sites' report pages. A hard retry of Claude and a resumed run
// give the same words, once.
#include <gmock/gmock.h>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "run/stages.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/run/phase2_sites.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run::test {
namespace {

using ::testing::HasSubstr;

// Longer than a stub: the run folder's brief.md as phase 1 left it is a whole brief.
const std::string kBriefBody =
    "Research the tides and what drives them in small harbours: the tidal range at each quay, the "
    "walls that shape the flow, and what a small barrage could draw from them.";
const std::string kHeld = "Also compare the two harbours.";
const std::string kGiven = kBriefBody + "\n\nADDITIONAL CONTEXT: " + kHeld;

class Phase2Delivery : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    serve_deep_research_sites(server);
    server.serve_prefix("chatgpt.com", "/", "tools.html");
    server.serve_prefix("claude.ai", "/new", "setup.html");
    ASSERT_NO_FATAL_FAILURE(prepare());
    gap_.emplace("VX_P2_STAGGER_SEC", "0");
    cli::install_program_hooks();
    control::_controls.reset();
    control::_runtime.reset();
    // A program folder of its own: other test processes share the default one.
    core::_set_program_dir_for_tests(program_dir.path());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true);
    dir = core::_queues_dir() / "run_20260101_120000";
    std::filesystem::create_directories(dir / "documents");
    set_up_pages();
  }
  void TearDown() override {
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
    close_session();
    core::_set_program_dir_for_tests({});
  }
  // The new chats: ChatGPT's composer takes no file, Claude's takes files and keeps their text.
  void set_up_pages() {
    server.set_state("chatgpt-tools", {{"send", true}, {"loads", true}});
    server.set_state("claude-setup", {{"trigger", "Opus 5 Max"},
                                      {"rows", {"Opus 5"}},
                                      {"tools", {{"by", 1}}},
                                      {"loads", true},
                                      {"files", {{"texts", true}}}});
    server.set_state("chatgpt-tools-sent", Record::object());
    server.set_state("claude-setup-sent", Record::object());
  }
  RunContext context() const {
    RunContext ctx;
    ctx.queue_dir = dir;
    ctx.params.topic = "Tidal power";
    ctx.pipeline_config = Record{{"agents", Record{{"chatgpt", true}, {"gemini", false}, {"claude", true}}}};
    ctx.cfg.agents_cfg = ctx.pipeline_config["agents"];
    ctx.browser = b;
    return ctx;
  }
  // What each composer was given: ChatGPT's pasted text (its lines run together, as the
  // composer's text reads), Claude's attached brief.md.
  std::string pasted() { return server.state("chatgpt-tools-sent").value("text", ""); }
  static std::string flat(std::string text) {
    std::erase(text, '\n');
    return text;
  }
  std::string attached() {
    const Record sent = server.state("claude-setup-sent");
    const Record texts = sent.value("texts", Record::object());
    return texts.value("brief.md", "");
  }
  static size_t times(const std::string& text, const std::string& words) {
    size_t n = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
  }

  testkit::TempDir program_dir;
  std::filesystem::path dir;
  std::optional<testkit::ScopedEnv> gap_;
};

TEST_F(Phase2Delivery, TheHeldContextIsInEveryComposerOnEveryRoadAndOnce) {
  finish_deep_research(server, 2500);
  testkit::FastClock clock(100);
  core::write_file_atomic(dir / "documents" / "brief.md", "# Research Brief\n\n" + kBriefBody);
  write_held_context(dir, kHeld);

  // The run whose brief the user typed, with context held for phase 2 in the run folder.
  RunContext ctx = context();
  ctx.brief_text = kBriefBody;
  run(run_phase2_stage(ctx));
  EXPECT_FALSE(ctx.ended);
  EXPECT_EQ(pasted(), flat(kGiven));
  EXPECT_EQ(attached(), "# Research Brief\n\n" + kGiven);
  EXPECT_EQ(core::read_file(dir / "documents" / "brief.md").value_or(""), "# Research Brief\n\n" + kGiven);
  EXPECT_FALSE(std::filesystem::exists(dir / "held_context.txt"));
  EXPECT_EQ(core::read_file(dir / "delivered_context.txt"), kHeld);
  EXPECT_EQ(ctx.results["ChatGPT"].value("status", ""), "done");
  EXPECT_EQ(ctx.results["Claude"].value("status", ""), "done");

  // A resume of the run: the brief it reads has the context in it, and gives it once.
  set_up_pages();
  std::filesystem::remove(dir / "phase2_complete.marker");
  control::_runtime.reset();
  RunContext again = context();
  again.start_phase = 2;
  run(run_phase1_stage(again));
  run(run_phase2_stage(again));
  EXPECT_FALSE(again.ended);
  EXPECT_EQ(pasted(), flat(kGiven));
  EXPECT_EQ(attached(), "# Research Brief\n\n" + kGiven);
  EXPECT_EQ(times(pasted(), kHeld), 1u);
  EXPECT_EQ(core::read_file(dir / "delivered_context.txt"), kHeld);
}

// Claude's hard retry, asked for while its research runs, starts it again with the brief it
// was first given: the attached file and the text both carry the context.
TEST_F(Phase2Delivery, AHardRetryGivesTheSameBrief) {
  run_deep_research(server, 2400);
  testkit::FastClock clock(100);
  // The brief as phase 1 published it, and the context held for phase 2.
  core::write_file_atomic(dir / "documents" / "brief.md", "# Research Brief\n\n" + kBriefBody);
  RunContext ctx = context();
  ctx.brief_text = kBriefBody;
  ctx.held_context = kHeld;
  bool asked = false, restarted = false;
  clock.on_sleep = [&](auto) -> asio::awaitable<void> {
    if (restarted) co_return;
    if (!asked) {
      // Once both researches run and Claude's start was told, the user asks for its hard retry.
      if (attached().empty() || !control::_runtime.active_pages.get("claude")) co_return;
      bool polling = false;
      for (const auto& l : lines()) polling = polling || l.rfind("[INFO] Still polling: ", 0) == 0;
      if (!polling) co_return;
      server.set_state("claude-setup-sent", Record::object());
      control::_controls.request_retry_agent_hard("claude");
      asked = true;
      co_return;
    }
    if (attached().empty()) co_return;
    restarted = true;
    finish_deep_research(server, 2500);
  };
  run(run_phase2_stage(ctx));
  ASSERT_TRUE(asked);
  ASSERT_TRUE(restarted) << "Claude was not started again";
  EXPECT_EQ(attached(), "# Research Brief\n\n" + kGiven);
  EXPECT_EQ(pasted(), flat(kGiven));
  EXPECT_FALSE(ctx.ended);
}

}  // namespace
}  // namespace zv::run::test
