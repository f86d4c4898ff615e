// The report-link card: the run waits, paused, for Retry, Skip or Stop on it, with the card,
// the pause and the durable copy on the research document in the Firestore emulator.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/capture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "core/device_config.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "phases/links/link_decision.hpp"
#include "tests/testkit/emulators.hpp"
#include "tests/testkit/records.hpp"
#include "tests/testkit/research_run.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using control::_controls;
using core::test::captured;
using core::test::log_tails;

using testkit::unordered;

// Parks the wait's answer in a slot the test can poll. The slot stays empty until the wait
// returns, so "no answer yet" and any returned string can be told apart. The strings are taken by
// value because the coroutine suspends and outlives the expression that started it.
asio::awaitable<void> decide(std::string agent, std::string reason, int phase,
                             std::shared_ptr<std::optional<std::string>> out) {
  out->emplace(co_await wait_for_agent_decision(std::move(agent), std::move(reason), phase));
}

// Runs the wait on a loop that moves only when the test thread drives it through run_until, so
// assertions between two drives see a suspended coroutine and a steady state.
class AgentLinkDecisionTest : public testkit::HomeTest, protected testkit::EmulatorResearch {
 protected:
  // The controls, the pending-decision flag and its agent live outside the fixture, so whatever an
  // earlier test left there has to be cleared on entry.
  void SetUp() override {
    core::_init_paths();
    testkit::pair_test_device();
    connect_emulator();
    cloud::detail::set_heal_state({});
    cloud::_pending_decision_active = false;
    cloud::_pending_decision_agent.reset();
    enter_run();
    core::init_tracks("run_link_card");
    // A Stop on the card ends the worker: here it is only recorded.
    control::set_server_exit_hook(
        [this](const std::string& source, const control::ServerExitOptions&) { exits.push_back(source); });
  }
  // The hook captures this fixture, so it is removed first. Draining comes before leaving the
  // emulator, while the writes still have somewhere to go.
  void TearDown() override {
    control::set_server_exit_hook(nullptr);
    drain();
    core::clear_tracks();
    leave_emulator();
    core::_device_id.reset();
    _controls.reset();
  }
  // Runs ready work on `ctx` until `pred` holds.
  bool run_until(const std::function<bool()>& pred) {
    // Bounds the wait by the steady clock, so a predicate that never holds gives a failed
    // assertion after about 15 seconds and not a hung test.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that runs out of work stays stopped, and later runs return at once without
      // running handlers. Restarting on each pass lets work posted since then execute.
      ctx.restart();
      // Runs at most one handler, or waits 10 ms, so the predicate is checked again after each
      // step.
      ctx.run_one_for(10ms);
    }
    // The predicate may turn true while other handlers are already queued; poll finishes the ready
    // ones without waiting for new work.
    ctx.restart();
    ctx.poll();
    return true;
  }
  // The run-command listener's poster, onto this test's loop.
  control::PostFn poster() {
    // Ignores the string argument and queues the function, so it runs during the next run_until
    // and not inside the caller.
    return [this](std::string, std::function<void()> fn) { asio::post(ctx, std::move(fn)); };
  }

  asio::io_context ctx;
  std::vector<std::string> exits;  // the server exits asked for, by source
};

TEST_F(AgentLinkDecisionTest, TheCardPausesTheRunUntilTheAnswer) {
  // The agent is the raw key given to the wait, display is the name expected in the card's text,
  // and target is the key expected on the pause. "Claude " keeps its capital and blank in the
  // first two and becomes "claude" only in the last.
  struct Case {
    const char* name;
    std::string agent;
    int phase;
    std::string answer;  // "retry" or "stop" from the card's buttons, "resume" a plain resume
    std::string want;
    std::string display;
    std::string target;
  } cases[] = {
      {"Retry on an agent key with a capital and a blank", "Claude ", 2, "retry", "retry",
       "Claude ", "claude"},
      {"a plain Resume counts as Skip", "notebooklm", 3, "resume", "skip", "NotebookLM",
       "notebooklm"},
      {"Stop while the card is up", "gemini", 2, "stop", "stop", "Gemini", "gemini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. Without these resets, the second case would count the first
    // one's events and exits as its own.
    _controls.reset();
    exits.clear();
    cloud::detail::clear_recent_events();
    put_research_doc();
    // An answer recorded before the card is raised does not answer it.
    _controls.set_agent_decision("retry", c.agent);
    const std::string reason = "share dialog never opened";
    // Built from the raw key: the second case gives "phase3_agent_link_notebooklm", and the first
    // keeps its trailing blank.
    const std::string alert_id = "phase" + std::to_string(c.phase) + "_agent_link_" + c.agent;

    // Shared with the coroutine, because a failed assertion can leave the lambda while the wait is
    // still suspended on the fixture's loop.
    auto result = std::make_shared<std::optional<std::string>>();
    std::string out = captured([&] {
      auto task = core::Task::start(ctx.get_executor(), decide(c.agent, reason, c.phase, result));
      ASSERT_TRUE(run_until([] { return _controls.is_pause(); }));
      ASSERT_FALSE(task.done()) << "no time-out: the wait holds until an answer";

      // The card, then the pause.
      const auto& events = core::_recent_events.items();
      ASSERT_EQ(events.size(), 2u);
      const Record& card = events[0];
      EXPECT_EQ(card["type"], "agent_link_failed");
      EXPECT_EQ(card["phase"], c.phase);
      EXPECT_EQ(card["agent"], c.agent);
      const Record& d = card["data"];
      EXPECT_EQ(d["reason"], reason);
      EXPECT_EQ(d["options"], Record::array({"retry", "skip"}));
      EXPECT_EQ(d["error"], "Couldn't get " + c.display + "'s report link");
      EXPECT_EQ(d["details"], c.display + " finished but we couldn't grab its result link.");
      EXPECT_EQ(d["alert_id"], alert_id);
      EXPECT_EQ(d["recoverability"], "recoverable");
      EXPECT_EQ(d["intent"], "agent_link_failed");
      EXPECT_FALSE(d.contains("auto_skip_deadline"));
      ASSERT_EQ(d["actions"].size(), 2u);
      EXPECT_EQ(d["actions"][0]["id"], "retry");
      EXPECT_EQ(d["actions"][0]["command"]["action"], "agent_decision");
      EXPECT_EQ(d["actions"][0]["command"]["decision"], "retry");
      EXPECT_EQ(d["actions"][1]["id"], "skip");
      EXPECT_EQ(events[1]["type"], "pipeline_paused");
      EXPECT_EQ(events[1]["phase"], c.phase);
      EXPECT_EQ(events[1]["data"], Record({{"reason", "agent_link_failed"}}));
      EXPECT_EQ(_controls.pause_reason.get(), "agent_link_failed");
      EXPECT_EQ(_controls.pause_target_agent.get(), c.target);
      // The early "retry" is gone by now, so the answer sent below is the one that ends the wait.
      EXPECT_FALSE(_controls.pending_agent_decision.has_value());

      // The durable copy the web app shows while the run waits.
      drain();
      EXPECT_EQ(unordered(doc()["pendingDecision"]),
                unordered(Record{{"kind", "agent_link_failed"},
                                 {"phase", c.phase},
                                 {"agent", c.agent},
                                 {"reason", reason},
                                 {"options", Record::array({"retry", "skip"})},
                                 {"alert_id", alert_id}}));

      if (c.answer == "resume") {
        asio::post(ctx, [] { _controls.request_resume(); });
      } else {
        // The row names the normalised key, so in the first case "claude" has to answer a card
        // raised for "Claude ".
        Record row{{"decision", c.answer}, {"agent", c.target}};
        EXPECT_TRUE(control::run_agent_phase_command("agent_decision", row, poster(), {}));
      }
      ASSERT_TRUE(run_until([&] { return task.done(); }));
    });
    // A failed ASSERT inside the lambda leaves only the lambda. This check then ends the test
    // before the empty slot is dereferenced, and prints the captured log.
    ASSERT_TRUE(result->has_value()) << out;
    EXPECT_EQ(**result, c.want);
    const auto& events = core::_recent_events.items();
    if (c.want == "stop") {
      EXPECT_EQ(events.size(), 2u) << "no resumed event after a stop";
    } else {
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(events[2]["type"], "pipeline_resumed");
      EXPECT_EQ(events[2]["agent"], c.agent);
      // The reason carries the outcome and not the command: a plain resume is reported as
      // "agent_decision:skip".
      EXPECT_EQ(events[2]["data"], Record({{"reason", "agent_decision:" + c.want}}));
      EXPECT_FALSE(_controls.is_pause());
      EXPECT_NE(out.find("[INFO] User decision: " + c.want + "\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("[INFO] Waiting for user decision (retry/skip) — reason: " + reason),
              std::string::npos)
        << out;
    // A stop leaves the recorded "stop" to the run's own end; any other answer is taken.
    if (c.want == "stop") {
      EXPECT_EQ(_controls.pending_agent_decision, "stop");
      EXPECT_EQ(exits, std::vector<std::string>{"agent-decision-stop"});
    } else {
      EXPECT_FALSE(_controls.pending_agent_decision.has_value()) << "taken by the wait";
      EXPECT_TRUE(exits.empty());
    }
    // The card is withdrawn from the document either way.
    drain();
    EXPECT_FALSE(doc().contains("pendingDecision")) << doc().dump();
  }
}

}  // namespace
}  // namespace zv::phases
