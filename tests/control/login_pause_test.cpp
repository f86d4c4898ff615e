// The work-tab sign-in pause on real Chromium, with every wait on a stepping clock: sign-in
// inside the tab, Retry with the wall up and after sign-in, Skip, Stop, the time-out, a load
// that fails while confirming, a closed tab, a Skip that lands during a confirmation, and a
// third-party sign-in page the pause must never navigate away from.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/cdp/harness.hpp"
#include "cards_fixture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/cli_reader.hpp"
#include "control/login_pause.hpp"
#include "core/capture.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/step_clock.hpp"

namespace zv::control {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using Duration = std::chrono::steady_clock::duration;

const std::string kWork = "https://chatgpt.com/work.html";
const std::string kLoginMsg =
    "ChatGPT is signed out. Sign in using the open browser window — the run resumes automatically "
    "once you're back in — or Skip ChatGPT.";
const std::string kRepauseMsg =
    "ChatGPT still shows its sign-in page. Finish signing in using the open browser, then Retry.";

class LoginPauseTest : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    test::begin_offline_cards();
    _controls.reset();
    server.set_state("chatgpt.com-work", Record{{"face", "login_button"}});
    open(kWork);
    clock = std::make_unique<testkit::StepClock>();
    clock->page = first_page();
    clock->on_sleep = [this](Duration d, Duration) -> std::optional<std::string> {
      if (d == Duration(5s)) ++polls;
      if (at) return at(d);
      return std::nullopt;
    };
  }
  void TearDown() override {
    clock.reset();
    test::end_cards();
    _controls.reset();
    testkit::BrowserTest::TearDown();
  }

  void open(const std::string& url) { run(first_page()->goto_(url, "domcontentloaded")); }
  // The signed-in app from now on, for the tab as it is and for every later load.
  std::optional<std::string> sign_in() {
    server.set_state("chatgpt.com-work", Record{{"face", "app"}});
    return "window.zvFace('app')";
  }
  std::string run_pause(cdp::PagePtr page = nullptr, const std::string& work_url = kWork) {
    if (!page) page = first_page();
    start_ = core::_recent_events.items().size();
    std::string result;
    out = captured([&] { result = run(_work_tab_login_pause(page, "chatgpt", 1, "ChatGPT", work_url)); });
    return result;
  }
  std::vector<Record> events() const {
    const std::vector<Record> all = testkit::recent_events();
    return {all.begin() + static_cast<long>(start_), all.end()};
  }
  std::vector<Record> events_of(const std::string& type) const {
    std::vector<Record> hits;
    for (auto& e : events())
      if (e["type"] == type) hits.push_back(e);
    return hits;
  }
  // Each event as its type, and its status or reason when it has one.
  std::vector<std::string> trail() const {
    std::vector<std::string> t;
    for (auto& e : events()) {
      std::string s = e["type"];
      const Record data = e.value("data", Record::object());
      if (data.contains("status")) s += ":" + data["status"].get<std::string>();
      if (data.contains("reason")) s += ":" + data["reason"].get<std::string>();
      t.push_back(s);
    }
    return t;
  }
  std::vector<std::string> lines_with(const std::string& part) const {
    return core::test::lines_with(out, part);
  }
  size_t work_loads() const {
    auto r = server.requests();
    return static_cast<size_t>(std::count(r.begin(), r.end(), "chatgpt.com /work.html"));
  }

  std::unique_ptr<testkit::StepClock> clock;
  std::function<std::optional<std::string>(Duration)> at;
  int polls = 0;
  std::string out;

 private:
  size_t start_ = 0;
};

const std::vector<std::string> kCard = {"agent_progress:needs_login", "login_required",
                                        "pipeline_paused:login_required"};

std::vector<std::string> card_then(std::vector<std::string> rest) {
  std::vector<std::string> t = kCard;
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

TEST_F(LoginPauseTest, SignInInsideTheTabResumesTheRun) {
  _controls.cookie_trust_broken.insert("chatgpt");
  _controls.login_pause_timeout_agents.insert("chatgpt");
  std::string reason, target;
  at = [&](Duration d) -> std::optional<std::string> {
    if (polls == 1 && d == Duration(5s)) {
      reason = _controls.pause_reason.get();
      target = _controls.pause_target_agent.get();
    }
    if (polls == 2 && d == Duration(5s)) return sign_in();
    return std::nullopt;
  };
  const size_t loads = work_loads();
  EXPECT_EQ(run_pause(), "ok");
  EXPECT_EQ(reason, "login_required");
  EXPECT_EQ(target, "chatgpt");
  // Poll 1 sees the wall; poll 2 sees it gone, settles, reloads the work page and settles there.
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{5, 5, 3, 4, 3}));
  EXPECT_EQ(work_loads(), loads + 1);
  EXPECT_EQ(trail(), card_then({"agent_progress:verified", "pipeline_resumed:login_cleared"}));
  EXPECT_TRUE(_controls.cookie_trust_broken.empty());
  EXPECT_TRUE(_controls.login_pause_timeout_agents.empty());
  EXPECT_FALSE(cloud::_pending_decision_active);
  EXPECT_FALSE(_controls.is_pause());
  EXPECT_EQ(lines_with("auto-detected").size(), 1u);
  EXPECT_EQ(lines_with("auto-detected")[0], "[INFO] [ChatGPT] sign-in auto-detected on the work tab ✓");

  // The card: the phase's, with the whole message as its title and no details.
  const Record card = events_of("login_required").at(0);
  EXPECT_EQ(card["phase"], 1);
  EXPECT_TRUE(!card.contains("agent") || card["agent"].is_null());
  const Record& d = card["data"];
  EXPECT_EQ(d["error"], kLoginMsg);
  EXPECT_EQ(d["details"], "");
  EXPECT_EQ(d["message"], kLoginMsg);
  EXPECT_EQ(d["alert_id"], "phase1_login_required_chatgpt");
  EXPECT_EQ(d["intent"], "login_required");
  EXPECT_EQ(d["recoverability"], "blocker");
  EXPECT_FALSE(d.contains("auto_skip_deadline"));
  EXPECT_EQ(d["platforms"].dump(), R"(["chatgpt"])");
  EXPECT_EQ(d["platformLabels"].dump(), R"(["ChatGPT"])");
  EXPECT_EQ(d["machineName"], _machine_name());
  EXPECT_FALSE(_machine_name().empty());
  EXPECT_EQ(d["attempt"], 1);
  EXPECT_EQ(d["actions"].dump(),
            R"([{"id":"retry","label":"Retry","style":"primary","command":{"action":"retry_phase","phase":1}},)"
            R"({"id":"skip","label":"Skip ChatGPT","style":"default","command":{"action":"skip_agent","agent":"chatgpt"}}])");
  const Record progress = events_of("agent_progress").at(0);
  EXPECT_EQ(progress["agent"], "chatgpt");
  EXPECT_EQ(progress["data"]["progress"], "ChatGPT: login required ✗ (work-page check)");
  EXPECT_EQ(events_of("agent_progress").at(1)["data"]["progress"],
            "ChatGPT: sign-in confirmed on the work page ✓");
  EXPECT_EQ(lines_with("[pending-decision] persisted"),
            (std::vector<std::string>{"[INFO] [pending-decision] persisted kind=login_required phase=1 "
                                      "agent=chatgpt alert_id=phase1_login_required_chatgpt"}));
}

TEST_F(LoginPauseTest, RetryWithTheWallUpRepausesInPlaceAndStopHoldsThePause) {
  at = [&](Duration d) -> std::optional<std::string> {
    if (d != Duration(5s)) return std::nullopt;
    if (polls == 1) _controls.request_retry_phase(Record(1));
    if (polls == 3) _controls.request_stop();
    return std::nullopt;
  };
  EXPECT_EQ(run_pause(), "stop");
  // The Retry reloads the work page (4 s) and finds the wall at once: no settle.
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{5, 4, 5, 5}));
  // The stop is the run's end's to announce, with the card's end.
  EXPECT_EQ(trail(), card_then({"pipeline_resumed:retry", "agent_progress:needs_login", "login_required",
                                "pipeline_paused:login_required"}));
  const auto cards = events_of("login_required");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1]["data"]["alert_id"], cards[0]["data"]["alert_id"]);
  EXPECT_EQ(cards[1]["data"]["decision_id"], cards[0]["data"]["decision_id"]);
  EXPECT_EQ(cards[1]["data"]["error"], kRepauseMsg);
  EXPECT_EQ(cards[1]["data"]["message"], kRepauseMsg);
  EXPECT_EQ(lines_with("[pending-decision] persisted").size(), 2u);
  EXPECT_EQ(lines_with("re-pausing"),
            (std::vector<std::string>{
                "[WARN] [ChatGPT] Retry tapped but the sign-in page is still showing — re-pausing"}));
  // Stop leaves the pause as it is, and the durable card to the run's end.
  EXPECT_TRUE(_controls.is_pause());
  EXPECT_TRUE(cloud::_pending_decision_active);
}

TEST_F(LoginPauseTest, RetryAfterSignInConfirmsWithoutASecondResume) {
  _controls.retry_init_verify = true;
  at = [&](Duration d) -> std::optional<std::string> {
    if (polls == 1 && d == Duration(5s)) {
      _controls.request_retry_phase(Record(1));
      return sign_in();
    }
    return std::nullopt;
  };
  EXPECT_EQ(run_pause(), "ok");
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{5, 4, 3}));
  EXPECT_EQ(trail(), card_then({"pipeline_resumed:retry", "agent_progress:verified"}));
  EXPECT_FALSE(_controls.consume_retry_phase(Record(1)));  // the request was taken
  EXPECT_FALSE(_controls.retry_init_verify);
  EXPECT_FALSE(cloud::_pending_decision_active);
  EXPECT_EQ(lines_with("after Retry"), (std::vector<std::string>{"[INFO] [ChatGPT] sign-in confirmed after Retry ✓"}));
}

// The card's Retry is heard whatever else holds the run: with the user's Pause sent at the first
// poll, the Retry at the second still confirms the sign-in and the agent goes on; the user's
// Pause stays for the run's next pause check.
TEST_F(LoginPauseTest, ARetryIsHeardWhileTheUsersPauseStands) {
  const struct {
    const char* what;
    bool user_pause;
  } cases[] = {{"no Pause", false}, {"the user's Pause at the first poll", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _controls.reset();
    server.set_state("chatgpt.com-work", Record{{"face", "login_button"}});
    open(kWork);
    clock->clear_sleeps();
    polls = 0;
    at = [&](Duration d) -> std::optional<std::string> {
      if (d != Duration(5s)) return std::nullopt;
      if (polls == 1 && c.user_pause) _controls.request_user_pause();
      if (polls == 2) {
        // The Retry's command row: its marker, then the end of the card's own pause.
        _controls.request_retry_phase(Record(1));
        _controls.end_card_pause();
        return sign_in();
      }
      return std::nullopt;
    };
    EXPECT_EQ(run_pause(), "ok");
    EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{5, 5, 4, 3}));
    EXPECT_EQ(trail(), card_then({"pipeline_resumed:retry", "agent_progress:verified"}));
    EXPECT_FALSE(_controls.skipped_agents.contains("chatgpt"));
    EXPECT_FALSE(cloud::_pending_decision_active);
    EXPECT_EQ(_controls.is_pause(), c.user_pause);
    EXPECT_EQ(_controls.user_paused(), c.user_pause);
  }
}

TEST_F(LoginPauseTest, AnswersWithinOnePollInterval) {
  struct Case {
    const char* what;
    bool skip, stop, retry;
    std::string result;
    std::string last_event;
    bool paused_after;
  };
  const std::vector<Case> cases = {
      {"skip", true, false, false, "skipped", "pipeline_resumed:agent_skipped", false},
      // The Skip itself released the pause; the stop returns before anything else, and leaves
      // its announcement and the card to the run's end.
      {"stop wins over skip", true, true, false, "stop", "pipeline_paused:login_required", false},
      {"skip wins over retry", true, false, true, "skipped", "pipeline_resumed:agent_skipped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _controls.reset();
    cloud::_pending_decision_active = false;  // a stop's card is left to the run's end
    polls = 0;
    at = [&](Duration d) -> std::optional<std::string> {
      if (polls == 2 && d == Duration(5s)) {
        if (c.retry) _controls.request_retry_phase(Record(1));
        if (c.skip) _controls.request_skip_agent("chatgpt");
        if (c.stop) _controls.request_stop();
      }
      return std::nullopt;
    };
    EXPECT_EQ(run_pause(), c.result);
    EXPECT_EQ(trail().back(), c.last_event);
    EXPECT_EQ(_controls.is_pause(), c.paused_after);
    EXPECT_TRUE(events_of("agent_skipped").empty());  // the user's Skip is told elsewhere
    EXPECT_EQ(cloud::_pending_decision_active, c.stop);
  }
}

TEST_F(LoginPauseTest, UnansweredPollsRunOutAndSkipTheAgent) {
  EXPECT_EQ(run_pause(), "skipped");
  EXPECT_EQ(polls, _WORK_TAB_LOGIN_MAX_LOOPS);
  EXPECT_EQ(clock->sleep_seconds(), std::vector<double>(120, 5.0));
  EXPECT_TRUE(_controls.skipped_agents.contains("chatgpt"));
  EXPECT_TRUE(_controls.login_pause_timeout_agents.count("chatgpt"));
  EXPECT_EQ(_controls.auto_skip_reasons.get("chatgpt"), "login_required_timeout");
  EXPECT_FALSE(_controls.is_pause());
  EXPECT_FALSE(cloud::_pending_decision_active);
  EXPECT_EQ(trail(), card_then({"agent_skipped:login_required_timeout", "pipeline_resumed:login_required_timeout"}));
  EXPECT_EQ(events_of("agent_skipped").at(0)["agent"], "chatgpt");
  EXPECT_EQ(lines_with("timed out"),
            (std::vector<std::string>{"[WARN] [ChatGPT] login_required timed out (600s) — skipping ChatGPT"}));
}

// At the terminal where no key can come (no terminal, or its input ended while the card waits),
// the pause takes at once the end it takes unanswered, as every card does there, and says so:
// the agent is skipped; no poll is waited out, and the run is not stopped.
TEST_F(LoginPauseTest, AtTheTerminalWithNoKeyToComeThePauseEndsUnansweredAtOnce) {
  struct Terminal {
    Terminal() { core::_cli_mode = true; }
    ~Terminal() {
      core::_cli_mode = false;
      _set_cli_keys_open(false);
    }
  };
  const struct {
    const char* what;
    bool keys_at_start;
    int polls;  // the polls waited before the end
  } cases[] = {{"no terminal", false, 0}, {"input ends at the third poll", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _controls.reset();
    cloud::_pending_decision_active = false;  // a stop's card is left to the run's end
    polls = 0;
    const Terminal at_the_terminal;
    _set_cli_keys_open(c.keys_at_start);
    at = [this](Duration) -> std::optional<std::string> {
      if (polls == 3) _set_cli_keys_open(false);
      return std::nullopt;
    };
    EXPECT_EQ(run_pause(), "skipped");
    EXPECT_EQ(polls, c.polls);
    EXPECT_TRUE(_controls.skipped_agents.contains("chatgpt"));
    EXPECT_FALSE(_controls.is_stop());
    EXPECT_FALSE(_controls.is_pause());
    EXPECT_FALSE(cloud::_pending_decision_active);
    EXPECT_EQ(trail(), card_then({"agent_skipped:login_required_timeout", "pipeline_resumed:login_required_timeout"}));
    EXPECT_EQ(lines_with("no answer can come"),
              (std::vector<std::string>{
                  "[WARN] [CARD] ChatGPT is signed out. Sign in using the open browser window — the run resumes "
                  "automatically once you're back in — or Skip ChatGPT. — no answer can come from here (standard "
                  "input is not a terminal or at its end): it ends as unanswered",
                  "[WARN] [ChatGPT] login_required: no answer can come — skipping ChatGPT"}));
    EXPECT_TRUE(lines_with("timed out").empty());
  }
}

TEST_F(LoginPauseTest, AFailedReloadProbesTheTabInPlace) {
  at = [&](Duration d) -> std::optional<std::string> {
    if (polls == 1 && d == Duration(5s)) {
      _controls.request_retry_phase(Record(1));
      return "window.zvFace('app')";  // signed in on the tab; the work address does not load
    }
    return std::nullopt;
  };
  EXPECT_EQ(run_pause(nullptr, "notaurl"), "ok");
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{5, 3}));
  const auto warn = lines_with("login-pause reload failed");
  ASSERT_EQ(warn.size(), 1u) << out;
  EXPECT_EQ(warn[0].rfind("[WARN] [ChatGPT] login-pause reload failed (", 0), 0u);
  EXPECT_NE(warn[0].find(") — probing in place"), std::string::npos);
  EXPECT_EQ(first_page()->url(), kWork);
}

TEST_F(LoginPauseTest, AClosedTabIsNeverConfirmed) {
  auto page = run(ctx->new_page());
  server.set_state("chatgpt.com-work", Record{{"face", "app"}});  // signed in, but the tab is gone
  run(page->goto_(kWork, "domcontentloaded"));
  run(page->close());
  at = [&](Duration d) -> std::optional<std::string> {
    if (d != Duration(5s)) return std::nullopt;
    if (polls == 2) _controls.request_retry_phase(Record(1));
    if (polls == 4) _controls.request_skip_agent("chatgpt");
    return std::nullopt;
  };
  EXPECT_EQ(run_pause(page), "skipped");
  EXPECT_EQ(lines_with("login-pause reload failed").size(), 1u) << out;
  EXPECT_EQ(events_of("login_required").size(), 2u);  // the Retry found nothing: card again
  EXPECT_TRUE(events_of("agent_progress").size() == 2u);  // two needs_login, no verified
  EXPECT_EQ(trail().back(), "pipeline_resumed:agent_skipped");
}

TEST_F(LoginPauseTest, ASkipDuringTheConfirmationWins) {
  _controls.cookie_trust_broken.insert("chatgpt");
  at = [&](Duration d) -> std::optional<std::string> {
    if (polls == 1 && d == Duration(5s)) return sign_in();
    if (d == Duration(4s)) _controls.request_skip_agent("chatgpt");
    return std::nullopt;
  };
  EXPECT_EQ(run_pause(), "skipped");
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{5, 3, 4, 3, 5}));
  EXPECT_EQ(trail(), card_then({"pipeline_resumed:agent_skipped"}));
  EXPECT_TRUE(_controls.cookie_trust_broken.count("chatgpt"));  // no trust without the sign-in
}

TEST_F(LoginPauseTest, AThirdPartySignInPageIsNeverLeft) {
  open("https://sso.test/signin.html");  // the user followed the sign-in to a provider's page
  at = [&](Duration d) -> std::optional<std::string> {
    if (polls == 6 && d == Duration(5s)) _controls.request_stop();
    return std::nullopt;
  };
  const size_t loads = work_loads();
  EXPECT_EQ(run_pause(), "stop");
  EXPECT_EQ(clock->sleep_seconds(), std::vector<double>(6, 5.0));
  EXPECT_EQ(work_loads(), loads);
  EXPECT_EQ(first_page()->url(), "https://sso.test/signin.html");
}

}  // namespace
}  // namespace zv::control
