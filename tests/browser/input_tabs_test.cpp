// The session's input primitives and tab operations against real headless Chromium and the
// input-recording fixture page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "browser/browser.hpp"
#include "core/base64.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "session_harness.hpp"

namespace zv::browser {
namespace {

using namespace std::chrono_literals;
using testkit::FixtureServer;
using testkit::pump_until;
using testkit::run_on_loop;

const std::string kPage = "https://input.test/";

class InputTabsTest : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    server.alias("offlist.test", "input.test");
    // A load that the test holds until it lets go (the first request only).
    server.handle("/slow", [this](const testkit::FixtureRequest&) {
      std::unique_lock lock(mu);
      if (slow_hits++ == 0) cv.wait_for(lock, 20s, [this] { return released; });
      return testkit::FixtureResponse{200, "text/html", "<p>slow</p>", {}};
    });
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_session(true, kPage);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    close_session();
  }
  void clear_events() { run(b->page->evaluate("window.__events = []")); }
  // The recorded events of these types, oldest first.
  std::vector<Record> events(std::vector<std::string> types) {
    auto all = run(b->page->evaluate("window.__events"));
    std::vector<Record> got;
    for (auto& e : all)
      if (std::find(types.begin(), types.end(), e.value("type", "")) != types.end())
        got.push_back(e);
    return got;
  }
  std::vector<std::string> keydowns() {
    std::vector<std::string> keys;
    for (auto& e : events({"keydown"})) keys.push_back(e["key"].get<std::string>());
    return keys;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int slow_hits = 0;
};

TEST(KeyComboTest, TranslatesToolNamesAndKeepsTheRest) {
  struct Case {
    const char* combo;
    const char* pressed;
  } cases[] = {{"ctrl+shift+t", "Control+Shift+t"},
               {"ctrl + a", "Control+a"},
               {"CTRL+A", "Control+A"},
               {"Return", "Enter"},
               {"super", "Meta"},
               {"space", " "},
               {"F5", "F5"},
               {"page_down", "page_down"},
               {"cmd+Esc", "Meta+Escape"},
               {"pageup", "PageUp"}};
  for (auto& c : cases) EXPECT_EQ(_translate_key_combo(c.combo), c.pressed) << c.combo;
}

TEST_F(InputTabsTest, KeysReachThePageWithTheirModifiers) {
  run(b->left_click(300, 320));  // focus the input
  struct Case {
    const char* combo;
    std::vector<std::string> keys;
  } cases[] = {{"ctrl + a", {"Control", "a"}},
               {"CTRL+A", {"Control", "A"}},
               {"Return", {"Enter"}},
               {"super", {"Meta"}},
               {"space", {" "}}};
  for (auto& c : cases) {
    clear_events();
    run(b->key(c.combo));
    EXPECT_EQ(keydowns(), c.keys) << c.combo;
  }
  clear_events();
  run(b->key("ctrl+shift+t"));
  auto keys = keydowns();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "Control");
  EXPECT_EQ(keys[1], "Shift");
  EXPECT_EQ(core::to_lower_ascii(keys[2]), "t");
  auto last = events({"keydown"}).back();
  EXPECT_TRUE(last["ctrl"].get<bool>());
  EXPECT_TRUE(last["shift"].get<bool>());
  EXPECT_THROW(run(b->key("page_down")), std::exception);

  run(b->page->evaluate("document.getElementById('inp').value = ''"));
  run(b->type_text("héllo"));
  EXPECT_EQ(run(b->page->evaluate("document.getElementById('inp').value")), "héllo");
}

TEST_F(InputTabsTest, ClicksScrollsAndDrag) {
  clear_events();
  run(b->left_click(150, 130));
  auto clicks = events({"click"});
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["button"], 0);
  EXPECT_EQ(clicks[0]["detail"], 1);
  EXPECT_EQ(clicks[0]["x"], 150);
  EXPECT_EQ(clicks[0]["y"], 130);
  EXPECT_EQ(run(b->page->evaluate("document.body.dataset.clicks")), "1");

  clear_events();
  run(b->double_click(150, 130));
  EXPECT_EQ(events({"dblclick"}).size(), 1u);
  clear_events();
  run(b->triple_click(150, 130));
  EXPECT_EQ(events({"click"}).back()["detail"], 3);
  clear_events();
  run(b->right_click(400, 500));
  EXPECT_EQ(events({"mousedown"}).at(0)["button"], 2);
  EXPECT_EQ(events({"contextmenu"}).size(), 1u);
  clear_events();
  run(b->middle_click(400, 500));
  EXPECT_EQ(events({"mousedown"}).at(0)["button"], 1);

  struct Scroll {
    const char* direction;
    double amount;
    int dx, dy;
  } scrolls[] = {{"up", 3, 0, -300},
                 {"left", 2, -200, 0},
                 {"right", 1, 100, 0},
                 {"Up", 3, 0, 300},
                 {"sideways", 1, 0, 100}};
  for (auto& s : scrolls) {
    clear_events();
    run(b->scroll(10, 20, s.direction, s.amount));
    auto wheel = events({"wheel"});
    ASSERT_EQ(wheel.size(), 1u) << s.direction;
    EXPECT_EQ(wheel[0]["dx"], s.dx) << s.direction;
    EXPECT_EQ(wheel[0]["dy"], s.dy) << s.direction;
    EXPECT_EQ(wheel[0]["x"], 10);
    EXPECT_EQ(wheel[0]["y"], 20);
  }
  clear_events();
  run(b->scroll(10, 20, "down"));
  EXPECT_EQ(events({"wheel"}).at(0)["dy"], 300);

  run(b->mouse_move(5, 5));
  clear_events();
  run(b->left_click_drag(100, 100, 300, 100));
  std::vector<std::string> seen;
  for (auto& e : events({"mousemove", "mousedown", "mouseup"}))
    seen.push_back(e["type"].get<std::string>() + " " + e["x"].dump() + "," + e["y"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"mousemove 100,100", "mousedown 100,100",
                                            "mousemove 300,100", "mouseup 300,100"}));
}

TEST_F(InputTabsTest, ScreenshotIsAViewportPngAndEmptyOnAClosedTab) {
  auto shot = run(b->screenshot());
  auto png = core::base64_decode(shot);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*png)[i])); };
    return (u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
  };
  EXPECT_EQ(be32(16), static_cast<unsigned>(core::API_WIDTH));  // the page is 3000 px wide
  EXPECT_EQ(be32(20), static_cast<unsigned>(core::API_HEIGHT));

  run(b->page->close());
  EXPECT_EQ(run(b->screenshot()), "");
  EXPECT_EQ(count_prefix("[WARN] Screenshot failed: "), 1u);
  EXPECT_THROW(run(b->left_click(1, 1)), std::exception);
}

TEST_F(InputTabsTest, NavigateReplacesAMissingOrClosedTab) {
  for (bool close_it : {false, true}) {
    auto before = b->page;
    if (close_it) {
      run(b->page->close());
    } else {
      b->page = nullptr;
    }
    run(b->navigate(kPage + "?again"));
    ASSERT_TRUE(b->page);
    EXPECT_NE(b->page, before);
    EXPECT_FALSE(b->page->is_closed());
    EXPECT_TRUE(b->is_known(b->page));
    EXPECT_EQ(b->current_url(), kPage + "?again");
  }
  EXPECT_EQ(count("[WARN] navigate: self.page closed — opening fresh page"), 2u);
  EXPECT_EQ(count("[INFO] Navigating: " + kPage + "?again"), 2u);
}

TEST_F(InputTabsTest, ATabClosedMidLoadGetsOneRetryInAFreshTab) {
  auto old = b->page;
  auto fut = asio::co_spawn(core::loop(), b->navigate("https://input.test/slow"), asio::use_future);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mu);
    return slow_hits > 0;
  }));
  run(old->close());
  ASSERT_TRUE(pump_until([&] { return testkit::ready(fut); }, 30s));
  fut.get();
  EXPECT_EQ(count("[WARN] navigate: page died mid-goto (TargetClosedError) — recreating + retry "
                  "once"),
            1u);
  EXPECT_NE(b->page, old);
  EXPECT_TRUE(b->is_known(b->page));
  EXPECT_EQ(b->current_url(), "https://input.test/slow");
}

// A load that runs out of time is no dead tab: the time-out reaches the caller at once, with
// no retry and no new tab.
TEST_F(InputTabsTest, ALoadTimeOutGetsNoRetry) {
  _set_load_timeout_for_tests(500ms);
  auto old = b->page;
  const auto known_before = b->_known_pages.size();
  bool timed_out = false;
  try {
    run(b->navigate("https://input.test/slow"));
  } catch (const cdp::TimeoutError&) {
    timed_out = true;
  }
  _set_load_timeout_for_tests(std::nullopt);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(b->page, old);
  EXPECT_FALSE(old->is_closed());
  EXPECT_EQ(b->_known_pages.size(), known_before);
  EXPECT_EQ(count_prefix("[WARN] navigate: page died mid-goto"), 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(slow_hits, 1);
}

TEST_F(InputTabsTest, NewIsolatedAndSwitchedTabs) {
  auto first = b->page;
  auto fresh = run(b->new_tab("https://offlist.test/"));
  EXPECT_EQ(b->page, fresh);
  EXPECT_TRUE(b->is_known(fresh));
  EXPECT_EQ(count("[INFO] New tab: https://offlist.test/"), 1u);
  auto blank = run(b->new_tab(""));
  EXPECT_EQ(b->page, blank);
  EXPECT_EQ(count_prefix("[INFO] New tab: "), 1u);

  run(b->switch_to_page(first));
  EXPECT_EQ(b->page, first);
  auto isolated = run(b->open_isolated_tab(kPage + "?probe"));
  EXPECT_EQ(b->page, first);
  EXPECT_TRUE(b->is_known(isolated));
  run(isolated->close());
  EXPECT_TRUE(pump_until([&] { return !b->is_known(isolated); }));
  EXPECT_EQ(b->current_url(), kPage);
  // A tab whose load fails is closed before the error reaches the caller.
  const size_t tabs = b->context->pages().size();
  EXPECT_THROW(run(b->open_isolated_tab("http://127.0.0.1:9/")), std::exception);
  EXPECT_TRUE(pump_until([&] { return b->context->pages().size() == tabs; }));
  EXPECT_EQ(b->page, first);

  // The guard had its chance at the off-list tab: it is still open and known.
  run(fresh->evaluate("1"));
  EXPECT_FALSE(fresh->is_closed());
  EXPECT_EQ(count_prefix("[INFO] [popup-guard] Closing"), 0u);

  run(blank->close());
  EXPECT_THROW(run(b->switch_to_page(blank)), std::exception);
  EXPECT_EQ(b->page, blank);
}

}  // namespace
}  // namespace zv::browser
