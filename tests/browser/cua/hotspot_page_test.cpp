// The hotspot dispatch on a real page: headless Chromium on the input-recording page, the
// stand-in vision plug-in acting through the host's page, and the real computer-use loop
// against the Anthropic peer as the leg.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser/cua/agent_loop.hpp"
#include "browser/browser.hpp"
#include "browser/cua/hotspot.hpp"
#include "control/controls.hpp"
#include "core/clipboard.hpp"
#include "core/settings.hpp"
#include "tests/browser/cua/fake_vision.hpp"
#include "tests/browser/cua/real_vision.hpp"
#include "tests/browser/session_harness.hpp"

namespace zv::browser {
namespace {

using testkit::FakeVision;
using testkit::run_on_loop;
namespace anthropic = peers::anthropic;

// The step's computer-use leg: the real loop, its client built inside the coroutine.
asio::awaitable<Record> press_the_button(std::string base_url, BrowserPtr b) {
  // The options and the client are locals of the coroutine frame, so they stay alive across every
  // suspension of agent_loop, which is awaited here and not merely returned. The parameters are
  // taken by value for the same reason: the frame holds its own copies after the caller's
  // arguments are gone.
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
    // A fatal failure inside prepare() only returns from prepare() itself. The macro makes SetUp
    // stop too, so that no session is opened on a half-prepared fixture.
    ASSERT_NO_FATAL_FAILURE(prepare());
    // The controls are process-wide, so a stop or pause requested by an earlier test would
    // otherwise still be in force here.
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
    // The factory captures its own copies instead of the fixture pointer, so it does not depend on
    // the fixture's members when the dispatch calls it later.
    auto url = peer.url();
    auto browser = b;
    s.cua_coro_factory = [url, browser] { return press_the_button(url, browser); };
    return s;
  }
  int clicks() {
    // Values in a DOM dataset are strings, hence the stoi. The tests that expect 0 rely on the
    // page having set the attribute before any click.
    return std::stoi(run_on_loop(b->page->evaluate("document.body.dataset.clicks")).get<std::string>());
  }
};

// The scripted click is the centre of that box: (100 + 300) / 2 = 200 and (100 + 160) / 2 = 130.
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
  // The peer is the computer-use leg's only model, so zero requests shows that the leg never took
  // a turn.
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
  // The override needs a width and a height, so the current viewport is read and sent back
  // unchanged. Only the pixel ratio differs afterwards and the button stays where it was.
  Record size = co_await page->evaluate("[innerWidth, innerHeight]");
  Record metrics = {{"width", size[0]},        {"height", size[1]},
                    {"deviceScaleFactor", scale}, {"mobile", false}};
  co_await page->session()->send("Emulation.setDeviceMetricsOverride", metrics);
}

TEST_F(HotspotPageTest, TheHostsScreenshotCarriesThePagesPixelRatio) {
  // The ratio has to be in place before the dispatch takes its screenshot. It also tests the
  // click: were (200, 130) scaled by 2 it would land on (400, 260), and halved on (100, 65), both
  // outside the button.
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
  // The leg uses up one reply per turn: first the click, then the plain text that ends the loop
  // and becomes the record's text. That accounts for the two requests checked below.
  peer.push(anthropic::computer(anthropic::left_click(200, 130), "Pressing it"));
  peer.push(anthropic::text("Pressed"));
  Record got = run_on_loop(_shadow_observed_cua(b->page, step()));
  EXPECT_EQ(got, (Record{{"status", "done"}, {"text", "Pressed"}}));
  EXPECT_EQ(clicks(), 1);
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(fake.last("leg_done")["raised"], false);
}

// A step that may copy, the clipboard lock with another holder past the whole wait: the vision
// leg's click waits for the lock in vain and never reaches the page, and no computer-use
// safety net runs after it.
TEST_F(HotspotPageTest, AGuardedVisionClickWithoutTheLockIsNotDone) {
  FakeVision fake(Record{{"mode", "tier2"},
                         {"act", {{"click", {200, 130}},
                                  {"action", "declare_success"},
                                  {"reason", "Pressed the button"}}}});
  // The holder has to outlive the dispatch, so it is a local of the test body. The check that it
  // is held is fatal, because with a free lock the click would go through and the test would prove
  // nothing.
  core::ClipboardLock holder = run_on_loop(core::acquire_clipboard_lock());
  ASSERT_TRUE(holder.held());
  HotspotStep s = step();
  // The copy guard is what marks the step as one that may copy; the same click without it needs no
  // lock in the tests above.
  s.copy_guard = std::make_shared<CopyGuard>("[test] The mission");
  Record got = run_on_loop(_shadow_observed_cua(b->page, std::move(s)));
  // The script ends in declare_success, yet the caller gets clipboard_busy: a click that was
  // refused outranks the plug-in's own verdict.
  EXPECT_EQ(got, (Record{{"status", "clipboard_busy"}, {"text", ""}}));
  EXPECT_EQ(clicks(), 0);
  EXPECT_EQ(fake.last("clicked")["ok"], false);
  EXPECT_EQ(peer.request_count(), 0u);
}

// --- the built plug-in ---------------------------------------------------------------------------

// The built vision plug-in with its own Messages API peer (the computer-use leg keeps the
// fixture's): in shadow mode both legs run at once and would take each other's replies.
class RealVisionPageTest : public HotspotPageTest {
 protected:
  std::vector<Record> shadow_records() const {
    std::vector<Record> out;
    // One JSON record per line. If the log does not exist yet the stream fails to open, the loop
    // does not run and the result is empty, which lets a test poll this until the first record
    // appears.
    std::ifstream in(log_file);
    std::string line;
    while (std::getline(in, line)) out.push_back(Record::parse(line));
    return out;
  }
  // The button's centre as ratios of the viewport.
  std::pair<double, double> button_ratios() {
    // The plug-in's proposals use ratios instead of pixels. In a viewport 1280 wide, for instance,
    // x would be 200 / 1280 = 0.15625.
    Record size = run_on_loop(b->page->evaluate("[innerWidth, innerHeight]"));
    return {200.0 / size[0].get<double>(), 130.0 / size[1].get<double>()};
  }
  static peers::Reply propose(Record input) { return anthropic::tool_use("propose_action", std::move(input)); }

  // The order of these members matters, since they are initialised from top to bottom: the peer
  // must exist before its URL goes into the environment, and the folder before the log path built
  // from it. Destruction runs in reverse, so the environment is restored before the peer and the
  // folder go.
  peers::AnthropicPeer vision_peer;
  testkit::TempDir logs;
  std::filesystem::path log_file = logs.path() / "vision_shadow.jsonl";
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", vision_peer.url()};
  testkit::ScopedEnv key{"ANTHROPIC_API_KEY", "vision-test-key"};
  testkit::ScopedEnv shadow_log{"VX_VISION_SHADOW_LOG", log_file.string()};
  testkit::ScopedEnv run_id{"VX_RUN_ID", "run-41"};
};

TEST_F(RealVisionPageTest, Tier2ClicksThenDeclaresSuccess) {
  // The tier is set before the plug-in is loaded and, being declared first, is restored only after
  // the plug-in object is gone.
  testkit::ScopedEnv tier("VX_VISION_TIER", "tier2");
  testkit::RealVision vision;
  ASSERT_TRUE(vision.loaded()) << vision.error();
  auto [x, y] = button_ratios();
  vision_peer.push(propose({{"action", "click"}, {"x_ratio", x}, {"y_ratio", y}, {"reason", "the Press button"},
                            {"confidence", 0.9}, {"next_expected_state", "pressed"}}));
  vision_peer.push(propose({{"action", "declare_success"}, {"reason", "Pressed the button"}, {"confidence", 0.9},
                            {"next_expected_state", "done"}}));
  Record got = run_on_loop(_shadow_observed_cua(b->page, step()));
  EXPECT_EQ(got, (Record{{"status", "vision_success"}, {"text", "Pressed the button"}, {"vision_acted", true}}));
  EXPECT_EQ(clicks(), 1);
  EXPECT_EQ(peer.request_count(), 0u) << "computer use stays idle";
  EXPECT_EQ(vision_peer.request_count(), 2u);
  auto recs = shadow_records();
  // Two proposals leave three records: the click comes first and the closing outcome last.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["vision"]["action"], "click");
  EXPECT_EQ(recs[2]["outcome"], "success");
  EXPECT_EQ(recs[2]["run_id"], "run-41");
  EXPECT_EQ(recs[2]["hotspot_id"], "poll-fix");
}

TEST_F(RealVisionPageTest, ShadowGivesTheLoopsRecordAndWritesOneMissPathRecord) {
  testkit::ScopedEnv tier("VX_VISION_TIER", "shadow");
  testkit::RealVision vision;
  ASSERT_TRUE(vision.loaded()) << vision.error();
  auto [x, y] = button_ratios();
  vision_peer.push(propose({{"action", "click"}, {"x_ratio", x}, {"y_ratio", y}, {"reason", "the Press button"},
                            {"confidence", 0.9}, {"next_expected_state", "pressed"}}));
  peer.push(anthropic::computer(anthropic::left_click(200, 130), "Pressing it"));
  peer.push(anthropic::text("Pressed"));
  Record got = run_on_loop(_shadow_observed_cua(b->page, step()));
  EXPECT_EQ(got, (Record{{"status", "done"}, {"text", "Pressed"}}));
  EXPECT_EQ(clicks(), 1) << "vision only looked";
  EXPECT_EQ(vision_peer.request_count(), 1u);
  auto recs = shadow_records();
  ASSERT_EQ(recs.size(), 1u);
  // A record from this path has no "source" entry, whereas the success-path observer below writes
  // "dom_success" there.
  EXPECT_FALSE(recs[0].contains("source"));
  EXPECT_EQ(recs[0]["vision"]["action"], "click");
  EXPECT_EQ(recs[0]["cua"]["text_head"], "Pressed");
  EXPECT_EQ(recs[0]["agent"], "chatgpt");
}

TEST_F(RealVisionPageTest, TheSuccessPathObserverWritesOneRecord) {
  testkit::RealVision vision;
  ASSERT_TRUE(vision.loaded()) << vision.error();
  core::_OBSERVE_SUCCESS = true;
  vision_peer.push(propose({{"action", "declare_success"}, {"reason", "already pressed"}, {"confidence", 0.8},
                            {"next_expected_state", "done"}}));
  DomSuccess s;
  s.hotspot_id = "poll-fix";
  s.phase = 1;
  s.platform = "chatgpt";
  s.current_step = "unblock";
  s.dom_ground_truth = Record{{"true_x_ratio", 0.25}, {"true_y_ratio", 0.2}, {"label", "Press"}};
  _observe_dom_success(b->page, s);
  // The observation runs in the background, so the loop is pumped until its record is on disk. The
  // check is not fatal on purpose: the process-wide switch set above must be turned off again even
  // when the wait runs out.
  EXPECT_TRUE(testkit::pump_until([&] { return !shadow_records().empty(); }, std::chrono::seconds(30)));
  core::_OBSERVE_SUCCESS = false;
  auto recs = shadow_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["source"], "dom_success");
  EXPECT_EQ(recs[0]["vision"]["action"], "declare_success");
  EXPECT_EQ(recs[0]["dom_ground_truth"], (Record{{"true_x_ratio", 0.25}, {"true_y_ratio", 0.2}, {"label", "Press"}}));
  EXPECT_EQ(clicks(), 0);
}

}  // namespace
}  // namespace zv::browser
