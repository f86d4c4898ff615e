// Mid-run follow-ups on three live conversation tabs (ChatGPT, Gemini, Claude fixtures) in
// real headless Chromium: the generation test, the paste-and-send and the dispatcher's passes.
// The verified paste of brief delivery is stood in for by a paste into the fixture composer
// that checks what landed, as the real one does.
#include <gmock/gmock.h>

#include <algorithm>

#include "tests/cdp/harness.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::control {
namespace {

namespace cdp = zv::cdp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testkit::FixtureServer;
using testkit::pump_until;
using testkit::run_on_loop;

// What the stand-in paste saw, and a switch that parks a paste until the task is cancelled.
struct PasteLog {
  std::vector<std::string> calls;  // "<label> x<max_retries>"
  std::string park_platform;       // a paste for this platform never returns
  bool parked = false;
} g_paste;

asio::awaitable<bool> composer_paste(PagePtr page, std::string text, std::string platform,
                                     std::string label, int max_retries) {
  g_paste.calls.push_back(label + " x" + std::to_string(max_retries));
  if (platform == g_paste.park_platform) {
    g_paste.parked = true;
    core::Event never;
    co_await never.wait();
  }
  co_await page->bring_to_front();
  auto composer = co_await page->query_selector("#composer");
  if (!composer) co_return false;
  co_await composer->focus();
  co_await page->keyboard().insert_text(text);
  Record value = co_await composer->evaluate("(e) => e.value");
  co_return value.is_string() && value.get<std::string>().find(text) != std::string::npos;
}

struct Site {
  const char* key;
  const char* host;
  const char* path;
};
constexpr Site kSites[] = {{"chatgpt", "chatgpt.com", "/c/6780aa01"},
                           {"gemini", "gemini.google.com", "/app/8f2e11c0"},
                           {"claude", "claude.ai", "/chat/4b1c-77de"}};

class Followup : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    server.serve_prefix("chatgpt.com", "/c/", "followup.html");
    server.serve_prefix("gemini.google.com", "/app/", "followup.html");
    server.serve_prefix("claude.ai", "/chat/", "followup.html");
    _controls.reset();
    _runtime.reset();
    g_paste = PasteLog{};
    set_verified_paste_hook(&composer_paste);
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    out.emplace(profile.path() / "stdout.log");
  }
  void TearDown() override {
    if (task && !task.done()) {
      task.cancel();
      pump_until([&] { return task.done(); });
    }
    set_verified_paste_hook({});
    core::clear_tracks();
    _runtime.reset();
    _controls.reset();
    auto text = out->text();
    out.reset();
    if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    BrowserTest::TearDown();
  }

  // Opens the three conversations, each site in the state given for its key (generating
  // with its stop button unless told otherwise).
  void open_tabs(std::map<std::string, Record> states = {}) {
    for (size_t i = 0; i < std::size(kSites); ++i) {
      const Site& s = kSites[i];
      Record st = states.count(s.key) ? states[s.key] : Record{{"indicator", "stop-label"}};
      server.set_state(s.host, st);
      auto page = i == 0 ? first_page() : run(ctx->new_page());
      run(page->goto_(FixtureServer::url(s.host, s.path), "load"));
      pages[s.key] = page;
    }
  }
  // Registers the open tabs as the live pages, in the sites' order, all at once.
  void register_tabs() {
    for (const auto& s : kSites) _runtime.register_page(s.key, pages[s.key]);
  }
  void open_live_tabs(std::map<std::string, Record> states = {}) {
    open_tabs(std::move(states));
    register_tabs();
  }
  // The texts the tab's send buttons sent, as "<form>: <text>".
  std::vector<std::string> sent(const std::string& key) {
    Record r = run(pages[key]->evaluate("window.__sent"));
    std::vector<std::string> outv;
    for (const auto& e : r)
      outv.push_back(e["form"].get<std::string>() + ": " + e["text"].get<std::string>());
    return outv;
  }
  size_t sent_count(const std::string& key) { return sent(key).size(); }
  void start_dispatcher() { task = core::Task::start(run_input_dispatcher(0.05)); }
  std::vector<std::string> lines() const { return core::test::log_tails(out->text()); }
  size_t count(const std::string& line) const {
    auto l = lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  std::vector<std::string> dispatcher_lines() const {
    std::vector<std::string> outv;
    for (auto& l : lines())
      if (l.find("[dispatcher]") != std::string::npos ||
          l.find("[paste_followup]") != std::string::npos)
        outv.push_back(l);
    return outv;
  }
  // Dispatch events as "<agent> <chars> phase <phase>".
  std::vector<std::string> dispatched() const {
    std::vector<std::string> outv;
    for (auto& e : core::_recent_events.items())
      if (e.value("type", std::string()) == "user_input_dispatched")
        outv.push_back(e.value("agent", std::string()) + " " + e["data"]["chars"].dump() +
                       " phase " + e["phase"].dump());
    return outv;
  }
  // Lets the dispatcher run `n` more passes of an idle kind (no paste sleeps in between).
  // The clock is real time, uncut, and keeps every sleep asked for (the dispatcher's passes
  // among them).
  void idle_passes(const testkit::ScaledClock& clock, int n) {
    const size_t target = clock.sleeps().size() + n;
    ASSERT_TRUE(pump_until([&] { return clock.sleeps().size() >= target; }));
  }
  void refresh(const std::string& key, Record state) {
    for (const auto& s : kSites)
      if (s.key == key) server.set_state(s.host, std::move(state));
    run(pages[key]->evaluate("refresh()"));
  }

  std::map<std::string, PagePtr> pages;
  core::Task task;
  std::optional<core::test::StdoutFile> out;
};

TEST_F(Followup, GenerationTestReadsEachPlatformsIndicators) {
  struct Case {
    const char* host;
    const char* indicator;  // "" for none
    const char* platform;
    bool want;
  } cases[] = {
      {"chatgpt.com", "stop-button", "chatgpt", true},
      {"chatgpt.com", "stop-label", "chatgpt", true},
      {"chatgpt.com", "loading", "chatgpt", true},
      {"chatgpt.com", "stop-lower", "chatgpt", false},  // "Stop" is matched with its case
      {"chatgpt.com", "", "chatgpt", false},
      {"chatgpt.com", "loading", "ChatGPT", true},       // the key is lower-cased first
      {"chatgpt.com", "stop-button", "mistral", false},  // other keys: the labelled button only
      {"chatgpt.com", "stop-label", "mistral", true},
      {"gemini.google.com", "stop-label", "gemini", true},
      {"gemini.google.com", "stop-role", "gemini", true},
      {"gemini.google.com", "progressbar", "gemini", true},
      {"gemini.google.com", "streaming-attr", "gemini", true},
      {"gemini.google.com", "loading-class", "gemini", true},
      {"gemini.google.com", "streaming-class", "gemini", true},
      {"gemini.google.com", "bare-progressbar", "gemini", false},
      {"gemini.google.com", "", "gemini", false},
      {"gemini.google.com", "stop-role", "claude", false},
      {"claude.ai", "stop-label", "claude", true},
      {"claude.ai", "stop-testid", "claude", true},
      {"claude.ai", "stop-lower", "claude", false},
      {"claude.ai", "", "claude", false},
      {"claude.ai", "stop-testid", "chatgpt", false},
  };
  std::map<std::string, PagePtr> by_host;
  for (const auto& s : kSites) {
    server.set_state(s.host, Record::object());
    auto page = by_host.empty() ? first_page() : run(ctx->new_page());
    run(page->goto_(FixtureServer::url(s.host, s.path), "load"));
    by_host[s.host] = page;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.indicator + " " + c.platform);
    Record st = Record::object();
    if (*c.indicator) st["indicator"] = c.indicator;
    server.set_state(c.host, st);
    run(by_host[c.host]->evaluate("refresh()"));
    EXPECT_EQ(run(is_agent_generating(by_host[c.host], c.platform)), c.want);
  }
  // No page, or a closed one: false, not an error.
  EXPECT_FALSE(run(is_agent_generating(nullptr, "chatgpt")));
  auto closed = by_host["claude.ai"];
  run(closed->close());
  EXPECT_FALSE(run(is_agent_generating(closed, "claude")));
}

TEST_F(Followup, PasteThenTheFirstEnabledSendButtonOrTheScript) {
  server.set_state("chatgpt.com", Record::object());
  auto page = first_page();
  run(page->goto_(FixtureServer::url("chatgpt.com", "/c/6780aa01"), "load"));
  auto buttons = [](std::initializer_list<std::pair<const char*, bool>> list) {
    Record b = Record::array();
    for (auto& [form, disabled] : list) b.push_back({{"form", form}, {"disabled", disabled}});
    return Record{{"buttons", b}};
  };
  struct Case {
    const char* name;
    Record state;
    bool want;
    std::vector<std::string> sent;
  } cases[] = {
      {"testid", buttons({{"testid", false}}), true, {"testid: hi"}},
      {"prompt", buttons({{"prompt", false}}), true, {"prompt: hi"}},
      {"send", buttons({{"send", false}}), true, {"send: hi"}},
      {"message", buttons({{"message", false}}), true, {"message: hi"}},
      {"submit", buttons({{"submit", false}}), true, {"submit: hi"}},
      // The table's order decides, not the document's.
      {"table order", buttons({{"submit", false}, {"testid", false}}), true, {"testid: hi"}},
      {"a disabled button is passed over",
       buttons({{"testid", true}, {"message", false}}),
       true,
       {"message: hi"}},
      {"only the script finds it",
       buttons({{"testid", true}, {"script", false}}),
       true,
       {"script: hi"}},
      {"nothing to press", buttons({{"testid", true}, {"script", true}}), false, {}},
      {"no buttons", Record{{"buttons", Record::array()}}, false, {}},
      {"the paste does not land", Record{{"composer", "locked"}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_state("chatgpt.com", c.state);
    run(page->evaluate("refresh()"));
    run(page->evaluate("window.__sent = []"));
    g_paste.calls.clear();
    EXPECT_EQ(run(paste_followup(page, "hi", "chatgpt")), c.want);
    pages["chatgpt"] = page;
    EXPECT_EQ(sent("chatgpt"), c.sent);
    EXPECT_THAT(g_paste.calls, ElementsAre("followup x2"));
  }
  EXPECT_TRUE(dispatcher_lines().empty()) << "false results log nothing of their own";

  // Without brief delivery's paste there is nothing to send.
  set_verified_paste_hook({});
  server.set_state("chatgpt.com", Record::object());
  run(page->evaluate("refresh()"));
  EXPECT_FALSE(run(paste_followup(page, "hi", "chatgpt", "poke")));
  EXPECT_TRUE(sent("chatgpt").empty());

  // An error the paste lets out is logged and gives false; so does a missing page.
  set_verified_paste_hook(&composer_paste);
  run(page->close());
  EXPECT_FALSE(run(paste_followup(page, "hi", "chatgpt", "nudge-claude")));
  EXPECT_FALSE(run(paste_followup(nullptr, "hi", "gemini", "dispatcher-gemini")));
  auto l = dispatcher_lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].rfind("[WARN] [paste_followup] nudge-claude: Target page, context or browser", 0),
            0u)
      << l[0];
  EXPECT_EQ(l[1],
            "[WARN] [paste_followup] dispatcher-gemini: Target page, context or browser has been "
            "closed: no page to paste into");
}

TEST_F(Followup, BufferedTextsGoOutJoinedToEveryGeneratingAgent) {
  open_live_tabs();
  _runtime.phase = 1;
  _runtime.agent_statuses.erase("claude");  // no entry counts as generating
  _controls.add_context("first");
  _controls.add_context("second");
  start_dispatcher();
  ASSERT_TRUE(
      pump_until([&] { return count("[INFO] [dispatcher] Sent follow-up to claude") > 0; }, 60s));
  for (const auto& s : kSites) EXPECT_THAT(sent(s.key), ElementsAre("testid: first\n\nsecond"));
  EXPECT_THAT(dispatched(),
              ElementsAre("chatgpt 13 phase 1", "gemini 13 phase 1", "claude 13 phase 1"));
  EXPECT_THAT(dispatcher_lines(),
              ElementsAre("[INFO] [dispatcher] Mid-run input dispatcher started",
                          "[INFO] [dispatcher] Dispatching 13 chars to ['chatgpt', 'gemini', "
                          "'claude']",
                          "[INFO] [dispatcher] Sent follow-up to chatgpt",
                          "[INFO] [dispatcher] Sent follow-up to gemini",
                          "[INFO] [dispatcher] Sent follow-up to claude"));
  EXPECT_THAT(g_paste.calls,
              ElementsAre("dispatcher-chatgpt x2", "dispatcher-gemini x2", "dispatcher-claude x2"));
  EXPECT_EQ(_controls.peek_extra_context(), "");
  // In phase 1 what went into ChatGPT's chat is noted for the brief stage.
  EXPECT_THAT(_controls.sent_for_brief(), ElementsAre("first\n\nsecond"));
  // A stop ends it quietly at the next pass.
  _controls.request_stop();
  ASSERT_TRUE(pump_until([&] { return task.done(); }));
  EXPECT_FALSE(task.cancelled());
  EXPECT_EQ(task.error(), nullptr);
  EXPECT_EQ(count("[INFO] [dispatcher] Cancelled"), 0u);
}

TEST_F(Followup, NothingIsTakenWhilePausedOrWithoutALiveGeneratingAgent) {
  testkit::ScaledClock clock{1};  // real time
  start_dispatcher();
  // No live page: the text stays buffered, without a line.
  _controls.add_context("for the next phase");
  idle_passes(clock, 5);
  EXPECT_EQ(_controls.peek_extra_context(), "for the next phase");

  // Live pages whose agents are all past generating: nothing is taken either.
  open_tabs();
  register_tabs();
  for (const auto& s : kSites) _runtime.agent_statuses[s.key] = "done";
  idle_passes(clock, 5);
  EXPECT_EQ(_controls.peek_extra_context(), "for the next phase");

  // Paused with generating agents: nothing is sent while the pause lasts.
  for (const auto& s : kSites) _runtime.agent_statuses[s.key] = "generating";
  _controls.request_pause("user");
  idle_passes(clock, 5);
  EXPECT_EQ(_controls.peek_extra_context(), "for the next phase");
  for (const auto& s : kSites) EXPECT_TRUE(sent(s.key).empty());
  EXPECT_THAT(dispatcher_lines(),
              ElementsAre("[INFO] [dispatcher] Mid-run input dispatcher started"));

  _controls.request_resume();
  ASSERT_TRUE(
      pump_until([&] { return count("[INFO] [dispatcher] Sent follow-up to claude") > 0; }, 60s));
  for (const auto& s : kSites) EXPECT_THAT(sent(s.key), ElementsAre("testid: for the next phase"));
}

TEST_F(Followup, DoneAgentsArePassedQuietlyAndFinishedTabsWarned) {
  // Gemini's tab shows no indicator; ChatGPT is done; Claude sends through the script.
  open_live_tabs({{"gemini", Record::object()},
                  {"claude", Record{{"indicator", "stop-testid"},
                                    {"buttons",
                                     {{{"form", "testid"}, {"disabled", true}},
                                      {{"form", "script"}, {"disabled", false}}}}}}});
  _runtime.agent_statuses["chatgpt"] = "done";
  _controls.add_context("note");
  start_dispatcher();
  ASSERT_TRUE(
      pump_until([&] { return count("[INFO] [dispatcher] Sent follow-up to claude") > 0; }, 60s));
  EXPECT_TRUE(sent("chatgpt").empty());
  EXPECT_TRUE(sent("gemini").empty());
  EXPECT_THAT(sent("claude"), ElementsAre("script: note"));
  EXPECT_THAT(dispatcher_lines(),
              ElementsAre("[INFO] [dispatcher] Mid-run input dispatcher started",
                          "[INFO] [dispatcher] Dispatching 4 chars to ['chatgpt', 'gemini', "
                          "'claude']",
                          "[WARN] [dispatcher] gemini finished before dispatch — skipping (will "
                          "be handled on next pause/resume)",
                          "[INFO] [dispatcher] Sent follow-up to claude"));
  EXPECT_THAT(dispatched(), ElementsAre("claude 4 phase 0"));
  EXPECT_EQ(_controls.peek_extra_context(), "") << "one agent got it: nothing goes back";
}

TEST_F(Followup, TextNoAgentCanTakeWaitsForAChangeWithoutSpinning) {
  // Every agent reads "generating", but no tab shows a stop indicator.
  open_live_tabs({{"chatgpt", Record::object()},
                  {"gemini", Record::object()},
                  {"claude", Record::object()}});
  testkit::ScaledClock clock{1};  // real time
  _controls.add_context("first");
  start_dispatcher();
  const std::string warn_tail =
      " finished before dispatch — skipping (will be handled on next pause/resume)";
  const std::vector<std::string> first_pass = {
      "[INFO] [dispatcher] Mid-run input dispatcher started",
      "[INFO] [dispatcher] Dispatching 5 chars to ['chatgpt', 'gemini', 'claude']",
      "[WARN] [dispatcher] chatgpt" + warn_tail,
      "[WARN] [dispatcher] gemini" + warn_tail,
      "[WARN] [dispatcher] claude" + warn_tail};
  ASSERT_TRUE(pump_until([&] { return dispatcher_lines().size() >= first_pass.size(); }, 60s));
  // Nothing has changed: further passes neither take the text nor write a line.
  idle_passes(clock, 10);
  EXPECT_EQ(dispatcher_lines(), first_pass);
  EXPECT_EQ(_controls.peek_extra_context(), "first");

  // New text is a change: one more attempt, with the older text first and no second warning.
  _controls.add_context("second");
  ASSERT_TRUE(pump_until([&] { return dispatcher_lines().size() > first_pass.size(); }, 60s));
  idle_passes(clock, 10);
  auto after = first_pass;
  after.push_back("[INFO] [dispatcher] Dispatching 13 chars to ['chatgpt', 'gemini', 'claude']");
  EXPECT_EQ(dispatcher_lines(), after);
  EXPECT_EQ(_controls.peek_extra_context(), "first\n\nsecond");

  // An agent that starts showing its indicator is a change too: it gets the text.
  refresh("gemini", Record{{"indicator", "streaming-class"}});
  ASSERT_TRUE(
      pump_until([&] { return count("[INFO] [dispatcher] Sent follow-up to gemini") > 0; }, 60s));
  EXPECT_THAT(sent("gemini"), ElementsAre("testid: first\n\nsecond"));
  EXPECT_TRUE(sent("chatgpt").empty());
  EXPECT_EQ(_controls.peek_extra_context(), "");
}

TEST_F(Followup, AFailedPasteOwesTheTextToThatAgentAndTheUntriedOnes) {
  open_live_tabs({{"gemini", Record{{"indicator", "streaming-class"}, {"composer", "locked"}}}});
  _runtime.phase = 2;
  _controls.add_context("hello");
  start_dispatcher();
  ASSERT_TRUE(pump_until(
      [&] { return count("[WARN] [dispatcher] Failed to send follow-up to gemini") > 0; }, 60s));
  // The pass ended there: the owed text waits while the run is paused.
  _controls.request_pause("user");
  EXPECT_THAT(sent("chatgpt"), ElementsAre("testid: hello"));
  EXPECT_TRUE(sent("claude").empty()) << "not tried after the failure";
  EXPECT_EQ(_controls.peek_extra_context(), "") << "owed, not back in the shared buffer";

  refresh("gemini", Record{{"indicator", "streaming-class"}});
  _controls.add_context("more");
  _controls.request_resume();
  ASSERT_TRUE(
      pump_until([&] { return count("[INFO] [dispatcher] Sent follow-up to claude") > 0; }, 60s));
  EXPECT_THAT(sent("chatgpt"), ElementsAre("testid: hello", "testid: more"));
  EXPECT_THAT(sent("gemini"), ElementsAre("testid: hello\n\nmore"));
  EXPECT_THAT(sent("claude"), ElementsAre("testid: hello\n\nmore"));
  EXPECT_THAT(dispatched(), ElementsAre("chatgpt 5 phase 2", "chatgpt 4 phase 2",
                                        "gemini 11 phase 2", "claude 11 phase 2"));
  EXPECT_EQ(_controls.peek_extra_context(), "");
}

TEST_F(Followup, AFirstFailedPasteGivesTheTextBackWholeAndLeavingAgentsOweNothing) {
  open_live_tabs({{"chatgpt", Record{{"indicator", "stop-label"}, {"composer", "locked"}}}});
  _controls.add_context("context");
  start_dispatcher();
  ASSERT_TRUE(pump_until(
      [&] { return count("[WARN] [dispatcher] Failed to send follow-up to chatgpt") > 0; }, 60s));
  _controls.request_pause("user");
  EXPECT_EQ(_controls.peek_extra_context(), "context") << "nobody got it: back in the buffer";
  EXPECT_TRUE(sent("gemini").empty());

  // ChatGPT leaves; the others get the text once.
  _runtime.unregister_page("chatgpt", "done");
  _controls.request_resume();
  ASSERT_TRUE(
      pump_until([&] { return count("[INFO] [dispatcher] Sent follow-up to claude") > 0; }, 60s));
  EXPECT_THAT(sent("gemini"), ElementsAre("testid: context"));
  EXPECT_THAT(sent("claude"), ElementsAre("testid: context"));
  EXPECT_TRUE(sent("chatgpt").empty());
}

TEST_F(Followup, ACancelDuringAPasteEndsItWithOneLineAndPutsNothingBack) {
  open_live_tabs();
  g_paste.park_platform = "gemini";
  _controls.add_context("context");
  start_dispatcher();
  ASSERT_TRUE(pump_until([&] { return g_paste.parked; }, 60s));
  task.cancel();
  ASSERT_TRUE(pump_until([&] { return task.done(); }));
  EXPECT_TRUE(task.cancelled());
  EXPECT_THAT(dispatcher_lines(),
              ElementsAre("[INFO] [dispatcher] Mid-run input dispatcher started",
                          "[INFO] [dispatcher] Dispatching 7 chars to ['chatgpt', 'gemini', "
                          "'claude']",
                          "[INFO] [dispatcher] Sent follow-up to chatgpt",
                          "[INFO] [dispatcher] Cancelled"));
  EXPECT_THAT(dispatched(), ElementsAre("chatgpt 7 phase 0"));
  EXPECT_EQ(_controls.peek_extra_context(), "");
  EXPECT_TRUE(sent("claude").empty());
}

}  // namespace
}  // namespace zv::control
