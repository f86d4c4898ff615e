// The chat-mode park, the model-drift notice and the browser-recovery banner: the records
// they leave, the exact fields of their events and their log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cards_fixture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/login_marker.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::lines_with;
using core::test::log_tails;

double now_sec() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class NoticesTest : public test::OfflineCardsTest {
 protected:
  void SetUp() override {
    test::OfflineCardsTest::SetUp();
    _controls.reset();
    _runtime.agent_modes = Record::object();
  }
  void TearDown() override {
    test::OfflineCardsTest::TearDown();
    _controls.reset();
    _runtime.agent_modes = Record::object();
  }
};

TEST_F(NoticesTest, ChatModeParkWindows) {
  struct Case {
    std::optional<std::string> env;
    double window;
    std::string window_text;
    bool warned;  // the setting was unusable and the default was taken
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1800.0, "1800.0", false},
      {"60", 60.0, "60.0", false},
      {"0.5", 0.5, "0.5", false},
      {"0", 0.0, "0.0", false},
      {"-30", -30.0, "-30.0", false},
      {"thirty", 1800.0, "1800.0", true},
      {"", 1800.0, "1800.0", true},
      {"inf", 1800.0, "1800.0", true},
      {"nan", 1800.0, "1800.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    _disarm_registry("__all__");
    testkit::ScopedEnv env("VX_CHATMODE_SEC", c.env);
    const double before = now_sec();
    const std::string out = captured([] { _park_chat_mode_decision("gemini", "Gemini", "setup failed"); });
    const double after = now_sec();

    EXPECT_EQ(_runtime.agent_modes["gemini"].dump(),
              R"({"requested":"research","actual":"chat","user_acknowledged_chat":false})");
    const Record pending = _controls.chat_mode_pending.at("gemini");
    EXPECT_EQ(pending["timeout"].get<double>(), c.window);
    EXPECT_GE(pending["since"].get<double>(), before);
    EXPECT_LE(pending["since"].get<double>(), after);

    const Record ev = ring().back();
    EXPECT_EQ(ev["type"], "pipeline_error");
    EXPECT_EQ(ev["phase"], 2);
    EXPECT_EQ(ev["agent"], "gemini");
    const Record& d = ev["data"];
    EXPECT_EQ(d["error"], "Gemini couldn't turn on Deep Research");
    EXPECT_EQ(d["details"],
              "Gemini would answer as a normal chat instead of a full research report. Continue "
              "with the shorter answer, skip Gemini, or stop.");
    EXPECT_EQ(d["alert_id"], "phase2_gemini_chat_mode");
    EXPECT_EQ(d["intent"], "chat_mode");
    EXPECT_EQ(d["recoverability"], "recoverable");
    EXPECT_EQ(d["source"], "phase2/gemini_setup_research_unavailable");
    EXPECT_TRUE(d["dismissible"].get<bool>());
    const auto deadline = d["auto_skip_deadline"].get<std::int64_t>();
    EXPECT_GE(deadline, static_cast<std::int64_t>((before + c.window) * 1000) - 1);
    EXPECT_LE(deadline, static_cast<std::int64_t>((after + c.window) * 1000));
    std::vector<std::string> labels;
    for (auto& b : d["actions"]) labels.push_back(b["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Continue in chat mode", "Skip Gemini", "Stop"}));
    // Live, but not armed for the poller's firer: the pending entry fires it.
    const std::string did = d["decision_id"];
    EXPECT_TRUE(_active_decisions.count(did));
    EXPECT_FALSE(_pending_decisions.contains(did));

    auto warns = lines_with(out, "[WARN]");
    ASSERT_EQ(warns.size(), c.warned ? 2u : 1u) << out;
    EXPECT_EQ(warns.back(),
              "[WARN] [Gemini] chat_mode NON-BLOCKING (setup failed) — submitting brief in chat "
              "mode + parking keep/skip (no pipeline pause); window=" +
                  c.window_text + "s deadline_ms=" + std::to_string(deadline));
    if (c.warned) {
      EXPECT_NE(warns.front().find("VX_CHATMODE_SEC"), std::string::npos);
    }
  }
}

TEST_F(NoticesTest, SecondParkReplacesBothRecordsAndRetiresTheFirstCard) {
  captured([] { _park_chat_mode_decision("claude", "Claude", "first"); });
  const std::string first = ring().back()["data"]["decision_id"];
  _runtime.agent_modes["claude"]["user_acknowledged_chat"] = true;
  captured([] { _park_chat_mode_decision("claude", "Claude", "re-submit (attempt 2)"); });
  const Record ev = ring().back();
  EXPECT_EQ(ev["data"]["alert_id"], "phase2_claude_chat_mode");
  EXPECT_NE(ev["data"]["decision_id"], first);
  EXPECT_FALSE(_active_decisions.count(first));
  EXPECT_FALSE(_runtime.agent_modes["claude"]["user_acknowledged_chat"].get<bool>());
  EXPECT_EQ(_controls.chat_mode_pending.size(), 1u);
}

TEST_F(NoticesTest, ModelDriftNotice) {
  struct Case {
    std::string key, message, details, shown;
  };
  const std::vector<Case> cases = {
      {"claude", "", "", "Claude: model auto-update notice"},
      {"chatgpt", "", "", "ChatGPT: model auto-update notice"},
      {"gemini", "", "", "Gemini: model auto-update notice"},
      {"notebooklm", "", "", "Notebooklm: model auto-update notice"},
      {"gemini", "Gemini stepped back to 2.5 Pro", "3 Pro did not verify", "Gemini stepped back to 2.5 Pro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "/" + c.message);
    _emit_model_drift_alert(c.key, c.message, c.details);
    const Record ev = ring().back();
    EXPECT_EQ(ev["type"], "pipeline_warning");
    EXPECT_EQ(ev["phase"], 2);
    EXPECT_EQ(ev["agent"], c.key);
    Record want = {{"message", c.shown},  {"details", c.details},   {"actions", Record::array()},
                   {"alertType", "warn"}, {"dismissible", true},
                   {"alert_id", "phase2_" + c.key + "_model_refresh"}};
    EXPECT_EQ(ev["data"].dump(), want.dump());
  }
}

TEST_F(NoticesTest, BrowserRecoveryBanner) {
  struct Case {
    int phase;
    std::optional<std::string> agent;
    std::string alert_id, message;
    bool has_agent;
  };
  const std::vector<Case> cases = {
      {2, "chatgpt", "phase2_browser_recovery_chatgpt", "Chatgpt tab crashed — auto-retrying from checkpoint…", true},
      {1, std::nullopt, "phase1_browser_recovery", "Browser tab crashed — auto-retrying from checkpoint…", false},
      {3, "", "phase3_browser_recovery", "Browser tab crashed — auto-retrying from checkpoint…", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert_id);
    emit_browser_recovery_status(c.phase, c.agent);
    const Record ev = ring().back();
    EXPECT_EQ(ev["type"], "pipeline_warning");
    EXPECT_EQ(ev["phase"], c.phase);
    EXPECT_EQ(ev.contains("agent") && !ev["agent"].is_null(), c.has_agent);
    Record want = {{"message", c.message},
                   {"details", "The pipeline will rebuild the browser session and resume."},
                   {"actions", Record::array()},
                   {"alertType", "warn"},
                   {"dismissible", true},
                   {"alert_id", c.alert_id},
                   {"auto_clear_on_resume", true}};
    EXPECT_EQ(ev["data"].dump(), want.dump());
  }
}

TEST_F(NoticesTest, NoBannerWhileALoginCommandHoldsTheBrowser) {
  core::_write_login_marker();
  const size_t before = ring().size();
  const std::string out = captured([] { emit_browser_recovery_status(2, std::string("gemini")); });
  core::_clear_login_marker();
  EXPECT_EQ(ring().size(), before);
  EXPECT_EQ(lines_with(out, "[INFO]"),
            (std::vector<std::string>{
                "[INFO] Browser death coincides with an active --login — suppressing the crash "
                "banner (login-interrupt card follows)"}));
}

}  // namespace
}  // namespace zv::control
