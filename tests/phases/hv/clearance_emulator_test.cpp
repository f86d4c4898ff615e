// The verification pause against the Firestore emulator and real Chromium: the card's durable
// copy on the research document (written with each card, removed at the end), and Resume and
// Skip pressed as run-command documents that reach the pause through the run-command listener.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "tests/cdp/harness.hpp"
#include "control/cards_fixture.hpp"
#include "control/command_listener.hpp"
#include "control/controls.hpp"
#include "core/state.hpp"
#include "phases/hv/clearance.hpp"
#include "phases/hv/setup_table.hpp"
#include "testkit/emulators.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using testkit::unordered;

// Joins a real browser with the emulator-backed cards. The browser is set up first and torn down
// last, so the card side starts and ends while the browser fixture is in place.
class HvClearanceEmulatorTest : public testkit::BrowserTest, protected control::test::EmulatorCards {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    begin_emulator_cards(2);
  }
  void TearDown() override {
    clear_setup_entries();
    end_emulator_cards();
    testkit::BrowserTest::TearDown();
  }
  // Presses the button with `id` of the newest verification card, as the web app would.
  void press(const std::string& id) {
    Record card;
    // The loop runs on without a break, so the last matching event wins. After the pause has sent
    // its second card, that is the one whose buttons are pressed.
    for (auto& e : core::_recent_events.items())
      if (e["type"] == "human_verification_required") card = e;
    // The command is taken from the card itself, so the test also covers what the button carries.
    // Each press writes a new document with a generated id.
    for (auto& b : card["data"]["actions"])
      if (b["id"] == id) db_->collection(doc_path() + "/commands").document().set(b["command"]);
  }
};

TEST_F(HvClearanceEmulatorTest, DurableCardAndButtonsPressedAsRunCommands) {
  // Started before the pause, so that the commands written during it are picked up.
  control::_start_command_listener("u1", "r1", poster());
  auto b = std::make_shared<browser::Browser>(profile.path() / "unused", true);
  b->context = ctx;
  b->page = first_page();
  auto tab = run(ctx->new_page());
  // Set before the page is opened, so the tab shows the check from its first load.
  server.set_state("claude.ai-wall", Record{{"face", "turnstile"}});
  run(tab->goto_("https://claude.ai/wall.html", "load"));

  auto payload = [](const std::string& message) {
    Record p = Record::object();
    p["kind"] = "human_verification_required";
    p["phase"] = 2;
    p["agent"] = "claude";
    p["platformLabel"] = "Claude";
    p["reason"] = "Cloudflare";
    p["message"] = message;
    p["alert_id"] = "phase2_claude_hv";
    return p;
  };
  std::vector<Record> seen;  // pendingDecision as the store held it at each answer
  bool resume_reached = false, skip_reached = false;
  int polls = 0;
  testkit::StepClock clock;
  clock.page = tab;
  // Drives the test from inside the wait: the hook acts on the five-second sleeps and lets others
  // pass. The first such sleep presses Resume; the check is still up, so a second card follows,
  // and the next sleep presses Skip.
  clock.on_sleep = [&](Duration d, Duration) -> std::optional<std::string> {
    if (d != Duration(5s)) return std::nullopt;
    ++polls;
    if (polls == 1) {
      // Lets pending writes reach the store before the document is read; otherwise the card might
      // not be there yet.
      drain();
      seen.push_back(doc().value("pendingDecision", Record()));
      press("resume");
      // Runs the listener's posted work until the named control call is seen, so the pause finds
      // the command in place when the sleep ends.
      resume_reached = run_posts_until("request_resume");
    } else if (polls == 2) {
      drain();
      seen.push_back(doc().value("pendingDecision", Record()));
      press("skip");
      skip_reached = run_posts_until("request_skip_agent claude");
    }
    return std::nullopt;
  };
  const bool cleared = run(wait_for_verification_clearance(b, nullptr, tab, "claude", "Claude", 2, "Cloudflare"));
  EXPECT_TRUE(resume_reached);
  EXPECT_TRUE(skip_reached);
  // The wait ended by Skip and not by a solved check, so it reports false.
  EXPECT_FALSE(cleared);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(unordered(seen[0]),
            unordered(payload("Claude is showing a human-verification check (Cloudflare). Solve it in the open "
                              "browser window — the run resumes automatically once it's cleared — or Skip Claude.")));
  // The second card keeps the alert_id and the other fields; only the message changes to say that
  // the check is still there.
  EXPECT_EQ(unordered(seen[1]), unordered(payload("Claude still shows its human-verification check. Solve it in the "
                                                  "open browser window, then Resume.")));
  drain();
  EXPECT_FALSE(doc().contains("pendingDecision"));
  EXPECT_TRUE(control::_controls.skipped_agents.contains("claude"));
  EXPECT_FALSE(control::_controls.is_pause());
  // The mark for the blocked agent remains after the skip, although the pause and the card are
  // gone.
  EXPECT_EQ(control::_controls.hv_blocked.at("claude"), "Just a moment...");
}

}  // namespace
}  // namespace zv::phases
