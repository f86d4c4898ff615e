// The brief stage over the real ChatGPT phase on the submit fixture in headless Chromium, with
// the Anthropic peer picking the tier and confirming the finished answer: the brief's file,
// link, checkpoint, delivery record and meta summary.
#include <gmock/gmock.h>

#include <memory>

#include "tests/browser/session_harness.hpp"
#include "cli/module_load.hpp"
#include "cloud/events.hpp"
#include "control/followup.hpp"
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
using ::testing::HasSubstr;
namespace anthropic = peers::anthropic;

// The stage works on process-wide state: the user's controls, the runtime flags, the program
// folder, the tracks and the recent events. SetUp puts these at a known start, so that a skip, a
// context or an event left by an earlier test in the same process cannot steer or satisfy this
// one.
class Phase1StageOnPage : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    server.serve_prefix("chatgpt.com", "/", "submit.html");
    // prepare() may raise a fatal assertion of its own. The macro then returns from SetUp here,
    // before the program folder is switched and the browser session is opened.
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
    // The folder override is lifted last, once the tracks are cleared and the session is closed.
    // program_dir is a member, so its folder goes with the fixture object, after TearDown.
    core::_set_program_dir_for_tests({});
  }
  testkit::TempDir program_dir;
  // A file that cannot be read is parsed as JSON null instead of throwing, so a missing record
  // shows up as a failed comparison in the test that asked for it.
  Record json(const std::filesystem::path& p) { return Record::parse(core::read_file(p).value_or("null")); }
};

TEST_F(Phase1StageOnPage, ChatGPTsBriefIsPublished) {
  // 600000 ms of streaming is ten minutes, so the reply is still being written when the test's own
  // finish() call ends it. The 2610 comes back below as the brief's size and in the summary.
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2610}, {"stream_ms", 600000}});
  // The three replies are used in the order pushed: the tier, the activity panel, the finished
  // answer. The check of pending() at the end proves that the stage asked for all of them.
  peer.push(anthropic::text("Selected Pro with extended thinking."));
  peer.push(anthropic::text("No activity panel on screen."));
  peer.push(anthropic::text("Stop button: no. Response complete."));
  testkit::ScaledClock clock(50);
  bool finished = false;
  // The clock calls this hook with the length of a sleep, and a 30 s sleep marks a look at the
  // writing. The flag is set before the co_await, so another 30 s sleep cannot finish the page
  // twice.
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
  // The heading belongs to the file alone: ctx.brief_text holds the bare brief, and the stage adds
  // the heading when it writes brief.md.
  EXPECT_EQ(brief_md, "# Research Brief\n\n" + ctx.brief_text);
  EXPECT_EQ(json(ctx.queue_dir / "checkpoint.json")["last_completed_phase"], 1);
  EXPECT_EQ(json(ctx.queue_dir / "delivery.json")["brief_url"], "/documents");
  EXPECT_EQ(json(ctx.queue_dir / "meta.json")["summary"], core::strip(ctx.brief_text.substr(0, 200)));  // trimmed
  const auto done = testkit::recent_events_of("phase_complete");
  // ASSERT rather than EXPECT, because done[0] below may not be read when the list is empty.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["data"]["summary"], "Research brief generated (2610 chars, 0 sections)");
  EXPECT_EQ(peer.pending(), 0u);
}

// The user adds context while ChatGPT writes, and skips the phase while ChatGPT reworks the
// brief with it: the user writes the brief, and the context is kept for phase 2.
TEST_F(Phase1StageOnPage, ASkipDuringTheFollowUpIsTheUsersBriefAndKeepsTheContext) {
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2610}, {"stream_ms", 600000}});
  peer.push(anthropic::text("Selected Pro with extended thinking."));
  // This text answers both kinds of question, about the panel and about the finished reply,
  // because the number of checks is not fixed once a follow-up is sent and then cut off by the
  // skip.
  peer.set_default_reply(anthropic::text("No activity panel on screen. Stop button: no. Response complete."));
  auto& controls = control::_controls;
  testkit::ScaledClock clock(50);
  // The steps go one way, writing to finished to skipped to typed, and each user action waits for
  // the step before it. That keeps the order of events fixed however many sleeps fall between
  // them.
  enum { writing, finished, skipped, typed } step = writing;
  std::string followup;
  clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
    if (d == 30s && step == writing) {
      step = finished;
      // The context goes in before the page finishes, so it is already in the buffer when the
      // reply ends and the stage has a reason to send the follow-up.
      controls.add_context("Compare the two harbours.");
      co_await b->page->evaluate("window.zv.finish()");
    } else if (d == 30s && step == finished) {
      const Record sent = co_await b->page->evaluate("document.body.dataset.typed");
      // The page may hold no typed text yet, hence the type check. The prefix tells the follow-up
      // from the first brief prompt, so the skip falls after the follow-up was typed and not
      // before.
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
  // ChatGPT did finish a brief here, but the one that counts is the user's, so the phase is not
  // marked as having run live.
  EXPECT_FALSE(ctx._p1_ran_live);
  EXPECT_EQ(core::read_file(ctx.queue_dir / "documents" / "brief.md").value_or(""),
            "# Research Brief\n\nMy own brief on the harbours.");
  EXPECT_EQ(ctx.held_context, "Compare the two harbours.");
  // The context has moved from the buffer to held_context. If it stayed in both, phase 2 could be
  // given it twice.
  EXPECT_EQ(controls.peek_extra_context(), "");
  std::vector<std::string> skips;
  for (const auto& e : testkit::recent_events_of("phase_skipped")) skips.push_back(e["data"].value("reason", ""));
  EXPECT_EQ(skips, std::vector<std::string>{"user_writes_brief"});
  const auto done = testkit::recent_events_of("phase_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["data"]["summary"], "Research brief generated (29 chars, 0 sections)");
}

// The user's words around a choice to write the brief, with the real input dispatcher running
// beside the stage and ChatGPT's fixture still writing: what ChatGPT's chat took, the brief
// and the context held for the agents, each once.
const std::string kPrompt = "tidal energy in small harbours";
const std::string kContext = "Compare the two harbours.";
const std::string kBrief = "My own brief on the harbours.";
enum class When { after_the_choice, context_then_choice, pasting_at_the_choice };
struct WordsRow {
  When when;
  std::string held;  // what phase 2 adds for the agents
  // How many chat messages equal kContext exactly. The chat must hold one message more than this,
  // ChatGPT's own brief prompt, so a brief pasted there by mistake is caught by the total.
  size_t context_in_chat;
};

class WordsAroundAChoice : public Phase1StageOnPage {
 protected:
  void SetUp() override {
    Phase1StageOnPage::SetUp();
    // The program's hooks go in before the paste hook is read, so real_paste is the program's own
    // paste. The held paste calls it, and TearDown puts it back because the hook is process-wide.
    cli::install_program_hooks();
    real_paste = control::verified_paste_hook();
  }
  void TearDown() override {
    control::set_verified_paste_hook(real_paste);
    Phase1StageOnPage::TearDown();
  }
  // The user messages ChatGPT's chat holds, in order.
  std::vector<std::string> chat() {
    const Record r = run(b->page->evaluate(
        "[...document.querySelectorAll('[data-message-author-role=\"user\"]')].map((e) => e.textContent)"));
    std::vector<std::string> out;
    for (const auto& t : r) out.push_back(t.get<std::string>());
    return out;
  }
  control::VerifiedPasteFn real_paste;
  void check(const WordsRow& row);
};

asio::awaitable<void> phase1_with_dispatcher(RunContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  // The dispatcher runs beside the stage on the same executor. After the stage it is cancelled and
  // then waited for, so it has come to its end before this coroutine returns and the test reads
  // the controls and the chat.
  core::Task dispatcher = core::Task::start(ex, control::run_input_dispatcher());
  co_await run_phase1_stage(ctx);
  dispatcher.cancel();
  co_await dispatcher.wait();
}

// The dispatcher's paste into ChatGPT's chat, held at its start: the user chooses to write the
// brief then, and the paste goes on only once the stage has taken its notes and asks for the
// brief (which the user sends once the paste is through).
struct HeldPaste {
  bool armed = false, held = false;
  std::string brief;
} g_held;

// The arguments are taken by value because the coroutine keeps them across its waits. A reference
// to the caller's strings could dangle by the time the real paste runs.
asio::awaitable<bool> paste_held_at_the_choice(control::VerifiedPasteFn real, cdp::PagePtr page, std::string text,
                                               std::string platform, std::string label, int retries) {
  // held is set before the wait, so just the first paste by the dispatcher is held and a later one
  // goes straight through. The wait is bounded: 600 sleeps of 100 ms are 60 s on the wait clock.
  if (g_held.armed && !g_held.held && label == "dispatcher-chatgpt") {
    g_held.held = true;
    control::_controls.request_skip_phase(Record(1));
    for (int i = 0; i < 600 && testkit::recent_events_of("manual_brief_required").empty(); ++i)
      co_await core::wait_clock().sleep(100ms);
  }
  co_return co_await real(std::move(page), std::move(text), std::move(platform), std::move(label), retries);
}

void WordsAroundAChoice::check(const WordsRow& row) {
  {
    server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2610}, {"stream_ms", 600000}});
    peer.push(anthropic::text("Selected Pro with extended thinking."));
    peer.set_default_reply(anthropic::text("No activity panel on screen. Stop button: no. Response complete."));
    auto& controls = control::_controls;
    // g_held outlives a test, so armed and held must start as false for each row.
    g_held = HeldPaste{};
    g_held.brief = kBrief;
    if (row.when == When::pasting_at_the_choice) {
      g_held.armed = true;
      control::set_verified_paste_hook([real = real_paste](cdp::PagePtr page, std::string text, std::string platform,
                                                           std::string label, int retries) {
        return paste_held_at_the_choice(real, std::move(page), std::move(text), std::move(platform), std::move(label),
                                        retries);
      });
    }
    testkit::ScaledClock clock(50);
    int polls = 0, waits = 0;
    bool chose = false, briefed = false;
    clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
      if (d == 30s) ++polls;
      // The short circuit counts 500 ms sleeps just after the prompt is out. More than 400 of
      // them, about 200 s, means the brief was lost; the stop then ends the row, and the is_stop()
      // check below reports it.
      if (d == 500ms && !testkit::recent_events_of("manual_brief_required").empty() && ++waits > 400)
        controls.request_stop();  // the prompt waits for a brief it will not get: end the row
      if (row.when == When::after_the_choice) {
        if (polls == 1 && !chose) {
          chose = true;
          controls.request_skip_phase(Record(1));  // "Write my own"
        } else if (chose && !briefed && d == 2s) {
          briefed = true;
          controls.add_context(kBrief);
        }
      } else if (row.when == When::context_then_choice) {
        if (polls == 1 && !chose) {
          chose = true;
          controls.add_context(kContext);
        } else if (chose && !briefed && !testkit::recent_events_of("user_input_dispatched").empty()) {
          briefed = true;
          controls.request_skip_phase(Record(1));
          controls.add_context(kBrief);
        }
      } else if (polls == 1 && !chose) {
        chose = true;
        // This row makes no choice here: adding the context starts the dispatcher's paste, and the
        // held paste asks for the skip itself.
        controls.add_context(kContext);
      } else if (g_held.held && !briefed && !testkit::recent_events_of("user_input_dispatched").empty()) {
        briefed = true;  // the user sends the brief once the prompt asks for it
        controls.add_context(kBrief);
      }
      // The body has no co_await, so this co_return is what makes the lambda a coroutine.
      co_return;
    };
    RunContext ctx;
    ctx.queue_dir = core::_queues_dir() / "run_20260101_120000";
    std::filesystem::remove_all(ctx.queue_dir);
    std::filesystem::create_directories(ctx.queue_dir / "documents");
    ctx.params.topic = kPrompt;
    ctx.browser = b;
    ctx.cua_client = std::make_shared<core::llm::AnthropicClient>(client());
    run(phase1_with_dispatcher(ctx));

    EXPECT_FALSE(controls.is_stop()) << "the prompt waited for a brief the user had sent";
    EXPECT_EQ(ctx.brief_text, kBrief);
    EXPECT_EQ(core::read_file(ctx.queue_dir / "documents" / "brief.md").value_or(""), "# Research Brief\n\n" + kBrief);
    EXPECT_EQ(ctx.held_context, row.held);
    EXPECT_EQ(controls.peek_extra_context(), "");
    const std::vector<std::string> said = chat();
    ASSERT_FALSE(said.empty());
    EXPECT_THAT(said[0], HasSubstr(kPrompt));  // ChatGPT's own brief prompt
    EXPECT_EQ(static_cast<size_t>(std::count(said.begin(), said.end(), kContext)), row.context_in_chat);
    EXPECT_EQ(said.size(), 1 + row.context_in_chat) << "the chat took words that were not its: " << ::testing::PrintToString(said);
    EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
  }
}

TEST_F(WordsAroundAChoice, WriteMyOwnThenTheBriefASecondLaterIsTheBriefNotAFollowUp) {
  check({When::after_the_choice, "", 0});
}

TEST_F(WordsAroundAChoice, ContextWhileChatGPTWritesThenTheSkipThenTheBrief) {
  // The context is expected in the chat and in held_context as well: the typed brief replaces the
  // one ChatGPT would have made with it, so the agents would otherwise miss it.
  check({When::context_then_choice, kContext, 1});
}

TEST_F(WordsAroundAChoice, ContextBeingPastedWhenTheChoiceArrivesIsCountedOnce) {
  check({When::pasting_at_the_choice, kContext, 1});
}

}  // namespace
}  // namespace zv::run
