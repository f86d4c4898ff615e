// Phase 1 on the submit fixture in real headless Chromium, on the stepping clock: the whole
// phase with the Anthropic peer picking the tier and confirming the finished answer; the tier
// loop's silent retries, card and pause; the tail's re-pulls, short-brief card and restarts
// over scripted brief lengths; the brief read with the phase's own floors, the still-writing
// card at the wait's own limit, and a follow-up that gives no updated brief.
#include <gmock/gmock.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "tests/browser/session_harness.hpp"
#include "browser/text_guards.hpp"
#include "core/text.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/record.hpp"
#include "core/naming.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "outside/models.hpp"
#include "phases/phase1/composer.hpp"
#include "phases/phase1/phase1.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

class Phase1OnPage : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    server.serve_prefix("chatgpt.com", "/", "submit.html");
    ASSERT_NO_FATAL_FAILURE(prepare());
    reset_run();
    open_session(true);
    cua_client.emplace(client());
  }
  void TearDown() override {
    _set_brief_extractor_for_tests(nullptr);
    control::_controls.reset();
    core::clear_tracks();
    close_session();
  }
  void reset_run() {
    control::_controls.reset();
    control::_runtime.reset();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    core::_QUEUE_STATE.erase("_errored");
  }
  // Whether the worker would take the run for one that ended in error.
  static bool run_marked_errored() { return core::_QUEUE_STATE.get_or<bool>("_errored", false); }
  Phase1Args args(bool with_cua) {
    Phase1Args a;
    a.browser = b;
    if (with_cua) a.cua_client = &*cua_client;
    a.topic = "tidal energy in small harbours";
    return a;
  }
  // Briefs of these lengths, one per extraction, then the last one again.
  void scripted_briefs(std::vector<int> lengths) {
    auto left = std::make_shared<std::deque<int>>(lengths.begin(), lengths.end());
    _set_brief_extractor_for_tests([left](cdp::PagePtr) -> asio::awaitable<std::string> {
      int n = left->front();
      if (left->size() > 1) left->pop_front();
      co_return std::string(static_cast<size_t>(n), 'b');
    });
  }
  std::vector<std::string> titles_of_cards() {
    std::vector<std::string> out;
    for (auto& e : testkit::recent_events_of("pipeline_error")) out.push_back(e["data"].value("error", ""));
    return out;
  }
  size_t count_line(const std::string& prefix, size_t from) {
    size_t n = 0;
    for (auto& l : lines_since(from)) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::optional<core::llm::AnthropicClient> cua_client;
};

TEST_F(Phase1OnPage, TheWholePhaseReturnsTheBriefAndTheConversation) {
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2610},
                                      {"stream_ms", 600000}});
  peer.push(anthropic::text("Selected Pro with extended thinking."));
  // The poller's activity-panel look on the first tick, then its completion diagnosis.
  peer.push(anthropic::text("No activity panel on screen."));
  peer.push(anthropic::text("Stop button: no. Response complete."));
  // Real timers at a fiftieth: the missions' bounds must outlast the peer's replies.
  testkit::ScaledClock clock(50);
  bool finished = false;
  clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
    if (d == 30s && !finished) {
      finished = true;
      co_await b->page->evaluate("window.zv.finish()");
    }
  };
  auto a = args(true);
  a.feedback = "Focus on permits.";
  const size_t from = lines().size();
  auto brief = run(run_phase1(a));
  ASSERT_TRUE(brief.has_value());
  EXPECT_EQ(brief->text.size(), 2610u);
  EXPECT_EQ(brief->url, FixtureServer::url("chatgpt.com", "/"));
  EXPECT_THAT(brief->unattached_pdfs, IsEmpty());
  auto typed = run(b->page->evaluate("document.body.dataset.typed"));
  EXPECT_EQ(typed, _p1_prompt(a.topic, a.feedback));
  EXPECT_THAT(typed.get<std::string>(), HasSubstr("\n\nUSER FEEDBACK (incorporate this): Focus on permits."));
  auto l = lines_since(from);
  EXPECT_THAT(l, Contains("[INFO] PHASE 1: Research Brief Generation (ChatGPT Pro + Extended Thinking)"));
  EXPECT_THAT(l, Contains("[INFO] Phase 1: Injecting user feedback: Focus on permits."));
  EXPECT_THAT(l, Contains("[INFO] Brief extracted: 2610 chars"));
  std::vector<std::string> statuses;
  for (auto& e : testkit::recent_events_of("agent_progress"))
    if (e.value("agent", "") == "chatgpt" && e["data"].contains("status"))
      statuses.push_back(e["data"]["status"]);
  EXPECT_THAT(statuses, Contains("verifying"));
  EXPECT_THAT(statuses, Contains("verifying_generation"));
  EXPECT_EQ(control::_runtime.sub_state, "1_brief_generating");
  EXPECT_EQ(control::_runtime.agent_statuses.value("chatgpt", ""), "done");
  EXPECT_EQ(peer.pending(), 0u);
}

TEST_F(Phase1OnPage, WithoutAClientThereIsNoGateAndNoTierMission) {
  server.set_state("chatgpt-submit", {{"composer", 0}});
  testkit::StepClock clock;
  const size_t from = lines().size();
  EXPECT_FALSE(run(run_phase1(args(false))).has_value());
  EXPECT_THAT(lines_since(from), Contains("[ERROR] Phase 1: Could not verify ChatGPT is generating"));
  for (auto& e : testkit::recent_events_of("agent_progress"))
    EXPECT_NE(e["data"].value("status", ""), "verifying");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(control::_runtime.sub_state, "");
}

// The user at the Pro-required pause: "free" (Continue with Free), "stop", or "retry" at the
// first pause and a plain resume at the next.
asio::awaitable<void> answer_pauses(std::string choice, std::shared_ptr<bool> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int pauses = 0;
  auto& controls = control::_controls;
  while (!*done) {
    if (controls.is_pause()) {
      ++pauses;
      if (choice == "stop") controls.request_stop();
      if (choice == "free") controls.set_continue_anyway();
      if (choice == "retry" && pauses == 1) controls.request_retry_phase(Record(1));
      controls.request_resume();
    }
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> select_answering_pauses(Phase1Args a, std::string choice) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(co_await asio::this_coro::executor, answer_pauses(choice, done), asio::detached);
  bool goes_on = co_await _p1_select_tier(a);
  *done = true;
  co_return goes_on;
}

TEST_F(Phase1OnPage, ASignedOutWorkTabEndsThePhaseOnSkipOrStop) {
  struct Case {
    const char* name;
    bool skip;
    const char* line;  // "" for none of phase 1's own
  } cases[] = {
      {"Skip at the sign-in card", true,
       "[INFO] Phase 1: ChatGPT skipped at the work-tab login pause \u2014 caller collects a manual brief"},
      {"stop at the sign-in card", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run();
    server.set_state("chatgpt-submit", {{"composer", 1}, {"signed_out", true}});
    testkit::StepClock clock;
    clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
      if (d == 5s) {
        if (c.skip) control::_controls.request_skip_agent("chatgpt");
        else control::_controls.request_stop();
      }
      return std::nullopt;
    };
    const size_t from = lines().size();
    EXPECT_FALSE(run(run_phase1(args(true))).has_value());
    auto l = lines_since(from);
    if (*c.line) {
      EXPECT_THAT(l, Contains(c.line));
    } else {
      EXPECT_THAT(l, Not(Contains(HasSubstr("skipped at the work-tab login pause"))));
    }
    EXPECT_THAT(l, Not(Contains(HasSubstr("Selecting ChatGPT's highest reasoning tier"))));
    EXPECT_EQ(run(b->page->evaluate("document.body.dataset.sent")), "0");
    EXPECT_EQ(peer.request_count(), 0u);
  }
}

TEST_F(Phase1OnPage, TheProLoopRetriesSilentlyThenAsksTheUser) {
  struct Case {
    const char* name;
    bool acknowledged;
    const char* choice;  // at the pause: "free", "stop", "retry"
    int answers;         // no-Pro answers the peer gives
    bool phase_goes_on;
    size_t cards;
  } cases[] = {
      {"three no-Pro answers, then Continue with Free", false, "free", 3, true, 1},
      {"stop at the pause", false, "stop", 3, false, 1},
      {"Retry, then no Pro again escalates at once", false, "retry", 4, true, 2},
      {"already accepted the free tier", true, "", 1, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run();
    control::_controls.pro_warning_acknowledged = c.acknowledged;
    run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
    const size_t asked_before = peer.request_count();
    for (int i = 0; i < c.answers; ++i) peer.push(anthropic::text(i % 2 ? "NO PRO available here" : "Pro is Not Available"));
    testkit::ScaledClock clock(50);
    const size_t from = lines().size();
    EXPECT_EQ(run(select_answering_pauses(args(true), c.choice)), c.phase_goes_on);
    EXPECT_EQ(peer.request_count() - asked_before, static_cast<size_t>(c.answers));
    if (!c.acknowledged) {
      EXPECT_EQ(count_line("[INFO] Phase 1: Pro selector returned no-Pro (verdict: ", from), 2u);
      EXPECT_THAT(lines_since(from), Contains(HasSubstr(") \u2014 silent retry 2/2 before escalating")));
      EXPECT_EQ(clock.count(2s), 2u);
    } else {
      EXPECT_THAT(lines_since(from),
                  Contains("[INFO] Phase 1: Pro unavailable \u2014 user opted into Free at Phase 0 (continuing)"));
    }
    EXPECT_EQ(count_line("[WARN] Phase 1: Pro mode not available (cua verdict: ", from), c.cards);
    EXPECT_EQ(testkit::recent_events_of("pipeline_paused").size(), c.cards);
    if (std::string(c.choice) == "free" || std::string(c.choice) == "retry") {
      EXPECT_TRUE(control::_controls.pro_warning_acknowledged);
    }
    if (std::string(c.choice) == "free") {
      auto resumed = testkit::recent_events_of("pipeline_resumed");
      ASSERT_EQ(resumed.size(), 1u);
      EXPECT_EQ(resumed[0]["data"]["reason"], "continue_with_free");
    }
    // A Stop is announced by the run's end, once: the phase only ends.
    if (std::string(c.choice) == "stop") {
      EXPECT_THAT(testkit::recent_events_of("pipeline_stopped"), IsEmpty());
    }
  }
}

TEST_F(Phase1OnPage, TheTailOverBriefLengthsAndRetryCounts) {
  struct Case {
    const char* name;
    std::vector<int> lengths;
    int retry_count;
    const char* decision;  // at a card: "" (no card expected to wait), "skip", "stop"
    bool value;
    size_t text_len;
    int repulls;
    std::vector<std::string> cards;
    const char* last_line;
    bool notice = false;  // the short brief is told without a card
  } cases[] = {
      {"empty, then 1,200 on the re-pull", {0, 1200}, 0, "", true, 1200, 1, {}, "[INFO] Brief extracted: 1200 chars"},
      {"99 is re-pulled twice", {99}, 0, "", true, 99, 2, {}, "[WARN] Brief too short (99 chars)"},
      {"100: the card, then continued", {100}, 0, "skip", true, 100, 0, {"The brief looks unusually short"},
       "[WARN] Brief too short (100 chars)"},
      {"101: the card, then extracted", {101}, 0, "skip", true, 101, 0, {"The brief looks unusually short"},
       "[INFO] Brief extracted: 101 chars"},
      {"499: the card", {499}, 0, "skip", true, 499, 0, {"The brief looks unusually short"},
       "[INFO] Brief extracted: 499 chars"},
      {"500: no card", {500}, 0, "", true, 500, 0, {}, "[INFO] Brief extracted: 500 chars"},
      {"a stop at the card", {300}, 0, "stop", false, 0, 0, {"The brief looks unusually short"}, ""},
      {"no retry left: a notice, no card", {300}, 2, "", true, 300, 0, {},
       "[INFO] Brief extracted: 300 chars", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run();
    run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
    scripted_briefs(c.lengths);
    control::_runtime.register_page("chatgpt", b->page);
    testkit::StepClock clock;
    int decision_polls = 0;
    clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
      if (d == 500ms && ++decision_polls == 1) {
        const std::string decision = c.decision;
        if (decision == "skip") control::_controls.request_skip_phase(Record(1));
        if (decision == "stop") control::_controls.request_stop();
      }
      return std::nullopt;
    };
    auto a = args(false);
    a._retry_count = c.retry_count;
    const size_t from = lines().size();
    auto out = run(_p1_wait_and_accept(a));
    ASSERT_EQ(out.has_value(), c.value);
    if (out) {
      EXPECT_EQ(out->text.size(), c.text_len);
      EXPECT_EQ(out->url, FixtureServer::url("chatgpt.com", "/"));
      EXPECT_EQ(lines_since(from).back(), c.last_line);
    }
    EXPECT_EQ(count_line("[WARN] Phase 1: brief generated but extraction empty (", from),
              static_cast<size_t>(c.repulls));
    EXPECT_EQ(clock.count(180s), 0u);  // the gap goes in 5 s slices
    EXPECT_EQ(clock.count(5s) >= static_cast<size_t>(36 * c.repulls), true);
    EXPECT_EQ(titles_of_cards(), c.cards);
    const auto notices = testkit::recent_events_of("pipeline_warning");
    ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(notices[0]["data"]["error"], "The brief looks unusually short");
      EXPECT_EQ(notices[0]["data"]["details"],
                "ChatGPT's brief came back much shorter than expected. No retries are left, so the run goes on with it.");
      EXPECT_EQ(notices[0]["data"]["actions"], Record::array());
    }
    if (std::string(c.decision).empty()) {
      EXPECT_EQ(decision_polls, 0);
    }
    EXPECT_EQ(control::_runtime.agent_statuses.value("chatgpt", ""), "done");
    // A card the user answers, or one without a retry, goes on or stops: no errored run.
    EXPECT_FALSE(run_marked_errored());
  }
}

TEST_F(Phase1OnPage, RetriesRestartThePhaseWithTheNextAttemptNumber) {
  // A short brief at the first and second run, Retry both times; the third run has no Retry
  // to offer: a notice, and its brief comes back.
  server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 50},
                                      {"stream_ms", 600000}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
  control::_runtime.register_page("chatgpt", b->page);
  scripted_briefs({300});
  testkit::StepClock clock;
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d == 500ms && !control::_controls.consume_retry_phase(Record(1)))
      control::_controls.request_retry_phase(Record(1));
    if (d == 30s) {
      clock.page = b->page;
      return "window.zv.finish()";
    }
    return std::nullopt;
  };
  const size_t from = lines().size();
  auto out = run(_p1_wait_and_accept(args(false)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text.size(), 300u);
  auto restarts = testkit::recent_events_of("phase_restart");
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[0]["data"]["attempt"], 2);
  EXPECT_EQ(restarts[0]["data"]["reason"], "user_retry_brief_short");
  EXPECT_EQ(restarts[0]["data"]["chars"], 300);
  EXPECT_EQ(restarts[1]["data"]["attempt"], 3);
  auto l = lines_since(from);
  EXPECT_THAT(l, Contains("[INFO] Phase 1: User requested retry (attempt 2/3)"));
  EXPECT_THAT(l, Contains("[INFO] Phase 1: User requested retry (attempt 3/3)"));
  EXPECT_EQ(titles_of_cards().size(), 2u);
  EXPECT_EQ(testkit::recent_events_of("pipeline_warning").size(), 1u);
}

TEST_F(Phase1OnPage, TheAttachLoopCountsEachFileAndListsTheOnesNoRouteTook) {
  std::vector<std::string> files;
  for (auto name : {"a.pdf", "b.pdf", "c.pdf"}) {
    files.push_back((home() / name).string());
    std::ofstream(files.back()) << "%PDF-1.4 " << name;
  }
  struct Case {
    const char* name;
    Record state;
    std::vector<std::string> pdfs;
    std::vector<std::string> progress;
    std::vector<std::string> unattached;
  } cases[] = {
      {"one file on the input", {{"inputs", 1}}, {files[0]}, {"Attaching a.pdf\u2026"}, {}},
      {"three files on the input", {{"inputs", 1}}, files,
       {"Attaching a.pdf (1/3)\u2026", "Attaching b.pdf (2/3)\u2026", "Attaching c.pdf (3/3)\u2026"}, {}},
      {"no control, and the mission opens no chooser", Record::object(), {files[1]}, {"Attaching b.pdf\u2026"},
       {files[1]}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run();
    server.set_state("chatgpt-submit", c.state);
    run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
    for (size_t i = 0; i < c.unattached.size(); ++i) peer.push(anthropic::text("I clicked the attachment button."));
    testkit::ScaledClock clock(50);
    const size_t from = lines().size();
    auto a = args(true);
    a.pdf_paths = c.pdfs;
    EXPECT_EQ(run(_p1_attach_pdfs(a)), c.unattached);
    std::vector<std::string> progress;
    for (auto& e : testkit::recent_events_of("agent_progress"))
      if (e["data"].value("status", "") == "attaching_pdf") progress.push_back(e["data"]["progress"]);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(count_line("[WARN] Phase 1: PDF not attached: ", from), c.unattached.size());
    EXPECT_TRUE(b->_upload_queue.empty());
  }
}

TEST_F(Phase1OnPage, AStalledStreamSkippedAtItsCardSendsNoFollowUp) {
  // The answer generates and never grows: after 20 minutes the stall card; Skip. The user
  // writes the brief: what the page shows is not taken, on the last attempt too, where the
  // card has no Retry but still asks.
  for (int retry_count : {0, 2}) {
    SCOPED_TRACE(retry_count);
    reset_run();
    server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 50},
                                        {"stream_ms", 1000000000}});
    run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
    testkit::StepClock clock;
    ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
    control::_runtime.register_page("chatgpt", b->page);
    control::_controls.add_context("Also compare the two harbours.");
    scripted_briefs({2400});
    int decision_polls = 0;
    clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
      if (d == 500ms && ++decision_polls == 3) control::_controls.request_skip_phase(Record(1));
      return std::nullopt;
    };
    auto a = args(false);
    a._retry_count = retry_count;
    const size_t from = lines().size();
    auto out = run(_p1_wait_and_accept(a));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text, "");
    EXPECT_TRUE(out->user_writes_brief);
    EXPECT_GE(decision_polls, 3);
    EXPECT_THAT(titles_of_cards(), ElementsAre("ChatGPT stopped responding"));
    std::vector<std::string> buttons;
    for (auto& e : testkit::recent_events_of("pipeline_error"))
      for (auto& button : e["data"]["actions"]) buttons.push_back(button["label"]);
    if (retry_count == 0) {
      EXPECT_THAT(buttons, ElementsAre("Retry", "Skip"));
    } else {
      EXPECT_THAT(buttons, ElementsAre("Skip"));
    }
    EXPECT_THAT(lines_since(from), Contains("[INFO] Phase 1 stall decision: skip"));
    EXPECT_THAT(lines_since(from), Not(Contains(HasSubstr("Brief extracted"))));
    EXPECT_EQ(control::_runtime.agent_statuses.value("chatgpt", ""), "stalled-skipped");
    EXPECT_FALSE(run_marked_errored());
    EXPECT_EQ(control::_controls.peek_extra_context(), "Also compare the two harbours.");
    EXPECT_EQ(run(b->page->evaluate("document.body.dataset.sent")), "1");
  }
}

TEST_F(Phase1OnPage, ContextAddedDuringTheWaitGoesOutAsTheFollowUp) {
  server.set_state("chatgpt-submit", {{"composer", 3}, {"send", "enabled"}, {"reply", 2310},
                                      {"stream_ms", 1000000000}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
  testkit::StepClock clock;
  clock.page = b->page;
  ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
  control::_runtime.register_page("chatgpt", b->page);
  const std::string context(120, 'c');
  control::_controls.add_context(context);
  // Each stream ends at the first tick of its wait.
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d == 30s) return "window.zv.finish()";
    return std::nullopt;
  };
  const size_t from = lines().size();
  auto out = run(_p1_wait_and_accept(args(false)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text.size(), 2310u);
  EXPECT_EQ(run(b->page->evaluate("document.body.dataset.sent")), "2");
  EXPECT_EQ(run(b->page->evaluate("document.body.dataset.typed")), _p1_followup(context));
  std::vector<std::string> refining;
  for (auto& e : testkit::recent_events_of("agent_progress"))
    if (e["data"].value("status", "") == "refining") refining.push_back(e["data"]["progress"]);
  EXPECT_THAT(refining, ElementsAre("Incorporating user input: " + std::string(80, 'c') + "..."));
  auto l = lines_since(from);
  EXPECT_THAT(l, Contains("[INFO] Phase 1: Injecting user context as follow-up (120 chars)"));
  EXPECT_THAT(l, Contains("[INFO] Phase 1: Waiting for updated brief..."));
  EXPECT_THAT(l, Contains(HasSubstr("[INFO] [Phase1-followup] Response complete (")));
  EXPECT_GE(clock.count(5s), 1u);
  EXPECT_EQ(control::_controls.peek_extra_context(), "");
}

// The follow-up took the user's context in, and the brief came back short: a Retry of that card
// starts from the topic again, and the context goes out with the new brief's follow-up.
TEST_F(Phase1OnPage, AShortBriefsRetryKeepsTheContextItsFollowUpTook) {
  server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 50},
                                      {"stream_ms", 1000000000}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
  testkit::StepClock clock;
  clock.page = b->page;
  ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
  control::_runtime.register_page("chatgpt", b->page);
  // The brief, the short one the follow-up gave, then the retried brief and its follow-up's.
  scripted_briefs({2310, 300, 2400, 2500});
  const std::string context(120, 'c');
  control::_controls.add_context(context);
  bool retried = false;
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d == 500ms && !retried) {
      retried = true;
      control::_controls.request_retry_phase(Record(1));
    }
    if (d == 30s) {
      clock.page = b->page;
      return "window.zv.finish()";
    }
    return std::nullopt;
  };
  auto out = run(_p1_wait_and_accept(args(false)));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(retried);
  EXPECT_EQ(titles_of_cards(), std::vector<std::string>{"The brief looks unusually short"});
  EXPECT_EQ(out->text.size(), 2500u);
  // The retried run's page was sent its prompt, then the context as the follow-up.
  const std::string typed = run(b->page->evaluate("document.body.dataset.typed"));
  EXPECT_THAT(typed, ::testing::StartsWith("Please update and improve the research brief above"));
  EXPECT_THAT(typed, HasSubstr(context));
  EXPECT_EQ(control::_controls.peek_extra_context(), "");
  // Counted once: in the chat of the retried run, not also in the abandoned one's.
  EXPECT_THAT(control::_controls.sent_for_brief(), ElementsAre(context));
}

// The brief is read by the ladder's conversion without the report's 2000-character floor:
// the phase's own floors judge it.
TEST_F(Phase1OnPage, TheBriefIsJudgedByThePhasesOwnFloors) {
  struct Case {
    const char* name;
    int reply;
    std::vector<std::string> cards;
    const char* last_line;
  } cases[] = {
      {"1510 characters", 1510, {}, "[INFO] Brief extracted: 1510 chars"},
      {"310 characters: the short-brief card", 310, {"The brief looks unusually short"},
       "[INFO] Brief extracted: 310 chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run();
    server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", c.reply},
                                        {"stream_ms", 1000000000}});
    run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
    testkit::StepClock clock;
    clock.page = b->page;
    ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
    control::_runtime.register_page("chatgpt", b->page);
    int decision_polls = 0;
    clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
      if (d == 500ms && ++decision_polls == 1) control::_controls.request_skip_phase(Record(1));
      if (d == 30s) return "window.zv.finish()";
      return std::nullopt;
    };
    const size_t from = lines().size();
    auto out = run(_p1_wait_and_accept(args(false)));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text.size(), static_cast<size_t>(c.reply));
    EXPECT_EQ(count_line("[WARN] Phase 1: brief generated but extraction empty (", from), 0u);
    EXPECT_EQ(titles_of_cards(), c.cards);
    EXPECT_EQ(lines_since(from).back(), c.last_line);
  }
}

// A brief written as a task list is read by the real extraction as the brief it is, though the
// same list as a research report would be taken for a sources checklist.
TEST_F(Phase1OnPage, ABriefWrittenAsATaskListIsTheBrief) {
  server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"task_list", 60},
                                      {"words", "Find and compare the tide tables of harbour "},
                                      {"stream_ms", 1000000000}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
  testkit::StepClock clock;
  clock.page = b->page;
  ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
  control::_runtime.register_page("chatgpt", b->page);
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d == 30s) return "window.zv.finish(1)";
    return std::nullopt;
  };
  const size_t from = lines().size();
  auto out = run(_p1_wait_and_accept(args(false)));
  ASSERT_TRUE(out.has_value());
  const std::string& text = out->text;
  EXPECT_THAT(text, ::testing::StartsWith("- \\[ ] Find and compare the tide tables of harbour 1\n"));
  EXPECT_THAT(text, HasSubstr("\n- \\[ ] Find and compare the tide tables of harbour 60"));
  EXPECT_TRUE(browser::_is_sources_not_document(text, "chatgpt")) << "as a report it would be refused";
  EXPECT_THAT(titles_of_cards(), IsEmpty());
  EXPECT_THAT(lines_since(from), Not(Contains(HasSubstr("wrong-artifact"))));
  EXPECT_THAT(lines_since(from), Contains("[INFO] Brief extracted: " + std::to_string(core::char_count(text)) + " chars"));
}

// An answer that keeps generating and growing never stalls: at the poll's own limit the
// still-writing card; the user waits longer or writes the brief, whatever the attempt. The
// page's text is read by the real extraction, never taken.
TEST_F(Phase1OnPage, ABriefThatNeverFinishesGetsTheStillWritingCard) {
  struct Case {
    const char* name;
    int retry_count;
    std::vector<std::string> decisions;  // one per card
    bool value;
  } cases[] = {
      {"write my own", 0, {"skip"}, true},
      {"wait longer, then write my own", 0, {"retry", "skip"}, true},
      {"the last attempt still asks", 2, {"skip"}, true},
      {"a stop", 0, {"stop"}, false},
  };
  const std::string limit = std::to_string(core::MAX_WAIT_PRO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run();
    server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 1000000000},
                                        {"stream_ms", 1000000000}});
    run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
    testkit::StepClock clock;
    ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
    control::_runtime.register_page("chatgpt", b->page);
    size_t answered = 0;
    std::vector<Record> cards;  // each card as it is answered (the event ring moves on)
    const size_t from = lines().size();
    clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
      // One answer per card raised, given at its first decision poll.
      if (d == 500ms && answered < c.decisions.size() &&
          count_line("[WARN] Phase 1: brief still being written", from) == answered + 1) {
        cards.push_back(testkit::recent_events_of("pipeline_error").back());
        const std::string decision = c.decisions[answered++];
        if (decision == "skip") control::_controls.request_skip_phase(Record(1));
        if (decision == "retry") control::_controls.request_retry_phase(Record(1));
        if (decision == "stop") control::_controls.request_stop();
      }
      return std::nullopt;
    };
    auto a = args(false);
    a._retry_count = c.retry_count;
    auto out = run(_p1_wait_and_accept(a));
    ASSERT_EQ(out.has_value(), c.value);
    EXPECT_EQ(answered, c.decisions.size());
    if (out) {
      EXPECT_EQ(out->text, "");
      EXPECT_TRUE(out->user_writes_brief);
      EXPECT_EQ(control::_runtime.agent_statuses.value("chatgpt", ""), "stalled-skipped");
    }
    const auto l = lines_since(from);
    EXPECT_THAT(l, Contains("[WARN] [Phase1] No completion after " + limit +
                            " min (the poll's limit) \u2192 surfacing for user decision (Retry/Skip)"));
    EXPECT_THAT(l, Contains("[WARN] Phase 1: brief still being written \u2014 phase 1 response not "
                            "finished within " + limit + " min"));
    EXPECT_THAT(l, Not(Contains(HasSubstr("Brief extracted"))));
    ASSERT_EQ(cards.size(), c.decisions.size());
    for (const auto& card : cards) {
      EXPECT_EQ(card["data"]["error"], "ChatGPT is still writing the brief");
      EXPECT_EQ(card["data"]["details"], "ChatGPT has been writing the brief for " + limit +
                                             " minutes and is still going. Wait longer for it to "
                                             "finish, or write your own brief.");
      std::vector<std::string> buttons;
      for (auto& button : card["data"]["actions"])
        buttons.push_back(button["label"].get<std::string>() + " " + button["command"]["action"].get<std::string>());
      EXPECT_THAT(buttons, ElementsAre("Wait longer retry_phase", "Write my own skip_phase"));
    }
    const auto windows = static_cast<long long>(c.decisions.size());
    EXPECT_GE(clock.elapsed(), std::chrono::minutes(core::MAX_WAIT_PRO * windows));
    EXPECT_LT(clock.elapsed(), std::chrono::minutes((core::MAX_WAIT_PRO + 2) * windows));
    EXPECT_FALSE(run_marked_errored());
  }
}

// The user's skip of the phase while ChatGPT writes (the web app's Skip) is "Write my own":
// no text is taken, and the context the user added stays for later.
TEST_F(Phase1OnPage, ASkipOfThePhaseWhileChatGPTWritesIsWriteMyOwn) {
  server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 1000000000},
                                      {"stream_ms", 1000000000}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
  testkit::StepClock clock;
  ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
  control::_runtime.register_page("chatgpt", b->page);
  control::_controls.add_context("Also compare the two harbours.");
  int ticks = 0;
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d == 30s && ++ticks == 2) control::_controls.request_skip_phase(Record(1));
    return std::nullopt;
  };
  const size_t from = lines().size();
  auto out = run(_p1_wait_and_accept(args(false)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "");
  EXPECT_TRUE(out->user_writes_brief);
  EXPECT_THAT(titles_of_cards(), IsEmpty());
  EXPECT_THAT(lines_since(from), Not(Contains(HasSubstr("Brief extracted"))));
  EXPECT_EQ(control::_controls.peek_extra_context(), "Also compare the two harbours.");
  EXPECT_FALSE(control::_controls.skipped_phases.count(1));  // the poll took the skip
}

// "Write my own" and the brief the user typed arrive as ChatGPT's brief is read: the line holds,
// so the typed brief stays in the buffer behind the context sent before it, the poll's own skip
// is taken, and nothing more goes into ChatGPT's chat.
TEST_F(Phase1OnPage, WriteMyOwnAsTheBriefFinishesKeepsTheTypedBriefOutOfTheChat) {
  server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 2310},
                                      {"stream_ms", 1000000000}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
  testkit::StepClock clock;
  clock.page = b->page;
  ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
  control::_runtime.register_page("chatgpt", b->page);
  control::_controls.add_context("Also compare the two harbours.");
  const std::string typed = "My own brief: " + std::string(300, 't');
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d == 30s) return "window.zv.finish()";
    return std::nullopt;
  };
  // The words come in the tick that completes the brief, after the poll looked for a skip.
  bool sent = false;
  _set_brief_extractor_for_tests([&](cdp::PagePtr) -> asio::awaitable<std::string> {
    if (!sent) {
      sent = true;
      control::_controls.request_skip_phase(Record(1));
      control::_controls.add_context(typed);
    }
    co_return std::string(2310, 'b');
  });
  auto out = run(_p1_wait_and_accept(args(false)));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->user_writes_brief);
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(run(b->page->evaluate("document.body.dataset.sent")), "1");
  EXPECT_THAT(control::_controls.buffered_entries(), ElementsAre("Also compare the two harbours.", typed));
  EXPECT_THAT(control::_controls.sent_for_brief(), IsEmpty());
  EXPECT_FALSE(control::_controls.skipped_phases.count(1));
  EXPECT_EQ(control::_controls.pop_context_before_brief_line(), "Also compare the two harbours.");
  EXPECT_EQ(control::_controls.peek_extra_context(), typed);
}

// A brief read too short before a follow-up is read again before the follow-up goes out:
// once it has, the page's last answer is the follow-up's, which a failed follow-up leaves
// unfinished.
TEST_F(Phase1OnPage, TheReadsAfterAFailedFollowUpNeverTakeItsAnswer) {
  server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 2310},
                                      {"stream_ms", 1000000000}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
  testkit::StepClock clock;
  clock.page = b->page;
  ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
  control::_runtime.register_page("chatgpt", b->page);
  control::_controls.add_context("Also compare the two harbours.");
  // The brief's first reading comes back empty; later readings give what the page's last
  // answer is: the brief ("b") before the follow-up goes out, the follow-up's ("f") after.
  auto reads = std::make_shared<int>(0);
  _set_brief_extractor_for_tests([reads](cdp::PagePtr page) -> asio::awaitable<std::string> {
    const Record sent = co_await page->evaluate("document.body.dataset.sent");
    if ((*reads)++ == 0) co_return std::string();
    co_return std::string(1200, sent == "1" ? 'b' : 'f');
  });
  bool finished = false;
  clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
    if (d != 30s || finished) return std::nullopt;
    finished = true;
    return "window.zv.finish()";  // the brief finishes; the follow-up never does
  };
  const size_t from = lines().size();
  auto out = run(_p1_wait_and_accept(args(false)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, std::string(1200, 'b'));
  EXPECT_FALSE(out->user_writes_brief);
  EXPECT_EQ(run(b->page->evaluate("document.body.dataset.sent")), "2");
  EXPECT_THAT(lines_since(from), Contains(HasSubstr("[WARN] Phase 1 followup stalled")));
  EXPECT_EQ(control::_controls.peek_extra_context(), "Also compare the two harbours.");
}

// A follow-up that gives no updated brief leaves the brief read before it, and the user's
// context goes back to the buffer for the next phase.
TEST_F(Phase1OnPage, AFollowUpWithoutAnUpdatedBriefKeepsTheBriefAndTheContext) {
  struct Case {
    const char* name;
    std::string after_first;  // the page script when the brief has finished
    std::string warn;
    int sent;
  } cases[] = {
      {"it never starts", "() => { window.zv.finish(); document.querySelector('[data-composer]').remove(); }",
       "[WARN] Phase 1: Follow-up may not have triggered generation \u2014 using original brief", 1},
      {"it never finishes", "window.zv.finish()",
       "[WARN] Phase 1 followup stalled \u2014 using pre-followup brief: phase 1 response not finished "
       "within 15 min",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run();
    server.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 2310},
                                        {"stream_ms", 1000000000}});
    run(b->navigate(FixtureServer::url("chatgpt.com", "/")));
    testkit::StepClock clock;
    clock.page = b->page;
    ASSERT_TRUE(run(submit_chatgpt_direct(b, "first prompt")));
    control::_runtime.register_page("chatgpt", b->page);
    const std::string context = "Also compare the two harbours.";
    control::_controls.add_context(context);
    bool finished = false;
    clock.on_sleep = [&](auto d, auto) -> std::optional<std::string> {
      if (d != 30s || finished) return std::nullopt;
      finished = true;
      return c.after_first;
    };
    const size_t from = lines().size();
    auto out = run(_p1_wait_and_accept(args(false)));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text.size(), 2310u);
    EXPECT_THAT(lines_since(from), Contains(c.warn));
    EXPECT_THAT(lines_since(from), Contains("[INFO] Brief extracted: 2310 chars"));
    EXPECT_EQ(run(b->page->evaluate("document.body.dataset.sent")), std::to_string(c.sent));
    EXPECT_EQ(control::_controls.peek_extra_context(), context);
    EXPECT_LT(clock.elapsed(), std::chrono::minutes(20));
  }
}

}  // namespace
}  // namespace zv::phases
