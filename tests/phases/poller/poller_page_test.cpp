// The single-page poller on a live ChatGPT fixture page in a real session: a closed tab, the
// exits in tick order, the confirmation and the safety net with the Anthropic peer's verdicts,
// the activity panel and its computer-use opener, and the panel narration through a test
// `narrate` plug-in.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/browser/session_harness.hpp"
#include "browser/chatgpt/generation.hpp"
#include "browser/observers.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/login_marker.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "outside/models.hpp"
#include "phases/poller/poller.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;
using Confirm = SinglePagePoll::Confirm;

// Opens a real session on poll.html before a test body runs and resets the process-wide state the
// poller reads and writes: controls, runtime, last progress, tracks and recent events. Without
// those resets, a skip or a progress fingerprint from one test could change the exits or events of
// the next.
class PollOnPage : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    // A fatal failure inside a helper returns from that helper alone; the wrapper makes SetUp stop
    // too, so no session is opened on a half-prepared fixture.
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.reset();
    core::_last_progress = Record::object();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true, FixtureServer::url("chatgpt.com", "/poll.html"));
    // Taken after open_session, which creates the browser. A test that navigates has to read
    // b->page again before it calls args().
    page = b->page;
    cua_client.emplace(client());
  }
  void TearDown() override {
    control::_controls.reset();
    core::clear_tracks();
    close_session();
  }
  // Without computer use, `browser` and `cua_client` keep their defaults, and the confirmation
  // rests on the page reading alone. The interval of 30 is what shows up as the 30 s sleeps
  // counted in the tests below.
  PollArgs args(bool with_cua = true, std::string label = "Phase1") {
    PollArgs a;
    a.page = page;
    a.verify_fn = &browser::chatgpt::verify_chatgpt_generating;
    a.label = std::move(label);
    a.poll_interval = 30;
    a.max_wait_min = 45;
    a.phase = 1;
    if (with_cua) {
      a.browser = b;
      // A raw pointer into the fixture's optional: the poll must not outlive the fixture, nor may
      // the optional be emplaced again while a poll uses it.
      a.cua_client = &*cua_client;
    }
    return a;
  }
  void js(const std::string& script) { run(page->evaluate(script)); }

  // Optional because the client can be built only once SetUp has prepared the peer and opened the
  // session.
  std::optional<core::llm::AnthropicClient> cua_client;
  cdp::PagePtr page;
};

// The same closed tab is recorded in two ways: as a crash with a banner, or, while the login
// marker exists, as an interruption by the sign-in command without a banner.
TEST_F(PollOnPage, AClosedTabEndsThePollAsABrowserFailure) {
  struct Case {
    const char* name;
    bool marker;
    const char* kind;
    size_t banners;
  } cases[] = {
      {"no sign-in running", false, "browser_crash", 1},
      {"while the sign-in command runs", true, "login_interrupt", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::detail::clear_recent_events();
    // A second tab is the one closed, so the fixture's own page survives for the next row and for
    // TearDown.
    auto tab = run(b->new_tab(FixtureServer::url("chatgpt.com", "/poll.html")));
    run(tab->close());
    if (c.marker) core::_write_login_marker();
    testkit::StepClock clock;
    auto a = args();
    a.page = tab;
    // Log lines pile up over the rows; remembering the count limits the later check to what this
    // poll printed.
    const size_t from = lines().size();
    EXPECT_FALSE(run(poll_until_done(std::move(a))));
    // Cleared before the assertions, since a failing ASSERT leaves the test at once and would
    // otherwise leave the marker behind.
    core::_clear_login_marker();
    EXPECT_THAT(lines_since(from), Contains("[WARN] [Phase1] Browser tab closed unexpectedly"));
    EXPECT_EQ(control::_runtime.last_failure_kind, c.kind);
    auto banners = testkit::recent_events_of("pipeline_warning");
    ASSERT_EQ(banners.size(), c.banners);
    if (c.banners) {
      EXPECT_FALSE(banners[0].contains("agent"));  // phase 1: no agent
    }
    // The tab is checked before the first wait, so a dead page costs no poll interval.
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

// Each row drops the request that won the row before it. With all three pending the stop line
// appears, with two the agent skip, with one the phase skip, which pins the order of the checks
// inside one tick.
TEST_F(PollOnPage, ExitsComeInTickOrder) {
  struct Case {
    const char* name;
    bool stop, agent_skip, phase_skip;
    const char* line;
    bool phase_skip_left;
  } cases[] = {
      {"stop first", true, true, true, "[INFO] [Phase1] STOP requested \u2014 aborting poll", true},
      {"then the agent skip", false, true, true, "[INFO] [Phase1] SKIP requested for agent \u2014 aborting poll", true},
      {"then the phase skip", false, false, true, "[INFO] [Phase1] SKIP requested for phase 1 \u2014 aborting poll",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    if (c.stop) control::_controls.request_stop();
    if (c.agent_skip) control::_controls.request_skip_agent("chatgpt");
    if (c.phase_skip) control::_controls.request_skip_phase(Record(1));
    testkit::StepClock clock;
    SinglePagePoll poll(args());
    const size_t from = lines().size();
    auto end = run(poll.tick());
    // A tick returns an empty optional to go on; a value ends the poll, and false in it means the
    // answer was not completed.
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(*end);
    // Comparing the whole list shows that the first exit taken is also the last: no later check
    // prints a line.
    EXPECT_EQ(lines_since(from), std::vector<std::string>{c.line});
    // Consuming reports whether a skip was still pending. The first two rows leave it for the
    // caller because an earlier exit won; in the third the poll has already used it up.
    EXPECT_EQ(control::_controls.consume_phase_skip(Record(1)), c.phase_skip_left);
  }
}

TEST_F(PollOnPage, AWholePollUntilTheAnswerIsDone) {
  // Generating with a growing answer for two ticks, then done; no computer use.
  js("(window.zv.stop(true), window.zv.reply(300))");
  testkit::StepClock clock;
  clock.page = page;
  int tails = 0;
  // The clock runs the returned script in the page at that sleep. Tail 1 grows the answer to 700
  // characters, tail 2 to 1,100, and tail 3 removes the Stop button. The 5 s and 3 s pauses belong
  // to the confirmation and must leave the page alone.
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d != 30s) return std::nullopt;
    ++tails;
    return tails < 3 ? "window.zv.reply(" + std::to_string(300 + 400 * tails) + ")" : "window.zv.stop(false)";
  };
  const size_t from = lines().size();
  EXPECT_TRUE(run(poll_until_done(args(false))));
  EXPECT_EQ(tails, 3);
  // After the Stop button goes, the first quiet reading waits 5 s and the second waits 3 s for its
  // re-check.
  EXPECT_EQ(clock.count(5s), 1u);
  EXPECT_EQ(clock.count(3s), 1u);
  auto l = lines_since(from);
  // The tail prints before it sleeps, at about 0, 30 and 60 s, and minutes are rounded down: two
  // lines say 0m and one says 1m.
  EXPECT_EQ(std::count(l.begin(), l.end(), "[INFO] [Phase1] Still generating... (0m elapsed)"), 2);
  EXPECT_EQ(std::count(l.begin(), l.end(), "[INFO] [Phase1] Still generating... (1m elapsed)"), 1);
  EXPECT_EQ(count_prefix("[INFO] [Phase1] Response complete ("), 1u);
  EXPECT_EQ(testkit::recent_events_of("heartbeat").size(), 1u);
  EXPECT_GE(testkit::recent_events_of("agent_progress").size(), 3u);
}

// --- confirmation -----------------------------------------------------------------------------

TEST_F(PollOnPage, ACompleteVerdictAndAQuietRecheckEndThePoll) {
  // The reply is queued ahead of time, but the first confirm() must not use it: one quiet reading
  // could be a gap between two parts of an answer.
  peer.push(anthropic::text("Stop button: no. Response complete."));
  testkit::StepClock clock;
  SinglePagePoll poll(args());
  EXPECT_EQ(run(poll.confirm()), Confirm::next_tick);
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(run(poll.confirm()), Confirm::complete);
  EXPECT_EQ(clock.count(5s), 1u);
  EXPECT_EQ(clock.count(400ms), 1u);
  EXPECT_EQ(clock.count(3s), 1u);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr("Look at the BOTTOM of the chat (composer / end of response)."));
  // The first confirm() slept 5 s, so the second one reports an elapsed time that starts with 5;
  // the prefix leaves the rest of the line open.
  EXPECT_EQ(count_prefix("[INFO] [Phase1] DOM says not generating after 5"), 1u);
  EXPECT_EQ(count("[INFO] [Phase1] CUA confirms response complete \u2713"), 1u);
  EXPECT_EQ(count_prefix("[INFO] [Phase1] Response complete ("), 1u);
}

// A failed request is no verdict. It neither completes the poll nor resets the run of quiet
// readings, so the question stays open for the next tick.
TEST_F(PollOnPage, AnUnavailableDiagnosisIsAskedAgain) {
  peer.push(anthropic::error(400, "bad request"));
  peer.push(anthropic::text("Stop button: yes, the answer is still generating."));
  testkit::StepClock clock;
  SinglePagePoll poll(args());
  // Stands for one earlier quiet reading, so this confirm() is the second in a row and goes
  // straight to the peer.
  poll.consecutive_not_generating = 1;
  EXPECT_EQ(run(poll.confirm()), Confirm::next_tick);
  // With the count kept at 2 and `cua_checked` still false, the next quiet reading asks again
  // without the 5 s wait.
  EXPECT_EQ(poll.consecutive_not_generating, 2);
  EXPECT_FALSE(poll.cua_checked);
  EXPECT_EQ(count_prefix("[WARN] [Phase1] CUA diagnostic unavailable ("), 1u);
  EXPECT_EQ(clock.count(30s), 1u);
  // The next not-generating tick asks at once; a generating verdict starts over.
  EXPECT_EQ(run(poll.confirm()), Confirm::next_tick);
  EXPECT_EQ(peer.requests().size(), 2u);
  // A generating verdict overrules the page reading, so completion needs two fresh quiet readings
  // from here.
  EXPECT_EQ(poll.consecutive_not_generating, 0);
  EXPECT_THAT(lines(), Contains("[INFO] [Phase1] CUA says still generating \u2014 continuing poll"));
  EXPECT_EQ(clock.count(30s), 2u);
}

// The verdict is remembered in `cua_checked`. When the re-check finds the page generating, the
// poll goes on to its tail, and a later quiet reading repeats the 3 s re-check without paying for
// another request.
TEST_F(PollOnPage, AfterAGeneratingRecheckOnlyTheRecheckRuns) {
  peer.push(anthropic::text("Response complete."));
  testkit::StepClock clock;
  clock.page = page;
  // The page generates again during the first re-check's pause.
  clock.on_sleep = [](auto d, auto) -> std::optional<std::string> {
    if (d == 3s) return "window.zv.stop(true)";
    return std::nullopt;
  };
  SinglePagePoll poll(args());
  poll.consecutive_not_generating = 1;
  EXPECT_EQ(run(poll.confirm()), Confirm::tail);
  EXPECT_TRUE(poll.cua_checked);
  // Left in place, the hook would switch generation on again during the second 3 s pause and the
  // poll would never complete.
  clock.on_sleep = nullptr;
  js("window.zv.stop(false)");
  EXPECT_EQ(run(poll.confirm()), Confirm::complete);
  // One reply was queued and one request was made, so the second confirm() relied on the stored
  // verdict.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(PollOnPage, ANeedsClickVerdictPressesTheBlockingButton) {
  run(b->navigate(FixtureServer::url("chatgpt.com", "/blocked_start.html")));
  // The navigation may have replaced the page handle, and both args() and the click check below
  // must look at the page that is open now.
  page = b->page;
  // Three replies for three requests: the diagnosis, the click returned as a computer action, and
  // the closing text of the clicking run.
  peer.push(anthropic::text("Stop button: no. It needs click on Start research."));
  peer.push(anthropic::computer(anthropic::left_click(200, 130), "Pressing Start"));
  peer.push(anthropic::text("Clicked Start research"));
  testkit::StepClock clock;
  SinglePagePoll poll(args());
  poll.consecutive_not_generating = 1;
  EXPECT_EQ(run(poll.confirm()), Confirm::next_tick);
  EXPECT_EQ(clock.count(400ms), 1u);
  EXPECT_EQ(clock.count(5s), 1u);
  // A click has just changed the page, so the poll looks again after 5 s instead of the 30 s that
  // follow a generating verdict.
  EXPECT_EQ(clock.count(30s), 0u);
  // The page counts its own clicks, which proves that the action reached it and was not merely
  // reported by the peer.
  EXPECT_EQ(run(page->evaluate("document.body.dataset.clicks")).get<std::string>(), "1");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[1].body, HasSubstr("Click whatever button needs clicking."));
  EXPECT_EQ(poll.consecutive_not_generating, 0);
  // Generation runs now.
  EXPECT_EQ(run(poll.confirm()), Confirm::generating);
}

// --- the safety net -------------------------------------------------------------------------------

asio::awaitable<bool> net_after(SinglePagePoll* poll, double flat) {
  // Sleeping on the poller's own wait clock makes the window exactly `flat` seconds older before
  // the check. The poll is held by pointer, so it must live until the coroutine ends.
  co_await core::wait_clock().sleep(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(flat)));
  co_return co_await poll->safety_net_and_stall();
}

TEST_F(PollOnPage, TheSafetyNet) {
  struct Case {
    const char* name;
    long long len;
    std::vector<peers::Reply> replies;
    double flat;
    bool result;
    size_t requests;
    // Two different states after an inconclusive question: `asked_after` means spent until the
    // content grows, `rearmed` means it may be asked again 300 s later.
    bool asked_after, rearmed;
    const char* line_prefix;
  };
  std::vector<peers::Reply> outrun;
  // Five screenshot turns without a verdict use up the run's turns, which gives the max_iterations
  // status in the last row.
  for (int i = 0; i < 5; ++i) outrun.push_back(anthropic::computer(anthropic::screenshot(), "Looking"));
  const std::vector<Case> cases = {
      {"300 s flat asks nothing", 2500, {}, 300, false, 0, false, false, nullptr},
      {"'complete' at 1,999 characters is vetoed", 1999, {anthropic::text("Response complete.")}, 301, false, 1,
       false, true, "[WARN] [Phase1] Safety-net: CUA read 'complete' but only 1999 chars (< 2000)"},
      {"'complete' at 2,000 characters ends the poll", 2000, {anthropic::text("Response complete.")}, 301, true, 1,
       true, false, "[INFO] [Phase1] Safety-net CUA confirms response complete \u2713 (301"},
      {"'generating' re-arms", 2500, {anthropic::text("Stop button: yes. Still generating.")}, 301, false, 1, false,
       true, "[INFO] [Phase1] Safety-net CUA confirms still generating"},
      {"running out of turns is inconclusive", 2500, outrun, 301, false, 5, true, false,
       "[WARN] [Phase1] Safety-net CUA inconclusive (status=max_iterations: "},
  };
  // The Stop button stays visible throughout, because the net covers a page that claims to be
  // generating while nothing grows.
  js("window.zv.stop(true)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer counts requests over the whole test, so the row's own share is the difference from
    // this number, which is also the index of its first request.
    const size_t base = peer.request_count();
    for (const auto& r : c.replies) peer.push(r);
    testkit::StepClock clock;
    SinglePagePoll poll(args());
    // The first update records the sizes as growth from nothing; the second finds them unchanged
    // and opens the flat window.
    poll.update_window(c.len, 0, 0);
    poll.update_window(c.len, 0, 0);
    const size_t from = lines().size();
    EXPECT_EQ(run(net_after(&poll, c.flat)), c.result);
    EXPECT_EQ(peer.request_count() - base, c.requests);
    // A reply left in the queue would answer the next row's question and shift every row after it.
    EXPECT_EQ(peer.pending(), 0u);
    EXPECT_EQ(poll.safety_net_cua_asked, c.asked_after);
    if (c.rearmed) {
      // Test time stands still between the check and this line, so the next check lies exactly 300
      // s from now.
      EXPECT_DOUBLE_EQ(poll._safety_net_next_check, _poll_now() + 300);
    }
    auto l = lines_since(from);
    if (c.line_prefix) {
      EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](auto& s) { return s.rfind(c.line_prefix, 0) == 0; }))
          << ::testing::PrintToString(l);
    }
    if (c.requests) {
      EXPECT_THAT(l, Contains(HasSubstr("[INFO] [Phase1] Safety-net diag: verify_chatgpt_generating true via [stop_")));
      // The mission is the loop's user message.
      EXPECT_NE(peer.requests()[base].body.find("You are checking whether a ChatGPT Deep Research BRIEF"),
                std::string::npos);
    }
    // The extra step is picked by the row's name; rename a row and this text has to change with
    // it, or the step is skipped without a failure.
    if (std::string(c.name) == "'complete' at 1,999 characters is vetoed") {
      EXPECT_THAT(l, Contains(HasSubstr(" via a live Stop button [stop_")));
      // Re-armed 300 s on: not asked again before then, even with the window open.
      EXPECT_FALSE(run(net_after(&poll, 299)));
      // 299 s is one second short of the 300 s re-arm, so the count stays at 1.
      EXPECT_EQ(peer.request_count() - base, 1u);
    }
    if (std::string(c.name) == "running out of turns is inconclusive") {
      // Spent until the content grows.
      EXPECT_FALSE(run(net_after(&poll, 400)));
      // The window is now about 701 s old: well past another 300 s, so the spent flag is what
      // blocks the question, and still short of the 1200 s that raise a stall.
      EXPECT_EQ(peer.request_count() - base, 5u);
    }
  }
}

// --- the activity panel ------------------------------------------------------------------------------

TEST_F(PollOnPage, ThePanelIsOpenedByPageScriptsThenOnceByComputerUse) {
  // Real timers at a tenth: the opener's 120 s bound covers a real computer-use run (12 s here).
  testkit::ScaledClock clock(10);
  // A single reply is queued, for the one computer-use run this poll may make.
  peer.push(anthropic::text("panel: open"));
  SinglePagePoll poll(args());
  Record snap = Record::object();
  // The elapsed time is passed in by hand, so the ticks follow the table of seconds here and not
  // the scaled clock. Each tick starts from an empty snapshot.
  auto tick = [&](long long elapsed) {
    snap = Record::object();
    run(poll.panel_work(snap, elapsed));
  };
  // First tick: counted, no attempt; the walk runs.
  tick(5);
  EXPECT_EQ(poll._panel_poll_cycles, 1);
  EXPECT_EQ(run(page->evaluate("document.body.dataset.stripclicks")).get<std::string>(), "0");
  EXPECT_GT(poll._last_panel_walk, 0.0);
  // Two misses start the computer-use opener, which reports the panel open.
  tick(35);
  EXPECT_EQ(poll._panel_dom_misses, 1);
  tick(65);
  EXPECT_EQ(poll._panel_dom_misses, 2);
  // The flag follows the peer's word, not the page: the panel is in fact still closed, which sets
  // up the collapse that follows.
  EXPECT_TRUE(poll._panel_open_done);
  EXPECT_EQ(poll._panel_cua_attempts, 1);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(count("[INFO] [Phase1] activity panel opened via CUA tier-3"), 1u);
  auto moves = testkit::recent_events_of("tier_transition");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["data"]["reason"], "dom_2_misses");
  // The panel is not there: a collapse, page-script attempts again, never computer use again.
  for (long long t = 95; poll._panel_dom_misses < 5; t += 30) tick(t);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(count("[INFO] [Phase1] DOM missed strip 2x \u2014 escalating to CUA tier-3 (elapsed=65s)"), 1u);
  // Thread snapshots at misses 2 and 5 only (misses restart after the collapse).
  EXPECT_EQ(count_prefix("[DEBUG] [ChatGPT] panel-miss snapshot (p1-miss2)"), 2u);
  EXPECT_EQ(count_prefix("[DEBUG] [ChatGPT] panel-miss snapshot (p1-miss5)"), 1u);
  EXPECT_EQ(count_prefix("[DEBUG] [ChatGPT] panel-miss snapshot (p1-miss"), 3u);

  // A strip that opens the panel: opened by page script, then collapses past the budget.
  js("window.zv.opens(true)");
  tick(400);
  EXPECT_TRUE(poll._panel_open_done);
  EXPECT_EQ(count_prefix("[INFO] [Phase1] activity opened via DOM at elapsed=400s \u2014 shape=side"), 1u);
  // Starts at 2 because the panel that computer use wrongly reported open already counted as the
  // first collapse.
  for (int reopen = 2; reopen <= 3; ++reopen) {
    js("window.zv.panel(false)");
    tick(400 + reopen);
    EXPECT_TRUE(poll._panel_open_done);
    EXPECT_EQ(poll._panel_reopens, reopen);
  }
  js("window.zv.panel(false)");
  // Read before the fourth collapse. That one exceeds the budget of three reopenings: it is
  // counted, but the strip gets no further click.
  const std::string clicks = run(page->evaluate("document.body.dataset.stripclicks")).get<std::string>();
  tick(500);
  EXPECT_EQ(poll._panel_reopens, 4);
  EXPECT_TRUE(poll._panel_open_done);
  EXPECT_EQ(run(page->evaluate("document.body.dataset.stripclicks")).get<std::string>(), clicks);
  // Collapses 1 to 3 announce a reopening; the fourth prints no such line.
  EXPECT_EQ(count_prefix("[DEBUG] [Phase1] activity drawer collapsed \u2014 will re-open (reopen #"), 3u);
}

// --- narration ------------------------------------------------------------------------------------

class NarrationOnPage : public PollOnPage {
 protected:
  // The session comes first, then the plug-in is copied into a private directory that becomes the
  // program directory, where the poller finds it as libnarrate.so.
  void SetUp() override {
    PollOnPage::SetUp();
    fs::copy_file(ZV_TEST_NARRATE_PLUGIN, plugin_dir.path() / "libnarrate.so", fs::copy_options::overwrite_existing);
    core::_set_program_dir_for_tests(plugin_dir.path());
  }
  void TearDown() override {
    // Reset while `plugin_dir` still exists, so the program directory does not keep pointing at a
    // removed folder.
    core::_set_program_dir_for_tests({});
    PollOnPage::TearDown();
  }
  // Reads one JSON record per line. If the plug-in was not called and the file is absent, the loop
  // ends at once and the list is empty.
  std::vector<Record> calls() {
    std::vector<Record> out;
    std::ifstream in(home() / "narrate_calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Record::parse(line));
    return out;
  }
  testkit::TempDir plugin_dir;
};

// The sleep is relative: calls with 65 and then 55 bring the poll to 65 s and 120 s, which are
// ticks 2 and 4 at 30 s each.
asio::awaitable<void> progress_at(SinglePagePoll* poll, double seconds) {
  co_await core::wait_clock().sleep(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  co_await poll->progress();
}

TEST_F(NarrationOnPage, ANarrationIsMergedAndItsArgumentsRecorded) {
  {
    // The temporary stream closes, and so flushes, at the end of the statement, before the plug-in
    // reads the file. The two answers serve the two narrations in order.
    std::ofstream(home() / "narrate_answers.json")
        << R"([{"confidence": 0.8, "narration": "Reading trial registries", "phase_signal": "researching",
               "steps": ["Opened the registry"], "sources_observed": 3},
              {"error": "quota exhausted"}])";
  }
  testkit::ScopedEnv answers("ZV_TEST_NARRATE_ANSWERS", (home() / "narrate_answers.json").string());
  testkit::ScopedEnv calls_file("ZV_TEST_NARRATE_CALLS", (home() / "narrate_calls.jsonl").string());
  // An unreadable value falls back to 2, so ticks 2 and 4 are still the forced ones.
  testkit::ScopedEnv bad_n("GEMINI_NARRATE_FORCE_EVERY_N", "every other");
  js("window.zv.reply(300)");
  testkit::StepClock clock;
  SinglePagePoll poll(args(false));

  run(progress_at(&poll, 65));  // tick 2: a narration is due whatever the page shows
  auto events = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(events.size(), 1u);
  const Record& d = events[0]["data"];
  EXPECT_EQ(d["scrapeSource"], "vision");
  EXPECT_EQ(d["visionNarration"], "Reading trial registries");
  EXPECT_EQ(d["phaseSignal"], "researching");
  EXPECT_EQ(d["observedSources"], 3);
  EXPECT_THAT(d["steps"].dump(), HasSubstr("Opened the registry"));
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  const Record& kw = got[0]["kwargs"];
  // The argument names and their order are the contract with the plug-in, hence the full list.
  EXPECT_EQ(testkit::keys_of(kw), (std::vector<std::string>{"agent", "phase", "workflow_name", "last_dom_progress",
                                                              "last_dom_sources", "last_dom_steps_n"}));
  EXPECT_EQ(kw["agent"], "chatgpt");
  EXPECT_EQ(kw["phase"], 1);
  EXPECT_EQ(kw["workflow_name"], "Phase1");
  EXPECT_EQ(kw["last_dom_sources"], 0);
  // Shows that a screenshot with real content was handed over along with the arguments.
  EXPECT_GT(got[0]["png_bytes"].get<long long>(), 0);
  EXPECT_THAT(lines(), Contains(HasSubstr("[INFO] [Phase1] narrate hit: phase_signal=researching conf=0.80 steps+=1")));
  EXPECT_THAT(lines(), Contains("[WARN] GEMINI_NARRATE_FORCE_EVERY_N=\"every other\" is not a whole number; using 2"));

  // A failed narration is logged and the tick still publishes what the page shows.
  cloud::detail::clear_recent_events();
  run(progress_at(&poll, 55));  // tick 4
  EXPECT_THAT(lines(), Contains("[DEBUG] [Phase1] narrate failed: quota exhausted"));
  events = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["scrapeSource"], "dom");
  // The second call did happen, so the "dom" source above comes from a failed narration and not
  // from a skipped one.
  EXPECT_EQ(calls().size(), 2u);
}

}  // namespace
}  // namespace zv::phases
