// The clipboard against the real xclip on the row's own X server.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "core/clipboard.hpp"
#include "capture.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "testkit/desktop_clipboard.hpp"
#include "testkit/own_display.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

class RealClipboard : public testkit::HomeTest {
 protected:
  void SetUp() override {
    held_ = testkit::run_to_end(acquire_clipboard_lock());
    display_.emplace("DISPLAY", testkit::own_display());
    ASSERT_FALSE(which("xclip").empty()) << "xclip is not installed";
  }

  // Puts text on the clipboard the way another program would. xclip returns before the
  // selection owner it leaves behind has taken the selection, so wait until it has.
  static void copy(const std::string& text) {
    ProcResult r = run_process({"xclip", "-selection", "clipboard", "-i"},
                               {.stdin_text = text,
                                .out = Stdio::Null,
                                .err = Stdio::Null,
                                .timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::read_desktop_clipboard() == strip(text); },
                                    std::chrono::seconds(5)));
  }

  std::optional<testkit::ScopedEnv> display_;
  ClipboardLock held_;
  testkit::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

using testkit::run_to_end;

TEST_F(RealClipboard, ReadsTrimmedText) {
  copy("  Grüße from the desktop \n");
  EXPECT_EQ(get_clipboard(held_), "Grüße from the desktop");
  copy("line one\nline two\n");
  EXPECT_EQ(get_clipboard(held_), "line one\nline two");
}

// A clipboard nobody owns (its last owner served one paste and ended) makes xclip end with
// status 1: that is an empty clipboard, read as the empty text without the missing-tool warning.
TEST_F(RealClipboard, AClipboardWithoutOwnerReadsEmptyAndNoToolIsMissing) {
  ProcResult r = run_process({"xclip", "-loops", "1", "-selection", "clipboard", "-i"},
                             {.stdin_text = std::string("served once"), .out = Stdio::Null, .err = Stdio::Null,
                              .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(testkit::wait_until([] { return testkit::read_desktop_clipboard() == "served once"; },
                                  std::chrono::seconds(5)))
      << "waiting for the one-paste owner to serve its text";
  ASSERT_TRUE(testkit::wait_until(
      [] {
        return run_process({"xclip", "-selection", "clipboard", "-o"}, {.timeout = std::chrono::seconds(5)})
                   .exit_code == 1;
      },
      std::chrono::seconds(5)))
      << "waiting for the selection to lose its owner";
  _clipboard_tool_missing_warned.clear();
  std::string got = "unread";
  EXPECT_EQ(test::captured([&] { got = get_clipboard(held_); }), "");
  EXPECT_EQ(got, "");
  EXPECT_EQ(run_to_end(get_clipboard_async(held_)), "");
  EXPECT_TRUE(_clipboard_tool_missing_warned.empty());
}

TEST_F(RealClipboard, ClearEmptiesAtOnce) {
  copy("something stale");
  ASSERT_EQ(get_clipboard(held_), "something stale");
  auto t0 = std::chrono::steady_clock::now();
  // Not under an output capture: xclip's selection owner would inherit the capture's copy of
  // the test's standard output and hold it open.
  clear_clipboard(held_);
  // The selection owner xclip leaves behind must not hold the call until its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(testkit::wait_until([&] { return get_clipboard(held_).empty(); }, std::chrono::seconds(5)));
}

TEST_F(RealClipboard, ArmThenPollSeesOnlyTheFreshCopy) {
  copy("https://share.test/previous-agent");
  // Arming returns once the clipboard reads empty: no wait of the caller's own.
  run_to_end(_arm_clipboard_async(held_));
  ASSERT_EQ(get_clipboard(held_), "");
  auto is_link = [](const std::string& v) { return v.rfind("https://share.test/", 0) == 0; };
  // Nothing copied since arming: the stale link cannot pass.
  auto none = run_to_end(_read_clipboard_after_copy(held_, is_link, {.tries = 2, .delay = 0.01}));
  EXPECT_EQ(none, (std::pair<std::string, std::string>{"", ""}));
  copy("https://share.test/this-agent\n");
  auto got = run_to_end(_read_clipboard_after_copy(held_, is_link));
  EXPECT_EQ(got, (std::pair<std::string, std::string>{"https://share.test/this-agent",
                                                      "https://share.test/this-agent"}));
}

// A clipboard manager that writes its last entry back half a second after it saw the clipboard
// empty does so after the arming's looks: the arming still knows that text from its read before
// the emptying, and the read after the copy refuses it whenever it comes back, then takes the
// copy that follows.
TEST_F(RealClipboard, ATextPutBackAfterTheArmingIsNeverACopy) {
  using namespace std::chrono_literals;
  const std::string previous = "https://share.test/previous-research";
  const std::string mine = "https://share.test/this-research";
  auto is_link = [](const std::string& v) { return v.rfind("https://share.test/", 0) == 0; };
  {
    copy(previous);
    testkit::ClipboardManager manager(previous, 500ms);
    const ArmedClipboard armed = run_to_end(_arm_clipboard_async(held_));
    EXPECT_EQ(armed.earlier, std::vector<std::string>{previous});
    ASSERT_TRUE(testkit::wait_until(
        [&] { return manager.put_backs() > 0 && testkit::read_desktop_clipboard() == previous; }, 5s));
    EXPECT_EQ(run_to_end(_read_clipboard_after_copy(held_, is_link, {.tries = 2, .delay = 0.01}, armed)),
              (std::pair<std::string, std::string>{"", ""}));
    copy(mine);
    EXPECT_EQ(run_to_end(_read_clipboard_after_copy(held_, is_link, {}, armed)),
              (std::pair<std::string, std::string>{mine, mine}));
  }
}

// Where the X server names the clipboard's owner and tells its changes, a read for a browser
// (here the xclip that owns the first copy stands for it) says when the owner allows its text
// only because another program took the selection over from the browser right after its copy:
// a manager keeping the copy does that with the same text, the user's own copy with another.
// Only the browser's page can tell which, so a poll without a note of such texts takes none,
// and one with a note takes it and notes it for its caller to check.
TEST_F(RealClipboard, AReadSaysWhenItsTextCameThroughATakeOver) {
  std::string why;
  ASSERT_TRUE(clipboard_owner_rule(&why)) << "the owner look does not work here: " << why;
  const std::string copied = "https://share.test/the-browsers-copy";
  struct Case {
    const char* id;
    std::optional<std::string> then;  // what another program takes the clipboard over with at once
  };
  for (const Case& c : {Case{"the browser owns it", std::nullopt}, Case{"a manager keeps the copy", copied},
                        Case{"the user copies another link", "https://share.test/the-users-copy"}}) {
    SCOPED_TRACE(c.id);
    follow_clipboard_owner();
    copy(copied);
    const ClipboardOwner browser = clipboard_owner();
    ASSERT_TRUE(browser.known && browser.pid > 0) << "no owner named for the first copy";
    if (c.then) {
      ASSERT_NO_FATAL_FAILURE(copy(*c.then));
      ASSERT_TRUE(testkit::wait_until([&] { return clipboard_owner().pid != browser.pid; }, std::chrono::seconds(5)))
          << "waiting for the other program to own the clipboard";
    }
    const std::string text = c.then.value_or(copied);
    const OwnText read = get_own_clipboard(held_, browser.pid);
    EXPECT_EQ(read.text, text);
    EXPECT_EQ(read.taken_over, c.then.has_value());
    EXPECT_EQ(run_to_end(_read_clipboard_after_copy(held_, {}, {.tries = 1, .own = browser.pid})).first,
              c.then ? "" : text);
    std::vector<std::string> noted{"https://share.test/read-before"};
    const ClipboardPoll poll{.tries = 1, .own = browser.pid, .taken_over = &noted};
    EXPECT_EQ(run_to_end(_read_clipboard_after_copy(held_, {}, poll)).first, text);
    std::vector<std::string> want{"https://share.test/read-before"};
    if (c.then) want.push_back(text);
    EXPECT_EQ(noted, want);
  }
}

TEST_F(RealClipboard, AwaitableArmingEmptiesBeforeItReturns) {
  copy("a long text the user copied");
  run_to_end(_arm_clipboard_async(held_));
  EXPECT_EQ(get_clipboard(held_), "");
  copy("fresh");
  EXPECT_EQ(run_to_end(get_clipboard_async(held_)), "fresh");
  run_to_end(clear_clipboard_async(held_));
  EXPECT_TRUE(testkit::wait_until([&] { return get_clipboard(held_).empty(); }, std::chrono::seconds(5)));
}

TEST_F(RealClipboard, CopyLandingWhileThePollWaits) {
  run_to_end(_arm_clipboard_async(held_));
  ASSERT_EQ(get_clipboard(held_), "");
  asio::io_context ctx;
  // The copy happens on the loop after the first (empty) read, as a late clipboard write does.
  const ClipboardPoll every{.tries = 40, .delay = 0.05};
  auto reads = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    co_return co_await _read_clipboard_after_copy(held_, {}, every);
  };
  auto fut = asio::co_spawn(ctx, reads(), asio::use_future);
  asio::post(ctx, [] { copy("late copy"); });
  ctx.run();
  EXPECT_EQ(fut.get(), (std::pair<std::string, std::string>{"late copy", "late copy"}));
}

}  // namespace
}  // namespace zv::core
