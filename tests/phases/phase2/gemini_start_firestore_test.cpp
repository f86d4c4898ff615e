// Leg 2D's early plan card against the Firestore emulator: the card marks Gemini errored on the
// research document, and when the plan starts after all its withdrawal sets Gemini back to
// running there and in the status record that meta.json is written from.
#include <gmock/gmock.h>

#include <memory>

#include "cloud/events.hpp"
#include "cloud/heal.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "phases/phase2/phase2.hpp"
#include "tests/browser/research_page.hpp"
#include "tests/core/capture.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/testkit/research_run.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using testkit::part;
using testkit::parts;

class GeminiStartStore : public testkit::BrowserSessionTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    core::_init_paths();
    testkit::pair_test_device();
    connect_emulator();
    cloud::detail::set_heal_state({});
    put_research_doc();
    enter_run();
    cloud::detail::clear_status_memos();
    control::_controls.reset();
    control::_runtime.reset();
    control::_AGENT_ERROR_CARD_TS.clear();
    core::init_tracks("run_2d_store");
    cloud::detail::clear_recent_events();
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_session();
    clock_ = std::make_unique<testkit::FastClock>(200);
  }
  void TearDown() override {
    clock_.reset();
    close_session();
    drain();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
    cloud::detail::clear_status_memos();
    leave_emulator();
    core::_device_id.reset();
  }
  std::unique_ptr<testkit::FastClock> clock_;
};

TEST_F(GeminiStartStore, AWithdrawnEarlyCardSetsGeminiBackToRunning) {
  server.set_state("gemini-research", {{"parts", parts({part("plan", {{"text", "1. Survey the tide gauges"}})})}});
  Phase2Run r;
  r.browser = b;
  r.gemini_page = run(b->new_tab(testkit::FixtureServer::url("gemini.google.com", "/research.html")));
  r.gemini_setup_ok = true;
  cdp::PagePtr page = r.gemini_page;
  // The plan shows its button once the card is up; the card's "errored" is then on the document.
  bool shown = false;
  std::string status_at_card;
  clock_->on_sleep = [&](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
    if (!shown && control::_AGENT_ERROR_CARD_TS.count("gemini")) {
      shown = true;
      drain();
      status_at_card = doc()["agents"]["gemini"].value("status", "");
      (void)co_await page->evaluate(
          "() => { const b = document.createElement('button'); b.textContent = 'Start research'; b.onclick = () => { "
          "window.__clicks.push('late'); b.remove(); }; document.getElementById('main').appendChild(b); }");
    }
  };
  (void)core::test::captured([&] { run(_p2_gemini_research_start(r)); });
  clock_->on_sleep = nullptr;
  ASSERT_TRUE(shown);
  EXPECT_EQ(status_at_card, "errored");
  drain();
  EXPECT_EQ(doc()["agents"]["gemini"].value("status", ""), "running");
  EXPECT_EQ(cloud::recorded_agent_status("gemini"), std::optional<std::string>("running"));
}

}  // namespace
}  // namespace zv::phases
