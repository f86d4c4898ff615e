// The phase 2 poller's decision steps on real tabs of the three sites' conversation pages in
// a headless session, with the Anthropic peer as the computer-use model and scripted
// extractors and scrapers, on the stepping clock: the skip step by kind of marker, a parked
// leg that leaves its tab alone, the stuck arbiter's verdicts, the reload rescue and the poke.
#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/browser/session_harness.hpp"
#include "tests/control/cards_fixture.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/epoch_clock.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/poller/round_robin.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

// The neighbour functions and the test share one of these through a shared_ptr. Labels are kept in
// call order, so a test can check which agents were reached and in what sequence. on_extract runs
// while an extraction is under way, which lets a test change the controls in the middle of a
// poller step.
struct Seen {
  std::vector<std::string> extracted, scraped;
  std::function<void(const std::string&)> on_extract;
};

// Both parameters are taken by value because a coroutine outlives the call expression that starts
// it. The answer is the lower-cased label plus " partial", so Gemini gives "gemini partial", the
// 14 characters that the skip test expects as partial_chars.
asio::awaitable<std::string> seen_extract(std::shared_ptr<Seen> s, std::string label) {
  s->extracted.push_back(label);
  if (s->on_extract) s->on_extract(label);
  co_return core::to_lower_ascii(label) + " partial";
}
// Reports "generating" with no text length and no sources, so a polled leg neither finishes nor
// shows growth through its scrape.
asio::awaitable<Record> seen_scrape(std::shared_ptr<Seen> s, std::string label) {
  s->scraped.push_back(label);
  co_return Record{{"status", "generating"}};
}
// Stands in for the session check with a plain false and no detail, so that the tests' legs go on
// to the scrape.
asio::awaitable<std::pair<bool, std::string>> signed_in() { co_return std::pair<bool, std::string>{false, ""}; }

// Brief delivery's verified paste, stood in for by typing into the fixture's composer.
std::vector<std::string> g_pastes;
// Answers true only when the text can be read back from the composer. The call is noted first, so
// g_pastes also shows a paste that then found no composer. The entry joins label and retry count,
// as in "Claude-poke x2".
asio::awaitable<bool> composer_paste(cdp::PagePtr page, std::string text, std::string, std::string label,
                                     int max_retries) {
  g_pastes.push_back(label + " x" + std::to_string(max_retries));
  co_await page->bring_to_front();
  auto composer = co_await page->query_selector("#composer");
  if (!composer) co_return false;
  co_await composer->focus();
  co_await page->keyboard().insert_text(text);
  // The value is read from the page again because insert_text by itself does not tell whether the
  // composer took the text.
  Record value = co_await composer->evaluate("(e) => e.value");
  co_return value.is_string() && value.get<std::string>().find(text) != std::string::npos;
}

// name is the agent's display name and the key in the poller's maps; the controls use its
// lower-case form, such as "gemini". host and path together make the address of the agent's tab.
struct Site {
  const char* name;
  const char* host;
  const char* path;
};
// The order matters: three_agents adds the agents in this order, and the skip test expects the
// scrapes as ChatGPT, Gemini, Claude. Each path must start with the prefix that SetUp serves for
// its host.
constexpr Site kSites[] = {{"ChatGPT", "chatgpt.com", "/c/6780aa01"},
                           {"Gemini", "gemini.google.com", "/app/9f3e21c0"},
                           {"Claude", "claude.ai", "/chat/4b1c-77de"}};

// Joins real tabs with scripted neighbours. SetUp installs the neighbours, a test then opens tabs
// with three_agents, hands them to poll_of, and drives a whole tick or a single step. The
// controls, runtime, status memos and paste hook are global, so they are reset here and again
// inside the tests that loop over cases.
class RoundRobinDecisionsOnTabs : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    // A fatal failure in prepare() returns from SetUp at this point, before the server and the
    // session are used.
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("chatgpt.com", "/c/", "followup.html");
    server.serve_prefix("gemini.google.com", "/app/", "followup.html");
    server.serve_prefix("claude.ai", "/chat/", "followup.html");
    control::test::begin_offline_cards();
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_status_memos();
    g_pastes.clear();
    control::set_verified_paste_hook(&composer_paste);
    // The session is opened before client() is asked for the computer-use client that the polls
    // will point to.
    open_session(true, FixtureServer::url("chatgpt.com", "/generating.html"));
    cua_client.emplace(client());
    seen = std::make_shared<Seen>();
    // The lambdas capture this copy of the shared_ptr and not the fixture, so the record lives as
    // long as the installed neighbour table does.
    auto s = seen;
    // Starting from the defaults means that just the scrapers, the extractors and the session
    // check are replaced. The other neighbours stay as the poller normally has them.
    RoundRobinNeighbours t = default_round_robin_neighbours();
    for (const Site& site : kSites) {
      const std::string label = site.name;
      t.scrape_fns[label] = [s, label](cdp::PagePtr) { return seen_scrape(s, label); };
      // The scraper's label is captured here, while the extractor records the label the poller
      // passes in. A wrong label handed to an extraction would therefore show up in
      // seen->extracted.
      t.extract_fns[label] = [s](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*,
                                 std::string l, bool) { return seen_extract(s, std::move(l)); };
    }
    t.detect_session_expiry = [](cdp::PagePtr, std::string, std::string) { return signed_in(); };
    set_round_robin_neighbours(t);
  }
  // The global hooks go back to their defaults before the session closes, so a later test does not
  // inherit this fixture's scripted neighbours or paste function.
  void TearDown() override {
    set_round_robin_neighbours(default_round_robin_neighbours());
    control::set_verified_paste_hook({});
    control::_controls.reset();
    control::_runtime.reset();
    cloud::clear_run_identity();
    control::test::end_cards();
    close_session();
  }
  // One tab per agent on its site's conversation page, each site in its state (generating
  // unless told otherwise).
  NamedMap<P2Agent> three_agents(std::map<std::string, Record> states = {}) {
    NamedMap<P2Agent> agents;
    for (const Site& s : kSites) {
      // The state is set before the tab is opened, so the page already loads in it. A site missing
      // from `states` gets the generating state; an empty record in `states` is a given state,
      // which the rescue test uses for an idle page.
      server.set_state(s.host, states.count(s.name) ? states[s.name] : Record{{"indicator", "stop-label"}});
      P2Agent a;
      a.url = FixtureServer::url(s.host, s.path);
      a.page = run(b->new_tab(a.url));
      a.verified = true;
      agents.set(s.name, a);
    }
    return agents;
  }
  // The agents are passed by value, so the test keeps its own map. That is how a test can still
  // ask whether Gemini's page is closed after the poll has dropped Gemini. The poll points into
  // cua_client, which must therefore stay set while the poll is in use.
  std::unique_ptr<RoundRobinPoll> poll_of(NamedMap<P2Agent> agents) {
    auto poll = std::make_unique<RoundRobinPoll>(std::move(agents), b, &*cua_client, 90, 120, false);
    EXPECT_TRUE(poll->setup());
    return poll;
  }
  // A leg of `name` that reached growth tracking: `age` old, flat for `flat` seconds.
  LegState flat_leg(RoundRobinPoll& poll, const std::string& name, double age, double flat) {
    // The pending entry is shared with the poll, so times written here are the ones the poller's
    // step reads. With age 1500 and flat 1000 the leg started 25 minutes ago and last grew 1000 s
    // ago, which the log line shows as 16m.
    PendingPtr p = poll.pending.at(name);
    const double t = poll.now();
    p->start_time = t - age;
    p->last_growth_time = t - flat;
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    l.p = p;
    l.elapsed = age;
    l.scrape_ok = true;
    l.progress = Record{{"status", "generating"}};
    return l;
  }
  // A property on window does not survive a page load. Marking a tab and looking for the mark
  // later therefore tells whether the tab was reloaded, whatever the poller logged.
  void mark(const cdp::PagePtr& page) { run(page->evaluate("window.__mark = 1")); }
  bool marked(const cdp::PagePtr& page) { return run(page->evaluate("window.__mark === 1")) == Record(true); }
  // Reads the page's own list of sent messages, so it proves that a message was submitted on that
  // tab and not just typed. An entry reads as form, colon, text.
  std::vector<std::string> sent(const cdp::PagePtr& page) {
    std::vector<std::string> out;
    for (const auto& e : run(page->evaluate("window.__sent")))
      out.push_back(e["form"].get<std::string>() + ": " + e["text"].get<std::string>());
    return out;
  }
  // Takes the titles of the cards from the recent pipeline_error events, in the order they were
  // raised. Tests that loop over cases have to clear earlier events first.
  std::vector<std::string> cards_raised() {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of("pipeline_error")) out.push_back(e["data"]["error"]);
    return out;
  }

  // Optional because the client can be made only in SetUp, after the session is open.
  std::optional<core::llm::AnthropicClient> cua_client;
  std::shared_ptr<Seen> seen;
  testkit::StepClock clock;
};

// --- skips -----------------------------------------------------------------------------------------

TEST_F(RoundRobinDecisionsOnTabs, SkipsByKindOfMarker) {
  struct Case {
    const char* name;
    std::function<void(RoundRobinPoll&)> before;  // sets up the marker (Gemini's unless told)
    const char* status;                            // Gemini's result status afterwards; "" none
    const char* reason;                            // the agent_skipped reason; null: none
    // With -1 the event must carry no partial_chars at all, and the full result record is not
    // compared. That is the case for an agent that had left the poll set, where nothing is
    // extracted.
    long long partial_chars;
    bool extracted, tab_closed, still_pending;
    const char* run_status;  // Gemini's run status afterwards; "" unchanged
    const char* line;        // a log line the step writes; null: none checked
  } cases[] = {
      {"a polled agent's Skip", [](RoundRobinPoll&) { control::_controls.request_skip_agent("gemini"); },
       "skipped_by_user", "user_skip", 14, true, true, false, "skipped",
       "[WARN] [Gemini] Skipped by user \u2014 extracting partial output"},
      {"a walled tab",
       [](RoundRobinPoll&) {
         // The wall is noted before the skip is requested. The same tap without it extracts 14
         // characters; with it the tab is closed unread and the text stays empty.
         control::_controls.hv_blocked["gemini"] = "Cloudflare";
         control::_controls.request_skip_agent("gemini");
       },
       "skipped_by_user", "user_skip", 0, false, true, false, "skipped",
       "[WARN] [Gemini] Skipped by user \u2014 verification-walled tab, skipping partial extraction (hands-off)"},
      {"a done stub",
       [](RoundRobinPoll& p) {
         // A result that is already done has to survive the tap. "the report" is 10 characters
         // long, which is where the 10-char figure in the expected line comes from.
         p.results.set("Gemini", AgentResult{Record{{"status", "done"}, {"text", "the report"}}, nullptr});
         control::_controls.request_skip_agent("gemini");
       },
       "done", nullptr, 0, false, true, false, "done",
       "[INFO] [Gemini] Skip on an already-completed agent \u2014 keeping the recorded 10-char report; dropping the "
       "leftover poll stub only"},
      {"an internal marker without a reason", [](RoundRobinPoll&) { control::_controls.skipped_agents.add("gemini"); },
       "failed_setup", nullptr, 0, false, false, false, "",
       "[INFO] [Gemini] dropped from the poll set (internal_marker) \u2014 NOT a user skip; failed status + "
       "Retry/Skip card stay up"},
      {"an internal marker with its reason",
       [](RoundRobinPoll&) {
         // Storing a reason changes just the wording of the log line, compared with the case
         // before. The outcome is the same: no agent_skipped event, and the tab stays open.
         control::_controls.auto_skip_reasons.set("gemini", "login_required_timeout");
         control::_controls.skipped_agents.add("gemini");
       },
       "failed_setup", nullptr, 0, false, false, false, "",
       "[INFO] [Gemini] dropped from the poll set (login_required_timeout) \u2014 NOT a user skip; failed status + "
       "Retry/Skip card stay up"},
      {"after leaving the poll set, persisted complete",
       [](RoundRobinPoll& p) {
         // With Gemini out of the pending set and no result stored, the remembered "complete"
         // status alone tells the step that a report exists. It is stored under "rid-skips", the
         // run id set below the table.
         p.pending.erase("Gemini");
         cloud::detail::remember_agent_status("rid-skips", "gemini", "complete");
         control::_controls.request_skip_agent("gemini");
       },
       "", nullptr, 0, false, true, false, "done",
       "[INFO] [Gemini] Skip after leaving poll \u2014 agent already completed (persisted='complete', "
       "results_done=False); keeping the report, not greying the tile"},
      {"after leaving the poll set, a done report",
       [](RoundRobinPoll& p) {
         p.pending.erase("Gemini");
         p.results.set("Gemini", AgentResult{Record{{"status", "done"}, {"text", "the report"}}, nullptr});
         control::_controls.request_skip_agent("gemini");
       },
       "done", nullptr, 0, false, true, false, "done",
       "[INFO] [Gemini] Skip after leaving poll \u2014 agent already completed (persisted=None, results_done=True); "
       "keeping the report, not greying the tile"},
      {"after leaving the poll set, failed",
       [](RoundRobinPoll& p) {
         // Here neither the result nor the remembered status says finished, so the tap replaces
         // "agent_error" with "skipped_by_user". An event is sent with its own reason, to tell it
         // from a skip of a polled agent.
         p.pending.erase("Gemini");
         p.results.set("Gemini", AgentResult{Record{{"status", "agent_error"}, {"text", ""}}, nullptr});
         cloud::detail::remember_agent_status("rid-skips", "gemini", "errored");
         control::_controls.request_skip_agent("gemini");
       },
       "skipped_by_user", "user_skip_after_leaving_poll", -1, false, true, false, "skipped",
       "[INFO] [Gemini] Skipped by user after leaving the poll set \u2014 closing its leftover tab"},
      {"an earlier wall auto-skip wins over a tap",
       [](RoundRobinPoll&) {
         // The wall's auto-skip already accounts for this agent. The tap is used up, yet no second
         // agent_skipped event goes out, and the result is "skipped_auto_hv" and not
         // "skipped_by_user".
         control::_controls.hv_auto_skipped.insert("gemini");
         control::_controls.request_skip_agent("gemini");
       },
       "skipped_auto_hv", nullptr, 0, false, false, false, "", nullptr},
      {"an unknown key", [](RoundRobinPoll&) { control::_controls.request_skip_agent("notebooklm"); }, "", nullptr, 0,
       false, false, true, "", nullptr},
  };
  // The run id must equal the one that the cases pass to remember_agent_status, since the statuses
  // are remembered per run.
  cloud::set_run_identity("u-1", "rid-skips");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_status_memos();
    seen->extracted.clear();
    seen->scraped.clear();
    auto agents = three_agents();
    auto poll = poll_of(agents);
    c.before(*poll);
    // Events and log position are taken after the case's own set-up and after poll_of, so that
    // what is checked below comes from the tick alone.
    cloud::detail::clear_recent_events();
    const size_t from = lines().size();
    EXPECT_EQ(run(poll->tick()), TickStep::go_on);
    auto l = lines_since(from);
    if (c.line) {
      EXPECT_THAT(l, Contains(c.line));
    }
    // The three marker sets must be empty after one tick, even for a key that matches no agent. A
    // marker left behind would be handled again on the next tick.
    EXPECT_TRUE(control::_controls.skipped_agents.empty());
    EXPECT_TRUE(control::_controls.user_skip_taps.empty());
    EXPECT_TRUE(control::_controls.auto_skip_reasons.empty());
    EXPECT_EQ(poll->pending.contains("Gemini"), c.still_pending);
    // The siblings were polled in the same tick.
    std::vector<std::string> polled = {"ChatGPT", "Claude"};
    if (c.still_pending) polled = {"ChatGPT", "Gemini", "Claude"};
    EXPECT_EQ(seen->scraped, polled);
    EXPECT_EQ(seen->extracted.empty(), !c.extracted);
    EXPECT_EQ(agents.at("Gemini").page->is_closed(), c.tab_closed);
    EXPECT_FALSE(agents.at("Claude").page->is_closed());
    const AgentResult* r = poll->results.find("Gemini");
    // A missing result reads as an empty string, which is how the cases with status "" require
    // that no result was written.
    EXPECT_EQ(r ? core::text_at(r->record, "status") : "", c.status);
    if (std::string(c.status) == "skipped_by_user" && c.partial_chars >= 0) {
      EXPECT_EQ(r->record, (Record{{"status", "skipped_by_user"},
                                   {"text", c.extracted ? "gemini partial" : ""},
                                   {"url", agents.at("Gemini").url},
                                   {"page", nullptr},
                                   {"elapsed_sec", 0}}));
    }
    if (*c.run_status) {
      EXPECT_EQ(control::_runtime.agent_statuses["gemini"], c.run_status);
    }
    auto skipped = testkit::recent_events_of("agent_skipped");
    // A null reason asks for the absence of the event, and there is nothing further to compare for
    // such a case.
    if (!c.reason) {
      EXPECT_TRUE(skipped.empty());
      continue;
    }
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["agent"], "gemini");
    EXPECT_EQ(skipped[0]["data"]["reason"], c.reason);
    if (c.partial_chars >= 0) {
      EXPECT_EQ(skipped[0]["data"]["partial_chars"], c.partial_chars);
    } else {
      EXPECT_FALSE(skipped[0]["data"].contains("partial_chars"));
    }
  }
}

// Shows that a skip step works on the markers present when it starts. Claude's marker arrives
// while Gemini is being extracted; it must neither be handled in the same step nor be lost when
// the step clears what it handled.
TEST_F(RoundRobinDecisionsOnTabs, AMarkerAddedDuringTheStepWaitsATick) {
  auto agents = three_agents();
  auto poll = poll_of(agents);
  control::_controls.request_skip_agent("gemini");
  seen->on_extract = [](const std::string&) { control::_controls.request_skip_agent("claude"); };
  run(poll->skips());
  // Without this, Claude's own extraction in the second step would request another skip for
  // Claude.
  seen->on_extract = nullptr;
  EXPECT_FALSE(poll->pending.contains("Gemini"));
  EXPECT_TRUE(poll->pending.contains("Claude"));
  EXPECT_TRUE(control::_controls.skipped_agents.contains("claude"));
  run(poll->skips());
  EXPECT_FALSE(poll->pending.contains("Claude"));
  EXPECT_EQ(seen->extracted, (std::vector<std::string>{"Gemini", "Claude"}));
}

// --- parks -----------------------------------------------------------------------------------------

TEST_F(RoundRobinDecisionsOnTabs, AParkedLegLeavesItsTabBehind) {
  auto agents = three_agents();
  auto poll = poll_of(agents);
  // Puts a tab other than Gemini's in front, so that a switch made by the parked leg would be
  // noticed.
  run(b->switch_to_page(agents.at("ChatGPT").page));
  poll->pending.at("Gemini")->awaiting_decision =
      Record{{"kind", "agent_error"}, {"key", "gemini"}, {"since", poll->now()}, {"timeout", 0}};
  EXPECT_EQ(run(poll->guarded_leg("Gemini")), LegStep::end_leg);
  EXPECT_EQ(b->page, agents.at("ChatGPT").page);
  EXPECT_EQ(poll->pending.at("Gemini")->poll_cycles, 0);
  EXPECT_TRUE(seen->scraped.empty());
  // A live agent's leg counts its cycle and brings its tab to the front.
  EXPECT_EQ(run(poll->guarded_leg("Claude")), LegStep::go_on);
  EXPECT_EQ(b->page, agents.at("Claude").page);
  EXPECT_EQ(poll->pending.at("Claude")->poll_cycles, 1);
  EXPECT_EQ(seen->scraped, std::vector<std::string>{"Claude"});
}

// --- the stuck arbiter -----------------------------------------------------------------------------

TEST_F(RoundRobinDecisionsOnTabs, TheArbitersVerdicts) {
  // One probe uses up the four errors, its first request and the retries. The check that no reply
  // is left pending would fail if it gave up sooner.
  std::vector<peers::Reply> five_hundreds(4, anthropic::error(500));
  struct Case {
    const char* name;
    std::vector<peers::Reply> replies;
    bool stuck;
    bool auto_skip;
    const char* window;  // VX_AUTO_SKIP_UNACTED_SEC
    // Whether the card gets an auto-skip deadline. That takes a stuck verdict, auto-skip switched
    // on and a window above 0; the last two cases each lack one of these and still raise the card.
    bool deadline;
  } cases[] = {
      {"stuck", {anthropic::text("The report area is empty.\nCONCLUSION: stuck")}, true, true, "1800", true},
      {"working", {anthropic::text("Many sources are listed. CONCLUSION: working")}, false, true, "1800", false},
      {"working before stuck", {anthropic::text("conclusion: WORKING, not conclusion: stuck")}, false, true, "1800",
       false},
      {"no verdict line", {anthropic::text("I looked at the page.")}, false, true, "1800", false},
      {"a 500 past the loop's retries", five_hundreds, false, true, "1800", false},
      {"stuck with auto-skip off", {anthropic::text("CONCLUSION: stuck")}, true, false, "1800", false},
      {"stuck with no window", {anthropic::text("CONCLUSION: stuck")}, true, true, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv window("VX_AUTO_SKIP_UNACTED_SEC", c.window);
    control::_controls.reset();
    control::_runtime.reset();
    // Set after the runtime reset, so the reset cannot undo the case's choice.
    control::_runtime.auto_skip_stuck = c.auto_skip;
    control::test::reset_cards();
    // The peer counts requests over the whole test, so this number is also the index of the
    // current case's first request in peer.requests().
    const size_t asked_before = peer.request_count();
    for (const auto& r : c.replies) peer.push(r);
    auto agents = three_agents();
    auto poll = poll_of(agents);
    LegState leg = flat_leg(*poll, "Gemini", 1500, 1000);
    const size_t from = lines().size();
    EXPECT_EQ(run(poll->growth(leg)), LegStep::go_on);
    auto l = lines_since(from);
    EXPECT_THAT(l, Contains("[WARN] [Gemini] No observed growth for 16m (elapsed 25m) \u2014 CUA arbiter deciding "
                            "stuck-vs-slow"));
    EXPECT_THAT(l, Not(Contains(HasSubstr("probe failed"))));
    EXPECT_EQ(peer.pending(), 0u);
    auto reqs = peer.requests();
    ASSERT_GT(reqs.size(), asked_before);
    const peers::RecordedRequest& req = reqs[asked_before];
    EXPECT_EQ(req.model, outside::models::CUA_MODEL);
    EXPECT_THAT(req.body, HasSubstr("GENUINELY STUCK or merely SLOW"));
    EXPECT_THAT(req.body, HasSubstr(std::string(outside::prompts::PROMPT_DIAGNOSE).substr(0, 40)));
    const PendingAgent& p = *leg.p;
    if (!c.stuck) {
      EXPECT_THAT(l, Contains("[INFO] [Gemini] CUA arbiter: WORKING \u2014 output visible despite flat scrape; "
                              "resetting growth clock (no stuck alert)"));
      EXPECT_TRUE(cards_raised().empty());
      // A working verdict restarts the growth clock at the present time, so the leg has to stay
      // flat for a full budget before it is questioned again.
      EXPECT_DOUBLE_EQ(p.growth_time(), poll->now());
      continue;
    }
    EXPECT_THAT(l, Contains("[WARN] [Gemini] CUA arbiter: CONFIRMED STUCK"));
    EXPECT_THAT(l, Contains("[WARN] [Gemini] raising the [Retry][Skip] card (no reload rescue available for this "
                            "agent)"));
    // Gemini goes straight to the card. Its reload flag must stay untouched because no reload took
    // place.
    EXPECT_FALSE(p._reload_rescue_used);
    EXPECT_DOUBLE_EQ(p.stuck_alerted_at, poll->now());
    EXPECT_DOUBLE_EQ(p.stuck_warned_at, poll->now());
    EXPECT_DOUBLE_EQ(p.growth_time(), poll->now() - 1000);  // a stuck verdict leaves the clock alone
    auto cards = testkit::recent_events_of("pipeline_error");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["data"]["error"], "Gemini seems stuck");
    EXPECT_EQ(cards[0]["data"]["details"],
              "Gemini stopped producing output \u2014 likely a platform-side glitch. Retry to restart it, or Skip to "
              "continue without it.");
    EXPECT_EQ(control::_pending_decisions.size(), c.deadline ? 1u : 0u);
    if (c.deadline) {
      // 1800 s is 1,800,000 ms from now. The tolerance of 1 ms covers rounding in the stored
      // number.
      EXPECT_NEAR(control::_pending_decisions.begin().value()["deadline"].get<double>(),
                  static_cast<double>(core::epoch_now_ms() + 1800000), 1.0);
    }
  }
}

// The chosen agent's tab opens idle and its site is then switched to after_reload, a state the tab
// can show only by loading again. A page that comes back generating ends the leg quietly, one that
// comes back idle gets its card, and a spent reload leads to the card with the page left alone.
TEST_F(RoundRobinDecisionsOnTabs, TheReloadRescue) {
  struct Case {
    const char* name;
    const char* agent;
    Record after_reload;  // the site's state the reloaded page comes back in
    bool rescue_used;     // the record's one reload already spent
    bool reloads, carded;
  } cases[] = {
      {"Claude comes back generating", "Claude", Record{{"indicator", "stop-label"}}, false, true, false},
      {"ChatGPT comes back generating", "ChatGPT", Record{{"indicator", "stop-button"}}, false, true, false},
      {"Claude comes back idle", "Claude", Record::object(), false, true, true},
      {"the reload already spent", "ChatGPT", Record{{"indicator", "stop-button"}}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::_runtime.reset();
    control::test::reset_cards();
    peer.push(anthropic::text("CONCLUSION: stuck"));
    auto agents = three_agents(std::map<std::string, Record>{{c.agent, Record::object()}});
    auto poll = poll_of(agents);
    const cdp::PagePtr page = agents.at(c.agent).page;
    mark(page);
    for (const Site& s : kSites)
      if (std::string(s.name) == c.agent) server.set_state(s.host, c.after_reload);
    LegState leg = flat_leg(*poll, c.agent, 1500, 1000);
    leg.p->_reload_rescue_used = c.rescue_used;
    // Read before the step because the reload waits 5 s on the clock. The warning time equals this
    // moment, while the growth time after a recovery equals the later one.
    const double asked_at = poll->now();
    const size_t from = lines().size();
    const LegStep step = run(poll->growth(leg));
    auto l = lines_since(from);
    const std::string tag = std::string("[") + c.agent + "] ";
    EXPECT_EQ(marked(page), !c.reloads);
    EXPECT_TRUE(leg.p->_reload_rescue_used);
    EXPECT_DOUBLE_EQ(leg.p->stuck_warned_at, asked_at);  // the throttle runs either way
    if (c.reloads) {
      EXPECT_THAT(l, Contains("[WARN] " + tag + "stuck \u2014 reloading the tab once before carding it"));
      EXPECT_EQ(clock.count(5s), 1u);
    }
    if (!c.carded) {
      // The leg ends here since what was scraped before the reload no longer describes the page. A
      // carded leg goes on instead.
      EXPECT_EQ(step, LegStep::end_leg);
      EXPECT_THAT(l, Contains("[INFO] " + tag + "recovered after reload \u2014 still generating, no card raised "
                                                "(silent self-heal)"));
      EXPECT_TRUE(cards_raised().empty());
      EXPECT_EQ(leg.p->stuck_alerted_at, 0.0);
      EXPECT_DOUBLE_EQ(leg.p->growth_time(), poll->now());
      EXPECT_DOUBLE_EQ(leg.p->last_heartbeat, poll->now());
    } else {
      EXPECT_EQ(step, LegStep::go_on);
      EXPECT_THAT(l, Contains(c.reloads ? "[WARN] " + tag + "still stuck after the reload \u2014 raising the "
                                                            "[Retry][Skip] card"
                                        : "[WARN] " + tag + "raising the [Retry][Skip] card (no reload rescue "
                                                            "available for this agent)"));
      EXPECT_EQ(cards_raised(), std::vector<std::string>{std::string(c.agent) + " seems stuck"});
    }
    // The sleeps are forgotten after each case, so the check for exactly one 5 s wait starts from
    // zero in the next.
    clock.clear_sleeps();
  }
}

// Follows one leg through four calls. With the first question at time 0 and the 5 s reload wait,
// the second call comes at about 1005 s: flat past the budget but inside the 1200 s throttle, so
// no question. The third, at about 1305 s, asks again and raises the card.
TEST_F(RoundRobinDecisionsOnTabs, AfterASilentRescueTheThrottleHoldsThenALaterStuckIsCarded) {
  testkit::ScopedEnv throttle("VX_STUCK_WARN_THROTTLE_SEC", "1200");
  auto agents = three_agents();
  auto poll = poll_of(agents);
  const cdp::PagePtr page = agents.at("Claude").page;
  peer.push(anthropic::text("CONCLUSION: stuck"));
  LegState leg = flat_leg(*poll, "Claude", 1500, 1000);
  EXPECT_EQ(run(poll->growth(leg)), LegStep::end_leg);  // reloaded, back generating
  EXPECT_EQ(peer.request_count(), 1u);
  // Marked after the first reload, so the mark is lost only if a second reload happens.
  mark(page);
  // Flat past the no-growth budget, within the throttle: not asked.
  run(core::wait_clock().sleep(1000s));
  // The leg is reused between calls, so its age has to be worked out again after the clock has
  // moved.
  leg.elapsed = poll->now() - leg.p->start_time;
  EXPECT_EQ(run(poll->growth(leg)), LegStep::go_on);
  EXPECT_EQ(peer.request_count(), 1u);
  // Past the throttle: asked, stuck again, carded without a second reload.
  run(core::wait_clock().sleep(300s));
  leg.elapsed = poll->now() - leg.p->start_time;
  peer.push(anthropic::text("CONCLUSION: stuck"));
  const size_t from = lines().size();
  EXPECT_EQ(run(poll->growth(leg)), LegStep::go_on);
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_TRUE(marked(page));
  EXPECT_THAT(lines_since(from), Contains("[WARN] [Claude] raising the [Retry][Skip] card (no reload rescue "
                                          "available for this agent)"));
  EXPECT_EQ(cards_raised(), std::vector<std::string>{"Claude seems stuck"});
  EXPECT_EQ(control::_pending_decisions.size(), 1u);
  // A later working verdict withdraws it.
  run(core::wait_clock().sleep(1201s));
  leg.elapsed = poll->now() - leg.p->start_time;
  peer.push(anthropic::text("CONCLUSION: working"));
  // Drops the events of the card itself, so that the single pipeline_warning counted below is its
  // withdrawal.
  cloud::detail::clear_recent_events();
  EXPECT_EQ(run(poll->growth(leg)), LegStep::go_on);
  EXPECT_TRUE(control::_pending_decisions.empty());
  EXPECT_EQ(leg.p->stuck_alerted_at, 0.0);
  auto warnings = testkit::recent_events_of("pipeline_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["data"]["error"], "Claude is working");
  EXPECT_EQ(warnings[0]["data"]["alert_id"], "phase2_agent_claude_error");
}

// The leg is 300 s old and flat for 200 s, too little for the stuck check, so no model reply is
// scripted. The poke must bring Claude's tab forward, paste with two retries, submit the message
// and restart the growth clock.
TEST_F(RoundRobinDecisionsOnTabs, APokeReachesTheComposer) {
  auto agents = three_agents();
  auto poll = poll_of(agents);
  run(b->switch_to_page(agents.at("ChatGPT").page));
  control::_controls.request_poke_agent("claude");
  LegState leg = flat_leg(*poll, "Claude", 300, 200);
  EXPECT_EQ(run(poll->growth(leg)), LegStep::go_on);
  EXPECT_THAT(g_pastes, ElementsAre("Claude-poke x2"));
  EXPECT_THAT(sent(agents.at("Claude").page),
              ElementsAre("testid: Please continue \u2014 output the rest of your research."));
  EXPECT_EQ(b->page, agents.at("Claude").page);
  EXPECT_DOUBLE_EQ(leg.p->growth_time(), poll->now());
}

}  // namespace
}  // namespace zv::phases
