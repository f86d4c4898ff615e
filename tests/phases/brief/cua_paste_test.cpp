// The computer-use paste on the ChatGPT composer fixture in the worker's own headless browser,
// with the loopback Anthropic peer as the model that clicks the composer.
#include <gmock/gmock.h>

#include "browser/hooks.hpp"
#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/brief/cua_paste.hpp"
#include "phases/brief/paste.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

// Each test starts on an open composer page, with phase 2 set, empty tracks and event log, and a
// known text on the clipboard. The queued peer replies then steer the fallback, and the tests read
// its result from the log lines, the recorded events and the page.
class CuaPaste : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    // The hook table is shared by the whole process, so it is filled before the session opens and
    // emptied again in TearDown.
    browser::set_browser_hooks({.grant_clipboard_permission = &_grant_clipboard_permission});
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_runtime.phase = 2;
    // The first test expects "attempt" to be 1, so escalations counted by an earlier test must not
    // carry over.
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true, FixtureServer::url("chatgpt.com", "/composer.html"));
    page = b->page;
    // A text of the user's own on the clipboard, to show what the fallback leaves alone.
    core::ClipboardLock held = run(core::acquire_clipboard_lock());
    // The write takes the held lock as an argument. The lock is a local of SetUp, so it goes out
    // of scope before a test body starts and the fallback needs the clipboard.
    run(_write_page_clipboard(held, page, "the user's own clipboard"));
  }
  void TearDown() override {
    close_session();
    core::clear_tracks();
    browser::set_browser_hooks({});
  }
  // An event without a "type" reads as an empty string here and is skipped instead of throwing.
  std::vector<Record> transitions() const {
    std::vector<Record> out;
    for (auto& e : core::_recent_events.items())
      if (e.value("type", std::string()) == "tier_transition") out.push_back(e);
    return out;
  }
  std::vector<int> pastes() { return run(page->evaluate("window.__pastes")).get<std::vector<int>>(); }
  std::string clipboard() { return run(page->evaluate("() => navigator.clipboard.readText()")).get<std::string>(); }

  cdp::PagePtr page;
  // The first line is 24 characters with its line break, and 500 more follow: the 524 of the
  // expected log line.
  const std::string brief = "Research brief on tides\n" + std::string(500, 'b');
};

TEST_F(CuaPaste, TheModelFocusesTheComposerAndTheProgramPastesAndVerifies) {
  // Two replies are queued: the first asks for a click, and the second is plain text with no
  // further action, which ends the model's part.
  peer.push(anthropic::computer(anthropic::left_click(100, 40), "Clicking the input"));
  peer.push(anthropic::text("The cursor is in the input."));
  auto c = client();
  const std::size_t from = lines().size();
  EXPECT_TRUE(run(cua_paste_fallback(page, b, &c, brief, "ChatGPT", "ChatGPT")));
  // The page records one length for each paste. A single entry of 524 shows that the brief went in
  // whole and once.
  EXPECT_EQ(pastes(), std::vector<int>{static_cast<int>(brief.size())});
  auto l = lines_since(from);
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] DOM paste exhausted — handing off to CUA"));
  EXPECT_EQ(l.back(), "[INFO] [ChatGPT] Brief pasted ✓ (cua-assisted, 524/524 chars, 100%)");
  auto t = transitions();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["agent"], "chatgpt");  // lower-cased
  EXPECT_EQ(t[0]["phase"], 2);
  // Comparing the dumps checks the whole record, so an extra or missing field fails as well as a
  // wrong value.
  EXPECT_EQ(t[0]["data"].dump(), Record({{"op", "brief_paste"},
                                         {"from_tier", "dom"},
                                         {"to_tier", "cua"},
                                         {"reason", "dom_paste_unverified"},
                                         {"attempt", 1}})
                                     .dump());
  // The mission names the platform as given and asks for a click only.
  auto req = peer.requests().front().json;
  EXPECT_THAT(req["system"].dump(), ::testing::HasSubstr("do NOT type or paste anything"));
  EXPECT_THAT(req["messages"][0].dump(),
              ::testing::HasSubstr("Click on the message input area at the bottom of this ChatGPT page."));
}

// A null client ends the fallback before the tier transition is recorded and before a request goes
// out; the single warning is its entire trace.
TEST_F(CuaPaste, WithoutAClientNothingHappens) {
  const std::size_t from = lines().size();
  EXPECT_FALSE(run(cua_paste_fallback(page, b, nullptr, brief, "chatgpt", "ChatGPT")));
  EXPECT_THAT(lines_since(from), ElementsAre("[WARN] [ChatGPT] CUA paste fallback skipped (no client/browser)"));
  EXPECT_TRUE(transitions().empty());
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(CuaPaste, AModelReplyHeldPastTheCapEndsWithoutTouchingTheClipboard) {
  // The reply comes 30 seconds after the focus cap, so the cap has to end the wait.
  peer.push(anthropic::text("late").after(CUA_PASTE_FOCUS_CAP + 30s));
  auto c = client();
  const std::size_t from = lines().size();
  EXPECT_FALSE(run(cua_paste_fallback(page, b, &c, brief, "chatgpt", "ChatGPT")));
  auto l = lines_since(from);
  EXPECT_EQ(l.back(), "[WARN] [ChatGPT] CUA composer-focus failed: ");
  // The transition is recorded although no reply came in time, so it marks the handing over to the
  // model and not its success.
  EXPECT_EQ(transitions().size(), 1u);
  EXPECT_TRUE(pastes().empty());
  // The seeded text is still there: the brief goes on the clipboard only once the focus step has
  // succeeded.
  EXPECT_EQ(clipboard(), "the user's own clipboard");
}

}  // namespace
}  // namespace zv::phases
