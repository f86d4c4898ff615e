// The Pro-required cards without Firestore: per-phase buttons, copy and fallback copy, the
// bookkeeping on `_controls`, the source breadcrumb, and the withdrawal per agent and for all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards_fixture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/pro_alerts.hpp"
#include "core/capture.hpp"
#include "core/naming.hpp"
#include "core/text.hpp"
#include "core/state.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::log_tails;

class ProAlertsTest : public test::OfflineCardsTest {
 protected:
  void SetUp() override {
    test::OfflineCardsTest::SetUp();
    _controls.reset();
  }
  void TearDown() override {
    test::OfflineCardsTest::TearDown();
    _controls.reset();
  }
};

TEST_F(ProAlertsTest, ButtonsByPhase) {
  const std::string free_anyway =
      R"({"id":"continue_with_free","label":"Continue with Free","style":"default","command":{"action":"continue_anyway"}})";
  auto retry = [](int p) {
    return R"({"id":"retry","label":"Retry","style":"primary","command":{"action":"retry_phase","phase":)" +
           std::to_string(p) + "}}";
  };
  const std::string skip_agent =
      R"({"id":"skip","label":"Skip","style":"default","command":{"action":"skip_agent","agent":"chatgpt"}})";
  struct Case {
    int phase;
    std::string buttons;
  };
  const std::vector<Case> cases = {
      {0, "[" + free_anyway + "," + retry(0) +
              R"(,{"id":"skip","label":"Skip","style":"default","command":{"action":"skip_init_verify"}}])"},
      {1, "[" + free_anyway + "," + retry(1) + "," + skip_agent + "]"},
      {3, "[" + free_anyway + "," + retry(3) + "," + skip_agent + "]"},
      {2, R"([{"id":"continue_with_free","label":"Continue with Free","style":"default","command":{"action":"continue_free","agent":"chatgpt"}},)" +
              skip_agent + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const std::string out = captured([&] { _emit_pro_required_alert(c.phase, "ChatGPT", "test"); });
    const Record ev = ring().back();
    EXPECT_EQ(ev["data"]["actions"].dump(), c.buttons);
    EXPECT_EQ(ev["agent"], "ChatGPT");  // the event's agent unchanged
    EXPECT_EQ(ev["data"]["alert_id"], "phase" + std::to_string(c.phase) + "_pro_required_chatgpt");
    EXPECT_EQ(ev["data"]["recoverability"], "blocker");
    EXPECT_EQ(ev["data"]["intent"], "pro_required");
    const bool suppressed = out.find("[pro_required] retry_phase token suppressed at phase=2") !=
                            std::string::npos;
    EXPECT_EQ(suppressed, c.phase == 2);
  }
}

TEST_F(ProAlertsTest, CopyBookkeepingAndTheBreadcrumb) {
  struct Case {
    const char* agent;
    const char* title;
    const char* details;
  };
  const std::vector<Case> cases = {
      {"chatgpt", "ChatGPT isn't on a Pro account",
       "Research quality drops a lot on the free tier. Sign into ChatGPT with a Pro account in "
       "the open browser, then Retry — or continue on free."},
      {"Claude", "Claude isn't on a Pro account",
       "Research quality drops a lot on the free tier. Sign into Claude with a Pro account in the "
       "open browser, then Retry — or continue on free."},
      {"gemini", "Gemini isn't on an Advanced account",
       "Research quality drops a lot on the free tier. Sign into Gemini with an Advanced account "
       "in the open browser, then Retry — or continue on free."},
      {"notebooklm", "Notebooklm isn't on a Pro account",
       "Research quality drops a lot on the free tier. Sign into Notebooklm with a Pro account, "
       "then Retry — or continue on free."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string out = captured([&] { _emit_pro_required_alert(0, c.agent, "phase0/platform=x"); });
    const Record d = ring().back()["data"];
    EXPECT_EQ(d["error"], c.title);
    EXPECT_EQ(d["details"], c.details);
    EXPECT_EQ(d["source"], "phase0/platform=x");
    EXPECT_EQ(log_tails(out)[0],
              std::string("[INFO] Pro-tier alert emit: phase=0 agent=") + c.agent +
                  " source=phase0/platform=x");
    EXPECT_EQ(_controls.last_pro_agent.get(), core::to_lower_ascii(c.agent));
    EXPECT_TRUE(_controls.pro_alert_emitted.contains(std::make_pair(0, core::to_lower_ascii(c.agent))));
  }
  // A second card for the same pair adds nothing; an empty source is null on the event.
  const std::string out = captured([] { _emit_pro_required_alert(0, "chatgpt"); });
  EXPECT_NE(out.find("Pro-tier alert emit: phase=0 agent=chatgpt source=unspecified"), std::string::npos);
  EXPECT_TRUE(ring().back()["data"]["source"].is_null());
  EXPECT_EQ(_controls.pro_alert_emitted.size(), 4u);
  // The card's own mirror stands in for the generic copy.
  EXPECT_TRUE(cloud::_pending_decision_active);
  EXPECT_EQ(cloud::_pending_decision_agent, "chatgpt");
  EXPECT_FALSE(cloud::_pending_decision_did.has_value());  // the mirror carries no decision id
}

TEST_F(ProAlertsTest, Withdrawal) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> sent;
    std::optional<std::string> agent;
    std::vector<std::string> warned;  // alert ids, in order
    std::string line;                 // the INFO line's tail, empty for none
    std::set<std::pair<int, std::string>> left;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", {}, std::nullopt, {}, "", {}},
      {"an agent without a card", {{0, "chatgpt"}}, "claude", {}, "", {{0, "chatgpt"}}},
      {"capitals and blanks match", {{1, "chatgpt"}}, " ChatGPT ", {"phase1_pro_required_chatgpt"},
       "Pro-tier alerts cleared (triggered_at_phase=2, agent=chatgpt): phase1/chatgpt", {}},
      {"all", {{0, "chatgpt"}, {0, "gemini"}}, std::nullopt,
       {"phase0_pro_required_chatgpt", "phase0_pro_required_gemini"},
       "Pro-tier alerts cleared (triggered_at_phase=2): phase0/chatgpt, phase0/gemini", {}},
      {"one agent of two", {{0, "chatgpt"}, {0, "claude"}}, "chatgpt",
       {"phase0_pro_required_chatgpt"},
       "Pro-tier alerts cleared (triggered_at_phase=2, agent=chatgpt): phase0/chatgpt",
       {{0, "claude"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _controls.reset();
    for (const auto& [p, a] : c.sent) captured([&] { _emit_pro_required_alert(p, a); });
    cloud::detail::clear_recent_events();
    const std::string out = captured([&] { _clear_pro_required_alerts(2, c.agent); });
    const auto events = ring();
    std::vector<std::string> warned;
    for (const auto& e : events) warned.push_back(e["data"]["alert_id"]);
    EXPECT_EQ(warned, c.warned);
    EXPECT_EQ(out.empty() ? std::string() : log_tails(out)[0].substr(7), c.line);
    EXPECT_EQ(_controls.pro_alert_emitted.items(), c.left);
  }
  // One warning in full: its data, and the pair's own phase and agent on the event.
  _controls.reset();
  captured([] { _emit_pro_required_alert(1, "Gemini"); });
  cloud::detail::clear_recent_events();
  captured([] { _clear_pro_required_alerts(2); });
  const Record ev = ring().back();
  EXPECT_EQ(ev["type"], "pipeline_warning");
  EXPECT_EQ(ev["phase"], 1);
  EXPECT_EQ(ev["agent"], "gemini");
  EXPECT_EQ(ev["data"].dump(),
            R"({"warning":"Pro-tier acknowledgement — Free accepted","details":"Continuing on Free; )"
            R"(suppressing further Pro alerts this run.","actions":[],"dismissible":true,)"
            R"("alert_id":"phase1_pro_required_gemini","auto_clear_on_resume":true,)"
            R"("source":"clear/triggered_at_phase=2"})");
}

}  // namespace
}  // namespace zv::control
