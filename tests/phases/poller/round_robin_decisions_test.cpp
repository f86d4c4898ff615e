// The phase 2 poller's decision steps without a browser, on the stepping clock with scripted
// neighbours: parked decisions and their windows, walled tabs, the free-tier continue, and
// the growth bookkeeping with the stuck check's thresholds, poke and wait longer. What needs a
// page or the computer-use model is in round_robin_decisions_page_test.cpp.
#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/control/cards_fixture.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/pro_alerts.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "phases/poller/round_robin.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

using core::test::captured;
using core::test::lines_with;
using core::test::log_tails;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one awaitable to its end on an io_context of its own. run() returns when no work is left,
// so the future is ready by then, and get() passes on either the value or the exception that the
// coroutine threw.
template <class T>
T on_loop(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}

// One call of the parked-decision resolution, as it was handed over.
struct Resolved {
  // Holds the arguments one by one so that tests can compare them. The pointers are kept as
  // addresses, which lets a test prove that the resolver was given the poll's own tables and not
  // copies.
  std::string kind, action, name, key;
  PendingPtr p;
  double elapsed = 0;
  NamedMap<AgentResult>* results = nullptr;
  NamedMap<PendingPtr>* pending = nullptr;
  const std::map<std::string, ExtractFn>* extract_fns = nullptr;
  long long max_wait_min = 0;
  bool verbose = false;
};

// Answers "continue" and changes neither the results nor the pending set. Whatever a test then
// sees changed in them was done by the poller itself.
asio::awaitable<std::string> record_resolution(std::shared_ptr<std::vector<Resolved>> seen, Resolved r) {
  seen->push_back(std::move(r));
  co_return std::string("continue");
}
// Together with no_snapshot this fills the neighbour table with functions that need no page. They
// return at once with nothing found.
asio::awaitable<std::string> no_text() { co_return std::string(); }
asio::awaitable<Record> no_snapshot() { co_return Record::object(); }

// Drives single steps of the poller with no browser and no model client. A test makes a poll with
// poll_with, builds a leg with leg_of and runs one step through on_loop. The neighbours, controls
// and runtime are global, so both SetUp and TearDown reset them.
class RoundRobinDecisions : public control::test::OfflineCardsTest {
 protected:
  void SetUp() override {
    control::test::OfflineCardsTest::SetUp();
    control::_controls.reset();
    control::_runtime.reset();
    // Must exist before table(true) is called, because the resolver lambda copies this pointer at
    // that moment.
    resolved = std::make_shared<std::vector<Resolved>>();
    set_round_robin_neighbours(table(true));
  }
  void TearDown() override {
    // The scripted neighbours are taken out before the base class ends its own set-up, so they do
    // not reach the next test.
    set_round_robin_neighbours(default_round_robin_neighbours());
    control::_controls.reset();
    control::_runtime.reset();
    control::test::OfflineCardsTest::TearDown();
  }
  // Builds on the default table. With `with_resolver` false the parked-decision entry stays as the
  // defaults leave it, which the test without a resolver relies on.
  RoundRobinNeighbours table(bool with_resolver) {
    RoundRobinNeighbours t = default_round_robin_neighbours();
    for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
      t.extract_fns[name] = [](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                               bool) { return no_text(); };
      t.scrape_fns[name] = [](cdp::PagePtr) { return no_snapshot(); };
    }
    if (with_resolver) {
      // A local copy is captured in place of `this`, so the stored function owns the list it
      // writes to.
      auto seen = resolved;
      t.resolve_parked_agent_decision = [seen](std::string kind, std::string action, PendingPtr p, std::string name,
                                               std::string key, double elapsed, browser::BrowserPtr,
                                               const core::llm::AnthropicClient*, NamedMap<AgentResult>* results,
                                               NamedMap<PendingPtr>* pending,
                                               const std::map<std::string, ExtractFn>* fns, long long max_wait,
                                               bool verbose) {
        // Resolved is filled by position, so these values must follow the order of its fields. The
        // browser and the client are left out because both are null here.
        return record_resolution(seen, Resolved{kind, action, name, key, p, elapsed, results, pending, fns,
                                                max_wait, verbose});
      };
    }
    return t;
  }
  // A poll after set-up with no agents, then `names` pending (no pages), started `age` ago.
  std::unique_ptr<RoundRobinPoll> poll_with(std::vector<std::string> names, double age = 0, long long max_wait = 90) {
    // setup() runs while the poll has no agents, so there are no tabs to prepare. The agents are
    // added afterwards by hand. The client stays null, which the arbiter test uses to make the
    // probe fail in a known way.
    auto poll = std::make_unique<RoundRobinPoll>(NamedMap<P2Agent>{}, nullptr, nullptr, max_wait, 120, true);
    poll->setup();
    for (const auto& n : names) {
      auto p = std::make_shared<PendingAgent>();
      p->start_time = poll->now() - age;
      // The heartbeat starts level with the start time, as though none had been sent since the leg
      // began.
      p->last_heartbeat = p->start_time;
      p->url = "https://example.test/" + n;
      poll->pending.set(n, p);
      P2Agent a;
      a.url = p->url;
      // The agent goes into both maps under one name, with the same address. Tests read that
      // address back from the results.
      poll->agents.set(n, a);
    }
    return poll;
  }
  // Reads the pending entry with at(), so the agent must still be in the set. elapsed_sec drops
  // the fraction of a second, and p is shared with the poll, so a change made through the leg is
  // seen by both.
  static LegState leg_of(RoundRobinPoll& poll, const std::string& name) {
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    l.p = poll.pending.at(name);
    l.elapsed = poll.now() - l.p->start_time;
    l.elapsed_sec = static_cast<long long>(l.elapsed);
    return l;
  }

  std::shared_ptr<std::vector<Resolved>> resolved;
  // Tests read the time before a step and compare it exactly with the times the step stores. That
  // works only on a clock that does not run by itself.
  testkit::StepClock clock;
};

// --- parked decisions ------------------------------------------------------------------------------

TEST_F(RoundRobinDecisions, ParkedDecisionsByAnswer) {
  struct Case {
    const char* name;
    // Takes the poll's present time so that `since` can be set back from it. Without a timeout the
    // window is 300 s and its end counts: 299 s still waits and 300 s runs out. A timeout of 0
    // never runs out, even after 1e6 s.
    std::function<Record(double now)> park;
    // A null entry makes an empty function, which the loop does not call. Such a case tests the
    // window alone.
    std::function<void()> answer;
    LegStep step;
    const char* resolved_action;  // null: the resolution is not called
    bool still_parked;
    // A skip has to appear both among the skipped agents and among the user's taps. The tap is
    // what tells the skip step that the user asked for it and that the marker is not an internal
    // one.
    bool skip_recorded;
  } cases[] = {
      {"a window of 0 never runs out",
       [](double t) { return Record{{"kind", "agent_error"}, {"key", "gemini"}, {"since", t - 1e6}, {"timeout", 0}}; },
       nullptr, LegStep::end_leg, nullptr, true, false},
      {"no timeout: 299 s still waits",
       [](double t) { return Record{{"kind", "session_expiry"}, {"key", "gemini"}, {"since", t - 299}}; }, nullptr,
       LegStep::end_leg, nullptr, true, false},
      {"no timeout: 300 s runs out",
       [](double t) { return Record{{"kind", "session_expiry"}, {"key", "gemini"}, {"since", t - 300}}; }, nullptr,
       LegStep::end_leg, "timeout", false, false},
      {"no since: runs out at the first poll",
       [](double) { return Record{{"kind", "chat_mode"}, {"key", "gemini"}, {"timeout", 1800.0}}; }, nullptr,
       LegStep::end_leg, "timeout", false, false},
      {"an answer beats the expiry",
       [](double t) { return Record{{"kind", "agent_error"}, {"key", "gemini"}, {"since", t - 900}, {"timeout", 300}}; },
       [] { control::_controls.request_retry_agent("gemini"); }, LegStep::end_leg, "retry", false, false},
      {"wait longer",
       [](double t) { return Record{{"kind", "extract_empty_cua"}, {"key", "gemini"}, {"since", t}, {"timeout", 300}}; },
       [] { control::_controls.request_wait_longer_agent("gemini"); }, LegStep::end_leg, "wait_longer", false, false},
      {"continue with partial",
       [](double t) { return Record{{"kind", "extract_empty_cua"}, {"key", "gemini"}, {"since", t}, {"timeout", 300}}; },
       [] { control::_controls.request_continue_partial("gemini"); }, LegStep::end_leg, "continue_partial", false,
       false},
      {"keep in chat mode",
       [](double t) { return Record{{"kind", "chat_mode"}, {"key", "gemini"}, {"since", t}, {"timeout", 1800}}; },
       [] { control::_controls.set_agent_decision("continue_chat", "gemini"); }, LegStep::end_leg, "continue_anyway",
       false, false},
      {"a park without a key polls under the leg's",
       [](double t) { return Record{{"kind", "agent_error"}, {"since", t}, {"timeout", 0}}; },
       [] { control::_controls.request_retry_agent("gemini"); }, LegStep::end_leg, "retry", false, false},
      {"stop ends the tick's legs and keeps the park",
       [](double t) { return Record{{"kind", "agent_error"}, {"key", "gemini"}, {"since", t - 900}, {"timeout", 300}}; },
       [] { control::_controls.request_stop(); }, LegStep::end_legs, nullptr, true, false},
      {"skip is recorded for the skip step, not resolved",
       [](double t) { return Record{{"kind", "agent_error"}, {"key", "gemini"}, {"since", t}, {"timeout", 0}}; },
       [] { control::_controls.set_agent_decision("skip", "gemini"); }, LegStep::end_leg, nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    resolved->clear();
    // The leg is 600 s old. ChatGPT is a second pending agent that is neither parked nor answered.
    auto poll = poll_with({"ChatGPT", "Gemini"}, 600);
    PendingPtr p = poll->pending.at("Gemini");
    p->awaiting_decision = c.park(poll->now());
    if (c.answer) c.answer();
    LegState leg = leg_of(*poll, "Gemini");
    // Starts at go_on, a value that no case expects, so a step that never returned a value could
    // not pass by chance.
    LegStep step = LegStep::go_on;
    std::string out = captured([&] { step = on_loop(poll->walls_and_parks(leg)); });
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(p->parked(), c.still_parked);
    EXPECT_EQ(p->poll_cycles, 0);  // a parked leg never counts
    // The step itself does not take the agent out of the pending set, not even for a skip. That is
    // left to the resolver or to the skip step.
    EXPECT_TRUE(poll->pending.contains("Gemini"));
    EXPECT_EQ(control::_controls.skipped_agents.contains("gemini"), c.skip_recorded);
    EXPECT_EQ(control::_controls.user_skip_taps.contains("gemini"), c.skip_recorded);
    if (c.skip_recorded) {
      EXPECT_THAT(log_tails(out), Contains("[INFO] [Gemini] Parked decision resolved (kind=agent_error, action=skip)"));
    }
    if (!c.resolved_action) {
      EXPECT_TRUE(resolved->empty());
      continue;
    }
    ASSERT_EQ(resolved->size(), 1u);
    const Resolved& r = resolved->front();
    EXPECT_EQ(r.action, c.resolved_action);
    // The case's park function is called again just to read the kind, so the time given to it does
    // not matter.
    EXPECT_EQ(r.kind, core::text_at(c.park(0), "kind"));
    EXPECT_EQ(r.name, "Gemini");
    EXPECT_EQ(r.key, "gemini");
    EXPECT_EQ(r.p, p);
    EXPECT_DOUBLE_EQ(r.elapsed, leg.elapsed);
    // The addresses are compared because the resolver has to write its outcome into the poll's
    // live tables.
    EXPECT_EQ(r.results, &poll->results);
    EXPECT_EQ(r.pending, &poll->pending);
    EXPECT_EQ(r.extract_fns, &poll->fns.extract_fns);
    EXPECT_EQ(r.max_wait_min, 90);
    EXPECT_TRUE(r.verbose);
    EXPECT_THAT(log_tails(out), Contains("[INFO] [Gemini] Parked decision resolved (kind=" + r.kind +
                                         ", action=" + c.resolved_action + ")"));
  }
}

// The resolver's set-backs (a Retry's or a time-out's fresh window) count from the wait it is
// handed: the poller holds that under the 90-minute hard cap, so a Retry never turns into an
// auto-skip at the cap.
TEST_F(RoundRobinDecisions, TheResolverIsHandedAWaitUnderTheHardCap) {
  // The wait handed over is the smaller of the poll's own wait and 90. So 60 passes unchanged, 90
  // is the boundary, and 105 and 120 both come out as 90.
  for (auto [max_wait, handed] : std::vector<std::pair<long long, long long>>{{60, 60}, {90, 90}, {105, 90}, {120, 90}}) {
    SCOPED_TRACE(max_wait);
    resolved->clear();
    auto poll = poll_with({"Claude"}, 600, max_wait);
    PendingPtr p = poll->pending.at("Claude");
    // The retry below answers at once, so the 300 s window plays no part in this test.
    p->awaiting_decision = Record{{"kind", "claude_2artifact_hf"}, {"key", "claude"}, {"since", poll->now()}, {"timeout", 300}};
    control::_controls.request_retry_agent("claude");
    LegState leg = leg_of(*poll, "Claude");
    (void)captured([&] { on_loop(poll->walls_and_parks(leg)); });
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ(resolved->front().max_wait_min, handed);
  }
}

// A park that has run out is cleared even when no function is there to resolve it. The leg ends,
// the agent stays pending and no result is written, so a later tick can poll it as a live agent.
TEST_F(RoundRobinDecisions, WithoutAResolverAResolvedParkIsOnlyCleared) {
  set_round_robin_neighbours(table(false));
  auto poll = poll_with({"Claude"}, 60);
  std::string out = captured([&] {
    for (int i = 0; i < 2; ++i) {
      // The park has to be set again on each pass because the pass before cleared it. It carries
      // no `since`, so it runs out at its first poll and needs no answer.
      poll->pending.at("Claude")->awaiting_decision = Record{{"kind", "session_expiry"}, {"key", "claude"}};
      LegState leg = leg_of(*poll, "Claude");
      EXPECT_EQ(on_loop(poll->walls_and_parks(leg)), LegStep::end_leg);
      EXPECT_FALSE(poll->pending.at("Claude")->parked());
    }
  });
  // Two passes, one line: the warning is not repeated for each resolved park.
  EXPECT_EQ(lines_with(out, "[WARN] [round-robin] _resolve_parked_agent_decision is not installed").size(), 1u)
      << out;
  EXPECT_TRUE(poll->pending.contains("Claude"));
  EXPECT_TRUE(poll->results.empty());
}

// The counterpart of the parked cases, where the count stays at 0. With no park and no wall each
// call adds one cycle and lets the leg go on.
TEST_F(RoundRobinDecisions, ALiveLegCountsAPollCycle) {
  auto poll = poll_with({"ChatGPT"});
  LegState leg = leg_of(*poll, "ChatGPT");
  EXPECT_EQ(on_loop(poll->walls_and_parks(leg)), LegStep::go_on);
  EXPECT_EQ(on_loop(poll->walls_and_parks(leg)), LegStep::go_on);
  EXPECT_EQ(leg.p->poll_cycles, 2);
}

// --- walled tabs ---------------------------------------------------------------------------------

TEST_F(RoundRobinDecisions, WalledTabs) {
  struct Case {
    const char* name;
    bool auto_skip;
    bool parked;
  } cases[] = {{"auto-skip on", true, false}, {"auto-skip off", false, false}, {"walled and parked", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    // Set for each case after the controls are reset. The runtime itself is not reset in this
    // loop, so the value has to be written every time.
    control::_runtime.auto_skip_stuck = c.auto_skip;
    cloud::detail::clear_recent_events();
    resolved->clear();
    // The wall is keyed by the lower-case agent key, while the pending set uses the display name
    // "Claude".
    control::_controls.hv_blocked["claude"] = "Cloudflare";
    // An age of 125 s comes back as elapsed_sec 125 in the recorded result.
    auto poll = poll_with({"Claude", "Gemini"}, 125);
    if (c.parked)
      poll->pending.at("Claude")->awaiting_decision =
          Record{{"kind", "agent_error"}, {"key", "claude"}, {"since", poll->now()}, {"timeout", 0}};
    std::string out = captured([&] {
      // The second pass runs only if Claude is still pending, because leg_of looks the agent up
      // with at(). With auto-skip off both passes run, which is why two debug lines are expected
      // below.
      for (int i = 0; i < 2 && poll->pending.contains("Claude"); ++i) {
        LegState leg = leg_of(*poll, "Claude");
        EXPECT_EQ(on_loop(poll->walls_and_parks(leg)), LegStep::end_leg);
      }
    });
    const auto skipped = testkit::recent_events_of("agent_skipped");
    if (c.parked) {  // the park's rules first: no answer, so it waits
      EXPECT_TRUE(poll->pending.at("Claude")->parked());
      EXPECT_TRUE(skipped.empty());
      EXPECT_TRUE(lines_with(out, "walled tab").empty());
      continue;
    }
    if (!c.auto_skip) {
      EXPECT_EQ(lines_with(out, "[DEBUG] [Claude] walled tab (hv_blocked) \u2014 idling the poll leg (auto-skip off; "
                                "Skip-only card stays up, wall untouched)")
                    .size(),
                2u);
      EXPECT_TRUE(poll->pending.contains("Claude"));
      EXPECT_TRUE(skipped.empty());
      // An idle leg does not count as a poll, so the cycle count stays at 0 after both passes.
      EXPECT_EQ(poll->pending.at("Claude")->poll_cycles, 0);
      continue;
    }
    EXPECT_THAT(log_tails(out), Contains("[WARN] [Claude] walled tab (hv_blocked) reached the poll leg \u2014 "
                                         "hands-off skip (grey + close), never touching the wall"));
    EXPECT_FALSE(poll->pending.contains("Claude"));
    // The record keeps the address and the age but has empty text and a null page: nothing was
    // read from the walled tab.
    EXPECT_EQ(poll->results.at("Claude").record, (Record{{"status", "skipped_auto_hv"},
                                                         {"text", ""},
                                                         {"url", "https://example.test/Claude"},
                                                         {"page", nullptr},
                                                         {"elapsed_sec", 125}}));
    // One event from the wall's skip. It is counted again after the skip step, which must not add
    // another for the marker that this pass left behind.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["data"]["reason"], "auto_skip_hv_unanswered");
    // The next tick's skip step retires the wall's marker and writes nothing more.
    EXPECT_TRUE(control::_controls.skipped_agents.contains("claude"));
    (void)captured([&] { on_loop(poll->skips()); });
    EXPECT_FALSE(control::_controls.skipped_agents.contains("claude"));
    EXPECT_EQ(testkit::recent_events_of("agent_skipped").size(), 1u);
    EXPECT_EQ(core::text_at(poll->results.at("Claude").record, "status"), "skipped_auto_hv");
    EXPECT_TRUE(poll->pending.contains("Gemini"));
  }
}

// --- the free-tier continue ------------------------------------------------------------------------

TEST_F(RoundRobinDecisions, AFreeTierAcknowledgementIsTakenOnce) {
  auto poll = poll_with({"ChatGPT", "Gemini"});
  // Raises the alert first, so that the acknowledgement has one to clear. The cleared alert's id,
  // "phase2_pro_required_gemini", carries the phase number and the key given here.
  control::_emit_pro_required_alert(2, "gemini");
  control::_controls.request_pro_continue_free("gemini");
  control::_controls.request_pro_continue_free("gemini");  // twice before a tick: one
  control::_controls.request_pro_continue_free("claude");  // not being polled
  // Removes the events of the alert itself, leaving just what the acknowledgement sends.
  cloud::detail::clear_recent_events();
  std::string out = captured([&] {
    poll->free_tier_acks();
    poll->free_tier_acks();
  });
  EXPECT_TRUE(control::_controls.free_tier_consent["gemini"]);
  // Looked up with count(), since operator[] would add an entry for ChatGPT while checking that
  // there is none.
  EXPECT_FALSE(control::_controls.free_tier_consent.count("chatgpt"));
  auto resumed = testkit::recent_events_of("pipeline_resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["agent"], "gemini");
  EXPECT_EQ(resumed[0]["data"]["reason"], "continue_with_free");
  auto cleared = testkit::recent_events_of("pipeline_warning");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["data"]["alert_id"], "phase2_pro_required_gemini");
  EXPECT_EQ(lines_with(out, "[INFO] [round-robin] pro_required ack consumed for gemini \u2014 Free accepted, agent "
                            "stays live, card cleared")
                .size(),
            1u);
  EXPECT_TRUE(control::_controls.pro_ack_agents.count("claude"));
  // Accepting the free tier does not drop or reorder agents; Gemini goes on being polled.
  EXPECT_EQ(poll->pending.keys(), (std::vector<std::string>{"ChatGPT", "Gemini"}));
}

// --- growth ----------------------------------------------------------------------------------------

TEST_F(RoundRobinDecisions, TheLegValues) {
  struct Case {
    const char* name;
    bool scrape_ok;
    Record progress;
    std::string status, progress_val, stage;
    long long text_len, sources;
    // True for the researching scrape and for a queued one in its planning phase, false for
    // generating, done or no status. The stuck check leaves active legs alone.
    bool active;
  } cases[] = {
      {"a researching scrape", true,
       Record{{"status", "Researching"}, {"progress", "Reading 12 sources"}, {"sources", 12}, {"partial_text_len", 900}},
       "Researching", "Reading 12 sources", "researching", 900, 12, true},
      {"a scrape without a status", true, Record{{"observed_sources", 7}, {"sources", 3}}, "",
       "Researching... (12m elapsed)", "researching", 0, 7, false},
      {"a failed scrape", false, Record::object(), "generating", "Researching... (12m elapsed)", "researching", 0, 0,
       false},
      {"done", true, Record{{"status", "done"}, {"progress", ""}}, "done", "Researching... (12m elapsed)", "", 0, 0,
       false},
      {"the planning phase", true, Record{{"status", "queued"}, {"phase", "Planning"}}, "queued",
       "Researching... (12m elapsed)", "planning", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 12 minutes and 59 seconds is 779 s. The text must say 12m, so minutes are cut off and not
    // rounded up, while elapsed_sec keeps the full 779.
    auto poll = poll_with({"Gemini"}, 12 * 60 + 59);
    LegState leg = leg_of(*poll, "Gemini");
    leg.scrape_ok = c.scrape_ok;
    leg.progress = c.progress;
    (void)captured([&] { EXPECT_EQ(on_loop(poll->growth(leg)), LegStep::go_on); });
    EXPECT_EQ(leg._status_val, c.status);
    EXPECT_EQ(leg._progress_val, c.progress_val);
    EXPECT_EQ(leg._p2_stage, c.stage);
    EXPECT_EQ(leg._partial_text_len, c.text_len);
    EXPECT_EQ(leg._src_count, c.sources);
    EXPECT_EQ(leg.status_is_active, c.active);
    EXPECT_EQ(leg.elapsed_sec, 12 * 60 + 59);
  }
}

// Each case sits on one side of a single condition: flat for more than 900 s, old enough, outside
// the throttle, no active status or phase, and no growth in this scrape. The budget itself is not
// enough: 900 s does not ask and 900.5 s does.
TEST_F(RoundRobinDecisions, WhenTheArbiterIsAsked) {
  // Without a computer-use client the probe raises: the arbiter answers "working" with its
  // WARN line, which shows that it was asked.
  struct Case {
    const char* name;
    // Seconds before now. 1e9 puts the last warning so far back that the throttle cannot hold; 600
    // puts it inside.
    double age, flat_for, warned_ago;
    Record progress;
    bool scrape_ok;
    long long seen_len;  // the largest length seen before
    bool asks;
  } cases[] = {
      {"exactly the no-growth budget", 1200, 900, 1e9, Record{{"status", "generating"}}, true, 0, false},
      {"just above it", 1200, 900.5, 1e9, Record{{"status", "generating"}}, true, 0, true},
      {"too young", 600, 900.5, 1e9, Record{{"status", "generating"}}, true, 0, false},
      {"within the throttle", 1200, 901, 600, Record{{"status", "generating"}}, true, 0, false},
      {"researching", 1200, 901, 1e9, Record{{"status", "researching"}}, true, 0, false},
      {"searching", 1200, 901, 1e9, Record{{"status", "SEARCHING"}}, true, 0, false},
      {"thinking", 1200, 901, 1e9, Record{{"status", "thinking"}}, true, 0, false},
      {"planning", 1200, 901, 1e9, Record{{"status", "planning"}}, true, 0, false},
      {"the planning phase", 1200, 901, 1e9, Record{{"status", "generating"}, {"phase", "planning"}}, true, 0, false},
      {"a failed scrape", 1200, 901, 1e9, Record::object(), false, 0, true},
      {"an equal reading is no growth", 1200, 901, 1e9, Record{{"partial_text_len", 500}, {"sources", 4}}, true, 500,
       true},
      {"a longer text is growth", 1200, 901, 1e9, Record{{"partial_text_len", 501}}, true, 500, false},
      {"more sources are growth", 1200, 901, 1e9, Record{{"sources", 5}}, true, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto poll = poll_with({"Gemini"}, c.age);
    LegState leg = leg_of(*poll, "Gemini");
    const double t = poll->now();
    leg.p->last_growth_time = t - c.flat_for;
    // The largest readings so far are the case's text length and 4 sources. A reading has to
    // exceed one of them to count, so 500 and 4 are no growth, while 501 characters or 5 sources
    // restart the clock and the arbiter is not asked.
    leg.p->last_growth_len = c.seen_len;
    leg.p->last_growth_sources = 4;
    leg.p->stuck_warned_at = t - c.warned_ago;
    leg.progress = c.progress;
    leg.scrape_ok = c.scrape_ok;
    std::string out = captured([&] { EXPECT_EQ(on_loop(poll->growth(leg)), LegStep::go_on); });
    const auto asked = lines_with(out, "CUA arbiter deciding stuck-vs-slow");
    // Checks the cases that must not ask as well: they end here with no arbiter line in the
    // output.
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u) << out;
    if (!c.asks) continue;
    // 900.5 s and 901 s both show as 15m, and 1200 s as 20m, so one expected line fits each case
    // that asks.
    EXPECT_THAT(log_tails(out), Contains("[WARN] [Gemini] No observed growth for 15m (elapsed 20m) \u2014 CUA arbiter "
                                         "deciding stuck-vs-slow"));
    EXPECT_THAT(log_tails(out), Contains("[WARN] [Gemini] Stuck-arbiter CUA probe failed (no computer-use client) "
                                         "\u2014 treating as WORKING (conservative; no false card / auto-skip)"));
    EXPECT_THAT(log_tails(out), Contains("[INFO] [Gemini] CUA arbiter: WORKING \u2014 output visible despite flat "
                                         "scrape; resetting growth clock (no stuck alert)"));
    // The assumed working verdict resets the growth clock like a real one, so a broken probe
    // cannot lead to a card.
    EXPECT_DOUBLE_EQ(leg.p->growth_time(), t);
    EXPECT_TRUE(testkit::recent_events_of("pipeline_error").empty());
  }
}

// Real growth takes back an earlier stuck card. The pending decision is removed, and with it the
// auto-skip that would have followed at its deadline, both alert times return to 0, and the web
// app is sent a warning that replaces the card.
TEST_F(RoundRobinDecisions, GrowthAfterACardWithdrawsIt) {
  auto poll = poll_with({"Claude"}, 2000);
  LegState leg = leg_of(*poll, "Claude");
  const double t = poll->now();
  control::FailAgentArgs card;
  // The deadline is what makes fail_agent store a pending decision, which the check below needs
  // before the step can cancel it.
  card.auto_skip_deadline = core::epoch_now_ms() + 1800000;
  control::fail_agent("claude", "Claude seems stuck", card);
  ASSERT_EQ(control::_pending_decisions.size(), 1u);
  // Marks the leg as carded a minute ago. The step looks at these times to know that there is an
  // alert to withdraw.
  leg.p->stuck_alerted_at = leg.p->stuck_warned_at = t - 60;
  leg.p->last_growth_len = 1000;
  // One character more than the stored 1000 is enough to count as growth.
  leg.progress = Record{{"partial_text_len", 1001}};
  leg.scrape_ok = true;
  // The card's own events are dropped, so the one pipeline_warning found below comes from the
  // recovery.
  cloud::detail::clear_recent_events();
  std::string out = captured([&] { on_loop(poll->growth(leg)); });
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Claude] Recovered after a stuck alert (growth resumed) \u2014 "
                                       "retracting card, cancelling auto-skip"));
  EXPECT_TRUE(control::_pending_decisions.empty());
  EXPECT_EQ(leg.p->stuck_alerted_at, 0.0);
  EXPECT_EQ(leg.p->stuck_warned_at, 0.0);
  EXPECT_EQ(leg.p->last_growth_len, 1001);
  EXPECT_DOUBLE_EQ(leg.p->growth_time(), t);
  auto warnings = testkit::recent_events_of("pipeline_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["agent"], "claude");
  // The whole record is compared. The empty actions list leaves no buttons on the card, and the
  // alert_id names the card that is to be cleared.
  EXPECT_EQ(warnings[0]["data"], (Record{{"error", "Claude resumed"},
                                         {"details", "Claude started producing output again."},
                                         {"actions", Record::array()},
                                         {"alert_id", "phase2_agent_claude_error"},
                                         {"auto_clear_on_resume", true}}));
}

// Both requests are handled in one pass and each is used up. The leg has neither a page nor a
// client, so the poke cannot deliver its message; the step still goes on, restarts the growth
// clock, clears the alert times and cancels the pending auto-skip.
TEST_F(RoundRobinDecisions, PokeAndWaitLongerOnOneLeg) {
  // A budget of 1200 s is what the log line reports as another 20 min, so the figure follows the
  // setting and not a fixed text.
  testkit::ScopedEnv budget("VX_STUCK_NO_GROWTH_SEC", "1200");
  auto poll = poll_with({"ChatGPT"}, 3000);
  LegState leg = leg_of(*poll, "ChatGPT");
  const double t = poll->now();
  control::FailAgentArgs card;
  card.auto_skip_deadline = core::epoch_now_ms() + 1800000;
  control::fail_agent("chatgpt", "ChatGPT seems stuck", card);
  leg.p->stuck_alerted_at = leg.p->stuck_warned_at = t - 30;
  // Flat for 100 s, well inside the budget, so the changes below come from the two requests and
  // not from the stuck check.
  leg.p->last_growth_time = t - 100;
  control::_controls.request_poke_agent("chatgpt");
  control::_controls.request_wait_longer_agent("chatgpt");
  leg.scrape_ok = true;
  std::string out = captured([&] { on_loop(poll->growth(leg)); });
  auto l = log_tails(out);
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] User poked \u2014 sending 'please continue' follow-up"));
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] User granted another 20 min of no-growth budget"));
  EXPECT_THAT(l, Not(Contains(HasSubstr("Poke failed"))));  // a paste that fails answers false
  EXPECT_DOUBLE_EQ(leg.p->growth_time(), t);
  EXPECT_EQ(leg.p->stuck_alerted_at, 0.0);
  EXPECT_EQ(leg.p->stuck_warned_at, 0.0);
  EXPECT_TRUE(control::_pending_decisions.empty());
  // consume answers false because the step has already taken the request. A second tick would not
  // send the message or extend the budget again.
  EXPECT_FALSE(control::_controls.consume_poke_agent("chatgpt"));
  EXPECT_FALSE(control::_controls.consume_wait_longer_agent("chatgpt"));
  // The card itself stays on the web app: nothing withdrew it.
  EXPECT_TRUE(testkit::recent_events_of("pipeline_warning").empty());
}

// The verdict is the word after "conclusion" and a colon, in either case and with or without
// spaces around the colon. The first such line decides, so a later "CONCLUSION: stuck" does not
// overrule "working". The word stuck on its own, or an empty reply, is not a stuck verdict.
TEST_F(RoundRobinDecisions, TheArbitersVerdictLine) {
  struct Case {
    const char* text;
    bool stuck;
  } cases[] = {
      {"CONCLUSION: stuck", true},
      {"Looked at the page.\nConclusion : STUCK \u2014 nothing there", true},
      {"conclusion:stuck", true},
      {"CONCLUSION: working", false},
      {"CONCLUSION: working. (Earlier I thought CONCLUSION: stuck.)", false},
      {"The page looks stuck.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_arbiter_says_stuck(c.text), c.stuck) << c.text;
}

}  // namespace
}  // namespace zv::phases
