// The vision plug-in's page actions through the host's own page call, on a real tab of the
// input-recording page: what arrives on the page for each verb, and what never does.
#include <gmock/gmock.h>

#include <chrono>

#include "browser/cua/host_call.hpp"
#include "core/loop.hpp"
#include "plugins/vision/actions.hpp"
#include "plugins/vision/log.hpp"
#include "tests/cdp/harness.hpp"
#include "tests/testkit/wait_clocks.hpp"

namespace zv::browser {
namespace {

using vision::ActionResult;
using vision::ImgMeta;

class VisionActions : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    page = open("input.test", "/index.html");
  }
  // Carries `r` out through a fresh host call; the error's text, or "" when it worked.
  std::string act(const ActionResult& r, bool with_meta = true) {
    auto call = std::make_shared<HostCall>(page, core::loop().get_executor());
    ImgMeta meta{viewport.width, viewport.height, 1.0, 0.0};
    bool fired = false;
    std::exception_ptr err;
    vision::execute_action(call, r, with_meta ? &meta : nullptr, [&](std::exception_ptr e) {
      fired = true;
      err = e;
    });
    EXPECT_TRUE(testkit::pump_until([&] { return fired; }, std::chrono::seconds(30)));
    call->end();
    return err ? vision::error_type_name(err) + ": " + vision::error_text(err) : std::string();
  }
  Record events() { return run(page->evaluate("window.__events.filter(e => e.type !== 'mousemove')")); }
  void clear() { run(page->evaluate("window.__events = []")); }
  static ActionResult verb(const std::string& action) {
    ActionResult r;
    r.action = action;
    return r;
  }
  cdp::PagePtr page;
};

TEST_F(VisionActions, AClickAtTheButtonsCentre) {
  ActionResult r = verb("click");
  r.x_ratio = 200.0 / viewport.width;
  r.y_ratio = 130.0 / viewport.height;
  EXPECT_EQ(act(r), "");
  EXPECT_EQ(run(page->evaluate("document.body.dataset.clicks")), "1");
  Record clicks = run(page->evaluate("window.__events.filter(e => e.type === 'click')"));
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["x"], 200);
  EXPECT_EQ(clicks[0]["y"], 130);
}

TEST_F(VisionActions, TypingKeysAndScrolls) {
  run(page->evaluate("document.getElementById('inp').focus()"));
  ActionResult type = verb("type");
  type.text = "hello";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(act(type), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * 20))
      << "20 ms between the five keys";
  EXPECT_EQ(run(page->evaluate("document.getElementById('inp').value")), "hello");

  clear();
  ActionResult chord = verb("key");
  chord.key = "Control+a";
  EXPECT_EQ(act(chord), "");
  Record keys = events();
  ASSERT_EQ(keys.size(), 2u) << keys.dump();
  EXPECT_EQ(keys[0]["key"], "Control");
  EXPECT_EQ(keys[1]["key"], "a");
  EXPECT_EQ(keys[1]["ctrl"], true);

  struct Case {
    std::optional<double> ratio;
    double dy;
  } scrolls[] = {{std::nullopt, 0.5 * viewport.height}, {0.0, 0.5 * viewport.height}, {-0.25, -0.25 * viewport.height}};
  for (const auto& c : scrolls) {
    clear();
    ActionResult s = verb("scroll");
    s.scroll_dy_ratio = c.ratio;
    EXPECT_EQ(act(s), "");
    Record wheels = run(page->evaluate("window.__events.filter(e => e.type === 'wheel')"));
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0]["dy"].get<double>(), c.dy);
    EXPECT_EQ(wheels[0]["dx"].get<double>(), 0.0);
  }
}

TEST_F(VisionActions, MissingValuesAndVerbsThatTouchNothing) {
  clear();
  ActionResult click = verb("click");
  click.x_ratio = 0.5;
  ActionResult no_text = verb("type");
  ActionResult no_key = verb("key");
  EXPECT_EQ(act(click), "ValueError: click action requires x_ratio + y_ratio");
  EXPECT_EQ(act(no_text), "ValueError: type action requires text");
  EXPECT_EQ(act(no_key), "ValueError: key action requires key");
  for (const char* v : {"declare_success", "declare_failure", "escalate_to_cua", "double_click"}) {
    ActionResult r = verb(v);
    r.x_ratio = 0.25;
    r.y_ratio = 0.2;
    r.text = "x";
    EXPECT_EQ(act(r, false), "") << v;
  }
  EXPECT_EQ(events(), Record::array());
  EXPECT_EQ(run(page->evaluate("document.body.dataset.clicks")), "0");
}

TEST_F(VisionActions, WaitsRunOnTheWaitClock) {
  testkit::ScaledClock clock(1000);
  struct Case {
    std::optional<std::int64_t> ms;
    std::optional<double> slept;
  } cases[] = {{std::nullopt, 0.5}, {0, 0.5}, {2500, 2.5}, {10000, 10.0}, {-5, std::nullopt}};
  for (const auto& c : cases) {
    clock.clear_sleeps();
    ActionResult w = verb("wait");
    w.duration_ms = c.ms;
    EXPECT_EQ(act(w, false), "");
    if (c.slept) {
      EXPECT_EQ(clock.sleep_seconds(), std::vector<double>{*c.slept});
    } else {
      EXPECT_TRUE(clock.sleeps().empty());
    }
  }
}

}  // namespace
}  // namespace zv::browser
