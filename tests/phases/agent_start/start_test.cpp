// Agent start's steps on the fixture sites through the worker's own browser session: the tab
// (warm tab reused, closed, off the site), the in-page Retry, Send and its confirmation, the
// Gemini recovery and its card, the brief card, and a stop between steps.
#include <gmock/gmock.h>

#include <memory>

#include "cloud/events.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/text.hpp"
#include "core/state.hpp"
#include "phases/agent_start/inpage_retry.hpp"
#include "outside/models.hpp"
#include "phases/agent_start/start.hpp"
#include "phases/model_policy.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class AgentStartTest : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session();
    clock_ = std::make_unique<testkit::ScaledClock>(10);
  }
  void TearDown() override {
    clock_.reset();
    close_session();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
  }
  static std::string url(const std::string& host, const std::string& path = "/__fixture/shared/agent-start.html") {
    return testkit::FixtureServer::url(host, path);
  }
  cdp::PagePtr open(const std::string& host, const Record& state) {
    server.set_state("agent-start", state);
    return run(b->new_tab(url(host)));
  }
  std::vector<std::string> clicks(const cdp::PagePtr& page) {
    return run(page->evaluate("window.__clicks")).get<std::vector<std::string>>();
  }
  AgentStart start(const std::string& platform, const std::string& label) {
    AgentStart s;
    s.browser = b;
    s.platform = platform;
    s.key = core::to_lower_ascii(platform);
    s.label = label;
    s.url = url(platform == "ChatGPT" ? "chatgpt.com" : platform == "Claude" ? "claude.ai" : "gemini.google.com");
    s.brief = "Research the tides.";
    return s;
  }

  std::unique_ptr<testkit::ScaledClock> clock_;
};

// --- the in-page Retry ---------------------------------------------------------------------

TEST_F(AgentStartTest, TheInPageRetryPressesOnlyTheAnswersOwnControl) {
  struct Case {
    const char* what;
    Record state;
    bool show_later;  // the failure appears during the second wait
    bool want;
    std::vector<std::string> pressed;
    const char* line;
  } cases[] = {
      {"a failure with its Retry", {{"message", "Research failed. Please try again."}, {"control", "answer"}}, false, true,
       {"answer-retry"}, "[2D-plan] In-page Retry auto-clicked: 'Research failed' (poll 1)"},
      {"a failure without a control", {{"message", "Something went wrong while researching."}, {"control", "none"}},
       false, false, {}, nullptr},
      {"a control in the sidebar only", {{"message", "Failed to complete the research."}, {"control", "sidebar"}}, false,
       false, {}, nullptr},
      {"a failure that shows up later", Record::object(), true, true, {"answer-retry"},
       "[2D-plan] In-page Retry auto-clicked: 'encountered an issue' (poll 3)"},
  };
  for (const auto& c : cases) {
    cloud::detail::clear_recent_events();
    auto page = open("gemini.google.com", c.state);
    clock_->clear_sleeps();
    int sleeps = 0;
    clock_->on_sleep = [&, page](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
      if (c.show_later && ++sleeps == 2)
        (void)co_await page->evaluate("() => window.__showFailure('We encountered an issue with this research.', 'answer')");
    };
    std::vector<std::string> lines;
    bool got = false;
    auto text = core::test::captured([&] { got = run(_try_inpage_retry_on_research_fail(page, "gemini", "2D-plan", 4)); });
    lines = core::test::log_tails(text);
    clock_->on_sleep = nullptr;
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(clicks(page), c.pressed) << c.what;
    auto events = testkit::recent_events_of("inpage_retry_clicked");
    if (c.line) {
      EXPECT_THAT(lines, Contains("[INFO] " + std::string(c.line))) << c.what;
      ASSERT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(events[0]["agent"], "gemini");
    } else {
      EXPECT_THAT(events, IsEmpty()) << c.what;
      // Polls at 0, 1.5 and 3 s of a 4 s budget: two waits.
      EXPECT_EQ(clock_->count(std::chrono::milliseconds(1500)), 2u) << c.what;
    }
  }
}

// --- the tab -------------------------------------------------------------------------------

TEST_F(AgentStartTest, AWarmTabIsReusedOnlyWhenOpenAndOnTheSite) {
  // Usable: the same tab, sent to the new chat, its side panel closed.
  auto warm = open("chatgpt.com", {{"panel", true}});
  core::_agent_streams[warm->serial()] = Record{{"len", 5}};
  auto s = start("ChatGPT", "2A");
  s.url = url("chatgpt.com", "/__fixture/shared/agent-start.html?new=1");
  s.reuse_page = warm;
  auto page = run(_agent_start_tab(s));
  EXPECT_EQ(page, warm);
  EXPECT_EQ(b->page, warm);
  EXPECT_THAT(page->url(), HasSubstr("new=1"));
  EXPECT_EQ(run(page->evaluate("!!document.getElementById('panel')")), false);
  EXPECT_TRUE(core::_agent_streams.count(warm->serial()));

  // Off the site: a new tab, and the warm tab's stream record goes.
  auto other = open("claude.ai", Record::object());
  core::_agent_streams[other->serial()] = Record{{"len", 5}};
  s.reuse_page = other;
  page = run(_agent_start_tab(s));
  EXPECT_NE(page, other);
  EXPECT_EQ(b->page, page);
  EXPECT_FALSE(core::_agent_streams.count(other->serial()));
  EXPECT_FALSE(other->is_closed());

  // Closed: a new tab.
  run(warm->close());
  s.reuse_page = warm;
  page = run(_agent_start_tab(s));
  EXPECT_NE(page, warm);
  EXPECT_FALSE(page->is_closed());
}

// --- Deep Research ------------------------------------------------------------------------

TEST_F(AgentStartTest, TheLadderAndTheStepBackOnClaude) {
  _P2_PICKED_VERSION.clear();
  _P2_THINKING_STATE.clear();
  struct Case {
    const char* what;
    Record state;
    std::optional<double> known_good;  // stored before the start
    bool verified, stepped_back;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    std::optional<double> known_good_after;
  } cases[] = {
      {"already on after the page steps", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}}}, {},
       true, false, {"[INFO] [2B] page-step Deep Research set-up: True"}, {"stepping back"}, 5},
      {"the newest does not take it: back to the known-good",
       {{"trigger", "Opus 6 Max"}, {"rows", {"Opus 6", "Opus 5"}}, {"tools", {{"by", 1}, {"no_pill_on", "Opus 6"}}}}, 5.0,
       true, true,
       {"[INFO] [2B] Deep Research did not verify on the model in use — stepping back (pin=5.0 below=6.0)",
        "[INFO] [2B] step-back verified on 5.0"},
       {}, 5},
      {"no known-good: below the version in use",
       {{"trigger", "Opus 6 Max"}, {"rows", {"Opus 6", "Opus 5"}}, {"tools", {{"by", 1}, {"no_pill_on", "Opus 6"}}}}, {},
       true, true, {"[INFO] [2B] Deep Research did not verify on the model in use — stepping back (pin=None below=6.0)"},
       {}, 5},
      {"no version to step back from",
       {{"trigger", "Opus"}, {"rows", {"Opus"}}, {"tools", {{"by", 1}, {"no_pill_on", "Opus"}}}}, {}, false, false, {},
       {"stepping back"}, {}},
      {"nothing older offered",
       {{"trigger", "Opus 6 Max"}, {"rows", {"Opus 6"}}, {"tools", {{"by", 1}, {"no_pill_on", "Opus"}}}}, {}, false, false,
       {"[INFO] [2B] Deep Research did not verify on the model in use — stepping back (pin=None below=6.0)",
        "[WARN] [2B] step-back did not verify either (outcome unknown)"},
       {}, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home() / ".zelvane");
    if (c.known_good) {
      ASSERT_TRUE(outside::models::record_known_good("claude", *c.known_good));
    }
    server.set_state("claude-setup", c.state);
    auto page = run(b->new_tab(testkit::FixtureServer::url("claude.ai", "/setup.html")));
    auto s = start("Claude", "2B");
    std::vector<std::string> lines;
    DeepResearchOutcome dr;
    auto text = core::test::captured([&] { dr = run(_agent_start_deep_research(s, page)); });
    lines = core::test::log_tails(text);
    EXPECT_EQ(dr.verified, c.verified) << c.what;
    EXPECT_EQ(dr.stepped_back, c.stepped_back) << c.what;
    EXPECT_FALSE(dr.confirmed) << c.what;  // no computer-use client, no validation
    for (const auto& l : c.lines) EXPECT_THAT(lines, Contains(l)) << c.what;
    for (const auto& a : c.absent) EXPECT_THAT(lines, Not(Contains(HasSubstr(a)))) << c.what;
    EXPECT_EQ(outside::models::p2_known_good("claude"), c.known_good_after) << c.what;
  }
}

// --- Send and its confirmation -------------------------------------------------------------

TEST_F(AgentStartTest, SendIsConfirmedByTheConversationAddress) {
  struct Case {
    const char* platform;
    const char* host;
    Record state;
    bool want;
  } cases[] = {
      {"ChatGPT", "chatgpt.com", {{"text", "brief"}}, true},
      {"Claude", "claude.ai", {{"text", "brief"}}, true},
      {"Gemini", "gemini.google.com", {{"text", "brief"}}, true},
      {"Claude", "claude.ai", {{"text", "brief"}, {"send", "dropped"}}, false},
      {"ChatGPT", "chatgpt.com", {{"text", "brief"}, {"send", "none"}}, false},
  };
  for (const auto& c : cases) {
    auto page = open(c.host, c.state);
    auto s = start(c.platform, "2X");
    EXPECT_EQ(run(_agent_start_send_once(s, page, 3)), c.want) << c.platform << " " << c.state.dump();
    EXPECT_EQ(run(_agent_started(page, s.key)), c.want) << c.platform;
  }
}

TEST_F(AgentStartTest, ChatgptAndClaudeNotSentRaiseTheBriefCard) {
  // The user skips once the card is out.
  clock_->on_sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
    if (control::_AGENT_ERROR_CARD_TS.count("claude")) control::_controls.request_skip_agent("claude");
    co_return;
  };
  auto page = open("claude.ai", {{"text", "brief"}, {"send", "dropped"}});
  auto s = start("Claude", "2B");
  EXPECT_FALSE(run(_agent_start_send(s, page)));
  EXPECT_TRUE(control::_agent_error_recently_carded("claude"));
  EXPECT_EQ(clicks(page), std::vector<std::string>{"send"});
  clock_->on_sleep = nullptr;
  // A Retry sends once more.
  control::_controls.reset();
  page = open("claude.ai", {{"text", "brief"}, {"send", "dropped"}, {"send_after", 2}});
  control::_controls.request_retry_agent("claude");
  EXPECT_TRUE(run(_agent_start_send(s, page)));
  EXPECT_EQ(clicks(page), (std::vector<std::string>{"send", "send"}));
}

TEST_F(AgentStartTest, GeminiRecovers) {
  struct Case {
    const char* what;
    Record state;
    bool want;
    std::vector<std::string> pressed;
    bool carded;
  } cases[] = {
      {"a dropped send re-submitted", {{"text", "brief"}, {"send", "dropped"}, {"send_after", 2}}, true, {"send", "send"},
       false},
      {"the answer's Retry", {{"text", "brief"}, {"fail", "Research stopped unexpectedly."}}, true,
       {"send", "answer-retry"}, false},
      {"never starts: the can't-start card", {{"text", "brief"}, {"send", "dropped"}}, false, {"send", "send", "send"},
       true},
  };
  for (const auto& c : cases) {
    control::_controls.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    auto page = open("gemini.google.com", c.state);
    auto s = start("Gemini", "2C");
    EXPECT_EQ(run(_agent_start_send(s, page)), c.want) << c.what;
    EXPECT_EQ(clicks(page), c.pressed) << c.what;
    EXPECT_EQ(control::_agent_error_recently_carded("gemini"), c.carded) << c.what;
  }
}

// --- the whole start -----------------------------------------------------------------------

TEST_F(AgentStartTest, ClaudeFromANewTabToARegisteredResearch) {
  server.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}}});
  std::vector<std::string> lines;
  std::pair<cdp::PagePtr, bool> got;
  auto text = core::test::captured([&] {
    got = run(start_agent_no_gemini_wait(b, nullptr, testkit::FixtureServer::url("claude.ai", "/setup.html"), "sys",
                                         "user", "Research the tides and their causes.", "2B", "Claude"));
  });
  lines = core::test::log_tails(text);
  auto [page, ok] = got;
  ASSERT_TRUE(page);
  EXPECT_TRUE(ok) << ::testing::PrintToString(lines);
  EXPECT_THAT(page->url(), HasSubstr("/chat/x1"));
  EXPECT_EQ(control::_runtime.active_pages.get("claude"), page);
  EXPECT_THAT(lines, Contains("[INFO] [2B] research started — tab registered"));
  EXPECT_EQ(outside::models::p2_known_good("claude"), std::optional<double>(5));
}

TEST_F(AgentStartTest, AFailedAttachmentFallsBackToThePaste) {
  // The new chat offers no file input and no attach button.
  auto page = open("claude.ai", Record::object());
  auto s = start("Claude", "2B");
  s.brief_path = home() / "brief.md";
  core::write_file_in_place(*s.brief_path, "# Brief\nResearch the tides.");
  std::vector<std::string> lines;
  Delivery d;
  auto text = core::test::captured([&] { d = run(_agent_start_deliver_once(s, page)); });
  lines = core::test::log_tails(text);
  EXPECT_THAT(lines, Contains("[WARN] [2B] Brief attachment failed — falling back to inline paste"));
  EXPECT_TRUE(d.delivered);
  EXPECT_FALSE(d.file_route);
  EXPECT_GT(run(page->evaluate("document.getElementById('input').textContent.length")).get<int>(), 10);
}

TEST_F(AgentStartTest, AStopOrASkipBetweenStepsEndsWithoutACard) {
  for (const char* how : {"stop", "skip"}) {
    control::_controls.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    if (std::string(how) == "stop")
      control::_controls.request_stop();
    else
      control::_controls.request_skip_agent("claude");
    control::_controls.chat_mode_pending["claude"] = Record::object();
    server.set_state("agent-start", {{"text", "brief"}});
    auto [page, ok] = run(start_agent_no_gemini_wait(b, nullptr, url("claude.ai"), "sys", "user", "brief", "2B", "Claude"));
    EXPECT_TRUE(page) << how;
    EXPECT_FALSE(ok) << how;
    EXPECT_FALSE(control::_agent_error_recently_carded("claude")) << how;
    EXPECT_FALSE(control::_controls.chat_mode_pending.count("claude")) << how;
    EXPECT_THAT(clicks(page), IsEmpty()) << how;
  }
}

}  // namespace
}  // namespace zv::phases
