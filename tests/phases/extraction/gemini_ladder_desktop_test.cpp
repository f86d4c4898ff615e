// Gemini's Copy contents way against the real desktop clipboard: xclip on the row's own Xvfb's
// display, the browser headless so that the page's clipboard and the desktop's differ. What
// the mission copies to the desktop is put there by the model peer as it answers, as the
// real copy lands while the mission runs.
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cloud/events.hpp"
#include "core/clipboard.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "tests/phases/extraction/gemini_page.hpp"
#include "testkit/own_display.hpp"
#include "testkit/desktop_clipboard.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
namespace anthropic = peers::anthropic;

std::string display() { return zv::testkit::own_display(); }

// Puts `text` on the desktop clipboard as another program does, and waits until it shows.
void desktop_copy(const std::string& text) {
  core::ProcResult r = core::run_process({"xclip", "-selection", "clipboard", "-i"},
                                         {.stdin_text = text,
                                          .out = core::Stdio::Null,
                                          .err = core::Stdio::Null,
                                          .timeout = 5s});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::read_desktop_clipboard() == core::strip(text); }, 5s));
}

class GeminiDesktop : public GeminiLadderTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    display_.emplace("DISPLAY", display());
    GeminiLadderTest::SetUp();
    testkit::clear_desktop_clipboard();
  }
  // The mission: a click on Copy contents, during whose guard `on_copy` runs once (the
  // desktop's side of the copy, landing while the guard watches for it), then its answer, on
  // whose way out `on_answer` runs.
  void mission(std::function<void()> on_copy, std::function<void()> on_answer = {}) {
    peer.push(anthropic::computer(anthropic::left_click(100, 720), "Copy contents"));
    auto done = anthropic::text("Copied.");
    done.on_answer = std::move(on_answer);
    peer.push(done);
    copy_during_watch(std::move(on_copy));
  }
  // `on_copy` runs once, during the first guard's watch for a late copy.
  void copy_during_watch(std::function<void()> on_copy) {
    copied_ = false;
    on_copy_ = std::move(on_copy);
    clock->on_sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      if (d == 200ms && !copied_ && core::try_clipboard_lock().held() == false) {
        copied_ = true;
        if (on_copy_) on_copy_();
      }
      co_return;
    };
  }
  void TearDown() override {
    clock->on_sleep = {};
    GeminiLadderTest::TearDown();
  }
  bool copied_ = false;
  std::function<void()> on_copy_;
  std::optional<testkit::ScopedEnv> display_;
  testkit::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  // The mission's copy is xclip's, beside a headless browser: rows of the time rules.
  testkit::TimeRulesOnly time_rules_;
};

TEST_F(GeminiDesktop, TheDesktopClipboardFillsInOnlyForThisMissionsCopy) {
  struct Case {
    const char* what;
    size_t page_len, os_len;  // 0: nothing copied there
    std::string stale;        // on the desktop before the call
    std::string result;
  };
  const std::vector<Case> cases = {
      {"page 1500, desktop 2500: the desktop's", 1500, 2500, "", std::string(2500, 'o')},
      {"page 1500, desktop 1200: neither", 1500, 1200, "", ""},
      {"a long text copied before the call is never taken", 1500, 0, std::string(4000, 'u'), ""},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(peer.pending(), 0u);
    if (!k.stale.empty()) desktop_copy(k.stale);
    auto page = show("<immersive-panel>" + para(100) + "</immersive-panel>",
                     {{"text", std::string(k.page_len, 'p')}, {"mode", "early"}});
    const std::string os(k.os_len, 'o');
    mission([os] {
      if (!os.empty()) desktop_copy(os);
    });
    const size_t from = lines().size();
    EXPECT_EQ(run(extract_gemini_response(page, b, &c)), k.result);
    auto l = ladder_lines(from);
    if (!k.result.empty()) {
      EXPECT_THAT(l, ::testing::Contains("[INFO] [Gemini] T2 recovered 2500 chars from OS clipboard after Copy contents"));
    } else {
      EXPECT_THAT(l, ::testing::Contains(kGeminiT3));
      EXPECT_EQ(l.back(), kGeminiAllFailed);
    }
  }
}

// Another worker's copy asks for the lock while the mission's Copy contents lands: it waits
// only for the mission's input, not for the mission's model turns or the tier's read, so it
// has the lock, copies its own text and reads it back while the mission's model still answers;
// each gets its own text.
TEST_F(GeminiDesktop, ARivalWaitsOnlyForTheMissionsInput) {
  auto page = show("<immersive-panel>" + para(100) + "</immersive-panel>",
                   {{"text", std::string(100, 'p')}, {"mode", "early"}});
  std::atomic<bool> asked{false};
  std::atomic<bool> rival_done{false};
  std::string rival_read;
  bool done_in_turn = false;
  std::thread rival;
  mission(
      [&] {
        desktop_copy(std::string(2500, 'o'));
        rival = std::thread([&] {
          int fd = ::open(core::_clipboard_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          asked = true;
          ::flock(fd, LOCK_EX);
          desktop_copy("the rival's brief");
          rival_read = testkit::read_desktop_clipboard();
          ::close(fd);
          rival_done = true;
        });
        EXPECT_TRUE(testkit::wait_until([&] { return asked.load(); }, 5s));
      },
      [&] { done_in_turn = testkit::wait_until([&] { return rival_done.load(); }, 10s); });
  auto c = client();
  EXPECT_EQ(run(extract_gemini_response(page, b, &c)), std::string(2500, 'o'));
  rival.join();
  EXPECT_TRUE(done_in_turn);
  EXPECT_EQ(rival_read, "the rival's brief");
}

// The mission's Copy contents lands, then another worker takes the lock before the mission's
// next click, whose wait the mission's cap ends: the mission ends there. The tier took its report from the
// copy that landed, so the research is not told that the clipboard was busy.
TEST_F(GeminiDesktop, AWaitThatGaveUpAfterTheCopyLeavesTheReportAndNoBusyNotice) {
  auto page = show("<immersive-panel>" + para(100) + "</immersive-panel>",
                   {{"text", std::string(100, 'p')}, {"mode", "early"}});
  // The copy lands in the first click's watch; the second click is answered once another
  // worker has the lock.
  copy_during_watch([] { desktop_copy(std::string(2500, 'o')); });
  peer.push(anthropic::computer(anthropic::left_click(100, 720), "Copy contents"));
  int holder = -1;
  auto again = anthropic::computer(anthropic::left_click(100, 720), "Copy contents once more");
  again.on_answer = [&] {
    holder = ::open(core::_clipboard_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(holder, LOCK_EX);
  };
  peer.push(again);
  auto c = client();
  const size_t from = lines().size();
  cloud::detail::clear_recent_events();
  EXPECT_EQ(run(extract_gemini_response(page, b, &c)), std::string(2500, 'o'));
  ASSERT_GE(holder, 0);
  ::close(holder);
  EXPECT_THAT(lines_since(from),
              ::testing::Contains("[WARN] [Gemini] The Copy contents mission: 'left_click' not done: the mission "
                                  "ended while it waited for the clipboard lock"));
  EXPECT_THAT(ladder_lines(from),
              ::testing::Contains("[INFO] [Gemini] Extracted via T2 CUA Share & Export + clipboard: 2500 chars"));
  std::vector<std::string> types;
  for (const auto& e : core::_recent_events.items()) types.push_back(e.value("type", std::string()));
  EXPECT_THAT(types, ::testing::Not(::testing::Contains("pipeline_warning")));
}

}  // namespace
}  // namespace zv::phases
