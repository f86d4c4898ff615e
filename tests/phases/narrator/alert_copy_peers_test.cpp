// The alert copy end to end: an "agent_failed" card on a running loop, the switch on, the
// narrator's text call installed in the seam as the module load installs it, and the loopback
// Gemini and Anthropic peers behind it.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/alert_copy.hpp"
#include "control/cards.hpp"
#include "control/cards_fixture.hpp"
#include "control/decisions.hpp"
#include "core/api_keys.hpp"
#include "core/capture.hpp"
#include "core/loop.hpp"
#include "outside/models.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/gemini_peer.hpp"
#include "phases/narrator/text_call.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

using testkit::ScopedEnv;
namespace gem = peers::gemini;
namespace ant = peers::anthropic;

const std::string kGeminiKey = "AIzaALERT-gemini-key-0042";
const std::string kClaudeKey = "sk-ant-ALERT-claude-key-0042";

std::string copy(const std::string& title, const std::string& details) {
  return Record{{"title", title}, {"details", details}}.dump();
}

class AlertCopyPeersTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    outside::models::GEMINI_TEXT = "gemini-narr";
    outside::models::NARRATOR_HAIKU = "haiku-narr";
    core::_reset_resolved_key_cache();
    install_text_narrator();
    control::test::begin_offline_cards();
    work_.emplace(asio::make_work_guard(core::loop()));
    loop_thread_ = std::thread([] { core::run_loop(); });
    on_loop([] { return 0; });
  }
  void TearDown() override {
    on_loop([] {
      control::_disarm_registry("__all__");
      return 0;
    });
    work_.reset();
    core::loop().stop();
    loop_thread_.join();
    control::set_text_narrator(nullptr);
    control::test::end_cards();
    core::_reset_resolved_key_cache();
  }
  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto fut = p.get_future();
    core::post_to_loop([&] { p.set_value(fn()); });
    return fut.get();
  }
  bool tasks_drained() {
    return testkit::wait_until([&] { return on_loop([] { return control::_alert_copy_tasks.empty(); }); },
                               std::chrono::seconds(30));
  }
  std::vector<Record> cards() {
    return on_loop([] { return testkit::recent_events_of("pipeline_error"); });
  }
  std::string emit_card() {
    return on_loop([] {
      return control::emit_decision({.phase = 2,
                                     .alert_id = "phase2_agent_gemini_error",
                                     .agent = "gemini",
                                     .intent = "agent_failed",
                                     .facts = {{"title", "Gemini failed"}, {"details", "It stopped."}}});
    });
  }

  peers::GeminiPeer gemini;
  peers::AnthropicPeer claude;
  ScopedEnv switch_on_{"VX_ALERT_AI_COPY", "1"};
  ScopedEnv no_haiku_{"VX_NARRATOR_USE_HAIKU", std::nullopt};
  ScopedEnv no_gemini_switch_{"VX_NARRATOR_USE_GEMINI", std::nullopt};
  ScopedEnv gemini_key_{"GEMINI_API_KEY", kGeminiKey};
  ScopedEnv claude_key_{"ANTHROPIC_API_KEY", kClaudeKey};
  ScopedEnv gemini_base_{"GEMINI_BASE_URL", gemini.url()};
  ScopedEnv claude_base_{"ANTHROPIC_BASE_URL", claude.url()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loop_thread_;
};

TEST_F(AlertCopyPeersTest, GeminiClaudeAndNeither) {
  struct Row {
    std::string name;
    std::vector<peers::Reply> gemini, claude;
    std::optional<std::pair<std::string, std::string>> copy;  // none: the template stays
  };
  const std::vector<Row> rows = {
      {"Gemini's copy", {gem::text("```json\n" + copy("Gemini paused mid-research", "Retry it or Skip it.") + "\n```")},
       {}, std::make_pair("Gemini paused mid-research", "Retry it or Skip it.")},
      {"Claude's copy after a Gemini 500", {gem::error(500)},
       {ant::text(copy("Gemini stopped early", "Retry restarts it; Skip moves on."))},
       std::make_pair("Gemini stopped early", "Retry restarts it; Skip moves on.")},
      {"both failing", {gem::error(500)}, {ant::error(500)}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud::detail::clear_recent_events();
    for (const auto& r : row.gemini) gemini.push(r);
    for (const auto& r : row.claude) claude.push(r);
    const size_t g0 = gemini.request_count();
    std::string id;
    bool drained = false;
    const std::string out = core::test::captured([&] {
      id = emit_card();
      drained = tasks_drained();
    });
    ASSERT_TRUE(drained);
    EXPECT_TRUE(core::test::lines_with(out, "[narrator]").empty()) << out;
    EXPECT_EQ(gemini.pending(), 0u);
    EXPECT_EQ(claude.pending(), 0u);

    // The Gemini request: the alert copy's token limit and the card's own labels.
    ASSERT_EQ(gemini.request_count(), g0 + 1);
    const auto req = gemini.last_request();
    EXPECT_EQ(req.api_key, kGeminiKey);
    EXPECT_EQ(req.json["generationConfig"]["maxOutputTokens"], 220);
    const auto events = cards();
    ASSERT_FALSE(events.empty());
    std::string labels;
    for (const auto& b : events[0]["data"]["actions"])
      labels += (labels.empty() ? "" : ", ") + b["label"].get<std::string>();
    EXPECT_FALSE(labels.empty());
    EXPECT_NE(req.json["systemInstruction"]["parts"][0]["text"].get<std::string>().find(
                  "The card's ONLY buttons are: " + labels + "."),
              std::string::npos);

    if (!row.copy) {
      EXPECT_EQ(events.size(), 1u);  // the template card alone
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    const Record& again = events[1]["data"];
    EXPECT_EQ(again["decision_id"], id);
    EXPECT_EQ(again["alert_id"], "phase2_agent_gemini_error");
    EXPECT_EQ(again["error"], row.copy->first);
    EXPECT_EQ(again["details"], row.copy->second);
    EXPECT_EQ(again["actions"], events[0]["data"]["actions"]);
    on_loop([] {
      control::_disarm_registry("__all__");
      return 0;
    });
  }
}

}  // namespace
}  // namespace zv::phases
