// The work-tab sign-in pause against the Firestore emulator and real Chromium: the card's
// durable copy on the research document (written with each card, rewritten by the re-pause,
// removed at the end), and Retry and Skip pressed as run-command documents that reach the
// pause through the run-command listener.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/cdp/harness.hpp"
#include "cards_fixture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "core/state.hpp"
#include "control/command_listener.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/login_pause.hpp"
#include "control/runtime.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/emulators.hpp"

namespace zv::control {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using testkit::unordered;

// Runs the pause in a real tab while the cards and commands go through the emulator's store. The
// test's sleep hook stands in for the user: at a poll it reads the stored card, writes a button's
// command document, and waits for the listener to handle it before the pause goes on.
class LoginPauseEmulatorTest : public testkit::BrowserTest, protected test::EmulatorCards {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    begin_emulator_cards(1);
  }
  // Undoes SetUp in reverse, so the card state ends while the browser fixture is still up.
  void TearDown() override {
    end_emulator_cards();
    testkit::BrowserTest::TearDown();
  }
  // Presses the button with `id` of the newest login card, as the web app would.
  void press(const std::string& id) {
    Record card;
    // The loop keeps overwriting the match, so the last login card wins; after a re-pause the
    // buttons come from the second card.
    for (auto& e : core::_recent_events.items())
      if (e["type"] == "login_required") card = e;
    for (auto& b : card["data"]["actions"])
      if (b["id"] == id) db_->collection(doc_path() + "/commands").document().set(b["command"]);
  }
};

TEST_F(LoginPauseEmulatorTest, DurableCardAndButtonsPressedAsRunCommands) {
  _start_command_listener("u1", "r1", poster());
  server.set_state("chatgpt.com-work", Record{{"face", "login_button"}});
  run(first_page()->goto_("https://chatgpt.com/work.html", "domcontentloaded"));

  // Both cards must match in every field but the message, so the re-pause keeps the same attempt
  // and alert_id.
  auto payload = [](const std::string& message) {
    Record p = Record::object();
    p["kind"] = "login_required";
    p["phase"] = 1;
    p["agent"] = "chatgpt";
    p["platforms"] = Record::array({"chatgpt"});
    p["platformLabels"] = Record::array({"ChatGPT"});
    p["machineName"] = _machine_name();
    p["attempt"] = 1;
    p["message"] = message;
    p["alert_id"] = "phase1_login_required_chatgpt";
    return p;
  };
  std::vector<Record> seen;  // pendingDecision as the store held it at each answer
  bool retry_reached = false, skip_reached = false;
  int polls = 0;
  testkit::StepClock clock;
  clock.page = first_page();
  clock.on_sleep = [&](Duration d, Duration) -> std::optional<std::string> {
    // Only the 5 s sleeps are polls. Retry also causes a 4 s wait after its reload, so the sleeps
    // run 5 (Retry), 4 (ignored), 5 (Skip); counting them all would press Skip too early.
    if (d != Duration(5s)) return std::nullopt;
    ++polls;
    if (polls == 1) {
      // Queued card writes must land before the document is read.
      drain();
      seen.push_back(doc().value("pendingDecision", Record()));
      press("retry");
      // Waiting inside the hook means the request is already set when this sleep ends and the
      // pause looks for an answer. The served page still shows the login button, so this Retry
      // leads to a second card.
      retry_reached = run_posts_until("request_retry_phase 1");
    } else if (polls == 2) {
      drain();
      seen.push_back(doc().value("pendingDecision", Record()));
      press("skip");
      skip_reached = run_posts_until("request_skip_agent chatgpt");
    }
    return std::nullopt;
  };
  const std::string result =
      run(_work_tab_login_pause(first_page(), "chatgpt", 1, "ChatGPT", "https://chatgpt.com/work.html"));
  EXPECT_TRUE(retry_reached);
  EXPECT_TRUE(skip_reached);
  EXPECT_EQ(result, "skipped");
  // Stops here on a wrong count, since the checks below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(unordered(seen[0]),
            unordered(payload("ChatGPT is signed out. Sign in using the open browser window — the run "
                              "resumes automatically once you're back in — or Skip ChatGPT.")));
  EXPECT_EQ(unordered(seen[1]),
            unordered(payload("ChatGPT still shows its sign-in page. Finish signing in using the open "
                              "browser, then Retry.")));
  // The card's removal is a queued write too, so it is flushed before the field is checked.
  drain();
  EXPECT_FALSE(doc().contains("pendingDecision"));
  EXPECT_TRUE(_controls.skipped_agents.contains("chatgpt"));
  EXPECT_FALSE(_controls.is_pause());
}

}  // namespace
}  // namespace zv::control
