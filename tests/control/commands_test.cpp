// The agent and phase run commands: what each row accepts, the lines it logs and the calls
// it hands to the loop, in order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud/events.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/naming.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::log_tails;

struct Posted {
  std::vector<std::string> names;
  std::vector<std::function<void()>> calls;
  PostFn poster() {
    return [this](std::string what, std::function<void()> fn) {
      names.push_back(std::move(what));
      calls.push_back(std::move(fn));
    };
  }
  void run_all() {
    for (auto& c : calls) c();
  }
};

struct Row {
  const char* name;
  std::string action;
  Record data;
  std::vector<std::string> posts;
  std::string line;  // the one log line, level included when WARN
};

class AgentPhaseCommands : public testing::Test {
 protected:
  void SetUp() override {
    _controls.reset();
    _runtime.phase = 2;
    set_server_exit_hook([this](const std::string& source, const ServerExitOptions&) { exits.push_back(source); });
  }
  void TearDown() override {
    set_server_exit_hook(nullptr);
    _controls.reset();
    _runtime.phase = 0;
  }
  std::vector<std::string> exits;
};

TEST_F(AgentPhaseCommands, RowsPostTheirCallsInOrderAndLogOneLine) {
  const std::vector<Row> rows = {
      {"skip agent trimmed and lower-cased",
       "skip_agent",
       {{"agent", "  CLAUDE "}},
       {"request_skip_agent claude", "end_card_pause", "_clear_pending_decision claude",
        "_AGENT_ERROR_CARD_TS erase claude"},
       "Command received: SKIP_AGENT agent=claude"},
      {"skip agent youtube",
       "skip_agent",
       {{"agent", "youtube"}},
       {"request_skip_agent youtube", "end_card_pause", "_clear_pending_decision youtube",
        "_AGENT_ERROR_CARD_TS erase youtube"},
       "Command received: SKIP_AGENT agent=youtube"},
      {"skip agent unknown",
       "skip_agent",
       {{"agent", "Bard"}},
       {},
       "[WARN] Command received: SKIP_AGENT rejected — unknown agent 'bard'"},
      {"skip agent missing",
       "skip_agent",
       Record::object(),
       {},
       "[WARN] Command received: SKIP_AGENT rejected — unknown agent ''"},
      {"skip phase 3 cascades to 4",
       "skip_phase",
       {{"phase", 3}},
       {"request_skip_phase 3", "request_skip_phase 4", "end_card_pause"},
       "Command received: SKIP_PHASE phase=3 → cascading skip to P4 (no YouTube without podcast)"},
      {"skip phase 4",
       "skip_phase",
       {{"phase", 4}},
       {"request_skip_phase 4", "end_card_pause"},
       "Command received: SKIP_PHASE phase=4"},
      {"skip phase text",
       "skip_phase",
       {{"phase", " 2 "}},
       {"request_skip_phase 2", "end_card_pause"},
       "Command received: SKIP_PHASE phase=2"},
      {"skip phase fraction",
       "skip_phase",
       {{"phase", 2.9}},
       {"request_skip_phase 2", "end_card_pause"},
       "Command received: SKIP_PHASE phase=2"},
      {"skip phase fraction text",
       "skip_phase",
       {{"phase", "2.5"}},
       {},
       "[WARN] Command received: SKIP_PHASE rejected — no phase number"},
      {"skip phase null",
       "skip_phase",
       {{"phase", nullptr}},
       {},
       "[WARN] Command received: SKIP_PHASE rejected — no phase number"},
      {"continue anyway",
       "continue_anyway",
       Record::object(),
       {"set_continue_anyway", "end_card_pause"},
       "Command received: CONTINUE_ANYWAY — resuming past warning"},
      {"continue free without agent",
       "continue_free",
       Record::object(),
       {"request_pro_continue_free "},
       "Command received: CONTINUE_FREE agent=? (agent-scoped pro ack, no pause)"},
      {"continue free",
       "continue_free",
       {{"agent", " ChatGPT "}},
       {"request_pro_continue_free ChatGPT"},
       "Command received: CONTINUE_FREE agent=ChatGPT (agent-scoped pro ack, no pause)"},
      {"retry phase",
       "retry_phase",
       {{"phase", "-1"}},
       {"request_retry_phase -1", "end_card_pause"},
       "Command received: RETRY_PHASE phase=-1"},
      {"retry phase rejected",
       "retry_phase",
       {{"phase", "one"}},
       {},
       "[WARN] Command received: RETRY_PHASE rejected — no phase number"},
      {"retry agent defaults to hard",
       "retry_agent",
       {{"agent", " Gemini "}},
       {"request_retry_agent_hard Gemini", "end_card_pause", "pipeline_resumed gemini",
        "_clear_pending_decision gemini", "_AGENT_ERROR_CARD_TS erase gemini"},
       "Command received: RETRY_AGENT agent=Gemini mode=hard"},
      {"retry agent soft",
       "retry_agent",
       {{"agent", "claude"}, {"mode", " SOFT "}},
       {"request_retry_agent claude", "end_card_pause", "pipeline_resumed claude",
        "_clear_pending_decision claude", "_AGENT_ERROR_CARD_TS erase claude"},
       "Command received: RETRY_AGENT agent=claude mode=soft"},
      {"retry agent other word is soft",
       "retry_agent",
       {{"agent", "claude"}, {"mode", "later"}},
       {"request_retry_agent claude", "end_card_pause", "pipeline_resumed claude",
        "_clear_pending_decision claude", "_AGENT_ERROR_CARD_TS erase claude"},
       "Command received: RETRY_AGENT agent=claude mode=soft"},
      {"retry agent rejected",
       "retry_agent",
       {{"agent", "  "}},
       {},
       "[WARN] Command received: RETRY_AGENT rejected — no agent"},
      {"continue partial",
       "continue_partial_agent",
       {{"agent", " Claude "}},
       {"request_continue_partial Claude", "end_card_pause"},
       "Command received: CONTINUE_PARTIAL_AGENT agent=Claude"},
      {"poke rejected",
       "poke_agent",
       {{"agent", nullptr}},
       {},
       "[WARN] Command received: POKE_AGENT rejected — no agent"},
      {"wait longer",
       "wait_longer_agent",
       {{"agent", "gemini"}},
       {"request_wait_longer_agent gemini", "end_card_pause"},
       "Command received: WAIT_LONGER_AGENT agent=gemini"},
      {"decision in capitals",
       "agent_decision",
       {{"decision", "Retry"}, {"agent", " Gemini"}},
       {"set_agent_decision retry  Gemini", "end_card_pause"},
       "Command received: AGENT_DECISION agent= Gemini decision=retry"},
      {"decision with a blank",
       "agent_decision",
       {{"decision", " retry"}, {"agent", "gemini"}},
       {},
       "[WARN] Command received: AGENT_DECISION agent=gemini INVALID decision= retry"},
      {"decision outside the four",
       "agent_decision",
       {{"decision", "maybe"}},
       {},
       "[WARN] Command received: AGENT_DECISION agent= INVALID decision=maybe"},
      // Document fields with control characters are shown escaped: one call, one line.
      {"an agent that would forge a line",
       "agent_decision",
       {{"decision", "skip"}, {"agent", "gemini\n[ERROR] forged"}},
       {"set_agent_decision skip gemini\n[ERROR] forged", "end_card_pause"},
       "Command received: AGENT_DECISION agent='gemini\\n[ERROR] forged' decision=skip"},
      {"a decision with a terminal escape",
       "agent_decision",
       {{"decision", "\x1b[2Jretry"}, {"agent", "gemini"}},
       {},
       "[WARN] Command received: AGENT_DECISION agent=gemini INVALID decision='\\x1b[2jretry'"},
      {"a poked agent with a carriage return",
       "poke_agent",
       {{"agent", "claude\rx"}},
       {"request_poke_agent claude\rx", "end_card_pause"},
       "Command received: POKE_AGENT agent='claude\\rx'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Posted posted;
    std::string out = captured(
        [&] { EXPECT_TRUE(run_agent_phase_command(row.action, row.data, posted.poster(), {})); });
    EXPECT_EQ(posted.names, row.posts);
    auto lines = log_tails(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(lines[0], row.line.rfind("[WARN] ", 0) == 0 ? row.line : "[INFO] " + row.line);
  }
  EXPECT_FALSE(run_agent_phase_command("stop", Record::object(), Posted().poster(), {}));
}

TEST_F(AgentPhaseCommands, SoftRetryOfAnAgentWithAPendingSkipIsPromoted) {
  _controls.request_skip_agent("gemini");
  Posted posted;
  std::string out = captured([&] {
    run_agent_phase_command("retry_agent", {{"agent", "Gemini"}, {"mode", "soft"}}, posted.poster(),
                            {});
  });
  EXPECT_EQ(posted.names.front(), "request_retry_agent_hard Gemini");
  EXPECT_FALSE(_controls.skipped_agents.contains("gemini"));  // consumed on the spot
  EXPECT_NE(out.find("Command received: RETRY_AGENT agent=Gemini mode=hard (auto-promoted — "
                     "agent had pre-pending setup failure)"),
            std::string::npos);
  posted.run_all();
  EXPECT_TRUE(_controls.consume_retry_agent_hard("gemini"));
}

TEST_F(AgentPhaseCommands, RetryEventCarriesPhaseTwoForANegativePhase) {
  core::init_tracks("commands_test_run");
  for (auto [phase, expected] : std::vector<std::pair<int, int>>{{-1, 2}, {0, 0}, {3, 3}}) {
    _runtime.phase = phase;
    Posted posted;
    captured([&] {
      run_agent_phase_command("retry_agent", {{"agent", "Claude"}}, posted.poster(), {});
    });
    _AGENT_ERROR_CARD_TS["claude"] = std::chrono::steady_clock::now();
    captured([&] { posted.run_all(); });
    EXPECT_FALSE(_AGENT_ERROR_CARD_TS.count("claude"));
    auto events = cloud::_recent_events_window(3600);
    ASSERT_FALSE(events.empty());
    const Record& ev = events.back();
    EXPECT_EQ(ev["type"], "pipeline_resumed");
    EXPECT_EQ(ev["phase"], expected) << phase;
    EXPECT_EQ(ev["agent"], "claude");
    EXPECT_EQ(ev["data"]["reason"], "agent_retry");
  }
  core::clear_tracks();
}

TEST_F(AgentPhaseCommands, StopDecisionMarksBeforeTheExitAndResumesAfterTheStop) {
  std::vector<std::string> order;
  Posted posted;
  set_server_exit_hook([&](const std::string& source, const ServerExitOptions&) { order.push_back("exit " + source); });
  captured([&] {
    run_agent_phase_command("agent_decision", {{"decision", "STOP"}, {"agent", "claude"}},
                            posted.poster(), [&] { order.push_back("mark"); });
  });
  EXPECT_EQ(order, (std::vector<std::string>{"mark", "exit agent-decision-stop"}));
  EXPECT_EQ(posted.names, (std::vector<std::string>{"set_agent_decision stop claude",
                                                    "request_stop", "end_card_pause"}));
  posted.run_all();
  EXPECT_TRUE(_controls.is_stop());
  EXPECT_EQ(_controls.pop_agent_decision(), "stop");
}

// A field that is not text, or a retry of an agent that nothing retries (its marker would stand
// untaken and cut every dwell of the poll short), refuses the command before anything is posted.
TEST_F(AgentPhaseCommands, ABadFieldOrAnUnknownRetriedAgentRefusesTheCommand) {
  struct Case {
    const char* action;
    Record data;
    const char* reason;
  } cases[] = {
      {"poke_agent", {{"agent", 5}}, "field 'agent' is not text"},
      {"retry_agent", {{"agent", " NotebookLM "}}, "unknown agent 'notebooklm'"},
      {"retry_agent", {{"agent", "claude\rx"}, {"mode", "soft"}}, "unknown agent 'claude\\rx'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Posted posted;
    std::string reason;
    try {
      run_agent_phase_command(c.action, c.data, posted.poster(), {});
    } catch (const CommandRefused& e) {
      reason = e.what();
    }
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(posted.names.empty());
  }
}

}  // namespace
}  // namespace zv::control
