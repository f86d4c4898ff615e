// The verified paste through the real desktop clipboard: headful Chromium under the Xvfb
// fixture, xclip as another program on the desktop, and two browser profiles on one display,
// as two workers of one machine are; and a copy of the extraction that another worker's hold
// of the clipboard keeps off it.
#include <gmock/gmock.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include "browser/extraction_hooks.hpp"
#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "core/clipboard.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/extraction/claude_ladder.hpp"
#include "phases/extraction/hooks.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "phases/brief/paste.hpp"
#include "tests/cdp/harness.hpp"
#include "tests/core/capture.hpp"
#include "testkit/own_display.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using testkit::FixtureServer;
using testkit::pump_until;

std::string display() { return zv::testkit::own_display(); }

// The first line takes 8 characters with its line break, so n = 300 gives a brief of 308.
std::string brief_of(char c, std::size_t n) { return "Brief " + std::string(1, c) + "\n" + std::string(n, c); }

// The lock as another worker of the machine holds it.
struct Holder {
  // The file is opened separately here, and flock ties a lock to the open file, so this one
  // conflicts with the lock of the code under test even inside one process. LOCK_NB makes a lock
  // already taken fail at once instead of hanging. O_CLOEXEC keeps the descriptor out of xclip,
  // whose background copy would otherwise go on holding the lock after release().
  Holder() {
    std::filesystem::create_directories(core::_clipboard_lock_path().parent_path());
    fd = ::open(core::_clipboard_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~Holder() { release(); }
  // Closing the descriptor gives up the lock. Setting it to -1 lets a test release early and the
  // destructor call this again without harm.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

class DesktopPaste : public testkit::BrowserTest {
 protected:
  // The base class must not launch its own browser: SetUp launches a headful one once the display
  // is known to exist.
  DesktopPaste() { launch_in_setup = false; }
  void SetUp() override {
    BrowserTest::SetUp();
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    ctx = launch(headful(profile.path() / "profile"));
  }
  void TearDown() override {
    // Only the two-worker test opens a second browser; it is closed before the base class tears
    // down the rest.
    if (second && second->is_connected()) run(second->close());
    second.reset();
    BrowserTest::TearDown();
  }
  cdp::LaunchOptions headful(const std::filesystem::path& dir) {
    auto o = options();
    o.headless = false;
    // Each browser needs a directory of its own, because Chromium does not run two instances on
    // one profile.
    o.user_data_dir = dir.string();
    o.env["DISPLAY"] = display();
    return o;
  }
  // A composer tab of `context`, treated as focused whichever window the display focuses.
  cdp::PagePtr composer(const cdp::BrowserContextPtr& context) {
    auto page = context->pages().front();
    run(page->goto_(FixtureServer::url("chatgpt.com", "/composer.html"), "load"));
    // Browsers refuse clipboard reads to a document without focus, and two windows on one display
    // cannot both have it.
    run(page->session()->send("Emulation.setFocusEmulationEnabled", Record{{"enabled", true}}));
    return page;
  }
  std::string composer_text(const cdp::PagePtr& page) {
    return run(page->evaluate("document.querySelector('[data-composer]').innerText")).get<std::string>();
  }
  std::string xclip_out() {
    auto r = core::run_process({"xclip", "-o", "-selection", "clipboard"},
                               {.timeout = std::chrono::seconds(5), .env_set = {{"DISPLAY", display()}}});
    return r.out;
  }
  void xclip_in(const std::string& text) {
    // xclip stays in the background to serve the selection. With its output sent to null, it holds
    // no pipe open that the caller would wait on.
    auto r = core::run_process({"xclip", "-selection", "clipboard", "-i"},
                               {.stdin_text = text,
                                .out = core::Stdio::Null,
                                .err = core::Stdio::Null,
                                .timeout = std::chrono::seconds(5),
                                .env_set = {{"DISPLAY", display()}}});
    ASSERT_TRUE(r.ok()) << r.error;
    // Waits until the text can be read back, so a test goes on only when the desktop really holds
    // it.
    ASSERT_TRUE(pump_until([&] { return xclip_out() == text; }));
  }
  cdp::BrowserContextPtr second;
};

TEST_F(DesktopPaste, TheBriefReachesTheDesktopClipboardAndTheComposer) {
  testkit::ScaledClock clock(10);
  auto page = composer(ctx);
  const auto brief = brief_of('a', 300);
  EXPECT_TRUE(run(verified_paste_brief(page, brief, "chatgpt", "ChatGPT")));
  EXPECT_EQ(composer_text(page), brief);
  EXPECT_EQ(xclip_out(), brief);
}

TEST_F(DesktopPaste, APasteWaitsForTheLockWhileAnotherProgramCopiesThenLandsTheBrief) {
  testkit::ScaledClock clock(10);
  bool waiting = false;
  clock.on_sleep = [&](auto d) -> asio::awaitable<void> {
    // This sleep is the sign that the paste has met the held lock. The length must match the
    // lock's retry interval, or `waiting` stays false and the test stops at its first pump.
    if (d == std::chrono::milliseconds(50)) waiting = true;  // the lock's retry
    co_return;
  };
  auto page = composer(ctx);
  const auto brief = brief_of('b', 300);
  // Taken before the paste starts, so the paste cannot get the lock first.
  Holder holder;
  bool result = false;
  auto paste = [&]() -> asio::awaitable<void> {
    result = co_await verified_paste_brief(page, brief, "chatgpt", "ChatGPT");
  };
  auto task = core::Task::start(paste());
  ASSERT_TRUE(pump_until([&] { return waiting; }));
  // The rival's copy is made while the paste waits and before the lock is released. A brief
  // written before the lock was gained would be overwritten here, and the composer would receive
  // the rival's text.
  xclip_in("a rival's copy");
  holder.release();
  ASSERT_TRUE(pump_until([&] { return task.done(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(result);
  EXPECT_EQ(composer_text(page), brief);
}

TEST_F(DesktopPaste, ALockHeldPastThirtySecondsFailsTheStrategy) {
  testkit::StepClock clock;  // the 30 s pass at once
  auto page = composer(ctx);
  Holder holder;
  std::string out;
  bool ok = true;
  out = core::test::captured([&] { ok = run(verified_paste_brief(page, brief_of('c', 300), "chatgpt", "ChatGPT")); });
  EXPECT_FALSE(ok);
  auto lines = core::test::log_tails(out);
  EXPECT_THAT(lines, Contains("[WARN] [ChatGPT] Strategy A (clipboard) raised: clipboard busy"));
  // The brief is 8 + 300 = 308 characters, and none arrived.
  EXPECT_THAT(lines, Contains("[WARN] [ChatGPT] Paste verify (clipboard): 0/308 chars (0%)"));
  // No paste event reached the page, so whatever was on the clipboard was not pasted in place of
  // the brief.
  EXPECT_EQ(run(page->evaluate("window.__pastes.length")), 0);
}

TEST_F(DesktopPaste, TwoWorkersPastingAtOnceEachGetTheirOwnBrief) {
  testkit::ScaledClock clock(10);
  second = launch(headful(profile.path() / "profile-2"));
  auto one = composer(ctx);
  auto two = composer(second);
  // Each brief repeats its own digit, so text from the other worker would show in the comparison.
  const auto brief_one = brief_of('1', 3000), brief_two = brief_of('2', 3000);
  bool ok_one = false, ok_two = false;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that lives until both tasks are done.
  auto paste_one = [&]() -> asio::awaitable<void> {
    ok_one = co_await verified_paste_brief(one, brief_one, "chatgpt", "Worker1");
  };
  auto paste_two = [&]() -> asio::awaitable<void> {
    ok_two = co_await verified_paste_brief(two, brief_two, "chatgpt", "Worker2");
  };
  auto a = core::Task::start(paste_one());
  auto b = core::Task::start(paste_two());
  // Both pastes run on the one loop that this pump drives, and they take turns wherever one of
  // them waits.
  ASSERT_TRUE(pump_until([&] { return a.done() && b.done(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(ok_one);
  EXPECT_TRUE(ok_two);
  EXPECT_EQ(composer_text(one), brief_one);
  EXPECT_EQ(composer_text(two), brief_two);
}

// Claude in chat mode, its answer too short to read from the page: the extraction would press
// the message's Copy control, whose copy lands on the desktop clipboard. While another worker
// holds the clipboard lock past the wait, nothing is pressed, the holder's clipboard keeps its
// text, and the research is told which step was left and why.
TEST_F(DesktopPaste, AChatModeExtractionLeavesAnotherHoldersClipboardAsItIs) {
  testkit::StepClock clock;  // the lock's 30 s pass at once
  install_extraction_hooks();
  control::_runtime.phase = 2;
  // The recorded mode is what sends the extraction down the chat path.
  control::_runtime.agent_modes = {{"claude", {{"actual", "chat"}}}};
  core::init_tracks("run_20260101_120000");
  cloud::detail::clear_recent_events();
  // The answer is the single word "short", while the Copy control would write 300 characters. A
  // press would therefore show on the clipboard.
  server.set_state("copy", {{"html", "<div class=\"font-claude-message\"><p>short</p><button aria-label=\"Copy\" "
                                     "data-copy=\"writeText\" data-text=\"" +
                                         std::string(300, 'r') + "\">Copy</button></div>"}});
  auto page = ctx->pages().front();
  run(page->goto_(FixtureServer::url("claude.ai", "/copy.html"), "load"));
  run(page->session()->send("Emulation.setFocusEmulationEnabled", Record{{"enabled", true}}));
  // Permission is granted beforehand, which leaves the held lock as the reason for not copying.
  ASSERT_TRUE(run(_grant_clipboard_permission(page)));
  Holder holder;
  // xclip does not know about the lock, so the text can be placed while the holder has it.
  xclip_in("the holder's own copy");
  // A starting value that differs from the expected empty string shows that the extraction really
  // returned one.
  std::string got = "unset";
  const std::string out =
      core::test::captured([&] { got = run(extract_claude_response(page, nullptr, nullptr, "Claude", false, false)); });
  EXPECT_EQ(got, "");
  EXPECT_EQ(xclip_out(), "the holder's own copy");
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.clicked === undefined")), true);
  EXPECT_THAT(core::test::log_tails(out), Contains("[WARN] [Claude] chat-mode Copy control not taken: clipboard busy"));
  std::vector<Record> notices;
  for (const auto& e : core::_recent_events.items())
    if (e.value("type", std::string()) == "pipeline_warning") notices.push_back(e);
  ASSERT_EQ(notices.size(), 1u) << out;
  EXPECT_EQ(notices[0]["agent"], "claude");
  EXPECT_EQ(notices[0]["phase"], 2);
  EXPECT_EQ(notices[0]["data"]["message"],
            "Claude's copy of its chat answer was left: another research on this computer held the clipboard");
  // The id joins the phase, the cause, the agent and the step. The step is lower-cased with
  // underscores for blanks and the apostrophe, so "Claude's copy" becomes "claude_s_copy" and the
  // name appears twice.
  EXPECT_EQ(notices[0]["data"]["alert_id"], "phase2_clipboard_busy_claude_claude_s_copy_of_its_chat_answer");
  // The fixture's TearDown does not reset these shared settings, so the test clears them itself.
  control::_runtime.agent_modes = Record::object();
  core::clear_tracks();
  browser::set_extraction_hooks({});
}

}  // namespace
}  // namespace zv::phases
