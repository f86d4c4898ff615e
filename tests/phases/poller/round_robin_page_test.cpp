// The phase 2 poller on real tabs of the ChatGPT, Gemini and Claude fixture sites in a headless
// session, with scripted neighbours on the stepping clock: set-up, the rotation and the dwells
// over three ticks, closed tabs and the login interrupt, a Claude tab signed out to its
// sign-in address, and a poll whose steps never suspend.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/browser/session_harness.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/epoch_clock.hpp"
#include "core/login_marker.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "phases/poller/round_robin.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testkit::FixtureServer;

// What the scripted scrapes record, in call order, plus a hook a test can set. The fixture and the
// scrape lambdas share it through a shared_ptr, so a test can clear the list or swap the hook
// after the poller has been built.
struct Seen {
  std::vector<std::string> scraped;
  std::function<void(const std::string&)> on_scrape;
};

// The parameters are taken by value because a coroutine keeps copies of those in its frame. The
// lambda that calls this can go away while the step is still unfinished.
asio::awaitable<Record> seen_scrape(std::shared_ptr<Seen> s, std::string label) {
  s->scraped.push_back(label);
  // The hook runs inside the scrape, before its result reaches the poller, so a test can change
  // the controls or the pending agents in the middle of a tick.
  if (s->on_scrape) s->on_scrape(label);
  co_return Record{{"status", "generating"}};
}
asio::awaitable<std::string> no_text() { co_return std::string(); }
asio::awaitable<std::string> text_of(std::string t) { co_return t; }
// The pair reads as not expired with no reason, so legs go on to the scrape unless a test puts the
// real detector back.
asio::awaitable<std::pair<bool, std::string>> signed_in() { co_return std::pair<bool, std::string>{false, ""}; }

// Swaps the poller's page-reading steps for scripted ones while the tabs stay real. The controls,
// the runtime and the installed neighbours are reached through free functions and globals, so
// SetUp and TearDown both reset them to keep one test's state out of the next.
class RoundRobinOnTabs : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    // A fatal failure inside prepare() returns from prepare() alone. The macro makes SetUp stop as
    // well, instead of going on without a prepared session.
    ASSERT_NO_FATAL_FAILURE(prepare());
    // The sign-in address serves the same page as a running generation, so the sign-out test turns
    // on the tab's address and not on what the page shows.
    server.serve_prefix("claude.ai", "/login", "generating.html");
    control::_controls.reset();
    control::_runtime.reset();
    // The pause and resume tests build their run folder with this same id under home()/queues.
    // Changing it here means changing it there too.
    core::init_tracks("run_20260101_120000");
    core::_set_program_dir_for_tests(home());  // the run folder under the test's home
    cloud::detail::clear_recent_events();
    control::_disarm_registry("__all__");
    open_session(true, FixtureServer::url("chatgpt.com", "/generating.html"));
    seen = std::make_shared<Seen>();
    // The lambdas capture this local pointer and not the fixture, so the neighbours keep the
    // record alive by themselves.
    auto s = seen;
    RoundRobinNeighbours t = default_round_robin_neighbours();
    for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
      const std::string label = name;
      t.scrape_fns[name] = [s, label](cdp::PagePtr) { return seen_scrape(s, label); };
      t.extract_fns[name] = [](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                               bool) { return no_text(); };
    }
    // This stands in for both the look at the page and the verdict, so no agent of the ordinary
    // tests can be parked as signed out.
    t.detect_session_expiry = [](cdp::PagePtr, std::string, std::string) { return signed_in(); };
    set_round_robin_neighbours(t);
  }
  void TearDown() override {
    // The defaults go back first, so nothing that runs later picks up scripted steps from this
    // test.
    set_round_robin_neighbours(default_round_robin_neighbours());
    core::_clear_login_marker();
    control::_disarm_registry("__all__");
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
    core::_set_program_dir_for_tests({});
    close_session();
  }
  // One tab per agent on its site's generation page (the session's first tab stays apart).
  NamedMap<P2Agent> three_agents() {
    NamedMap<P2Agent> agents;
    const std::pair<const char*, const char*> sites[] = {
        {"ChatGPT", "chatgpt.com"}, {"Gemini", "gemini.google.com"}, {"Claude", "claude.ai"}};
    for (const auto& [name, host] : sites) {
      P2Agent a;
      a.page = run(b->new_tab(FixtureServer::url(host, "/generating.html")));
      a.url = FixtureServer::url(host, "/generating.html");
      // With verified true, setup has no reason to log the keep-in-rotation warning. The set-up
      // test turns it off for Gemini to get that line.
      a.verified = true;
      agents.set(name, a);
    }
    return agents;
  }
  // The map is taken by value, so tests that pass a named map still have their own copy of the
  // pages and addresses to compare with. The 90 comes back in the log as "max 90min each".
  std::unique_ptr<RoundRobinPoll> poll_of(NamedMap<P2Agent> agents) {
    return std::make_unique<RoundRobinPoll>(std::move(agents), b, nullptr, 90, 120, false);
  }
  // Adds up what the clock has been asked to sleep since the test began. The sum is cumulative, so
  // the cost of one tick is the difference between two readings.
  double slept() const {
    double total = 0;
    for (double s : clock.sleep_seconds()) total += s;
    return total;
  }

  std::shared_ptr<Seen> seen;
  testkit::StepClock clock;
};

TEST_F(RoundRobinOnTabs, SetUpRegistersParksAndWarns) {
  auto agents = three_agents();
  agents.at("Gemini").verified = false;
  const double started = 1.7e9;
  // A start time already known is kept: both start_time and last_heartbeat take it. Gemini has
  // none, so its age counts from the clock's reading at setup.
  agents.at("Claude").research_started_at = started;
  // With an empty record setup has to fill the gaps itself: since becomes the current clock
  // reading and timeout becomes 1800 s.
  control::_controls.chat_mode_pending["claude"] = Record::object();  // neither since nor timeout
  auto poll = poll_of(agents);
  // Remembering the line count here limits the log checks to what setup() writes, leaving out the
  // lines from opening the tabs.
  const size_t from = lines().size();
  ASSERT_TRUE(poll->setup());
  auto l = lines_since(from);
  EXPECT_THAT(l, Contains("[WARN] [Gemini] verify_gemini_generating returned False but page exists \u2014 keeping "
                          "in round-robin (detectors will decide)."));
  EXPECT_THAT(l, Contains("[INFO] [round-robin] Claude parked kind=chat_mode (submitted in chat mode, awaiting "
                          "keep/skip) \u2014 siblings keep polling"));
  EXPECT_THAT(l, Contains("--- Round-robin polling 3 agents (max 90min each) ---"));
  EXPECT_EQ(poll->pending.keys(), (std::vector<std::string>{"ChatGPT", "Gemini", "Claude"}));
  const PendingAgent& claude = *poll->pending.at("Claude");
  EXPECT_EQ(claude.start_time, started);
  EXPECT_EQ(claude.last_heartbeat, started);
  EXPECT_EQ(claude.awaiting_decision,
            (Record{{"kind", "chat_mode"}, {"key", "claude"}, {"since", poll->now()}, {"timeout", 1800.0}}));
  EXPECT_FALSE(poll->pending.at("Gemini")->parked());
  EXPECT_DOUBLE_EQ(poll->pending.at("Gemini")->start_time, poll->now());
  // Setup moves the entry out of the controls and into the agent's awaiting_decision, so the same
  // chat-mode question is not left in two places.
  EXPECT_TRUE(control::_controls.chat_mode_pending.empty());
  EXPECT_EQ(control::_runtime.phase.load(), 2);
  EXPECT_EQ(control::_runtime.sub_state, "2_parallel_polling");
  EXPECT_EQ(control::_runtime.active_pages.size(), 3u);
  // The runtime uses lower-case agent keys while pending uses display names, so "gemini" here and
  // "Gemini" above are the same agent.
  EXPECT_EQ(control::_runtime.active_pages.get("gemini"), agents.at("Gemini").page);
  EXPECT_EQ(control::_runtime.agent_statuses["claude"], "generating");
}

TEST_F(RoundRobinOnTabs, ThreeTicksRotateAndDwell) {
  // The completion steps stay out of the count: no detectors, no check within the test's span.
  auto t = round_robin_neighbours();
  // Three ticks cover 360 s of clock time, far below the 60 minutes set below, so the sleeps
  // counted come from the dwells.
  t.detect_fns.clear();
  set_round_robin_neighbours(t);
  testkit::ScopedEnv min_wait("MIN_AGENT_WAIT_MIN", "60");
  auto poll = poll_of(three_agents());
  ASSERT_TRUE(poll->setup());
  std::vector<double> per_tick;
  for (int i = 0; i < 3; ++i) {
    const double before = slept();
    // The tick is judged by its return value and by its sleep: go_on means that polling continues
    // with agents still pending.
    EXPECT_EQ(run(poll->tick()), TickStep::go_on);
    per_tick.push_back(slept() - before);
  }
  // The start shifts by one each tick: shift 0 gives ChatGPT, Gemini, Claude, shift 1 starts at
  // Gemini and shift 2 at Claude.
  EXPECT_EQ(seen->scraped, (std::vector<std::string>{"ChatGPT", "Gemini", "Claude", "Gemini", "Claude", "ChatGPT",
                                                     "Claude", "ChatGPT", "Gemini"}));
  // Tick 1 has no dwell at all; later ticks dwell before every leg but the first, and at the end.
  EXPECT_EQ(per_tick, (std::vector<double>{0, 180, 180}));
  // Five minutes is 300 s: the 180 s of tick 2 plus the two dwells between the legs of tick 3. The
  // report therefore comes before that tick's closing dwell.
  EXPECT_THAT(lines(), Contains("[INFO] Still polling: ChatGPT:5m, Gemini:5m, Claude:5m"));

  // One agent leaves during tick 2: tick 3's shift is taken against the two left.
  auto again = poll_of(three_agents());
  ASSERT_TRUE(again->setup());
  // Both polls write to the same record, so the nine entries of the first one have to go before
  // the second is compared.
  seen->scraped.clear();
  RoundRobinPoll* raw = again.get();
  seen->on_scrape = [raw](const std::string& label) {
    // ChatGPT is last in tick 2, so it is erased before its leg comes and that leg must pass
    // without a scrape. In tick 3 the shift is 2 modulo 2, which is 0, so Gemini leads. Taken
    // against three agents it would be 2 and Claude would lead.
    if (raw->_tick_counter == 2 && label == "Gemini") raw->pending.erase("ChatGPT");
  };
  for (int i = 0; i < 3; ++i) run(again->tick());
  // The hook holds a raw pointer to this poll, and the record outlives the poll, so the hook is
  // dropped before the poll goes away.
  seen->on_scrape = nullptr;
  EXPECT_EQ(seen->scraped,
            (std::vector<std::string>{"ChatGPT", "Gemini", "Claude", "Gemini", "Claude", "Gemini", "Claude"}));
}

TEST_F(RoundRobinOnTabs, AStopEndsTheLegsOfItsTick) {
  auto poll = poll_of(three_agents());
  ASSERT_TRUE(poll->setup());
  // A plain first tick moves the rotation on, which is why the tick under test begins with Gemini.
  run(poll->tick());
  seen->scraped.clear();
  // The stop has to arrive during a leg. Set before the tick, it would be handled at the tick's
  // start and no leg would run.
  seen->on_scrape = [](const std::string&) { control::_controls.request_stop(); };
  control::FailAgentArgs card;
  // The deadline is one second in the past, so the card is already due when the sweep looks. That
  // it is still pending afterwards shows the stop held it back.
  card.auto_skip_deadline = core::epoch_now_ms() - 1000;
  control::fail_agent("claude", "Claude seems stuck", card);
  const size_t from = lines().size();
  // The tick still answers go_on although the stop is set by then. Collecting the partial results
  // is the work of stop_or_pause().
  EXPECT_EQ(run(poll->tick()), TickStep::go_on);
  seen->on_scrape = nullptr;
  EXPECT_EQ(seen->scraped, std::vector<std::string>{"Gemini"});
  // The sweep ran and, under the stop, fired nothing; the tick's end still reports.
  EXPECT_EQ(control::_pending_decisions.size(), 1u);
  EXPECT_EQ(poll->pending.size(), 3u);
  EXPECT_THAT(lines_since(from), Contains(HasSubstr("Still polling: ")));
}

TEST_F(RoundRobinOnTabs, ClosedTabs) {
  struct Case {
    const char* name;
    bool skip_marker, login_marker;
    bool every_tab = false;  // ChatGPT's too: no agent is left to poll
  } cases[] = {
      {"two tabs crash", false, false},
      {"a skipped agent's tab is the skip step's", true, false},
      {"the login command closed the browser", false, true},
      {"every tab crashes", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so whatever an earlier case left in the controls, the cards or
    // the events must be cleared by hand.
    control::_controls.reset();
    control::_runtime.reset();
    control::_disarm_registry("__all__");
    cloud::detail::clear_recent_events();
    seen->scraped.clear();
    auto agents = three_agents();
    auto poll = poll_of(agents);
    ASSERT_TRUE(poll->setup());
    for (const char* key : {"gemini", "claude"}) {
      control::FailAgentArgs card;
      // Ten minutes ahead, so no card runs out during the tick. A card that disappears was
      // disarmed by the crash handling and not by its deadline.
      card.auto_skip_deadline = core::epoch_now_ms() + 600000;
      control::fail_agent(key, "stuck", card);
    }
    // The tabs are closed after setup, so the poller still holds the page handles and has to
    // notice the loss in its own leg.
    run(agents.at("Gemini").page->close());
    run(agents.at("Claude").page->close());
    if (c.every_tab) run(agents.at("ChatGPT").page->close());
    if (c.skip_marker) control::_controls.skipped_agents.add("claude");
    if (c.login_marker) core::_write_login_marker();
    // Setup and the cards above may have left events behind. Clearing them here makes the banners
    // counted below those of this one tick.
    cloud::detail::clear_recent_events();
    const size_t from = lines().size();
    if (c.login_marker) {
      try {
        run(poll->tick());
        ADD_FAILURE() << "no login interrupt";
      } catch (const LoginInterrupt& e) {
        EXPECT_STREQ(e.what(), "research browser closed by the login command (login interrupt)");
      }
      // The resets at the head of the loop don't touch the marker. Left in place, it would turn
      // the next case's crashes into a login interrupt.
      core::_clear_login_marker();
      EXPECT_EQ(control::_runtime.last_failure_kind, "login_interrupt");
      EXPECT_THAT(lines_since(from), Contains("[WARN] [Gemini] Browser closed by the login command \u2014 pausing "
                                              "the run at its checkpoint"));
      EXPECT_TRUE(poll->results.empty());
      EXPECT_TRUE(seen->scraped.empty());
      continue;
    }
    run(poll->tick());
    EXPECT_EQ(control::_runtime.last_failure_kind, "browser_crash");
    std::vector<std::string> crashed = {"Gemini"};
    if (!c.skip_marker) crashed.push_back("Claude");
    // ChatGPT goes in front because the banners are matched by index and the first tick runs its
    // legs in insertion order.
    if (c.every_tab) crashed.insert(crashed.begin(), "ChatGPT");
    // The skip step of the same tick takes the skipped one (an internal marker here).
    EXPECT_EQ(poll->results.keys(), c.every_tab ? crashed : (std::vector<std::string>{"Gemini", "Claude"}));
    if (c.skip_marker) {
      EXPECT_EQ(core::text_at(poll->results.at("Claude").record, "status"), "failed_setup");
    }
    auto banners = testkit::recent_events_of("pipeline_warning");
    // A fatal check, because the loop below indexes banners by the position in crashed.
    ASSERT_EQ(banners.size(), crashed.size());
    for (size_t i = 0; i < crashed.size(); ++i) {
      SCOPED_TRACE(crashed[i]);
      const AgentResult& r = poll->results.at(crashed[i]);
      EXPECT_EQ(r.record, (Record{{"status", "browser_crashed"},
                                  {"text", ""},
                                  {"url", agents.at(crashed[i]).url},
                                  {"page", nullptr},
                                  {"elapsed_sec", 0}}));
      EXPECT_EQ(r.page, nullptr);
      const std::string key = core::normalize_agent_key(crashed[i]);
      EXPECT_EQ(banners[i]["agent"], key);
      EXPECT_EQ(banners[i]["phase"], 2);
      // The card tells what happens: the others go on and a Retry starts this one again, or,
      // with none left, the phase ends.
      const std::string details = c.every_tab ? "It was the last agent still researching, so phase 2 ends here."
                                              : "The other agents go on; a Retry of " + crashed[i] +
                                                    " starts it again in a new tab.";
      EXPECT_EQ(banners[i]["data"], (Record{{"message", crashed[i] + "'s tab closed — " + crashed[i] +
                                                            " recorded as failed"},
                                           {"details", details},
                                           {"actions", Record::array()},
                                           {"alertType", "warn"},
                                           {"dismissible", true},
                                           {"alert_id", "phase2_tab_closed_" + key}}));
      EXPECT_THAT(lines_since(from), Contains("[WARN] [" + crashed[i] + "] Browser tab crashed \u2014 failing agent"));
      EXPECT_FALSE(poll->pending.contains(crashed[i]));
    }
    // Each crashed agent's deadline is disarmed; the skipped one's stays with its producer's card.
    EXPECT_EQ(control::_pending_decisions.size(), c.skip_marker ? 1u : 0u);
    EXPECT_EQ(poll->pending.contains("ChatGPT"), !c.every_tab);
    EXPECT_FALSE(poll->pending.contains("Claude"));
    if (c.every_tab) {
      EXPECT_TRUE(seen->scraped.empty());
    } else {
      EXPECT_THAT(seen->scraped, Contains("ChatGPT"));
    }
  }
}

TEST_F(RoundRobinOnTabs, AClaudeTabOnItsSignInAddressIsParkedAfterTwoLooks) {
  auto t = round_robin_neighbours();
  // The real detector goes back in for this test, while the scrape stays scripted so that legs
  // which reach it can be counted.
  t.detect_session_expiry = default_round_robin_neighbours().detect_session_expiry;
  set_round_robin_neighbours(t);
  NamedMap<P2Agent> agents;
  P2Agent claude;
  claude.page = run(b->new_tab(FixtureServer::url("claude.ai", "/login?returnTo=%2Fchat%2F1")));
  claude.url = "https://claude.ai/chat/1";
  claude.verified = true;
  agents.set("Claude", claude);
  auto poll = poll_of(agents);
  ASSERT_TRUE(poll->setup());
  const size_t from = lines().size();
  // One sighting is not enough: the first leg logs a possible expiry and still scrapes. That
  // accounts for the single entry in scraped.
  EXPECT_EQ(run(poll->guarded_leg("Claude")), LegStep::go_on);
  run(core::wait_clock().sleep(121s));
  // The second sighting parks the agent and ends the leg before the scrape.
  EXPECT_EQ(run(poll->guarded_leg("Claude")), LegStep::end_leg);
  auto l = lines_since(from);
  EXPECT_THAT(l, Contains("[WARN] [Claude] Possible session expiry (redirect_to_login_url) \u2014 waiting for 2nd "
                          "confirmation before alerting"));
  EXPECT_THAT(l, Contains("[WARN] [Claude] Session expired mid-run (redirect_to_login_url) \u2014 confirmed by 2 "
                          "consecutive checks"));
  EXPECT_EQ(seen->scraped, std::vector<std::string>{"Claude"});
  auto cards = testkit::recent_events_of("pipeline_error");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["data"]["error"], "Claude signed out");
  const PendingAgent& p = *poll->pending.at("Claude");
  EXPECT_EQ(p.awaiting_decision["kind"], "session_expiry");
  EXPECT_EQ(p.awaiting_decision["timeout"], 1800.0);
  // Parked: later legs leave the tab alone.
  run(core::wait_clock().sleep(300s));
  EXPECT_EQ(run(poll->guarded_leg("Claude")), LegStep::end_leg);
  // Still one card and one scrape after another 300 s: a parked agent is neither alerted again nor
  // read.
  EXPECT_EQ(testkit::recent_events_of("pipeline_error").size(), 1u);
  EXPECT_EQ(seen->scraped.size(), 1u);
}

TEST_F(RoundRobinOnTabs, AHandlerFromAnotherThreadRunsWhileNoStepSuspends) {
  // With no dwell and scripted steps that finish at once, nothing in a leg waits. The posted
  // handler can run only if the poller itself gives the loop a turn.
  testkit::ScopedEnv dwell("P2_AGENT_DWELL_SEC", "0");
  auto agents = three_agents();
  auto poll = poll_of(agents);
  RoundRobinPoll* raw = poll.get();
  std::promise<void> polling;
  // Written by the handler on the loop and read by the test, hence atomic. The handler's captures
  // are locals of this test, which stay alive until run() and the join are over.
  std::atomic<bool> posted_ran{false};
  size_t legs = 0;
  seen->on_scrape = [&](const std::string&) {
    // A promise can be set only once, and the equality holds for exactly one leg. By the third leg
    // run() has done its own setup, so pending is filled when the handler ages the agents.
    if (++legs == 3) polling.set_value();
    // Without the loop's turn the handler never comes; end the poll so the test reports it.
    if (legs == 200000)
      for (auto& [name, p] : raw->pending) p->start_time -= 100000;
  };
  std::thread other([&] {
    polling.get_future().wait();
    core::post_to_loop([&] {
      posted_ran = true;
      for (auto& [name, p] : raw->pending) p->start_time -= 100000;  // past the hard cap
    });
  });
  NamedMap<AgentResult> results = run(poll->run());
  other.join();
  seen->on_scrape = nullptr;
  EXPECT_TRUE(posted_ran);
  EXPECT_LT(legs, 200000u);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [name, r] : results) EXPECT_EQ(core::text_at(r.record, "status"), "auto_skipped") << name;
}


// --- stop, pause and resume ------------------------------------------------------------------------

asio::awaitable<void> tick_into(RoundRobinPoll* poll, std::optional<TickStep>* out) {
  *out = co_await poll->tick();
}

TEST_F(RoundRobinOnTabs, AStopCollectsEveryPolledAgent) {
  auto agents = three_agents();
  auto poll = poll_of(agents);
  ASSERT_TRUE(poll->setup());
  // A result from before the stop must survive the collection and keep its place in front.
  poll->results.set("Earlier", AgentResult{Record{{"status", "done"}, {"text", "kept"}}, nullptr});
  // ChatGPT has 100 characters, Gemini 101, Claude's tab is gone; then an extractor that raises.
  auto t = round_robin_neighbours();
  // These two lengths sit on either side of the limit: 100 characters still count as interrupted,
  // 101 as partial.
  t.extract_fns["ChatGPT"] = [](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                                bool) { return text_of(std::string(100, 'c')); };
  t.extract_fns["Gemini"] = [](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                               bool) { return text_of(std::string(101, 'g')); };
  // The poll is already built, so its own copy of the steps is replaced instead of the installed
  // neighbours.
  poll->fns = t;
  run(agents.at("Claude").page->close());
  control::_controls.request_pause("x");
  control::_controls.request_stop();  // with a pause: the stop wins
  const size_t from = lines().size();
  EXPECT_EQ(run(poll->stop_or_pause()), TickStep::return_results);
  auto l = lines_since(from);
  EXPECT_THAT(l, Contains("[INFO] [Round-robin] STOP requested \u2014 collecting partial results from completed agents"));
  EXPECT_THAT(l, Contains("[INFO]   [ChatGPT] interrupted \u2014 100 chars"));
  EXPECT_THAT(l, Contains("[INFO]   [Gemini] partial \u2014 101 chars"));
  EXPECT_THAT(l, Contains(HasSubstr("[WARN]   [Claude] extraction failed: ")));
  EXPECT_EQ(poll->results.keys(), (std::vector<std::string>{"Earlier", "ChatGPT", "Gemini", "Claude"}));
  EXPECT_EQ(poll->results.at("Gemini").page, agents.at("Gemini").page);
  EXPECT_EQ(poll->results.at("Gemini").record["url"], agents.at("Gemini").page->url());
  EXPECT_TRUE(poll->results.at("Gemini").record.contains("elapsed_sec"));
  // An agent whose extraction fails still gets a record, with the address known from setup and
  // without an elapsed_sec. Gemini's comes from the live page and has one.
  EXPECT_EQ(poll->results.at("Claude").record,
            (Record{{"status", "interrupted"}, {"text", ""}, {"url", agents.at("Claude").url}, {"page", nullptr}}));
  EXPECT_EQ(poll->pending.size(), 3u);  // left as it was
}

TEST_F(RoundRobinOnTabs, APauseRecordsTheAgentsAndEndsOnAStopOrNewContext) {
  struct Case {
    const char* name;
    bool context, stop;
    bool restart;
  } cases[] = {
      {"a stop in the pause", false, true, false},
      {"context, then a resume", true, false, true},
      {"context and a stop", true, true, false},
  };
  const auto run_dir = home() / "queues" / "run_20260101_120000";
  std::filesystem::create_directories(run_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_recent_events();
    // Each case ends with the browser closed, so the next one has to start it before it can open
    // tabs.
    if (!b->context || !b->context->is_connected()) run(b->start());
    auto agents = three_agents();
    auto poll = poll_of(agents);
    ASSERT_TRUE(poll->setup());
    run(core::wait_clock().sleep(70s));
    control::_controls.request_pause("x");
    std::optional<TickStep> out;
    // The tick stays inside the pause until a stop or a resume comes, so it runs as a task. A
    // plain run() would not return to let the test send either.
    core::Task task = core::Task::start(tick_into(poll.get(), &out));
    // Waiting for the event and for the emptied page list together makes sure the pause has
    // finished its teardown before the checks look at it.
    ASSERT_TRUE(testkit::pump_until(
        [&] { return !testkit::recent_events_of("pipeline_paused").empty() && control::_runtime.active_pages.empty(); }));
    EXPECT_TRUE(std::filesystem::exists(run_dir / "checkpoint_pause.json"));
    EXPECT_FALSE(b->context->is_connected());
    for (const auto& [name, a] : agents) {
      SCOPED_TRACE(name);
      const std::string key = core::normalize_agent_key(name);
      EXPECT_EQ(poll->results.at(name).record,
                (Record{{"status", "paused"}, {"text", ""}, {"url", a.url}, {"page", nullptr}, {"elapsed_sec", 70}}));
      EXPECT_EQ(poll->results.at(name).page, nullptr);
      EXPECT_EQ(control::_runtime.agent_chat_urls[key], a.url);
      EXPECT_EQ(control::_runtime.agent_statuses[key], "generating");
    }
    // The context goes in before the resume, so it is already there when the waiting tick wakes
    // and decides between reopening the tabs and a restart.
    if (c.context) control::_controls.add_context("look at the 2024 figures too");
    if (c.stop)
      control::_controls.request_stop();
    else
      control::_controls.request_resume();
    ASSERT_TRUE(testkit::pump_until([&] { return task.done(); }));
    EXPECT_EQ(task.error(), nullptr);
    EXPECT_EQ(out, TickStep::return_results);
    // New context leads to a restart only with a resume. When a stop comes as well, the stop
    // decides and the flag stays off.
    EXPECT_EQ(control::_runtime.restart_requested, c.restart);
    // The context is still queued after the tick returns: the pause looks at it without using it
    // up.
    EXPECT_EQ(control::_controls.peek_extra_context().empty(), !c.context);
    EXPECT_FALSE(b->context->is_connected());
    EXPECT_EQ(poll->pending.size(), 3u);
  }
}

TEST_F(RoundRobinOnTabs, AResumeReopensTheTabsAndPutsTheAgentsBack) {
  const auto run_dir = home() / "queues" / "run_20260101_120000";
  std::filesystem::create_directories(run_dir);
  // Gemini is switched off and Claude is not mentioned at all. Claude comes back below, so an
  // agent missing from the list counts as enabled. The temporary stream closes at the end of the
  // statement, so the file is complete before it is read.
  std::ofstream(run_dir / "config.json") << R"({"topic":"t","agents":{"chatgpt":true,"gemini":false}})";
  auto agents = three_agents();
  auto poll = poll_of(agents);
  ASSERT_TRUE(poll->setup());
  run(core::wait_clock().sleep(100s));
  control::_controls.request_pause("x");
  std::optional<TickStep> out;
  core::Task task = core::Task::start(tick_into(poll.get(), &out));
  ASSERT_TRUE(testkit::pump_until(
      [&] { return !testkit::recent_events_of("pipeline_paused").empty() && control::_runtime.active_pages.empty(); }));
  run(core::wait_clock().sleep(600s));  // the pause's length stays out of the agents' ages
  const size_t from = lines().size();
  control::_controls.request_resume();
  // A longer limit than in the other waits, because the resume launches a real browser and opens
  // the tabs again.
  ASSERT_TRUE(testkit::pump_until([&] { return task.done(); }, 60s));
  ASSERT_EQ(task.error(), nullptr);
  EXPECT_EQ(out, TickStep::next_tick);
  auto l = lines_since(from);
  // One Chrome: the poller's start relaunched it, the resume's own start kept it.
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("[browser] launch") != std::string::npos; }),
            1);
  EXPECT_THAT(l, Contains("[INFO]   [ChatGPT] Restored to polling"));
  EXPECT_THAT(l, Contains("[INFO]   [Claude] Restored to polling"));
  EXPECT_THAT(l, Contains("[INFO]   [Gemini] Disabled during pause \u2014 extracting partial results"));
  EXPECT_EQ(poll->pending.keys(), (std::vector<std::string>{"ChatGPT", "Claude"}));
  for (const char* name : {"ChatGPT", "Claude"}) {
    SCOPED_TRACE(name);
    const PendingAgent& p = *poll->pending.at(name);
    ASSERT_NE(p.page, nullptr);
    EXPECT_FALSE(p.page->is_closed());
    EXPECT_NE(p.page, agents.at(name).page);
    EXPECT_EQ(p.url, agents.at(name).url);
    // The age carried over: the 600 s of the pause are not in it.
    EXPECT_GE(poll->now() - p.start_time, 100.0);
    EXPECT_LT(poll->now() - p.start_time, 130.0);
    EXPECT_FALSE(poll->results.contains(name));
  }
  const AgentResult& gemini = poll->results.at("Gemini");
  EXPECT_EQ(core::text_at(gemini.record, "status"), "disabled_during_pause");
  EXPECT_EQ(gemini.record["elapsed_sec"], 100);
  auto skipped = testkit::recent_events_of("agent_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["agent"], "gemini");
  EXPECT_FALSE(skipped[0].contains("data") && skipped[0]["data"].contains("reason"));
  auto resumed = testkit::recent_events_of("pipeline_resumed");
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_FALSE(resumed[1].contains("data"));
}


TEST_F(RoundRobinOnTabs, TheResearchPanelProbe) {
  auto page = run(b->new_tab(FixtureServer::url("claude.ai", "/generating.html")));
  struct Case {
    const char* name;
    const char* style;
    const char* text;
    bool open;
  } cases[] = {
      {"a right-hand panel", "right:0;width:500px", "Research report: sources and findings", true},
      {"one navigation word", "right:0;width:500px", "Search results for the topic", true},
      {"two navigation words", "right:0;width:500px", "New chat \u00b7 Recents \u00b7 your work", false},
      {"too narrow", "right:0;width:300px", "Research report", false},
      {"on the left", "left:0;width:450px", "Research report", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the whole content of the thread removes the panel of the case before, so each
    // probe sees one panel. The markup sits in a single-quoted script string, so a case's style or
    // text must not contain a single quote.
    run(page->evaluate(std::string("document.getElementById('thread').innerHTML = ") +
                       "'<div class=\"artifact-panel\" style=\"position:fixed;top:0;height:400px;" + c.style +
                       "\">" + c.text + "</div>'"));
    Record r = run(browser::eval_script(page, _CLAUDE_RESEARCH_PANEL_JS));
    // The probe has to return a plain boolean: a missing value would not equal the false record.
    EXPECT_EQ(r, Record(c.open));
  }
}

}  // namespace
}  // namespace zv::phases
