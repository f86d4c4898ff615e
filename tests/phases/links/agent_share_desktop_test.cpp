// The conversation share links' reads of the real desktop clipboard under the row's own Xvfb,
// xclip standing for another program on the desktop, the loopback Anthropic peer as the model.
// Headless Chromium where the page's clipboard must stay apart from the desktop's; headful
// where a page's copy must reach the desktop.
#include <gmock/gmock.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <list>
#include <thread>

#include "browser/hooks.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/clipboard.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/extraction/claude_publish.hpp"
#include "phases/links/agent_share.hpp"
#include "phases/links/notebooklm_share.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/own_display.hpp"
#include "testkit/desktop_clipboard.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {

void PrintTo(const LinkResult& r, std::ostream* os) {
  *os << "{url=" << r.url << ", label=" << r.label << ", platform=" << r.platform
      << ", verified=" << r.verified << ", error=" << r.error << ", cua_attempted=" << r.cua_attempted << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testkit::FixtureServer;
using testkit::pump_until;
// The guard's pause between two looks for a late copy.
constexpr auto CopyGuardPoll = std::chrono::milliseconds(200);
namespace anthropic = peers::anthropic;

std::string display() { return zv::testkit::own_display(); }

std::string xclip_out() {
  auto r = core::run_process({"xclip", "-o", "-selection", "clipboard"}, {.timeout = std::chrono::seconds(5)});
  return r.out;
}

// Puts `text` on the desktop clipboard as another program would, and waits (at most 5 s)
// until it reads back; false when it never did, with what went wrong in `why` when given.
bool put_on_desktop(const std::string& text, std::string* why = nullptr) {
  auto r = core::run_process({"xclip", "-selection", "clipboard", "-i"},
                             {.stdin_text = text,
                              .out = core::Stdio::Null,
                              .err = core::Stdio::Null,
                              .timeout = std::chrono::seconds(5)});
  if (!r.ok()) {
    if (why)
      *why = "xclip -i did not end well (status " + std::to_string(r.exit_code) + ", signal " +
             std::to_string(r.term_signal) + (r.timed_out ? ", timed out" : "") + ")";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    last = xclip_out();
    if (last == text) return true;
    std::this_thread::sleep_for(20ms);
  }
  if (why) *why = "the clipboard still read '" + last + "' after 5 s";
  return false;
}
// A page's script that runs `js` once the site answers (the test's state "late-go" says go): it
// asks one at a time, so that the answer runs `js` once, never once per ask still under way.
std::string once_site_answers(const std::string& js) {
  return "(function ask() { fetch('/__fixture/late-go/state').then((r) => r.json()).then((s) => {"
         " if (!s.go) { setTimeout(ask, 50); return; } " + js + "; }, () => setTimeout(ask, 50)); })();";
}
void xclip_in(const std::string& text) {
  std::string why;
  ASSERT_TRUE(put_on_desktop(text, &why)) << "putting '" << text << "' on the desktop: " << why;
}

class AgentShareDesktop : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    display_.emplace("DISPLAY", display());
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("chatgpt.com", "/c/", "share.html");
    server.serve_prefix("gemini.google.com", "/app/", "share.html");
    server.serve_prefix("claude.ai", "/chat/", "share.html");
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    control::_runtime.phase = 2;
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    browser::set_browser_hooks({.grant_clipboard_permission = &_grant_clipboard_permission});
    clock.emplace(10);
  }
  void start(bool headless) {
    out.emplace(home() / "stdout.log");
    b = std::make_shared<browser::Browser>(home() / "profile", headless);
    run(b->start());
  }
  void TearDown() override {
    _CLAUDE_SHARE_CUA_CAP = 90s;
    _GEMINI_SHARE_CUA_CAP = 90s;
    _claude_share_publisher = publish_open_claude_artifact;
    clock.reset();
    close_session();
    browser::set_browser_hooks({});
    core::clear_tracks();
  }
  // The page in `in` (the session's browser when none).
  cdp::PagePtr show(const std::string& site, const std::string& key, const Record& state, const std::string& path,
                    browser::BrowserPtr in = nullptr) {
    if (!in) in = b;
    server.set_state(key, state);
    run(in->navigate(FixtureServer::url(site, path)));
    auto page = in->page;
    run(page->session()->send("Emulation.setFocusEmulationEnabled", Record{{"enabled", true}}));
    EXPECT_TRUE(pump_until([&] {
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
};

const std::string kShareBtn = "<button aria-label=\"Share\" data-reveal=\"dialog\">Share</button>";

// A road whose clipboard lock stays with another holder past the whole wait. Every control
// and mission target that copies marks body[data-copies] and writes `mine` to the clipboard.
struct HeldRow {
  const char* id;
  std::string site, key, path;
  Record state;
  // The road's call; its result is compared with `want` (the url: the page's own address).
  std::function<asio::awaitable<LinkResult>(browser::BrowserPtr, const core::llm::AnthropicClient*)> road;
  LinkResult want;
  std::string theirs;  // the holder's own link on the desktop
  size_t asked;        // the model's turns: a mission runs without the lock until its first input
  std::string not_done;  // the line that says the last step that copies was not taken
};

std::string copies(const std::string& mark, const std::string& text) {
  return "document.body.dataset.copies = (document.body.dataset.copies || '') + '" + mark +
         ",'; navigator.clipboard.writeText('" + text + "')";
}
std::string copy_button(const std::string& label, const std::string& mark, const std::string& text) {
  return "<button onclick=\"" + copies(mark, text) + "\">" + label + "</button>";
}

const char* const kNotHeld = " not done: it copies to the desktop clipboard, and the clipboard lock is not held";
// The guard's line when the lock's wait gave up, and when the mission's cap (a tenth at this
// clock) ended the wait first.
std::string guard_refused(const std::string& mission) {
  return "[WARN] " + mission +
         ": 'left_click' not done: it may copy to the desktop clipboard, and the clipboard lock was not had "
         "(clipboard busy) — the mission ends";
}
std::string guard_cut(const std::string& mission) {
  return "[WARN] " + mission + ": 'left_click' not done: the mission ended while it waited for the clipboard lock";
}

std::vector<HeldRow> held_rows() {
  const std::string dialog_gemini_link = "https://gemini.google.com/share/mine-1";
  return {
      {"ChatgptCreateLink", "chatgpt.com", "chatgpt-share", "/c/conv-1",
       {{"page", kShareBtn},
        {"dialog", "<div role=\"dialog\">" + copy_button("Create link", "dom", "https://chatgpt.com/share/mine-1") +
                       "</div>"}},
       [](auto b, auto c) { return extract_share_link_chatgpt(b, c); },
       {"", "Research Brief", "chatgpt", false, "", false}, "https://chatgpt.com/share/other-worker-7", 0,
       std::string("[INFO] [Research Brief] The share mission") + kNotHeld},
      {"ChatgptMission", "chatgpt.com", "chatgpt-share", "/c/conv-1", {{"page", "<p>conversation</p>"}},
       [](auto b, auto c) { return extract_share_link_chatgpt(b, c); },
       {"", "Research Brief", "chatgpt", false, "", true}, "https://chatgpt.com/share/other-worker-7", 1,
       guard_cut("[Research Brief] The share mission")},
      {"GeminiCopyLinkAndMission", "gemini.google.com", "gemini-share", "/app/conv-1",
       {{"page", kShareBtn},
        {"dialog", "<div class=\"cdk-overlay-pane\">" + copy_button("Copy link", "dom", dialog_gemini_link) + "</div>"}},
       [](auto b, auto c) { return extract_share_link_gemini(b, c); },
       {"", "Gemini Deep Research", "gemini", false, "", false}, "https://gemini.google.com/share/other-worker-7", 0,
       std::string("[INFO] [Gemini Deep Research] The share mission") + kNotHeld},
      {"ClaudePublishCopyLinkAndMissions", "claude.ai", "claude-share", "/chat/conv-1",
       {{"cards", Record::array({"report"})},
        {"publish", "<div role=\"dialog\">" + copy_button("Copy link", "dom", "https://claude.site/artifacts/mine-1") +
                        "</div>"}},
       [](auto b, auto c) { return extract_share_link_claude(b, c); },
       {"", "Claude Deep Research", "claude", false, "", true}, "https://claude.site/artifacts/other-worker-7", 1,
       guard_cut("[Claude Deep Research] The publish mission")},
      {"NotebooklmMission", "notebooklm.google.com", "notebooklm-notebook", "/notebook/nb-1",
       {{"page", "<p>notebook</p>"}},
       [](auto b, auto c) { return extract_notebooklm_url(b, c); },
       {"", "NotebookLM Notebook", "notebooklm", false, "", false},
       "https://notebooklm.google.com/notebook/other-worker-7", 1, guard_refused("[NotebookLM] The share mission")},
  };
}

void PrintTo(const HeldRow& row, std::ostream* os) { *os << row.id; }

class HeldClipboard : public AgentShareDesktop, public ::testing::WithParamInterface<HeldRow> {};

// Another worker holds the clipboard past the whole wait, about to read its own link back: the
// road clicks no control that copies, and a mission told to copy runs without the lock up to
// its first input (the model stand-in's click would land on a Copy link), which is not done:
// the mission ends there. A road whose own copy already waited in vain runs no mission. So the
// holder's clipboard keeps its link; the road's link is the page's own address.
TEST_P(HeldClipboard, ARoadWithoutTheLockCopiesNothing) {
  const HeldRow& row = GetParam();
  start(false);  // a page's copy reaches the desktop
  ASSERT_NO_FATAL_FAILURE(xclip_in(row.theirs));
  core::ClipboardLock holder = run(core::acquire_clipboard_lock());
  ASSERT_TRUE(holder.held());
  auto page = show(row.site, row.key, row.state, row.path);
  // Where a mission would click: a Copy link of its own.
  run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                     " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                     " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                     Record(copies("mission", "https://mine.test/share/mission-1"))));
  peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
  peer.push(anthropic::text("Copied the link."));
  auto c = client();
  const size_t from = lines().size();
  LinkResult want = row.want;
  want.url = b->current_url();
  EXPECT_EQ(run(row.road(b, &c)), want);
  EXPECT_EQ(run(b->page->evaluate("() => document.body.dataset.copies || ''")), Record(""));
  EXPECT_EQ(peer.request_count(), row.asked);
  EXPECT_EQ(xclip_out(), row.theirs);
  EXPECT_THAT(lines_since(from), Contains(row.not_done));
}

INSTANTIATE_TEST_SUITE_P(Roads, HeldClipboard, ::testing::ValuesIn(held_rows()),
                         [](const auto& info) { return std::string(info.param.id); });

asio::awaitable<std::string> no_link_publisher(cdp::PagePtr, browser::BrowserPtr b, const core::llm::AnthropicClient*,
                                               bool, core::ClipboardWaitsPtr) {
  b->_claude_publish_cua_used = false;
  co_return std::string();
}

// Claude's publisher alone, as a road: its address as the link.
asio::awaitable<LinkResult> claude_publisher_road(browser::BrowserPtr b, const core::llm::AnthropicClient* c) {
  LinkResult r;
  r.url = co_await publish_open_claude_artifact(b->page, b, c, false);
  co_return r;
}

// A mission road on a page without the controls its own copy would use, so the mission runs;
// `mine` is the link its Copy link writes.
struct MissionRow {
  const char* id;
  std::string site, key, path;
  Record state;
  std::function<asio::awaitable<LinkResult>(browser::BrowserPtr, const core::llm::AnthropicClient*)> road;
  std::string mine;
  LinkResult want;
  bool without_publisher = false;  // Claude's share road with a publisher that finds nothing
};

void PrintTo(const MissionRow& row, std::ostream* os) { *os << row.id; }

std::vector<MissionRow> mission_rows() {
  return {
      {"ChatgptShare", "chatgpt.com", "chatgpt-share", "/c/conv-1", {{"page", "<p>conversation</p>"}},
       [](auto b, auto c) { return extract_share_link_chatgpt(b, c); }, "https://chatgpt.com/share/mine-m1",
       {"https://chatgpt.com/share/mine-m1", "Research Brief", "chatgpt", true, "", true}},
      {"GeminiShare", "gemini.google.com", "gemini-share", "/app/conv-1", {{"page", "<p>conversation</p>"}},
       [](auto b, auto c) { return extract_share_link_gemini(b, c); }, "https://gemini.google.com/share/mine-m1",
       {"https://gemini.google.com/share/mine-m1", "Gemini Deep Research", "gemini", true, "", true}},
      {"ClaudeShare", "claude.ai", "claude-share", "/chat/conv-1", {{"cards", Record::array()}},
       [](auto b, auto c) { return extract_share_link_claude(b, c); }, "https://claude.site/artifacts/mine-m1",
       {"https://claude.site/artifacts/mine-m1", "Claude Deep Research", "claude", true, "", true}, true},
      {"ClaudePublisher", "claude.ai", "claude-share", "/chat/conv-1", {{"cards", Record::array()}},
       claude_publisher_road, "https://claude.site/artifacts/mine-m2", {"https://claude.site/artifacts/mine-m2"}},
      {"NotebooklmShare", "notebooklm.google.com", "notebooklm-notebook", "/notebook/nb-1",
       {{"page", "<p>notebook</p>"}}, [](auto b, auto c) { return extract_notebooklm_url(b, c); },
       "https://notebooklm.google.com/notebook/mine-m1",
       {"https://notebooklm.google.com/notebook/mine-m1", "NotebookLM Notebook", "notebooklm", false, "", false}},
  };
}

class SiblingHold : public AgentShareDesktop, public ::testing::WithParamInterface<MissionRow> {};

// A copy the way a "create link, then copy" control makes it: the click marks the page at once,
// the link reaches the clipboard 1.5 s later (after the site's server answered), and the page
// tells the test under "late-copy" once it has.
std::string late_copies(const std::string& mark, const std::string& text) {
  return "document.body.dataset.copies = (document.body.dataset.copies || '') + '" + mark +
         ",'; setTimeout(() => navigator.clipboard.writeText('" + text +
         "').then(() => navigator.sendBeacon('/__fixture/late-copy/state', JSON.stringify({written: '" + text +
         "'}))), 1500)";
}

// A mission holds the lock only around its inputs. Its first click copies nothing, so the lock
// is free again while the model picks the next step: a sibling worker takes it then. The
// mission's Copy link waits until the sibling lets go (nothing was copied while the sibling
// held it); its link lands 1.5 s after the click, and the guard waits for it, reads it for the
// mission and lets the lock go before the model's last turn. A second holder takes the lock in
// that turn and puts its own link on the desktop: the mission's late copy never lands over it,
// and the road's link is the mission's own.
TEST_P(SiblingHold, TheMissionHoldsTheLockAroundItsInputsAndWaitsForALateCopy) {
  const MissionRow& row = GetParam();
  start(false);  // a page's copy reaches the desktop
  if (row.without_publisher) _claude_share_publisher = no_link_publisher;
  auto page = show(row.site, row.key, row.state, row.path);
  // Where the mission clicks: a control that copies nothing, then a Copy link.
  run(page->evaluate(
      "(js) => { const add = (label, left, click) => { const x = document.createElement('button');"
      " x.textContent = label; x.style.cssText = 'position: fixed; left: ' + left + 'px; top: 560px;"
      " width: 300px; height: 150px; z-index: 99'; x.setAttribute('onclick', click);"
      " document.body.appendChild(x); };"
      " add('More', 700, \"document.body.dataset.more = 'opened'\"); add('Copy link', 300, js); }",
      Record(late_copies("mission", row.mine))));

  core::ClipboardLock sibling;
  std::atomic<bool> sibling_took{false}, second_took{false}, late_landed{false};
  std::string second_read = "not read";
  const std::string theirs = "https://other.test/share/second-holder-9";
  Record copies_at_let_go = "not let go";
  peer.push(anthropic::computer(anthropic::left_click(850, 635), "Opening the menu"));
  auto copy = anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link");
  copy.on_answer = [&] {
    sibling = core::try_clipboard_lock();
    sibling_took = sibling.held();
  };
  peer.push(copy);
  auto done = anthropic::text("Copied the link.");
  done.on_answer = [&] {
    // A second holder between its own copy and its read, while the model answers.
    core::ClipboardLock second = core::try_clipboard_lock();
    second_took = second.held();
    if (!second_took || !put_on_desktop(theirs)) return;
    late_landed = testkit::wait_until([&] { return server.state("late-copy").contains("written"); }, 5s);
    second_read = xclip_out();
  };
  peer.push(done);
  // The sibling lets go at a waiter's next try.
  clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != 50ms || !sibling_took || !sibling.held()) co_return;
    copies_at_let_go = co_await page->evaluate("() => document.body.dataset.copies || ''");
    sibling.release();
  };
  auto c = client();
  const LinkResult got = run(row.road(b, &c));
  clock->on_sleep = {};
  EXPECT_EQ(got, row.want);
  EXPECT_TRUE(sibling_took);
  EXPECT_EQ(copies_at_let_go, Record(""));
  EXPECT_TRUE(second_took);
  EXPECT_TRUE(late_landed);
  EXPECT_EQ(second_read, theirs);
  EXPECT_EQ(run(page->evaluate("() => (document.body.dataset.more || '') + '|' + (document.body.dataset.copies || '')")),
            Record("opened|mission,"));
  EXPECT_EQ(peer.request_count(), 3u);
  EXPECT_TRUE(core::try_clipboard_lock().held());
}

INSTANTIATE_TEST_SUITE_P(Missions, SiblingHold, ::testing::ValuesIn(mission_rows()),
                         [](const auto& info) { return std::string(info.param.id); });

// Gemini's share road on a desktop whose clipboard manager puts an earlier research's link back
// after every emptying: the emptying before a copy never gets the clipboard empty, and that link
// sits there through the copy. Only a new text is a copy: when the dialog's Copy link or the
// mission's copies nothing, no link is taken and the road falls back to the page's own address
// as with no copy; when the mission's Copy link copies, its own link is taken.
TEST_F(AgentShareDesktop, ALinkPutBackAfterEveryEmptyingIsNeverACopy) {
  start(false);  // a page's copy reaches the desktop
  const std::string previous = "https://gemini.google.com/share/previous-research-1";
  const std::string mine = "https://gemini.google.com/share/mine-r1";
  struct Case {
    const char* what;
    Record state;
    std::string mission_click;  // what the mission's Copy link does; none when empty
    std::string marks;          // what the page's controls marked
    bool taken;
  } cases[] = {
      {"the mission's own copy fails", {{"page", "<p>conversation</p>"}}, "document.body.dataset.copies = 'none,'",
       "none,", false},
      {"the mission's own copy lands", {{"page", "<p>conversation</p>"}}, copies("mission", mine), "mission,", true},
      {"the dialog's Copy link copies nothing",
       {{"page", kShareBtn},
        {"dialog", "<div class=\"cdk-overlay-pane\"><button aria-label=\"Copy link\" "
                   "onclick=\"document.body.dataset.copies = 'dom,'\">Copy link</button></div>"}},
       "", "dom,", false},
  };
  const size_t first = lines().size();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(xclip_in(previous));
    // It puts the link back as soon as it sees the clipboard empty.
    testkit::ClipboardManager manager(previous, 0ms);
    auto page = show("gemini.google.com", "gemini-share", k.state, "/app/conv-1");
    if (!k.mission_click.empty()) {
      run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                         " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                         " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                         Record(k.mission_click)));
      peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
      peer.push(anthropic::text("Copied the link."));
    } else {
      peer.push(anthropic::text("The link is not shown."));
    }
    auto c = client();
    const std::string address = b->current_url();
    const LinkResult got = run(extract_share_link_gemini(b, &c));
    manager.stop();
    EXPECT_GT(manager.put_backs(), 0);
    EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record(k.marks));
    EXPECT_EQ(got, (LinkResult{k.taken ? mine : address, "Gemini Deep Research", "gemini", k.taken, "", true}));
  }
  // The clipboard that would not empty is said once.
  const auto said = lines_since(first);
  EXPECT_EQ(std::count(said.begin(), said.end(),
                       "[WARN] [clipboard] The clipboard still holds text after it was emptied (a clipboard manager "
                       "may put its last entry back) — that text is never taken for a new copy"),
            1);
}

// A road of each platform's own, on a desktop whose clipboard manager writes its last entry (an
// earlier research's public link of the same platform) back 50 ms, 500 ms, 3 s or 5 s after it
// saw the clipboard empty: within the arming's looks, or after them. The road's copy control
// either copies nothing, or copies this research's link only after the road has read the
// earlier link once (the page's own copy landing after the put-back). The earlier link is never
// taken: the copy is, or the road falls back to what it has without one. Claude's publish road
// presses Copy link up to three times, each armed anew: beside managers that put back 3 s and
// 3.5 s after an emptying, the put-back still due from the first press lands while the second
// press is armed or read, and is never taken either. Each case runs under the owner rule (the X server
// names the clipboard's owner here) and under the time rules alone.
struct PutBackRow {
  const char* id;
  std::string site, key, path;
  // The page's state; "{copy}" in it reads as the copy control's onclick.
  Record state;
  std::function<asio::awaitable<LinkResult>(browser::BrowserPtr, const core::llm::AnthropicClient*)> road;
  std::string previous, mine;
  LinkResult with_copy, without_copy;  // the url "" reads as the page's own address
  int missions_without;  // the model's turns that end a mission with no input
  int missions_with;
  int presses_without;   // the presses of the copy control when it copies nothing
  // The pause before the road's reads of the clipboard (between its polled reads, or before
  // its one look).
  std::chrono::milliseconds read_pause = 250ms;
};

std::vector<PutBackRow> put_back_rows() {
  const std::string copy_link = "<button onclick=\"{copy}\">Copy link</button>";
  return {
      {"ChatgptCreateLink", "chatgpt.com", "chatgpt-share", "/c/conv-1",
       {{"page", kShareBtn}, {"dialog", "<div role=\"dialog\"><button onclick=\"{copy}\">Create link</button></div>"}},
       [](auto b, auto c) { return extract_share_link_chatgpt(b, c); }, "https://chatgpt.com/share/previous-research-1",
       "https://chatgpt.com/share/mine-p1",
       {"https://chatgpt.com/share/mine-p1", "Research Brief", "chatgpt", true, "", false},
       {"", "Research Brief", "chatgpt", false, "", true}, 1, 0, 1, 2s},
      {"GeminiCopyLink", "gemini.google.com", "gemini-share", "/app/conv-1",
       {{"page", kShareBtn},
        {"dialog", "<div class=\"cdk-overlay-pane\"><button aria-label=\"Copy link\" onclick=\"{copy}\">Copy link"
                   "</button></div>"}},
       [](auto b, auto c) { return extract_share_link_gemini(b, c); },
       "https://gemini.google.com/share/previous-research-1", "https://gemini.google.com/share/mine-p1",
       {"https://gemini.google.com/share/mine-p1", "Gemini Deep Research", "gemini", true, "", false},
       {"", "Gemini Deep Research", "gemini", false, "", true}, 1, 0, 1},
      {"ClaudePublishCopyLink", "claude.ai", "claude-share", "/chat/conv-1",
       {{"cards", Record::array({"report"})}, {"publish", "<div role=\"dialog\">" + copy_link + "</div>"}},
       [](auto b, auto c) { return extract_share_link_claude(b, c); },
       "https://claude.site/artifacts/previous-research-1", "https://claude.site/artifacts/mine-p1",
       {"https://claude.site/artifacts/mine-p1", "Claude Deep Research", "claude", true, "", false},
       {"", "Claude Deep Research", "claude", false, "", true}, 2, 0, 3},
      {"NotebooklmCopyLink", "notebooklm.google.com", "notebooklm-notebook", "/notebook/nb-1",
       {{"page", "<button aria-label=\"Share\" data-share>Share</button>"},
        {"dialog", "<div role=\"dialog\">" + copy_link + "</div>"}},
       [](auto b, auto c) { return extract_notebooklm_url(b, c); },
       "https://notebooklm.google.com/notebook/previous-research-1", "https://notebooklm.google.com/notebook/mine-p1",
       {"https://notebooklm.google.com/notebook/mine-p1", "NotebookLM Notebook", "notebooklm", false, "", false},
       {"", "NotebookLM Notebook", "notebooklm", false, "", false}, 1, 1, 1},
  };
}

struct PutBackCase {
  PutBackRow row;
  std::chrono::milliseconds after;  // the manager's delay
  // The press of the copy control at whose reads the put-back is waited for: the first, or
  // (Claude's road) the second, armed after the first press's emptying while its put-back is
  // still due.
  int at_press = 1;
  bool owner_rule = true;  // else the owner look is turned off: the time rules alone
};

void PrintTo(const PutBackCase& k, std::ostream* os) {
  *os << k.row.id << "/" << k.after.count() << "ms/press " << k.at_press << (k.owner_rule ? "/owner" : "/time");
}

std::vector<PutBackCase> put_back_cases() {
  std::vector<PutBackCase> out;
  for (const bool owner_rule : {true, false})
    for (const PutBackRow& row : put_back_rows()) {
      for (const auto after : {50ms, 500ms, 3000ms, 5000ms}) out.push_back({row, after, 1, owner_rule});
      if (row.presses_without > 1)
        for (const auto after : {3000ms, 3500ms}) out.push_back({row, after, 2, owner_rule});
    }
  return out;
}

class PutBackLate : public AgentShareDesktop, public ::testing::WithParamInterface<PutBackCase> {};

// The page's copy control, as the rows use it: it marks body[data-copies]; with `mine` it makes
// window.copyNow(), which writes that link when the test calls it, and wraps the page's
// clipboard read so that its first call gives what the clipboard holds and then writes the
// link (a road that reads the page's clipboard once, then the desktop's).
std::string copy_control(const std::string& mine) {
  std::string js = "document.body.dataset.copies = (document.body.dataset.copies || '') + 'copy,';";
  if (!mine.empty())
    js += " window.copyNow = () => navigator.clipboard.writeText('" + mine +
          "').then(() => 'written', (e) => String(e)); const read = navigator.clipboard.readText.bind("
          "navigator.clipboard); let once = false; navigator.clipboard.readText = async () => { const v = await "
          "read(); if (!once) { once = true; await window.copyNow(); } return v; };";
  return js;
}

std::string with_control(std::string html, const std::string& control) {
  for (size_t at = html.find("{copy}"); at != std::string::npos; at = html.find("{copy}", at + control.size()))
    html.replace(at, 6, control);
  return html;
}

// Inside a coroutine on the loop: waits until `pred` holds, looking every 20 ms; false when
// `bound` passed first.
asio::awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds bound = 5s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

TEST_P(PutBackLate, AnEarlierLinkPutBackAfterTheArmingIsNeverTheRoadsLink) {
  const PutBackCase& k = GetParam();
  const PutBackRow& row = k.row;
  std::optional<testkit::TimeRulesOnly> time_rules;
  if (k.owner_rule) {
    std::string why;
    ASSERT_TRUE(core::clipboard_owner_rule(&why)) << "the owner look does not work here: " << why;
  } else {
    time_rules.emplace();
  }
  start(false);  // a page's copy reaches the desktop
  // Real time: the manager's delay is real, and the arming's looks must run their length.
  clock.emplace(1);
  for (const bool copies_after_put_back : {false, true}) {
    SCOPED_TRACE(copies_after_put_back ? "the page copies after the put-back" : "the page copies nothing");
    ASSERT_NO_FATAL_FAILURE(xclip_in(row.previous));
    testkit::ClipboardManager manager(row.previous, k.after);
    Record state = row.state;
    const std::string control = copy_control(copies_after_put_back ? row.mine : std::string());
    for (auto& [key, v] : state.items())
      if (v.is_string()) v = with_control(v.get<std::string>(), control);
    auto page = show(row.site, row.key, state, row.path);
    const int missions = copies_after_put_back ? row.missions_with : row.missions_without;
    for (int i = 0; i < missions; ++i) peer.push(anthropic::text("The link is not shown."));
    // At the first pause before the reads of the press `at_press`, the put-back lands (waited
    // for, at most 5 s past its due time); at the next one, the road has read the earlier link
    // once more, and the page's copy lands (a road that looks once has its page's copy land at
    // its look at the page's clipboard).
    std::string press_marks;
    for (int i = 0; i < k.at_press; ++i) press_marks += "copy,";
    bool put_back_seen = false;
    Record marks_at_wait = "not waited";
    Record copied = "not copied";
    clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      if (d != row.read_pause) co_return;
      if (!put_back_seen) {
        const Record marks = co_await page->evaluate("() => document.body.dataset.copies || ''");
        if (marks != Record(press_marks)) co_return;
        marks_at_wait = marks;
        put_back_seen = co_await until([&] { return manager.put_backs() > 0 && xclip_out() == row.previous; },
                                       k.after + 5s);
        co_return;
      }
      if (d == 250ms && copies_after_put_back && copied == Record("not copied"))
        copied = co_await page->evaluate("() => window.copyNow ? window.copyNow() : 'no control'");
    };
    const size_t asked = peer.request_count();
    auto c = client();
    const std::string address = b->current_url();
    const LinkResult got = run(row.road(b, &c));
    clock->on_sleep = {};
    manager.stop();
    EXPECT_EQ(marks_at_wait, Record(press_marks)) << "the wait at the reads of press " << k.at_press;
    EXPECT_TRUE(put_back_seen) << "the wait for the manager's put-back of " << row.previous;
    if (copies_after_put_back && row.read_pause == 250ms) {
      EXPECT_EQ(copied, Record("written")) << "the page's copy at the road's next read pause";
    }
    std::string marks;
    for (int i = 0; i < (copies_after_put_back ? k.at_press : row.presses_without); ++i) marks += "copy,";
    EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record(marks));
    LinkResult want = copies_after_put_back ? row.with_copy : row.without_copy;
    if (want.url.empty()) want.url = address;
    EXPECT_EQ(got, want);
    EXPECT_EQ(peer.request_count() - asked, size_t(missions));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, PutBackLate, ::testing::ValuesIn(put_back_cases()), [](const auto& info) {
  const PutBackCase& k = info.param;
  return std::string(k.row.id) + (k.at_press > 1 ? "AtItsSecondPress" : "") + "After" +
         std::to_string(k.after.count()) + "ms" + (k.owner_rule ? "" : "TimeRules");
});

// Two researches on one platform, one after the other in two tabs. The first one's Copy link
// writes its link late, after its own watch and its grace have ended, so it keeps its
// conversation's address and marks the clipboard for Gemini. That late write lands inside the
// second one's watch, after the second one's own copy: under the mark only what the second page
// itself wrote counts, so the second research takes its own link and never the first one's.
TEST_F(AgentShareDesktop, AnotherPagesLateCopyInsideTheWatchIsNeverTaken) {
  start(false);  // a page's copy reaches the desktop
  const std::string first_link = "https://gemini.google.com/share/first-research-1";
  const std::string second_link = "https://gemini.google.com/share/second-research-2";
  auto add_copy_link = [&](cdp::PagePtr page, const std::string& js) {
    run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                       " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                       " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                       Record(js)));
  };
  // The first page's copy waits for its site's answer, which comes when the test lets it.
  auto first_page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-1");
  add_copy_link(first_page, "document.body.dataset.copies = 'first,'; window.lateCopy = () => "
                            "navigator.clipboard.writeText('" + first_link + "').then(() => 'written', (e) => String(e))");
  peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
  peer.push(anthropic::text("Copied the link."));
  auto c = client();
  const LinkResult first = run(extract_share_link_gemini(b, &c));
  EXPECT_EQ(first, (LinkResult{first_page->url(), "Gemini Deep Research", "gemini", false, "", true}));

  run(b->new_tab());
  auto second_page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-2");
  add_copy_link(second_page, copies("second", second_link));
  peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
  peer.push(anthropic::text("Copied the link."));
  // At the watch's first pause after the second page's copy, the first page's late copy lands.
  Record late = "not written";
  clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != CopyGuardPoll || late != Record("not written")) co_return;
    const Record marks = co_await second_page->evaluate("() => document.body.dataset.copies || ''");
    if (marks != Record("second,")) co_return;
    late = co_await first_page->evaluate("() => window.lateCopy()");
  };
  const size_t from = lines().size();
  const LinkResult second = run(extract_share_link_gemini(b, &c));
  clock->on_sleep = {};
  EXPECT_EQ(late, Record("written"));
  EXPECT_EQ(xclip_out(), first_link);
  EXPECT_EQ(second, (LinkResult{second_link, "Gemini Deep Research", "gemini", true, "", true}));
  EXPECT_THAT(lines_since(from), ::testing::Not(Contains(::testing::HasSubstr("different copies landed"))));
  EXPECT_EQ(peer.request_count(), 4u);
}

// A copy that lands after its mission's watch is never the next mission's. Two Gemini
// researches in turn, in two tabs, each mission clicking its page's Copy link once and ending at
// its next turn; no Copy link writes its link within its watch:
// - the first one's lands only once its mission has ended and let the clipboard go: the
//   research keeps its conversation's address, and the clipboard is marked for Gemini;
// - it lands inside the second one's watch, whose own Copy link copied nothing: under the mark
//   only what the second page itself copies counts, so the second research keeps its address
//   too and never records the first one's link.
TEST_F(AgentShareDesktop, ALateCopyIsNeverTheNextMissions) {
  start(false);  // a page's copy reaches the desktop
  auto add_copy_link = [&](cdp::PagePtr page, const std::string& js) {
    run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                       " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                       " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                       Record(js)));
  };
  // A Copy link whose write waits for its site's answer, which comes when the test lets it.
  auto late_copy_link = [&](cdp::PagePtr page, const std::string& mark, const std::string& link) {
    add_copy_link(page, "document.body.dataset.copies = '" + mark + ",'; window.lateCopy = () => "
                        "navigator.clipboard.writeText('" + link + "').then(() => 'written', (e) => String(e))");
  };
  // The mission's two turns: the click, then its end; `ended` is set as the last turn is asked.
  std::atomic<bool> ended{false};
  auto script_mission = [&] {
    ended = false;
    peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
    auto done = anthropic::text("Copied the link.");
    done.on_answer = [&] { ended = true; };
    peer.push(done);
  };
  auto c = client();

  const std::string second_link = "https://gemini.google.com/share/second-research-2";
  auto second_page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-2");
  late_copy_link(second_page, "second", second_link);
  script_mission();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_share_link_gemini(b, &c)),
            (LinkResult{second_page->url(), "Gemini Deep Research", "gemini", false, "", true}));
  EXPECT_THAT(lines_since(from),
              Contains("[INFO] [Gemini Deep Research] The share mission: ended without its copy — for the next 60 s a "
                       "mission on gemini.google.com takes only what its own page copies"));
  EXPECT_TRUE(core::late_copy_marked("gemini.google.com", "another step"));

  run(b->new_tab());
  auto third_page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-3");
  add_copy_link(third_page, "document.body.dataset.copies = 'third,'");
  script_mission();
  // At the third watch's first pause after its click, the second page's copy lands.
  Record second_late = "not written";
  clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != CopyGuardPoll || ended || second_late != Record("not written")) co_return;
    if (co_await third_page->evaluate("() => document.body.dataset.copies || ''") != Record("third,")) co_return;
    second_late = co_await second_page->evaluate("() => window.lateCopy()");
  };
  EXPECT_EQ(run(extract_share_link_gemini(b, &c)),
            (LinkResult{third_page->url(), "Gemini Deep Research", "gemini", false, "", true}));
  clock->on_sleep = {};
  EXPECT_EQ(second_late, Record("written"));
  EXPECT_EQ(xclip_out(), second_link);
  EXPECT_EQ(peer.request_count(), 4u);
}

// A mission's Copy link writes its link only after the input's watch, once the site answers.
// The mission ends without its copy, keeps the clipboard once more and takes what lands then:
// the late copy is its own, whether it landed while the model answered its last turn or during
// the grace, and no mark is left. A sibling that holds the clipboard when the mission ends goes
// first, and a Stop ends the mission at once: no grace, and the mark keeps the late copy from
// the next mission.
TEST_F(AgentShareDesktop, ALateCopyWithinTheGraceIsTheMissionsOwn) {
  start(false);  // a page's copy reaches the desktop
  const std::string link = "https://gemini.google.com/share/mine-grace-1";
  const std::string grace_line =
      "[INFO] [Gemini Deep Research] The share mission: no copy yet — it keeps the clipboard a few seconds more for one";
  const std::string mark_line =
      "[INFO] [Gemini Deep Research] The share mission: ended without its copy — for the next 60 s a mission on "
      "gemini.google.com takes only what its own page copies";
  const std::string wait_line =
      "[INFO] [Gemini Deep Research] The share mission: no copy yet, and another mission has the clipboard — it "
      "waits a few seconds for it; for the next 60 s a mission on gemini.google.com takes only what its own page "
      "copies";
  const std::string gave_up_line =
      "[INFO] [Gemini Deep Research] The share mission: the clipboard stayed another mission's — it ends without its "
      "copy";
  enum class Lands { InTheLastTurn, InTheGrace, SiblingHolds, SiblingLetsGo, Stopped };
  struct Case {
    const char* what;
    Lands lands;
  } cases[] = {
      {"the copy lands while the model answers its last turn", Lands::InTheLastTurn},
      {"the copy lands during the grace", Lands::InTheGrace},
      {"a sibling holds the clipboard when the mission ends, past the grace", Lands::SiblingHolds},
      {"the copy lands in the last turn, and a sibling holds the clipboard for a moment then", Lands::SiblingLetsGo},
      {"the run is stopped during the click's watch", Lands::Stopped},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(xclip_in(""));
    std::filesystem::remove(core::late_copy_mark_path("gemini.google.com"));
    server.set_state("late-go", Record::object());
    auto page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-1");
    // The click writes the link once the site answers: when the test says so ("late-go"), or
    // when it calls lateCopy itself.
    run(page->evaluate(
        "(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
        " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
        " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
        Record("document.body.dataset.copies = 'copy,'; window.lateCopy = () => navigator.clipboard.writeText('" +
               link + "').then(() => 'written', (e) => String(e)); " + once_site_answers("window.lateCopy()"))));
    peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
    auto done = anthropic::text("Copied the link.");
    std::atomic<bool> ended{false};
    bool landed = false;
    core::ClipboardLock sibling;
    done.on_answer = [&] {
      ended = true;
      if (k.lands != Lands::InTheLastTurn && k.lands != Lands::SiblingLetsGo) {
        if (k.lands == Lands::SiblingHolds) sibling = core::try_clipboard_lock();
        return;
      }
      server.set_state("late-go", Record{{"go", true}});
      landed = testkit::wait_until([&] { return xclip_out() == link; }, 5s);
      if (k.lands == Lands::SiblingLetsGo) sibling = core::try_clipboard_lock();
    };
    if (k.lands != Lands::Stopped) peer.push(done);
    // At the grace's first pause between its looks, the site answers; a Stop comes at the
    // click's watch.
    // The sibling that holds the clipboard for a moment lets it go at the grace's first pause.
    Record late = "not written";
    bool let_go = false;
    clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      if (d != CopyGuardPoll) co_return;
      if (k.lands == Lands::Stopped && !control::_controls.is_stop()) control::_controls.request_stop();
      if (k.lands == Lands::SiblingLetsGo && ended && sibling.held()) {
        sibling.release();
        let_go = true;
      }
      if (k.lands != Lands::InTheGrace || !ended || late != Record("not written")) co_return;
      late = co_await page->evaluate("() => window.lateCopy()");
    };
    const size_t from = lines().size();
    const LinkResult got = run(extract_share_link_gemini(b, &c));
    clock->on_sleep = {};
    const bool held_by_sibling = sibling.held();
    sibling.release();
    control::_controls.reset();
    if (k.lands == Lands::SiblingHolds || k.lands == Lands::Stopped) {
      // Without the clipboard again, the mission ends without its copy, its mark left.
      EXPECT_EQ(held_by_sibling, k.lands == Lands::SiblingHolds);
      EXPECT_EQ(got, (LinkResult{page->url(), "Gemini Deep Research", "gemini", false, "", true}));
      if (k.lands == Lands::SiblingHolds) {
        EXPECT_THAT(lines_since(from), Contains(wait_line));
        EXPECT_THAT(lines_since(from), Contains(gave_up_line));
      } else {
        EXPECT_THAT(lines_since(from), Contains(mark_line));
      }
      EXPECT_THAT(lines_since(from), ::testing::Not(Contains(grace_line)));
      EXPECT_TRUE(core::late_copy_marked("gemini.google.com", "another step"));
    } else if (k.lands == Lands::SiblingLetsGo) {
      // It waits for the clipboard, its mark left meanwhile, and takes the copy its page wrote.
      EXPECT_TRUE(landed);
      EXPECT_TRUE(let_go) << "the wait for the grace's first pause";
      EXPECT_EQ(got, (LinkResult{link, "Gemini Deep Research", "gemini", true, "", true}));
      EXPECT_THAT(lines_since(from), Contains(wait_line));
      EXPECT_THAT(lines_since(from), ::testing::Not(Contains(gave_up_line)));
      EXPECT_THAT(lines_since(from), ::testing::Not(Contains(mark_line)));
      EXPECT_TRUE(core::late_copy_marked("gemini.google.com", "another step"));
    } else {
      EXPECT_EQ(got, (LinkResult{link, "Gemini Deep Research", "gemini", true, "", true}));
      EXPECT_THAT(lines_since(from), ::testing::Not(Contains(mark_line)));
      EXPECT_FALSE(core::late_copy_marked("gemini.google.com", "another step"));
      if (k.lands == Lands::InTheGrace) {
        EXPECT_EQ(late, Record("written"));
        EXPECT_THAT(lines_since(from), Contains(grace_line));
      } else {
        EXPECT_TRUE(landed);
      }
    }
    EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record("copy,"));
  }
}

// The grace never runs into the mission's own cap: a mission whose last turn comes three
// seconds before its cap (at the real clock's pace, the cap's own) keeps the clipboard only
// until a second before it, ends by its last turn, and the road falls back as with no copy,
// without "exceeded". On a busy machine a look at the clipboards takes long (here each read
// of the page's clipboard takes 1.5 s): the grace begins no look that would end past its time.
TEST_F(AgentShareDesktop, TheGraceEndsBeforeTheMissionsCap) {
  clock.reset();
  clock.emplace(1);
  start(false);
  _GEMINI_SHARE_CUA_CAP = 12s;
  struct Case {
    const char* what;
    int page_read_ms;  // how long the page's clipboard read takes; 0: at its own pace
  } cases[] = {{"the reads at their own pace", 0}, {"each page read taking 1.5 s", 1500}};
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(core::late_copy_mark_path("gemini.google.com"));
    const size_t asked = peer.request_count();
    auto page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-1");
    run(page->evaluate("() => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                       " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                       " z-index: 99'; x.onclick = () => { document.body.dataset.copies = 'copy,'; };"
                       " document.body.appendChild(x); }"));
    if (k.page_read_ms > 0)
      run(page->evaluate("(ms) => { const read = navigator.clipboard.readText.bind(navigator.clipboard);"
                         " navigator.clipboard.readText = () => new Promise((ok) => setTimeout(() => ok(read()), ms)); }",
                         Record(k.page_read_ms)));
    std::chrono::steady_clock::time_point first_turn{};
    auto click = anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link");
    click.on_answer = [&] { first_turn = std::chrono::steady_clock::now(); };
    peer.push(click);
    auto done = anthropic::text("Copied the link.");
    done.on_answer = [&] { std::this_thread::sleep_until(first_turn + 9s); };
    peer.push(done);
    const size_t from = lines().size();
    EXPECT_EQ(run(extract_share_link_gemini(b, &c)),
              (LinkResult{page->url(), "Gemini Deep Research", "gemini", false, "", true}));
    const auto said = lines_since(from);
    EXPECT_THAT(said, Contains("[INFO] [Gemini Deep Research] The share mission: no copy yet — it keeps the "
                               "clipboard a few seconds more for one"));
    EXPECT_THAT(said, Contains("[INFO] [Gemini Deep Research] The share mission: ended without its copy — for the "
                               "next 60 s a mission on gemini.google.com takes only what its own page copies"));
    EXPECT_THAT(said, ::testing::Not(Contains("[WARN] [Gemini Deep Research] CUA fallback exceeded 90s — using "
                                              "best-effort URL")));
    EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record("copy,"));
    EXPECT_EQ(peer.request_count() - asked, 2u);
  }
}

// A mission's first Copy link writes its link only after the input's watch, while the model
// picks its next step and nobody else has the clipboard; the model then clicks Copy link again,
// which copies the same link at once. That link was on the clipboard when the second input
// began, but it landed there from this mission's first input: it is the mission's copy, not
// "not new". The late write is the page's own (once the test lets the site answer) or comes
// from elsewhere on the desktop; under another Gemini step's late-copy mark only the page's
// own write is the mission's.
TEST_F(AgentShareDesktop, ALateCopyThenTheSameLinkCopiedAtTheNextInputIsTaken) {
  start(false);  // a page's copy reaches the desktop
  const std::string link = "https://gemini.google.com/share/mine-late-1";
  struct Case {
    const char* what;
    bool page_writes;    // the page's own late write, else another program's on the desktop
    bool another_mark;   // another Gemini step's late-copy mark stands
  } cases[] = {
      {"the page's late write", true, false},
      {"the page's late write under another step's mark", true, true},
      {"a late write on the desktop", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The last case's link stays on the clipboard: one that was there before the first
    // emptying is never a copy, so each case starts from an empty clipboard.
    ASSERT_NO_FATAL_FAILURE(xclip_in(""));
    if (k.another_mark) core::mark_late_copy("gemini.google.com", "another step");
    server.set_state("late-go", Record::object());
    server.set_state("late-copy", Record::object());
    auto page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-1");
    // The first click writes the link once the site answers (the test's "late-go"); the
    // second writes it at once.
    const std::string write = "navigator.clipboard.writeText('" + link + "')";
    std::string first = k.page_writes
                            ? once_site_answers(write + ".then(() => navigator.sendBeacon('/__fixture/late-copy/state', "
                                                        "JSON.stringify({written: true})))")
                            : "";
    run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                       " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                       " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                       Record("document.body.dataset.copies = (document.body.dataset.copies || '') + 'copy,';"
                              " if (document.body.dataset.copies === 'copy,') { " + first + " } else " + write)));
    peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
    // The first click's copy lands while the model answers (the site's server was slow).
    auto again = anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link again");
    bool landed = false;
    again.on_answer = [&] {
      if (!k.page_writes) {
        landed = put_on_desktop(link);
        return;
      }
      server.set_state("late-go", Record{{"go", true}});
      landed = testkit::wait_until([&] { return server.state("late-copy").contains("written"); }, 5s) &&
               testkit::wait_until([&] { return xclip_out() == link; }, 5s);
    };
    peer.push(again);
    peer.push(anthropic::text("Copied the link."));
    auto c = client();
    EXPECT_EQ(run(extract_share_link_gemini(b, &c)), (LinkResult{link, "Gemini Deep Research", "gemini", true, "", true}));
    EXPECT_TRUE(landed);
    EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record("copy,copy,"));
    std::filesystem::remove(core::late_copy_mark_path("gemini.google.com"));
  }
}

// NotebookLM's share mission has no cap of its own: a Pause that comes right after its Copy
// link must not keep the clipboard until the Resume. The guard reads the copy and lets the lock
// go before the loop's next turn, so while the mission waits paused another worker takes the
// lock at once; after the Resume the mission ends and its link is the one it copied.
TEST_F(AgentShareDesktop, APauseRightAfterTheMissionsCopyHoldsNoLock) {
  start(false);  // a page's copy reaches the desktop
  const std::string mine = "https://notebooklm.google.com/notebook/mine-p1";
  auto page = show("notebooklm.google.com", "notebooklm-notebook", {{"page", "<p>notebook</p>"}}, "/notebook/nb-1");
  run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                     " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                     " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                     Record(copies("mission", mine))));
  peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
  peer.push(anthropic::text("Copied the link."));
  // The user's Pause lands as the Copy link is clicked; while the loop waits in it, another
  // worker tries the lock, then the user resumes.
  std::optional<bool> free_in_pause;
  auto user = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto nap = [&ex]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    for (;;) {
      const Record marks = co_await page->evaluate("() => document.body.dataset.copies || ''");
      if (marks != Record("")) break;
      co_await nap();
    }
    control::_controls.request_pause("test");
    while (count("[INFO] Pipeline paused — waiting for resume or stop...") == 0) co_await nap();
    free_in_pause = core::try_clipboard_lock().held();
    control::_controls.request_resume();
  };
  auto task = core::Task::start(core::loop().get_executor(), user());
  auto c = client();
  const LinkResult got = run(extract_notebooklm_url(b, &c));
  run(task.wait());
  control::_controls.reset();
  EXPECT_EQ(got.url, mine);
  ASSERT_TRUE(free_in_pause.has_value());
  EXPECT_TRUE(*free_in_pause);
  EXPECT_EQ(peer.request_count(), 2u);
}

TEST_F(AgentShareDesktop, ChatgptReadsTheDesktopOnlyAfterEmptyingIt) {
  // The desktop's copy is xclip's, beside a headless browser: a row of the time rules.
  testkit::TimeRulesOnly time_rules;
  start(true);  // the page's clipboard is not the desktop's
  const std::string chat = FixtureServer::url("chatgpt.com", "/c/conv-1");
  const std::string link = "https://chatgpt.com/share/desk-1";
  auto c = client();

  // Another program copies the link while the dialog is open: the desktop read takes it.
  ASSERT_NO_FATAL_FAILURE(xclip_in("https://chatgpt.com/share/stale-0"));
  show("chatgpt.com", "chatgpt-share",
       {{"page", kShareBtn}, {"dialog", "<div role=\"dialog\"><button>Create link</button></div>"}}, "/c/conv-1");
  bool copied = true;
  clock->on_sleep = [link, &copied](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d == 2s) copied = put_on_desktop(link) && copied;  // the waits after the two clicks
    co_return;
  };
  EXPECT_EQ(run(extract_share_link_chatgpt(b, &c)), (LinkResult{link, "Research Brief", "chatgpt", true, "", false}));
  clock->on_sleep = {};
  EXPECT_TRUE(copied);

  // A link left on the desktop before the call: emptied before the click and before the
  // mission, so never taken.
  ASSERT_NO_FATAL_FAILURE(xclip_in("https://chatgpt.com/share/stale-1"));
  show("chatgpt.com", "chatgpt-share",
       {{"page", kShareBtn}, {"dialog", "<div role=\"dialog\"><button>Create link</button></div>"}}, "/c/conv-1");
  peer.push(anthropic::text("Clicked Share."));
  EXPECT_EQ(run(extract_share_link_chatgpt(b, &c)), (LinkResult{chat, "Research Brief", "chatgpt", false, "", true}));
}

TEST_F(AgentShareDesktop, ChatgptAFailingEscapeKeepsTheFoundLink) {
  // The desktop's copy is xclip's, beside a headless browser: a row of the time rules.
  testkit::TimeRulesOnly time_rules;
  start(true);
  const std::string link = "https://chatgpt.com/share/kept-2";
  // The desktop holds another program's text when the call starts, never the link it copies (a
  // text the clipboard held before the call is never its copy, and an earlier run of this row
  // leaves that link there).
  ASSERT_NO_FATAL_FAILURE(xclip_in("another program's text"));
  auto page = show("chatgpt.com", "chatgpt-share",
                   {{"page", kShareBtn}, {"dialog", "<div role=\"dialog\"><button>Create link</button></div>"}},
                   "/c/conv-1");
  bool copied = true;
  // The link reaches the desktop while the dialog is open; the tab goes away while the desktop
  // is read (the 3 s bound of that read), so the Escape after it fails.
  clock->on_sleep = [link, page, &copied](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d == 2s) copied = put_on_desktop(link) && copied;
    if (d == 3s) co_await page->close();
  };
  auto c = client();
  const size_t from = lines().size();
  const LinkResult got = run(extract_share_link_chatgpt(b, &c));
  clock->on_sleep = {};
  EXPECT_TRUE(copied);
  EXPECT_EQ(got.url, link);
  EXPECT_FALSE(got.verified);
  EXPECT_FALSE(got.cua_attempted);
  EXPECT_FALSE(got.error.empty());
  EXPECT_THAT(lines_since(from), Contains("[WARN] Link extraction failed (ChatGPT): " + got.error));
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(AgentShareDesktop, GeminiCopiesTheLinkBesideTheSocialButtons) {
  start(false);  // the page's copy reaches the desktop
  const std::string link = "https://gemini.google.com/share/copied-1";
  ASSERT_NO_FATAL_FAILURE(xclip_in("https://gemini.google.com/share/stale-1"));
  show("gemini.google.com", "gemini-share",
       {{"page", kShareBtn},
        {"dialog", "<div class=\"cdk-overlay-pane\">"
                   "<button aria-label=\"Copy link to Twitter\" class=\"share-social\" data-copy-text=\"https://twitter.test/x?share\">t</button>"
                   "<button class=\"social-email\" data-copy-text=\"mail gemini share\">Copy link</button>"
                   "<button data-copy-text=\"" + link + "\">Copy link</button></div>"}},
       "/app/conv-1");
  auto c = client();
  EXPECT_EQ(run(extract_share_link_gemini(b, &c, {})),
            (LinkResult{link, "Gemini Deep Research", "gemini", true, "", false}));
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(AgentShareDesktop, ClaudeTakesTheMissionsCopyAfterItsTimeOut) {
  start(false);
  const std::string link = "https://claude.site/artifacts/cp-1";
  ASSERT_NO_FATAL_FAILURE(xclip_in("https://claude.site/artifacts/stale-1"));
  // A copy control filling the window's top left, so a click at (200, 100) lands on it.
  show("claude.ai", "claude-share",
       {{"cards", Record::array()},
        {"publish", ""}},
       "/chat/conv-1");
  run(b->page->evaluate(
      "(t) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
      " x.style.cssText = 'position: fixed; left: 0; top: 0; width: 400px; height: 200px; z-index: 9';"
      " x.onclick = () => navigator.clipboard.writeText(t); document.body.appendChild(x); }",
      Record(link)));
  _claude_share_publisher = no_link_publisher;
  _CLAUDE_SHARE_CUA_CAP = 20s;  // two seconds at this clock
  peer.push(anthropic::computer(anthropic::left_click(200, 100), "Copying the link"));
  auto held = anthropic::text("late");
  held.delay = 30s;
  peer.push(held);
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_share_link_claude(b, &c, {})),
            (LinkResult{link, "Claude Deep Research", "claude", true, "", true}));
  EXPECT_THAT(lines_since(from),
              Contains("[WARN] [Claude Deep Research] CUA fallback exceeded 90s — using best-effort URL"));
}

// The owner rule on Gemini's road, where the X server names the clipboard's owner: a text is the
// road's copy only while this worker's browser owns the clipboard. The dialog's Copy link copies
// nothing, then the mission clicks twice (one-second model turns), beside a clipboard manager (a
// real xclip owning the selection) that puts an earlier research's link back 50 ms, 500 ms, 3 s
// or 5 s after it saw the clipboard empty: a put-back still due from the road's earlier emptying
// lands inside the mission's watch or its grace. The earlier link is never taken; when the
// mission's second click copies, its own link is. The user's own copy of a link during the
// model's last turn is never the mission's either. A manager that takes the selection over
// right after each copy with the same text (so every copy looks like its own) leaves the
// browser's copy the mission's, and the earlier link it took over still not. A program that
// takes it over right after the page's copy with another link (the user's own copy, another
// program's), after the mission's click or the dialog's Copy link, never gives that link: the
// road keeps the conversation's address.
struct OwnerCase {
  const char* id;
  std::optional<std::chrono::milliseconds> manager;  // none: the user copies during the last turn
  bool second_click_copies;
  bool taker = false;  // a manager that takes each copy over instead
  bool taker_puts_users = false;  // the taker puts the user's link instead of the copy's text
  bool dialog_copies = false;     // the dialog's Copy link copies the road's link
};

void PrintTo(const OwnerCase& k, std::ostream* os) { *os << k.id; }

class OwnerRule : public AgentShareDesktop, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerRule, OnlyTheBrowsersOwnCopyIsTaken) {
  const OwnerCase& k = GetParam();
  std::string why;
  ASSERT_TRUE(core::clipboard_owner_rule(&why)) << "the owner look does not work here: " << why;
  start(false);  // a page's copy reaches the desktop
  clock.emplace(1);  // the managers' delays and the model's turns are real time
  const std::string previous = "https://gemini.google.com/share/previous-research-1";
  const std::string mine = "https://gemini.google.com/share/mine-o1";
  const std::string users = "https://gemini.google.com/share/users-own-1";
  const Record dialog{{"page", kShareBtn},
                      {"dialog", "<div class=\"cdk-overlay-pane\"><button aria-label=\"Copy link\" " +
                                     std::string(k.dialog_copies ? "data-copy-text=\"" + mine + "\" " : "") +
                                     "onclick=\"document.body.dataset.copies = 'dom,'\">Copy link</button></div>"}};
  ASSERT_NO_FATAL_FAILURE(xclip_in(previous));
  std::optional<testkit::ClipboardManager> manager;
  if (k.manager) manager.emplace(previous, *k.manager);
  std::optional<testkit::ClipboardTaker> taker;
  if (k.taker) taker.emplace(k.taker_puts_users ? std::optional<std::string>(users) : std::nullopt);
  auto page = show("gemini.google.com", "gemini-share", dialog, "/app/conv-1");
  run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                     " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                     " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                     Record("document.body.dataset.copies = (document.body.dataset.copies || '') + 'mission,';"
                            " if (document.body.dataset.copies === 'dom,mission,mission,' && " +
                            std::string(k.second_click_copies ? "true" : "false") +
                            ") navigator.clipboard.writeText('" + mine + "')")));
  for (int i = 0; i < 2; ++i)
    peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link").after(1s));
  auto last = anthropic::text("Copied the link.").after(1s);
  std::atomic<bool> user_copied{false};
  if (!k.manager && !k.taker) last.on_answer = [&] { user_copied = put_on_desktop(users); };
  peer.push(last);
  auto c = client();
  const std::string address = b->current_url();
  const LinkResult got = run(extract_share_link_gemini(b, &c));
  if (manager) {
    manager->stop();
    EXPECT_GT(manager->put_backs(), 0);
  } else if (taker) {
    taker->stop();
    std::vector<std::string> taken;
    if (!k.taker_puts_users) taken.push_back(previous);  // the one that began with the clipboard's text
    if (k.second_click_copies || k.dialog_copies) taken.push_back(mine);
    EXPECT_EQ(taker->taken(), taken);
  } else {
    EXPECT_TRUE(user_copied) << "the user's copy never read back";
  }
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record("dom,mission,mission,"));
  EXPECT_EQ(peer.request_count(), 3u);
  // What the page itself wrote is the mission's copy, also when another program's text took the
  // clipboard right after it; that other text is never taken.
  const bool copy_taken = k.second_click_copies;
  EXPECT_EQ(got, (LinkResult{copy_taken ? mine : address, "Gemini Deep Research", "gemini", copy_taken, "", true}));
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnerRule,
                         ::testing::Values(OwnerCase{"Manager50ms", 50ms, false}, OwnerCase{"Manager500ms", 500ms, false},
                                           OwnerCase{"Manager3s", 3s, false}, OwnerCase{"Manager5s", 5s, false},
                                           OwnerCase{"Manager5sThePageCopies", 5s, true},
                                           OwnerCase{"TheUsersCopyDuringTheLastTurn", std::nullopt, false},
                                           OwnerCase{"AManagerTakingEachCopyOver", std::nullopt, false, true},
                                           OwnerCase{"AManagerTakingEachCopyOverThePageCopies", std::nullopt, true, true},
                                           OwnerCase{"AnotherLinkRightAfterThePagesCopy", std::nullopt, true, true, true},
                                           OwnerCase{"AnotherLinkRightAfterTheDialogsCopy", std::nullopt, false, true, true,
                                                     true}),
                         [](const auto& info) { return std::string(info.param.id); });

// Take-overs in a chain, the owner rule on: the Gemini mission's second click copies the page's
// link, and clipboard managers that keep every copy take it over one after another (one that
// re-owns what it just took, or two such managers at once). The owner's changes lead back from
// the last manager to the browser's copy: the road takes the page's link, verified.
struct ChainCase {
  const char* id;
  int managers;
  int times;  // how many times each takes each copy over
};

void PrintTo(const ChainCase& k, std::ostream* os) { *os << k.id; }

class TakeOverChain : public AgentShareDesktop, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(TakeOverChain, TheManagersCopyOfThePagesLinkIsTaken) {
  const ChainCase& k = GetParam();
  std::string why;
  ASSERT_TRUE(core::clipboard_owner_rule(&why)) << "the owner look does not work here: " << why;
  start(false);      // a page's copy reaches the desktop
  clock.emplace(1);  // the managers and the model's turns are real time
  const std::string previous = "https://gemini.google.com/share/previous-research-1";
  const std::string mine = "https://gemini.google.com/share/mine-c1";
  ASSERT_NO_FATAL_FAILURE(xclip_in(previous));
  std::list<testkit::ClipboardTaker> managers;
  for (int i = 0; i < k.managers; ++i) managers.emplace_back(testkit::TakeOver{.times = k.times});
  auto page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-1");
  run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                     " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                     " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                     Record("document.body.dataset.copies = (document.body.dataset.copies || '') + 'mission,';"
                            " if (document.body.dataset.copies === 'mission,mission,') navigator.clipboard.writeText('" +
                            mine + "')")));
  for (int i = 0; i < 2; ++i)
    peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link").after(1s));
  peer.push(anthropic::text("Copied the link.").after(1s));
  auto c = client();
  const LinkResult got = run(extract_share_link_gemini(b, &c));
  for (auto& m : managers) {
    m.stop();
    EXPECT_THAT(m.taken(), Contains(mine));
  }
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record("mission,mission,"));
  EXPECT_EQ(peer.request_count(), 3u);
  EXPECT_EQ(got, (LinkResult{mine, "Gemini Deep Research", "gemini", true, "", true}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeOverChain,
                         ::testing::Values(ChainCase{"AManagerTakingEachCopyOverTwice", 1, 2},
                                           ChainCase{"TwoManagersTakingEachCopyOver", 2, 1}),
                         [](const auto& info) { return std::string(info.param.id); });

// ChatGPT's road reads its Create link's copy 2 s after the click, the owner rule on. A manager
// that takes each copy over 1.5 s after it saw it owns the copy at that read: keeping the copy's
// text, it is followed back to the browser and the road takes the page's own link; putting
// another link instead, it is refused, and the road's mission (which copies nothing) leaves the
// conversation's address.
struct ChatgptTakeOverCase {
  const char* id;
  bool puts_another;
};

void PrintTo(const ChatgptTakeOverCase& k, std::ostream* os) { *os << k.id; }

class ChatgptTakeOver : public AgentShareDesktop, public ::testing::WithParamInterface<ChatgptTakeOverCase> {};

TEST_P(ChatgptTakeOver, ALateTakeOverKeepsOnlyThePagesLink) {
  const ChatgptTakeOverCase& k = GetParam();
  std::string why;
  ASSERT_TRUE(core::clipboard_owner_rule(&why)) << "the owner look does not work here: " << why;
  start(false);      // a page's copy reaches the desktop
  clock.emplace(1);  // the manager's delay and the road's waits are real time
  const std::string previous = "https://chatgpt.com/share/previous-research-1";
  const std::string mine = "https://chatgpt.com/share/mine-t1";
  const std::string another = "https://chatgpt.com/share/users-own-1";
  ASSERT_NO_FATAL_FAILURE(xclip_in(previous));
  testkit::ClipboardTaker taker(
      testkit::TakeOver{.puts = k.puts_another ? std::optional<std::string>(another) : std::nullopt, .after = 1500ms});
  // The manager has taken the clipboard's text over (or, putting its own, knows it) before the
  // road begins.
  if (!k.puts_another) {
    ASSERT_TRUE(pump_until([&] { return taker.taken().size() == 1; })) << "the manager never took the first text";
  }
  auto page = show("chatgpt.com", "chatgpt-share",
                   {{"page", kShareBtn},
                    {"dialog", "<div role=\"dialog\"><button data-copy-text=\"" + mine + "\">Create link</button></div>"}},
                   "/c/conv-1");
  if (k.puts_another) peer.push(anthropic::text("The link is not shown."));
  auto c = client();
  const std::string chat = b->current_url();
  const LinkResult got = run(extract_share_link_chatgpt(b, &c));
  taker.stop();
  std::vector<std::string> taken;
  if (!k.puts_another) taken.push_back(previous);
  taken.push_back(mine);
  EXPECT_EQ(taker.taken(), taken);
  const LinkResult want = k.puts_another ? LinkResult{chat, "Research Brief", "chatgpt", false, "", true}
                                         : LinkResult{mine, "Research Brief", "chatgpt", true, "", false};
  EXPECT_EQ(got, want);
  EXPECT_EQ(peer.request_count(), k.puts_another ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChatgptTakeOver,
                         ::testing::Values(ChatgptTakeOverCase{"AManagerKeepingTheCopyAfterOneAndAHalfSeconds", false},
                                           ChatgptTakeOverCase{"AnotherLinkOneAndAHalfSecondsAfterTheCopy", true}),
                         [](const auto& info) { return std::string(info.param.id); });

// The time rules where the clipboard's owner cannot be known (the owner look turned off), on
// the real share roads beside a clipboard manager (a real xclip owning the selection) that puts
// an earlier research's link back a set time after it saw the clipboard empty. A put-back still
// due from any earlier emptying of the road (its own Copy link, Claude's earlier tries, the
// mission's earlier input) lands in a later arming's watch, or in the mission's grace, where
// that arming found the clipboard empty: the earlier link is never taken. Where the page's
// control copies, its own link is. Each control marks body[data-copies] and copies `mine` only
// when the marks read `copy_when`.
struct FallbackCase {
  const char* id;
  std::string site, key, path;
  Record state;  // "{copy}" in it reads as the road's own copy control's onclick
  std::function<asio::awaitable<LinkResult>(browser::BrowserPtr, const core::llm::AnthropicClient*)> road;
  std::string previous, mine;
  std::chrono::milliseconds manager;
  int clicks;    // the mission's clicks at its Copy link, one-second turns apart
  int answers;   // the model's turns that end a mission
  std::chrono::milliseconds last_turn;
  std::string copy_when, marks;
  LinkResult want;  // the url "" reads as the page's own address
};

void PrintTo(const FallbackCase& k, std::ostream* os) { *os << k.id; }

std::vector<FallbackCase> fallback_cases() {
  const std::string gemini_dialog =
      "<div class=\"cdk-overlay-pane\"><button aria-label=\"Copy link\" onclick=\"{copy}\">Copy link</button></div>";
  const Record gemini_state{{"page", kShareBtn}, {"dialog", gemini_dialog}};
  auto gemini = [](auto b, auto c) { return extract_share_link_gemini(b, c); };
  const std::string g_previous = "https://gemini.google.com/share/previous-research-1";
  const std::string g_mine = "https://gemini.google.com/share/mine-f1";
  const LinkResult g_none{"", "Gemini Deep Research", "gemini", false, "", true};
  const LinkResult g_mine_taken{g_mine, "Gemini Deep Research", "gemini", true, "", true};
  const Record claude_state{{"cards", Record::array({"report"})},
                            {"publish", "<div role=\"dialog\"><button onclick=\"{copy}\">Copy link</button></div>"}};
  auto claude = [](auto b, auto c) { return extract_share_link_claude(b, c); };
  const std::string c_previous = "https://claude.site/artifacts/previous-research-1";
  const std::string c_mine = "https://claude.site/artifacts/mine-f1";
  const LinkResult c_none{"", "Claude Deep Research", "claude", false, "", true};
  auto g = [&](const char* id, std::chrono::milliseconds manager, int clicks, std::chrono::milliseconds last,
               std::string copy_when, std::string marks, LinkResult want, Record state) {
    return FallbackCase{id, "gemini.google.com", "gemini-share", "/app/conv-1", std::move(state), gemini,
                        g_previous, g_mine, manager, clicks, 1, last, std::move(copy_when), std::move(marks),
                        std::move(want)};
  };
  auto cl = [&](const char* id, std::chrono::milliseconds manager, std::string copy_when, int answers,
                LinkResult want) {
    return FallbackCase{id, "claude.ai", "claude-share", "/chat/conv-1", claude_state, claude, c_previous, c_mine,
                        manager, 0, answers, 0ms, std::move(copy_when), "dom,dom,dom,", std::move(want)};
  };
  const std::string two = "dom,mission,mission,";
  return {
      g("GeminiManager50ms", 50ms, 2, 1s, "", two, g_none, gemini_state),
      g("GeminiManager500ms", 500ms, 2, 1s, "", two, g_none, gemini_state),
      g("GeminiManager3s", 3s, 2, 1s, "", two, g_none, gemini_state),
      g("GeminiManager5s", 5s, 2, 1s, "", two, g_none, gemini_state),
      g("GeminiManager5sThePageCopies", 5s, 2, 1s, two, two, g_mine_taken, gemini_state),
      // The model's last turn short enough that the put-back of the mission's one input lands
      // in its grace.
      g("GeminiManager5sPutBackInTheGraceAfterHalfASecond", 5s, 1, 500ms, "", "dom,mission,", g_none, gemini_state),
      g("GeminiManager5sPutBackInTheGraceAfterOneAndAHalfSeconds", 5s, 1, 1500ms, "", "dom,mission,", g_none,
        gemini_state),
      // No dialog: a mission of two inputs, the first one's put-back due in the second's watch.
      g("GeminiMissionOfTwoInputsManager5s", 5s, 2, 1s, "", "mission,mission,", g_none,
        Record{{"page", "<p>conversation</p>"}}),
      cl("ClaudePublishManager3s", 3s, "", 2, c_none),
      cl("ClaudePublishManager3500ms", 3500ms, "", 2, c_none),
      cl("ClaudePublishManager3500msTheThirdTryCopies", 3500ms, "dom,dom,dom,", 0,
         LinkResult{c_mine, "Claude Deep Research", "claude", true, "", false}),
  };
}

class FallbackRule : public AgentShareDesktop, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackRule, NoPutBackOfAnyEarlierEmptyingIsTheRoadsLink) {
  const FallbackCase& k = GetParam();
  testkit::TimeRulesOnly time_rules;
  start(false);      // a page's copy reaches the desktop
  clock.emplace(1);  // the managers' delays and the model's turns are real time
  auto control = [&](const std::string& mark) {
    std::string js = "document.body.dataset.copies = (document.body.dataset.copies || '') + '" + mark + ",';";
    if (!k.copy_when.empty())
      js += " if (document.body.dataset.copies === '" + k.copy_when + "') navigator.clipboard.writeText('" + k.mine +
            "')";
    return js;
  };
  ASSERT_NO_FATAL_FAILURE(xclip_in(k.previous));
  testkit::ClipboardManager manager(k.previous, k.manager);
  Record state = k.state;
  for (auto& [key, v] : state.items())
    if (v.is_string()) v = with_control(v.get<std::string>(), control("dom"));
  auto page = show(k.site, k.key, state, k.path);
  if (k.clicks > 0)
    run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                       " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                       " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                       Record(control("mission"))));
  for (int i = 0; i < k.clicks; ++i)
    peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link").after(1s));
  for (int i = 0; i < k.answers; ++i)
    peer.push(anthropic::text("The link is not shown.").after(i + 1 == k.answers ? k.last_turn : 0ms));
  auto c = client();
  const std::string address = b->current_url();
  const LinkResult got = run(k.road(b, &c));
  manager.stop();
  EXPECT_GT(manager.put_backs(), 0);
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.copies || ''")), Record(k.marks));
  EXPECT_EQ(peer.request_count(), size_t(k.clicks + k.answers));
  LinkResult want = k.want;
  if (want.url.empty()) want.url = address;
  EXPECT_EQ(got, want);
  EXPECT_NE(got.url, k.previous);
}

INSTANTIATE_TEST_SUITE_P(Cases, FallbackRule, ::testing::ValuesIn(fallback_cases()),
                         [](const auto& info) { return std::string(info.param.id); });

// Two researches on one platform where the owner cannot be known. The first one's mission ends
// without its copy and marks the clipboard for Gemini; its Copy link writes late, inside the
// second research's own read of its dialog's Copy link (which copies nothing): under the mark
// the road takes only what its own page wrote, so the second research never records the first
// one's link, and its mission (no input) leaves it its address.
TEST_F(AgentShareDesktop, AnotherResearchsLateCopyInTheRoadsOwnReadIsNeverTaken) {
  testkit::TimeRulesOnly time_rules;
  start(false);  // a page's copy reaches the desktop
  clock.emplace(1);
  const std::string first_link = "https://gemini.google.com/share/first-research-1";
  auto first_page = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-1");
  run(first_page->evaluate(
      "(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
      " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
      " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
      Record("document.body.dataset.copies = 'first,'; window.lateCopy = () => navigator.clipboard.writeText('" +
             first_link + "').then(() => 'written', (e) => String(e))")));
  peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
  peer.push(anthropic::text("Copied the link."));
  auto c = client();
  EXPECT_EQ(run(extract_share_link_gemini(b, &c)),
            (LinkResult{first_page->url(), "Gemini Deep Research", "gemini", false, "", true}));
  ASSERT_TRUE(core::late_copy_marked("gemini.google.com", "another step"));

  run(b->new_tab());
  auto second_page =
      show("gemini.google.com", "gemini-share",
           {{"page", kShareBtn},
            {"dialog", "<div class=\"cdk-overlay-pane\"><button aria-label=\"Copy link\" "
                       "onclick=\"document.body.dataset.copies = 'dom,'\">Copy link</button></div>"}},
           "/app/conv-2");
  peer.push(anthropic::text("The link is not shown."));
  // At the road's first pause between its reads after its Copy link, the first page's late copy
  // lands (and reads back on the desktop).
  Record late = "not written";
  clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != 250ms || late != Record("not written")) co_return;
    if (co_await second_page->evaluate("() => document.body.dataset.copies || ''") != Record("dom,")) co_return;
    late = co_await first_page->evaluate("() => window.lateCopy()");
    (void)co_await until([&] { return xclip_out() == first_link; });
  };
  const LinkResult second = run(extract_share_link_gemini(b, &c));
  clock->on_sleep = {};
  EXPECT_EQ(late, Record("written")) << "the wait for the road's read pause after its Copy link";
  EXPECT_EQ(second, (LinkResult{second_page->url(), "Gemini Deep Research", "gemini", false, "", true}));
  EXPECT_EQ(peer.request_count(), 3u);
}

// Two researches on Gemini at once, in two real browsers (two processes; each owns the
// clipboard when its page copies), each its own research. A's mission clicks its Copy link,
// which copies nothing then; B starts as soon as A has clicked, and its mission's Copy link
// copies nothing. Inside B's first watch A's page writes A's link (a copy landing after A's own
// watch, before A's mission has ended), while A's model takes 4 s over its last turn (so A's
// grace comes after B's second input has emptied the clipboard). B never takes A's link and keeps its conversation's address; A takes it, at
// its grace after B let the clipboard go: from the clipboard, or from what its page wrote where
// B's second input's emptying took it off the clipboard first. Where the owner cannot be known,
// A's mark (left at its arming) keeps B to its own page's writes. The user's own copy of a
// Gemini link landing there instead is nobody's: neither page wrote it.
struct SiblingCase {
  const char* id;
  bool owner_rule;
  int b_inputs;             // B's mission's clicks at its Copy link
  bool users_copy = false;  // the user copies a link where A's copy landed
};

void PrintTo(const SiblingCase& k, std::ostream* os) { *os << k.id; }

class SiblingBrowsers : public AgentShareDesktop, public ::testing::WithParamInterface<SiblingCase> {};

TEST_P(SiblingBrowsers, ASiblingsCopyIsNeverTakenAndItsOwnIsNeverLost) {
  const SiblingCase& k = GetParam();
  std::optional<testkit::TimeRulesOnly> time_rules;
  if (k.owner_rule) {
    std::string why;
    ASSERT_TRUE(core::clipboard_owner_rule(&why)) << "the owner look does not work here: " << why;
  } else {
    time_rules.emplace();
  }
  start(false);  // a page's copy reaches the desktop
  clock.emplace(1);  // the watches and the model's turns are real time
  auto other = std::make_shared<browser::Browser>(home() / "profile-b", false);
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{[&] { run(other->close()); }};
  run(other->start());
  const std::string link_a = "https://gemini.google.com/share/research-a-1";
  const std::string users = "https://gemini.google.com/share/users-own-1";
  auto add_copy_link = [&](cdp::PagePtr page, const std::string& js) {
    run(page->evaluate("(js) => { const x = document.createElement('button'); x.textContent = 'Copy link';"
                       " x.style.cssText = 'position: fixed; left: 300px; top: 560px; width: 300px; height: 150px;"
                       " z-index: 99'; x.setAttribute('onclick', js); document.body.appendChild(x); }",
                       Record(js)));
  };
  auto page_a = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-a");
  // A's site answers once B's Copy link was clicked: A's page writes its link then.
  server.set_state("b-clicks", Record::object());
  add_copy_link(page_a, "document.body.dataset.copies = 'a,';" +
                            std::string(k.users_copy ? "" : " const t = setInterval(() => { if (!fixtureState('b-clicks').marks) return;"
                                                             " clearInterval(t); navigator.clipboard.writeText('" + link_a +
                                                             "').then(() => { document.body.dataset.copies += 'written,'; }); }, 50)"));
  auto page_b = show("gemini.google.com", "gemini-share", {{"page", "<p>conversation</p>"}}, "/app/conv-b", other);
  add_copy_link(page_b, "document.body.dataset.copies = (document.body.dataset.copies || '') + 'b,';"
                        " tellTest('b-clicks', {marks: document.body.dataset.copies})");
  std::string b_marks;
  for (int i = 0; i < k.b_inputs; ++i) b_marks += "b,";
  // Or the user copies a Gemini link of their own then (a program of the desktop, not a page).
  std::atomic<bool> user_copied{false};
  testkit::DesktopLoop user;
  if (k.users_copy)
    user.start([&] {
      while (user.nap(10ms))
        if (server.state("b-clicks").contains("marks")) {
          user_copied = put_on_desktop(users);
          return;
        }
    });
  // Each research's model: its own peer.
  peer.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
  peer.push(anthropic::text("Copied the link.").after(4s));
  peers::AnthropicPeer peer_b;
  peer_b.require_key(testkit::kPeerKey);
  for (int i = 0; i < k.b_inputs; ++i)
    peer_b.push(anthropic::computer(anthropic::left_click(450, 635), "Clicking Copy link"));
  peer_b.push(anthropic::text("Copied the link."));
  core::llm::AnthropicOptions o;
  o.base_url = peer_b.url();
  core::llm::AnthropicClient client_b(testkit::kPeerKey, o);
  auto client_a = client();
  auto waits_a = std::make_shared<core::ClipboardWaits>();
  waits_a->research = "research-a";
  auto waits_b = std::make_shared<core::ClipboardWaits>();
  waits_b->research = "research-b";
  const std::string address_a = page_a->url();
  const std::string address_b = page_b->url();
  auto road_b = [&]() -> asio::awaitable<LinkResult> {
    // B's road begins once A's Copy link was clicked (A then holds the clipboard for its watch).
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; co_await page_a->evaluate("() => document.body.dataset.copies || ''") == Record(""); ++i) {
      if (i == 600) throw std::runtime_error("A's Copy link was never clicked");
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    LinkExtractOptions options_b;
    options_b.clipboard_waits = waits_b;
    co_return co_await extract_share_link_gemini(other, &client_b, options_b);
  };
  auto both = [&]() -> asio::awaitable<std::tuple<LinkResult, LinkResult>> {
    using namespace asio::experimental::awaitable_operators;
    LinkExtractOptions options_a;
    options_a.clipboard_waits = waits_a;
    co_return co_await (extract_share_link_gemini(b, &client_a, options_a) && road_b());
  };
  const auto [got_a, got_b] = run(both());
  user.stop();
  EXPECT_EQ(user_copied, k.users_copy);
  EXPECT_EQ(run(page_a->evaluate("() => document.body.dataset.copies || ''")),
            Record(k.users_copy ? "a," : "a,written,"));
  EXPECT_EQ(run(page_b->evaluate("() => document.body.dataset.copies || ''")), Record(b_marks));
  EXPECT_EQ(got_b, (LinkResult{address_b, "Gemini Deep Research", "gemini", false, "", true}));
  const LinkResult want_a = k.users_copy ? LinkResult{address_a, "Gemini Deep Research", "gemini", false, "", true}
                                         : LinkResult{link_a, "Gemini Deep Research", "gemini", true, "", true};
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(peer_b.request_count(), size_t(k.b_inputs + 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, SiblingBrowsers,
                         ::testing::Values(SiblingCase{"OwnerRuleOneInputOfB", true, 1},
                                           SiblingCase{"OwnerRuleASecondInputOfBAfterTheCopy", true, 2},
                                           SiblingCase{"TimeRulesOneInputOfB", false, 1},
                                           SiblingCase{"TimeRulesASecondInputOfBAfterTheCopy", false, 2},
                                           SiblingCase{"TimeRulesTheUsersCopyInBsWatch", false, 1, true}),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace zv::phases
