// The computer-tool executor and the computer-use loop against real headless Chromium on the
// input-recording page, with the loopback Anthropic peer as the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "browser/cua/actions.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/browser.hpp"
#include "cloud/events.hpp"
#include "control/card_hooks.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/api_keys.hpp"
#include "tests/core/capture.hpp"
#include "core/console.hpp"
#include "core/naming.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/testkit/wait_clocks.hpp"

namespace zv::browser {
namespace {

using namespace std::chrono_literals;
using testkit::FixtureServer;
using testkit::pump_until;
using testkit::run_on_loop;
namespace anthropic = peers::anthropic;

const std::string kPage = "https://input.test/";

// The wait seam at a thousandth of real time, keeping what was asked: the retry waits and
// settles of a test take milliseconds, and the test reads back the 30, 60 and 20 s.
struct FastClock : testkit::ScaledClock {
  FastClock() : ScaledClock(1000) {}
};

struct Card {
  std::string kind, who, title, details, recoverability, alert_id;
};

class CuaTest : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.phase = 0;
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    control::set_card_hooks(control::CardHooks{
        [this](const std::string& agent, const std::string& title, const std::string& details,
               const std::string& rec) {
          cards.push_back({"agent", agent, title, details, rec, ""});
        },
        [this](int phase, const std::string& title, const std::string& details,
               const std::string& rec, const std::string& alert_id) {
          cards.push_back({"phase", std::to_string(phase), title, details, rec, alert_id});
        }});
    open_session(true, kPage);
  }
  void TearDown() override {
    close_session();
    control::set_card_hooks({});
    control::_controls.reset();
    core::clear_tracks();
  }
  Record loop(AgentLoopOptions o = {}) {
    if (o.model.empty()) o.model = "claude-cua-test";
    auto c = client();
    return run(agent_loop(c, b, "You operate a browser.", "Press the button.", std::move(o)));
  }
  std::optional<std::string> act(const std::string& action, Record params,
                                 ActionContext* ctx = nullptr) {
    return run(execute_action(*b, action, std::move(params), ctx));
  }
  Record page_eval(const std::string& js) { return run(b->page->evaluate(js)); }
  int clicks(const cdp::PagePtr& p) {
    return std::stoi(run(p->evaluate("document.body.dataset.clicks")).get<std::string>());
  }
  std::vector<Record> cua_events() const {
    std::vector<Record> got;
    for (auto& e : core::_recent_events.items())
      if (e.value("type", std::string()) == "cua_action") got.push_back(e);
    return got;
  }

  std::vector<Card> cards;
};

TEST_F(CuaTest, ExecutorActionTable) {
  FastClock clock;
  std::string long_text(201, 'x');
  struct Case {
    const char* action;
    Record params;
    std::vector<std::string> logged;  // every line the action wrote
  } cases[] = {
      {"left_click",
       Record::object(),
       {"[WARN] Action 'left_click' failed: 'coordinate' — continuing"}},
      {"left_click", {{"coordinate", {150, 130}}}, {"[ACTION] left_click — (150, 130)"}},
      {"mouse_move", {{"coordinate", {7, 8}}}, {"[ACTION] mouse_move — (7, 8)"}},
      {"left_click", {{"coordinate", {1, 2, 3}}}, {}},
      {"type", {{"text", std::string(200, 'a')}}, {"[ACTION] type — 200 chars"}},
      {"type", {{"text", long_text}}, {"[ACTION] type — 201 chars"}},
      {"type", {{"text", ""}}, {"[ACTION] type — 0 chars"}},
      {"key", {{"key", ""}, {"text", ""}}, {"[WARN] Empty key — skipping"}},
      {"key", {{"text", "ctrl+a"}}, {"[ACTION] key — ctrl+a"}},
      {"key", {{"key", ""}, {"text", "Return"}}, {"[ACTION] key — Return"}},
      {"scroll", Record::object(), {"[ACTION] scroll — (640,400) down"}},
      {"scroll", {{"coordinate", {10, 20}}}, {"[ACTION] scroll — (10,20) down"}},
      {"scroll",
       {{"coordinate", {10, 20}}, {"scroll_direction", "up"}, {"scroll_amount", 5}},
       {"[ACTION] scroll — (10,20) up"}},
      {"left_click_drag",
       {{"start_coordinate", {1, 2}}, {"coordinate", {3, 4}}},
       {"[ACTION] drag — (1,2)->(3,4)"}},
      {"left_click_drag", {{"start_coordinate", {1, 2}}}, {"[ACTION] drag — (1,2)->(0,0)"}},
      {"wait", Record::object(), {"[ACTION] wait — 1s"}},
      {"wait", {{"duration", 2.5}}, {"[ACTION] wait — 2.5s"}},
      {"Left_Click", Record::object(), {"[WARN] Unknown action: Left_Click"}},
  };
  for (auto& c : cases) {
    page_eval("(window.__events = [], document.getElementById('inp').value = '')");
    run(b->left_click(300, 320));  // the input has the focus
    page_eval("window.__events = []");
    size_t from = lines().size();
    clock.clear_sleeps();
    auto shot = act(c.action, c.params);
    ASSERT_TRUE(shot) << c.action;
    EXPECT_FALSE(shot->empty()) << c.action;
    auto logged = lines_since(from);
    if (c.logged.empty()) {
      ASSERT_EQ(logged.size(), 1u) << c.params.dump();
      EXPECT_EQ(logged[0].rfind("[WARN] Action 'left_click' failed: ", 0), 0u) << logged[0];
    } else {
      EXPECT_EQ(logged, c.logged) << c.action << " " << c.params.dump();
    }
    // Every action but the empty key settles for half a second before its screenshot.
    bool settles = std::string(c.action) != "key" || !c.params.value("text", "").empty();
    EXPECT_EQ(std::count(clock.sleeps().begin(), clock.sleeps().end(),
                         std::chrono::steady_clock::duration(500ms)),
              settles ? 1 : 0)
        << c.action;
    if (std::string(c.action) == "wait") {
      auto asked = std::chrono::duration<double>(c.params.value("duration", 1.0));
      ASSERT_FALSE(clock.sleeps().empty());
      EXPECT_EQ(clock.sleeps().front(),
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(asked));
    }
  }
  EXPECT_FALSE(act("screenshot", Record::object()));
}

TEST_F(CuaTest, ExecutorEffectsOnThePage) {
  FastClock clock;
  act("left_click", {{"coordinate", {150, 130}}});
  EXPECT_EQ(clicks(b->page), 1);
  act("left_click", {{"coordinate", {300, 320}}});
  page_eval("window.__events = []");
  act("type", {{"text", std::string(200, 'a')}});
  EXPECT_EQ(page_eval("window.__events.filter(e => e.type == 'keydown').length"), 200);
  page_eval("(window.__events = [], document.getElementById('inp').value = '')");
  act("type", {{"text", std::string(201, 'b')}});
  EXPECT_EQ(page_eval("window.__events.filter(e => e.type == 'keydown').length"), 0);
  EXPECT_EQ(page_eval("document.getElementById('inp').value"), std::string(201, 'b'));
  page_eval("window.__events = []");
  act("scroll", Record::object());
  auto wheel = page_eval("window.__events.filter(e => e.type == 'wheel')");
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(wheel[0]["x"], 640);
  EXPECT_EQ(wheel[0]["dy"], 300);
  page_eval("window.__events = []");
  act("scroll", {{"coordinate", {10, 20}}, {"scroll_direction", "up"}, {"scroll_amount", 5}});
  EXPECT_EQ(page_eval("window.__events.filter(e => e.type == 'wheel')[0].dy"), -500);
}

TEST_F(CuaTest, ExecutorWaitEndsOnStopOrAbort) {
  // Real time, with every wait's length kept: the wait's bound is asked of the wait clock.
  testkit::ScaledClock clock{1};
  struct Case {
    bool use_abort;
    double seconds;  // a model-supplied length; a huge one is clamped, never overflowed
    std::chrono::seconds bound;
  } cases[] = {{false, 3600, 3600s}, {true, 3600, 3600s}, {false, 1e300, 86400s},
               {true, 1e300, 86400s}};
  for (const auto& [use_abort, seconds, bound] : cases) {
    SCOPED_TRACE(std::to_string(seconds) + (use_abort ? " abort" : " stop"));
    clock.clear_sleeps();
    core::Event stop, abort;
    ActionContext ctx;
    ctx.stop = &stop;
    ctx.abort = &abort;
    core::Event& trigger = use_abort ? abort : stop;
    auto setter = [&trigger]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(asio::use_awaitable);
      trigger.set();
    };
    auto task = core::Task::start(core::loop().get_executor(), setter());
    auto started = std::chrono::steady_clock::now();
    auto shot = act("wait", {{"duration", seconds}}, &ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(shot && !shot->empty());
    // The wait was bounded by the (clamped) length, and the trigger ended it.
    EXPECT_EQ(clock.count(bound), 1u);
    EXPECT_TRUE(trigger.is_set());
    run(task.wait());
  }
}

TEST_F(CuaTest, FirstTurnOutcomes) {
  FastClock clock;
  EXPECT_EQ(loop({.max_iterations = 0}), (Record{{"status", "max_iterations"}, {"text", ""}}));
  EXPECT_EQ(peer.request_count(), 0u);

  peer.push(anthropic::content(Record::array({Record{{"type", "text"}, {"text", "first"}},
                                              Record{{"type", "text"}, {"text", "All set"}}})));
  EXPECT_EQ(loop({.verbose = true}), (Record{{"status", "done"}, {"text", "All set"}}));
  ASSERT_EQ(peer.request_count(), 1u);
  auto req = peer.last_request();
  EXPECT_EQ(req.header("anthropic-beta"), "computer-use-2025-11-24");
  EXPECT_EQ(req.json["model"], "claude-cua-test");
  EXPECT_EQ(req.json["max_tokens"], 4096);
  EXPECT_EQ(req.json["system"], "You operate a browser.");
  EXPECT_EQ(req.json["tools"], Record::array({Record{{"type", "computer_20251124"},
                                                     {"name", "computer"},
                                                     {"display_width_px", core::API_WIDTH},
                                                     {"display_height_px", core::API_HEIGHT}}}));
  auto first = req.json["messages"][0];
  EXPECT_EQ(first["content"][0], (Record{{"type", "text"}, {"text", "Press the button."}}));
  EXPECT_EQ(first["content"][1]["source"]["media_type"], "image/png");
  EXPECT_EQ(count("[INFO] Iteration 1/30"), 1u);
  EXPECT_EQ(count("[INFO] Claude: All set"), 1u);

  run(b->page->close());
  EXPECT_EQ(loop(), (Record{{"status", "error"}, {"text", "Could not take initial screenshot"}}));
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(CuaTest, AClickLandsAndItsResultGoesBack) {
  FastClock clock;
  peer.push(anthropic::computer(anthropic::left_click(200, 130), "Pressing it"));
  peer.push(anthropic::text("Pressed"));
  AgentLoopOptions o;
  o.agent_name = "gemini";
  o.phase = 2;
  EXPECT_EQ(loop(o), (Record{{"status", "done"}, {"text", "Pressed"}}));
  EXPECT_EQ(clicks(b->page), 1);
  ASSERT_EQ(peer.request_count(), 2u);
  auto second = peer.last_request().json["messages"];
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["role"], "assistant");
  auto result = second[2]["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["tool_use_id"], second[1]["content"][1]["id"]);
  EXPECT_EQ(result["content"][0],
            (Record{{"type", "text"}, {"text", "Action 'left_click' executed."}}));
  EXPECT_EQ(result["content"][1]["type"], "image");
  EXPECT_FALSE(result["content"][1]["source"]["data"].get<std::string>().empty());
  auto events = cua_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["agent"], "gemini");
  EXPECT_EQ(events[0]["phase"], 2);
  EXPECT_EQ(events[0]["data"],
            (Record{{"action", "left_click"}, {"description", "Pressing it"}, {"iteration", 1}}));

  // Without an agent name no event is published.
  peer.push(anthropic::computer(anthropic::left_click(200, 130)));
  peer.push(anthropic::text("again"));
  loop();
  EXPECT_EQ(cua_events().size(), 1u);
  EXPECT_EQ(clicks(b->page), 2);
}

TEST_F(CuaTest, ALongMissionSendsOnlyTheThreeNewestScreenshots) {
  FastClock clock;
  for (int i = 0; i < 6; ++i)
    peer.push(anthropic::computer(i % 2 ? anthropic::screenshot() : anthropic::left_click(200, 130)));
  peer.push(anthropic::text("done"));
  EXPECT_EQ(loop()["status"], "done");
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 7u);
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].images, std::min<int>(static_cast<int>(i) + 1, 3)) << i;

  const Record placeholder = {{"type", "text"}, {"text", "[earlier screenshot omitted]"}};
  const Record msgs = reqs.back().json["messages"];
  ASSERT_EQ(msgs.size(), 13u);  // the mission, then six turns of a tool_use and its result
  EXPECT_EQ(msgs[0]["content"], Record::array({Record{{"type", "text"}, {"text", "Press the button."}}, placeholder}));
  for (size_t k = 1; k < msgs.size(); k += 2) {
    SCOPED_TRACE(k);
    const Record use = msgs[k]["content"].back();
    ASSERT_EQ(use["type"], "tool_use");
    const Record result = msgs[k + 1]["content"][0];
    EXPECT_EQ(result["type"], "tool_result");
    EXPECT_EQ(result["tool_use_id"], use["id"]);
    const bool click = use["input"]["action"] == "left_click";
    if (click) {
      EXPECT_EQ(result["content"][0]["text"], "Action 'left_click' executed.");
    }
    const Record shot = result["content"].back();
    if (k < 7) {
      EXPECT_EQ(shot, placeholder);
    } else {
      EXPECT_EQ(shot["type"], "image");
      EXPECT_FALSE(shot["source"]["data"].get<std::string>().empty());
    }
  }
}

TEST_F(CuaTest, StuckRuleSkipsTheFifthEqualAction) {
  FastClock clock;
  Record blocks = Record::array();
  for (int i = 0; i < 6; ++i)
    blocks.push_back(Record{{"type", "tool_use"},
                            {"id", "toolu_" + std::to_string(i)},
                            {"name", "computer"},
                            {"input", anthropic::type("text " + std::to_string(i))}});
  peer.push(anthropic::content(blocks, "tool_use"));
  peer.push(anthropic::text("done"));
  AgentLoopOptions o;
  o.agent_name = "claude";
  EXPECT_EQ(loop(o)["status"], "done");
  EXPECT_EQ(count("[WARN] Stuck — same action 5x. Injecting hint."), 1u);
  EXPECT_EQ(count_prefix("[ACTION] type — "), 5u);
  auto results = peer.last_request().json["messages"][2]["content"];
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[4]["content"][0]["text"], "You seem stuck. Try a different approach.");
  EXPECT_EQ(results[5]["content"][0]["text"], "Action 'type' executed.");
  EXPECT_EQ(cua_events().size(), 5u);
}

TEST_F(CuaTest, AbortMidTurnDropsTheRest) {
  FastClock clock;
  Record blocks = Record::array();
  Record inputs[] = {Record{{"action", "wait"}, {"duration", 3600}},
                     anthropic::left_click(150, 130), anthropic::left_click(150, 130)};
  for (int i = 0; i < 3; ++i)
    blocks.push_back(Record{{"type", "tool_use"},
                            {"id", "toolu_" + std::to_string(i)},
                            {"name", "computer"},
                            {"input", inputs[i]}});
  peer.push(anthropic::content(Record(blocks), "tool_use"));
  core::Event abort;
  auto setter = [this, &abort]() -> asio::awaitable<void> {
    while (count("[ACTION] wait — 3600s") == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    abort.set();
  };
  auto task = core::Task::start(core::loop().get_executor(), setter());
  AgentLoopOptions o;
  o.abort_event = &abort;
  EXPECT_EQ(loop(o)["status"], "aborted");
  EXPECT_EQ(count_prefix("[ACTION] left_click"), 0u);
  EXPECT_EQ(clicks(b->page), 0);
  EXPECT_EQ(peer.request_count(), 1u);
  run(task.wait());
}

TEST_F(CuaTest, StopAndPauseAtTheIterationTop) {
  FastClock clock;
  control::_controls.request_stop();
  EXPECT_EQ(loop()["status"], "stopped");
  EXPECT_EQ(peer.request_count(), 0u);
  control::_controls.reset();

  for (bool then_stop : {false, true}) {
    control::_controls.request_pause("test");
    auto releaser = [this, then_stop]() -> asio::awaitable<void> {
      while (count("[INFO] Pipeline paused — waiting for resume or stop...") <
             (then_stop ? 2u : 1u)) {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (then_stop) {
        control::_controls.request_stop();
      } else {
        control::_controls.request_resume();
      }
    };
    auto task = core::Task::start(core::loop().get_executor(), releaser());
    if (!then_stop) peer.push(anthropic::text("resumed"));
    EXPECT_EQ(loop()["status"], then_stop ? "stopped" : "done");
    run(task.wait());
    control::_controls.reset();
  }
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(CuaTest, RateLimitsRetryThreeTimesThenRaiseTheCard) {
  FastClock clock;
  for (int i = 0; i < 4; ++i) peer.push(anthropic::error(429));
  AgentLoopOptions o;
  o.phase = 1;
  auto r = loop(o);
  EXPECT_EQ(r["status"], "error");
  EXPECT_NE(r["text"].get<std::string>().find("429"), std::string::npos);
  EXPECT_EQ(peer.request_count(), 4u);
  EXPECT_EQ(clock.count(30s), 3u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(count_prefix("[WARN] Claude API rate limited (429) — transient retry " +
                           std::to_string(n) + "/3 in 30s: "),
              1u);
  EXPECT_EQ(count_prefix("[ERROR] Claude API 429 persisted past the retry budget — escalating to "
                         "paused key card: "),
            1u);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].alert_id, "phase1_ai_rate_limit");
  EXPECT_EQ(cards[0].title, "API key rate limit persists");
  EXPECT_EQ(cards[0].details, core::_anthropic_key_card_copy("rate_limit"));
  EXPECT_EQ(cards[0].recoverability, "blocker");
}

// The budgets belong to the call, not to a turn or a failure: a text that reads as both a rate
// limit and an overload spends the rate-limit budget first, then the overload budget; 429s in
// separate turns draw on one budget.
TEST_F(CuaTest, RetryBudgetsSpanFailureKindsAndTurns) {
  FastClock clock;
  for (int i = 0; i < 9; ++i) peer.push(anthropic::error(429, "Servers are overloaded, slow down"));
  AgentLoopOptions o;
  o.phase = 1;
  EXPECT_EQ(loop(o)["status"], "error");
  EXPECT_EQ(peer.request_count(), 9u);
  EXPECT_EQ(clock.count(30s), 3u);
  EXPECT_EQ(clock.count(60s), 5u);
  EXPECT_EQ(count_prefix("[WARN] Claude API rate limited (429) — transient retry 3/3 in 30s: "), 1u);
  EXPECT_EQ(count("[WARN] API overloaded (529) — transient retry 5/5 in 60s"), 1u);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].alert_id, "phase1_ai_rate_limit");

  cards.clear();
  clock.clear_sleeps();
  const size_t before = peer.request_count();
  for (int turn = 0; turn < 3; ++turn) {
    peer.push(anthropic::error(429));
    peer.push(anthropic::computer(anthropic::left_click(200, 130)));
  }
  peer.push(anthropic::error(429));
  EXPECT_EQ(loop(o)["status"], "error");
  EXPECT_EQ(peer.request_count() - before, 7u);
  EXPECT_EQ(clock.count(30s), 3u);
  EXPECT_EQ(clicks(b->page), 3);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].alert_id, "phase1_ai_rate_limit");
}

// The browser's command time-out, short for the test below: the page holds a whole-text insert
// half as long again, so the insert fails, and the first key stroke after the time-out waits
// out the rest of the hold well within a time-out of its own.
constexpr int kCommandTimeoutMs = 6000;

class CuaOnABusyPage : public CuaTest {
 protected:
  void SetUp() override {
    command_timeout_.emplace("ZV_CDP_COMMAND_TIMEOUT_MS", std::to_string(kCommandTimeoutMs));
    CuaTest::SetUp();
  }
  std::optional<testkit::ScopedEnv> command_timeout_;
};

// A text whose insertion in one go fails (the page holds the tab past the command time-out and
// refuses the text) is typed key by key, at most 2000 characters: a longer one is cut, which the
// WARN line (with both lengths) and the tool result say. (Typing keeps its 20 ms between keys
// and each insert is held 9 s, so this test takes some 30 s.)
TEST_F(CuaOnABusyPage, AFailedInsertTypesAtMostTwoThousandCharacters) {
  FastClock clock;
  page_eval("window.holdInserts(" + std::to_string(kCommandTimeoutMs * 3 / 2) + ")");
  const std::string cut_line =
      "[WARN] Text insert failed — typing only the first 2000 of 2001 characters";
  struct Case {
    size_t length, typed;
    std::string said;
    bool warned;
  } cases[] = {
      {201, 201, "Action 'type' executed.", false},
      {2001, 2000,
       "Action 'type' executed. Only the first 2000 of 2001 characters were typed; the rest was "
       "cut.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    page_eval("(window.__events = [], document.getElementById('inp').value = '')");
    run(b->left_click(300, 320));  // the input has the focus
    peer.push(anthropic::computer(anthropic::type(std::string(c.length, 'q'))));
    peer.push(anthropic::text("Typed"));
    const size_t from = lines().size();
    EXPECT_EQ(loop()["status"], "done");
    EXPECT_EQ(page_eval("document.getElementById('inp').value"), std::string(c.typed, 'q'));
    auto result = peer.last_request().json["messages"][2]["content"][0];
    EXPECT_EQ(result["content"][0]["text"], c.said);
    auto logged = lines_since(from);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), cut_line), c.warned ? 1 : 0);
  }
}

// A page that was only busy takes the timed-out insert late: the field is read before and
// after, and only a tail they prove missing is typed, so the text lands once. A rich editor's
// text reads back in its own form (a blank line between paragraphs, a no-break space in a
// doubled space), which is what the reads compare; a page still busy at the read after gets
// nothing more typed, and the model is told.
TEST_F(CuaOnABusyPage, AnInsertTheBusyPageTookLateIsNotTypedAgain) {
  FastClock clock;
  const std::string plain = std::string(150, 'q') + " and " + std::string(150, 'z');
  const std::string rich = "First part  with a doubled space " + std::string(150, 'q') + "\nSecond part " +
                           std::string(100, 'z');
  const std::string told = "Action 'type' executed. The text insert timed out and what the field took could not be "
                           "read; nothing more was typed. Look at the field before typing again: it may hold the text.";
  struct Case {
    const char* name;
    int hold_ms;
    int x, y;  // where the field is clicked
    std::string text;
    std::string read_back;  // JavaScript: what the field holds
    Record holds;
    std::string said, line;
    int takes = -1;  // how many first characters the field takes; all when negative
    size_t keys = 0;  // the key strokes typed after the insert
  } cases[] = {
      {"an input that took only the text's beginning: the tail alone is typed", kCommandTimeoutMs * 3 / 2, 300,
       320, plain, "document.getElementById('inp').value", "kept " + plain, "Action 'type' executed.",
       "[WARN] Text insert timed out but the field took 100 of 305 characters \u2014 typing the other 205", 100,
       205},
      {"an input", kCommandTimeoutMs * 3 / 2, 300, 320, plain, "document.getElementById('inp').value",
       "kept " + plain, "Action 'type' executed.",
       "[WARN] Text insert timed out but the field took 305 of 305 characters"},
      {"a rich editor", kCommandTimeoutMs * 3 / 2, 300, 450, rich,
       "[...document.getElementById('rich').childNodes].map((n) => n.textContent)",
       Record::array({"First part\u00a0 with a doubled space " + std::string(150, 'q'),
                      "Second part " + std::string(100, 'z')}),
       "Action 'type' executed.",
       "[WARN] Text insert timed out but the field took " + std::to_string(core::char_count(rich)) + " of " +
           std::to_string(core::char_count(rich)) + " characters"},
      {"still busy at the read after", kCommandTimeoutMs * 5 / 2, 300, 320, plain,
       "document.getElementById('inp').value", "kept " + plain, told,
       "[WARN] Text insert failed and the field could not be read after it \u2014 typing nothing more (the page "
       "may still take the text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page_eval("window.holdInserts(" + std::to_string(c.hold_ms) + ", " +
              (c.takes < 0 ? std::string("true") : std::to_string(c.takes)) + ")");
    page_eval("(window.__events = [], document.getElementById('inp').value = 'kept ', "
              "document.getElementById('rich').replaceChildren(), document.activeElement.blur())");
    run(b->left_click(c.x, c.y));
    run(b->key("End"));
    peer.push(anthropic::computer(anthropic::type(c.text)));
    peer.push(anthropic::text("Typed"));
    const size_t from = lines().size();
    EXPECT_EQ(loop()["status"], "done");
    EXPECT_EQ(page_eval(c.read_back), c.holds);
    auto result = peer.last_request().json["messages"][2]["content"][0];
    EXPECT_EQ(result["content"][0]["text"], c.said);
    EXPECT_EQ(page_eval("window.__events.filter((e) => e.type === 'keydown' && e.key !== 'End').length"), c.keys);
    EXPECT_THAT(lines_since(from), ::testing::Contains(c.line));
  }
}

// A page still starting up when it is first used after a navigation: the first call into it
// looks the document up before it reads the field, and that lookup keeps the read's 2 s bound.
// The page holds the tab 7.5 s after the click, then holds the insert 7.5 s more, under a
// command time-out of 10 s: an insert sent once the read has given up at its bound times out
// (nothing more is typed, the model is told), while one sent only after the page came free
// (the read waiting out the lookup) would be answered in time.
class CuaOnAPageStillStarting : public CuaTest {
 protected:
  void SetUp() override {
    command_timeout_.emplace("ZV_CDP_COMMAND_TIMEOUT_MS", "10000");
    CuaTest::SetUp();
  }
  std::optional<testkit::ScopedEnv> command_timeout_;
};

TEST_F(CuaOnAPageStillStarting, TheReadBeforeAnInsertEndsAtItsBound) {
  FastClock clock;
  const std::string text = std::string(150, 'q') + " and " + std::string(150, 'z');
  run(b->navigate(kPage + "?stall=7500&hold=7500"));
  run(b->left_click(300, 320));  // the field has the focus, and the page stalls
  ASSERT_TRUE(testkit::pump_until([&] { return !server.state("input-stall").empty(); }));
  ActionContext ctx;
  const size_t from = lines().size();
  EXPECT_TRUE(act("type", {{"text", text}}, &ctx));
  EXPECT_THAT(lines_since(from),
              ::testing::Contains("[WARN] Text insert failed and the field could not be read before it \u2014 typing "
                                  "nothing more (the page may still take the text)"));
  EXPECT_EQ(ctx.note,
            "The text insert timed out and what the field took could not be read; nothing more was typed. Look at "
            "the field before typing again: it may hold the text.");
  EXPECT_EQ(page_eval("document.getElementById('inp').value"), "kept " + text);
  EXPECT_EQ(page_eval("window.__events.filter((e) => e.type === 'keydown').length"), 0);
}

TEST_F(CuaTest, FinalFailuresAndCardRouting) {
  FastClock clock;
  struct Case {
    std::vector<peers::Reply> replies;
    std::optional<int> phase;
    std::optional<std::string> agent;
    int runtime_phase;
    std::string kind, who, title, alert_id;  // kind "" for no card
  } cases[] = {
      {{anthropic::error(401, "invalid x-api-key")},
       2,
       "gemini",
       0,
       "agent",
       "gemini",
       "API key was rejected",
       ""},
      {{anthropic::error(401, "invalid x-api-key")},
       2,
       std::nullopt,
       0,
       "phase",
       "2",
       "API key was rejected",
       "phase2_ai_key_rejected"},
      {{anthropic::error(401, "invalid x-api-key")},
       std::nullopt,
       "gemini",
       1,
       "phase",
       "1",
       "API key was rejected",
       "phase1_ai_key_rejected"},
      {{anthropic::error(400, "You have reached your specified workspace API usage limits.")},
       3,
       std::nullopt,
       0,
       "phase",
       "3",
       "API key is over its limit",
       "phase3_ai_cap"},
      {std::vector<peers::Reply>(6, anthropic::error(529)), 1, std::nullopt, 0, "phase", "1",
       "AI service unavailable", "phase1_ai_unavailable"},
      {std::vector<peers::Reply>(4, anthropic::error(500)), 1, std::nullopt, 0, "", "", "", ""},
      {{anthropic::error(401, "nope")}, 1, std::nullopt, 0, "", "", "", ""},
  };
  for (auto& c : cases) {
    cards.clear();
    clock.clear_sleeps();
    control::_runtime.phase = c.runtime_phase;
    for (auto& r : c.replies) peer.push(r);
    size_t before = peer.request_count();
    AgentLoopOptions o;
    o.phase = c.phase;
    o.agent_name = c.agent;
    auto r = loop(o);
    EXPECT_EQ(r["status"], "error") << c.title;
    EXPECT_EQ(peer.request_count() - before, c.replies.size()) << c.title;
    if (c.kind.empty()) {
      EXPECT_TRUE(cards.empty());
      EXPECT_GE(count_prefix("[ERROR] API error: "), 1u);
      continue;
    }
    ASSERT_EQ(cards.size(), 1u) << c.title;
    EXPECT_EQ(cards[0].kind, c.kind);
    EXPECT_EQ(cards[0].who, c.who);
    EXPECT_EQ(cards[0].title, c.title);
    EXPECT_EQ(cards[0].alert_id, c.alert_id);
  }
  EXPECT_EQ(count("[ERROR] API overloaded (529) persisted past the retry budget — escalating to "
                  "paused card"),
            1u);
  EXPECT_EQ(count_prefix("[WARN] API transient 5xx — retry 3/3 in 20s: "), 1u);

  // A 5xx is retried even under a stop that arrives during the call; then the stop decides.
  cards.clear();
  size_t before = peer.request_count();
  for (int i = 0; i < 4; ++i) peer.push(anthropic::error(500).after(100ms));
  auto stopper = [this, before]() -> asio::awaitable<void> {
    while (peer.request_count() == before) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    control::_controls.request_stop();
  };
  auto task = core::Task::start(core::loop().get_executor(), stopper());
  EXPECT_EQ(loop()["status"], "stopped");
  run(task.wait());
  EXPECT_EQ(peer.request_count() - before, 4u);
  EXPECT_TRUE(cards.empty());
}

TEST_F(CuaTest, TheModelWaitDoesNotHoldTheLoop) {
  FastClock clock;
  auto original = b->page;
  cdp::PagePtr other;
  std::atomic<int> ticks{0};
  // What the other task had done when the held reply went out: it ran meanwhile, so the
  // model call did not hold the loop.
  std::atomic<int> ticks_at_answer{-1};
  auto held = anthropic::computer(anthropic::left_click(150, 130)).after(1500ms);
  held.on_answer = [&] { ticks_at_answer = ticks.load(); };
  peer.push(held);
  peer.push(anthropic::text("done"));
  auto meddler = [this, &ticks, &other]() -> asio::awaitable<void> {
    while (peer.request_count() == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    ++ticks;
    // Another task moves the session to a tab of its own while the reply is held.
    std::string url = kPage + "?other";
    other = co_await b->new_tab(url);
    for (int i = 1; i < 10; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  auto task = core::Task::start(core::loop().get_executor(), meddler());
  EXPECT_EQ(loop()["status"], "done");
  run(task.wait());
  EXPECT_EQ(ticks.load(), 10);
  EXPECT_GE(ticks_at_answer.load(), 1) << "no tick while the reply was held";
  EXPECT_EQ(clicks(original), 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(clicks(other), 0);
  EXPECT_EQ(b->page, original);
}

TEST_F(CuaTest, ATimeOutDuringAHeldReplyEndsTheLoopAtOnce) {
  FastClock clock;
  peer.push(anthropic::computer(anthropic::left_click(150, 130)).after(2500ms));
  auto c = client();
  auto started = std::chrono::steady_clock::now();
  AgentLoopOptions o;
  o.model = "claude-cua-test";
  auto body = agent_loop(c, b, "sys", "mission", o);
  EXPECT_THROW(run(core::with_timeout(std::move(body), 500ms)), core::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  // Past the held reply's answer: nothing of it was acted on.
  auto answered = started + 3000ms;
  pump_until([&] { return std::chrono::steady_clock::now() > answered; }, 10s);
  EXPECT_EQ(clicks(b->page), 0);
  EXPECT_EQ(count_prefix("[ACTION] "), 0u);
}

}  // namespace
}  // namespace zv::browser
