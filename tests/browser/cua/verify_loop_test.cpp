// The verification loop: its schedule on simulated time with a scripted check, and the
// diagnosis and fix through the hotspot dispatch against the Anthropic peer on a page whose
// research waits for a Start press.
#include <gmock/gmock.h>

#include <algorithm>
#include <memory>

#include "browser/cua/agent_loop.hpp"
#include "browser/browser.hpp"
#include "browser/chatgpt/generation.hpp"
#include "browser/cua/verify_loop.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "tests/core/capture.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/testkit/sim_clock.hpp"

namespace zv::browser {
namespace {

using namespace std::chrono_literals;
using core::test::log_tails;
using testkit::run_on_loop;
namespace anthropic = peers::anthropic;

std::vector<Record> verified_events() {
  std::vector<Record> got;
  for (auto& e : core::_recent_events.items())
    if (e.value("type", std::string()) == "agent_verified") got.push_back(e);
  return got;
}

TEST(DiagnosisVerdict, Answers) {
  struct Case {
    const char* text;
    bool confirms;
  } cases[] = {
      {"stop button visible: yes", true},
      {"yes. there is a stop control", true},
      {"a spinner and loading dots, but nothing else", false},
      {"the animation is running: yes", true},
      {"a progress bar fills slowly", true},
      {"it is not still generating", false},
      {"the model is still generating its answer", true},
      {"no, nothing is still generating", false},
      {"no text at all. the page is idle and it is still generating", true},
      {"it needs click on start", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_diagnosis_confirms_generating(c.text), c.confirms) << c.text;
}

// A page check that answers from a script of results (false once the script runs out).
struct Script {
  std::vector<bool> answers;
  size_t calls = 0;
};
asio::awaitable<bool> scripted(std::shared_ptr<Script> s, cdp::PagePtr) {
  bool r = s->calls < s->answers.size() && s->answers[s->calls];
  ++s->calls;
  co_return r;
}

asio::awaitable<void> verify_into(VerifyFn fn, std::string label, VerifyOptions opts, bool* out) {
  *out = co_await wait_until_verified(std::move(fn), nullptr, std::move(label), std::move(opts));
}

class VerifySchedule : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
  }
  // Runs the loop with a check that passes at attempt `pass_at` (0: never).
  bool go(int pass_at, std::string label, VerifyOptions opts) {
    auto s = std::make_shared<Script>();
    for (int i = 1; i <= std::max(pass_at, 1); ++i) s->answers.push_back(i == pass_at);
    script = s;
    VerifyFn fn = [s](cdp::PagePtr p) { return scripted(s, p); };
    bool result = false;
    asio::io_context ctx;
    testkit::SimClock clock;
    out = core::test::captured([&] {
      auto task = core::Task::start(ctx.get_executor(), verify_into(fn, label, opts, &result));
      clock.run(ctx);
    });
    sleeps = clock.sleeps();
    return result;
  }
  std::shared_ptr<Script> script;
  std::string out;
  std::vector<std::chrono::steady_clock::duration> sleeps;
};

TEST_F(VerifySchedule, APassingFirstCheckWaitsForNothing) {
  EXPECT_TRUE(go(1, "ChatGPT", {.phase = 2}));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(log_tails(out), (std::vector<std::string>{"[INFO] [ChatGPT] \u2713 Verified \u2014 actively generating"}));
  auto events = verified_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], 2);
  EXPECT_EQ(events[0]["agent"], "chatgpt");
  EXPECT_EQ(events[0]["data"], (Record{{"verified", true},
                                       {"method", "dom"},
                                       {"message", "ChatGPT confirmed actively generating"},
                                       {"attempts", 1}}));
}

TEST_F(VerifySchedule, AttemptsWithoutComputerUse) {
  struct Case {
    const char* name;
    int max_retries;
    double interval;
    int pass_at;
    bool result;
    size_t checks, sleeps;
    std::vector<std::string> must_have;
  } cases[] = {
      {"no attempt at all", 0, 3, 0, false, 0, 0,
       {"[WARN] [Gemini] \u2717 Could not verify after 0 attempts (including CUA)"}},
      {"five plain attempts", 5, 3, 0, false, 5, 5,
       {"[INFO] [Gemini] Not yet generating... check 5/5",
        "[WARN] [Gemini] \u2717 Could not verify after 5 attempts (including CUA)"}},
      {"ten attempts, five seconds apart", 10, 5, 0, false, 10, 10,
       {"[INFO] [Gemini] Post-fix check 1/3", "[INFO] [Gemini] Post-fix check 3/3",
        "[WARN] [Gemini] \u2717 Could not verify after 10 attempts (including CUA)"}},
      {"a pass at attempt 9", 20, 3, 9, true, 9, 8,
       {"[INFO] [Gemini] Post-fix check 1/13", "[INFO] [Gemini] \u2713 Verified \u2014 actively generating"}},
  };
  for (const auto& c : cases) {
    cloud::detail::clear_recent_events();
    EXPECT_EQ(go(c.pass_at, "Gemini", {.max_retries = c.max_retries, .interval = c.interval}), c.result) << c.name;
    EXPECT_EQ(script->calls, c.checks) << c.name;
    ASSERT_EQ(sleeps.size(), c.sleeps) << c.name;
    for (auto d : sleeps) {
      EXPECT_EQ(d, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(c.interval)))
          << c.name;
    }
    auto lines = log_tails(out);
    for (const auto& l : c.must_have) EXPECT_THAT(lines, ::testing::Contains(l)) << c.name;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("CUA diagnosis") != std::string::npos; }), 0)
        << c.name;
    auto events = verified_events();
    ASSERT_EQ(events.size(), c.result ? 1u : 0u) << c.name;
    if (c.result) {
      EXPECT_EQ(events[0]["data"]["attempts"], c.pass_at) << c.name;
    }
  }
}

// The diagnosis and the fix against the peer, on a real page.
class VerifyWithComputerUse : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true, testkit::FixtureServer::url("chatgpt.com", "/blocked_start.html"));
    page = b->page;
    cua_client.emplace(client());
  }
  bool verify(int max_retries) {
    VerifyFn check = [](cdp::PagePtr p) { return chatgpt::verify_chatgpt_generating(p); };
    return run_on_loop(wait_until_verified(
        check, page, "Phase1",
        {.browser = b, .cua_client = &*cua_client, .max_retries = max_retries, .interval = 0.01, .phase = 1}));
  }
  int clicks() {
    return std::stoi(run_on_loop(page->evaluate("document.body.dataset.clicks")).get<std::string>());
  }

  std::optional<core::llm::AnthropicClient> cua_client;
  cdp::PagePtr page;
};

TEST_F(VerifyWithComputerUse, TheFixPressesStartAndAPostFixCheckPasses) {
  // The diagnosis answers in one turn; the fix presses Start, then reports.
  peer.push(anthropic::text("Stop button: no. Loading: no. It needs click on Start research."));
  peer.push(anthropic::computer(anthropic::left_click(200, 130), "Pressing Start"));
  peer.push(anthropic::text("Clicked Start research"));
  EXPECT_TRUE(verify(20));
  EXPECT_EQ(clicks(), 1);

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].model, outside::models::CUA_MODEL);
  EXPECT_THAT(reqs[0].body, ::testing::HasSubstr("Is there a Stop button visible?"));
  EXPECT_THAT(reqs[2].body, ::testing::HasSubstr("Fix whatever is blocking the research from starting."));

  auto l = lines();
  EXPECT_THAT(l, ::testing::Contains("[INFO] [Phase1] DOM checks failed 5x \u2014 scrolling to bottom, asking CUA to diagnose..."));
  EXPECT_THAT(l, ::testing::Contains("[INFO] [Phase1] CUA diagnosis: Stop button: no. Loading: no. It needs click on Start research."));
  EXPECT_THAT(l, ::testing::Contains("[INFO] [Phase1] CUA says button needs clicking"));
  EXPECT_THAT(l, ::testing::Contains("[INFO] [Phase1] CUA attempting to fix the issue..."));
  EXPECT_THAT(l, ::testing::Contains("[INFO] [Phase1] CUA fix attempt: Clicked Start research"));
  auto events = verified_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["agent"], "chatgpt");
  EXPECT_EQ(events[0]["phase"], 1);
  EXPECT_EQ(events[0]["data"]["attempts"], 8);
}

TEST_F(VerifyWithComputerUse, AConfirmingDiagnosisEndsTheLoopWithoutAnEvent) {
  peer.push(anthropic::text("Yes, there is a Stop button at the bottom."));
  EXPECT_TRUE(verify(20));
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(clicks(), 0);
  EXPECT_THAT(lines(), ::testing::Contains("[INFO] [Phase1] \u2713 CUA confirms generating"));
  EXPECT_TRUE(verified_events().empty());
}

TEST_F(VerifyWithComputerUse, SixAttemptsEndAfterAnUnconfirmedDiagnosis) {
  peer.push(anthropic::text("Nothing is happening on the page."));
  EXPECT_FALSE(verify(6));
  EXPECT_EQ(peer.request_count(), 1u);
  auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "[WARN] [Phase1] \u2717 Could not verify after 6 attempts (including CUA)");
}

}  // namespace
}  // namespace zv::browser
