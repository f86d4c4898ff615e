// The hard restart of one phase 2 agent through the worker's own browser session: the start
// pages serve the shared new-chat page (its answer once started says what the restart then
// sees), computer use is the loopback Anthropic peer, and the waits run on the scaled clock.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "cli/module_load.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "browser/hooks.hpp"
#include "browser/gemini/kickoff.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/restart/restart.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace anthropic = peers::anthropic;

// These are answers for the new-chat page. With kStop, ChatGPT and Claude pass the check for
// active generation; kPlan alone leaves Gemini waiting for a button; kStart adds that button,
// whose click the page lists as "start" in window.__clicks.
const std::string kStop = "<button aria-label=\"Stop generating\">&#9632;</button>";
const std::string kPlan = "<div class=\"research-plan\">1. Survey the tide gauges</div>";
const std::string kStart = "<button id=\"start\" data-starts=\"1\">Start research</button>";

class Restart : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    // Every site's start page is the shared new chat.
    const auto page = testkit::FixtureServer::default_sites_root().parent_path() / "shared" / "agent-start.html";
    // The path is captured by value because the handler runs long after SetUp has returned. The
    // file is read again for each request, and an unreadable one gives an empty page instead of an
    // error, so a wrong path shows up as starts that never get confirmed.
    auto serve = [page](const testkit::FixtureRequest&) {
      testkit::FixtureResponse r;
      r.body = core::read_file(page).value_or("");
      return r;
    };
    server.handle("/", serve);
    server.handle("/new", serve);
    ASSERT_NO_FATAL_FAILURE(prepare());
    // Controls, run state and card times are process-wide. A skip or stop request, or a card
    // raised by an earlier test, would otherwise change what this one sees.
    control::_controls.reset();
    control::_runtime.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session();
    // Created after the session is open, so only the restart's waits are shortened. The clock
    // records waits at their nominal length: a 2 s wait is listed as 2.0 though it takes 0.1 s.
    clock_ = std::make_unique<testkit::ScaledClock>(20);
  }
  void TearDown() override {
    clock_.reset();
    close_session();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
  }
  std::optional<RestartResult> restart(const std::string& name, const core::llm::AnthropicClient* client = nullptr,
                                       cdp::PagePtr reuse = nullptr) {
    std::optional<RestartResult> got;
    // The log is captured around the whole run and log_ is replaced on each call, so the log
    // checks in a loop concern the latest restart only. An empty result means that no restart was
    // attempted, which differs from a result whose check failed.
    auto text = core::test::captured(
        [&] { got = run(_restart_phase2_agent(name, b, client, "Research the tides.", std::nullopt, false, reuse)); });
    log_ = core::test::log_tails(text);
    return got;
  }
  std::vector<std::string> clicks(const cdp::PagePtr& page) {
    // Asks the live page, so it needs a tab that is still open.
    return run(page->evaluate("window.__clicks")).get<std::vector<std::string>>();
  }

  std::unique_ptr<testkit::ScaledClock> clock_;
  std::vector<std::string> log_;
};

// --- the rows and the start -------------------------------------------------------------

TEST_F(Restart, ANameOtherThanTheThreeStartsNothing) {
  const size_t tabs = b->context->pages().size();
  // The names are matched with their case: the lower-case key is not the agent's name "ChatGPT",
  // so no tab opens and no page is requested.
  EXPECT_FALSE(restart("chatgpt"));
  EXPECT_EQ(b->context->pages().size(), tabs);
  EXPECT_THAT(server.requests(), Not(Contains(HasSubstr("chatgpt.com /"))));
}

TEST_F(Restart, AStartThatIsNotConfirmedEndsWithoutACheckOrACard) {
  for (const char* name : {"ChatGPT", "Gemini"}) {
    // Drops the skip left by the previous agent before the next one is requested; skips are asked
    // for by lower-case key.
    control::_controls.reset();
    control::_controls.request_skip_agent(core::to_lower_ascii(name));
    // The stop control would pass the check if it ran, so the missing "Verified" line shows that
    // the skip ended the restart before the check, not that the check failed.
    server.set_state("agent-start", {{"answer", kStop}});
    auto r = restart(name);
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE(r->page) << name;
    EXPECT_FALSE(r->verified) << name;
    EXPECT_THAT(log_, Not(Contains(HasSubstr("Verified")))) << name;
    EXPECT_THAT(log_, Not(Contains(HasSubstr("Could not verify")))) << name;
    EXPECT_TRUE(control::_AGENT_ERROR_CARD_TS.empty()) << name;
    EXPECT_THAT(testkit::recent_events_of("agent_verified"), IsEmpty()) << name;
  }
}

TEST_F(Restart, ChatgptAndClaudeAreCheckedOnAFreshOrAReusedTab) {
  struct Case {
    const char* name;
    const char* host;
    bool reuse;
  } cases[] = {{"ChatGPT", "chatgpt.com", false}, {"ChatGPT", "chatgpt.com", true}, {"Claude", "claude.ai", false},
               {"Claude", "claude.ai", true}};
  for (const auto& c : cases) {
    cloud::detail::clear_recent_events();
    server.set_state("agent-start", {{"answer", kStop}});
    cdp::PagePtr warm;
    // The warm tab starts on an old conversation. Getting the same page object back shows that the
    // restart used the tab it was handed and did not open another.
    if (c.reuse) warm = run(b->new_tab(testkit::FixtureServer::url(c.host, "/c/old")));
    auto r = restart(c.name, nullptr, warm);
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->verified) << c.name << ::testing::PrintToString(log_);
    if (c.reuse) {
      EXPECT_EQ(r->page, warm) << c.name;
    }
    const std::string label = std::string(c.name) == "ChatGPT" ? "2A-retry" : "2B-retry";
    EXPECT_THAT(log_, Contains("[INFO] [" + label + "] \u2713 Verified \u2014 actively generating")) << c.name;
  }
}

TEST_F(Restart, ClaudesSetUpGetsTheDirectiveUnchangedAndAFailedCheckIsFalse) {
  // No stop control: the check runs its 15 tries, with the computer-use diagnosis and fix.
  server.set_state("agent-start", Record::object());
  // The number of turns used is not asserted. Only the first request, Claude's set-up, is examined
  // below.
  for (int i = 0; i < 8; ++i) peer.push(anthropic::text("Nothing is generating."));
  auto c = client();
  auto r = restart("Claude", &c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->verified);
  auto requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  const Record& setup = requests.front().json;
  EXPECT_EQ(setup["system"], std::string(outside::prompts::PROMPT_CLAUDE_DEEP_RESEARCH));
  const Record& turn = setup["messages"][0]["content"];
  bool directive = false;
  // The directive is one block among those of the first turn, so each is looked at. The comparison
  // is for equality, which is what proves that the text arrived unchanged.
  for (const auto& block : turn)
    if (block.value("type", "") == "text" && block.value("text", "") == outside::models::p2_claude_setup_directive())
      directive = true;
  EXPECT_TRUE(directive) << turn.dump().substr(0, 400);
  EXPECT_THAT(log_, Contains("[WARN] [2B-retry] \u2717 Could not verify after 15 attempts (including CUA)"));
}

// --- Gemini's start -----------------------------------------------------------------------

class GeminiRestart : public Restart {
 protected:
  // Runs `fn` inside every 2 s wait of the restart's own (the tab is on its conversation).
  void on_restart_wait(std::function<void(cdp::PagePtr, int)> fn) {
    // The count starts again with each installed callback, so `n` is 1 at the first matching wait
    // of the next restart.
    waits_ = 0;
    clock_->on_sleep = [this, fn](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      auto page = b->page;
      // The address test leaves out the 2 s waits made before the tab reached its conversation.
      // After a callback closes the tab the hook does nothing more. The callback is a plain
      // function called in the middle of a running restart, so whatever it asks of the page goes
      // through a nested run().
      if (d == 2s && page && !page->is_closed() && page->url().find("/app/x1") != std::string::npos) fn(page, ++waits_);
      co_return;
    };
  }
  // The waits after the start's last 1 s wait (its Send confirmation).
  std::vector<double> restart_waits() const {
    auto all = clock_->sleep_seconds();
    // Searching from the back finds the last 1 s wait, and base() points just past it: {1, 2, 1,
    // 2, 2} gives {2, 2}. With no 1 s wait the whole list comes back. A 1 s wait added to the
    // restart after its start would cut off everything before it.
    auto it = std::find(all.rbegin(), all.rend(), 1.0);
    return std::vector<double>(it.base(), all.end());
  }
  int waits_ = 0;
};

TEST_F(GeminiRestart, AlreadyResearchingIsTrueAfterTheSettleWithoutAClickOrACheck) {
  // The answer offers a Start button as well as the research text. The text has to win: the only
  // click listed is "send", and the single 2 s wait is the settle.
  server.set_state("agent-start", {{"answer", kPlan + "<p>Researching 12 websites</p>" + kStart}});
  auto r = restart("Gemini");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->verified);
  EXPECT_EQ(restart_waits(), std::vector<double>{2.0});
  EXPECT_THAT(log_, Contains("[INFO] [2C-retry] Gemini auto-started its research (no Start click needed)"));
  EXPECT_THAT(log_, Contains("[INFO] [2C-retry] Gemini researching after auto-start \u2014 handing to round-robin"));
  EXPECT_EQ(clicks(r->page), std::vector<std::string>{"send"});
  // The event belongs to the check, which this path skips although the result is verified.
  EXPECT_THAT(testkit::recent_events_of("agent_verified"), IsEmpty());
}

TEST_F(GeminiRestart, ALateButtonIsClickedThenTheCheckRuns) {
  server.set_state("agent-start", {{"answer", kPlan}});
  on_restart_wait([this](cdp::PagePtr page, int n) {
    // Dumping the markup as JSON gives a quoted and escaped string that is also a valid script
    // literal; pasted in raw, its quotes would break the call.
    if (n == 3) (void)run(page->evaluate("window.__answer(" + Record(kStart).dump() + ")"));
  });
  auto r = restart("Gemini");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->verified);
  EXPECT_EQ(clicks(r->page), (std::vector<std::string>{"send", "start"}));
  // The settle, two empty polls, the poll whose wait brought the button, the click's 5 s; then
  // the check's own.
  auto waits = restart_waits();
  ASSERT_GE(waits.size(), 4u);
  // Only the first four waits are fixed. Those after them belong to the check and are left open.
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 4), (std::vector<double>{2, 2, 2, 5}));
  EXPECT_THAT(log_, Contains("[INFO] [2C-retry] \u2713 Verified \u2014 actively generating"));
  EXPECT_THAT(log_, Not(Contains(HasSubstr("auto-started"))));
}

TEST_F(GeminiRestart, NoClickableButtonWithoutAClientRaisesTheCardAfter45Polls) {
  struct Case {
    const char* what;
    std::string answer;
    bool close_tab;
  } cases[] = {
      {"a disabled button", kPlan + "<button id=\"start\" data-starts=\"1\" disabled>Start research</button>", false},
      {"a 6 px button",
       kPlan + "<button id=\"start\" data-starts=\"1\" style=\"height:6px;padding:0;overflow:hidden\">Start "
               "research</button>",
       false},
      {"a click script that always fails (the tab went away)", kPlan + kStart, true},
  };
  for (const auto& c : cases) {
    // Each row expects a recent card for the same key, so one left by the row before would let
    // this row pass without raising its own.
    control::_AGENT_ERROR_CARD_TS.clear();
    server.set_state("agent-start", {{"answer", c.answer}});
    const bool close = c.close_tab;
    on_restart_wait([this, close](cdp::PagePtr page, int n) {
      // Closes the tab during the settle, before the first poll, so every click script in this row
      // fails. A failure counts as an empty poll and does not end the series.
      if (close && n == 1) run(page->close());
    });
    auto r = restart("Gemini");
    clock_->on_sleep = nullptr;
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(r->verified) << c.what;
    // One settle and 45 polls of 2 s each, 92 s in nominal time and about 4.6 s at this clock. The
    // clock keeps the waits of earlier rows too; restart_waits() cuts them off at this row's last
    // 1 s wait.
    EXPECT_EQ(restart_waits(), std::vector<double>(46, 2.0)) << c.what;
    EXPECT_TRUE(control::_agent_error_recently_carded("gemini")) << c.what;
    // A closed tab can no longer be asked for its clicks.
    if (!c.close_tab) {
      EXPECT_EQ(clicks(r->page), std::vector<std::string>{"send"}) << c.what;
    }
  }
}

TEST_F(GeminiRestart, TheComputerUseMissionClicksAndTheSecondSeriesSeesTheStart) {
  // A button too small for the script; the model clicks it and the research card shows.
  const std::string tiny =
      "<button id=\"start\" data-starts=\"1\" style=\"height:6px;width:40px;padding:0;overflow:hidden\">Start "
      "research</button>";
  // The page shows started_answer once the button is clicked, and that research text is what the
  // second series of looks finds.
  server.set_state("agent-start", {{"answer", kPlan + tiny}, {"started_answer", "<p>Researching 9 sites</p>"}});
  peer.push(anthropic::text("ready for paste"));  // the start's set-up
  peer.push(anthropic::text("ready for paste"));  // its validation
  on_restart_wait([this](cdp::PagePtr page, int n) {
    // Acts once, during the settle. The button's centre is measured on the live page because the
    // click must hit a target only 6 px high. Both replies are queued behind the two set-up
    // answers, long before the mission that uses them begins.
    if (n != 1) return;
    Record box = run(page->evaluate("(() => { const r = document.getElementById('start').getBoundingClientRect(); "
                                    "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()"));
    peer.push(anthropic::computer(anthropic::left_click(box[0].get<int>(), box[1].get<int>()), "Clicking Start"));
    peer.push(anthropic::text("Clicked Start research once."));
  });
  auto c = client();
  auto r = restart("Gemini", &c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->verified) << ::testing::PrintToString(log_);
  EXPECT_EQ(clicks(r->page), (std::vector<std::string>{"send", "start"}));
  auto requests = peer.requests();
  ASSERT_GE(requests.size(), 3u);
  // Requests 0 and 1 are the set-up and its validation, so index 2 is the mission's first turn.
  // Another model call during the start would shift this index and the replies queued above.
  const Record& mission = requests[2].json;
  EXPECT_EQ(mission["system"], std::string(outside::prompts::PROMPT_GEMINI_START_RESEARCH));
  EXPECT_EQ(requests[2].model, outside::models::CUA_MODEL);
  EXPECT_THAT(mission["messages"][0].dump(), HasSubstr("click it ONCE"));
  EXPECT_THAT(log_, Not(Contains(HasSubstr("auto-started its research"))));
  EXPECT_THAT(log_, Contains("[INFO] [2C-retry] Gemini researching after auto-start \u2014 handing to round-robin"));
  // The first series' 45 polls, then one 5 s wait at most before the start was seen.
  auto waits = restart_waits();
  // The settle and the 45 polls again: the mission begins only when the first series has run out.
  // The second series waits 5 s at a time, which tells the two apart.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 2.0), 46);
  EXPECT_LE(std::count(waits.begin(), waits.end(), 5.0), 1);
}

TEST_F(GeminiRestart, AStopInTheSecondSeriesEndsItWithoutACard) {
  server.set_state("agent-start", {{"answer", kPlan}});
  // One answer each for the set-up, its validation and the mission. The mission claims that
  // research is running while the page shows only the plan, so its word alone does not verify the
  // start.
  for (int i = 0; i < 3; ++i) peer.push(anthropic::text("research already running"));
  clock_->on_sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    // With no button to click, a 5 s wait can only come from the second series, so the stop lands
    // inside it and not in the 45 polls before.
    if (d == 5s) control::_controls.request_stop();
    co_return;
  };
  auto c = client();
  auto r = restart("Gemini", &c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->verified);
  EXPECT_TRUE(control::_AGENT_ERROR_CARD_TS.empty());
  auto waits = restart_waits();
  // Exactly one such wait: the stop is noticed at the next look, and the rest of the series is not
  // waited out. An unverified result after a stop raises no card, unlike one after the polls run
  // out.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 5.0), 1);
}

// --- the kickoff nudge --------------------------------------------------------------------

TEST_F(Restart, TheKickoffNudgesEscalateAndStayAtTheLast) {
  cli::install_brief_delivery_hooks();
  server.serve_prefix("gemini.google.com", "/app/", "followup.html");
  struct Case {
    long long idx;
    const char* text;
    const char* line;
  } cases[] = {
      {0, "Please proceed with the deep research now.",
       "[INFO] [Gemini] Sent Gemini kickoff nudge #1/3: 'Please proceed with the deep research now.'"},
      {1, "Are you researching?", "[INFO] [Gemini] Sent Gemini kickoff nudge #2/3: 'Are you researching?'"},
      {2, "Done?", "[INFO] [Gemini] Sent Gemini kickoff nudge #3/3: 'Done?'"},
      {7, "Done?", "[INFO] [Gemini] Sent Gemini kickoff nudge #3/3: 'Done?'"},
      {-1, "Please proceed with the deep research now.",
       "[INFO] [Gemini] Sent Gemini kickoff nudge #1/3: 'Please proceed with the deep research now.'"},
  };
  for (const auto& c : cases) {
    server.set_state("gemini.google.com", Record::object());
    // A new tab for each case, so window.__sent starts empty and a size of one means that the
    // nudge was sent exactly once.
    auto page = run(b->new_tab(testkit::FixtureServer::url("gemini.google.com", "/app/8f2e11c0")));
    bool ok = false;
    auto lines = core::test::log_tails(core::test::captured(
        [&] { ok = run(browser::gemini::_gemini_send_kickoff_nudge(page, "Gemini", c.idx)); }));
    EXPECT_TRUE(ok) << c.idx;
    Record sent = run(page->evaluate("window.__sent"));
    ASSERT_EQ(sent.size(), 1u) << c.idx;
    EXPECT_EQ(sent[0]["text"], c.text) << c.idx;
    EXPECT_THAT(lines, Contains(std::string(c.line))) << c.idx;
  }
  // A composer that takes no text: nothing sent, the failure line.
  server.set_state("gemini.google.com", {{"composer", "locked"}});
  auto page = run(b->new_tab(testkit::FixtureServer::url("gemini.google.com", "/app/8f2e11c0")));
  // Starts as true, the opposite of the expected result, so the check below passes only if the
  // call really returned false.
  bool ok = true;
  auto lines = core::test::log_tails(
      core::test::captured([&] { ok = run(browser::gemini::_gemini_send_kickoff_nudge(page, "Gemini", 1)); }));
  EXPECT_FALSE(ok);
  EXPECT_THAT(lines, Contains("[WARN] [Gemini] Gemini kickoff nudge #2 failed to send"));
  // Hooks are process-wide and the fixture's TearDown does not touch them, so they are emptied
  // here for the tests that follow.
  control::set_verified_paste_hook({});
  browser::set_browser_hooks({});
}

// --- the poller's table -------------------------------------------------------------------

TEST_F(Restart, TheInstallFillsThePollersHardRestart) {
  RoundRobinNeighbours table = default_round_robin_neighbours();
  // The default table leaves this entry empty, so a poller gets a hard restart only after the
  // install.
  EXPECT_FALSE(table.restart_phase2_agent);
  install_restart_neighbours(table);
  ASSERT_TRUE(table.restart_phase2_agent);
  // A name outside the three comes back empty without starting anything, which exercises the
  // installed entry and its arguments without a real restart.
  EXPECT_FALSE(run(table.restart_phase2_agent("notebooklm", b, nullptr, "brief", std::nullopt, false, nullptr)));
}

}  // namespace
}  // namespace zv::phases
