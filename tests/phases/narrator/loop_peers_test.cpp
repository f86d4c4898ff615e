// A few ticks of the narrator loop against the loopback Gemini and Anthropic peers, through the
// installed text call, on a scaled clock: a phase line from Gemini, an agent's SKIP falling to
// Tier 3 on Claude with the agent's source host, and a rate limit's back-off.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/alert_copy.hpp"
#include "control/controls.hpp"
#include "core/api_keys.hpp"
#include "core/capture.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "outside/models.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/gemini_peer.hpp"
#include "phases/narrator/narrator.hpp"
#include "phases/narrator/text_call.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using testkit::ScopedEnv;
namespace gem = peers::gemini;
namespace ant = peers::anthropic;

class NarratorPeers : public testkit::HomeTest {
 protected:
  void SetUp() override {
    outside::models::GEMINI_TEXT = "gemini-narr";
    outside::models::NARRATOR_HAIKU = "haiku-narr";
    core::_reset_resolved_key_cache();
    cloud::_firebase_db.store(nullptr);
    cloud::clear_run_identity();
    cloud::set_emitter_hooks({});
    cloud::detail::clear_recent_events();
    control::_controls.reset();
    core::init_tracks("run_20260101_120000");
    install_text_narrator();
    install_narrator_hooks();
    work_.emplace(asio::make_work_guard(core::loop()));
    loop_thread_ = std::thread([] { core::run_loop(); });
    on_loop([] { return 0; });
  }
  void TearDown() override {
    on_loop([] {
      stop_narrator();
      return 0;
    });
    work_.reset();
    core::loop().stop();
    loop_thread_.join();
    control::set_text_narrator(nullptr);
    cloud::set_emitter_hooks({});
    core::clear_tracks();
    core::_reset_resolved_key_cache();
  }
  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto fut = p.get_future();
    core::post_to_loop([&] { p.set_value(fn()); });
    return fut.get();
  }
  std::vector<Record> events_of(const std::string& type) {
    return on_loop([type] { return testkit::recent_events_of(type); });
  }

  peers::GeminiPeer gemini;
  peers::AnthropicPeer claude;
  ScopedEnv gemini_key_{"GEMINI_API_KEY", "AIzaLOOP-key"};
  ScopedEnv claude_key_{"ANTHROPIC_API_KEY", "sk-ant-LOOP-key"};
  ScopedEnv gemini_base_{"GEMINI_BASE_URL", gemini.url()};
  ScopedEnv claude_base_{"ANTHROPIC_BASE_URL", claude.url()};
  ScopedEnv no_haiku_{"VX_NARRATOR_USE_HAIKU", std::nullopt};
  ScopedEnv no_gemini_switch_{"VX_NARRATOR_USE_GEMINI", std::nullopt};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loop_thread_;
};

TEST_F(NarratorPeers, TicksAgainstThePeers) {
  testkit::ScaledClock clock(20);
  gemini.push(gem::text("The agents are reading filings across three platforms."));  // the phase line
  gemini.push(gem::text("SKIP"));                                                     // chatgpt's line
  gemini.push(gem::error(500));                                                       // Tier 3 on Gemini
  claude.push(ant::text("ChatGPT is skimming annual reports on filings.example.com."));
  gemini.push(gem::error(429));  // the next tick's phase call
  const std::string out = core::test::captured([&] {
    on_loop([] {
      cloud::emit_event("agent_progress", Record(2), "chatgpt",
                        Record{{"status", "searching"},
                               {"source_urls", Record::array({"https://www.filings.example.com/10k", "https://chatgpt.com/c/1"})}});
      cloud::emit_event("phase_start", Record(2));
      return 0;
    });
    ASSERT_TRUE(testkit::wait_until([&] { return clock.count(15s) >= 3; }, 60s));
    on_loop([] {
      cloud::emit_event("phase_complete", Record(2));
      return 0;
    });
  });

  auto phase_lines = events_of("phase_narration");
  ASSERT_EQ(phase_lines.size(), 1u);
  EXPECT_EQ(phase_lines[0]["data"]["text"], "The agents are reading filings across three platforms.");
  auto agent_lines = events_of("agent_narration");
  ASSERT_EQ(agent_lines.size(), 1u);
  EXPECT_EQ(agent_lines[0]["agent"], "chatgpt");
  EXPECT_EQ(agent_lines[0]["data"], Record({{"text", "ChatGPT is skimming annual reports on filings.example.com."}}));

  const auto reqs = gemini.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_NE(reqs[1].json["contents"][0]["parts"][0]["text"].get<std::string>().find(
                "agent_progress ph=2 | agent=chatgpt | status=searching | hosts=filings.example.com"),
            std::string::npos);
  EXPECT_NE(reqs[2].json["systemInstruction"]["parts"][0]["text"].get<std::string>().find(
                "Recently visited hosts: filings.example.com\n\n"),
            std::string::npos);
  const auto s = clock.sleep_seconds();
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(std::vector<double>(s.begin(), s.begin() + 5), (std::vector<double>{6, 6, 15, 15, 15}));
  // One downgrade line for the loop's holder, when Tier 3's Gemini call failed.
  EXPECT_EQ(core::test::lines_with(out, "refused the call").size(), 1u);
}

}  // namespace
}  // namespace zv::phases
