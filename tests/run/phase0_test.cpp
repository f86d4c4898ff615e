// The run's first stage on real Chromium: the fixture sites under their real hosts (each start
// page signed in, or sent to its platform's sign-in address), the Anthropic peer as the model
// service, the research document on the Firestore emulator, and a scaled clock for the waits.
// The test plays the user: it waits for a card's pause and answers it as the card's button does.
#include <signal.h>

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "browser/launch_options.hpp"
#include "cloud/events.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/api_keys.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "outside/models.hpp"
#include "peers/anthropic_peer.hpp"
#include "run/phase0.hpp"
#include "run/pipeline.hpp"
#include "tests/cdp/harness.hpp"
#include "testkit/records.hpp"
#include "testkit/research_run.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
namespace peer = zv::peers::anthropic;
using testkit::FixtureRequest;
using testkit::FixtureResponse;
using testkit::FixtureServer;
using testkit::pump_until;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

const std::string kKey = "sk-ant-phase0-0042";

class Phase0 : public testkit::HomeTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(home());
    core::_init_profile_dir();
    core::_init_paths();
    outside::models::init_models();
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_recent_events();
    core::_reset_resolved_key_cache();
    connect_emulator();
    put_research_doc();
    enter_run();

    // The start pages: the host's session page, or the platform's sign-in address.
    auto root = [this](const FixtureRequest& r) {
      FixtureResponse out;
      std::lock_guard lock(mu_);
      if (signed_out_.count(r.host)) {
        out.status = 302;
        out.headers["Location"] = signin_address(r.host);
        return out;
      }
      auto body = core::read_file(FixtureServer::default_sites_root() / r.host / "session.html");
      out.status = body ? 200 : 404;
      out.body = body.value_or("not found");
      return out;
    };
    for (const char* path : {"/", "/app", "/chats"}) server.handle(path, root);
    auto plain = [](const FixtureRequest&) {
      FixtureResponse out;
      out.body = "<!doctype html><title>Sign in</title><p>Sign in to continue.</p>";
      return out;
    };
    for (const char* path : {"/signin", "/login"}) server.handle(path, plain);
    fs::create_directories(home() / "tmp");
    tmpdir_.emplace("TMPDIR", (home() / "tmp").string());
    server.start();
    chromium_ = testkit::find_chromium();
    ASSERT_FALSE(chromium_.empty()) << "no Chromium found";
    use_chromium();
    core::_read_int_settings();
    core::_read_security_settings();
    for (const char* site : {"chatgpt", "gemini", "claude", "notebooklm"}) face(site, "app");

    anthropic.require_key(kKey);
    core::llm::AnthropicOptions o;
    o.base_url = anthropic.url();
    o.timeout = std::chrono::seconds(20);
    ctx.cua_client = std::make_shared<core::llm::AnthropicClient>(kKey, o);
    ctx.params.topic = "t";
    ctx.queue_dir = home() / "queues" / "run-1";
    fs::create_directories(ctx.queue_dir / "documents");
    ctx.pipeline_config = Record{{"skipInitVerify", false}};
    core::init_tracks("run-1");
    _seed_preflight_spacing(11);
  }

  void TearDown() override {
    // A stage that a failed test left waiting is stopped first.
    if (stage_ && !testkit::ready(*stage_)) {
      control::_controls.request_stop();
      pump_until([&] { return testkit::ready(*stage_); }, std::chrono::seconds(60));
    }
    if (out_) text_ = out_->text();
    out_.reset();
    if (HasFailure()) std::fprintf(stderr, "%s\n%s\n", text_.c_str(), ::testing::PrintToString(journal()).c_str());
    close_browser();
    control::_active_browser_ref.store(nullptr);
    core::clear_tracks();
    browser::_set_launch_override_for_tests(std::nullopt);
    leave_emulator();
    core::_set_program_dir_for_tests({});
  }

  static std::string signin_address(const std::string& host) {
    if (host == "chatgpt.com") return "https://auth.openai.com/log-in.html?state=p0";
    if (host == "claude.ai") return "https://claude.ai/login";
    return "https://accounts.google.com/signin?continue=" + host;
  }
  void sign_out(const std::string& host) {
    std::lock_guard lock(mu_);
    signed_out_.insert(host);
  }
  void sign_in(const std::string& host) {
    std::lock_guard lock(mu_);
    signed_out_.erase(host);
  }
  void face(const std::string& site, const std::string& name) {
    server.set_state(site + "-session", Record{{"face", name}});
  }
  void use_chromium() { use_executable(chromium_); }
  void use_executable(const std::string& exe) {
    auto args = server.browser_args();
    args.push_back("--headless");
    browser::_set_launch_override_for_tests(
        browser::LaunchOverride{exe, args, (home() / "browser.log").string()});
  }
  void close_browser() {
    if (ctx.browser) testkit::run_on_loop(ctx.browser->close());
  }
  // A run of one job configuration: agents off by name, phases skipped.
  void job(std::set<std::string> off, std::set<int> skip = {}) {
    Record agents = Record::object();
    for (const auto& a : off) agents[a] = false;
    ctx.params.config = Record{{"agents", agents}};
    ctx.cfg.skip_phases = std::move(skip);
  }

  // Every event of the ring, one line each.
  static std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const auto& e : core::_recent_events.items()) {
      const std::string type = e.value("type", std::string());
      const Record d = e.value("data", Record::object());
      auto text = [&](const char* key) { return d.value(key, std::string()); };
      if (d.contains("alert_id") && d["alert_id"].is_string())
        out.push_back("card " + text("alert_id"));
      else if (type == "agent_progress")
        out.push_back(e.value("agent", std::string()) + " " + text("status") + ": " + text("progress"));
      else if (type == "phase_start")
        out.push_back("phase_start: " + text("description"));
      else if (type == "phase_complete")
        out.push_back("phase_complete: " + text("summary"));
      else if (d.contains("reason"))
        out.push_back(type + ": " + text("reason"));
      else
        out.push_back(type);
    }
    return out;
  }
  static bool logged(const std::string& line) {
    auto j = journal();
    return std::find(j.begin(), j.end(), line) != j.end();
  }
  static Record last_event(const std::string& type) {
    auto all = testkit::recent_events_of(type);
    return all.empty() ? Record() : all.back();
  }

  // The stage on the loop; the test pumps the loop while it waits for what the stage does.
  void start() {
    out_.emplace(home() / "stdout.log");
    stage_ = asio::co_spawn(core::loop(), run_phase0(ctx), asio::use_future);
  }
  void until(const std::string& line) {
    ASSERT_TRUE(pump_until([&] { return logged(line) || testkit::ready(*stage_); }, std::chrono::seconds(60)))
        << "waiting for " << line;
    ASSERT_TRUE(logged(line)) << "the stage ended before " << line << "\n" << ::testing::PrintToString(journal());
  }
  void finish() {
    ASSERT_TRUE(pump_until([&] { return testkit::ready(*stage_); }, std::chrono::seconds(90)));
    auto stage = std::move(*stage_);
    stage_.reset();
    stage.get();
    text_ = out_->text();
    out_.reset();
  }
  std::vector<std::string> log_lines() const { return core::test::log_tails(text_); }
  std::vector<std::string> log_lines_so_far() const { return core::test::log_tails(out_->text()); }
  size_t models_asked() const { return anthropic.request_count(); }
  // The pages of the browser that are still open.
  std::vector<std::string> open_pages() const {
    std::vector<std::string> urls;
    for (const auto& p : ctx.browser->context->pages())
      if (!p->is_closed()) urls.push_back(p->url());
    return urls;
  }
  // Sleeps of the check-tab spacing the clock was asked for: between 2.5 and 4.5 s, other than
  // the fixed settles (4.0 s after a tab loads, 3.5 s before the model's second opinion).
  size_t spacing_waits() const {
    size_t n = 0;
    for (double s : clock.sleep_seconds()) n += s >= 2.5 && s <= 4.5 && s != 3.5 && s != 4.0 ? 1 : 0;
    return n;
  }

  testkit::ScopedEnv key_env_{"ANTHROPIC_API_KEY", kKey};
  testkit::ScaledClock clock{20};
  std::optional<testkit::ScopedEnv> tmpdir_;
  FixtureServer server;
  peers::AnthropicPeer anthropic;
  RunContext ctx;
  std::string chromium_;
  std::mutex mu_;
  std::set<std::string> signed_out_;
  std::optional<std::future<void>> stage_;
  std::optional<core::test::StdoutFile> out_;
  std::string text_;
};

TEST_F(Phase0, WhatTheConfigurationSelects) {
  struct Case {
    const char* name;
    Record pipeline_config;
    std::optional<std::set<std::string>> off;  // none: no job configuration
    std::set<int> skip;
    bool probe;
    bool skipped_line;
    std::string summary;
  } cases[] = {
      {"no skipInitVerify: trust the sessions", Record::object(), std::nullopt, {}, true, true,
       "Preflight skipped — trusting existing sessions"},
      {"a run configuration that is no map", Record::array({1}), std::set<std::string>{}, {}, true, true,
       "Preflight skipped — trusting existing sessions"},
      {"nothing needed", Record{{"skipInitVerify", false}}, std::set<std::string>{"chatgpt", "gemini", "claude"},
       {3}, false, false, "Preflight complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::detail::clear_recent_events();
    control::_controls.reset();
    const size_t asked = models_asked();
    ctx.pipeline_config = c.pipeline_config;
    ctx.params.config.reset();
    if (c.off) job(*c.off, c.skip);
    if (c.probe) anthropic.push(peer::text("p"));
    start();
    finish();
    EXPECT_FALSE(ctx.ended);
    EXPECT_EQ(models_asked() - asked, c.probe ? 1u : 0u);
    auto j = journal();
    EXPECT_EQ(j.front(), "phase_start: Verifying environment + logins");
    EXPECT_EQ(logged("system checking: Checking vision/CUA availability…"), c.probe);
    EXPECT_EQ(logged("system Skipped: Login verification skipped (per your pipeline settings)"), c.skipped_line);
    EXPECT_THAT(j, Not(Contains("system Finalizing: All sessions verified — handing off to the research phases…")));
    EXPECT_EQ(j.back(), "phase_complete: " + c.summary);
    EXPECT_TRUE(last_event("phase_complete")["data"]["durationSec"].is_number_integer());
    EXPECT_EQ(open_pages().size(), 1u) << "no check tab";
    EXPECT_EQ(control::_active_browser_ref.load(), ctx.browser);
    EXPECT_TRUE(fs::exists(ctx.queue_dir / "delivery.json"));
    close_browser();
  }
}

TEST_F(Phase0, LaunchFailuresRaiseACardEachAndRetryRelaunches) {
  // Launchers that end at once, one of them in a folder whose name reads as a profile lock.
  fs::create_directories(home() / "profile-lock");
  fs::create_directories(home() / "bin");
  fs::create_symlink("/bin/false", home() / "profile-lock" / "chrome");
  fs::create_symlink("/bin/false", home() / "bin" / "chrome");
  ctx.pipeline_config = Record::object();
  anthropic.push(peer::text("p"));
  use_executable((home() / "profile-lock" / "chrome").string());
  start();
  until("card phase0_error");
  Record first = last_event("pipeline_error");
  EXPECT_EQ(first["data"]["error"], "Couldn't start the browser");
  EXPECT_EQ(first["data"]["details"],
            "The automation browser is already open elsewhere. Close any other research runs or browser windows, "
            "then Retry.");
  EXPECT_EQ(first["data"]["actions"],
            Record::array({Record{{"id", "retry"}, {"label", "Retry"}, {"style", "primary"},
                                  {"command", Record{{"action", "retry_phase"}, {"phase", 0}}}}}));
  EXPECT_EQ(core::_QUEUE_STATE.get_or<bool>("_errored", false), true);

  // A browser that runs and ends at once couldn't start; one that is not there isn't set up.
  use_executable((home() / "bin" / "chrome").string());
  cloud::detail::clear_recent_events();
  control::_controls.request_retry_phase(Record(0));
  until("card phase0_error");
  EXPECT_EQ(journal().front(), "phase_restart: user_retry_browser_launch");
  EXPECT_EQ(last_event("pipeline_error")["data"]["details"],
            "The automation browser couldn't start. Retry — if it keeps failing, check the setup on this machine.");

  use_executable((home() / "missing" / "chrome").string());
  cloud::detail::clear_recent_events();
  control::_controls.request_retry_phase(Record(0));
  until("card phase0_error");
  EXPECT_EQ(last_event("pipeline_error")["data"]["details"],
            "The automation browser isn't set up on this machine. Reinstall it, then Retry.");

  use_chromium();
  control::_controls.request_retry_phase(Record(0));
  finish();
  EXPECT_FALSE(ctx.ended);
  EXPECT_TRUE(logged("phase_complete: Preflight skipped — trusting existing sessions"));
  EXPECT_FALSE(core::_QUEUE_STATE.get_or<bool>("_errored", false)) << "the passing computer-use check clears it";
  EXPECT_THAT(log_lines(), Contains(::testing::StartsWith("[ERROR] Phase 0 browser launch failed: Browser did not start")));
  EXPECT_THAT(log_lines(), Contains("[INFO] Phase 0 browser launch: user requested retry"));
  close_browser();

  // Stop on the card ends the run.
  control::_controls.reset();
  cloud::detail::clear_recent_events();
  ctx.browser.reset();
  use_executable((home() / "bin" / "chrome").string());
  start();
  until("card phase0_error");
  control::_controls.request_stop();
  finish();
  EXPECT_TRUE(ctx.ended);
  // The run's end announces the stop, once; phase 0 only ends.
  EXPECT_THAT(journal(), Not(Contains(::testing::StartsWith("pipeline_stopped"))));
  EXPECT_THAT(log_lines(), Contains("[INFO] Phase 0 browser launch: user stop — terminating pipeline"));
}

TEST_F(Phase0, ComputerUseUnavailablePausesUntilItAnswers) {
  ctx.pipeline_config = Record::object();
  anthropic.push(peer::error(429));
  anthropic.push(peer::error(429));
  anthropic.push(peer::text("p"));
  start();
  until("pipeline_paused: cua_unavailable");
  Record card = last_event("pipeline_error");
  EXPECT_EQ(card["data"]["error"], "AI service unavailable");
  EXPECT_EQ(card["data"]["details"], core::_anthropic_key_card_copy("probe"));
  EXPECT_EQ(card["data"]["alert_id"], "phase0_cua_unavailable");
  EXPECT_EQ(card["data"]["actions"][0]["command"], (Record{{"action", "retry_phase"}, {"phase", 0}}));
  EXPECT_TRUE(core::_QUEUE_STATE.get_or<bool>("_errored", false));

  // A skip request does not end the check: it runs again.
  cloud::detail::clear_recent_events();
  control::_controls.request_skip_init_verify();
  until("pipeline_paused: cua_unavailable");
  EXPECT_THAT(journal(), IsSupersetOf({"pipeline_resumed: retry", "system checking: Checking vision/CUA availability…",
                                       "card phase0_cua_unavailable"}));

  control::_controls.request_retry_phase(Record(0));
  finish();
  EXPECT_FALSE(ctx.ended);
  EXPECT_EQ(models_asked(), 3u);
  EXPECT_FALSE(core::_QUEUE_STATE.get_or<bool>("_errored", false));
  EXPECT_FALSE(control::_controls.retry_phase_requested.count(0)) << "the retry request is consumed";
  EXPECT_EQ(journal().back(), "phase_complete: Preflight skipped — trusting existing sessions");
  close_browser();

  // Stop during the pause.
  control::_controls.reset();
  cloud::detail::clear_recent_events();
  anthropic.push(peer::error(401));
  start();
  until("pipeline_paused: cua_unavailable");
  control::_controls.request_stop();
  finish();
  EXPECT_TRUE(ctx.ended);
  // The run's end announces the stop, once; phase 0 only ends.
  EXPECT_THAT(journal(), Not(Contains(::testing::StartsWith("pipeline_stopped"))));
  EXPECT_THAT(log_lines(), Contains("[INFO] Phase 0: stop heard (stopped during cua_unavailable) — the run ends here"));
}

TEST_F(Phase0, SignedOutPlatformGetsTheSignInCardAndRetryChecksAFreshTab) {
  job({"claude"}, {3});  // ChatGPT and Gemini
  sign_out("chatgpt.com");
  anthropic.push(peer::text("p"));
  start();
  until("pipeline_paused: login_required");
  EXPECT_EQ(models_asked(), 1u) << "a sign-in address is judged without the model";
  Record card = last_event("login_required");
  EXPECT_EQ(card["data"]["alert_id"], "phase0_login_required_chatgpt");
  EXPECT_EQ(card["data"]["platforms"], Record::array({"chatgpt"}));
  EXPECT_EQ(card["data"]["platformLabels"], Record::array({"ChatGPT"}));
  EXPECT_EQ(card["data"]["attempt"], 1);
  EXPECT_EQ(card["data"]["message"], "ChatGPT needs a login. Sign in using the open browser, then Retry.");
  drain();
  Record pending = doc().value("pendingDecision", Record());
  EXPECT_EQ(pending.value("alert_id", std::string()), "phase0_login_required_chatgpt");
  EXPECT_EQ(pending.value("kind", std::string()), "login_required");

  // The user signs in and taps Retry.
  sign_in("chatgpt.com");
  clock.clear_sleeps();
  anthropic.push(peer::text("YES"));   // ChatGPT signed in
  anthropic.push(peer::text("PRO"));   // ChatGPT's plan
  anthropic.push(peer::text("YES"));   // Gemini signed in
  anthropic.push(peer::text("PRO"));   // Gemini's plan
  control::_controls.request_retry_phase(Record(0));
  finish();
  EXPECT_FALSE(ctx.ended);
  EXPECT_EQ(spacing_waits(), 2u) << "the fresh ChatGPT tab and Gemini's tab";
  EXPECT_THAT(journal(), IsSupersetOf({"chatgpt checking: Verifying ChatGPT login…",
                                       "chatgpt needs_login: ChatGPT: login required ✗",
                                       "pipeline_resumed: retry",
                                       "phase_start: Re-checking ChatGPT (attempt 2)",
                                       "chatgpt ok: ChatGPT: logged in ✓",
                                       "chatgpt pro_ok: ChatGPT: Pro tier ✓",
                                       "gemini ok: Gemini: logged in ✓",
                                       "gemini pro_ok: Gemini: Pro tier ✓",
                                       "system Finalizing: All sessions verified — handing off to the research phases…"}));
  EXPECT_EQ(journal().back(), "phase_complete: Preflight passed — 2 platform(s) ready");
  EXPECT_THAT(log_lines(), Contains(::testing::StartsWith(
                               "[INFO] Phase 0: ChatGPT on login URL (https://auth.openai.com/log-in.html")));
  EXPECT_THAT(log_lines(), Contains("[INFO] Phase 0: resumed (retry) — re-checking ChatGPT"));
  // Only the first page and the last check tab stay open.
  auto pages = open_pages();
  ASSERT_EQ(pages.size(), 2u) << ::testing::PrintToString(pages);
  EXPECT_EQ(pages[1], "https://gemini.google.com/app");
  drain();
  EXPECT_FALSE(doc().contains("pendingDecision")) << "the durable copy is cleared after the pause";
  EXPECT_EQ(doc()["currentPhase"], 0);
}

// A model service that holds its answer to the sign-in or the plan question (the client's own
// bound is ten minutes, as a user's): a Stop ends phase 0 at once, without waiting for the reply
// (the call is left to the abandonable pool); a plan answer held past the sign-in check's 20 s
// is an API error of that check, and phase 0 goes on.
TEST_F(Phase0, AHeldModelAnswerEndsAtAStopOrItsBound) {
  struct Case {
    const char* name;
    std::vector<peers::Reply> answers;  // after the availability probe
    bool stop;
    size_t asked;
    std::string last_event;  // after a Stop, the line that says phase 0 heard it
    std::string line;
  };
  const Case cases[] = {
      {"the sign-in answer held, a Stop", {peer::text("YES").after(std::chrono::minutes(2))}, true, 2,
       "[INFO] Phase 0: stop heard (stopped during login check) — the run ends here",
       "[INFO] Phase 0: stop requested during the ChatGPT sign-in check — ending phase 0"},
      {"the plan answer held, a Stop", {peer::text("YES"), peer::text("PRO").after(std::chrono::minutes(2))}, true, 3,
       "[INFO] Phase 0: stop heard (stopped during tier check) — the run ends here",
       "[INFO] Phase 0: stop requested during the ChatGPT plan check — ending phase 0"},
      {"the plan answer held past its bound", {peer::text("YES"), peer::text("PRO").after(std::chrono::minutes(2))},
       false, 3, "phase_complete: Preflight passed — 1 platform(s) ready",
       "[INFO] Phase 0: ChatGPT tier UNSURE — assuming Pro (fail-open)"},
  };
  core::llm::AnthropicOptions o;
  o.base_url = anthropic.url();
  ctx.cua_client = std::make_shared<core::llm::AnthropicClient>(kKey, o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    cloud::detail::clear_recent_events();
    const size_t before = models_asked();
    ctx.ended = false;
    job({"gemini", "claude"}, {3});
    anthropic.push(peer::text("p"));
    for (const auto& a : c.answers) anthropic.push(a);
    start();
    until("chatgpt checking: Verifying ChatGPT login…");
    ASSERT_TRUE(pump_until([&] { return models_asked() - before == c.asked; }, std::chrono::seconds(30)));
    const auto asked = std::chrono::steady_clock::now();
    if (c.stop) control::_controls.request_stop();
    ASSERT_TRUE(pump_until([&] { return testkit::ready(*stage_); }, std::chrono::seconds(c.stop ? 5 : 40)))
        << "phase 0 still waits for the held answer";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(c.stop ? 5 : 30));
    finish();
    EXPECT_EQ(ctx.ended, c.stop);
    EXPECT_EQ(models_asked() - before, c.asked);
    if (c.stop) {
      // The run's end announces the stop, once; phase 0 only ends.
      EXPECT_THAT(journal(), Not(Contains(::testing::StartsWith("pipeline_stopped"))));
      EXPECT_THAT(log_lines(), Contains(c.last_event));
    } else {
      EXPECT_EQ(journal().back(), c.last_event);
    }
    EXPECT_THAT(log_lines(), Contains(c.line));
    close_browser();
  }
}

TEST_F(Phase0, SkipOnTheSignInCardEndsTheCheck) {
  sign_out("chatgpt.com");
  anthropic.push(peer::text("p"));
  start();
  until("pipeline_paused: login_required");
  control::_controls.request_skip_init_verify();
  finish();
  EXPECT_FALSE(ctx.ended);
  auto j = journal();
  EXPECT_EQ(std::count(j.begin(), j.end(), "system Skipped: Verification skipped by user"), 1);
  EXPECT_THAT(j, Not(Contains(::testing::HasSubstr("Gemini"))));
  EXPECT_EQ(j.back(), "phase_complete: Preflight skipped — trusting existing sessions");
  EXPECT_THAT(log_lines(), Contains("[INFO] Phase 0: SKIP_INIT_VERIFY during ChatGPT — skipping remaining platforms"));
}

TEST_F(Phase0, FreePlanCards) {
  // Continue with Free on ChatGPT spares the later platforms their tier check.
  job({"claude"});  // ChatGPT, Gemini, NotebookLM
  face("chatgpt", "app_free");
  anthropic.push(peer::text("p"));
  anthropic.push(peer::text("YES"));
  anthropic.push(peer::text("FREE"));
  start();
  until("pipeline_paused: pro_required");
  EXPECT_TRUE(logged("chatgpt not_pro: ChatGPT: Pro NOT detected — Phase output will be degraded"));
  EXPECT_TRUE(logged("card phase0_pro_required_chatgpt"));
  anthropic.push(peer::text("YES"));  // Gemini
  anthropic.push(peer::text("YES"));  // NotebookLM
  control::_controls.set_continue_anyway();
  finish();
  EXPECT_EQ(models_asked(), 5u) << "no tier check after Free was accepted";
  EXPECT_TRUE(control::_controls.pro_warning_acknowledged);
  EXPECT_THAT(journal(), IsSupersetOf({"pipeline_resumed: continue_with_free",
                                       "chatgpt free_acknowledged: ChatGPT: continuing on Free (user-acknowledged)",
                                       "gemini ok: Gemini: logged in ✓", "notebooklm ok: NotebookLM: logged in ✓"}));
  EXPECT_THAT(journal(), Not(Contains("gemini checking_tier: Gemini: checking subscription tier…")));
  EXPECT_EQ(journal().back(), "phase_complete: Preflight passed — 3 platform(s) ready");
  close_browser();

  // The Pro card's Skip accepts Free and skips the rest, one line per platform.
  control::_controls.reset();
  cloud::detail::clear_recent_events();
  job({"chatgpt", "gemini"});  // Claude, NotebookLM
  anthropic.push(peer::text("p"));
  anthropic.push(peer::text("YES"));
  anthropic.push(peer::text("FREE"));
  start();
  until("pipeline_paused: pro_required");
  control::_controls.request_skip_init_verify();
  finish();
  EXPECT_TRUE(logged("pipeline_resumed: resume"));
  EXPECT_THAT(journal(), Not(Contains(::testing::HasSubstr("NotebookLM"))));
  EXPECT_THAT(log_lines(), Contains("[INFO] Phase 0: SKIP_INIT_VERIFY — skipping remaining platform NotebookLM"));
  EXPECT_EQ(journal().back(), "phase_complete: Preflight skipped — trusting existing sessions");
}

TEST_F(Phase0, ARefusedModel) {
  // In the tier check: assumed Pro, no card.
  job({"gemini", "claude"}, {3});  // ChatGPT
  anthropic.push(peer::text("p"));
  anthropic.push(peer::text("YES"));
  anthropic.push(peer::error(429));
  start();
  finish();
  EXPECT_THAT(journal(), Not(Contains(::testing::StartsWith("card "))));
  EXPECT_THAT(log_lines(), Contains(::testing::StartsWith(
                               "[WARN] Phase 0: CUA unavailable during ChatGPT tier check — assuming Pro: ")));
  EXPECT_EQ(journal().back(), "phase_complete: Preflight passed — 1 platform(s) ready");
  close_browser();

  // In the sign-in check: the platform's card; Retry checks the same tab again, at once.
  control::_controls.reset();
  cloud::detail::clear_recent_events();
  anthropic.push(peer::text("p"));
  anthropic.push(peer::error(429));
  start();
  until("pipeline_paused: cua_unavailable");
  Record card = last_event("pipeline_error");
  EXPECT_EQ(card["data"]["alert_id"], "phase0_cua_unavailable_chatgpt");
  EXPECT_EQ(card["data"]["details"], core::_anthropic_key_card_copy("login_walk", "ChatGPT"));
  EXPECT_EQ(card["agent"], "chatgpt");
  clock.clear_sleeps();
  anthropic.push(peer::text("YES"));
  anthropic.push(peer::text("PRO"));
  control::_controls.request_retry_phase(Record(0));
  finish();
  EXPECT_EQ(spacing_waits(), 0u);
  EXPECT_THAT(journal(), Not(Contains(::testing::StartsWith("phase_start: Re-checking"))));
  EXPECT_TRUE(logged("chatgpt pro_ok: ChatGPT: Pro tier ✓"));
  EXPECT_EQ(open_pages().size(), 2u) << "one check tab, reused";
}

TEST_F(Phase0, ATabThatCannotOpenGetsTheSignInCard) {
  job({"gemini", "claude"}, {3});
  peers::Reply probe = peer::text("p");
  probe.on_answer = [this] { ::kill(ctx.browser->context->pid(), SIGKILL); };
  anthropic.push(probe);
  start();
  until("pipeline_paused: login_required");
  EXPECT_TRUE(logged("card phase0_login_required_chatgpt"));
  EXPECT_THAT(log_lines_so_far(), Contains(::testing::StartsWith("[WARN] Phase 0: login check failed for chatgpt: ")));
  control::_controls.request_stop();
  finish();
  EXPECT_TRUE(ctx.ended);
  // The run's end announces the stop, once; phase 0 only ends.
  EXPECT_THAT(journal(), Not(Contains(::testing::StartsWith("pipeline_stopped"))));
  EXPECT_THAT(log_lines(), Contains("[INFO] Phase 0: stop heard (stopped during login_required) — the run ends here"));
}

TEST_F(Phase0, AMissingKeyRaisesTheKeyCard) {
  testkit::ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
  core::_reset_resolved_key_cache();
  ctx.pipeline_config = Record::object();
  anthropic.push(peer::text("p"));
  start();
  until("pipeline_paused: login_required");
  Record card = last_event("login_required");
  const std::string missing = core::_anthropic_key_card_copy("missing");
  EXPECT_EQ(card["data"]["alert_id"], "phase0_env_check");
  EXPECT_EQ(card["data"]["envErrors"], Record::array({missing}));
  EXPECT_EQ(card["data"]["platforms"], Record::array());
  EXPECT_EQ(card["data"]["message"], missing);
  EXPECT_EQ(card["data"]["actions"][0]["command"], (Record{{"action", "retry_phase"}, {"phase", 0}}));
  EXPECT_EQ(card["data"]["actions"][1]["command"], (Record{{"action", "skip_init_verify"}}));
  control::_controls.request_retry_phase(Record(0));
  finish();
  EXPECT_FALSE(ctx.ended);
  EXPECT_THAT(journal(), IsSupersetOf({"pipeline_resumed: retry"}));
  EXPECT_EQ(journal().back(), "phase_complete: Preflight skipped — trusting existing sessions");
}

TEST_F(Phase0, TheRunsCleanUpAfterABrowserThatCannotClose) {
  testkit::ScopedEnv base("ANTHROPIC_BASE_URL", anthropic.url());
  set_run_stages({run_phase0});
  // The browser dies while the computer-use check waits for its answer; the run's final close
  // then fails.
  peers::Reply probe = peer::text("p");
  probe.on_answer = [] {
    auto b = std::dynamic_pointer_cast<browser::Browser>(control::_active_browser_ref.load());
    if (b && b->context) ::kill(b->context->pid(), SIGKILL);
  };
  anthropic.push(probe);
  RunParams p;
  p.topic = "clean up";
  p.run_id = "run-2";
  out_.emplace(home() / "stdout.log");
  testkit::run_on_loop(run_pipeline(std::move(p)), std::chrono::seconds(120));
  text_ = out_->text();
  out_.reset();
  set_run_stages({});
  auto complete = testkit::recent_events_of("phase_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["data"]["summary"], "Preflight skipped — trusting existing sessions");
  EXPECT_EQ(control::_active_browser_ref.load(), nullptr);
  EXPECT_FALSE(core::_tracks_dir().has_value());
  EXPECT_FALSE(control::_runtime.dispatcher_task);
}

}  // namespace
}  // namespace zv::run
