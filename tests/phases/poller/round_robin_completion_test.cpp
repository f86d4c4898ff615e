// The phase 2 poller's completion steps and hard retries without a browser, on the stepping
// clock with scripted neighbours (detectors, the hotspot dispatch, report recording, the hard
// restart, Claude's artifact count and completion marker, Gemini's scraper): the flatness
// rules, the done-marker confirmation and its hand-off, the computer-use check and its
// verdicts, the done confirmation with its vetoes and nudge, and the hard-retry step.
#include <gmock/gmock.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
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
#include "core/naming.hpp"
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
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one coroutine to its end on an event loop of its own and hands back its result. An
// exception thrown in the coroutine is stored in the future and comes out of get(), so it fails
// the calling test instead of being lost.
template <class T>
T on_loop(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  // run() has to come before get(): the coroutine advances on this thread, so waiting on the
  // future first would block for good.
  ctx.run();
  return fut.get();
}

// What the scripted neighbours answer, in order, and what they saw.
struct Script {
  // Taken from the front, one per detection. Tests load exactly as many as the legs should use,
  // because an extra detection falls through to the not-done default and changes the outcome.
  std::deque<browser::CompletionVerdict> verdicts;  // then not done
  size_t detections = 0;
  std::deque<std::string> answers;  // the dispatch's texts; then ""
  bool dispatch_throws = false;
  size_t dispatches = 0;
  std::deque<std::string> recordings;  // statuses; then "done"
  std::vector<long long> expected_lens;
  std::vector<std::string> recorded;  // names
  // Three outcomes can be scripted: a verified restart (the default), one with verified=false, and
  // std::nullopt for a restart that gives nothing. The page pointer is null in every one of them.
  std::optional<RestartResult> restart = RestartResult{nullptr, true};
  bool restart_throws = false;
  std::vector<std::string> restarts;  // "<name> brief=<text> path=<0|1>"
  long long artifacts = 2;
  // The strict marker implies the loose one, see scripted_marker; setting loose_marker alone gives
  // a page that passes the loose question and fails the strict one.
  bool strict_marker = false, loose_marker = false;
  Record gemini_snap = Record::object();
  std::vector<std::string> extracted;
};

// The scripted coroutines take the Script as a shared_ptr by value, so the coroutine frame owns
// it. The lambdas in SetUp just call these functions and are not coroutines themselves, since a
// coroutine lambda's captures live in the lambda object and could be gone when it resumes.
asio::awaitable<browser::CompletionVerdict> scripted_detect(std::shared_ptr<Script> s) {
  ++s->detections;
  browser::CompletionVerdict v;
  // An empty queue answers with this reason and with done left at its default.
  v.reason = "no_done_marker";
  if (!s->verdicts.empty()) {
    v = s->verdicts.front();
    s->verdicts.pop_front();
  }
  co_return v;
}
asio::awaitable<Record> scripted_dispatch(std::shared_ptr<Script> s) {
  // Counted before the throw, so a failing dispatch still counts as one that was asked for.
  ++s->dispatches;
  if (s->dispatch_throws) throw std::runtime_error("dispatch broke");
  std::string text;
  if (!s->answers.empty()) {
    text = s->answers.front();
    s->answers.pop_front();
  }
  co_return Record{{"status", "done"}, {"text", text}};
}
asio::awaitable<AgentResult> scripted_record(std::shared_ptr<Script> s, std::string name, long long expected) {
  // Name and expected length are noted before the status is chosen, so a recording scripted as
  // "failed" also shows up in recorded.
  s->recorded.push_back(name);
  s->expected_lens.push_back(expected);
  std::string status = "done";
  if (!s->recordings.empty()) {
    status = s->recordings.front();
    s->recordings.pop_front();
  }
  // "the report" has 10 characters, which is where the "10 chars" in the expected extraction lines
  // comes from. With another status the text is empty, which the poller treats as an empty
  // extraction.
  co_return AgentResult{Record{{"status", status},
                               {"text", status == "done" ? "the report" : ""},
                               {"url", "https://example.test/c/1"},
                               {"_in_app_url", "https://app.test/r/1"}},
                        nullptr};
}
asio::awaitable<std::optional<RestartResult>> scripted_restart(std::shared_ptr<Script> s, std::string name,
                                                               std::string brief, std::optional<std::string> path) {
  // Reduces the path to present or absent, so tests can compare the whole call as one string
  // without knowing the folder. It is noted before the throw, so a crashing restart leaves its
  // entry too.
  s->restarts.push_back(name + " brief=" + brief + " path=" + (path ? "1" : "0"));
  if (s->restart_throws) throw std::runtime_error("setup broke");
  co_return s->restart;
}
asio::awaitable<long long> scripted_count(std::shared_ptr<Script> s) { co_return s->artifacts; }
asio::awaitable<bool> scripted_marker(std::shared_ptr<Script> s, bool strict) {
  // A loose question is satisfied by either flag, a strict one by strict_marker alone.
  co_return strict ? s->strict_marker : (s->loose_marker || s->strict_marker);
}
asio::awaitable<Record> scripted_gemini(std::shared_ptr<Script> s) { co_return s->gemini_snap; }
asio::awaitable<std::string> scripted_extract(std::shared_ptr<Script> s, std::string label) {
  s->extracted.push_back(label);
  co_return std::string("partial text");
}
asio::awaitable<bool> not_generating() { co_return false; }

// A done verdict with the three signals that the flatness rules compare between two detections.
// The default sources and steps stay equal from call to call, so a test that varies just the text
// moves a single signal.
browser::CompletionVerdict done_at(long long text, long long sources = 10, long long steps = 5) {
  browser::CompletionVerdict v;
  v.done = true;
  v.reason = "no_stop + done_marker=completed_chip";
  v.snap = Record{{"text_len", text}, {"sources", sources}, {"steps", steps}};
  return v;
}
// Leaves the snapshot at its default; the reason is what the poller repeats in its log line when a
// marker is lost.
browser::CompletionVerdict not_done(const std::string& reason = "stop_btn_present") {
  browser::CompletionVerdict v;
  v.reason = reason;
  return v;
}

// Puts the poller on scripted neighbours and lets a test call a single step directly. A test fills
// the Script, makes a poll with poll_with, takes a leg with leg_of, runs the step through on_loop,
// then reads the Script, the poll, the captured log and the recorded events. Controls, runtime and
// neighbours are process-wide, so they are reset on both sides of a test.
class RoundRobinCompletion : public control::test::OfflineCardsTest {
 protected:
  void SetUp() override {
    control::test::OfflineCardsTest::SetUp();
    control::_controls.reset();
    control::_runtime.reset();
    s = std::make_shared<Script>();
    // The lambdas hold this pointer, not the fixture. Tests therefore change the fields of *s;
    // pointing s at a new Script would leave the neighbours answering from the old one.
    auto sc = s;
    // Starts from the defaults and replaces the entries below, so a neighbour that is not named
    // here keeps its default behaviour.
    RoundRobinNeighbours t = default_round_robin_neighbours();
    for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
      t.detect_fns[name] = [sc](cdp::PagePtr) { return scripted_detect(sc); };
      t.extract_fns[name] = [sc](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*,
                                 std::string label, bool) { return scripted_extract(sc, std::move(label)); };
      // The page reads as not generating for all three agents, so a test's outcome hangs on the
      // scripted verdicts and answers.
      t.verify_fns[name] = [](cdp::PagePtr) { return not_generating(); };
    }
    t.scrape_fns["Gemini"] = [sc](cdp::PagePtr) { return scripted_gemini(sc); };
    t.shadow_observed_cua = [sc](cdp::PagePtr, browser::HotspotStep) { return scripted_dispatch(sc); };
    t.extract_and_record_agent = [sc](std::string name, cdp::PagePtr, browser::BrowserPtr,
                                      const core::llm::AnthropicClient*, std::filesystem::path, long long, bool,
                                      long long expected) { return scripted_record(sc, std::move(name), expected); };
    t.restart_phase2_agent = [sc](std::string name, browser::BrowserPtr, const core::llm::AnthropicClient*,
                                  std::string brief, std::optional<std::string> path, bool, cdp::PagePtr) {
      return scripted_restart(sc, std::move(name), std::move(brief), std::move(path));
    };
    t.count_claude_artifacts = [sc](cdp::PagePtr) { return scripted_count(sc); };
    t.claude_modern_marker = [sc](cdp::PagePtr, bool strict) { return scripted_marker(sc, strict); };
    set_round_robin_neighbours(t);
  }
  void TearDown() override {
    // Puts the defaults back, as the scripted set would otherwise stay installed for whatever runs
    // next in the process.
    set_round_robin_neighbours(default_round_robin_neighbours());
    control::_controls.reset();
    control::_runtime.reset();
    // TheRaceGuard sets a run identity; without this it would carry over into later tests.
    cloud::clear_run_identity();
    control::test::OfflineCardsTest::TearDown();
  }
  // A poll after set-up with no agents, then `names` pending (no pages), started `age` ago.
  std::unique_ptr<RoundRobinPoll> poll_with(std::vector<std::string> names, double age = 0, long long max_wait = 90) {
    // setup() runs on an empty agent map, and the pending agents are added afterwards by hand, so
    // no page is needed. max_wait is in minutes: the default 90 gives the 5400 s that the shares
    // in the tests are taken from.
    auto poll = std::make_unique<RoundRobinPoll>(NamedMap<P2Agent>{}, nullptr, nullptr, max_wait, 120, false);
    poll->setup();
    for (const auto& n : names) {
      auto p = std::make_shared<PendingAgent>();
      // Age is made by moving the start back rather than by advancing the clock. The heartbeat and
      // the last check move with it, so an agent aged 1200 s also counts as unchecked for 1200 s
      // unless the test sets last_cua_check itself.
      p->start_time = poll->now() - age;
      p->last_heartbeat = p->start_time;
      p->last_cua_check = p->start_time;
      p->url = "https://example.test/" + n;
      poll->pending.set(n, p);
    }
    return poll;
  }
  // Builds the leg as it would look at this moment. elapsed is a copy that does not follow the
  // clock, so a test that sleeps or changes start_time must take a new leg or update elapsed
  // itself.
  static LegState leg_of(RoundRobinPoll& poll, const std::string& name) {
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    // Shares ownership with the pending map, so leg.p can still be read after the poll has dropped
    // the agent.
    l.p = poll.pending.at(name);
    l.elapsed = poll.now() - l.p->start_time;
    l.elapsed_sec = static_cast<long long>(l.elapsed);
    // A recognisable value: the marker test expects exactly 4321 to reach the recorder as its
    // expected length.
    l._partial_text_len = 4321;
    return l;
  }
  // Gives "" when the agent has no result yet, so a comparison with a status fails cleanly instead
  // of reading through a null pointer.
  static std::string status_of(RoundRobinPoll& poll, const std::string& name) {
    auto* r = poll.results.find(name);
    return r ? core::text_at(r->record, "status") : "";
  }
  // The headings of the cards raised as pipeline_error events. Cards sent as other event types,
  // such as agent_link_failed, do not appear here.
  static std::vector<std::string> cards() {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of("pipeline_error")) out.push_back(e["data"]["error"]);
    return out;
  }
  // Sleeps through the same wait clock as the poller, so poll.now() moves on by d while the test
  // itself does not wait.
  static void sleep(std::chrono::seconds d) { on_loop(core::wait_clock().sleep(d)); }

  std::shared_ptr<Script> s;
  // A member, so it is constructed before SetUp runs and covers each poll and each sleep of the
  // test.
  testkit::StepClock clock;
};

// --- the flatness rules and the verdicts ---------------------------------------------------------

TEST_F(RoundRobinCompletion, FlatnessRules) {
  // Earlier value, later value, then whether text, sources and steps count as flat. Text tolerates
  // growth in proportion: 1000 to 1040 passes and 1000 to 1060 does not, while on small values 7
  // to 9 passes and 10 to 13 does not. Sources are tighter, with 100 to 103 flat and 100 to 104
  // moving. Steps allow 7 to 8 but not 7 to 9, and the larger base of 100 buys them no extra room.
  // A falling value is flat for all three.
  struct Case {
    long long a, b;
    bool text, sources, steps;
  } cases[] = {
      {0, 0, true, true, true},          {0, 2, true, false, false},        {10, 13, false, false, false},
      {1000, 1040, true, false, false},  {1000, 1060, false, false, false}, {100, 103, true, true, false},
      {100, 104, true, false, false},    {0, 1, true, true, true},          {7, 8, true, true, true},
      {7, 9, true, false, false},        {9, 7, true, true, true},          {104, 100, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " then " + std::to_string(c.b));
    // The order of the arguments matters: the older reading goes first, because a drop passes
    // where the same growth would fail.
    EXPECT_EQ(_stable(c.a, c.b), c.text);
    EXPECT_EQ(_sources_flat(c.a, c.b), c.sources);
    EXPECT_EQ(_steps_flat(c.a, c.b), c.steps);
  }
}

TEST_F(RoundRobinCompletion, CompletionVerdicts) {
  // The first four answers carry a CONCLUSION, which decides alone: letter case and a space before
  // the colon do not matter, and the first of two wins. The rest are read by their wording, where
  // evidence against completion outweighs "Response complete": a "not complete" elsewhere, or a
  // stop button that is there. The "No" before "spinner" does not cancel the stop button after it.
  // Unclear and empty answers read as generating, so doubt keeps the agent polling.
  struct Case {
    const char* answer;
    const char* verdict;
    bool heuristic;
  } cases[] = {
      {"The report is there.\nCONCLUSION: DONE", "done", false},
      {"conclusion: generating ... later CONCLUSION: done", "generating", false},
      {"CONCLUSION : needs_click", "needs_click", false},
      {"CONCLUSION: error \u2014 research failed", "error", false},
      {"The response complete marker shows.", "done", true},
      {"Response complete but the table is not complete.", "generating", true},
      {"No spinner; the stop button is visible near the composer. Response complete.", "generating", true},
      {"Stop button: yes. Response complete.", "generating", true},
      {"I can see the page.", "generating", true},
      {"", "generating", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CompletionReading r = _rr_completion_verdict(c.answer);
    EXPECT_EQ(r.verdict, c.verdict);
    // heuristic tells the caller that the verdict was inferred from wording and not taken from a
    // stated conclusion.
    EXPECT_EQ(r.heuristic, c.heuristic);
  }
}

// --- the done marker -----------------------------------------------------------------------------

TEST_F(RoundRobinCompletion, AFlatMarkerConfirmsAndRecordsInOneLeg) {
  // Gemini is there as a sibling: finishing ChatGPT must leave it pending.
  auto poll = poll_with({"ChatGPT", "Gemini"}, 200);
  control::_runtime.register_page("chatgpt", nullptr, "https://example.test/ChatGPT");
  // The first verdict starts the confirmation, the leg then sleeps 30 s and detects again. Text
  // going from 5000 to 5010 is within the tolerance and the other signals are equal, so the two
  // snapshots are flat and the same leg goes on to record.
  s->verdicts = {done_at(5000), done_at(5010)};
  LegState leg = leg_of(*poll, "ChatGPT");
  std::string out = captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), LegStep::end_leg); });
  auto l = log_tails(out);
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] First done-marker \u2014 fast-confirm re-poll in 30s (skipping wait for "
                          "next main-rotation tick)"));
  EXPECT_THAT(l, Contains(HasSubstr("[INFO] [ChatGPT] CONFIRMED DONE \u2014 done-marker + 2 cycles flat (text=5010, "
                                    "sources=10, steps=5, elapsed_since_marker=30s). Starting extract_and_record "
                                    "(attempt 1)")));
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] Extraction complete \u2014 10 chars, in_app=https://app.test/r/1, "
                          "convo=https://example.test/c/1"));
  EXPECT_EQ(clock.count(30s), 1u);
  EXPECT_EQ(s->recorded, std::vector<std::string>{"ChatGPT"});
  EXPECT_EQ(s->expected_lens, std::vector<long long>{4321});
  EXPECT_FALSE(poll->pending.contains("ChatGPT"));
  EXPECT_EQ(status_of(*poll, "ChatGPT"), "done");
  EXPECT_EQ(control::_runtime.agent_statuses["chatgpt"], "done");
  // The address that came with the recording has replaced the one registered at the start of the
  // test.
  EXPECT_EQ(control::_runtime.agent_chat_urls["chatgpt"], "https://example.test/c/1");
  EXPECT_TRUE(poll->pending.contains("Gemini"));
}

TEST_F(RoundRobinCompletion, AShortFastConfirmWaitsForALegThirtySecondsOn) {
  // Shortens the re-poll inside the leg to 5 s. The rule that 30 s must pass since the first
  // marker stays as it is, and that gap is what the test walks through.
  testkit::ScopedEnv fast("VX_DONE_FAST_CONFIRM_SECS", "5");
  auto poll = poll_with({"Gemini"}, 200);
  // The first leg uses two of these, the first marker and its re-poll; 801 stays queued for the
  // leg that finally records.
  s->verdicts = {done_at(800), done_at(800), done_at(801)};
  LegState leg = leg_of(*poll, "Gemini");
  (void)captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), LegStep::end_leg); });
  EXPECT_EQ(clock.count(5s), 1u);
  // Two flat snapshots are present, yet nothing is recorded, because just 5 s have passed since
  // the first marker.
  EXPECT_EQ(leg.p->flat_history.size(), 2u);
  EXPECT_TRUE(s->recorded.empty());
  sleep(20s);  // 25 s after the first marker: still waiting
  // Feeds the leg at 25 s from the front so that 801 is kept for the last one. Without it that leg
  // would take 801, and the leg at 30 s would get the default not-done verdict and clear the
  // history.
  s->verdicts.push_front(done_at(800));
  leg = leg_of(*poll, "Gemini");
  (void)captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), LegStep::end_leg); });
  EXPECT_TRUE(s->recorded.empty());
  // Brings the time since the first marker to 5 + 20 + 5 = 30 s, which is enough; 800 to 801 is
  // flat.
  sleep(5s);
  leg = leg_of(*poll, "Gemini");
  (void)captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), LegStep::end_leg); });
  EXPECT_EQ(s->recorded, std::vector<std::string>{"Gemini"});
}

TEST_F(RoundRobinCompletion, TheMarkersOtherPaths) {
  // Three ways a marker can fail to confirm. If the re-poll finds it gone, the history empties and
  // the leg ends. If the signals moved, here 900 to 1200, the older snapshot is dropped and 1200
  // becomes the base for the next comparison. If a later leg finds no marker, the history empties
  // and the leg goes on, so the computer-use check may still run.
  struct Case {
    const char* name;
    std::vector<browser::CompletionVerdict> verdicts;
    bool history_before;  // a marker seen on an earlier leg
    LegStep step;
    size_t history_after;
    const char* line;
  } cases[] = {
      {"a lost fast confirm ends the leg", {done_at(900), not_done("stop_btn_present")}, false, LegStep::end_leg, 0,
       "[INFO] [Claude] Fast-confirm: done-marker lost after 30s \u2014 back to streaming. Reason: stop_btn_present"},
      {"moving signals keep the newer snapshot", {done_at(900), done_at(1200, 12, 9)}, false, LegStep::end_leg, 1,
       "[INFO] [Claude] Done-marker present but signals still moving \u2014 text 900\u21921200, sources 10\u219212, "
       "steps 5\u21929; keep polling"},
      {"a not-done leg logs the loss", {not_done("no_done_marker")}, true, LegStep::go_on, 0,
       "[INFO] [Claude] Done-marker lost \u2014 clearing flat_history (no_done_marker)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto poll = poll_with({"Claude"}, 200);
    // assign() also throws away whatever an earlier row left in the queue.
    s->verdicts.assign(c.verdicts.begin(), c.verdicts.end());
    LegState leg = leg_of(*poll, "Claude");
    if (c.history_before) {
      // One history entry is the triple text, sources, steps, in that order.
      leg.p->flat_history = Record::array({Record::array({900, 10, 5})});
      leg.p->done_marker_first_at = poll->now() - 10;
    }
    std::string out = captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), c.step); });
    EXPECT_THAT(log_tails(out), Contains(c.line));
    EXPECT_EQ(leg.p->flat_history.size(), c.history_after);
    // The time of the first marker and the history go together: it is 0 exactly when the history
    // is empty. Code that clears one must clear the other, or a later marker would be measured
    // from a stale time.
    EXPECT_EQ(leg.p->done_marker_first_at > 0, c.history_after > 0);
    EXPECT_TRUE(s->recorded.empty());
  }
}

TEST_F(RoundRobinCompletion, NoComputerUseCheckWhileAMarkerIsConfirmed) {
  // The leg goes on to the computer-use check only when the marker step goes on.
  auto poll = poll_with({"ChatGPT"}, 3600);
  // The text moves from 900 to 1200, so the marker is seen but not confirmed. The agent is 3600 s
  // old and its last check just as old, so time alone would allow the computer-use check; the
  // marker step ending the leg is what holds it off.
  s->verdicts = {done_at(900), done_at(1200)};
  LegState leg = leg_of(*poll, "ChatGPT");
  (void)captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), LegStep::end_leg); });
  EXPECT_EQ(leg.p->flat_history.size(), 1u);  // a marker waiting to be confirmed
  // A further leg with the marker present ends as well, so the marker keeps the check away across
  // legs.
  s->verdicts = {done_at(1200)};
  leg = leg_of(*poll, "ChatGPT");
  (void)captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), LegStep::end_leg); });
  // Once the marker is gone, the step lets the leg go on.
  s->verdicts = {not_done()};
  (void)captured([&] { EXPECT_EQ(on_loop(poll->dom_completion(leg)), LegStep::go_on); });
}

TEST_F(RoundRobinCompletion, EmptyRecordings) {
  // Claude gets one silent second try before a card is raised, while ChatGPT's first empty
  // recording raises the card at once.
  struct Case {
    const char* name;
    int legs;  // confirmations, each with an empty recording
    size_t cards_raised;
  } cases[] = {{"Claude", 1, 0}, {"Claude", 2, 1}, {"ChatGPT", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.legs));
    // Cards from the previous row would otherwise be added to this row's count.
    control::test::reset_cards();
    auto poll = poll_with({c.name}, 200);
    std::string out;
    for (int i = 0; i < c.legs; ++i) {
      // Two equal snapshots confirm the marker within one leg. Both are needed again on the second
      // pass, because the silent retry clears the first marker and confirmation starts over.
      s->verdicts = {done_at(900), done_at(900)};
      s->recordings = {"failed"};
      LegState leg = leg_of(*poll, c.name);
      out += captured([&] { on_loop(poll->dom_completion(leg)); });
    }
    const PendingAgent& p = *poll->pending.at(c.name);
    // The attempts are kept on the pending agent and not on the leg, so they add up although each
    // pass takes a new leg.
    EXPECT_EQ(p.extraction_attempts, c.legs);
    // This line is logged for the silent try too, so its presence in a log does not show that a
    // card was raised.
    EXPECT_EQ(lines_with(out, "returned no content \u2014 surfacing user decision").size(), static_cast<size_t>(c.legs));
    EXPECT_EQ(cards().size(), c.cards_raised);
    if (!c.cards_raised) {
      EXPECT_THAT(log_tails(out), Contains("[INFO] [Claude] Empty extraction (attempt 1/2) on a confirmed-complete "
                                           "report \u2014 silent re-extraction before alerting (transient "
                                           "clipboard/focus race)"));
      EXPECT_FALSE(p.parked());
      // Not parked and with no marker, the agent simply goes through detection again on its next
      // leg.
      EXPECT_EQ(p.done_marker_first_at, 0.0);
      continue;
    }
    EXPECT_EQ(cards()[0], std::string("Couldn't read ") + c.name + "'s report");
    // The marker path has its own park kind and waits 600 s; an empty recording after a
    // computer-use confirmation parks as extract_empty_cua for 300 s.
    EXPECT_EQ(p.awaiting_decision["kind"], "extract_empty_pw");
    EXPECT_EQ(p.awaiting_decision["timeout"], 600.0);
    EXPECT_EQ(p.awaiting_decision["key"], core::normalize_agent_key(c.name));
  }
}

TEST_F(RoundRobinCompletion, ABadFastConfirmSettingGivesThirtyWithOneWarning) {
  // The value does not parse as a whole number, so the wait falls back to 30 s.
  testkit::ScopedEnv fast("VX_DONE_FAST_CONFIRM_SECS", "x");
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto poll = poll_with({"Gemini"}, 200);
    // The re-poll loses the marker, so the loop runs just the fast-confirm wait and never reaches
    // a recording.
    s->verdicts = {done_at(900), not_done()};
    LegState leg = leg_of(*poll, "Gemini");
    out += captured([&] { on_loop(poll->dom_completion(leg)); });
  }
  EXPECT_EQ(clock.count(30s), 2u);
  // The warning is given once for both polls, although each of them waits by the fallback value.
  EXPECT_EQ(lines_with(out, "VX_DONE_FAST_CONFIRM_SECS=\"x\" is not a whole number; using 30").size(), 1u) << out;
}

// --- the computer-use check ----------------------------------------------------------------------

TEST_F(RoundRobinCompletion, TheChecksGates) {
  // Two gates must both be open: 300 s since the last check, and the agent's minimum age, which is
  // 300 s for Gemini and 180 s for an agent without an entry. Both limits are inclusive, as the
  // paired rows 299/300 and 179/180 show. A since_check of 1e6 opens the first gate wide so that
  // the age alone decides.
  struct Case {
    const char* name;
    double age, since_check;
    bool asks;
    bool listed = true;  // false: the agent has no entry in MIN_WAIT
  } cases[] = {
      {"299 s after the last check", 4000, 299, false},
      {"300 s after it", 4000, 300, true},
      {"younger than its minimum wait", 299, 1e6, false},
      {"at its minimum wait", 300, 1e6, true},
      {"unlisted, younger than 180 s", 179, 1e6, false, false},
      {"unlisted, at 180 s", 180, 1e6, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s->dispatches = 0;
    // Assigned afresh for each row, since a row that does not ask leaves its answer in the queue.
    s->answers = {"CONCLUSION: generating"};
    auto poll = poll_with({"Gemini"}, c.age);
    if (!c.listed) poll->MIN_WAIT.erase("Gemini");
    LegState leg = leg_of(*poll, "Gemini");
    // Replaces the value from poll_with, which ties the last check to the start, so that the two
    // gates can be set apart.
    leg.p->last_cua_check = poll->now() - c.since_check;
    // Starts with one vote so that the reset by a generating verdict can be seen.
    leg.p->done_count = 1;
    std::string out = captured([&] { EXPECT_EQ(on_loop(poll->cua_completion_check(leg)), LegStep::end_leg); });
    EXPECT_EQ(s->dispatches, c.asks ? 1u : 0u);
    // A closed gate still ends the leg; it makes no dispatch, so there is no log line or new check
    // time to look for.
    if (!c.asks) continue;
    EXPECT_THAT(log_tails(out), Contains(HasSubstr("[INFO] [Gemini] CUA: still generating (")));
    // A generating answer wipes the earlier vote, so the two votes for done may not have such an
    // answer between them.
    EXPECT_EQ(leg.p->done_count, 0);
    EXPECT_DOUBLE_EQ(leg.p->last_cua_check, poll->now());
  }
}

TEST_F(RoundRobinCompletion, ARaisingDispatchReadsAsGeneratingAndIsPaced) {
  auto poll = poll_with({"Claude"}, 4000);
  // The dispatch throws from inside its coroutine. The check must catch that itself, or the
  // exception would leave through on_loop and, in a real poll, could take the sibling agents'
  // polling with it.
  s->dispatch_throws = true;
  LegState leg = leg_of(*poll, "Claude");
  leg.p->done_count = 1;
  std::string out = captured([&] { EXPECT_EQ(on_loop(poll->cua_completion_check(leg)), LegStep::end_leg); });
  EXPECT_THAT(log_tails(out), Contains("[WARN] [Claude] CUA completion check failed (dispatch broke) \u2014 reading "
                                       "it as still generating"));
  // An unreadable check counts as generating here as well, so the earlier vote is lost.
  EXPECT_EQ(leg.p->done_count, 0);
  // The time of the check moves on even when it failed; otherwise the next leg would ask again at
  // once and a broken dispatch would be called on each pass.
  EXPECT_DOUBLE_EQ(leg.p->last_cua_check, poll->now());
  (void)captured([&] { on_loop(poll->cua_completion_check(leg)); });
  EXPECT_EQ(s->dispatches, 1u);  // not asked again before the interval
}

TEST_F(RoundRobinCompletion, ErrorVerdicts) {
  // With auto-skip on, the park lasts 1800 s and the card carries a deadline. With it off, the
  // timeout is 0, which here stands for no deadline, not for one that has already passed.
  struct Case {
    const char* name;
    bool auto_skip;
    double timeout;
    bool deadline;
  } cases[] = {{"auto-skip on", true, 1800, true}, {"auto-skip off", false, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::test::reset_cards();
    control::_runtime.auto_skip_stuck = c.auto_skip;
    s->extracted.clear();
    auto poll = poll_with({"Gemini"}, 4000);
    LegState leg = leg_of(*poll, "Gemini");
    // A vote and a marker are set beforehand so that the test can see the error verdict clear
    // both.
    leg.p->done_count = 1;
    leg.p->done_marker_first_at = 5;
    s->answers = {"CONCLUSION: error"};
    std::string out = captured([&] { EXPECT_EQ(on_loop(poll->cua_completion_check(leg)), LegStep::end_leg); });
    auto l = log_tails(out);
    // What the agent had written so far is pulled before the result is stored, and it becomes the
    // text of the agent_error record.
    EXPECT_EQ(s->extracted, std::vector<std::string>{"Gemini"});
    EXPECT_THAT(l, Not(Contains(HasSubstr("reloading the tab"))));
    EXPECT_EQ(cards(), std::vector<std::string>{"Gemini reported an error"});
    EXPECT_TRUE(control::_pending_decisions.empty());  // the park enforces the deadline
    auto card = testkit::recent_events_of("pipeline_error")[0];
    // Either spelling of the key is accepted, as the test cares whether a deadline is on the card
    // and not how it is named.
    EXPECT_EQ(card["data"].contains("auto_skip_deadline") || card["data"].contains("autoSkipDeadline"), c.deadline)
        << card.dump();
    const AgentResult& r = poll->results.at("Gemini");
    // The agent has a result and stays pending at the same time: the record keeps the partial text
    // while the park waits for a decision.
    EXPECT_EQ(r.record, (Record{{"status", "agent_error"},
                                {"text", "partial text"},
                                {"url", "https://example.test/Gemini"},
                                {"page", nullptr},
                                {"elapsed_sec", 4000}}));
    EXPECT_EQ(leg.p->done_count, 0);
    EXPECT_EQ(leg.p->done_marker_first_at, 0.0);
    EXPECT_EQ(leg.p->awaiting_decision,
              (Record{{"kind", "agent_error"}, {"key", "gemini"}, {"since", poll->now()}, {"timeout", c.timeout}}));
    EXPECT_THAT(l, Contains(c.auto_skip ? "[INFO] [Gemini] parked kind=agent_error \u2014 its Retry/Skip card has 30 "
                                          "min before auto-skip; siblings keep polling"
                                        : "[INFO] [Gemini] parked kind=agent_error \u2014 auto-skip is OFF, so its "
                                          "Retry/Skip card has no deadline and waits for you (the agent's absolute "
                                          "90-min limit is the only ceiling); siblings keep polling"));
    // A second error verdict for the record parks again without a second card.
    leg.p->awaiting_decision = nullptr;
    // Opens the 300 s gate again. Without this sleep the second call would make no dispatch and
    // the agent would not be parked. The age becomes 4300 s, still under the 5400 s limit.
    sleep(300s);
    leg.elapsed = poll->now() - leg.p->start_time;
    s->answers = {"CONCLUSION: error"};
    (void)captured([&] { on_loop(poll->cua_completion_check(leg)); });
    EXPECT_TRUE(leg.p->parked());
    EXPECT_EQ(cards().size(), 1u);
  }
}

// --- the done confirmation -----------------------------------------------------------------------

TEST_F(RoundRobinCompletion, TwoVotesThenTheRecording) {
  // At 1200 s the agent is at 20 of 90 minutes, which is also the "(20m)" in the confirmation
  // line.
  auto poll = poll_with({"ChatGPT"}, 1200);
  LegState leg = leg_of(*poll, "ChatGPT");
  std::string out = captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
  EXPECT_THAT(log_tails(out), Contains("[INFO] [ChatGPT] CUA says done (1/2 confirmations)"));
  EXPECT_EQ(leg.p->done_count, 1);
  // Setting the last check 120 s back leaves 300 - 120 = 180 s until the gate opens, so the second
  // vote is sought sooner than an ordinary check.
  EXPECT_DOUBLE_EQ(leg.p->last_cua_check, poll->now() - 120);  // the next check 180 s on
  EXPECT_TRUE(s->recorded.empty());
  // The step is called directly, so the gates of cua_completion_check do not apply and the second
  // vote can follow without a sleep.
  out = captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
  EXPECT_THAT(log_tails(out), Contains("[INFO] [ChatGPT] CUA confirms complete \u2713 (20m)"));
  EXPECT_THAT(log_tails(out), Contains("[INFO] [ChatGPT] CUA-confirmed extraction complete \u2014 10 chars, "
                                       "in_app=https://app.test/r/1"));
  EXPECT_FALSE(poll->pending.contains("ChatGPT"));
  EXPECT_EQ(status_of(*poll, "ChatGPT"), "done");

  // Claude's strict marker accepts the first vote.
  auto claude = poll_with({"Claude"}, 1200);
  s->strict_marker = true;
  // One artifact at 22 % of the wait would not pass by itself; the strict marker is what makes
  // both the second vote and the second artifact unnecessary.
  s->artifacts = 1;
  LegState cl = leg_of(*claude, "Claude");
  out = captured([&] { on_loop(claude->cua_done_confirmation(cl)); });
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Claude] CUA says done (1/2) + modern completion marker in DOM \u2014 "
                                       "accepting without a second CUA pass"));
  EXPECT_EQ(status_of(*claude, "Claude"), "done");
}

TEST_F(RoundRobinCompletion, TheGeminiVeto) {
  // The veto needs three things at once: less than 70 % of the wait used, fewer than 3 sources and
  // fewer than 2,000 characters. Reaching any one of these limits lets the done stand, even with
  // no sources and no text at 70 %.
  struct Case {
    const char* name;
    double share;  // of the 90-min wait
    long long sources, text;
    bool reverted;
  } cases[] = {
      {"69 %, 2 sources, 1,999 characters", 0.69, 2, 1999, true},
      {"69 %, 3 sources", 0.69, 3, 1999, false},
      {"69 %, 2,000 characters", 0.69, 2, 2000, false},
      {"70 %: no veto", 0.70, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row counts its agent_progress events, so those of earlier rows must go first.
    cloud::detail::clear_recent_events();
    s->recorded.clear();
    s->gemini_snap = Record{{"sources", c.sources}, {"partial_text_len", c.text}, {"steps", Record::array({1, 2})}};
    // 0.69 x 5400 = 3726 s, shown as 62m in the log line; 0.70 gives 3780 s, where the veto ends.
    auto poll = poll_with({"Gemini"}, c.share * 5400);
    LegState leg = leg_of(*poll, "Gemini");
    // One vote is already in, so this call is the deciding second one.
    leg.p->done_count = 1;
    std::string out = captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
    EXPECT_EQ(s->recorded.empty(), c.reverted);
    if (!c.reverted) continue;
    EXPECT_THAT(log_tails(out), Contains("[WARN] [Gemini] CUA says done but only 2 sources, 1999 chars, 2 steps at 62m "
                                         "\u2014 likely still researching. Reverting."));
    EXPECT_EQ(leg.p->done_count, 0);
    // After a veto the next check is a full 300 s away, without the shortening that a first vote
    // gets.
    EXPECT_DOUBLE_EQ(leg.p->last_cua_check, poll->now());
    auto progress = testkit::recent_events_of("agent_progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["data"]["progress"], "Still researching \u2014 2 sources so far");
  }
}

// A wait longer than the 90-minute hard cap: the shares and the nudge's set-back count from
// the cap, so a one-artifact Claude is nudged, and gets its ten minutes, before the cap.
TEST_F(RoundRobinCompletion, ALongWaitStillNudgesClaudeBeforeTheHardCap) {
  for (long long max_wait : {105, 120}) {
    SCOPED_TRACE(max_wait);
    s->artifacts = 1;
    s->recorded.clear();
    // 0.8 x 5400 = 4320 s. Counted from a 105-minute wait, 80 % would be 5040 s and no nudge would
    // be sent at this age, so the test fails if the share is taken from max_wait instead of the
    // cap.
    auto poll = poll_with({"Claude"}, 0.8 * 5400, max_wait);
    LegState leg = leg_of(*poll, "Claude");
    leg.p->done_count = 1;
    std::string out = captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
    EXPECT_TRUE(leg.p->nudged_artifact);
    EXPECT_THAT(log_tails(out), Contains("[INFO] [Claude] Sent artifact-2 nudge — waiting 90s"));
    // 4320 s plus the 90 s wait would be 4410 s. The start is moved so that the age reads 4800 s
    // after the wait, which leaves 600 s before the cap.
    EXPECT_DOUBLE_EQ(poll->now() - leg.p->start_time, 5400 - 600);
    EXPECT_TRUE(s->recorded.empty());
  }
}

TEST_F(RoundRobinCompletion, ClaudesMissingReportArtifact) {
  s->artifacts = 1;
  // 0.79 x 5400 = 4266 s, or 71m. Below 80 % the done vote is merely reverted and the single nudge
  // is kept for later.
  auto poll = poll_with({"Claude"}, 0.79 * 5400);
  LegState leg = leg_of(*poll, "Claude");
  leg.p->done_count = 1;
  std::string out = captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
  EXPECT_THAT(log_tails(out), Contains("[WARN] [Claude] CUA says done but only 1 artifact(s) at 71m \u2014 likely still "
                                       "researching. Reverting."));
  EXPECT_FALSE(leg.p->nudged_artifact);

  // At 80 %: one nudge, and the age set back to the limit less 600 s.
  leg.p->start_time = poll->now() - 0.8 * 5400;
  // elapsed was copied when the leg was made, so it has to be changed together with start_time.
  leg.elapsed = 0.8 * 5400;
  leg.p->done_count = 1;
  out = captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
  EXPECT_TRUE(leg.p->nudged_artifact);
  EXPECT_EQ(clock.count(90s), 1u);
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Claude] Sent artifact-2 nudge — waiting 90s"));
  EXPECT_DOUBLE_EQ(poll->now() - leg.p->start_time, 5400 - 600);
  // The votes start over, so the done after the nudge again needs two of them.
  EXPECT_EQ(leg.p->done_count, 0);
  EXPECT_TRUE(s->recorded.empty());

  // The next confirmed done with one artifact: the hard-fail card and a 300 s park.
  leg.elapsed = poll->now() - leg.p->start_time;
  // With nudged_artifact already set, another confirmed done takes the hard-fail branch instead of
  // sending a second nudge.
  leg.p->done_count = 1;
  out = captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
  EXPECT_THAT(log_tails(out), Contains("[ERROR] [Claude] Hard-fail: 80m elapsed with only 1 artifact(s) \u2014 final "
                                       "document missing"));
  // This failure is sent as agent_link_failed, so it has to be looked up under that type; cards()
  // would not show it.
  auto cards = testkit::recent_events_of("agent_link_failed");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["data"]["alert_id"], "phase2_agent_link_claude");
  EXPECT_EQ(cards[0]["data"]["attempts"], 1);
  EXPECT_EQ(leg.p->awaiting_decision["kind"], "claude_2artifact_hf");
  // The age is 4800 s here, so the 300 s park ends at 5100 s, before the 5400 s limit.
  EXPECT_EQ(leg.p->awaiting_decision["timeout"], 300.0);
  EXPECT_TRUE(s->recorded.empty());

  // No artifact but the completion marker: accepted.
  auto marked = poll_with({"Claude"}, 0.5 * 5400);
  s->artifacts = 0;
  // The loose marker is enough here because this is the second vote. Accepting a first vote takes
  // the strict one, as TwoVotesThenTheRecording shows.
  s->loose_marker = true;
  LegState m = leg_of(*marked, "Claude");
  m.p->done_count = 1;
  (void)captured([&] { on_loop(marked->cua_done_confirmation(m)); });
  auto detected = testkit::recent_events_of("agent_completion_detected");
  ASSERT_EQ(detected.size(), 1u);
  // The layout name says one artifact even though the count beside it is 0, so a reader of the
  // event should take the number from art_count.
  EXPECT_EQ(detected[0]["data"], (Record{{"layout", "1-artifact-modern"}, {"art_count", 0}}));
  EXPECT_EQ(status_of(*marked, "Claude"), "done");
}

TEST_F(RoundRobinCompletion, TwoEmptyRecordingsGiveTwoCardsAndParks) {
  auto poll = poll_with({"ChatGPT"}, 1200);
  LegState leg = leg_of(*poll, "ChatGPT");
  std::string out;
  for (int i = 0; i < 2; ++i) {
    s->recordings = {"failed"};
    // Stands in for the card having been dealt with. The same PendingAgent is used again, so its
    // attempt count carries over and the second line reads "(attempt 2)".
    leg.p->awaiting_decision = nullptr;
    leg.p->done_count = 1;
    out += captured([&] { on_loop(poll->cua_done_confirmation(leg)); });
    EXPECT_EQ(leg.p->awaiting_decision,
              (Record{{"kind", "extract_empty_cua"}, {"key", "chatgpt"}, {"since", poll->now()}, {"timeout", 300.0}}));
    // The age at the time of parking is kept on the agent, here the leg's 1200 s.
    EXPECT_EQ(leg.p->_empty_elapsed_at_park, 1200.0);
  }
  EXPECT_EQ(lines_with(out, "[WARN] [ChatGPT] CUA said done but extraction empty (attempt 1) \u2014 surfacing user "
                            "decision")
                .size(),
            1u);
  EXPECT_EQ(lines_with(out, "(attempt 2)").size(), 1u);
  // The second empty recording raises its own card with the same heading, unlike a repeated error
  // verdict, which parks without a new one.
  EXPECT_EQ(cards(), (std::vector<std::string>{"Couldn't read ChatGPT's report", "Couldn't read ChatGPT's report"}));
  EXPECT_TRUE(poll->pending.contains("ChatGPT"));
}

// --- hard retries --------------------------------------------------------------------------------

TEST_F(RoundRobinCompletion, TheRaceGuard) {
  // Each row sets up one sign that the agent is finished or about to be: a persisted status, a
  // report already recorded, a marker or vote in progress, or a skip. Any one of them is enough to
  // turn the hard retry down, since a restart at that point would throw away a finished or nearly
  // finished report.
  struct Case {
    const char* name;
    std::function<void(RoundRobinPoll&)> before;
    const char* line_part;
  } cases[] = {
      {"persisted complete",
       [](RoundRobinPoll&) { cloud::detail::remember_agent_status("rid-hr", "gemini", "complete"); },
       "(persisted='complete', recorded=None, 0 chars, inflight_done=False, terminal_skip=False)"},
      {"a done report",
       [](RoundRobinPoll& p) {
         p.results.set("Gemini", AgentResult{Record{{"status", "done"}, {"text", "report"}}, nullptr});
       },
       "(persisted=None, recorded='done', 6 chars, inflight_done=False, terminal_skip=False)"},
      {"a marker being confirmed", [](RoundRobinPoll& p) { p.pending.at("Gemini")->done_marker_first_at = 1; },
       "inflight_done=True, terminal_skip=False)"},
      {"a done vote", [](RoundRobinPoll& p) { p.pending.at("Gemini")->done_count = 1; }, "inflight_done=True"},
      {"skipped by the user",
       [](RoundRobinPoll& p) {
         p.results.set("Gemini", AgentResult{Record{{"status", "skipped_by_user"}, {"text", ""}}, nullptr});
       },
       "terminal_skip=True)"},
      {"auto-skipped",
       [](RoundRobinPoll& p) {
         p.results.set("Gemini", AgentResult{Record{{"status", "AUTO_SKIPPED"}, {"text", ""}}, nullptr});
       },
       "terminal_skip=True)"},
      {"persisted skipped",
       [](RoundRobinPoll&) { cloud::detail::remember_agent_status("rid-hr", "gemini", "skipped"); },
       "terminal_skip=True)"},
  };
  // The persisted rows store their status under this same run id; a different one would keep the
  // guard from finding it.
  cloud::set_run_identity("u-1", "rid-hr");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the status remembered by an earlier row, which would otherwise trigger the guard in
    // place of the row's own condition.
    cloud::detail::clear_status_memos();
    control::test::reset_cards();
    s->restarts.clear();
    auto poll = poll_with({"Gemini"}, 600);
    // Set beforehand so that the check at the end can see the guard clear it.
    poll->pending.at("Gemini")->failed_alert_emitted = true;
    c.before(*poll);
    control::FailAgentArgs card;
    // A deadline 100 s ahead leaves a pending decision behind the card, which gives the guard
    // something to clear. The clock here is in milliseconds.
    card.auto_skip_deadline = core::epoch_now_ms() + 100000;
    control::fail_agent("gemini", "Gemini seems stuck", card);
    control::_controls.request_retry_agent_hard("gemini");
    std::string out = captured([&] { on_loop(poll->hard_retries()); });
    EXPECT_THAT(out, HasSubstr("[Gemini] Hard retry ignored \u2014 the agent already completed, is finishing, or was "
                               "skipped "));
    EXPECT_THAT(out, HasSubstr(c.line_part));
    EXPECT_THAT(out, HasSubstr(". Clearing the stale card instead."));
    EXPECT_TRUE(s->restarts.empty());
    EXPECT_TRUE(control::_pending_decisions.empty());
    // The ignored request is used up, so it does not come back on the next pass.
    EXPECT_TRUE(control::_controls.retry_agents_hard.empty());
    auto notices = testkit::recent_events_of("pipeline_warning");
    ASSERT_EQ(notices.size(), 1u);
    // The notice carries the alert id of the stale card, which ties it to that card instead of
    // opening another.
    EXPECT_EQ(notices[0]["data"]["alert_id"], "phase2_agent_gemini_error");
    EXPECT_EQ(notices[0]["data"]["error"], "Gemini already finished");
    if (poll->pending.contains("Gemini")) {
      EXPECT_FALSE(poll->pending.at("Gemini")->failed_alert_emitted);
    }
  }
}

TEST_F(RoundRobinCompletion, RestartsAndTheirEnds) {
  // An empty status means the agent is still pending after the step, with fresh timers. The other
  // rows end it: it leaves pending and its result says why. poll_with gives no page, so the tab
  // counts as gone once two hard retries have been used.
  struct Case {
    const char* name;
    std::function<void(RoundRobinPoll&)> before;
    std::optional<RestartResult> restart;
    bool throws;
    const char* status;  // the result afterwards; "" the agent is polled on
    size_t cards_raised;
    const char* line;
  } cases[] = {
      {"a pre-pending agent gets a stub and a restart", [](RoundRobinPoll& p) { p.pending.erase("Claude"); },
       RestartResult{nullptr, true}, false, "", 0,
       "[INFO] [Claude] Hard retry requested for agent that failed pre-pending \u2014 seeding pending stub"},
      {"a raising restart", nullptr, std::nullopt, true, "hard_retry_failed", 1,
       "[ERROR] [Claude] Hard retry setup crashed: setup broke"},
      {"a restart that gives nothing", nullptr, std::nullopt, false, "hard_retry_failed", 0,
       "[WARN] [Claude] Hard retry returned None \u2014 dropping agent"},
      // Claude is polled alone: the poll ends with it, so its card offers no Retry (a passive one).
      {"the third request with the tab gone",
       [](RoundRobinPoll& p) { p.pending.at("Claude")->hard_retry_count = 2; }, RestartResult{nullptr, true}, false,
       "hard_retry_exhausted_dead_tab", 0, "[WARN] [Claude] Hard retry cap + dead tab \u2014 failing agent"},
      {"an unverified restart", nullptr, RestartResult{nullptr, false}, false, "", 0,
       "[WARN] [Claude] Hard retry tab opened but not verified yet \u2014 polling will re-check"},
      {"a restart in chat mode",
       [](RoundRobinPoll&) { control::_controls.chat_mode_pending["claude"] = Record::object(); },
       RestartResult{nullptr, true}, false, "", 0,
       "[INFO] [Claude] parked kind=chat_mode after hard-retry (submitted in chat mode, awaiting keep/skip)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::test::reset_cards();
    // Has to come before the row's own set-up, which for the chat-mode row writes into the
    // controls; resetting afterwards would erase it.
    control::_controls.reset();
    s->restarts.clear();
    s->restart = c.restart;
    s->restart_throws = c.throws;
    auto poll = poll_with({"Claude"}, 600);
    if (c.before) c.before(*poll);
    control::_controls.request_retry_agent_hard("claude");
    std::string out = captured([&] { on_loop(poll->hard_retries()); });
    auto l = log_tails(out);
    EXPECT_THAT(l, Contains(c.line));
    EXPECT_EQ(cards().size(), c.cards_raised);
    // Tests the first character, so it is true for a non-empty status.
    if (*c.status) {
      EXPECT_FALSE(poll->pending.contains("Claude"));
      // The record starts from nothing: url is empty and elapsed_sec is 0, although the agent had
      // been pending for 600 s.
      EXPECT_EQ(poll->results.at("Claude").record, (Record{{"status", c.status},
                                                           {"text", ""},
                                                           {"url", ""},
                                                           {"page", nullptr},
                                                           {"elapsed_sec", 0}}));
      continue;
    }
    EXPECT_EQ(s->restarts.size(), 1u);
    const PendingAgent& p = *poll->pending.at("Claude");
    // The agent seeded as a stub ends with the same count as one that was pending already.
    EXPECT_EQ(p.hard_retry_count, 1);
    // The 600 s of age from before the restart are dropped, so minimum waits and shares of the
    // limit are counted from now.
    EXPECT_DOUBLE_EQ(p.start_time, poll->now());
    EXPECT_DOUBLE_EQ(p.last_cua_check, poll->now());
    EXPECT_EQ(p.url, "");
    // The optional is tested before it is read. An unverified restart keeps the agent polling but
    // sends no progress event.
    const bool verified = c.restart && c.restart->verified;
    auto progress = testkit::recent_events_of("agent_progress");
    EXPECT_EQ(progress.size(), verified ? 1u : 0u);
    if (verified) {
      EXPECT_EQ(progress[0]["data"]["progress"], "Claude restarted (hard retry #1) \u2014 running");
      EXPECT_THAT(l, Contains("[INFO] [Claude] Hard retry successful \u2713"));
    }
    if (std::string(c.name) == "a restart in chat mode") {
      // Chat mode does not undo the restart: the success line and the progress event are there as
      // well, and the agent is then parked for 1800 s.
      EXPECT_EQ(p.awaiting_decision,
                (Record{{"kind", "chat_mode"}, {"key", "claude"}, {"since", poll->now()}, {"timeout", 1800.0}}));
    }
  }
}

TEST_F(RoundRobinCompletion, AParkedAgentsRequestStaysRecorded) {
  auto poll = poll_with({"ChatGPT"}, 600);
  // Being parked is what holds the request back here. The guard above uses up a request that it
  // turns down, while this one stays in the set and no restart is made.
  poll->pending.at("ChatGPT")->awaiting_decision = Record{{"kind", "agent_error"}, {"key", "chatgpt"}};
  control::_controls.request_retry_agent_hard("chatgpt");
  (void)captured([&] { on_loop(poll->hard_retries()); });
  EXPECT_TRUE(control::_controls.retry_agents_hard.count("chatgpt"));
  EXPECT_TRUE(s->restarts.empty());
}

TEST_F(RoundRobinCompletion, TheBriefFromTheRunFolder) {
  core::_set_program_dir_for_tests(home());
  // The brief is looked for in the documents folder of a run under queues, so the test builds that
  // layout below a temporary program folder.
  const auto docs = home() / "queues" / "run_20260101_120000" / "documents";
  std::filesystem::create_directories(docs);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the poll reads the file.
  std::ofstream(docs / "brief.md") << "Study the tides.";
  auto poll = poll_with({"Gemini"}, 600);
  control::_controls.request_retry_agent_hard("gemini");
  std::string out = captured([&] { on_loop(poll->hard_retries()); });
  // The program folder is a process-wide override; left in place it would redirect later tests.
  core::_set_program_dir_for_tests({});
  // The text comes from the file, "Study the tides." with its 16 characters, and path=1 shows that
  // the file's path was handed on too.
  EXPECT_EQ(s->restarts, std::vector<std::string>{"Gemini brief=Study the tides. path=1"});
  EXPECT_THAT(log_tails(out), Contains("[INFO] [Gemini] Hard retry: brief text recovered from disk (16 chars \u2014 "
                                       "original_inputs had none)"));
  // With neither, the empty brief and no path.
  s->restarts.clear();
  // A folder without queues leaves no brief to find. The restart still goes ahead, with an empty
  // brief and no path.
  testkit::TempDir empty;
  core::_set_program_dir_for_tests(empty.path());
  auto again = poll_with({"Gemini"}, 600);
  control::_controls.request_retry_agent_hard("gemini");
  (void)captured([&] { on_loop(again->hard_retries()); });
  core::_set_program_dir_for_tests({});
  EXPECT_EQ(s->restarts, std::vector<std::string>{"Gemini brief= path=0"});
}

}  // namespace
}  // namespace zv::phases
