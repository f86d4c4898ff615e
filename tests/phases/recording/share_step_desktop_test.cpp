// The share step's desktop-clipboard read under the row's own Xvfb (headless Chromium, so that
// the page's clipboard and the desktop's differ; headful where a page's copy must reach the
// desktop), xclip standing for another program on the desktop, the loopback Anthropic peer as
// the mission's model.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "browser/hooks.hpp"
#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/clipboard.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/links/agent_share.hpp"
#include "phases/recording/record_agent.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/own_display.hpp"
#include "testkit/desktop_clipboard.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

std::string display() { return zv::testkit::own_display(); }

std::string xclip_out() {
  return core::run_process({"xclip", "-o", "-selection", "clipboard"}, {.timeout = std::chrono::seconds(5)}).out;
}

// Puts `text` on the desktop clipboard as another program would; true once it reads back.
bool put_on_desktop(const std::string& text) {
  auto r = core::run_process({"xclip", "-selection", "clipboard", "-i"},
                             {.stdin_text = text, .out = core::Stdio::Null, .err = core::Stdio::Null,
                              .timeout = std::chrono::seconds(5)});
  if (!r.ok()) return false;
  for (int i = 0; i < 250; ++i) {
    if (xclip_out() == text) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

LinkExtractor unverified() {
  return [](browser::BrowserPtr, const core::llm::AnthropicClient*, LinkExtractOptions) -> asio::awaitable<LinkResult> {
    co_return LinkResult{"", "", "gemini", false, "no dialog", false};
  };
}

class ShareStepDesktop : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    display_.emplace("DISPLAY", display());
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("gemini.google.com", "/app/", "share.html");
    saved_ = _SHARE_LINK_EXTRACTORS;
    _SHARE_LINK_EXTRACTORS["Gemini"] = unverified();
    control::_runtime.agent_share_urls = Record::object();
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    browser::set_browser_hooks({.grant_clipboard_permission = &_grant_clipboard_permission});
    open_session(true);
    clock.emplace(10);
  }
  void TearDown() override {
    _SHARE_LINK_EXTRACTORS = saved_;
    clock.reset();
    close_session();
    browser::set_browser_hooks({});
    core::clear_tracks();
  }
  cdp::PagePtr show(const std::string& page_html) {
    server.set_state("gemini-share", Record{{"page", page_html}});
    run(b->navigate(FixtureServer::url("gemini.google.com", "/app/conv-1")));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return page;
  }
  std::optional<testkit::ScopedEnv> display_, wayland_;
  std::optional<testkit::ScaledClock> clock;
  std::map<std::string, LinkExtractor> saved_;
};

TEST_F(ShareStepDesktop, TheDesktopLinkWinsOverALongPageText) {
  // The desktop's copy is xclip's, beside a headless browser: a row of the time rules.
  testkit::TimeRulesOnly time_rules;
  const std::string long_link = "https://gemini.google.com/share/" + std::string(520, 'a');
  const std::string desk = "https://gemini.google.com/share/desk-1";
  // The desktop holds another program's text when the mission starts, never the link it copies
  // (a text the clipboard held before the mission's emptying is never its copy, and an earlier
  // run of this row leaves that link there).
  ASSERT_TRUE(put_on_desktop("another program's text"));
  auto page = show("<button data-copy-text=\"" + long_link + "\" style=\"position: fixed; left: 0; top: 0; "
                   "width: 300px; height: 120px\">Copy link</button>");
  peer.push(anthropic::computer(anthropic::left_click(100, 40), "Copying"));
  peer.push(anthropic::text("Done."));
  // The click's copy lands on the desktop too while the guard watches for it.
  bool copied = false;
  clock->on_sleep = [&copied, desk](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d == 200ms && !copied) copied = put_on_desktop(desk);
    co_return;
  };
  auto c = client();
  run(_record_share_link("Gemini", "gemini", page, b, &c, false, page->url()));
  clock->on_sleep = {};
  EXPECT_TRUE(copied);
  EXPECT_EQ(run(page->evaluate("() => navigator.clipboard.readText()")), long_link);  // valid, but too long to stop there
  EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"]["url"], desk);
}

TEST_F(ShareStepDesktop, ALinkLeftOnTheDesktopBeforeTheMissionIsNeverTaken) {
  ASSERT_TRUE(put_on_desktop("https://gemini.google.com/share/copied-earlier"));
  auto page = show("<p>report</p>");
  peer.push(anthropic::text("I could not find a Share button."));
  auto c = client();
  run(_record_share_link("Gemini", "gemini", page, b, &c, false, page->url()));
  EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"],
            (Record{{"url", page->url()}, {"kind", "conversation"}, {"label", "Gemini conversation"}, {"verified", false}}));
}

// A mission whose Copy link landed keeps its link whatever ends it afterwards: here its model
// answers the last turn only after a cap has run out, either the second tier's own cap on its
// mission or the step's limit over the first tier, whose extractor's mission copied before the
// limit cut it short. The research records the copied public link, not the conversation's
// address.
TEST_F(ShareStepDesktop, ACopyThatLandedOutlivesTheCapThatEndsItsMission) {
  const auto tier2_cap = _P2_SHARE_CUA_CAP, limit = _P2_SHARE_LINK_LIMIT, gemini_cap = _GEMINI_SHARE_CUA_CAP;
  struct Case {
    const char* what;
    bool first_tier;  // the platform's own extractor runs its mission
    std::string mine;
    std::string line;
  } cases[] = {
      {"the second tier's cap", false, "https://gemini.google.com/share/mine-cap-2",
       "[INFO] [Gemini] CUA share-link extracted ("},
      {"the step's limit over the first tier", true, "https://gemini.google.com/share/mine-cap-1",
       "[INFO] [Gemini] Inline share-link timed out (90s) after its copy — keeping the copied link: "
       "https://gemini.google.com/share/mine-cap-1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Six seconds at this clock: the mission's first turn, its click and the watch for its
    // copy fit well inside; its last turn does not.
    if (k.first_tier) {
      _SHARE_LINK_EXTRACTORS["Gemini"] = saved_["Gemini"];
      _P2_SHARE_LINK_LIMIT = 60s;
      _GEMINI_SHARE_CUA_CAP = 600s;
    } else {
      _SHARE_LINK_EXTRACTORS["Gemini"] = unverified();
      _P2_SHARE_CUA_CAP = 60s;
    }
    auto page = show("<button data-mark=\"copy\" data-copy-text=\"" + k.mine + "\" "
                     "style=\"position: fixed; left: 0; top: 0; width: 300px; height: 120px\">Copy link</button>");
    peer.push(anthropic::computer(anthropic::left_click(100, 40), "Copying"));
    auto late = anthropic::text("Copied the link.");
    late.delay = 60s;  // ends when the peer shuts down
    peer.push(late);
    auto c = client();
    const size_t from = lines().size();
    run(_record_share_link("Gemini", "gemini", page, b, &c, false, page->url()));
    EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"],
              (Record{{"url", k.mine}, {"kind", "public"}, {"label", "Gemini public share"}, {"verified", true}}));
    EXPECT_EQ(run(page->evaluate("() => document.body.dataset.clicks || ''")), Record("copy"));
    EXPECT_THAT(lines_since(from), ::testing::Contains(::testing::StartsWith(k.line)));
    _P2_SHARE_CUA_CAP = tier2_cap;
    _P2_SHARE_LINK_LIMIT = limit;
    _GEMINI_SHARE_CUA_CAP = gemini_cap;
  }
}

// The first tier's mission clicks a Copy link that copies nothing, and its model's last answer,
// which names the link, comes 2.5 s before the step's limit over the extractor: the mission's
// grace (up to 3 s of looks) ends inside that limit, so the extractor comes back with the link
// its model named instead of being cut off with nothing.
TEST_F(ShareStepDesktop, TheGraceEndsInsideTheStepsLimit) {
  clock.reset();  // the step's limit and the grace on one real clock
  const auto limit = _P2_SHARE_LINK_LIMIT, gemini_cap = _GEMINI_SHARE_CUA_CAP;
  _SHARE_LINK_EXTRACTORS["Gemini"] = saved_["Gemini"];
  _P2_SHARE_LINK_LIMIT = 20s;
  _GEMINI_SHARE_CUA_CAP = 600s;
  const std::string named = "https://gemini.google.com/share/named-in-answer-1";
  auto page = show("<button data-mark=\"copy\" style=\"position: fixed; left: 0; top: 0; width: 300px; "
                   "height: 120px\">Copy link</button>");
  peer.push(anthropic::computer(anthropic::left_click(100, 40), "Copying"));
  const auto began = std::chrono::steady_clock::now();
  auto last = anthropic::text("The link is " + named);
  // The model answers its last turn at a set moment of the step: 2.5 s before its limit.
  last.on_answer = [began] { std::this_thread::sleep_until(began + 20s - 2500ms); };
  peer.push(last);
  auto c = client();
  const size_t from = lines().size();
  run(_record_share_link("Gemini", "gemini", page, b, &c, false, page->url()));
  _P2_SHARE_LINK_LIMIT = limit;
  _GEMINI_SHARE_CUA_CAP = gemini_cap;
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.clicks || ''")), Record("copy"));
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"],
            (Record{{"url", named}, {"kind", "public"}, {"label", "Gemini public share"}, {"verified", true}}));
  EXPECT_THAT(lines_since(from), ::testing::Contains(::testing::StartsWith("[INFO] [Gemini] Inline share-link extracted (")));
}

// Another worker holds the clipboard past the whole wait, its own link on the desktop: the
// second tier's mission runs without the lock up to its first input (the model stand-in's click
// would press a Copy link), which waits for the lock in vain and is not done: the mission ends
// there, when the lock's wait gives up or when the mission's own cap ends the wait first. The
// holder's link stays where it is and the conversation address is kept; the research is told
// which link it lacks and why.
TEST_F(ShareStepDesktop, WithTheClipboardHeldElsewhereTheMissionEndsAtItsCopy) {
  run(b->close());
  b = std::make_shared<browser::Browser>(home() / "profile", false);  // a page's copy reaches the desktop
  run(b->start());
  const std::string theirs = "https://gemini.google.com/share/other-worker-7";
  ASSERT_TRUE(put_on_desktop(theirs));
  core::ClipboardLock holder = run(core::acquire_clipboard_lock());
  ASSERT_TRUE(holder.held());
  const auto cap = _P2_SHARE_CUA_CAP;
  struct Case {
    std::chrono::steady_clock::duration cap;  // the clock runs sleeps at a tenth
    std::string line;
  } cases[] = {
      {600s, "[WARN] [Gemini] The share mission: 'left_click' not done: it may copy to the desktop clipboard, and the "
             "clipboard lock was not had (clipboard busy) — the mission ends"},
      {cap, "[WARN] [Gemini] The share mission: 'left_click' not done: the mission ended while it waited for the "
            "clipboard lock"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    _P2_SHARE_CUA_CAP = k.cap;
    auto page = show("<button data-mark=\"copy\" data-copy-text=\"https://gemini.google.com/share/mine-1\" "
                     "style=\"position: fixed; left: 0; top: 0; width: 300px; height: 120px\">Copy link</button>");
    const size_t asked = peer.request_count();
    peer.push(anthropic::computer(anthropic::left_click(100, 40), "Copying"));
    auto c = client();
    const size_t from = lines().size();
    cloud::detail::clear_recent_events();
    run(_record_share_link("Gemini", "gemini", page, b, &c, false, page->url()));
    EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"],
              (Record{{"url", page->url()}, {"kind", "conversation"}, {"label", "Gemini conversation"}, {"verified", false}}));
    std::vector<Record> notices;
    for (const auto& e : core::_recent_events.items())
      if (e.value("type", std::string()) == "pipeline_warning") notices.push_back(e);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["agent"], "gemini");
    EXPECT_EQ(notices[0]["data"]["alert_id"], "phase2_clipboard_busy_gemini_gemini_s_share_link");
    EXPECT_EQ(notices[0]["data"]["message"],
              "Gemini's share link was left: another research on this computer held the clipboard");
    // The wait that really ended: the lock's whole 30 s, or what the mission's cap (7.5 s at
    // this clock) left of it.
    const std::string details = notices[0]["data"]["details"].get<std::string>();
    const std::string head = "Another research running on this computer used the clipboard for more than ";
    const std::string tail = " s, so this step was not taken. The research keeps the conversation's address instead, "
                             "which only this account opens.";
    ASSERT_EQ(details.substr(0, head.size()), head);
    ASSERT_GT(details.size(), head.size() + tail.size());
    EXPECT_EQ(details.substr(details.size() - tail.size()), tail);
    const double said = std::stod(details.substr(head.size(), details.size() - head.size() - tail.size()));
    if (k.cap == 600s) {
      EXPECT_EQ(said, 30.0);
    } else {
      EXPECT_GT(said, 3.0);
      EXPECT_LE(said, 7.5);
    }
    EXPECT_EQ(peer.request_count() - asked, 1u);  // the mission ran up to its click
    EXPECT_EQ(run(page->evaluate("() => document.body.dataset.clicks || ''")), Record(""));
    EXPECT_EQ(xclip_out(), theirs);
    EXPECT_THAT(lines_since(from), ::testing::Contains(k.line));
  }
  _P2_SHARE_CUA_CAP = cap;
}

// A sibling worker holds the clipboard while the second tier's mission starts and lets go at
// the mission's first try for it: the model's first turn runs without the lock, the Copy link
// waits for it (nothing was copied while the sibling held it), the lock goes once the guard has
// read the copy, so the model's last turn runs without it, and the link kept is the mission's
// own, not the sibling's.
TEST_F(ShareStepDesktop, ASiblingsHoldDuringTheModelsTurnDelaysOnlyTheCopy) {
  run(b->close());
  b = std::make_shared<browser::Browser>(home() / "profile", false);  // a page's copy reaches the desktop
  run(b->start());
  const std::string theirs = "https://gemini.google.com/share/other-worker-7";
  const std::string mine = "https://gemini.google.com/share/mine-2";
  ASSERT_TRUE(put_on_desktop(theirs));
  auto sibling = std::make_shared<core::ClipboardLock>(run(core::acquire_clipboard_lock()));
  ASSERT_TRUE(sibling->held());
  auto page = show("<button data-mark=\"copy\" data-copy-text=\"" + mine + "\" "
                   "style=\"position: fixed; left: 0; top: 0; width: 300px; height: 120px\">Copy link</button>");
  std::atomic<bool> sibling_holds{true}, turn_while_sibling_held{false}, free_after_copy{true};
  auto copy = anthropic::computer(anthropic::left_click(100, 40), "Copying");
  copy.on_answer = [&] { turn_while_sibling_held = sibling_holds.load(); };
  peer.push(copy);
  auto done = anthropic::text("Copied the link.");
  done.on_answer = [&free_after_copy] { free_after_copy = core::try_clipboard_lock().held(); };
  peer.push(done);
  // The sibling lets go at a waiter's next try once the mission's model has answered.
  Record clicks_at_let_go = "not let go";
  clock->on_sleep = [&, sibling](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != 50ms || !sibling_holds || !turn_while_sibling_held) co_return;
    clicks_at_let_go = co_await page->evaluate("() => document.body.dataset.clicks || ''");
    sibling_holds = false;
    sibling->release();
  };
  auto c = client();
  cloud::detail::clear_recent_events();
  run(_record_share_link("Gemini", "gemini", page, b, &c, false, page->url()));
  clock->on_sleep = {};
  EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"],
            (Record{{"url", mine}, {"kind", "public"}, {"label", "Gemini public share"}, {"verified", true}}));
  EXPECT_TRUE(turn_while_sibling_held);
  EXPECT_EQ(clicks_at_let_go, Record(""));
  EXPECT_TRUE(free_after_copy);
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.clicks || ''")), Record("copy"));
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_TRUE(core::try_clipboard_lock().held());
  for (const auto& e : core::_recent_events.items())
    EXPECT_NE(e.value("type", std::string()), "pipeline_warning") << e.dump();
}

}  // namespace
}  // namespace zv::phases
