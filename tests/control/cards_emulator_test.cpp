// Decision cards on the Firestore emulator: the generic pendingDecision copy of a phase card,
// the Pro card's own mirror, the "errored" agent and phase statuses, and the round trip of a
// pressed button: the card's command, written as a run-command document, reaches `_controls`
// through the run-command listener.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cards_fixture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/command_listener.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/pro_alerts.hpp"
#include "control/runtime.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "testkit/emulators.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

using namespace std::chrono_literals;

using testkit::unordered;

class CardsEmulatorTest : public testkit::HomeTest, protected test::EmulatorCards {
 protected:
  void SetUp() override { begin_emulator_cards(2); }
  void TearDown() override { end_emulator_cards(); }
  void press(const Record& button) {
    db_->collection(doc_path() + "/commands").document().set(button["command"]);
  }
};

TEST_F(CardsEmulatorTest, CardsStatusesAndTheirDurableCopies) {
  fail_phase(2, {.title = "Phase 2 failed", .details = "No agent finished."});
  drain();
  Record d = doc();
  const Record events_data = events().back()["data"];
  const std::string did = events_data["decision_id"];
  EXPECT_EQ(unordered(d["pendingDecision"]),
            unordered(Record{{"kind", "pipeline_error"},
                             {"phase", 2},
                             {"agent", nullptr},
                             {"title", "Phase 2 failed"},
                             {"details", "No agent finished."},
                             {"actions", events_data["actions"]},
                             {"dismissible", true},
                             {"alert_id", "phase2_error"},
                             {"recoverability", "recoverable"},
                             {"auto_skip_deadline", nullptr},
                             {"decision_id", did}}));
  ASSERT_TRUE(d["phases"].is_array());
  EXPECT_EQ(d["phases"][0]["phase"], 2);
  EXPECT_EQ(d["phases"][0]["status"], "errored");

  fail_agent("gemini", "Gemini stalled");
  drain();
  d = doc();
  EXPECT_EQ(d["agents"]["gemini"]["status"], "errored");
  EXPECT_EQ(d["pendingDecision"]["alert_id"], "phase2_agent_gemini_error");

  // A demoted card: quiet, no errored tile for phase 3, and no durable copy.
  fail_phase(3, {.title = "Not yet"});
  drain();
  d = doc();
  EXPECT_EQ(d["phases"].size(), 1u);
  EXPECT_EQ(d["pendingDecision"]["alert_id"], "phase2_agent_gemini_error");
  EXPECT_EQ(events().back()["data"]["quiet"], true);

  // The Pro card's own mirror replaces the generic copy.
  _emit_pro_required_alert(0, "ChatGPT", "phase0/platform=chatgpt");
  drain();
  d = doc();
  const Record pro = events().back()["data"];
  EXPECT_EQ(unordered(d["pendingDecision"]),
            unordered(Record{{"kind", "pro_required"},
                             {"phase", 0},
                             {"agent", "chatgpt"},
                             {"title", "ChatGPT isn't on a Pro account"},
                             {"details", pro["details"]},
                             {"actions", pro["actions"]},
                             {"alert_id", "phase0_pro_required_chatgpt"}}));
  EXPECT_EQ(pro["source"], "phase0/platform=chatgpt");
}

TEST_F(CardsEmulatorTest, PressedButtonsReachRunControlThroughTheListener) {
  _start_command_listener("u1", "r1", poster());
  fail_phase(2, {.title = "Phase 2 failed"});
  _emit_pro_required_alert(2, "ChatGPT");
  drain();
  // The buttons as the web app reads them back from the store.
  const auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  const Record phase_buttons = evs[0]["data"]["actions"];
  const Record pro_buttons = doc()["pendingDecision"]["actions"];
  ASSERT_EQ(phase_buttons.size(), 2u);
  ASSERT_EQ(pro_buttons.size(), 2u);
  EXPECT_EQ(pro_buttons[0]["label"], "Continue with Free");

  press(phase_buttons[0]);  // Retry
  ASSERT_TRUE(run_posts_until("request_retry_phase 2"));
  EXPECT_TRUE(_controls.consume_retry_phase(Record(2)));
  press(phase_buttons[1]);  // Skip
  ASSERT_TRUE(run_posts_until("request_skip_phase 2"));
  EXPECT_TRUE(_controls.consume_phase_skip(Record(2)));
  press(pro_buttons[0]);  // Continue with Free, scoped to the agent
  ASSERT_TRUE(run_posts_until("request_pro_continue_free chatgpt"));
  EXPECT_TRUE(_controls.consume_pro_continue_free("chatgpt"));
  EXPECT_FALSE(_controls.is_pause());
}

}  // namespace
}  // namespace zv::control
