// Leg 2D on the gemini.google.com research fixture through the worker's own browser session, on
// a fast clock (its "now" runs with its cut sleeps, so the leg's elapsed time is the clock's):
// a click that takes, the re-click, the streaming hand-off, the early card and its retraction,
// the computer-use recovery by the Anthropic peer, a skip, a stop and a closed tab.
#include <gmock/gmock.h>

#include <memory>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "outside/prompts.hpp"
#include "phases/phase2/phase2.hpp"
#include "tests/browser/research_page.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::part;
using testkit::parts;
namespace anthropic = peers::anthropic;

class GeminiStart : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session();
    clock_ = std::make_unique<testkit::FastClock>(200);
  }
  void TearDown() override {
    clock_.reset();
    close_session();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
  }
  // Runs leg 2D on Gemini's plan drawn from `plan_parts`; `main_tab` keeps a tab of its own as
  // the browser's main tab so the Gemini tab may be closed.
  Phase2Run leg(const Record& plan_parts, const core::llm::AnthropicClient* client = nullptr) {
    server.set_state("gemini-research", {{"parts", plan_parts}});
    Phase2Run r;
    r.browser = b;
    r.cua_client = client;
    r.gemini_page = run(b->new_tab(testkit::FixtureServer::url("gemini.google.com", "/research.html")));
    r.gemini_setup_ok = true;
    page_ = r.gemini_page;
    auto text = core::test::captured([&] { run(_p2_gemini_research_start(r)); });
    log_ = core::test::log_tails(text);
    return r;
  }
  std::vector<std::string> clicks() {
    if (!page_ || page_->is_closed()) return {};
    return run(page_->evaluate("window.__clicks")).get<std::vector<std::string>>();
  }
  static std::vector<Record> events(const std::string& type) { return testkit::recent_events_of(type); }

  std::unique_ptr<testkit::FastClock> clock_;
  std::vector<std::string> log_;
  cdp::PagePtr page_;
  const Record plan = part("plan", {{"text", "1. Survey the tide gauges"}});
};

TEST_F(GeminiStart, AClickThatTakesIsConfirmedAndVerified) {
  auto r = leg(parts({plan, part("start", {{"takes", 1}})}));
  ASSERT_TRUE(r.agents.contains("Gemini"));
  const P2Agent& g = r.agents.at("Gemini");
  EXPECT_TRUE(g.verified);
  EXPECT_FALSE(g.needs_start_verify.value_or(false));
  EXPECT_FALSE(g.gemini_watch_start.value_or(false));
  EXPECT_EQ(clicks(), std::vector<std::string>{"start"});
  EXPECT_THAT(log_, Contains("[INFO] [2D] Clicked 'Start research' via JS \u2713 (confirmed it took)"));
  EXPECT_THAT(log_, Contains("[INFO] [2D] Gemini is researching \u2713"));
  EXPECT_THAT(log_, Not(Contains(HasSubstr("re-click"))));
}

TEST_F(GeminiStart, AButtonStillThereAtTheFifthProbeIsClickedOnceMore) {
  auto r = leg(parts({plan, part("start", {{"takes", 2}})}));
  EXPECT_EQ(clicks(), (std::vector<std::string>{"start", "start"}));
  EXPECT_THAT(log_, Contains("[INFO] [2D] 'Start research' still present 15s after the click \u2014 one re-click, then "
                             "waiting again"));
  EXPECT_TRUE(r.agents.at("Gemini").verified);
  // Five 3 s probes before the re-click took.
  EXPECT_GE(clock_->count(3s), 5u);
}

TEST_F(GeminiStart, APlanThatKeepsStreamingIsHandedOffAt360s) {
  auto r = leg(parts({plan, part("streaming")}));
  const P2Agent& g = r.agents.at("Gemini");
  EXPECT_FALSE(g.verified);
  EXPECT_TRUE(g.gemini_watch_start.value_or(false));
  EXPECT_THAT(log_, Contains(HasSubstr("s (\u2265 360s) \u2014 a plan never streams this long")));
  EXPECT_THAT(log_, Contains("[INFO] [2D] Gemini streaming hand-off \u2014 round-robin takes it from here"));
  // Never carded: the plan was streaming all along.
  EXPECT_FALSE(control::_agent_error_recently_carded("gemini", 1e9));
}

TEST_F(GeminiStart, TheEarlyCardAfter240sAndItsRetractionWhenTheButtonComes) {
  // The plan shows no button until the card is up.
  bool shown = false;
  clock_->on_sleep = [this, &shown](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
    if (!shown && control::_AGENT_ERROR_CARD_TS.count("gemini")) {
      shown = true;
      (void)co_await page_->evaluate(
          "() => { const b = document.createElement('button'); b.textContent = 'Start research'; b.onclick = () => { "
          "window.__clicks.push('late'); b.remove(); }; document.getElementById('main').appendChild(b); }");
    }
  };
  auto r = leg(parts({plan}));
  clock_->on_sleep = nullptr;
  EXPECT_TRUE(shown);
  // Raised in the first iteration past 240 s.
  long long raised_at = -1;
  for (const auto& l : log_)
    if (l.rfind("[WARN] [2D] Plan not started after ", 0) == 0) raised_at = std::stoll(l.substr(35));
  EXPECT_GT(raised_at, 240);
  EXPECT_LT(raised_at, 300);
  EXPECT_EQ(clicks(), std::vector<std::string>{"late"});
  auto warnings = events("pipeline_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["data"]["alert_id"], control::_agent_error_alert_id("gemini", 2));
  EXPECT_EQ(warnings[0]["data"]["error"], "Gemini's research plan started");
  EXPECT_THAT(log_, Contains("[INFO] [2D] Retracted the early plan-stall card \u2014 plan recovered (main loop)"));
  // Clicked, but nothing generates: not verified, re-checked by the poller.
  EXPECT_TRUE(r.agents.at("Gemini").needs_start_verify.value_or(false));
}

TEST_F(GeminiStart, TheComputerUseRecoveryRedraftsThePlanThenTheWatchClicks) {
  // A failed plan with no button: the model presses the message's retry area on its first
  // mission, and the re-drafted plan's button is clicked by the watch.
  testkit::ScopedEnv wait("GEMINI_PLAN_WAIT_SEC", "30");
  testkit::ScopedEnv alert("GEMINI_PLAN_ALERT_SEC", "600");
  bool pushed = false;
  clock_->on_sleep = [this, &pushed](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (pushed || !page_ || d != 2s) co_return;
    pushed = true;
    Record box = co_await page_->evaluate(
        "(() => { const r = document.getElementById('redraft').getBoundingClientRect(); return [Math.round(r.x + "
        "r.width / 2), Math.round(r.y + r.height / 2)]; })()");
    peer.push(anthropic::computer(anthropic::left_click(box[0].get<int>(), box[1].get<int>()), "Retrying the plan"));
    peer.push(anthropic::text("Pressed retry once."));
  };
  auto c = client();
  auto r = leg(parts({plan, part("redraft")}), &c);
  clock_->on_sleep = nullptr;
  EXPECT_EQ(clicks(), (std::vector<std::string>{"redraft", "start"}));
  EXPECT_THAT(log_, Contains(HasSubstr("[INFO] [2D] No 'Start research' after 30s \u2014 CUA recovery")));
  EXPECT_THAT(log_, Contains("[INFO] [2D] CUA recovery: plan not ready \u2014 CUA retrying the plan (attempt 1/3)"));
  EXPECT_THAT(log_, Contains("[INFO] [2D] CUA recovery: 'Start research' appeared after re-draft \u2014 clicked \u2713"));
  ASSERT_GE(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].json["system"], std::string(outside::prompts::PROMPT_GEMINI_START_RESEARCH));
  EXPECT_TRUE(r.agents.at("Gemini").verified);
  EXPECT_FALSE(control::_agent_error_recently_carded("gemini", 1e9));
}

TEST_F(GeminiStart, ARecoveryThatNeverBringsAButtonEndsWithTheFinalCard) {
  testkit::ScopedEnv wait("GEMINI_PLAN_WAIT_SEC", "30");
  testkit::ScopedEnv alert("GEMINI_PLAN_ALERT_SEC", "600");
  for (int i = 0; i < 3; ++i) peer.push(anthropic::text("research already running"));
  auto c = client();
  auto r = leg(parts({plan}), &c);
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_THAT(log_, Contains("[INFO] [2D] CUA recovery: plan not ready \u2014 CUA retrying the plan (attempt 3/3)"));
  EXPECT_THAT(log_, Contains(HasSubstr("[WARN] [2D] CUA recovery exhausted (3 attempts)")));
  EXPECT_TRUE(control::_agent_error_recently_carded("gemini", 1e9));
  EXPECT_THAT(log_, Contains("[WARN] [2D] Gemini may not be running"));
  const P2Agent& g = r.agents.at("Gemini");
  EXPECT_FALSE(g.verified);
  EXPECT_FALSE(g.needs_start_verify.value_or(false));
  EXPECT_FALSE(g.gemini_watch_start.value_or(false));
}

TEST_F(GeminiStart, RegenerateIsClickedAtMostThreeTimesThenTheCapAndTheEarlyCard) {
  testkit::ScopedEnv wait("GEMINI_PLAN_WAIT_SEC", "200");
  testkit::ScopedEnv alert("GEMINI_PLAN_ALERT_SEC", "600");
  // The slept time at each Regenerate click (the sleeps are a lower bound of the clock's time).
  double slept = 0;
  std::vector<double> at;
  clock_->on_sleep = [&slept, &at](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (events("inpage_retry_clicked").size() > at.size()) at.push_back(slept);
    slept += std::chrono::duration<double>(d).count();
    co_return;
  };
  auto r = leg(parts({plan, part("text", {{"text", "Something went wrong while researching."}}),
                      part("button", {{"text", "Retry"}})}));
  clock_->on_sleep = nullptr;
  EXPECT_EQ(events("inpage_retry_clicked").size(), 3u);
  // Well apart: without the 45 s cool-down the clicks would come one iteration (about 15 s) apart.
  ASSERT_EQ(at.size(), 3u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 30.0);
  EXPECT_THAT(log_, Contains("[INFO] [2D] Gemini plan failed \u2014 auto-clicked Regenerate 3/3; re-drafting plan, "
                             "will re-check for 'Start research'"));
  EXPECT_THAT(log_, Contains("[WARN] [2D] Gemini plan auto-regenerate exhausted (3 tries) \u2014 still no 'Start "
                             "research'; will keep polling then escalate"));
  EXPECT_THAT(log_, Contains(HasSubstr("s (regens=3) \u2014 surfacing early [Retry][Skip] card")));
  EXPECT_TRUE(control::_agent_error_recently_carded("gemini", 1e9));
  EXPECT_FALSE(r.agents.at("Gemini").verified);
}

TEST_F(GeminiStart, AStopDuringTheRecoveryRaisesNoCard) {
  testkit::ScopedEnv wait("GEMINI_PLAN_WAIT_SEC", "30");
  testkit::ScopedEnv alert("GEMINI_PLAN_ALERT_SEC", "600");
  peer.push(anthropic::text("research already running"));
  clock_->on_sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d == 5s) control::_controls.request_stop();
    co_return;
  };
  auto c = client();
  auto r = leg(parts({plan}), &c);
  clock_->on_sleep = nullptr;
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_THAT(log_, Contains(HasSubstr("[WARN] [2D] CUA recovery exhausted (3 attempts)")));
  EXPECT_THAT(log_, Contains("[INFO] [2D] Stop requested \u2014 skipping Gemini verify"));
  EXPECT_FALSE(control::_agent_error_recently_carded("gemini", 1e9));
  EXPECT_FALSE(r.agents.at("Gemini").verified);
}

TEST_F(GeminiStart, ASkipClosesTheTabAndLeavesNoRecord) {
  auto main_tab = b->page;
  control::_controls.request_skip_agent("gemini");
  auto r = leg(parts({plan}));
  EXPECT_FALSE(r.agents.contains("Gemini"));
  auto skipped = events("agent_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["data"]["reason"], "user_skip");
  EXPECT_THAT(log_, Contains("[INFO] [2D] Gemini skipped during the plan wait \u2014 tab closed, not handed to the "
                             "round-robin"));
  // The leg brought the tab to the front; the skip steps off it and closes it.
  EXPECT_TRUE(page_->is_closed());
  EXPECT_EQ(b->page, main_tab);
}

TEST_F(GeminiStart, AStopDuringTheWaitRaisesNoCard) {
  control::_controls.request_stop();
  auto r = leg(parts({plan}));
  EXPECT_THAT(log_, Contains("[INFO] [2D] Stop requested during plan wait \u2014 exiting loop"));
  EXPECT_THAT(log_, Contains("[INFO] [2D] Stop requested \u2014 skipping Gemini verify"));
  EXPECT_FALSE(control::_agent_error_recently_carded("gemini", 1e9));
  EXPECT_FALSE(r.agents.at("Gemini").verified);
}

// A Gemini tab closed before the leg or while it waits for the plan ends the leg at once,
// without raising: Gemini goes to the round-robin as it is (whose tab check fails it alone),
// and the agents before it are polled.
TEST_F(GeminiStart, AClosedTabEndsTheLegWithoutRaising) {
  struct Case {
    const char* name;
    bool before;  // closed before the leg; otherwise at the plan wait's first pause
  } cases[] = {{"closed before the leg", true}, {"closed during the plan wait", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    server.set_state("gemini-research", {{"parts", parts({plan})}});
    Phase2Run r;
    r.browser = b;
    P2Agent claude;
    claude.page = b->context->pages().front();  // the session's first tab stands in for Claude's
    r.gemini_page = run(b->new_tab(testkit::FixtureServer::url("gemini.google.com", "/research.html")));
    r.gemini_setup_ok = true;
    r.agents.set("Claude", claude);
    cdp::PagePtr gemini = r.gemini_page;
    if (c.before) run(gemini->close());
    clock_->on_sleep = [gemini](auto d) -> asio::awaitable<void> {
      if (d == 10s && !gemini->is_closed()) co_await gemini->close();
    };
    const auto t0 = clock_->now();
    auto text = core::test::captured([&] { run(_p2_gemini_research_start(r)); });
    clock_->on_sleep = nullptr;
    log_ = core::test::log_tails(text);
    EXPECT_THAT(log_, Contains("[WARN] [2D] Gemini's tab is gone \u2014 Gemini fails alone; the other agents go on"));
    EXPECT_THAT(log_, Contains("[INFO] [2D] Gemini handed to the round-robin without its tab"));
    EXPECT_THAT(log_, Not(Contains(HasSubstr("CUA recovery"))));
    ASSERT_TRUE(r.agents.contains("Gemini"));
    EXPECT_FALSE(r.agents.at("Gemini").verified);
    EXPECT_TRUE(r.agents.at("Gemini").page->is_closed());
    EXPECT_TRUE(r.agents.contains("Claude"));
    EXPECT_LT(clock_->now() - t0, 60s);  // not the plan wait's 300 s
  }
}

}  // namespace
}  // namespace zv::phases
