// The hotspot dispatch on a real page: headless Chromium on the input-recording page, the
// stand-in vision plug-in acting through the host's page, and the real computer-use loop
// against the Anthropic peer as the leg.
#include <gtest/gtest.h>

#include "browser/cua/agent_loop.hpp"
#include "browser/browser.hpp"
#include "browser/cua/hotspot.hpp"
#include "control/controls.hpp"
#include "tests/browser/cua/fake_vision.hpp"
#include "tests/browser/session_harness.hpp"

namespace zv::browser {
namespace {

using testkit::FakeVision;
using testkit::run_on_loop;
namespace anthropic = peers::anthropic;

// The step's computer-use leg: the real loop, its client built inside the coroutine.
asio::awaitable<Record> press_the_button(std::string base_url, BrowserPtr b) {
  core::llm::AnthropicOptions o;
  o.base_url = base_url;
  core::llm::AnthropicClient client(testkit::kPeerKey, o);
  AgentLoopOptions opts;
  opts.model = "claude-cua-test";
  co_return co_await agent_loop(client, b, "You operate a browser.", "Press the button.", opts);
}

class HotspotPageTest : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    open_session(true, "https://input.test/");
  }
  void TearDown() override {
    close_session();
    core::_vision.reset();
  }
  HotspotStep step() {
    HotspotStep s;
    s.hotspot_id = "poll-fix";
    s.phase = 1;
    s.platform = "chatgpt";
    s.current_step = "unblock";
    s.context_hint = "the Press button";
    s.mission_prompt = "Press the button.";
    auto url = peer.url();
    auto browser = b;
    s.cua_coro_factory = [url, browser] { return press_the_button(url, browser); };
    return s;
  }
  int clicks() {
    return std::stoi(run_on_loop(b->page->evaluate("document.body.dataset.clicks")).get<std::string>());
  }
};

TEST_F(HotspotPageTest, Tier2VisionPressesTheButtonAndComputerUseStaysIdle) {
  // The button spans 100..300 x 100..160 CSS pixels.
  FakeVision fake(Record{{"mode", "tier2"},
                         {"act", {{"click", {200, 130}},
                                  {"action", "declare_success"},
                                  {"reason", "Pressed the button"}}}});
  Record got = run_on_loop(_shadow_observed_cua(b->page, step()));
  EXPECT_EQ(got, (Record{{"status", "vision_success"},
                         {"text", "Pressed the button"},
                         {"vision_acted", true}}));
  EXPECT_EQ(clicks(), 1);
  EXPECT_EQ(peer.request_count(), 0u);
  Record shot = fake.last("screenshot");
  EXPECT_GT(shot["png_bytes"].get<size_t>(), 0u);
  auto size = run_on_loop(b->page->evaluate("[innerWidth, innerHeight]"));
  EXPECT_EQ(shot["width_css"], size[0]);
  EXPECT_EQ(shot["height_css"], size[1]);
  EXPECT_EQ(shot["dpr"], 1.0);
  EXPECT_EQ(fake.last("clicked")["ok"], true);
}

asio::awaitable<void> emulate_scale(cdp::PagePtr page, double scale) {
  Record size = co_await page->evaluate("[innerWidth, innerHeight]");
  Record metrics = {{"width", size[0]},        {"height", size[1]},
                    {"deviceScaleFactor", scale}, {"mobile", false}};
  co_await page->session()->send("Emulation.setDeviceMetricsOverride", metrics);
}

TEST_F(HotspotPageTest, TheHostsScreenshotCarriesThePagesPixelRatio) {
  run_on_loop(emulate_scale(b->page, 2.0));
  FakeVision fake(Record{{"mode", "tier2"},
                         {"act", {{"click", {200, 130}},
                                  {"action", "declare_success"},
                                  {"reason", "Pressed the button"}}}});
  run_on_loop(_shadow_observed_cua(b->page, step()));
  Record shot = fake.last("screenshot");
  EXPECT_EQ(shot["dpr"], 2.0);
  EXPECT_EQ(shot["width_css"], run_on_loop(b->page->evaluate("innerWidth")));
  EXPECT_EQ(clicks(), 1) << "the click lands in CSS pixels whatever the ratio";
}

TEST_F(HotspotPageTest, ShadowHandsBackTheComputerUseRecord) {
  FakeVision fake(Record{{"mode", "shadow"}, {"shadow", "observe"}});
  peer.push(anthropic::computer(anthropic::left_click(200, 130), "Pressing it"));
  peer.push(anthropic::text("Pressed"));
  Record got = run_on_loop(_shadow_observed_cua(b->page, step()));
  EXPECT_EQ(got, (Record{{"status", "done"}, {"text", "Pressed"}}));
  EXPECT_EQ(clicks(), 1);
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(fake.last("leg_done")["raised"], false);
}

}  // namespace
}  // namespace zv::browser
