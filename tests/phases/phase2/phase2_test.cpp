// Phase 2's run and its ChatGPT and Claude launch legs through the worker's own browser session,
// with the agent start, the generation check and the poller scripted: the order and the gaps,
// the brief file, the warm tab, the failure chain and its cards, and the stop.
#include <gmock/gmock.h>

#include <deque>
#include <memory>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "outside/models.hpp"
#include "phases/brief/sources_manifest.hpp"
#include "phases/phase2/phase2.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

// One scripted try of the agent start: where its tab goes and whether set-up held; then
// whether the check finds it generating. The last try of a script repeats.
struct Try {
  std::string url;  // empty: no tab
  bool setup_ok = true;
  bool verified = true;
  std::function<void()> during;  // runs inside the start (a stop, a wall, a skip)
  bool close_previous = false;   // closes the tab the start before this one returned
};

struct Script {
  std::deque<Try> tries;
  std::vector<std::string> started;  // "<label> <platform> reuse=<0|1>"
  std::vector<cdp::PagePtr> reused;
  std::vector<std::optional<fs::path>> brief_paths;
  std::vector<std::string> prompt_users;
  bool verify_now = true;
  std::optional<NamedMap<P2Agent>> polled;
  browser::BrowserPtr b;
  std::string gemini_tier = "pro", chatgpt_tier = "pro";
  cdp::PagePtr last_page;
  std::vector<std::string> tier_reads;  // agent keys, in order
};

asio::awaitable<std::pair<cdp::PagePtr, bool>> scripted_start(Script* s, std::string label, std::string platform,
                                                              std::string prompt_user,
                                                              std::optional<fs::path> brief_path,
                                                              cdp::PagePtr reuse) {
  s->started.push_back(label + " " + platform + " reuse=" + (reuse ? "1" : "0"));
  s->reused.push_back(reuse);
  s->brief_paths.push_back(brief_path);
  s->prompt_users.push_back(prompt_user);
  if (s->tries.empty()) {
    ADD_FAILURE() << "an agent start the test did not script: " << label;
    co_return std::make_pair(cdp::PagePtr(), false);
  }
  Try t = s->tries.front();
  if (s->tries.size() > 1) s->tries.pop_front();  // the last try repeats
  if (t.during) t.during();
  if (t.close_previous && s->last_page) co_await s->last_page->close();
  // Like the real start: a warm tab is sent to the new address, else a new tab opens.
  cdp::PagePtr page = reuse;
  if (!t.url.empty() && reuse) co_await reuse->goto_(t.url);
  if (!t.url.empty() && !reuse) page = co_await s->b->new_tab(t.url);
  s->verify_now = t.verified;
  s->last_page = page;
  co_return std::make_pair(page, t.setup_ok);
}

asio::awaitable<bool> scripted_verify(Script* s) { co_return s->verify_now; }

asio::awaitable<std::string> scripted_tier(Script* s, std::string key) {
  s->tier_reads.push_back(key);
  const std::string tier = key == "gemini" ? s->gemini_tier : s->chatgpt_tier;
  if (tier == "raise") throw std::runtime_error("tier read failed");
  co_return tier;
}

asio::awaitable<NamedMap<AgentResult>> scripted_poll(Script* s, NamedMap<P2Agent> agents) {
  s->polled = agents;
  NamedMap<AgentResult> out;
  for (const auto& [name, a] : agents) out.set(name, AgentResult{Record{{"status", "done"}}, a.page});
  co_return out;
}

class Phase2 : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    server.serve_prefix("chatgpt.com", "/c/", "followup.html");
    server.serve_prefix("claude.ai", "/chat/", "followup.html");
    server.serve_prefix("gemini.google.com", "/app/", "followup.html");
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.reset();
    control::_runtime.auto_skip_stuck = false;
    control::_AGENT_ERROR_CARD_TS.clear();
    // The run folder (its brief file) lives under a program folder of the test's own.
    core::_set_program_dir_for_tests(program_dir_.path());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session();
    script.b = b;
    Phase2Neighbours t = default_phase2_neighbours();
    Script* s = &script;
    t.start_agent_no_gemini_wait = [s](browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                                       std::string, std::string prompt_user, std::string, std::string label,
                                       std::string platform, bool, std::optional<fs::path> brief_path,
                                       std::vector<std::string>, cdp::PagePtr reuse) {
      return scripted_start(s, std::move(label), std::move(platform), std::move(prompt_user), std::move(brief_path),
                            std::move(reuse));
    };
    t.wait_until_verified = [s](browser::VerifyFn, cdp::PagePtr, std::string, browser::VerifyOptions) {
      return scripted_verify(s);
    };
    t.poll_all_agents_round_robin = [s](NamedMap<P2Agent> agents, browser::BrowserPtr,
                                        const core::llm::AnthropicClient*, long long, long long, bool) {
      return scripted_poll(s, std::move(agents));
    };
    t.gemini_dom_tier = [s](cdp::PagePtr) { return scripted_tier(s, "gemini"); };
    t.chatgpt_dom_tier = [s](cdp::PagePtr) { return scripted_tier(s, "chatgpt"); };
    // Leg 2D has tests of its own: here Gemini's plan goes to the poller unverified, with its
    // start watch armed.
    t.gemini_research_start = [](Phase2Run& run) -> asio::awaitable<void> {
      P2Agent record;
      record.page = run.gemini_page;
      record.url = run.gemini_page ? run.gemini_page->url() : std::string();
      record.research_started_at = _p2_epoch_seconds();
      record.gemini_watch_start = true;
      run.agents.set("Gemini", record);
      co_return;
    };
    set_phase2_neighbours(t);
    clock_ = std::make_unique<testkit::ScaledClock>(1000);
  }
  void TearDown() override {
    clock_.reset();
    set_phase2_neighbours(default_phase2_neighbours());
    close_session();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
    core::_set_program_dir_for_tests({});
  }
  static std::string conv(const std::string& host) {
    return testkit::FixtureServer::url(host, host == "claude.ai"           ? "/chat/x1"
                                             : host == "gemini.google.com" ? "/app/x1"
                                                                           : "/c/x1");
  }
  NamedMap<AgentResult> phase2(std::optional<std::vector<std::string>> enabled) {
    NamedMap<AgentResult> got;
    auto text = core::test::captured([&] { got = run(run_phase2(b, nullptr, brief, false, enabled)); });
    log_ = core::test::log_tails(text);
    return got;
  }
  // The titles of the cards raised, in order.
  static std::vector<std::string> cards() {
    std::vector<std::string> out;
    for (const auto& e : core::_recent_events.items())
      if (e.contains("data") && e["data"].contains("error") && e["data"]["error"].is_string())
        out.push_back(e["data"]["error"].get<std::string>());
    return out;
  }
  fs::path brief_file() const { return core::_queues_dir() / "run_20260101_120000" / "documents" / "brief.md"; }

  testkit::TempDir program_dir_;
  Script script;
  std::unique_ptr<testkit::ScaledClock> clock_;
  std::vector<std::string> log_;
  const std::string brief = "Research the tides and what drives them.";
};

// --- order, gaps and the hand-off ----------------------------------------------------------

TEST_F(Phase2, TheAgentsStartInOrderWithTheGapAndGoToThePoller) {
  script.tries = {{conv("chatgpt.com")}, {conv("claude.ai")}, {conv("gemini.google.com")}};
  auto results = phase2(std::nullopt);
  EXPECT_THAT(script.started, ElementsAre("2A ChatGPT reuse=0", "2B Claude reuse=0", "2C Gemini reuse=0"));
  EXPECT_EQ(clock_->count(30s), 2u);
  ASSERT_TRUE(script.polled);
  EXPECT_EQ(script.polled->keys(), (std::vector<std::string>{"ChatGPT", "Claude", "Gemini"}));
  EXPECT_TRUE(script.polled->at("Gemini").gemini_watch_start.value_or(false));
  EXPECT_FALSE(script.polled->at("Gemini").verified);
  EXPECT_THAT(script.tier_reads, ElementsAre("gemini", "chatgpt"));
  EXPECT_THAT(log_, Contains("[Startup gap] Waiting 30s before opening Gemini..."));
  EXPECT_THAT(log_, Contains("[INFO]   [First-wave] Dwelling on Gemini for 0s..."));
  EXPECT_TRUE(script.polled->at("ChatGPT").verified);
  EXPECT_THAT(script.polled->at("Claude").url, HasSubstr("claude.ai/chat/x1"));
  EXPECT_TRUE(script.polled->at("Claude").research_started_at);
  EXPECT_EQ(results.keys(), (std::vector<std::string>{"ChatGPT", "Claude", "Gemini"}));
  EXPECT_THAT(log_, Not(Contains(HasSubstr("Enabled agents"))));
  EXPECT_THAT(log_, Contains("[INFO] [Startup gap] Waiting 30s before opening Claude..."));
  EXPECT_THAT(log_, Contains("[INFO] Agents started. 2/3 verified as running."));
  EXPECT_THAT(log_, Contains(HasSubstr("[INFO]   ChatGPT    \u2713 running  https://chatgpt.com/c/x1")));
  // Claude's set-up mission is the directive of the moment.
  EXPECT_EQ(script.prompt_users[1], outside::models::p2_claude_setup_directive());
}

TEST_F(Phase2, EnabledAgentsAndTheStaggerSetting) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> enabled;
    std::optional<std::string> stagger;
    std::deque<Try> tries;
    std::vector<std::string> started;
    size_t gaps30;
    std::vector<std::string> lines;
    bool polled;
  } cases[] = {
      {"none enabled", std::vector<std::string>{}, std::nullopt, {}, {}, 0,
       {"[INFO] --- 2A: ChatGPT SKIPPED (disabled in config) ---", "[INFO] --- 2B: Claude SKIPPED (disabled in config) ---",
        "--- 2C: Gemini SKIPPED (disabled in config) ---",
        "[INFO] Agents started. 0/0 verified as running.", "[INFO] No agents to poll \u2014 all were disabled or skipped"},
       false},
      {"Claude alone: the gap is still waited", std::vector<std::string>{"claude"}, std::nullopt, {{conv("claude.ai")}},
       {"2B Claude reuse=0"}, 1, {"[INFO]   Enabled agents: ['claude']"}, true},
      {"a stagger that is no whole number", std::vector<std::string>{"claude"}, "abc", {{conv("claude.ai")}},
       {"2B Claude reuse=0"}, 1, {"[WARN] VX_P2_STAGGER_SEC is not an integer \u2014 using 30"}, true},
      {"a fraction", std::vector<std::string>{"claude"}, "2.5", {{conv("claude.ai")}}, {"2B Claude reuse=0"}, 1,
       {"[WARN] VX_P2_STAGGER_SEC is not an integer \u2014 using 30"}, true},
      {"zero: the line, no wait", std::vector<std::string>{"claude"}, "0", {{conv("claude.ai")}}, {"2B Claude reuse=0"},
       0, {"[INFO] [Startup gap] Waiting 0s before opening Claude..."}, true},
  };
  for (auto& c : cases) {
    testkit::ScopedEnv env("VX_P2_STAGGER_SEC", c.stagger);
    script = Script{};
    script.b = b;
    script.tries = c.tries;
    clock_->clear_sleeps();
    auto results = phase2(c.enabled);
    EXPECT_EQ(script.started, c.started) << c.what;
    EXPECT_EQ(clock_->count(30s), c.gaps30) << c.what;
    if (std::string(c.what) == "zero: the line, no wait") {
      EXPECT_EQ(clock_->count(0s), 0u) << c.what << ": no gap";
    }
    for (const auto& l : c.lines) EXPECT_THAT(log_, Contains(l)) << c.what;
    EXPECT_EQ(script.polled.has_value(), c.polled) << c.what;
    if (!c.polled) {
      EXPECT_TRUE(results.empty()) << c.what;
    }
  }
}

TEST_F(Phase2, StaleSkipMarkersOfTheAgentsAboutToRunAreCleared) {
  control::_controls.request_skip_agent("claude");
  control::_controls.request_skip_agent("gemini");
  script.tries = {{conv("claude.ai")}};
  phase2(std::vector<std::string>{"claude"});
  EXPECT_THAT(log_, Contains("[INFO] Phase 2: clearing stale skip marker for claude (fresh launch)"));
  EXPECT_FALSE(control::_controls.skipped_agents.contains("claude"));
  EXPECT_TRUE(control::_controls.skipped_agents.contains("gemini"));
}

// --- the brief file -----------------------------------------------------------------------

// The file attached is the brief the phase runs with, the one pasted: another brief there,
// however long (phase 1's, without what the user added since), is replaced; the same brief is
// kept. A hard retry reads the same brief from the run state.
TEST_F(Phase2, TheBriefFileHoldsTheBriefThePhaseRunsWith) {
  const std::string md = "# Research Brief\n\n" + brief;
  struct Case {
    const char* what;
    std::optional<std::string> existing;
    bool rewritten;
  } cases[] = {{"none", std::nullopt, true},
               {"a short one", std::string(99, 'o'), true},
               {"another brief", "# Research Brief\n\n" + std::string(400, 'o'), true},
               {"this brief", md, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(brief_file().parent_path());
    control::_runtime.original_inputs = Record{{"topic", "Tides"}};
    if (c.existing) {
      fs::create_directories(brief_file().parent_path());
      core::write_file_in_place(brief_file(), *c.existing);
    }
    log_.clear();
    script = Script{};
    script.b = b;
    script.tries = {{conv("claude.ai")}};
    phase2(std::vector<std::string>{"claude"});
    EXPECT_EQ(core::read_file(brief_file()).value_or(""), md);
    if (c.rewritten) {
      EXPECT_THAT(log_, Contains("[INFO] Wrote brief to disk for attachment: brief.md (" +
                                 std::to_string(brief.size()) + " chars)"));
    } else {
      EXPECT_THAT(log_, Contains("[INFO] Using existing brief.md (" + std::to_string(md.size()) + " bytes)"));
    }
    EXPECT_EQ(control::_runtime.original_inputs, (Record{{"topic", "Tides"}, {"brief", brief}}));
    ASSERT_EQ(script.brief_paths.size(), 1u);
    EXPECT_EQ(script.brief_paths[0], brief_file());
  }
  // No run armed: no file, no path.
  core::clear_tracks();
  script = Script{};
  script.b = b;
  script.tries = {{conv("claude.ai")}};
  phase2(std::vector<std::string>{"claude"});
  ASSERT_EQ(script.brief_paths.size(), 1u);
  EXPECT_FALSE(script.brief_paths[0]);
  core::init_tracks("run_20260101_120000");
}

// --- the tries and the warm tab -----------------------------------------------------------

TEST_F(Phase2, TheWarmTabIsReusedOnTheFirstTryOnlyAndNeverClosed) {
  auto warm = run(b->new_tab(conv("chatgpt.com")));
  script.tries = {{"", true, false}, {conv("chatgpt.com"), true, false}};
  phase2(std::vector<std::string>{"chatgpt"});
  ASSERT_EQ(script.reused.size(), 2u);
  EXPECT_EQ(script.reused[0], warm);
  EXPECT_EQ(script.reused[1], nullptr);
  EXPECT_FALSE(warm->is_closed());
  EXPECT_THAT(log_, Contains("[WARN] [2A] Retrying ChatGPT (fresh tab)..."));
  // Unverified twice but on a conversation address: handed over, no card.
  ASSERT_TRUE(script.polled);
  EXPECT_FALSE(script.polled->at("ChatGPT").verified);
  EXPECT_THAT(cards(), IsEmpty());
  EXPECT_THAT(log_, Contains(HasSubstr("[INFO]   ChatGPT    \u2717 not verified")));
}

TEST_F(Phase2, ClaudesUnverifiedFirstTabIsClosedBeforeTheSecondTry) {
  script.tries = {{conv("claude.ai"), true, false}, {conv("claude.ai"), true, true}};
  phase2(std::vector<std::string>{"claude"});
  ASSERT_TRUE(script.polled);
  EXPECT_TRUE(script.polled->at("Claude").verified);
  EXPECT_EQ(script.started.size(), 2u);
  // Two tabs were opened; only the second is left.
  size_t open_claude = 0;
  for (const auto& p : b->context->pages())
    if (!p->is_closed() && p->url().find("claude.ai") != std::string::npos) ++open_claude;
  EXPECT_EQ(open_claude, 1u);
}

// --- outcomes and the failure chain --------------------------------------------------------

TEST_F(Phase2, TheOutcomesAndTheFailureChain) {
  const std::string signin = testkit::FixtureServer::url("auth.openai.com", "/log-in.html");
  const std::string plain = testkit::FixtureServer::url("chatgpt.com", "/composer.html");
  struct Case {
    const char* what;
    Try t;
    bool carded_before;  // a card for ChatGPT less than 45 s ago
    std::vector<std::string> cards;
    bool marker;          // skip marker with "setup_failed"
    bool cookie_broken;
    const char* line;
  } cases[] = {
      {"verified", {conv("chatgpt.com"), true, true}, false, {}, false, false, "[INFO] [2A] ChatGPT Deep Research is running \u2713"},
      {"alive on its conversation", {conv("chatgpt.com"), true, false}, false, {}, false, false,
       "[WARN] [2A] verify_chatgpt_generating returned False but page is at /c/<id> \u2014 handing off to round-robin "
       "polling (no fail_agent banner)"},
      {"stopped", {plain, false, false, [] { control::_controls.request_stop(); }}, false, {}, false, false,
       "[INFO] [2A] ChatGPT setup ended on user stop \u2014 clean cancel, no failure banner"},
      {"skipped by the user", {plain, false, false, [] { control::_controls.request_skip_agent("chatgpt"); }}, false, {},
       true /* the user's own marker stays */, false,
       "[INFO] [2A] ChatGPT setup ended after a user Skip \u2014 no failure card"},
      {"a verification wall", {plain, false, false, [] { control::_controls.hv_blocked["chatgpt"] = "Just a moment"; }},
       false, {"ChatGPT hit a human-verification check"}, true, false, "[ERROR] [2A] ChatGPT setup failed"},
      {"a sign-in page", {signin, false}, false, {"ChatGPT looks signed out"}, true, true,
       "[WARN] [2A] ChatGPT shows login page (auth.openai.com) \u2014 session expired (stale cookie)"},
      {"a sign-in page after a recent card", {signin, false}, true, {"earlier", "ChatGPT looks signed out"}, true, true,
       nullptr},
      {"a recent card", {plain, false}, true, {"earlier"}, true, false,
       "[INFO] [2A] specific failure card already up \u2014 skipping the generic 'didn't start' card"},
      {"generic", {plain, false}, false, {"ChatGPT didn't start"}, true, false, nullptr},
      {"no tab came back", {"", false}, false, {"ChatGPT didn't start"}, true, false, nullptr},
  };
  for (auto& c : cases) {
    control::_controls.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    cloud::detail::clear_recent_events();
    if (c.carded_before) control::fail_agent("chatgpt", "earlier");
    script = Script{};
    script.b = b;
    script.tries = {c.t};
    phase2(std::vector<std::string>{"chatgpt"});
    // A failed set-up is not tried again; an unverified one is.
    EXPECT_EQ(script.started.size(), c.t.setup_ok && !c.t.verified ? 2u : 1u) << c.what;
    EXPECT_EQ(cards(), c.cards) << c.what;
    EXPECT_EQ(control::_controls.skipped_agents.contains("chatgpt"), c.marker) << c.what;
    const bool reason = control::_controls.auto_skip_reasons.get("chatgpt") == std::optional<std::string>("setup_failed");
    EXPECT_EQ(reason, c.marker && std::string(c.what) != "skipped by the user") << c.what;
    EXPECT_EQ(control::_controls.cookie_trust_broken.count("chatgpt") > 0, c.cookie_broken) << c.what;
    if (c.line) {
      EXPECT_THAT(log_, Contains(std::string(c.line))) << c.what << ::testing::PrintToString(log_);
    }
    ASSERT_TRUE(script.polled) << c.what;
    EXPECT_TRUE(script.polled->contains("ChatGPT")) << c.what;
  }
}

// The user's files of every type go to ChatGPT and Claude; only theirs reach none of the others.
// Whether they reached an agent is decided from the agents that started, not those that were to
// run: when the only ones of the two fail to launch, the card names the files that reached no one.
TEST_F(Phase2, FilesOnlyTheFileRouteTakesAreNamedWhenNoAgentOfItStarted) {
  const fs::path docs = core::_queues_dir() / "run_20260101_120000" / "documents";
  fs::create_directories(docs);
  for (const char* name : {"quay depths.xlsx", "harbour notes.md"}) core::write_file_atomic(docs / name, "bytes");
  _write_user_sources_manifest({"quay depths.xlsx", "harbour notes.md"});
  _finalize_p2_source_decision(true);
  const std::string plain = testkit::FixtureServer::url("chatgpt.com", "/composer.html");
  const std::string claude_plain = testkit::FixtureServer::url("claude.ai", "/composer.html");
  struct Case {
    const char* what;
    std::vector<std::string> enabled;
    std::vector<Try> tries;  // in launch order
    bool named;
  } cases[] = {
      {"the only file-route agent fails to launch", {"chatgpt"}, {{plain, false}}, true},
      {"both fail to launch", {"chatgpt", "claude"}, {{plain, false}, {claude_plain, false}}, true},
      {"ChatGPT fails, Claude runs", {"chatgpt", "claude"}, {{plain, false}, {conv("claude.ai"), true, true}}, false},
      {"ChatGPT alive on its conversation though unverified", {"chatgpt"}, {{conv("chatgpt.com"), true, false}}, false},
      {"neither was to run: said before the launches, not here", {}, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    control::_controls.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    cloud::detail::clear_recent_events();
    script = Script{};
    script.b = b;
    script.tries = std::deque<Try>(c.tries.begin(), c.tries.end());
    phase2(c.enabled);
    std::vector<Record> notices;
    for (const auto& e : core::_recent_events.items())
      if (e.value("type", "") == "pipeline_warning" &&
          e["data"].value("alert_id", "") == "phase2_unsupported_sources")
        notices.push_back(e);
    if (c.named) {
      ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(log_);
      EXPECT_EQ(notices[0]["data"]["message"], "Not given to any agent: quay depths.xlsx");
      EXPECT_THAT(log_, Contains("[WARN] Phase 2: neither ChatGPT nor Claude started — source(s) not given to any "
                                 "agent (only .pdf, .md, .docx and .txt are): quay depths.xlsx"));
    } else {
      EXPECT_THAT(notices, IsEmpty());
    }
  }
}

// --- Gemini's submission, the tier checks and the first-wave pass ---------------------------

TEST_F(Phase2, GeminisSubmissionAndTheTierChecks) {
  const std::string signin = testkit::FixtureServer::url("accounts.google.com", "/signin.html");
  struct Case {
    const char* what;
    Try t;
    std::function<void()> before;
    std::string gemini_tier;
    std::vector<std::string> reads;
    bool record;        // Gemini's failure record
    bool marker;        // skip marker with "setup_failed"
    bool cookie_broken;
    const char* line;
  } cases[] = {
      {"submitted, on the Free tier", {conv("gemini.google.com")}, nullptr, "free", {"gemini", "chatgpt"}, false,
       false, false,
       "[INFO] [2C] Gemini DOM tier reads FREE \u2014 passive Free-tier status (no pro_required card; run continues on "
       "Free)"},
      {"a tier read that raises", {conv("gemini.google.com")}, nullptr, "raise", {"gemini", "chatgpt"}, false, false,
       false, "[INFO] [2C] Gemini brief submitted \u2014 letting it generate research plan"},
      {"the Pro warning acknowledged: no read", {conv("gemini.google.com")},
       [] { control::_controls.pro_warning_acknowledged = true; }, "free", {}, false, false, false, nullptr},
      {"consent for Gemini only", {conv("gemini.google.com")},
       [] { control::_controls.free_tier_consent["gemini"] = true; }, "free", {"chatgpt"}, false, false, false, nullptr},
      {"a user Skip while starting", {conv("gemini.google.com"), false, false,
                                      [] { control::_controls.request_skip_agent("gemini"); }},
       nullptr, "pro", {"chatgpt"}, false, false, false,
       "[INFO] [2C] Gemini setup ended after a user Skip \u2014 no failure status"},
      {"a failure without a tab", {"", false}, nullptr, "pro", {"chatgpt"}, true, true, false,
       "[ERROR] [2C] Gemini setup/brief delivery failed \u2014 marking agent failed, skipping [2D] plan wait"},
      {"a failure on the sign-in page", {signin, false}, nullptr, "pro", {"chatgpt"}, true, true, true,
       "[WARN] [2C] Gemini shows login page (accounts.google.com/signin) \u2014 session expired (stale cookie)"},
      {"a failure behind a wall: no sign-in probe", {signin, false},
       [] { control::_controls.hv_blocked["gemini"] = "Just a moment"; }, "pro", {"chatgpt"}, true, true, false,
       nullptr},
  };
  for (auto& c : cases) {
    control::_controls.reset();
    cloud::detail::clear_recent_events();
    if (c.before) c.before();
    script = Script{};
    script.b = b;
    script.gemini_tier = c.gemini_tier;
    script.tries = {{conv("chatgpt.com")}, c.t};
    phase2(std::vector<std::string>{"chatgpt", "gemini"});
    EXPECT_EQ(script.tier_reads, c.reads) << c.what;
    ASSERT_TRUE(script.polled) << c.what;
    const P2Agent* g = script.polled->find("Gemini");
    EXPECT_EQ(g && g->setup_failed.value_or(false), c.record) << c.what;
    if (c.record && std::string(c.t.url).empty()) {
      ASSERT_TRUE(g);
      EXPECT_FALSE(g->page) << c.what;
      EXPECT_EQ(g->url, "") << c.what;
    }
    if (!c.record && c.t.setup_ok) {
      EXPECT_TRUE(g && g->gemini_watch_start.value_or(false)) << c.what;
    }
    if (!c.record && !c.t.setup_ok) {
      EXPECT_FALSE(g) << c.what;
    }
    const bool reason = control::_controls.auto_skip_reasons.get("gemini") == std::optional<std::string>("setup_failed");
    EXPECT_EQ(reason, c.marker) << c.what;
    EXPECT_EQ(control::_controls.cookie_trust_broken.count("gemini") > 0, c.cookie_broken) << c.what;
    if (c.line) {
      EXPECT_THAT(log_, Contains(std::string(c.line))) << c.what;
    }
    const bool free_progress = std::any_of(core::_recent_events.items().begin(), core::_recent_events.items().end(),
                                           [](const Record& e) {
                                             return e.value("agent", "") == "gemini" &&
                                                    e["data"].value("progress", "").find("Free tier") != std::string::npos;
                                           });
    EXPECT_EQ(free_progress, std::string(c.what) == "submitted, on the Free tier") << c.what;
  }
}

TEST_F(Phase2, TheFirstWavePassVisitsEachTabOnceAndSkipsAFailedSwitch) {
  // Claude's tab goes away while Gemini starts, before the pass.
  script.tries = {{conv("chatgpt.com")}, {conv("claude.ai")}, {conv("gemini.google.com")}};
  script.tries[2].close_previous = true;
  Script* s = &script;
  Phase2Neighbours t = phase2_neighbours();
  t.gemini_research_start = [s](Phase2Run& run) -> asio::awaitable<void> {
    s->started.push_back("2D");
    P2Agent a;
    a.page = run.gemini_page;
    run.agents.set("Gemini", a);
    co_return;
  };
  set_phase2_neighbours(t);
  phase2(std::nullopt);
  EXPECT_THAT(log_, Contains("[INFO]   [First-wave] Dwelling on ChatGPT for 0s..."));
  EXPECT_THAT(log_, Contains(HasSubstr("[WARN]   [First-wave] switch to Claude failed: ")));
  EXPECT_THAT(log_, Contains("[INFO]   [First-wave] Dwelling on Gemini for 0s..."));
  EXPECT_EQ(script.started.back(), "2D");
}

// --- a stop ---------------------------------------------------------------------------------

TEST_F(Phase2, AStopDuringChatgptEndsTheGapAtOnceAndOpensNoOtherAgent) {
  clock_.reset();
  clock_ = std::make_unique<testkit::ScaledClock>(1);  // real time: a gap not ended would take 30 s
  script.tries = {{conv("chatgpt.com"), false, false, [] { control::_controls.request_stop(); }}};
  const auto t0 = std::chrono::steady_clock::now();
  phase2(std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_THAT(script.started, ElementsAre("2A ChatGPT reuse=0"));
  EXPECT_THAT(log_, Contains("[INFO] Phase 2: stop requested \u2014 skipping the launches from 2B on"));
  ASSERT_TRUE(script.polled);
  EXPECT_EQ(script.polled->keys(), std::vector<std::string>{"ChatGPT"});
}

// A stop while the first try sets up or is checked ends the leg there: no second try, no
// fresh tab.
TEST_F(Phase2, AStopDuringALegsFirstTryEndsTheLeg) {
  struct Case {
    const char* name;
    std::string agent, host, label;
  } cases[] = {
      {"ChatGPT", "chatgpt", "chatgpt.com", "2A"},
      {"Claude", "claude", "claude.ai", "2B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    script = Script{};
    script.b = b;
    const size_t tabs_before = b->context->pages().size();
    script.tries = {{testkit::FixtureServer::url(c.host, "/composer.html"), true, false,
                     [] { control::_controls.request_stop(); }}};
    phase2(std::vector<std::string>{c.agent});
    EXPECT_EQ(script.started.size(), 1u);
    EXPECT_THAT(log_, Not(Contains(HasSubstr("Retrying"))));
    EXPECT_THAT(log_, Contains("[INFO] [" + c.label + "] " + c.name +
                               " setup ended on user stop \u2014 clean cancel, no failure banner"));
    EXPECT_EQ(b->context->pages().size(), tabs_before + 1);
    EXPECT_THAT(cards(), IsEmpty());
  }
}

}  // namespace
}  // namespace zv::phases
