// The phase 2 poller's steps without a browser, on the stepping clock and scripted neighbours:
// the settings, the dwell, the deadline sweep, the hard caps, the exit sweep, the session
// check and the progress scrape, and the leg's guard.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/control/cards_fixture.hpp"
#include "cdp/connection.hpp"
#include "cdp/page.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using core::test::log_tails;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs one coroutine to its end on an event loop of its own, so a test body can stay synchronous.
// run() returns once the loop has no work left, and get() then hands back the result or rethrows
// what the coroutine threw, so an exception that escapes a step fails the test. A coroutine still
// suspended when the loop runs dry would leave get() waiting.
template <class T>
T on_loop(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}

// What the scripted neighbours answer and what they saw.
struct Script {
  // What the extractor returns when it does not throw. The sweep and cap tests look for it in the
  // text of the salvaged record.
  std::string text = "partial report";
  bool extract_throws = false;
  // Runs inside the extractor after the label is noted and before it throws or returns. That is
  // the moment the poll is waiting on the page, so a hook here stands for something happening in
  // the middle of a salvage.
  std::function<void()> during_extract;
  std::vector<std::string> extracted;  // labels
  std::vector<std::pair<bool, std::string>> expiry;  // answers in order; then not expired
  size_t expiry_calls = 0;
  // Throws before expiry_calls is raised, so a raising probe uses up no scripted answer.
  bool expiry_throws = false;
  std::vector<std::string> scraped;  // labels
  Record snapshot = Record{{"status", "generating"}, {"sources", 3}};
  bool scrape_throws = false;
};

// The label is pushed before the throw, which lets a test tell an extraction that was tried and
// failed from one that was not tried. The shared pointer is taken by value so the coroutine's
// frame keeps the script alive while it runs.
asio::awaitable<std::string> scripted_extract(std::shared_ptr<Script> s, std::string label) {
  s->extracted.push_back(label);
  if (s->during_extract) s->during_extract();
  if (s->extract_throws) throw std::runtime_error("extractor broke");
  co_return s->text;
}
// Hands out the scripted answers one per call. Past the end of the list the answer is not expired,
// and the call is still counted, so a test with an empty list can check how often the poll asked.
asio::awaitable<std::pair<bool, std::string>> scripted_expiry(std::shared_ptr<Script> s) {
  if (s->expiry_throws) throw std::runtime_error("probe broke");
  std::pair<bool, std::string> a{false, ""};
  if (s->expiry_calls < s->expiry.size()) a = s->expiry[s->expiry_calls];
  ++s->expiry_calls;
  co_return a;
}
// Notes the label even when it goes on to throw, so scraped lists the legs that reached the scrape
// and in what order.
asio::awaitable<Record> scripted_scrape(std::shared_ptr<Script> s, std::string label) {
  s->scraped.push_back(label);
  if (s->scrape_throws) throw std::runtime_error("page went away");
  co_return s->snapshot;
}

asio::awaitable<bool> not_generating() { co_return false; }

// Starts from the default table and replaces the entries scripted here; the rest keep their
// defaults. The lambdas are plain functions that pass copies into the scripted coroutines. If they
// were coroutines themselves, their captures would be read through the lambda object after it
// might be gone.
RoundRobinNeighbours scripted_table(std::shared_ptr<Script> s) {
  RoundRobinNeighbours t = default_round_robin_neighbours();
  for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
    t.extract_fns[name] = [s](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*,
                              std::string label, bool) { return scripted_extract(s, std::move(label)); };
    // The scrape function is handed a page and no label, so the name has to be captured. An owned
    // string is kept for each agent so that the three entries report themselves apart.
    const std::string label = name;
    t.scrape_fns[name] = [s, label](cdp::PagePtr) { return scripted_scrape(s, label); };
  }
  t.detect_session_expiry = [s](cdp::PagePtr, std::string, std::string) { return scripted_expiry(s); };
  for (const char* name : {"ChatGPT", "Gemini", "Claude"}) t.verify_fns[name] = [](cdp::PagePtr) { return not_generating(); };
  return t;
}

// Fixture for the single steps of the poll. The controls, the runtime and the neighbour table are
// shared by the whole process, so they are reset before and after each test; a stop, pause or
// walled tab left by one test would change what the next one sees.
class RoundRobinSteps : public control::test::OfflineCardsTest {
 protected:
  void SetUp() override {
    control::test::OfflineCardsTest::SetUp();
    control::_controls.reset();
    control::_runtime.reset();
    // The script has to exist before the table is built, because the table's functions take shared
    // ownership of it. A test that edits script afterwards changes the answers of a table already
    // installed.
    script = std::make_shared<Script>();
    set_round_robin_neighbours(scripted_table(script));
  }
  void TearDown() override {
    // Putting the default table back also drops the installed functions that held this test's
    // script. The base fixture is torn down last, the reverse of SetUp.
    set_round_robin_neighbours(default_round_robin_neighbours());
    control::_controls.reset();
    control::_runtime.reset();
    control::test::OfflineCardsTest::TearDown();
  }
  // A poll after set-up with no agents, then `names` pending (no pages), started `age` ago.
  std::unique_ptr<RoundRobinPoll> poll_with(std::vector<std::string> names, double age = 0) {
    // setup() runs on an empty map and the agents are added by hand afterwards. An agent without a
    // page that goes through setup() is recorded as not_verified and is not polled, so this order
    // is what lets the tests have pending agents with no browser.
    auto poll = std::make_unique<RoundRobinPoll>(NamedMap<P2Agent>{}, nullptr, nullptr, 90, 120, false);
    poll->setup();
    for (const auto& n : names) {
      auto p = std::make_shared<PendingAgent>();
      // The age is set by dating the start back from the poll's own clock: with age 5400 the agent
      // looks as if it has run for 5400 s. The heartbeat gets the same moment, as if nothing had
      // been sent since the start.
      p->start_time = poll->now() - age;
      p->last_heartbeat = p->start_time;
      p->url = "https://example.test/" + n;
      poll->pending.set(n, p);
      P2Agent a;
      a.url = p->url;
      poll->agents.set(n, a);
    }
    return poll;
  }
  // Builds the state a step expects at the start of a leg. It shares the PendingAgent with the
  // poll, so changes made by the step show in poll.pending, and a test can still read leg.p after
  // the step has removed the agent. elapsed is a snapshot, so build the leg after moving the
  // clock.
  static LegState leg_of(RoundRobinPoll& poll, const std::string& name) {
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    l.p = poll.pending.at(name);
    l.elapsed = poll.now() - l.p->start_time;
    return l;
  }
  // Gives an empty string when the agent has no result yet, so a missing result shows up as a
  // failed comparison and not as a null dereference.
  static std::string status_of(RoundRobinPoll& poll, const std::string& name) {
    auto* r = poll.results.find(name);
    return r ? core::text_at(r->record, "status") : "";
  }
  std::shared_ptr<Script> script;
  // Waits made through the poll's clock are recorded here and move its time on, which is why tests
  // can compare times for exact equality and list the sleeps a step made.
  testkit::StepClock clock;
};

// --- set-up ----------------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, ABadIntegerSettingFallsBackWithOneWarning) {
  struct Case {
    const char* var;
    const char* value;
    // A pointer to member lets one loop check four different settings: poll.*c.field reads the one
    // the row names.
    long long RoundRobinPoll::*field;
    long long want;
    bool warns;
  } cases[] = {
      {"VX_PER_AGENT_HARD_CAP_SEC", "abc", &RoundRobinPoll::PER_AGENT_HARD_CAP_SEC, 5400, true},
      {"VX_PER_AGENT_HARD_CAP_SEC", " 600 ", &RoundRobinPoll::PER_AGENT_HARD_CAP_SEC, 600, false},
      {"VX_STUCK_NO_GROWTH_SEC", "1.5", &RoundRobinPoll::STUCK_NO_GROWTH_SEC, 900, true},
      {"VX_STUCK_MIN_ELAPSED_SEC", "", &RoundRobinPoll::STUCK_MIN_ELAPSED_SEC, 600, true},
      {"VX_STUCK_WARN_THROTTLE_SEC", "30", &RoundRobinPoll::STUCK_WARN_THROTTLE_SEC, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    testkit::ScopedEnv env(c.var, c.value);
    // Two polls are built inside one capture, so the count below covers both. A bad value must
    // fall back in each of them but be reported by the first alone.
    std::string out = captured([&] {
      for (int i = 0; i < 2; ++i) {  // a second poll of the run reads it again, silently
        RoundRobinPoll poll({}, nullptr, nullptr, 90, 120, false);
        EXPECT_FALSE(poll.setup());
        EXPECT_EQ(poll.*c.field, c.want);
      }
    });
    // Spaces around a number are accepted without a warning, while 1.5 is no integer and falls
    // back to 900. The count is of lines that name the variable, so a second warning from the
    // second poll would fail here.
    EXPECT_EQ(lines_with(out, c.var).size(), c.warns ? 1u : 0u) << out;
  }
  testkit::ScopedEnv env("MIN_AGENT_WAIT_MIN", "x");
  RoundRobinPoll poll({}, nullptr, nullptr, 90, 120, false);
  (void)captured([&] { poll.setup(); });
  // A minimum wait that is not a number leaves Gemini's at 300.0.
  EXPECT_EQ(poll.MIN_WAIT.at("Gemini"), 300.0);
}

TEST_F(RoundRobinSteps, AgentsWithoutATabAreNeverPolled) {
  NamedMap<P2Agent> agents;
  // A null page with a known url: the record must keep that url, with empty text, although the
  // agent is not polled.
  agents.set("ChatGPT", P2Agent{nullptr, "https://chatgpt.com/c/1", true, {}, {}, {}});
  agents.set("Claude", P2Agent{});
  RoundRobinPoll poll(agents, nullptr, nullptr, 90, 120, false);
  std::string out = captured([&] { EXPECT_FALSE(poll.setup()); });
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Round-robin polling")));
  // With nothing to poll, setup() returns false and leaves the phase number alone, so an empty
  // round does not show up as a running phase 2.
  EXPECT_EQ(control::_runtime.phase.load(), 0);
  EXPECT_EQ(poll.results.at("ChatGPT").record,
            (Record{{"status", "not_verified"}, {"text", ""}, {"url", "https://chatgpt.com/c/1"}}));
  // The keys come back in the order the agents were added, and the default-made Claude gets an
  // entry too.
  EXPECT_EQ(poll.results.keys(), (std::vector<std::string>{"ChatGPT", "Claude"}));

  // The whole poll: no tick, and the exit sweep greys both tiles.
  RoundRobinPoll whole(agents, nullptr, nullptr, 90, 120, false);
  NamedMap<AgentResult> results;
  out = captured([&] { results = on_loop(whole.run()); });
  EXPECT_EQ(whole._tick_counter, 0);
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Still polling")));
  // setup() left not_verified here, as checked above. run() ends with the exit sweep, which turns
  // that into auto_skipped and sends one agent_skipped event for each of the two agents.
  EXPECT_EQ(core::text_at(results.at("ChatGPT").record, "status"), "auto_skipped");
  EXPECT_EQ(testkit::recent_events_of("agent_skipped").size(), 2u);

  // No agents at all: nothing but the exit sweep, which finds nothing.
  cloud::detail::clear_recent_events();
  RoundRobinPoll none({}, nullptr, nullptr, 90, 120, false);
  EXPECT_TRUE(on_loop(none.run()).empty());
  EXPECT_TRUE(testkit::recent_events().empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

// --- the dwell -------------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, DwellLengths) {
  // The lengths are in seconds. A value that is not a number gives the default of 60, a negative
  // one gives no dwell at all, and a fresh done marker on one agent cuts even a 120 s dwell to 10.
  struct Case {
    const char* name;
    std::optional<std::string> env;
    bool done_marker;
    double total;
  } cases[] = {
      {"default", std::nullopt, false, 60},
      {"not a number", "abc", false, 60},
      {"zero", "0", false, 0},
      {"negative", "-5", false, 0},
      {"set", "12", false, 12},
      {"a done marker waits to be confirmed", "120", true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env("P2_AGENT_DWELL_SEC", c.env);
    auto poll = poll_with({"ChatGPT", "Gemini"});
    // The marker sits on Gemini alone and still shortens the dwell of the whole round, since the
    // dwell is shared by the pending agents.
    if (c.done_marker) poll->pending.at("Gemini")->done_marker_first_at = poll->now();
    clock.clear_sleeps();
    on_loop(poll->_leg_dwell());
    double total = 0;
    for (double s : clock.sleep_seconds()) {
      // The dwell is slept in slices of 5 s or less so that a stop, pause, skip or retry is
      // noticed soon. A setting of 12 therefore takes three sleeps or more that add up to 12.
      EXPECT_LE(s, 5.0);
      total += s;
    }
    EXPECT_DOUBLE_EQ(total, c.total);
  }
}

TEST_F(RoundRobinSteps, WhatEndsADwell) {
  struct Case {
    const char* name;
    // The skip and the retry name agents that are not pending in this poll. The dwell ends for
    // them too: it looks at whether a request exists, not at whom it is for.
    std::function<void()> request;
  } cases[] = {
      {"a skip", [] { control::_controls.skipped_agents.add("gemini"); }},
      {"a hard retry", [] { control::_controls.retry_agents_hard.insert("claude"); }},
      {"a stop", [] { control::_controls.request_stop(); }},
      {"a pause", [] { control::_controls.request_pause("x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    auto poll = poll_with({"ChatGPT"});
    clock.clear_sleeps();
    // The hook sees the current sleep already in the list. The sums go 5, 10, 15, 20, so the
    // request arrives with the fourth sleep, and the dwell must stop there and not go on to 60 s.
    clock.on_sleep = [&](auto, auto) -> std::optional<std::string> {
      double slept = 0;
      for (double s : clock.sleep_seconds()) slept += s;
      if (slept >= 20.0) c.request();  // 20 s into the minute
      return std::nullopt;
    };
    on_loop(poll->_leg_dwell());
    // The hook holds references to this loop's case and would repeat its request on later sleeps,
    // so it is taken off before the next case starts.
    clock.on_sleep = nullptr;
    EXPECT_EQ(clock.sleep_seconds(), (std::vector<double>{5, 5, 5, 5}));
  }
}

// A retry for an agent the poll has no leg for is dropped by the hard-retry step, and the
// dwell runs its whole minute again.
TEST_F(RoundRobinSteps, ARetryNobodyConsumesIsDropped) {
  auto poll = poll_with({"ChatGPT", "Gemini"});
  control::_controls.request_retry_agent_hard("bard");
  ASSERT_TRUE(control::_controls.retry_agents_hard.count("bard"));
  std::string out = captured([&] { on_loop(poll->hard_retries()); });
  // The entry has to be removed and not just ignored. A hard retry left in the set ends a dwell
  // early, as the test before this one shows, so a name no leg picks up would keep cutting dwells
  // short.
  EXPECT_TRUE(control::_controls.retry_agents_hard.empty());
  EXPECT_THAT(log_tails(out), Contains("[WARN] [phase2] Dropped a retry for an unknown agent: bard"));
  clock.clear_sleeps();
  on_loop(poll->_leg_dwell());
  double total = 0;
  for (double s : clock.sleep_seconds()) total += s;
  EXPECT_DOUBLE_EQ(total, 60);
}

// --- the deadline sweep ----------------------------------------------------------------------------

TEST_F(RoundRobinSteps, DueDeadlines) {
  // One card is armed for Gemini in each case, and the sweep fires when the deadline has been
  // reached: offset 0 fires and 1 ms in the future does not. The other cases are overdue by a
  // second and must still be held back by the state that before sets.
  struct Case {
    const char* name;
    long long offset_ms;  // deadline minus now
    std::function<void(RoundRobinPoll&)> before;
    bool fires;
  } cases[] = {
      {"due now", 0, nullptr, true},
      {"a millisecond early", 1, nullptr, false},
      {"long overdue", -3600000, nullptr, true},
      {"under a stop", -1000, [](RoundRobinPoll&) { control::_controls.request_stop(); }, false},
      {"under a pause", -1000, [](RoundRobinPoll&) { control::_controls.request_pause(); }, false},
      {"auto-skip off", -1000, [](RoundRobinPoll&) { control::_runtime.auto_skip_stuck = false; }, false},
      {"a parked agent", -1000,
       [](RoundRobinPoll& p) {
         p.pending.at("Gemini")->awaiting_decision = Record{{"kind", "agent_error"}, {"key", "gemini"}};
       },
       false},
      {"an agent gone from pending", -1000, [](RoundRobinPoll& p) { p.pending.erase("Gemini"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stop, pause and the auto-skip switch outlive a poll, so they are put back for each case.
    // Without this the case after the stop would be held back for the wrong reason.
    control::_controls.reset();
    control::_runtime.auto_skip_stuck = true;
    control::test::reset_cards();
    script->extracted.clear();
    // An age of 600 s is what gives elapsed 10m in the log line and elapsed_sec 600 in the record
    // checked below.
    auto poll = poll_with({"ChatGPT", "Gemini"}, 600);
    control::FailAgentArgs card;
    card.auto_skip_deadline = core::epoch_now_ms() + c.offset_ms;
    control::fail_agent("gemini", "Gemini seems stuck", card);
    ASSERT_EQ(control::_pending_decisions.size(), 1u);
    // Runs once the poll and the armed card both exist, because two of the cases change the
    // pending agent itself: one parks it and one erases it.
    if (c.before) c.before(*poll);
    std::string out = captured([&] { on_loop(poll->_fire_due_autoskips()); });
    if (!c.fires) {
      // A sweep that is held back leaves the card armed, so the deadline can still fire later.
      // This also goes for the agent that is no longer pending: the sweep does not clean up its
      // card.
      EXPECT_EQ(control::_pending_decisions.size(), 1u);
      EXPECT_TRUE(script->extracted.empty());
      EXPECT_FALSE(poll->results.contains("Gemini"));
      continue;
    }
    EXPECT_THAT(log_tails(out),
                Contains("[WARN] [Gemini] Auto-skip \u2014 the [Retry][Skip] card sat unanswered past its deadline "
                         "(elapsed 10m). Salvaging partial output, closing tab, continuing other agents."));
    EXPECT_EQ(script->extracted, std::vector<std::string>{"Gemini"});
    EXPECT_FALSE(poll->pending.contains("Gemini"));
    // Only the agent with the due card is removed. ChatGPT, pending in the same poll, has to be
    // polled on.
    EXPECT_TRUE(poll->pending.contains("ChatGPT"));
    EXPECT_TRUE(control::_pending_decisions.empty());
    const Record& r = poll->results.at("Gemini").record;
    // The whole record is compared, so a field added to the skip record has to be added here as
    // well. The page is null because the record of a skipped agent holds no tab.
    EXPECT_EQ(r, (Record{{"status", "auto_skipped"},
                         {"text", "partial report"},
                         {"url", "https://example.test/Gemini"},
                         {"page", nullptr},
                         {"elapsed_sec", 600}}));
    auto skipped = testkit::recent_events_of("agent_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["data"]["reason"], "auto_skip_stuck_no_response");
    EXPECT_THAT(skipped[0]["data"]["detail"].get<std::string>(), HasSubstr("Gemini stayed frozen with no response"));
  }
}

TEST_F(RoundRobinSteps, TheSweepsEdges) {
  // Another class of card is only reported, on every sweep.
  auto poll = poll_with({"Claude"}, 60);
  // Both entries have a deadline that passed long ago, so the class is the one thing that keeps
  // them from firing. d-1 names its class; d-2 has no recoverability field and is reported as
  // None.
  control::_pending_decisions["d-1"] =
      Record{{"phase", 2}, {"agent", "claude"}, {"deadline", 1}, {"recoverability", "blocker"}};
  control::_pending_decisions["d-2"] = Record{{"phase", 2}, {"agent", "claude"}, {"deadline", 1}};
  std::string out = captured([&] {
    on_loop(poll->_fire_due_autoskips());
    on_loop(poll->_fire_due_autoskips());
  });
  EXPECT_EQ(lines_with(out, "registry firer saw a 'blocker' armed entry").size(), 2u);
  EXPECT_EQ(lines_with(out, "[WARN] [Claude] registry firer saw a None armed entry \u2014 skipping (only the "
                            "recoverable stuck card fires here; other classes fire loop-locally)")
                .size(),
            2u);
  EXPECT_TRUE(poll->pending.contains("Claude"));
  // Clears the two hand-made entries so that the parts below work with the card they raise
  // themselves.
  control::_disarm_registry("__all__");

  // The user acts while the partial text is read: the sweep leaves the agent alone.
  control::FailAgentArgs card;
  card.auto_skip_deadline = core::epoch_now_ms();
  control::fail_agent("claude", "Claude seems stuck", card);
  // Takes the card away while the sweep is waiting for the text. The sweep must therefore look at
  // the registry again after the extraction; going by its first look, it would skip an agent whose
  // card had just been answered.
  script->during_extract = [] { control::_disarm_registry("claude"); };
  out = captured([&] { on_loop(poll->_fire_due_autoskips()); });
  script->during_extract = nullptr;
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Claude] Auto-skip aborted \u2014 card resolved during salvage (user "
                                       "acted / agent recovered mid-extract)"));
  EXPECT_TRUE(poll->pending.contains("Claude"));
  EXPECT_FALSE(poll->results.contains("Claude"));

  // A walled tab is not touched; a failing extractor costs only the text.
  struct Case {
    const char* name;
    bool walled, throws;
    const char* line;
  } cases[] = {
      {"walled", true, false,
       "[WARN] [Claude] Auto-skip \u2014 verification-walled tab, skipping partial extraction (hands-off)"},
      {"extractor raises", false, true, "[WARN] [Claude] Auto-skip salvage extract failed: extractor broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a poll of its own, since firing removes Claude from pending. The card
    // arguments from above are used again: their deadline is already due and stays so.
    auto p = poll_with({"Claude"}, 60);
    control::_controls.hv_blocked.clear();
    if (c.walled) control::_controls.hv_blocked["claude"] = "Cloudflare";
    script->extract_throws = c.throws;
    script->extracted.clear();
    control::fail_agent("claude", "Claude seems stuck", card);
    out = captured([&] { on_loop(p->_fire_due_autoskips()); });
    EXPECT_THAT(log_tails(out), Contains(c.line));
    // Shows which way the text was lost. The walled tab is not read at all, while the raising
    // extractor was called and noted its label first. In both cases the skip goes through with
    // empty text.
    EXPECT_EQ(script->extracted.empty(), c.walled);
    EXPECT_EQ(status_of(*p, "Claude"), "auto_skipped");
    EXPECT_EQ(core::text_at(p->results.at("Claude").record, "text"), "");
  }
  script->extract_throws = false;
}

TEST_F(RoundRobinSteps, TheStuckCardsDeadline) {
  // The window is in seconds. Zero and negative windows mean that the card gets no deadline, the
  // same as switching auto-skip off, so such a card waits for the user.
  struct Case {
    bool on;
    const char* window;
    bool armed;
  } cases[] = {{true, "1800", true}, {true, "0", false}, {true, "-5", false}, {false, "1800", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + (c.on ? " on" : " off"));
    testkit::ScopedEnv env("VX_AUTO_SKIP_UNACTED_SEC", c.window);
    control::_runtime.auto_skip_stuck = c.on;
    auto poll = poll_with({});
    auto d = poll->stuck_card_deadline_ms();
    ASSERT_EQ(d.has_value(), c.armed);
    if (d) {
      // The window of 1800 s becomes 1800000 ms, because card deadlines are kept in epoch
      // milliseconds.
      EXPECT_EQ(*d, core::epoch_now_ms() + 1800000);
    }
  }
}

// --- the hard caps ---------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, HardCaps) {
  // The cap is 5400 s and is reached at exactly that age. The two caps differ on the switch: with
  // auto-skip off a live agent may run on at 9000 s, while a parked one is still ended at the cap.
  // A walled tab is ended as well, but its page is not read.
  struct Case {
    const char* name;
    bool parked, auto_skip, walled;
    double age;
    bool fires;
  } cases[] = {
      {"live, at the cap", false, true, false, 5400, true},
      {"live, just below", false, true, false, 5399.999, false},
      {"live, auto-skip off", false, false, false, 9000, false},
      {"parked, at the cap", true, true, false, 5400, true},
      {"parked, auto-skip off", true, false, false, 5400, true},
      {"parked, just below", true, true, false, 5399.5, false},
      {"live, walled", false, true, true, 6000, true},
      {"parked, walled", true, true, true, 6000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::test::reset_cards();
    control::_runtime.auto_skip_stuck = c.auto_skip;
    if (c.walled) control::_controls.hv_blocked["chatgpt"] = "Cloudflare";
    script->extracted.clear();
    auto poll = poll_with({"ChatGPT"}, c.age);
    LegState leg = leg_of(*poll, "ChatGPT");
    if (c.parked) {
      // A non-null awaiting_decision is what makes the agent parked. Parking and the armed card
      // are separate state, so the case sets up both, and the cap has to clear both.
      leg.p->awaiting_decision = Record{{"kind", "agent_error"}, {"key", "chatgpt"}, {"since", 0}, {"timeout", 0}};
      control::FailAgentArgs card;
      // The deadline lies 100 s ahead, so the card itself is not due. If the agent is skipped, it
      // is the age cap that did it.
      card.auto_skip_deadline = core::epoch_now_ms() + 100000;
      control::fail_agent("chatgpt", "x", card);
    }
    LegStep step = LegStep::go_on;
    std::string out = captured([&] {
      // Each cap is called directly, so these cases do not show which of the two a full leg would
      // choose.
      step = on_loop(c.parked ? poll->parked_hard_cap(leg) : poll->live_hard_cap(leg));
    });
    if (!c.fires) {
      EXPECT_EQ(step, LegStep::go_on);
      EXPECT_TRUE(poll->pending.contains("ChatGPT"));
      EXPECT_TRUE(testkit::recent_events_of("agent_skipped").empty());
      continue;
    }
    EXPECT_EQ(step, LegStep::end_leg);
    EXPECT_FALSE(poll->pending.contains("ChatGPT"));
    EXPECT_EQ(script->extracted.empty(), c.walled);
    const Record& r = poll->results.at("ChatGPT").record;
    EXPECT_EQ(core::text_at(r, "status"), "auto_skipped");
    EXPECT_EQ(core::text_at(r, "text"), c.walled ? "" : "partial report");
    // The seconds are cut to a whole number.
    EXPECT_EQ(r["elapsed_sec"], static_cast<long long>(c.age));
    auto skipped = testkit::recent_events_of("agent_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["data"]["reason"], "auto_skip_hard_cap");
    const std::string notice = skipped[0]["data"]["detail"];
    if (c.parked) {
      // The agent is gone from pending by now; the leg's own shared pointer is what keeps this
      // object readable.
      EXPECT_EQ(leg.p->awaiting_decision, nullptr);
      EXPECT_TRUE(control::_pending_decisions.empty());
      EXPECT_THAT(notice, HasSubstr("ChatGPT sat on an unanswered alert past the time limit"));
      EXPECT_THAT(log_tails(out), Contains("[WARN] [ChatGPT] Parked agent hit the 5400s hard cap \u2014 "
                                           "auto-skipping (the card went unanswered too long)"));
      EXPECT_TRUE(lines_with(out, "hands-off").empty());  // the parked cap says nothing of the wall
    } else {
      EXPECT_THAT(notice, HasSubstr("ChatGPT ran past the 90-min limit"));
      // The limit in the notice is 5400 / 60 = 90 minutes, and the elapsed part is worked out from
      // the age: 5400 s gives 90m and 6000 s gives 100m.
      EXPECT_THAT(out, HasSubstr("[ChatGPT] Auto-skip \u2014 ran past the 90-min limit (elapsed " +
                                 std::to_string(static_cast<long long>(c.age) / 60) + "m)."));
    }
  }
}

// --- the exit sweep --------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, TheExitSweep) {
  // The sweep acts on agents that ended without text. failed_setup and not_verified are enough by
  // themselves, while agent_error needs a persisted errored mark as well. Text in the result, a
  // partial or done status, a persisted complete or skipped, or the switch being off leaves the
  // agent as it is.
  struct Case {
    const char* name;
    std::optional<Record> result;
    const char* persisted;  // "" none
    bool auto_skip;
    const char* reason;  // null: left alone
  } cases[] = {
      {"failed set-up, nothing persisted", Record{{"status", "failed_setup"}, {"text", ""}}, "", true,
       "auto_skip_setup_failed"},
      {"never had a tab", Record{{"status", "not_verified"}, {"text", ""}}, "", true, "auto_skip_setup_failed"},
      {"error card unanswered", Record{{"status", "agent_error"}, {"text", ""}, {"elapsed_sec", 42.7}}, "errored",
       true, "auto_skip_agent_error"},
      {"retry gave up", Record{{"status", "HARD_RETRY_FAILED"}}, "errored", true, "auto_skip_hard_retry_exhausted"},
      {"no result, errored", std::nullopt, "errored", true, "auto_skip_setup_failed"},
      {"agent_error, not persisted", Record{{"status", "agent_error"}, {"text", ""}}, "", true, nullptr},
      {"already complete", Record{{"status", "failed_setup"}}, "complete", true, nullptr},
      {"already skipped", Record{{"status", "failed_setup"}}, "skipped", true, nullptr},
      {"has text", Record{{"status", "agent_error"}, {"text", "some"}}, "errored", true, nullptr},
      {"partial", Record{{"status", "partial"}, {"text", ""}}, "errored", true, nullptr},
      {"done", Record{{"status", "done"}, {"text", ""}}, "errored", true, nullptr},
      {"auto-skip off", Record{{"status", "failed_setup"}}, "", false, nullptr},
  };
  // Persisted marks are kept per run, so the run identity here and the id passed to
  // remember_agent_status below must be the same. It is cleared at the end of the test.
  cloud::set_run_identity("u-1", "rid-exit-sweep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one run id and one agent, so a mark left by an earlier case would be read as
    // this one's persisted status.
    cloud::detail::clear_status_memos();
    cloud::detail::clear_recent_events();
    control::_runtime.auto_skip_stuck = c.auto_skip;
    if (*c.persisted) cloud::detail::remember_agent_status("rid-exit-sweep", "gemini", c.persisted);
    RoundRobinPoll poll({}, nullptr, nullptr, 90, 120, false);
    poll.setup();
    // Added after setup() so that the result is the one the table gives, or none at all. Passed to
    // the constructor, an agent without a page would be given a not_verified record.
    poll.agents.set("Gemini", P2Agent{nullptr, "https://gemini.google.com/app/1", true, {}, {}, {}});
    if (c.result) poll.results.set("Gemini", AgentResult{*c.result, nullptr});
    std::string out = captured([&] { on_loop(poll._finalize_unresolved_autoskips()); });
    auto skipped = testkit::recent_events_of("agent_skipped");
    if (!c.reason) {
      EXPECT_TRUE(skipped.empty());
      continue;
    }
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["data"]["reason"], c.reason);
    EXPECT_EQ(skipped[0]["data"]["partial_chars"], 0);
    const Record& r = poll.results.at("Gemini").record;
    EXPECT_EQ(core::text_at(r, "status"), "auto_skipped");
    // The results in the table carry no url, so the sweep must have taken it from the agent.
    EXPECT_EQ(core::text_at(r, "url"), "https://gemini.google.com/app/1");
    EXPECT_EQ(lines_with(out, "greying the tile + closing the tab so it matches a normal skip").size(), 1u);
  }
  // The log line names the status and the persisted mark, "?" for none.
  cloud::detail::clear_status_memos();
  // The last case of the table switched auto-skip off, which would keep the sweep from acting
  // here.
  control::_runtime.auto_skip_stuck = true;
  RoundRobinPoll poll({}, nullptr, nullptr, 90, 120, false);
  poll.setup();
  poll.agents.set("Claude", P2Agent{});
  poll.results.set("Claude", AgentResult{Record{{"status", "failed_setup"}, {"elapsed_sec", 42.7}}, nullptr});
  std::string out = captured([&] { on_loop(poll._finalize_unresolved_autoskips()); });
  EXPECT_THAT(log_tails(out),
              Contains("[WARN] [Claude] Auto-skip finalize \u2014 couldn't start and its Retry/Skip alert went "
                       "unanswered; greying the tile + closing the tab so it matches a normal skip (bug 2.5). "
                       "[status=failed_setup persisted=?]"));
  // 42.7 is cut to 42, not rounded to 43.
  EXPECT_EQ(poll.results.at("Claude").record["elapsed_sec"], 42);
  cloud::clear_run_identity();
}

// --- the session check and the scrape --------------------------------------------------------------

TEST_F(RoundRobinSteps, TheSessionCheckAsksOncePerTwoMinutes) {
  // The interval must be exceeded, not just met: 120.0 s after the last check the step does not
  // ask, at 120.1 s it does.
  struct Case {
    double since_last;
    bool asks;
  } cases[] = {{120.0, false}, {120.1, true}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_last);
    script->expiry_calls = 0;
    auto poll = poll_with({"ChatGPT"});
    LegState leg = leg_of(*poll, "ChatGPT");
    const double before = poll->now() - c.since_last;
    leg.p->last_auth_check = before;
    EXPECT_EQ(on_loop(poll->session_check(leg)), LegStep::go_on);
    EXPECT_EQ(script->expiry_calls, c.asks ? 1u : 0u);
    // The time of the check moves only when the probe was asked. Moving it on each leg would push
    // the next check away for as long as legs come faster than the interval.
    EXPECT_EQ(leg.p->last_auth_check, c.asks ? poll->now() : before);
  }
}

TEST_F(RoundRobinSteps, ASignOutNeedsTwoLooksInARow) {
  // Only positives that follow each other count. For positive, negative, positive the hits go 1,
  // 0, 1 and no card is raised; two in a row raise the card and set the count back to 0, so a
  // later sign-out needs two fresh looks.
  struct Case {
    const char* name;
    std::vector<bool> answers;
    size_t cards;
    long long hits_after;
  } cases[] = {
      {"positive then negative", {true, false}, 0, 0},
      {"two positives", {true, true}, 1, 0},
      {"positive, negative, positive", {true, false, true}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::detail::clear_recent_events();
    script->expiry.clear();
    for (bool a : c.answers) script->expiry.push_back({a, a ? "redirect_to_login_url" : ""});
    script->expiry_calls = 0;
    script->scraped.clear();
    auto poll = poll_with({"Claude"});
    std::string out;
    LegStep last = LegStep::go_on;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      out += captured([&] { last = on_loop(poll->guarded_leg("Claude")); });
      // One second over the two-minute interval, so each leg of the case does ask the probe. With
      // a shorter wait the second answer would not be used.
      on_loop(core::wait_clock().sleep(121s));
    }
    auto cards = testkit::recent_events_of("pipeline_error");
    ASSERT_EQ(cards.size(), c.cards);
    PendingAgent& p = *poll->pending.at("Claude");
    EXPECT_EQ(p.session_expiry_hits, c.hits_after);
    // A first positive gives this warning. In the two-positives case the second one gives the
    // confirmed line instead, so one warning is expected; in the other cases there is one for each
    // positive.
    EXPECT_EQ(lines_with(out, "[WARN] [Claude] Possible session expiry (redirect_to_login_url) \u2014 waiting for "
                              "2nd confirmation before alerting")
                  .size(),
              c.cards ? 1u : static_cast<size_t>(std::count(c.answers.begin(), c.answers.end(), true)));
    if (!c.cards) {
      EXPECT_FALSE(p.parked());
      // An unconfirmed sign-out does not hold up the leg: the scrape still runs each time.
      EXPECT_EQ(script->scraped.size(), c.answers.size());
      continue;
    }
    EXPECT_EQ(last, LegStep::end_leg);
    EXPECT_EQ(script->scraped.size(), 1u);  // the confirming leg scrapes nothing
    EXPECT_THAT(log_tails(out), Contains("[WARN] [Claude] Session expired mid-run (redirect_to_login_url) \u2014 "
                                         "confirmed by 2 consecutive checks"));
    EXPECT_EQ(cards[0]["data"]["error"], "Claude signed out");
    EXPECT_EQ(cards[0]["data"]["details"],
              "Claude got logged out mid-run. Sign back in using the open browser, then Retry \u2014 or Skip it.");
    ASSERT_TRUE(p.parked());
    EXPECT_EQ(p.awaiting_decision["kind"], "session_expiry");
    EXPECT_EQ(p.awaiting_decision["key"], "claude");
    EXPECT_EQ(p.awaiting_decision["timeout"], 1800.0);
    // The card dates from the second leg, and the loop slept another 121 s after it, so that wait
    // is taken off the current time.
    EXPECT_DOUBLE_EQ(p.awaiting_decision["since"].get<double>(), poll->now() - 121);
  }
}

TEST_F(RoundRobinSteps, TheProgressScrape) {
  // scrape_ok tells whether the scraper ran to its end, not whether it found something. A null
  // answer becomes an empty object and is still ok, and so is a record that reports scrape_error;
  // a missing or raising scraper is not.
  struct Case {
    const char* name;
    bool has_scraper;
    Record answer;
    bool throws;
    Record progress;
    bool ok;
    const char* line;  // null: no line
  } cases[] = {
      {"no scraper", false, Record::object(), false, Record::object(), false, nullptr},
      {"a snapshot", true, Record{{"status", "generating"}, {"sources", 4}}, false,
       Record{{"status", "generating"}, {"sources", 4}}, true, nullptr},
      {"an empty answer", true, nullptr, false, Record::object(), true, nullptr},
      {"the scraper's own failure record", true, Record{{"status", "scrape_error"}}, false,
       Record{{"status", "scrape_error"}}, true, nullptr},
      {"a raising scraper", true, Record::object(), true, Record::object(), false,
       "[WARN] [Gemini] DOM scrape failed: page went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->snapshot = c.answer;
    script->scrape_throws = c.throws;
    auto poll = poll_with({"Gemini"});
    if (!c.has_scraper) poll->fns.scrape_fns.erase("Gemini");
    LegState leg = leg_of(*poll, "Gemini");
    // Seeded with old data and a true flag, so the cases show that the step overwrites both, even
    // when there is no scraper to call or it raises. Otherwise one leg's snapshot could be
    // reported as the next one's.
    leg.progress = Record{{"stale", true}};
    leg.scrape_ok = true;
    std::string out = captured([&] { on_loop(poll->progress_scrape(leg)); });
    EXPECT_EQ(leg.progress, c.progress);
    EXPECT_EQ(leg.scrape_ok, c.ok);
    if (c.line) {
      EXPECT_THAT(log_tails(out), ElementsAre(c.line));
    } else {
      EXPECT_EQ(out, "");
    }
  }
  script->scrape_throws = false;
}

// --- the leg's guard -------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, OneAgentsErrorEndsOnlyItsLeg) {
  auto poll = poll_with({"ChatGPT", "Gemini", "Claude"});
  // The probe raises for the first leg only.
  script->expiry_throws = true;
  auto s = script;
  poll->fns.detect_session_expiry = [s](cdp::PagePtr, std::string, std::string label) {
    // The throw is decided by label at each call, so the order of the legs does not matter. The
    // first leg fails and the two after it get a normal answer.
    s->expiry_throws = label == "ChatGPT";
    return scripted_expiry(s);
  };
  std::string out = captured([&] { on_loop(poll->legs({"ChatGPT", "Gemini", "Claude"})); });
  EXPECT_THAT(log_tails(out),
              Contains("[WARN] [ChatGPT] Leg failed: probe broke \u2014 polling the other agents on"));
  EXPECT_EQ(script->scraped, (std::vector<std::string>{"Gemini", "Claude"}));
  // The failing agent stays pending too: an error ends its leg, not its place in the poll.
  EXPECT_EQ(poll->pending.size(), 3u);
}


// --- resume configuration --------------------------------------------------------------------------

TEST_F(RoundRobinSteps, TheResumesConfiguration) {
  const auto dir = home() / "cfg";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << text;
  };
  // The updates replace top-level keys whole. In the second case the file's agents hold chatgpt
  // and gemini, and the result holds claude alone, while topic survives because no update names
  // it. A file that is no JSON object counts as no file.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    Record updates;
    Record want;
  } cases[] = {
      {"no file", std::nullopt, Record{{"autoSkipStuck", false}}, Record{{"autoSkipStuck", false}}},
      {"updates over the file", R"({"topic":"t","agents":{"chatgpt":true,"gemini":true}})",
       Record{{"agents", {{"claude", false}}}},
       Record{{"topic", "t"}, {"agents", {{"claude", false}}}}},
      {"a list file is ignored", "[1,2]", Record{{"x", 1}}, Record{{"x", 1}}},
      {"a broken file is ignored", "{not json", Record::object(), Record::object()},
      {"the file alone", R"({"agents":{"gemini":false}})", Record::object(), Record{{"agents", {{"gemini", false}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each case, so that a case without a file does not read the one written before
    // it.
    std::filesystem::remove(dir / "config.json");
    if (c.file) write(*c.file);
    EXPECT_EQ(_resume_config(c.updates, dir / "config.json"), c.want);
  }
  // With an empty path there is no file to read and the updates come back as they are.
  EXPECT_EQ(_resume_config(Record{{"a", 1}}, {}), (Record{{"a", 1}}));

  // An agent the configuration does not mention is on. One that is mentioned goes by truthiness,
  // so 0 and null switch it off just as false does.
  struct On {
    Record agents;
    const char* key;
    bool on;
  } ons[] = {
      {Record{{"claude", false}}, "claude", false}, {Record{{"claude", false}}, "chatgpt", true},
      {Record{{"gemini", 0}}, "gemini", false},     {Record{{"gemini", ""}}, "gemini", false},
      {Record{{"gemini", nullptr}}, "gemini", false}, {Record{{"gemini", true}}, "gemini", true},
      {Record::object(), "gemini", true},
  };
  for (const auto& o : ons) {
    SCOPED_TRACE(o.agents.dump() + " " + o.key);
    EXPECT_EQ(_agent_switched_on(o.agents, o.key), o.on);
  }
}

// --- progress events -------------------------------------------------------------------------------

class RoundRobinProgress : public RoundRobinSteps {
 protected:
  void SetUp() override {
    RoundRobinSteps::SetUp();
    // The last key sent for each agent is kept in a global. Left over from another test, it could
    // make the first publish look unchanged, and no event would be sent.
    core::_last_progress = Record::object();
    poll = poll_with({"Gemini"});
  }
  // Fills in what the earlier steps of a leg would have left, so publish_progress can be called by
  // itself. elapsed_sec is set by hand and need not match the clock; a test of something that
  // follows the clock has to move it as well.
  LegState leg_at(long long elapsed_sec, Record snap = Record{{"sources", 2}}) {
    LegState l = leg_of(*poll, "Gemini");
    l.progress = std::move(snap);
    l.scrape_ok = true;
    l._status_val = "generating";
    l._progress_val = "Researching";
    l.elapsed_sec = elapsed_sec;
    return l;
  }
  size_t events() const { return testkit::recent_events_of("agent_progress").size(); }
  std::unique_ptr<RoundRobinPoll> poll;
};

TEST_F(RoundRobinProgress, WhatChangesTheKey) {
  const std::string long_label(120, 'x');
  // The first leg is published at 0 s and the second at 20 s, which falls in the same time bucket,
  // so an unchanged second leg sends nothing. At 30 s a new bucket starts and the same state is
  // sent again.
  struct Case {
    const char* name;
    std::function<void(LegState&)> second;  // the second leg's change
    bool emits;
  } cases[] = {
      {"nothing, same bucket", [](LegState&) {}, false},
      {"a bucket boundary", [](LegState& l) { l.elapsed_sec = 30; }, true},
      {"the 80th character", [&](LegState& l) { l._progress_val = long_label.substr(0, 79) + "y"; }, true},
      {"the 81st character", [&](LegState& l) { l._progress_val = long_label.substr(0, 80) + "y"; }, false},
      {"section content only", [](LegState& l) { l.progress["sections"] = Record::array({"B"}); }, false},
      {"urls, model, preview, narration",
       [](LegState& l) {
         l.progress["source_urls"] = Record::array({"https://a.test"});
         l.progress["model"] = "m";
         l._obs_preview = "tail";
         l._vision_narration_p2 = "reading";
       },
       false},
      {"sources", [](LegState& l) { l.progress["sources"] = 3; }, true},
      {"text length", [](LegState& l) { l._partial_text_len = 10; }, true},
      {"a step more", [](LegState& l) { l.progress["steps"] = Record::array({"s1", "s2"}); }, true},
      {"a tool use", [](LegState& l) { l.progress["tool_uses"] = Record::array({"t"}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its first leg to be sent, so the stored key is dropped before it.
    core::_last_progress = Record::object();
    cloud::detail::clear_recent_events();
    Record base{{"sources", 2}, {"sections", Record::array({"A"})}, {"steps", Record::array({"s1"})}};
    LegState one = leg_at(0, base);
    one._progress_val = long_label;
    poll->publish_progress(one);
    LegState two = leg_at(20, base);
    two._progress_val = long_label;
    c.second(two);
    poll->publish_progress(two);
    EXPECT_EQ(events(), c.emits ? 2u : 1u);
  }
}

TEST_F(RoundRobinProgress, TheEventsFields) {
  LegState l = leg_at(95, Record{{"sources", 4},
                                 {"progress", std::string(250, 'p')},
                                 {"searches", 7},
                                 {"panel_open", true},
                                 {"artifact_count", 2},
                                 {"source_urls", Record::array({"https://a.test"})}});
  l._p2_stage = "researching";
  l._partial_text_len = 1234;
  poll->publish_progress(l);
  auto ev = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(ev.size(), 1u);
  // The snapshot gives no website count or focus of its own. The searches value of 7 is used for
  // websitesCount too, and the 250-character progress text, cut to 200, becomes currentFocus.
  const Record& d = ev[0]["data"];
  // The names are compared as an ordered list, so adding, dropping or moving a field of the event
  // breaks this test.
  EXPECT_EQ(testkit::keys_of(d),
            (std::vector<std::string>{"status", "progress", "stage", "sources", "sourceUrls", "sourceItems",
                                      "sections", "partialTextLen", "partialTextPreview", "model", "thinking",
                                      "steps", "plan", "toolUses", "title", "visionNarration", "phaseSignal",
                                      "panelOpen", "observedSources", "searches", "sectionsDone", "sectionsTotal",
                                      "currentFocus", "websitesCount", "artifactCount", "elapsedSec",
                                      "expectedMinutes", "scrapeOk"}));
  EXPECT_EQ(ev[0]["agent"], "gemini");
  EXPECT_EQ(d["searches"], 7);
  EXPECT_EQ(d["websitesCount"], 7);
  EXPECT_EQ(d["currentFocus"], std::string(200, 'p'));
  EXPECT_EQ(d["elapsedSec"], 95);
  // A history point keeps numbers only, with the time in milliseconds: 95 s becomes 95000. Counts
  // the snapshot lacks are stored as 0.
  const Record& point = control::_runtime.agent_progress_history["gemini"][0];
  EXPECT_EQ(point, (Record{{"t", 95000}, {"sources", 4}, {"chars", 1234}, {"sections", 0}, {"searches", 7},
                           {"sectionsDone", 0}, {"sectionsTotal", 0}}));
  EXPECT_EQ(control::_runtime.agent_progress_snapshots["gemini"]["current_focus"], std::string(200, 'p'));

  // No stage field when the stage is empty; a failed scrape still reports.
  cloud::detail::clear_recent_events();
  // leg_at sets no stage, and the status is cleared here, so the event has to fall back to
  // generating by itself.
  LegState failed = leg_at(200, Record::object());
  failed.scrape_ok = false;
  failed._status_val.clear();
  poll->publish_progress(failed);
  ev = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0]["data"].contains("stage"));
  EXPECT_EQ(ev[0]["data"]["status"], "generating");
  EXPECT_EQ(ev[0]["data"]["scrapeOk"], false);
}

TEST_F(RoundRobinProgress, HistoryKeepsTheLast240Points) {
  for (long long i = 0; i < 241; ++i) {
    // The legs are 30 s apart, so each falls in a new bucket and adds a point. The 241st pushes
    // out the one at 0 s, which leaves 30 s, or 30000 ms, as the oldest.
    LegState l = leg_at(i * 30);
    poll->publish_progress(l);
  }
  const Record& points = control::_runtime.agent_progress_history["gemini"];
  ASSERT_EQ(points.size(), 240u);
  EXPECT_EQ(points[0]["t"], 30000);
}

TEST_F(RoundRobinProgress, HeartbeatsOnceAMinute) {
  // Legs 45 s apart from the start: none before 60 s, then every second leg.
  std::vector<bool> sent;
  for (int i = 1; i <= 6; ++i) {
    on_loop(core::wait_clock().sleep(45s));
    const size_t before = testkit::recent_events_of("heartbeat").size();
    LegState l = leg_at(i * 45);
    poll->publish_progress(l);
    sent.push_back(testkit::recent_events_of("heartbeat").size() > before);
  }
  // Counted in seconds from the start: 45 is too soon, 90 sends and restarts the minute, 135 is 45
  // after that and too soon, 180 sends, and so on.
  EXPECT_EQ(sent, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST_F(RoundRobinProgress, WithoutARunTheKeyIsStillStored) {
  // With no run there is nowhere to send events, yet the key is stored as if one had gone out. A
  // run that starts later therefore hears of this state only when something in the key changes.
  core::clear_tracks();
  LegState l = leg_at(0);
  poll->publish_progress(l);
  EXPECT_TRUE(testkit::recent_events().empty());
  EXPECT_EQ(core::_last_progress["p2:gemini"], _p2_progress_key(l));
  poll->publish_progress(l);
  core::init_tracks("run_20260101_120000");
  poll->publish_progress(l);  // the same state is not offered again
  EXPECT_TRUE(testkit::recent_events_of("agent_progress").empty());
}


// --- spotlight and the Gemini start watch ----------------------------------------------------------

struct Watch {
  // How often each page function was called. Several tests check that a step does not touch the
  // page at all, which only these counts can show.
  size_t spotlights = 0, verifies = 0, started_reads = 0, present_reads = 0, clicks = 0, attached = 0;
  bool verify_answer = false, verify_throws = false, started = false, present = false;
};
asio::awaitable<void> watch_spot(std::shared_ptr<Watch> w) {
  ++w->spotlights;
  co_return;
}
asio::awaitable<bool> watch_verify(std::shared_ptr<Watch> w) {
  // Counted before the throw, so a raising check is included: the raise, the no and the yes of the
  // re-check test make 3.
  ++w->verifies;
  if (w->verify_throws) throw std::runtime_error("page gone");
  co_return w->verify_answer;
}
// One function stands in for four neighbours. which picks the counter and the answer: 0 and 1
// return the scripted started and present flags, while 2, the click, and 3, the observer, report
// success.
asio::awaitable<bool> watch_read(std::shared_ptr<Watch> w, int which) {
  if (which == 0) ++w->started_reads;
  if (which == 1) ++w->present_reads;
  if (which == 2) ++w->clicks;
  if (which == 3) ++w->attached;
  co_return which == 0 ? w->started : which == 1 ? w->present : true;
}

class RoundRobinWatch : public RoundRobinSteps {
 protected:
  void SetUp() override {
    RoundRobinSteps::SetUp();
    watch = std::make_shared<Watch>();
    poll = poll_with({"ChatGPT", "Gemini"});
    auto w = watch;
    // These go into this poll's own table, on top of the scripted one, and end with the poll. The
    // local copy w is captured, so the functions share ownership of the counters and do not depend
    // on the fixture object.
    poll->fns.spotlight_latest_response = [w](cdp::PagePtr, std::string) { return watch_spot(w); };
    poll->fns.verify_fns["Gemini"] = [w](cdp::PagePtr) { return watch_verify(w); };
    poll->fns.gemini_research_started = [w](cdp::PagePtr) { return watch_read(w, 0); };
    poll->fns.gemini_start_present = [w](cdp::PagePtr) { return watch_read(w, 1); };
    poll->fns.gemini_click_start = [w](cdp::PagePtr) { return watch_read(w, 2); };
    poll->fns.inject_agent_observer = [w](cdp::PagePtr, std::string) { return watch_read(w, 3); };
  }
  // A new LegState is built for each call, so its elapsed time follows the clock and any restart
  // of the agent's start time.
  std::string leg(const std::string& name) {
    LegState l = leg_of(*poll, name);
    return captured([&] { on_loop(poll->spotlight_and_start_watch(l)); });
  }
  std::shared_ptr<Watch> watch;
  std::unique_ptr<RoundRobinPoll> poll;
};

TEST_F(RoundRobinWatch, SpotlightEveryThirtySeconds) {
  struct Case {
    double gap;
    // With legs 20 s apart the spotlight runs at 0, is skipped at 20, runs at 40 and is skipped at
    // 60, which counts 1, 1, 2, 2. At 31 s apart each leg is past the thirty seconds.
    std::vector<size_t> counts;  // spotlights after each of four legs
  } cases[] = {{20, {1, 1, 2, 2}}, {31, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    watch->spotlights = 0;
    // Makes the first leg due at once, whatever the case before it left behind.
    poll->pending.at("ChatGPT")->last_spotlight_at = 0;
    std::vector<size_t> counts;
    for (int i = 0; i < 4; ++i) {
      if (i) on_loop(core::wait_clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(c.gap))));
      leg("ChatGPT");
      counts.push_back(watch->spotlights);
    }
    EXPECT_EQ(counts, c.counts);
  }
  // ChatGPT runs neither Gemini step, whatever its flags say.
  auto& p = *poll->pending.at("ChatGPT");
  p.needs_start_verify = p.gemini_watch_start = true;
  leg("ChatGPT");
  EXPECT_EQ(watch->verifies + watch->started_reads + watch->present_reads, 0u);
}

TEST_F(RoundRobinWatch, TheStartReCheck) {
  auto& p = *poll->pending.at("Gemini");
  // The check raises, then says no, then says yes. Only the yes clears the flag; an error counts
  // as not confirmed and is tried again on the next leg.
  p.needs_start_verify = true;
  watch->verify_throws = true;
  EXPECT_EQ(leg("Gemini"), "");  // silent, flag kept
  EXPECT_TRUE(p.needs_start_verify);
  watch->verify_throws = false;
  EXPECT_EQ(leg("Gemini"), "");
  EXPECT_TRUE(p.needs_start_verify);
  watch->verify_answer = true;
  std::string out = leg("Gemini");
  EXPECT_THAT(log_tails(out), Contains("[INFO] [2D] Gemini is researching \u2713 (confirmed on round-robin re-check)"));
  EXPECT_FALSE(p.needs_start_verify);
  // The observer is attached on the confirming leg alone, not on the two that failed.
  EXPECT_EQ(watch->attached, 1u);
  auto ev = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"], (Record{{"status", "generating"},
                                   {"stage", "researching"},
                                   {"progress", "Gemini Deep Research plan created and started"}}));
  leg("Gemini");
  EXPECT_EQ(watch->verifies, 3u);  // never again once confirmed
}

TEST_F(RoundRobinWatch, TheStartWatch) {
  auto& p = *poll->pending.at("Gemini");
  // A completion vote clears the watch without reading the page.
  p.gemini_watch_start = true;
  p.done_count = 1;
  std::string out = leg("Gemini");
  EXPECT_FALSE(p.gemini_watch_start);
  EXPECT_EQ(watch->started_reads + watch->present_reads, 0u);
  EXPECT_THAT(out, HasSubstr("Watch-start: research is running/complete"));
  EXPECT_EQ(testkit::recent_events_of("agent_progress").back()["data"]["progress"],
            "Gemini started its research \u2014 monitoring");

  // An enabled button on four legs while the research never starts.
  p.done_count = 0;
  p.gemini_watch_start = true;
  watch->present = true;
  const double t0 = p.start_time;
  std::vector<double> starts;
  out.clear();
  for (int i = 0; i < 4; ++i) {
    // The legs run 60 s apart. The first three click and the fourth, finding the button still
    // enabled after three clicks, gives up the watch without another click.
    on_loop(core::wait_clock().sleep(60s));
    out += leg("Gemini");
    starts.push_back(p.start_time);
  }
  EXPECT_EQ(watch->clicks, 3u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_THAT(log_tails(out), Contains("[INFO] [Gemini] Watch-start: late 'Start research' appeared \u2014 clicked #" +
                                         std::to_string(n) + "/3 (watch stays armed; next leg verifies it took)"));
  EXPECT_THAT(log_tails(out), Contains("[WARN] [Gemini] Watch-start: enabled 'Start research' persisted after 3 "
                                       "clicks \u2014 clearing watch (arbiter/hard-cap takes over)"));
  EXPECT_FALSE(p.gemini_watch_start);
  // The agent starts at t0 and the first leg comes 60 s later. If each click restarted the clocks,
  // a button that does nothing would keep pushing the time limits away.
  EXPECT_EQ(starts[0], t0 + 60);  // the first click restarts the clocks, the others do not
  EXPECT_EQ(starts[3], t0 + 60);
  EXPECT_EQ(p.last_heartbeat, t0 + 60);
  EXPECT_EQ(p.growth_time(), t0 + 60);

  // No button, not started: armed and idle.
  auto& q = *poll->pending.at("Gemini");
  q.gemini_watch_start = true;
  // The watch above ended with its clicks used up. Without this reset the leg would start at the
  // limit and would not show the idle case.
  q.gemini_watch_click_count = 0;
  watch->present = false;
  watch->clicks = 0;
  leg("Gemini");
  EXPECT_TRUE(q.gemini_watch_start);
  EXPECT_EQ(watch->clicks, 0u);
}


// --- the rescues -----------------------------------------------------------------------------------

// A tab handle with no browser behind it: every read of it fails.
cdp::PagePtr detached_page() {
  // The session holds an executor of this context, so the context has to outlive the pages made
  // here. It is static for that reason and is not run in this function.
  static asio::io_context ctx;
  auto session = std::make_shared<cdp::Session>(std::weak_ptr<cdp::Connection>(), ctx.get_executor(), "S1",
                                                Record{{"targetId", "T1"}});
  return std::make_shared<cdp::Page>(std::weak_ptr<cdp::BrowserContext>(), session);
}

struct Rescue {
  long long skips = 0;
  size_t skip_calls = 0;
  bool generating = false;
  size_t verifies = 0;
  ClarificationReading reading;
  size_t asked = 0, replies = 0;
  bool reply_sent = true;
  // Whether the kickoff is pending, and the reason that the log line puts in brackets.
  std::pair<bool, std::string> kickoff{true, "ack-no-card"};
  size_t probes = 0;
  std::vector<long long> nudges;  // attempt indexes
  bool nudge_sent = true;
};
asio::awaitable<long long> rescue_skip(std::shared_ptr<Rescue> r) {
  ++r->skip_calls;
  co_return r->skips;
}
asio::awaitable<bool> rescue_generating(std::shared_ptr<Rescue> r) {
  ++r->verifies;
  co_return r->generating;
}
asio::awaitable<ClarificationReading> rescue_asking(std::shared_ptr<Rescue> r) {
  ++r->asked;
  co_return r->reading;
}
asio::awaitable<bool> rescue_reply(std::shared_ptr<Rescue> r) {
  ++r->replies;
  co_return r->reply_sent;
}
asio::awaitable<std::pair<bool, std::string>> rescue_probe(std::shared_ptr<Rescue> r) {
  ++r->probes;
  co_return r->kickoff;
}
asio::awaitable<bool> rescue_nudge(std::shared_ptr<Rescue> r, long long idx) {
  r->nudges.push_back(idx);
  co_return r->nudge_sent;
}

class RoundRobinRescues : public RoundRobinSteps {
 protected:
  void SetUp() override {
    RoundRobinSteps::SetUp();
    r = std::make_shared<Rescue>();
    r->reading = ClarificationReading{true, "Which years? Which regions? Let me know.", 2};
    poll = poll_with({"Claude", "Gemini"});
    // The clarification step needs a tab before it asks the page anything, so Claude gets one
    // whose real reads would fail. The replaced functions below ignore the page they are given.
    poll->pending.at("Claude")->page = detached_page();
    auto s = r;
    poll->fns.claude_skip_question_cards = [s](cdp::PagePtr, std::string) { return rescue_skip(s); };
    poll->fns.verify_fns["Claude"] = [s](cdp::PagePtr) { return rescue_generating(s); };
    poll->fns.claude_asking_clarification = [s](cdp::PagePtr) { return rescue_asking(s); };
    poll->fns.claude_send_clarification_reply = [s](cdp::PagePtr, std::string) { return rescue_reply(s); };
    poll->fns.gemini_kickoff_pending = [s](cdp::PagePtr) { return rescue_probe(s); };
    poll->fns.gemini_send_kickoff_nudge = [s](cdp::PagePtr, std::string, long long i) { return rescue_nudge(s, i); };
  }
  // One rescue pass of `name` at `elapsed` seconds of age.
  LegStep at(const std::string& name, double elapsed, std::string* out = nullptr) {
    LegState l = leg_of(*poll, name);
    // Replaces the elapsed time worked out from the clock, so a test can step straight into or out
    // of a time window. Spacing between attempts still follows the clock, which the test has to
    // move itself.
    l.elapsed = elapsed;
    LegStep step = LegStep::go_on;
    std::string o = captured([&] { step = on_loop(poll->rescues(l)); });
    if (out) *out = o;
    return step;
  }
  std::shared_ptr<Rescue> r;
  std::unique_ptr<RoundRobinPoll> poll;
};

TEST_F(RoundRobinRescues, QuestionCards) {
  auto& p = *poll->pending.at("Claude");
  // No card: nothing sent, the clarification step is next (outside its window here).
  EXPECT_EQ(at("Claude", 10), LegStep::go_on);
  EXPECT_TRUE(testkit::recent_events_of("agent_progress").empty());
  // Cards at 7 skips: one more call, which may take the total past the cap.
  p.question_card_skips = 7;
  // Non-zero values, and the 30 s wait below, are there so that the resets can be seen. A skip
  // that worked restarts the agent's clocks, because the research only begins now.
  p.stuck_warned_at = 5;
  p.last_artifact_scrape = 5;
  on_loop(core::wait_clock().sleep(30s));
  r->skips = 6;
  EXPECT_EQ(at("Claude", 10), LegStep::end_leg);
  EXPECT_EQ(p.question_card_skips, 13);
  EXPECT_EQ(p.start_time, poll->now());
  EXPECT_EQ(p.last_heartbeat, poll->now());
  EXPECT_EQ(p.growth_time(), poll->now());
  EXPECT_EQ(p.stuck_warned_at, 0);
  EXPECT_EQ(p.last_artifact_scrape, 0);
  EXPECT_EQ(testkit::recent_events_of("agent_progress").back()["data"]["progress"],
            "Claude asked 6 clarifying question(s) \u2014 skipped them so the research starts.");
  // At 8 or more the step is not tried.
  const size_t calls = r->skip_calls;
  at("Claude", 10);
  EXPECT_EQ(r->skip_calls, calls);
}

TEST_F(RoundRobinRescues, TheClarificationWindowAndScenario) {
  // The window runs from 180 to 2700 s with both ends included. Inside it a reply needs the
  // sign-off, at least two question marks, a text that is not empty and is under 3000 characters,
  // and an agent that is not generating. Each refusing case breaks one of these.
  struct Case {
    const char* name;
    double elapsed;
    ClarificationReading reading;
    bool generating;
    bool replies;
  } cases[] = {
      {"179 s", 179, {true, "Which? What?", 2}, false, false},
      {"180 s", 180, {true, "Which? What?", 2}, false, true},
      {"2700 s", 2700, {true, "Which? What?", 2}, false, true},
      {"2700.5 s", 2700.5, {true, "Which? What?", 2}, false, false},
      {"one question mark", 600, {true, "Which?", 1}, false, false},
      {"3000 characters", 600, {true, std::string(3000, 'a'), 2}, false, false},
      {"2999 characters", 600, {true, std::string(2999, 'a'), 2}, false, true},
      {"empty", 600, {true, "", 2}, false, false},
      {"no sign-off", 600, {false, "Which? What?", 2}, false, false},
      {"still generating", 600, {true, "Which? What?", 2}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = *poll->pending.at("Claude");
    // An agent gets one reply attempt, so the flag has to be cleared or the second replying case
    // would be refused because of the first.
    p.claude_clarification_replied = false;
    r->reading = c.reading;
    r->generating = c.generating;
    r->replies = 0;
    r->asked = 0;
    cloud::detail::clear_recent_events();
    std::string out;
    const LegStep step = at("Claude", c.elapsed, &out);
    EXPECT_EQ(r->replies, c.replies ? 1u : 0u);
    // A sent reply ends the leg, so the later steps do not judge the page by what was there before
    // it.
    EXPECT_EQ(step, c.replies ? LegStep::end_leg : LegStep::go_on);
    EXPECT_EQ(p.claude_clarification_replied, c.replies);
    if (c.generating) {
      EXPECT_EQ(r->asked, 0u);  // stops before reading the message
    }
    if (!c.replies) continue;
    EXPECT_THAT(log_tails(out), Contains("[INFO] [Claude] Clarification scenario detected \u2014 sign-off matched, 2 "
                                         "'?'s, " + std::to_string(core::char_count(c.reading.last_text)) +
                                         " chars. Auto-sending defer reply."));
    EXPECT_EQ(testkit::recent_events_of("agent_progress").size(), 1u);
  }
  // A reply that was not sent spends the attempt; the leg goes on.
  auto& p = *poll->pending.at("Claude");
  p.claude_clarification_replied = false;
  r->reading = ClarificationReading{true, "Which? What?", 2};
  r->generating = false;
  r->reply_sent = false;
  cloud::detail::clear_recent_events();
  EXPECT_EQ(at("Claude", 600), LegStep::go_on);
  EXPECT_TRUE(p.claude_clarification_replied);
  // The progress event goes out even though the reply did not, so its presence is no proof of a
  // sent reply.
  EXPECT_EQ(testkit::recent_events_of("agent_progress").size(), 1u);
  r->replies = 0;
  at("Claude", 700);
  EXPECT_EQ(r->replies, 0u);
}

TEST_F(RoundRobinRescues, NoTabIsNoClarificationReply) {
  auto& p = *poll->pending.at("Claude");
  // Same agent, age and message as a case that replies above; the missing tab is the only
  // difference. The attempt is not spent, so a tab that turns up later can still get its reply.
  p.page = nullptr;
  r->reading = ClarificationReading{true, "Which? What?", 2};
  EXPECT_EQ(at("Claude", 600), LegStep::go_on);
  EXPECT_EQ(r->verifies, 0u);  // the generation check is never handed a missing tab
  EXPECT_EQ(r->asked, 0u);
  EXPECT_EQ(r->replies, 0u);
  EXPECT_FALSE(p.claude_clarification_replied);
}

TEST_F(RoundRobinRescues, KickoffNudges) {
  // Both ends belong to the window: 45 s and 600 s are probed, 44 s and 601 s are not.
  struct Case {
    double elapsed;
    bool tried;
  } windows[] = {{44, false}, {45, true}, {600, true}, {601, false}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.elapsed);
    auto& p = *poll->pending.at("Gemini");
    // The loop sends a nudge whenever it probes, so the count and the time of the last one are
    // cleared to keep the limit and the spacing out of the window check.
    p.gemini_kickoff_nudge_count = 0;
    p.gemini_last_kickoff_nudge_at = 0.0;
    r->probes = 0;
    at("Gemini", w.elapsed);
    EXPECT_EQ(r->probes, w.tried ? 1u : 0u);
  }
  // Spacing, the three texts in order, a failed nudge counted.
  auto& p = *poll->pending.at("Gemini");
  p.gemini_kickoff_nudge_count = 0;
  p.gemini_last_kickoff_nudge_at = 0.0;
  r->nudges.clear();
  cloud::detail::clear_recent_events();
  const double start = p.start_time;
  r->nudge_sent = false;
  std::string out;
  EXPECT_EQ(at("Gemini", 60, &out), LegStep::go_on);  // not sent: the leg goes on
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Gemini] Kickoff-stall detected (ack-no-card) \u2014 sending nudge #1/3."));
  on_loop(core::wait_clock().sleep(179s));
  at("Gemini", 239);
  EXPECT_EQ(r->nudges.size(), 1u);  // 179 s after the first
  // This makes 180 s since the first nudge, which is enough; at 179 s nothing was sent. The first
  // one failed and still started the wait.
  on_loop(core::wait_clock().sleep(1s));
  r->nudge_sent = true;
  const double before = p.last_heartbeat;
  EXPECT_EQ(at("Gemini", 240), LegStep::end_leg);
  EXPECT_GT(p.last_heartbeat, before);
  // A nudge that was sent moves the heartbeat but not the start, so the 600 s window goes on
  // counting from the first start and nudging cannot extend it.
  EXPECT_EQ(p.start_time, start);
  on_loop(core::wait_clock().sleep(180s));
  at("Gemini", 420);
  on_loop(core::wait_clock().sleep(180s));
  at("Gemini", 599);
  // The nudges went out at 60, 240 and 420 s. The pass at 599 s is inside the window and 180 s
  // after the last one, so it is the limit of three that stops it.
  EXPECT_EQ(r->nudges, (std::vector<long long>{0, 1, 2}));
  auto ev = testkit::recent_events_of("agent_progress");
  // Three events for three attempts, the failed first one included. The index sent to the
  // neighbour counts from 0 and the message from 1, so index 1 reads #2/3.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]["data"]["progress"], "Gemini stalled after ACK \u2014 auto-nudge #2/3 to start research.");
}

}  // namespace
}  // namespace zv::phases
