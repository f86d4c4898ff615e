// Browser pause and resume with the real browser session on one profile, real headless
// Chromium and the conversation fixtures: the pause closes the browser and waits, the resume
// relaunches it and reopens the unfinished agents.
#include <gmock/gmock.h>

#include <algorithm>

#include "browser/browser.hpp"
#include "browser/launch_options.hpp"
#include "browser/login_check.hpp"
#include "browser/session_harness.hpp"
#include "browser/sweep.hpp"
#include "cloud/events.hpp"
#include "control/browser_pause.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/pause_checkpoint.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/process_table.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "testkit/records.hpp"

namespace zv::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser::Browser;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::FixtureServer;
using testkit::pump_until;
using testkit::run_on_loop;

asio::awaitable<void> pause_into(std::shared_ptr<RunBrowser> b, fs::path dir, int phase,
                                 Record extra, std::optional<bool>& out) {
  out = co_await pause_and_close_browser(std::move(b), std::move(dir), phase, std::move(extra));
}

// A scripted session check: ChatGPT's session has ended, the others are signed in.
asio::awaitable<std::optional<std::string>> chatgpt_expired(PagePtr, std::string platform) {
  if (platform == "chatgpt")
    co_return std::optional<std::string>("chatgpt session expired — page redirected to x");
  co_return std::nullopt;
}

class BrowserPause : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    server.serve_prefix("chatgpt.com", "/c/", "followup.html");
    server.serve_prefix("gemini.google.com", "/app/", "followup.html");
    server.serve_prefix("claude.ai", "/chat/", "followup.html");
    ASSERT_NO_FATAL_FAILURE(prepare());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    _controls.reset();
    _runtime.reset();
    _AGENT_ERROR_CARD_TS.clear();
    // The card registries as the module load wires them, every card retired.
    cloud::set_emitter_hooks({});
    _init_decision_cards();
    _disarm_registry("__all__");
    run_dir = home() / "queues" / "run_20260101_120000";
    fs::create_directories(run_dir);
    open_session(false);
  }
  void TearDown() override {
    if (pause_task && !pause_task.done()) {
      pause_task.cancel();
      pump_until([&] { return pause_task.done(); });
    }
    close_session();
    set_auth_check_hook({});
    _disarm_registry("__all__");
    cloud::set_emitter_hooks({});
    core::clear_tracks();
    _runtime.reset();
    _controls.reset();
  }
  // The run's lines of pause and resume, in order.
  std::vector<std::string> run_lines() const {
    std::vector<std::string> outv;
    for (auto& l : lines())
      if (l.find("[pause]") != std::string::npos || l.find("[resume]") != std::string::npos ||
          l.find("Browser closed") != std::string::npos ||
          l.find("[auth-check]") != std::string::npos ||
          l.find("session expired") != std::string::npos)
        outv.push_back(l);
    return outv;
  }
  static std::vector<Record> events(const std::string& type) {
    return testkit::recent_events_of(type);
  }
  // Chrome processes whose command line names this test's profile.
  size_t chrome_on_profile() const {
    const std::string key = browser::_profile_key(home() / "profile");
    size_t n = 0;
    for (const auto& p : core::load_process_table()->processes())
      if (browser::_cmdline_key(p.cmdline).find(key) != std::string::npos) ++n;
    return n;
  }
  // Starts the pause as a task and waits until it waits for the user.
  void start_pause(int phase, Record extra = nullptr) {
    pause_task = core::Task::start(pause_into(b, run_dir, phase, std::move(extra), paused));
  }
  bool parked() {
    return pump_until(
        [&] { return _runtime.active_pages.empty() && !events("pipeline_paused").empty(); });
  }
  // Opens the agents' conversations on the started browser and registers them in this order.
  void open_agents(const std::vector<std::pair<std::string, std::string>>& agents) {
    for (const auto& [key, url] : agents) {
      auto page = run(b->new_tab(url));
      _runtime.register_page(key, page, url);
    }
  }

  fs::path run_dir;
  core::Task pause_task;
  std::optional<bool> paused;
};

TEST_F(BrowserPause, PauseClosesTheBrowserAndResumeReopensTheUnfinishedAgents) {
  const std::string long_claude =
      "https://claude.ai/chat/4b1c77de-0000-4000-8000-1234567890ab?ref=sidebar&model=research-x";
  server.set_state("chatgpt.com", {{"indicator", "stop-label"}});
  server.set_state("gemini.google.com", {{"indicator", "streaming-class"}});
  server.set_state("claude.ai", {{"indicator", "stop-label"}});
  run(b->start());
  // Gemini first: the saved URLs' order decides, not the platforms'.
  open_agents({{"gemini", "https://gemini.google.com/app/8f2e11c0"},
               {"chatgpt", "https://chatgpt.com/c/6780aa01"},
               {"claude", long_claude}});
  _runtime.sub_state = "2_parallel_polling";
  // Not reopened: a finished agent, one without a status, one without a URL.
  _runtime.agent_chat_urls["notebooklm"] = "https://chatgpt.com/c/done";
  _runtime.agent_statuses["notebooklm"] = "done";
  _runtime.agent_chat_urls["mistral"] = "https://chatgpt.com/c/nostatus";
  _runtime.agent_chat_urls["grok"] = "";
  _runtime.agent_statuses["grok"] = "generating";
  // Reopening fails: the address does not resolve.
  _runtime.agent_chat_urls["perplexity"] = "https://nowhere.invalid/c/1";
  _runtime.agent_statuses["perplexity"] = "generating";
  ASSERT_GT(chrome_on_profile(), 0u);

  _controls.request_pause("user");
  start_pause(2, Record{{"topic", "t"}, {"brief_url", "https://chatgpt.com/c/brief"}});
  ASSERT_TRUE(parked());
  EXPECT_FALSE(pause_task.done()) << "waits for the user";
  EXPECT_TRUE(pump_until([&] { return chrome_on_profile() == 0; }))
      << "no Chrome left on the profile";
  auto ckpt = load_pause_checkpoint(run_dir);
  ASSERT_TRUE(ckpt);
  EXPECT_EQ((*ckpt)["phase"], 2);
  EXPECT_EQ((*ckpt)["brief_url"], "https://chatgpt.com/c/brief");
  auto paused_events = events("pipeline_paused");
  ASSERT_EQ(paused_events.size(), 1u);
  EXPECT_EQ(paused_events[0]["phase"], 2);
  EXPECT_FALSE(paused_events[0].contains("agent"));
  EXPECT_EQ(paused_events[0]["data"]["snapshot"].size(), 9u) << "the snapshot alone";
  EXPECT_EQ(paused_events[0]["data"]["snapshot"]["agent_statuses"]["gemini"], "generating");

  _controls.request_resume();
  ASSERT_TRUE(pump_until([&] { return pause_task.done(); }));
  EXPECT_EQ(paused, false);

  // The memory has moved on since; the checkpoint is what the resume restores.
  _runtime.sub_state = "3_upload";
  _runtime.phase = 3;
  _runtime.agent_statuses = Record::object();
  core::_last_progress = Record{{"gemini", {{"pct", 40}}}};
  // The session checks as the module load installs them; Claude has signed out meanwhile.
  set_auth_check_hook(&browser::session_expiry);
  server.set_state("claude.ai", {{"signed_out", true}});
  PageMap result = run(resume_browser_from_checkpoint(b, run_dir));

  std::vector<std::string> keys;
  for (const auto& [k, p] : result.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("gemini", "chatgpt"));
  EXPECT_EQ(result.get("gemini")->url(), "https://gemini.google.com/app/8f2e11c0");
  EXPECT_EQ(_runtime.active_pages.get("chatgpt"), result.get("chatgpt"));
  EXPECT_FALSE(_runtime.active_pages.contains("claude")) << "the expired tab is not registered";
  EXPECT_EQ(_runtime.agent_statuses["gemini"], "generating");
  EXPECT_EQ(_runtime.phase.load(), 2);
  EXPECT_EQ(_runtime.sub_state, "2_parallel_polling");
  EXPECT_EQ(_runtime.original_inputs, Record::object());
  EXPECT_EQ(core::_last_progress, Record::object());
  auto cards = events("pipeline_error");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["agent"], "claude");
  EXPECT_EQ(cards[0]["data"]["intent"], "agent_failed");
  EXPECT_EQ(cards[0]["data"]["error"], "Claude session expired");
  EXPECT_EQ(cards[0]["data"]["details"],
            "Claude signed out. Sign back in using the open browser, then Retry — or Skip it.");
  EXPECT_TRUE(_AGENT_ERROR_CARD_TS.count("claude"));
  // The expired agent's tab stays open on its page for the user to sign in there.
  auto pages = b->context->pages();
  EXPECT_TRUE(std::any_of(pages.begin(), pages.end(), [&](const PagePtr& p) {
    return !p->is_closed() && p->url() == long_claude;
  }));
  auto resumed = events("pipeline_resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["phase"], 2);
  EXPECT_EQ(resumed[0]["data"]["restored"], Record::array({"gemini", "chatgpt"}));
  EXPECT_FALSE(fs::exists(run_dir / "checkpoint_pause.json"));
  // The resume's event withdraws open cards, so the expired-session card comes after it and
  // is still live.
  auto ring = testkit::recent_events();
  auto at = [&](const std::string& type) {
    return std::find_if(ring.begin(), ring.end(),
                        [&](const Record& e) { return e.value("type", "") == type; });
  };
  EXPECT_LT(at("pipeline_resumed"), at("pipeline_error"));
  EXPECT_TRUE(std::any_of(_active_decision_agents.begin(), _active_decision_agents.end(),
                          [](const auto& entry) { return entry.second == "claude"; }));

  auto l = run_lines();
  ASSERT_GE(l.size(), 8u);
  EXPECT_EQ(l[0],
            "[INFO] [pause] Checkpoint written — phase=2 sub_state=2_parallel_polling "
            "agents=['gemini', 'chatgpt', 'claude', 'notebooklm', 'grok', 'perplexity']");
  EXPECT_EQ(l[1], "[INFO] [pause] Closing browser for resource-efficient pause...");
  EXPECT_EQ(l[2], "[INFO] Browser closed");
  EXPECT_EQ(l[3], "[INFO] [resume] Relaunching browser for phase 2 (2_parallel_polling)");
  EXPECT_EQ(l[4], "[INFO] [resume] gemini restored at https://gemini.google.com/app/8f2e11c0");
  EXPECT_EQ(l[5], "[INFO] [resume] chatgpt restored at https://chatgpt.com/c/6780aa01");
  EXPECT_EQ(l[6], "[ERROR] [resume] claude session expired — login form detected");
  EXPECT_THAT(l[7], HasSubstr("[WARN] [resume] perplexity reopen failed: "));
  EXPECT_THAT(l[7], HasSubstr("ERR_NAME_NOT_RESOLVED"));
  EXPECT_EQ(l.size(), 8u) << ::testing::PrintToString(l);
}

TEST_F(BrowserPause, ResumeWithoutAUsableCheckpointWorksFromMemory) {
  server.set_state("chatgpt.com", {{"indicator", "stop-label"}});
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no checkpoint file
    const char* warning;              // "" when none
  } cases[] = {
      {"no checkpoint", std::nullopt, ""},
      {"an empty object", "{}", ""},
      {"no object", "[\"chatgpt\"]", "[WARN] [resume] pause checkpoint ignored: not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _runtime.reset();
    _runtime.phase = 2;
    _runtime.agent_chat_urls = {{"chatgpt", "https://chatgpt.com/c/6780aa01"}};
    _runtime.agent_statuses = {{"chatgpt", "generating"}};
    fs::remove(run_dir / "checkpoint_pause.json");
    if (c.file) core::write_file_in_place(run_dir / "checkpoint_pause.json", *c.file);
    const size_t before = lines().size();
    // No session check installed: the page counts as signed in, once said.
    PageMap result = run(resume_browser_from_checkpoint(b, run_dir));
    EXPECT_TRUE(result.contains("chatgpt"));
    auto l = lines();
    std::vector<std::string> mine(l.begin() + static_cast<long>(before), l.end());
    std::vector<std::string> want;
    if (*c.warning) want.push_back(c.warning);
    want.push_back("[INFO] [resume] Relaunching browser for phase 2 (idle)");
    want.push_back(
        "[WARN] [auth-check] chatgpt: no session check available — counted as signed in");
    want.push_back("[INFO] [resume] chatgpt restored at https://chatgpt.com/c/6780aa01");
    std::erase_if(mine, [](const std::string& s) {
      return s.find("[resume]") == std::string::npos && s.find("[auth-check]") == std::string::npos;
    });
    EXPECT_EQ(mine, want);
    EXPECT_FALSE(fs::exists(run_dir / "checkpoint_pause.json"));
    run(b->close());
  }
  // An expired session: the card's title capitalises the key as it is.
  _runtime.agent_chat_urls = {{"chatgpt", "https://chatgpt.com/c/6780aa01"}};
  _runtime.agent_statuses = {{"chatgpt", "generating"}};
  set_auth_check_hook(&chatgpt_expired);
  PageMap result = run(resume_browser_from_checkpoint(b, {}));
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(count("[ERROR] [resume] chatgpt session expired — page redirected to x"), 1u);
  ASSERT_FALSE(events("pipeline_error").empty());
  EXPECT_EQ(events("pipeline_error").back()["data"]["error"], "Chatgpt session expired")
      << "not ChatGPT";
  EXPECT_EQ(events("pipeline_resumed").back()["data"]["restored"], Record::array());
}

TEST_F(BrowserPause, StopsAndResumesAtEveryStageOfThePause) {
  // A stop before the pause: the wait ends at once and the answer is true. The browser was
  // never started: nothing to close, no line about it.
  _runtime.register_page("chatgpt", nullptr, "https://chatgpt.com/c/1");
  _controls.request_pause("user");
  _controls.request_stop();
  start_pause(1);
  ASSERT_TRUE(pump_until([&] { return pause_task.done(); }));
  EXPECT_EQ(paused, true);
  EXPECT_TRUE(_runtime.active_pages.empty());
  EXPECT_EQ(events("pipeline_paused").size(), 1u);
  EXPECT_EQ(count("[INFO] [pause] Closing browser for resource-efficient pause..."), 0u);
  EXPECT_TRUE(fs::exists(run_dir / "checkpoint_pause.json"));

  // A stop while paused.
  _controls.reset();
  run(b->start());
  _controls.request_pause("user");
  start_pause(2);
  ASSERT_TRUE(parked());
  EXPECT_FALSE(pause_task.done());
  _controls.request_stop();
  ASSERT_TRUE(pump_until([&] { return pause_task.done(); }));
  EXPECT_EQ(paused, true);

  // A resume that arrives while the browser is closing: the pause returns right after.
  _controls.reset();
  run(b->start());
  _controls.request_pause("user");
  const size_t closes = count("[INFO] Browser closed");
  start_pause(2);
  ASSERT_TRUE(pump_until([&] {
    return count("[INFO] [pause] Closing browser for resource-efficient pause...") == 2;
  }));
  ASSERT_EQ(count("[INFO] Browser closed"), closes) << "still closing";
  _controls.request_resume();
  ASSERT_TRUE(pump_until([&] { return pause_task.done(); }));
  EXPECT_EQ(paused, false);
  EXPECT_EQ(count("[INFO] Browser closed"), closes + 1);
}

TEST_F(BrowserPause, AFailedRelaunchReachesTheCallerAndKeepsTheCheckpoint) {
  _runtime.agent_chat_urls = {{"chatgpt", "https://chatgpt.com/c/1"}};
  _runtime.agent_statuses = {{"chatgpt", "generating"}};
  _controls.request_pause("user");
  start_pause(2);
  ASSERT_TRUE(parked());
  _controls.request_resume();
  ASSERT_TRUE(pump_until([&] { return pause_task.done(); }));
  browser::_set_launch_override_for_tests(browser::LaunchOverride{
      (home() / "no-such-chrome").string(), server.browser_args(), (home() / "b.log").string()});
  EXPECT_ANY_THROW(run(resume_browser_from_checkpoint(b, run_dir)));
  EXPECT_TRUE(fs::exists(run_dir / "checkpoint_pause.json"));
  EXPECT_TRUE(events("pipeline_resumed").empty());
}

}  // namespace
}  // namespace zv::control
