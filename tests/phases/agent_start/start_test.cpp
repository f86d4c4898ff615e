// Agent start's steps on the fixture sites through the worker's own browser session: the tab
// (warm tab reused, closed, off the site), the walls, the in-page Retry, the brief and its
// card, the re-check before Send, Send and its confirmation, the Gemini recovery and its card,
// each platform from a new tab to a registered research, and a stop between steps.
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
#include "phases/brief/inline_prompt.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/model_policy.hpp"
#include "phases/setup/chatgpt.hpp"
#include "phases/setup/claude.hpp"
#include "phases/setup/gemini.hpp"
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
    // The set-ups a re-activation runs, as the program's load installs them.
    _register_chatgpt_setup();
    _register_gemini_setup();
    _register_claude_setup();
    open_session();
    clock_ = std::make_unique<testkit::ScaledClock>(10);
  }
  void TearDown() override {
    clock_.reset();
    close_session();
    clear_setup_entries();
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

  // What the page's Send took ({text, files}); null before any.
  Record sent(const cdp::PagePtr& page) { return run(page->evaluate("window.__sent || null")); }
  // The cards raised since the test began, as (title, details).
  static std::vector<std::pair<std::string, std::string>> cards() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : testkit::recent_events_of("pipeline_error"))
      out.emplace_back(e["data"].value("error", ""), e["data"].value("details", ""));
    return out;
  }
  // The user answers `key`'s card with `answer` ("retry" or "skip") as soon as it is out.
  void answer_card(const std::string& key, const std::string& answer) {
    clock_->on_sleep = [key, answer, done = std::make_shared<bool>(false)](
                           std::chrono::steady_clock::duration) -> asio::awaitable<void> {
      if (*done || !control::_AGENT_ERROR_CARD_TS.count(key)) co_return;
      *done = true;
      if (answer == "retry")
        control::_controls.request_retry_agent(key);
      else
        control::_controls.request_skip_agent(key);
    };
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

// --- the walls -----------------------------------------------------------------------------

TEST_F(AgentStartTest, AVerificationWallOrASignedOutTabIsNoStart) {
  // The gate runs only with a computer-use client; it never calls the model.
  core::llm::AnthropicOptions o;
  o.base_url = "http://127.0.0.1:9";
  const core::llm::AnthropicClient client("sk-ant-unused", o);
  struct Case {
    const char* what;
    const char* platform;
    const char* state_key;
    Record state;
    std::string url;
    bool clear;
  } cases[] = {
      {"a verification wall the user skips", "Claude", "claude.ai-wall", {{"face", "recaptcha"}},
       "https://claude.ai/wall.html", false},
      {"a signed-out landing", "ChatGPT", "chatgpt.com-work", {{"face", "signup_button"}}, "https://chatgpt.com/work.html",
       false},
      {"the signed-in app", "ChatGPT", "chatgpt.com-work", {{"face", "app"}}, "https://chatgpt.com/work.html", true},
  };
  for (const auto& c : cases) {
    control::_controls.reset();
    server.set_state(c.state_key, c.state);
    auto page = run(b->new_tab(c.url));
    run(b->switch_to_page(page));
    auto s = start(c.platform, "2X");
    s.cua_client = &client;
    // Skip once the wall's card has paused the run.
    clock_->on_sleep = [key = s.key](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      if (d == std::chrono::seconds(5)) control::_controls.request_skip_agent(key);
      co_return;
    };
    const std::string face_before = run(page->evaluate("document.body.innerHTML")).get<std::string>();
    EXPECT_EQ(run(_agent_start_walls(s, page)), c.clear) << c.what;
    clock_->on_sleep = nullptr;
    const bool wall = std::string(c.state_key) == "claude.ai-wall";
    EXPECT_EQ(control::_controls.hv_blocked.count(s.key), wall ? 1u : 0u) << c.what;
    EXPECT_EQ(control::_controls.cookie_trust_broken.count(s.key), !wall && !c.clear ? 1u : 0u) << c.what;
    // The tab is left as it was: same address, same page.
    EXPECT_EQ(page->url(), c.url) << c.what;
    EXPECT_EQ(run(page->evaluate("document.body.innerHTML")).get<std::string>(), face_before) << c.what;
    EXPECT_FALSE(page->is_closed()) << c.what;
  }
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
    cloud::detail::clear_recent_events();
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
    // A step back tells the user, once, which model the agent now runs on.
    std::vector<std::string> drift;
    for (const auto& e : testkit::recent_events_of("pipeline_warning"))
      if (e["data"].value("alert_id", "") == "phase2_claude_model_refresh") drift.push_back(e["data"]["details"]);
    EXPECT_EQ(drift, c.stepped_back ? std::vector<std::string>{"stepped back from 6.0 to 5.0"} : std::vector<std::string>{})
        << c.what;
  }
}

TEST_F(AgentStartTest, ComputerUseSetsUpAndValidatesAndAnUnconfirmedModeParksOnce) {
  // ChatGPT's Deep Research row does nothing: the page steps fail, the computer-use set-up runs
  // (the peer ends its mission at once) and the validation gives its verdict; the brief goes
  // out either way.
  outside::models::init_models();
  struct Case {
    const char* verdict;
    size_t parks;
  } cases[] = {
      {"VERIFIED: Deep research is on.", 0},
      {"The mode could not be verified.", 1},
  };
  for (const auto& c : cases) {
    control::_controls.reset();
    control::_runtime.reset();
    peers::AnthropicPeer peer;
    peer.require_key(testkit::kPeerKey);
    core::llm::AnthropicOptions o;
    o.base_url = peer.url();
    const core::llm::AnthropicClient client(testkit::kPeerKey, o);
    peer.push(peers::anthropic::text("Done."));
    peer.push(peers::anthropic::text(c.verdict));
    server.set_state("chatgpt-tools", {{"dead", true}, {"send", true}});
    std::pair<cdp::PagePtr, bool> got;
    auto text = core::test::captured([&] {
      got = run(start_agent_no_gemini_wait(b, &client, testkit::FixtureServer::url("chatgpt.com", "/tools.html"),
                                           "Set up the agent.", "Turn on Deep research.", "Research the tides.", "2A",
                                           "ChatGPT"));
    });
    const auto lines = core::test::log_tails(text);
    auto [page, ok] = got;
    ASSERT_TRUE(page) << c.verdict;
    EXPECT_TRUE(ok) << c.verdict << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains("[INFO] [2A] page-step Deep Research set-up: False")) << c.verdict;
    // The set-up mission with the start's own prompts, then the validation.
    ASSERT_EQ(peer.request_count(), 2u) << c.verdict << ::testing::PrintToString(lines);
    const Record mission = peer.requests()[0].json;
    EXPECT_THAT(mission.dump(), HasSubstr("Set up the agent.")) << c.verdict;
    EXPECT_THAT(mission.dump(), HasSubstr("Turn on Deep research.")) << c.verdict;
    size_t parks = 0;
    for (const auto& l : lines) parks += l.find("[2A] chat_mode NON-BLOCKING") != std::string::npos;
    EXPECT_EQ(parks, c.parks) << c.verdict;
    EXPECT_EQ(control::_controls.chat_mode_pending.count("chatgpt"), c.parks) << c.verdict;
    ASSERT_TRUE(sent(page).is_object()) << c.verdict;
    EXPECT_EQ(sent(page)["text"], "Research the tides.") << c.verdict;
    EXPECT_EQ(control::_runtime.active_pages.get("chatgpt"), page) << c.verdict;
  }
}

// --- the brief and the re-check before Send --------------------------------------------------

TEST_F(AgentStartTest, AnUndeliverableBriefRaisesItsCard) {
  // No message box: neither the paste nor (without a client) computer use can deliver.
  struct Case {
    const char* answer;
    bool delivered;
  } cases[] = {{"skip", false}, {"retry", true}};
  for (const auto& c : cases) {
    control::_controls.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    cloud::detail::clear_recent_events();
    auto page = open("claude.ai", {{"no_composer", true}});
    run(b->switch_to_page(page));
    auto s = start("Claude", "2B");
    answer_card("claude", c.answer);
    // A Retry finds the message box back.
    if (std::string(c.answer) == "retry")
      clock_->on_sleep = [page, inner = clock_->on_sleep, mounted = std::make_shared<bool>(false)](
                             std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        if (!*mounted && control::_AGENT_ERROR_CARD_TS.count("claude")) {
          *mounted = true;
          (void)co_await page->evaluate("window.__mountComposer()");
        }
        co_await inner(d);
      };
    Delivery d = run(_agent_start_deliver(s, page));
    clock_->on_sleep = nullptr;
    EXPECT_EQ(d.delivered, c.delivered) << c.answer;
    EXPECT_EQ(cards(), (std::vector<std::pair<std::string, std::string>>{control::_brief_send_fail_copy("Claude", true)}))
        << c.answer;
    if (c.delivered) {
      EXPECT_EQ(run(page->evaluate("document.getElementById('input').textContent")).get<std::string>(), s.brief);
    }
  }
}

TEST_F(AgentStartTest, APasteThatBecameAnAttachmentGetsTheTypedPrompt) {
  // A long paste turns into ChatGPT's "Pasted text" chip or Claude's attachment tile: the brief
  // is in, and the short prompt is typed beside it.
  for (const char* host : {"chatgpt.com", "claude.ai"}) {
    server.set_state(host, {{"attach_over", 5}});
    auto page = run(b->new_tab(testkit::FixtureServer::url(host, "/composer.html")));
    run(b->switch_to_page(page));
    auto s = start(std::string(host) == "claude.ai" ? "Claude" : "ChatGPT", "2X");
    std::vector<std::string> lines;
    Delivery d;
    auto text = core::test::captured([&] { d = run(_agent_start_deliver_once(s, page)); });
    lines = core::test::log_tails(text);
    EXPECT_TRUE(d.delivered) << host << ::testing::PrintToString(lines);
    EXPECT_TRUE(d.attached) << host;
    EXPECT_FALSE(d.file_route) << host;
    EXPECT_EQ(run(page->evaluate("document.querySelector('[data-composer]').textContent")).get<std::string>(),
              std::string(_INLINE_OPERATIVE_PROMPT))
        << host;
    EXPECT_THAT(lines, Contains("[INFO] [2X] the pasted brief became an attachment in the composer — typing the short "
                                "prompt"))
        << host;
  }
}

TEST_F(AgentStartTest, TheBriefChipIsCheckedAgainBeforeSend) {
  // ChatGPT in Deep Research with the brief attached; the chip goes away as the prompt is
  // typed, and the re-check puts it back (or cannot). The verification windows are measured by
  // the clock's time, which runs as fast as its sleeps here.
  clock_.reset();
  clock_ = std::make_unique<testkit::FastClock>(10);
  const auto brief_path = home() / "brief.md";
  core::write_file_in_place(brief_path, "# Brief\nResearch the tides.");
  struct Case {
    const char* what;
    Record reacts;        // what the page shows for each upload in turn
    const char* answer;   // to the brief card, when it comes
    bool ok;
    Record files_sent;    // null: nothing sent
    bool carded;
  } cases[] = {
      {"re-attached", {"chip"}, "skip", true, {"brief.md"}, false},
      {"not re-attached, the user skips", {"chip", "none"}, "skip", false, nullptr, true},
      {"not re-attached, a Retry pastes the brief", {"chip", "none"}, "retry", true, Record::array(), true},
  };
  for (const auto& c : cases) {
    control::_controls.reset();
    control::_runtime.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    cloud::detail::clear_recent_events();
    server.set_state("chatgpt-tools",
                     {{"dr", true}, {"send", true}, {"files", {{"reacts", c.reacts}, {"drop_on_type", true}}}});
    answer_card("chatgpt", c.answer);
    std::pair<cdp::PagePtr, bool> got;
    auto text = core::test::captured([&] {
      got = run(start_agent_no_gemini_wait(b, nullptr, testkit::FixtureServer::url("chatgpt.com", "/tools.html"), "sys",
                                           "user", "Research the tides.", "2A", "ChatGPT", false, brief_path));
    });
    clock_->on_sleep = nullptr;
    const auto lines = core::test::log_tails(text);
    auto [page, ok] = got;
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(ok, c.ok) << c.what << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains("[WARN] [2A] pre-send re-check: brief chip gone (found=False, processing=False, "
                                "error='') — re-attaching before Send"))
        << c.what;
    EXPECT_EQ(!cards().empty(), c.carded) << c.what;
    if (c.carded) {
      EXPECT_EQ(cards()[0], control::_brief_send_fail_copy("ChatGPT", true)) << c.what;
    }
    const Record what = sent(page);
    if (c.files_sent.is_null()) {
      EXPECT_TRUE(what.is_null()) << c.what << " " << what.dump();
      EXPECT_FALSE(control::_runtime.active_pages.get("chatgpt")) << c.what;
      continue;
    }
    ASSERT_TRUE(what.is_object()) << c.what;
    EXPECT_EQ(what["files"], c.files_sent) << c.what;
    EXPECT_EQ(control::_runtime.active_pages.get("chatgpt"), page) << c.what;
    if (c.files_sent.empty()) {
      EXPECT_THAT(what["text"].get<std::string>(), HasSubstr("Research the tides.")) << c.what;
    } else {
      EXPECT_EQ(what["text"], std::string(_INLINE_OPERATIVE_PROMPT)) << c.what;
    }
  }
}

TEST_F(AgentStartTest, BeforeSendOnThePasteRoute) {
  // Claude with the Research tool off. The brief is pasted again when the composer lost it; the
  // mode is switched on again, except after a step back to an older model (the set-up would
  // pick the newest again).
  struct Case {
    const char* what;
    bool brief_kept;
    bool stepped_back;
    bool repasted, reactivated;
  } cases[] = {
      {"the composer lost the brief", false, false, true, true},
      {"after a step back", true, true, false, false},
  };
  for (const auto& c : cases) {
    server.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}}});
    auto page = run(b->new_tab(testkit::FixtureServer::url("claude.ai", "/setup.html")));
    run(b->switch_to_page(page));
    auto s = start("Claude", "2B");
    if (c.brief_kept) run(page->evaluate("() => { document.getElementById('input').textContent = 'Research the tides.'; }"));
    DeepResearchOutcome dr;
    dr.verified = true;
    dr.stepped_back = c.stepped_back;
    Delivery pasted;
    pasted.delivered = true;
    bool ok = false;
    auto text = core::test::captured([&] { ok = run(_agent_start_before_send(s, page, dr, pasted)); });
    const auto lines = core::test::log_tails(text);
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[WARN] [2B] pre-send re-check: the brief is no longer in the composer — pasting it again"),
              c.repasted ? 1 : 0)
        << c.what;
    EXPECT_EQ(run(page->evaluate("document.getElementById('input').textContent")).get<std::string>(), s.brief) << c.what;
    EXPECT_EQ(run(page->evaluate("!!document.getElementById('research-pill')")).get<bool>(), c.reactivated) << c.what;
    EXPECT_EQ(!clicks(page).empty(), c.reactivated) << c.what << " " << ::testing::PrintToString(clicks(page));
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

TEST_F(AgentStartTest, EachPlatformFromANewTabToARegisteredResearch) {
  testkit::ScopedEnv tries("VX_GEMINI_EXTENDED_TRIES", "0");
  const auto brief_path = home() / "brief.md";
  core::write_file_in_place(brief_path, "# Brief\nResearch the tides.");
  const auto source = home() / "tides.md";
  core::write_file_in_place(source, "Spring tides follow the new and the full moon.");
  const std::string brief = "Research the tides and their causes.";
  struct Case {
    const char* platform;
    const char* state_key;
    Record state;
    std::string url;
    bool attach;  // the brief goes as a file with the sources beside it
    const char* conversation;
  } cases[] = {
      {"ChatGPT", "chatgpt-tools", {{"files", Record::object()}, {"send", true}},
       testkit::FixtureServer::url("chatgpt.com", "/tools.html"), true, "/c/x1"},
      {"Claude", "claude-setup",
       {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}}, {"files", Record::object()}},
       testkit::FixtureServer::url("claude.ai", "/setup.html"), true, "/chat/x1"},
      {"Gemini", "gemini-setup", {{"rows", {{{"text", "Flash 3.6"}}}}, {"cands", {"plus"}}, {"send", true}},
       testkit::FixtureServer::url("gemini.google.com", "/setup.html"), false, "/app/x1"},
  };
  for (const auto& c : cases) {
    control::_runtime.reset();
    server.set_state(c.state_key, c.state);
    std::pair<cdp::PagePtr, bool> got;
    auto text = core::test::captured([&] {
      got = run(start_agent_no_gemini_wait(b, nullptr, c.url, "sys", "user", brief, "2X", c.platform, false,
                                           c.attach ? std::optional(brief_path) : std::nullopt,
                                           std::vector<std::string>{source.string()}));
    });
    const auto lines = core::test::log_tails(text);
    auto [page, ok] = got;
    ASSERT_TRUE(page) << c.platform;
    EXPECT_TRUE(ok) << c.platform << ::testing::PrintToString(lines);
    EXPECT_THAT(page->url(), HasSubstr(c.conversation)) << c.platform;
    const std::string key = core::to_lower_ascii(c.platform);
    EXPECT_EQ(control::_runtime.active_pages.get(key), page) << c.platform;
    EXPECT_THAT(lines, Contains("[INFO] [2X] page-step Deep Research set-up: True")) << c.platform;
    EXPECT_THAT(lines, Not(Contains(HasSubstr("falling back to inline paste")))) << c.platform;
    const Record what = sent(page);
    ASSERT_TRUE(what.is_object()) << c.platform;
    if (c.attach) {
      EXPECT_EQ(what["files"], Record({"brief.md", "tides.md"})) << c.platform;
      EXPECT_EQ(what["text"], std::string(_INLINE_OPERATIVE_PROMPT)) << c.platform;
    } else {
      EXPECT_THAT(what["text"].get<std::string>(), HasSubstr(brief)) << c.platform;
      EXPECT_THAT(what["text"].get<std::string>(), HasSubstr("Spring tides follow the new and the full moon."));
    }
  }
}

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
