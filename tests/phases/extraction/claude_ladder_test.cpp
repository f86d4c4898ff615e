// Claude's extraction ladder on the claude.ai conversation fixtures in the worker's own headless
// browser, with the loopback Anthropic peer as the computer-use model: chat mode (page read,
// then the message's Copy control), the close sequence from the probe or the caller's flag, the
// card count deciding what runs, the navigation fallbacks, and the tiers' floors and events.
// Time runs at a twentieth.
#include <gmock/gmock.h>

#include <future>

#include "browser/extraction_hooks.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/clipboard.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "phases/extraction/claude_ladder.hpp"
#include "phases/extraction/hooks.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

// Labels count from 0, so "part 1" appears in the markup only from two cards up; the click check
// in WithThePageAloneTheCardCountAndThePanelDecide relies on that. `opens` goes into data-opens:
// "panel" makes a click open the panel, and the recovery test passes "none" for a card whose click
// opens nothing.
std::string cards(int n, const std::string& opens = "panel") {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "<button class=\"card\" data-testid=\"artifact-card\" data-opens=\"" + opens +
           "\">Report part " + std::to_string(i) + "</button>";
  return out;
}
// One plain paragraph, so the converted length equals the length of `text`: 2001 letters in are
// logged as "2001 chars". Markup inside `text` would break the exact counts the tests compare.
std::string markdown(const std::string& text) { return "<div class=\"markdown\"><p>" + text + "</p></div>"; }
// A fixed control at (x, y), 100×40, that copies `text` through the asynchronous clipboard.
std::string copier(int x, int y, const std::string& text) {
  // `text` lands in a single-quoted script string inside a double-quoted attribute, so it may hold
  // neither kind of quote nor a raw line break; SourcesList::js is the form made for it. The catch
  // swallows a refused clipboard write.
  return "<button style=\"position:fixed;left:" + std::to_string(x) + "px;top:" + std::to_string(y) +
         "px;width:100px;height:40px\" onclick=\"navigator.clipboard.writeText('" + text +
         "').catch(() => {})\">copy</button>";
}
// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Runtime modes, tier escalations, tracks, recent events, browser hooks and the script observer
// live outside the fixture object, so what one test leaves there would reach the next. SetUp and
// TearDown put them back between them.
class ClaudeLadder : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    // A fatal failure inside prepare() returns only from prepare(); the wrapper makes SetUp stop
    // there too instead of opening a session on a half-made setup.
    ASSERT_NO_FATAL_FAILURE(prepare());
    install_extraction_hooks();
    control::_runtime.phase = 2;
    // Chat mode is read from this record. A leftover {"claude": {"actual": "chat"}} would send the
    // next extraction past the artifact tiers.
    control::_runtime.agent_modes = Record::object();
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true);
    // Started only once the session is open, so the browser's own start is not timed by the scaled
    // clock. TearDown ends it before the session closes, for the same reason.
    clock.emplace(20);
  }
  void TearDown() override {
    // AMissedClickOpensTheCardByComputerUse installs an observer that throws; left in place, it
    // would break card clicks in later tests.
    browser::set_script_observer({});
    control::_runtime.agent_modes = Record::object();
    clock.reset();
    close_session();
    core::clear_tracks();
    browser::set_extraction_hooks({});
  }

  // The state is stored under `key` before the navigation, because the page is built from it as it
  // loads. A page that never gets ready is a non-fatal failure: the page is still returned and the
  // test goes on.
  cdp::PagePtr show(const std::string& site_page, const std::string& key, const Record& state) {
    server.set_state(key, state);
    run(b->navigate(FixtureServer::url("claude.ai", site_page)));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        // An evaluation can throw while the navigation is replacing the document; that counts as
        // "not ready yet" and the pump tries again.
        return false;
      }
    }));
    return page;
  }
  // In `state`, "chat" holds the cards, "extra" further controls outside the chat, "panel" what
  // the panel shows once open, and "panel_open" starts with it open.
  cdp::PagePtr conversation(const Record& state) { return show("/artifact.html", "claude-artifact", state); }

  // The match begins with the bracket that closes the level, so a line that merely mentions Claude
  // in its message is not taken. Order is kept, which lets tests compare whole sequences.
  std::vector<std::string> ladder_lines(size_t from) {
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.find("] [Claude] ") != std::string::npos) out.push_back(l);
    return out;
  }
  // Flattens each outcome event to one string, such as "wrong_artifact_rejected cua_download_md
  // 1503", and drops other event types. Phase, agent and operation are checked on the way, so
  // calling this helper also asserts that the outcome events are attributed to Claude in phase 2.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (auto& e : core::_recent_events.items()) {
      const std::string type = e.value("type", std::string());
      if (type != "wrong_artifact_rejected" && type != "extract_failed") continue;
      EXPECT_EQ(e["phase"], 2);
      EXPECT_EQ(e["agent"], "claude");
      EXPECT_EQ(e["data"]["op"], "finalize_copy");
      if (type == "extract_failed")
        out.push_back(type + " " + e["data"]["reason"].get<std::string>());
      else
        out.push_back(type + " " + e["data"]["tier"].get<std::string>() + " " +
                      std::to_string(e["data"]["length"].get<long long>()));
    }
    return out;
  }
  // The first user text of each model request after `from`.
  std::vector<std::string> missions(size_t from = 0) {
    std::vector<std::string> out;
    auto reqs = peer.requests();
    for (size_t i = from; i < reqs.size(); ++i) {
      std::string user;
      // Each text block overwrites the one before it, so when the message holds several, the last
      // one is what the tests compare.
      for (auto& block : reqs[i].json["messages"][0]["content"])
        if (block.value("type", std::string()) == "text") user = block["text"].get<std::string>();
      out.push_back(user);
    }
    return out;
  }

  std::optional<testkit::ScaledClock> clock;
};

const std::string kMiss = "[WARN] [Claude] All extraction methods failed";
const std::string kFailed = "extract_failed all_methods_returned_empty_or_wrong_artifact";
// Expected when the ladder's own click on the card fails. kNavB is for a click that went through
// but left the panel unmounted. Both name a count of 1, so they fit only conversations with a
// single card.
const std::string kNavA =
    "There are 1 artifact(s) in this conversation. Open the LAST (bottom) artifact card — that's "
    "the final research report.";
const std::string kNavB =
    "There are 1 artifact(s) in this conversation. Open the LAST (bottom) artifact card — that's "
    "the final research report — so its panel is visible on the right.";

// Needs no browser: _claude_chat_mode() is answered from the runtime record alone. What was
// requested does not count either way: "requested: chat" alone is false, while "actual: chat" is
// true even when research was requested.
TEST(ClaudeChatMode, OnlyAnActualChatRecordForClaude) {
  struct Case {
    const char* what;
    Record modes;
    bool chat;
  } cases[] = {
      {"no modes", Record::object(), false},
      {"not an object", Record("chat"), false},
      {"another agent in chat", {{"gemini", {{"actual", "chat"}}}}, false},
      {"requested only", {{"claude", {{"requested", "chat"}}}}, false},
      {"research", {{"claude", {{"actual", "research"}}}}, false},
      {"chat", {{"claude", {{"requested", "research"}, {"actual", "chat"}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control::_runtime.agent_modes = c.modes;
    EXPECT_EQ(_claude_chat_mode(), c.chat);
  }
  // There is no fixture here to clean up, and the last case leaves chat mode on.
  control::_runtime.agent_modes = Record::object();
}

// The two floors differ by one. The page text must exceed 100 characters (101 is taken, 100 is
// not), while a copy is accepted from 100 (99 is not). Coming back empty in this mode records no
// extract_failed event, unlike the artifact ladder.
TEST_F(ClaudeLadder, ChatModeReadsTheMessageThenItsCopyControl) {
  control::_runtime.agent_modes = {{"claude", {{"actual", "chat"}}}};
  const std::string chat =
      "[INFO] [Claude] Running in CHAT MODE (user-acknowledged Research-unavailable) — bypassing "
      "artifact-aware extraction, using DOM/JS tail only";
  struct Case {
    const char* what;
    std::string text, copied;
    bool flag;
    std::string result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"101 characters read from the page", std::string(101, 'a'), std::string(300, 'x'), false,
       std::string(101, 'a'),
       {chat, "[INFO] [Claude] Extracted via chat-mode HTML→MD: 101 chars"}},
      {"100 on the page, a copy of 100 taken; the flag closes first", std::string(100, 'b'),
       std::string(100, 'c'), true, std::string(100, 'c'),
       {chat, "[INFO] [Claude] Closing artifact panel (visible_dom=False, flag=True) before final extract",
        "[INFO] [Claude] Extracted via Copy hijack (chat-mode): 100 chars"}},
      {"a copy of 99: nothing", "short", std::string(99, 'd'), false, "",
       {chat, "[WARN] [Claude] Chat-mode extraction returned no readable content"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud::detail::clear_recent_events();
    // Page text and copied text use different letters, so the result itself shows which way it
    // came: 'b' would be the page, 'c' the Copy control.
    auto page = show("/copy.html", "copy",
                     {{"html", "<div class=\"font-claude-message\"><p>" + c.text +
                                   "</p><button aria-label=\"Copy\" data-copy=\"writeText\" data-text=\"" +
                                   c.copied + "\"></button></div>"}});
    const size_t from = lines().size();
    EXPECT_EQ(run(extract_claude_response(page, nullptr, nullptr, "Claude", false, c.flag)), c.result);
    auto got = ladder_lines(from);
    // The capture's own lines come between; the ladder's are these, in order.
    std::vector<std::string> mine;
    // Keeps the expected lines in the order they were logged. Extra lines from the capture are
    // tolerated, but a missing, reordered or repeated ladder line still fails the comparison.
    for (auto& l : got)
      for (auto& want : c.lines)
        if (l == want) mine.push_back(l);
    EXPECT_EQ(mine, c.lines);
    EXPECT_THAT(got, ::testing::Not(::testing::Contains(kMiss)));
    EXPECT_TRUE(outcomes().empty());
  }
}

// With a null client no computer-use tier can run, which leaves the page read. Its floor is
// exclusive: 2001 characters pass and 2000 are refused. In the first case the open panel holds a
// report long enough to pass, yet the result is empty, because a count of zero cards stops the
// ladder before it reads anything.
TEST_F(ClaudeLadder, WithThePageAloneTheCardCountAndThePanelDecide) {
  const std::string report(2001, 'r');
  struct Case {
    const char* what;
    Record state;
    std::string result;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no card: no tier, the tracking panel still closed",
       {{"panel_open", true}, {"panel", markdown(report)}},
       "",
       {"[INFO] [Claude] Closing artifact panel (visible_dom=True, flag=False) before final extract",
        "[INFO] [Claude] Post-completion: found 0 artifact(s)", kMiss},
       {kFailed}},
      {"one card opened, 2001 characters",
       {{"chat", cards(1)}, {"panel", markdown(report)}},
       report,
       {"[INFO] [Claude] Post-completion: found 1 artifact(s)",
        "[INFO] [Claude] Post-completion: opening artifact[0] (final report)",
        "[INFO] [Claude] Extracted via HTML→MD: 2001 chars",
        "[INFO] [Claude] Extracted via T2 HTML→MD (artifact panel): 2001 chars"},
       {}},
      {"two cards, the last opened, 2000 characters below the floor",
       {{"chat", cards(2)}, {"panel", markdown(std::string(2000, 's'))}},
       "",
       {"[INFO] [Claude] Post-completion: found 2 artifact(s)",
        "[INFO] [Claude] Post-completion: opening artifact[1] (final report)",
        "[INFO] [Claude] Extracted via HTML→MD: 2000 chars",
        "[WARN] [Claude] T2 HTML→MD returned 2000 chars (below 2000-char floor — likely a partial "
        "render or wrong panel) — falling to Tier 3",
        kMiss},
       {kFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud::detail::clear_recent_events();
    auto page = conversation(c.state);
    const size_t from = lines().size();
    EXPECT_EQ(run(extract_claude_response(page, b, nullptr)), c.result);
    EXPECT_EQ(ladder_lines(from), c.lines);
    EXPECT_EQ(outcomes(), c.events);
    if (c.state.contains("chat")) {
      // The last card was the one clicked.
      auto clicked = run(page->evaluate(
          "() => [...document.querySelectorAll('.card')].map(c => c.dataset.clicked || '0').join(',')"));
      // One flag per card in page order: two cards must give "0,1" and a single card "1". "part 1"
      // in the markup tells the two apart, since the first card is part 0.
      EXPECT_EQ(clicked, c.state["chat"].get<std::string>().find("part 1") != std::string::npos ? "0,1" : "1");
    }
  }
  EXPECT_EQ(peer.request_count(), 0u);
}

// Each address has 58 characters, so 40 of them make at least 2320: the list clears the 2000 floor
// and is refused for its shape. Unlike a downloaded or copied list, it leaves no
// wrong_artifact_rejected event, only the final failure.
TEST_F(ClaudeLadder, ASourcesListInThePanelIsOnlyLogged) {
  std::string list = "<div class=\"markdown\"><ol>";
  for (int i = 0; i < 40; ++i)
    list += "<li>https://example.org/source/" + std::to_string(1000 + i) + "/a-cited-page-of-the-report</li>";
  list += "</ol></div>";
  auto page = conversation({{"chat", cards(1)}, {"panel", list}});
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_claude_response(page)), "");
  auto l = ladder_lines(from);
  // Must be fatal: with fewer than two lines, size() - 2 would wrap around and index far outside
  // the vector.
  ASSERT_GE(l.size(), 2u);
  EXPECT_THAT(l[l.size() - 2], ::testing::StartsWith("[WARN] [Claude] T2 HTML→MD wrong-artifact ("));
  EXPECT_EQ(l.back(), kMiss);
  EXPECT_THAT(outcomes(), ElementsAre(kFailed));
}

TEST_F(ClaudeLadder, AMissedClickOpensTheCardByComputerUse) {
  // The card sits at a fixed place the model clicks; the ladder's own click fails.
  const std::string card =
      "<button class=\"card\" data-testid=\"artifact-card\" data-opens=\"panel\" "
      "style=\"position:fixed;left:300px;top:400px;width:200px;height:40px\">Report</button>";
  auto page = conversation({{"extra", card}, {"panel", markdown(std::string(2100, 'r'))}});
  // Only the script that dispatches the pointerdown, the ladder's own card click, is made to fail.
  // Other scripts still run, so counting the cards and reading the panel work as usual.
  browser::set_script_observer([](const cdp::FramePtr&, const std::string& script) {
    if (script.find("dispatchEvent(new PointerEvent('pointerdown'") != std::string::npos)
      throw std::runtime_error("the card moved");
  });
  // Replies are used in the order pushed, across missions. The click at (400, 420) hits the middle
  // of the card, "Opened." ends that mission, and the third reply ends the download mission
  // without a file, which leaves the panel read to supply the report.
  peer.push(anthropic::computer(anthropic::left_click(400, 420), "Opening the last card"));
  peer.push(anthropic::text("Opened."));
  peer.push(anthropic::text("There is no download control."));  // the download mission
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_claude_response(page, b, &c)), std::string(2100, 'r'));
  auto l = ladder_lines(from);
  EXPECT_THAT(l, ::testing::Contains("[WARN] [Claude] DOM pre-click missed — CUA fallback to open last artifact"));
  // Shows that the model's click did mount the panel, so the second recovery was not needed.
  EXPECT_THAT(l, ::testing::Not(::testing::Contains(::testing::HasSubstr("panel content not mounted"))));
  EXPECT_EQ(l.back(), "[INFO] [Claude] Extracted via T2 HTML→MD (artifact panel): 2100 chars");
  auto m = missions();
  ASSERT_GE(m.size(), 1u);
  EXPECT_EQ(m[0], kNavA);
}

TEST_F(ClaudeLadder, APanelThatNeverMountsGetsTheRecoveryMission) {
  // The card's click opens nothing; the model opens the panel with another control.
  const std::string opener =
      "<button data-opens=\"panel\" style=\"position:fixed;left:300px;top:500px;width:100px;"
      "height:40px\">open</button>";
  // The click on the card succeeds but shows nothing, so the ladder has to notice the missing
  // panel itself. The opener's middle, (350, 520), is where the model then clicks.
  auto page = conversation({{"chat", cards(1, "none")}, {"extra", opener}, {"panel", markdown(std::string(2100, 'p'))}});
  peer.push(anthropic::computer(anthropic::left_click(350, 520), "Opening the panel"));
  peer.push(anthropic::text("Opened."));
  peer.push(anthropic::text("There is no download control."));
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_claude_response(page, b, &c)), std::string(2100, 'p'));
  auto l = ladder_lines(from);
  EXPECT_THAT(l, ::testing::Contains("[WARN] [Claude] Artifact panel content not mounted after click — CUA "
                                     "fallback to open the final report before running extraction tiers"));
  EXPECT_THAT(l, ::testing::Contains("[INFO] [Claude] CUA panel-open recovery: final-report panel now mounted ✓"));
  auto m = missions();
  ASSERT_GE(m.size(), 1u);
  EXPECT_EQ(m[0], kNavB);
}

// A numbered list of source addresses: as text, and as a download's query.
struct SourcesList {
  // The same 24 lines in three encodings, which must stay in step: tests serve `query` or `js`
  // through the browser and expect the length of `text` in the log. That is 9 lines of 62
  // characters and 15 of 63, line breaks included: 1503.
  std::string text, query, js;
  SourcesList() {
    for (int i = 0; i < 24; ++i) {
      const std::string line = std::to_string(i + 1) + ". https://example.org/source/" +
                               std::to_string(1000 + i) + "/a-cited-page-of-the-report";
      text += line + "\n";
      query += line + "%0A";
      // Backslash and n as two characters: the browser's script parser turns them into the line
      // break, whereas a raw one would end the string literal with a syntax error.
      js += line + "\\n";
    }
    // Line breaks are already written as %0A; only spaces are replaced here, so those percent
    // signs are not encoded twice.
    query = replace_all(query, " ", "%20");
  }
};

TEST_F(ClaudeLadder, ASourcesListDownloadedIsRejectedWithItsEventAndThePanelRead) {
  const SourcesList list;
  const std::string link = "<a href=\"/__fixture/download?name=r.md&body=" + list.query +
                           "\" style=\"position:fixed;left:300px;top:600px;width:100px;height:40px;display:block\">md</a>";
  auto page = conversation({{"chat", cards(1)}, {"extra", link}, {"panel", markdown(std::string(2100, 'q'))}});
  peer.push(anthropic::computer(anthropic::left_click(350, 620), "Downloading"));
  // A turn the download run never gets to use: the file ends it.
  auto gate = std::make_shared<std::promise<void>>();
  // share() gives a handle that can be copied into the callback, which a plain future does not
  // allow.
  auto opened = gate->get_future().share();
  auto held = anthropic::text("late");
  // Blocks the reply so that the file, not the model's closing words, ends the download run. The
  // limit keeps a failing test from holding the peer for good.
  held.on_answer = [opened] { opened.wait_for(60s); };
  peer.push(held);
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_claude_response(page, b, &c)), std::string(2100, 'q'));
  // Lets the held reply go as soon as the extraction has returned, rather than after its 60
  // seconds.
  gate->set_value();
  const std::string n = std::to_string(core::char_count(list.text));
  auto l = ladder_lines(from);
  EXPECT_THAT(l, ::testing::Contains("[WARN] [Claude] T1 CUA download wrong-artifact (" + n + " chars) — falling to Tier 2"));
  EXPECT_EQ(l.back(), "[INFO] [Claude] Extracted via T2 HTML→MD (artifact panel): 2100 chars");
  // A single event: the rejected download is recorded, but the panel read then succeeds, so no
  // extract_failed follows.
  EXPECT_THAT(outcomes(), ElementsAre("wrong_artifact_rejected cua_download_md " + n));
  auto m = missions();
  ASSERT_GE(m.size(), 1u);
  EXPECT_THAT(m[0], ::testing::HasSubstr("click the small down-arrow button next to the Copy button, and "
                                         "click Download as Markdown."));
}

// The download mission is sent to the control right beside the artifact's Copy button. While
// another worker holds the clipboard lock (between its own copy and its read), the mission's
// misclick on that Copy button waits for the lock and is not done: nothing reaches the clipboard
// without the lock. The mission ends at its cap and the panel's own text is the report.
TEST_F(ClaudeLadder, AMisclickOnTheCopyButtonBesideTheDownloadIsNotDoneWithoutTheLock) {
  // The handler sets the mark before it tries the clipboard, so the mark reveals a click that
  // landed even if the write itself was refused.
  const std::string copy_button =
      "<button style=\"position:fixed;left:300px;top:700px;width:100px;height:40px\" onclick=\""
      "document.body.dataset.copied = 'yes'; navigator.clipboard.writeText('the report').catch(() => {})\">Copy</button>";
  auto page = conversation({{"chat", cards(1)}, {"extra", copy_button}, {"panel", markdown(std::string(2100, 'r'))}});
  // Held by this test until it returns, so the mission cannot get the lock at any point of the
  // extraction.
  core::ClipboardLock holder = run(core::acquire_clipboard_lock());
  // Without the lock actually held, the click would simply go through and the test would prove
  // nothing.
  ASSERT_TRUE(holder.held());
  peer.push(anthropic::computer(anthropic::left_click(350, 720), "Opening the download menu"));
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_claude_response(page, b, &c)), std::string(2100, 'r'));
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copied || ''")), Record(""));
  auto l = ladder_lines(from);
  EXPECT_THAT(l, ::testing::Contains("[WARN] [Claude] The download mission: 'left_click' not done: the mission ended "
                                     "while it waited for the clipboard lock"));
  EXPECT_EQ(l.back(), "[INFO] [Claude] Extracted via T2 HTML→MD (artifact panel): 2100 chars");
  // The undone click ended the mission: the model was not asked for a second turn, and no copy
  // mission followed because the panel read was enough.
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(ClaudeLadder, ASourcesListCopiedEndsTheLadderWithBothEvents) {
  const SourcesList list;
  // A panel of one character is far below the page floor, so the ladder goes on to the copy tier.
  // The copier's middle is (350, 720), where the model clicks.
  auto page = conversation({{"chat", cards(1)}, {"extra", copier(300, 700, list.js)}, {"panel", markdown("x")}});
  peer.push(anthropic::text("There is no download control."));  // the download mission
  peer.push(anthropic::computer(anthropic::left_click(350, 720), "Copying"));
  peer.push(anthropic::text("Copied."));
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_claude_response(page, b, &c)), "");
  auto l = ladder_lines(from);
  EXPECT_THAT(l, ::testing::Contains("[INFO] [Claude] CUA: Tier 3 navigate + copy with clipboard hijack"));
  EXPECT_THAT(l, ::testing::Contains(::testing::StartsWith("[WARN] [Claude] T3 hijack wrong-artifact (")));
  EXPECT_EQ(l.back(), kMiss);
  auto ev = outcomes();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_THAT(ev[0], ::testing::StartsWith("wrong_artifact_rejected clipboard_hijack "));
  EXPECT_EQ(ev[1], kFailed);
  // One card: the trigger copies without navigating first.
  auto m = missions();
  // One request for the download mission and two for the copy mission, its click and its closing
  // words. A navigation mission in between would raise the count and shift the indexes.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1], "Copy the full content of the artifact currently open in the right panel to clipboard.");
}

}  // namespace
}  // namespace zv::phases
