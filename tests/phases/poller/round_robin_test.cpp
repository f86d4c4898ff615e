// The phase 2 poller's steps without a browser, on the stepping clock and scripted neighbours:
// the settings, the dwell, the deadline sweep, the hard caps, the exit sweep, the session
// check and the progress scrape, and the leg's guard.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/control/cards_fixture.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/record_fields.hpp"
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

template <class T>
T on_loop(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}

// What the scripted neighbours answer and what they saw.
struct Script {
  std::string text = "partial report";
  bool extract_throws = false;
  std::function<void()> during_extract;
  std::vector<std::string> extracted;  // labels
  std::vector<std::pair<bool, std::string>> expiry;  // answers in order; then not expired
  size_t expiry_calls = 0;
  bool expiry_throws = false;
  std::vector<std::string> scraped;  // labels
  Record snapshot = Record{{"status", "generating"}, {"sources", 3}};
  bool scrape_throws = false;
};

asio::awaitable<std::string> scripted_extract(std::shared_ptr<Script> s, std::string label) {
  s->extracted.push_back(label);
  if (s->during_extract) s->during_extract();
  if (s->extract_throws) throw std::runtime_error("extractor broke");
  co_return s->text;
}
asio::awaitable<std::pair<bool, std::string>> scripted_expiry(std::shared_ptr<Script> s) {
  if (s->expiry_throws) throw std::runtime_error("probe broke");
  std::pair<bool, std::string> a{false, ""};
  if (s->expiry_calls < s->expiry.size()) a = s->expiry[s->expiry_calls];
  ++s->expiry_calls;
  co_return a;
}
asio::awaitable<Record> scripted_scrape(std::shared_ptr<Script> s, std::string label) {
  s->scraped.push_back(label);
  if (s->scrape_throws) throw std::runtime_error("page went away");
  co_return s->snapshot;
}

RoundRobinNeighbours scripted_table(std::shared_ptr<Script> s) {
  RoundRobinNeighbours t = default_round_robin_neighbours();
  for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
    t.extract_fns[name] = [s](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*,
                              std::string label, bool) { return scripted_extract(s, std::move(label)); };
    const std::string label = name;
    t.scrape_fns[name] = [s, label](cdp::PagePtr) { return scripted_scrape(s, label); };
  }
  t.detect_session_expiry = [s](cdp::PagePtr, std::string, std::string) { return scripted_expiry(s); };
  return t;
}

class RoundRobinSteps : public control::test::OfflineCardsTest {
 protected:
  void SetUp() override {
    control::test::OfflineCardsTest::SetUp();
    control::_controls.reset();
    control::_runtime.reset();
    script = std::make_shared<Script>();
    set_round_robin_neighbours(scripted_table(script));
  }
  void TearDown() override {
    set_round_robin_neighbours(default_round_robin_neighbours());
    control::_controls.reset();
    control::_runtime.reset();
    control::test::OfflineCardsTest::TearDown();
  }
  // A poll after set-up with no agents, then `names` pending (no pages), started `age` ago.
  std::unique_ptr<RoundRobinPoll> poll_with(std::vector<std::string> names, double age = 0) {
    auto poll = std::make_unique<RoundRobinPoll>(NamedMap<P2Agent>{}, nullptr, nullptr, 90, 120, false);
    poll->setup();
    for (const auto& n : names) {
      auto p = std::make_shared<PendingAgent>();
      p->start_time = poll->now() - age;
      p->url = "https://example.test/" + n;
      poll->pending.set(n, p);
      P2Agent a;
      a.url = p->url;
      poll->agents.set(n, a);
    }
    return poll;
  }
  static LegState leg_of(RoundRobinPoll& poll, const std::string& name) {
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    l.p = poll.pending.at(name);
    l.elapsed = poll.now() - l.p->start_time;
    return l;
  }
  static std::string status_of(RoundRobinPoll& poll, const std::string& name) {
    auto* r = poll.results.find(name);
    return r ? core::text_at(r->record, "status") : "";
  }
  std::shared_ptr<Script> script;
  testkit::StepClock clock;
};

// --- set-up ----------------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, ABadIntegerSettingFallsBackWithOneWarning) {
  struct Case {
    const char* var;
    const char* value;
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
    std::string out = captured([&] {
      for (int i = 0; i < 2; ++i) {  // a second poll of the run reads it again, silently
        RoundRobinPoll poll({}, nullptr, nullptr, 90, 120, false);
        EXPECT_FALSE(poll.setup());
        EXPECT_EQ(poll.*c.field, c.want);
      }
    });
    EXPECT_EQ(lines_with(out, c.var).size(), c.warns ? 1u : 0u) << out;
  }
  testkit::ScopedEnv env("MIN_AGENT_WAIT_MIN", "x");
  RoundRobinPoll poll({}, nullptr, nullptr, 90, 120, false);
  (void)captured([&] { poll.setup(); });
  EXPECT_EQ(poll.MIN_WAIT.at("Gemini"), 300.0);
}

TEST_F(RoundRobinSteps, AgentsWithoutATabAreNeverPolled) {
  NamedMap<P2Agent> agents;
  agents.set("ChatGPT", P2Agent{nullptr, "https://chatgpt.com/c/1", true, {}, {}, {}});
  agents.set("Claude", P2Agent{});
  RoundRobinPoll poll(agents, nullptr, nullptr, 90, 120, false);
  std::string out = captured([&] { EXPECT_FALSE(poll.setup()); });
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Round-robin polling")));
  EXPECT_EQ(control::_runtime.phase.load(), 0);
  EXPECT_EQ(poll.results.at("ChatGPT").record,
            (Record{{"status", "not_verified"}, {"text", ""}, {"url", "https://chatgpt.com/c/1"}}));
  EXPECT_EQ(poll.results.keys(), (std::vector<std::string>{"ChatGPT", "Claude"}));

  // The whole poll: no tick, and the exit sweep greys both tiles.
  RoundRobinPoll whole(agents, nullptr, nullptr, 90, 120, false);
  NamedMap<AgentResult> results;
  out = captured([&] { results = on_loop(whole.run()); });
  EXPECT_EQ(whole._tick_counter, 0);
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Still polling")));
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
    if (c.done_marker) poll->pending.at("Gemini")->done_marker_first_at = poll->now();
    clock.clear_sleeps();
    on_loop(poll->_leg_dwell());
    double total = 0;
    for (double s : clock.sleep_seconds()) {
      EXPECT_LE(s, 5.0);
      total += s;
    }
    EXPECT_DOUBLE_EQ(total, c.total);
  }
}

TEST_F(RoundRobinSteps, WhatEndsADwell) {
  struct Case {
    const char* name;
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
    clock.on_sleep = [&](auto, auto) -> std::optional<std::string> {
      double slept = 0;
      for (double s : clock.sleep_seconds()) slept += s;
      if (slept >= 20.0) c.request();  // 20 s into the minute
      return std::nullopt;
    };
    on_loop(poll->_leg_dwell());
    clock.on_sleep = nullptr;
    EXPECT_EQ(clock.sleep_seconds(), (std::vector<double>{5, 5, 5, 5}));
  }
}

// --- the deadline sweep ----------------------------------------------------------------------------

TEST_F(RoundRobinSteps, DueDeadlines) {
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
    control::_controls.reset();
    control::_runtime.auto_skip_stuck = true;
    control::test::reset_cards();
    script->extracted.clear();
    auto poll = poll_with({"ChatGPT", "Gemini"}, 600);
    control::FailAgentArgs card;
    card.auto_skip_deadline = core::epoch_now_ms() + c.offset_ms;
    control::fail_agent("gemini", "Gemini seems stuck", card);
    ASSERT_EQ(control::_pending_decisions.size(), 1u);
    if (c.before) c.before(*poll);
    std::string out = captured([&] { on_loop(poll->_fire_due_autoskips()); });
    if (!c.fires) {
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
    EXPECT_TRUE(poll->pending.contains("ChatGPT"));
    EXPECT_TRUE(control::_pending_decisions.empty());
    const Record& r = poll->results.at("Gemini").record;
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
  control::_disarm_registry("__all__");

  // The user acts while the partial text is read: the sweep leaves the agent alone.
  control::FailAgentArgs card;
  card.auto_skip_deadline = core::epoch_now_ms();
  control::fail_agent("claude", "Claude seems stuck", card);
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
    auto p = poll_with({"Claude"}, 60);
    control::_controls.hv_blocked.clear();
    if (c.walled) control::_controls.hv_blocked["claude"] = "Cloudflare";
    script->extract_throws = c.throws;
    script->extracted.clear();
    control::fail_agent("claude", "Claude seems stuck", card);
    out = captured([&] { on_loop(p->_fire_due_autoskips()); });
    EXPECT_THAT(log_tails(out), Contains(c.line));
    EXPECT_EQ(script->extracted.empty(), c.walled);
    EXPECT_EQ(status_of(*p, "Claude"), "auto_skipped");
    EXPECT_EQ(core::text_at(p->results.at("Claude").record, "text"), "");
  }
  script->extract_throws = false;
}

TEST_F(RoundRobinSteps, TheStuckCardsDeadline) {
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
      EXPECT_EQ(*d, core::epoch_now_ms() + 1800000);
    }
  }
}

// --- the hard caps ---------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, HardCaps) {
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
      leg.p->awaiting_decision = Record{{"kind", "agent_error"}, {"key", "chatgpt"}, {"since", 0}, {"timeout", 0}};
      control::FailAgentArgs card;
      card.auto_skip_deadline = core::epoch_now_ms() + 100000;
      control::fail_agent("chatgpt", "x", card);
    }
    LegStep step = LegStep::go_on;
    std::string out = captured([&] {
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
    EXPECT_EQ(r["elapsed_sec"], static_cast<long long>(c.age));
    auto skipped = testkit::recent_events_of("agent_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["data"]["reason"], "auto_skip_hard_cap");
    const std::string notice = skipped[0]["data"]["detail"];
    if (c.parked) {
      EXPECT_EQ(leg.p->awaiting_decision, nullptr);
      EXPECT_TRUE(control::_pending_decisions.empty());
      EXPECT_THAT(notice, HasSubstr("ChatGPT sat on an unanswered alert past the time limit"));
      EXPECT_THAT(log_tails(out), Contains("[WARN] [ChatGPT] Parked agent hit the 5400s hard cap \u2014 "
                                           "auto-skipping (the card went unanswered too long)"));
      EXPECT_TRUE(lines_with(out, "hands-off").empty());  // the parked cap says nothing of the wall
    } else {
      EXPECT_THAT(notice, HasSubstr("ChatGPT ran past the 90-min limit"));
      EXPECT_THAT(out, HasSubstr("[ChatGPT] Auto-skip \u2014 ran past the 90-min limit (elapsed " +
                                 std::to_string(static_cast<long long>(c.age) / 60) + "m)."));
    }
  }
}

// --- the exit sweep --------------------------------------------------------------------------------

TEST_F(RoundRobinSteps, TheExitSweep) {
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
  cloud::set_run_identity("u-1", "rid-exit-sweep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::detail::clear_status_memos();
    cloud::detail::clear_recent_events();
    control::_runtime.auto_skip_stuck = c.auto_skip;
    if (*c.persisted) cloud::detail::remember_agent_status("rid-exit-sweep", "gemini", c.persisted);
    RoundRobinPoll poll({}, nullptr, nullptr, 90, 120, false);
    poll.setup();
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
    EXPECT_EQ(core::text_at(r, "url"), "https://gemini.google.com/app/1");
    EXPECT_EQ(lines_with(out, "greying the tile + closing the tab so it matches a normal skip").size(), 1u);
  }
  // The log line names the status and the persisted mark, "?" for none.
  cloud::detail::clear_status_memos();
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
  EXPECT_EQ(poll.results.at("Claude").record["elapsed_sec"], 42);
  cloud::clear_run_identity();
}

// --- the session check and the scrape --------------------------------------------------------------

TEST_F(RoundRobinSteps, TheSessionCheckAsksOncePerTwoMinutes) {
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
    EXPECT_EQ(leg.p->last_auth_check, c.asks ? poll->now() : before);
  }
}

TEST_F(RoundRobinSteps, ASignOutNeedsTwoLooksInARow) {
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
      on_loop(core::wait_clock().sleep(121s));
    }
    auto cards = testkit::recent_events_of("pipeline_error");
    ASSERT_EQ(cards.size(), c.cards);
    PendingAgent& p = *poll->pending.at("Claude");
    EXPECT_EQ(p.session_expiry_hits, c.hits_after);
    EXPECT_EQ(lines_with(out, "[WARN] [Claude] Possible session expiry (redirect_to_login_url) \u2014 waiting for "
                              "2nd confirmation before alerting")
                  .size(),
              c.cards ? 1u : static_cast<size_t>(std::count(c.answers.begin(), c.answers.end(), true)));
    if (!c.cards) {
      EXPECT_FALSE(p.parked());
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
    EXPECT_DOUBLE_EQ(p.awaiting_decision["since"].get<double>(), poll->now() - 121);
  }
}

TEST_F(RoundRobinSteps, TheProgressScrape) {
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
    s->expiry_throws = label == "ChatGPT";
    return scripted_expiry(s);
  };
  std::string out = captured([&] { on_loop(poll->legs({"ChatGPT", "Gemini", "Claude"})); });
  EXPECT_THAT(log_tails(out),
              Contains("[WARN] [ChatGPT] Leg failed: probe broke \u2014 polling the other agents on"));
  EXPECT_EQ(script->scraped, (std::vector<std::string>{"Gemini", "Claude"}));
  EXPECT_EQ(poll->pending.size(), 3u);
}

}  // namespace
}  // namespace zv::phases
