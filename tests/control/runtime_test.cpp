// The run state: pages, statuses and chat URLs, the snapshot, the reset and the emitter's
// hooks into it.
#include <gtest/gtest.h>

#include "cdp/connection.hpp"
#include "cdp/page.hpp"
#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

// A page handle with no browser behind it: its URL reads as empty.
PagePtr detached_page() {
  static asio::io_context ctx;
  auto session =
      std::make_shared<cdp::Session>(std::weak_ptr<cdp::Connection>(),
                                              ctx.get_executor(), "S1", Record{{"targetId", "T1"}});
  return std::make_shared<cdp::Page>(std::weak_ptr<cdp::BrowserContext>(),
                                              session);
}

TEST(RunState, RegisterPageRecordsTheChatUrlByItsRules) {
  PipelineRuntime r;
  auto page = detached_page();
  struct Step {
    const char* platform;
    PagePtr page;
    std::optional<std::string> url;
    std::string chat_url;  // what the agent's chat URL reads after the call ("-" = absent)
  };
  const std::vector<Step> steps = {
      // A given URL wins over the page's own.
      {"gemini", page, "https://gemini.google.com/app/abc", "https://gemini.google.com/app/abc"},
      // No URL and no page: the earlier URL stays.
      {"gemini", nullptr, std::nullopt, "https://gemini.google.com/app/abc"},
      {"chatgpt", nullptr, std::nullopt, "-"},
      // An empty URL counts as none; the page's own URL is taken.
      {"claude", page, "", ""},
      {"claude", page, "https://claude.ai/chat/1", "https://claude.ai/chat/1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.platform) + " " + s.url.value_or("(none)"));
    r.register_page(s.platform, s.page, s.url);
    EXPECT_EQ(r.agent_statuses[s.platform], "generating");
    EXPECT_TRUE(r.active_pages.contains(s.platform));
    EXPECT_EQ(r.active_pages.get(s.platform), s.page);
    if (s.chat_url == "-")
      EXPECT_FALSE(r.agent_chat_urls.contains(s.platform));
    else
      EXPECT_EQ(r.agent_chat_urls[s.platform], s.chat_url);
  }
  // Pages keep the order in which their keys came first.
  std::vector<std::string> keys;
  for (const auto& [k, p] : r.active_pages.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"gemini", "chatgpt", "claude"}));

  r.unregister_page("claude");
  EXPECT_EQ(r.agent_statuses["claude"], "done");
  EXPECT_FALSE(r.active_pages.contains("claude"));
  EXPECT_EQ(r.agent_chat_urls["claude"], "https://claude.ai/chat/1");
  r.unregister_page("gemini", "stalled-skipped");
  EXPECT_EQ(r.agent_statuses["gemini"], "stalled-skipped");
  r.unregister_page("notebooklm", "stalled");  // never registered: only the status
  EXPECT_EQ(r.agent_statuses["notebooklm"], "stalled");
  EXPECT_FALSE(r.agent_chat_urls.contains("notebooklm"));
  EXPECT_EQ(r.active_pages.size(), 1u);

  // Registered again: live once more, at the end of the order.
  r.register_page("claude", page);
  EXPECT_EQ(r.active_pages.items().back().first, "claude");
  EXPECT_EQ(r.agent_statuses["claude"], "generating");
}

TEST(RunState, AFreshSnapshotHasNineKeysInOrder) {
  reset_tier_escalations();
  PipelineRuntime r;
  const Record snap = r.snapshot();
  const std::vector<std::string> keys = testkit::keys_of(snap);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"phase", "sub_state", "agent_chat_urls", "agent_statuses",
                                      "partial_text_lens", "original_inputs", "agent_states",
                                      "last_event_id", "tier_escalation_history"}));
  EXPECT_EQ(snap.dump(), R"({"phase":0,"sub_state":"","agent_chat_urls":{},"agent_statuses":{},)"
                         R"("partial_text_lens":{},"original_inputs":{},"agent_states":{},)"
                         R"("last_event_id":"","tier_escalation_history":{}})");

  // Filled: the records come in under their keys; a copy is taken, not a view.
  r.phase = 2;
  r.sub_state = "2_parallel_polling";
  r.register_page("claude", nullptr, "https://claude.ai/chat/9");
  r.last_event_id.set("1700000000000_phase_start");
  get_tier_escalation("open_artifact_1", "claude")->record("cua", "dom_2_misses");
  Record filled = r.snapshot();
  r.agent_chat_urls["claude"] = "changed";
  EXPECT_EQ(filled["phase"], 2);
  EXPECT_EQ(filled["agent_chat_urls"]["claude"], "https://claude.ai/chat/9");
  EXPECT_EQ(filled["agent_statuses"]["claude"], "generating");
  EXPECT_EQ(filled["last_event_id"], "1700000000000_phase_start");
  ASSERT_TRUE(filled["tier_escalation_history"].contains("open_artifact_1:claude"));
  EXPECT_EQ(filled["tier_escalation_history"]["open_artifact_1:claude"]["attempts"]["cua"], 1);
  reset_tier_escalations();
}

TEST(RunState, ResetStartsAfresh) {
  PipelineRuntime r;
  r.phase = 3;
  r.agent_statuses["claude"] = "done";
  r.register_page("gemini", nullptr, "https://gemini.google.com/app/1");
  r.p2_md_files_for_p3.push_back("/tmp/claude.md");
  r.is_retry_attempt = true;
  r.auto_skip_stuck = false;
  r.last_event_id.set("x");
  core::_agent_streams[7] = Record{{"text", "reading"}};
  get_tier_escalation("brief_paste", "gemini")->record("cua");
  const Record before = r.agent_statuses;  // a holder of the old map keeps its entries
  r.reset();
  EXPECT_EQ(before["claude"], "done");
  EXPECT_EQ(r.agent_statuses, Record::object());
  EXPECT_EQ(r.phase.load(), 0);
  EXPECT_TRUE(r.active_pages.empty());
  EXPECT_EQ(r.agent_chat_urls, Record::object());
  EXPECT_EQ(r.p2_md_files_for_p3, Record::array());
  EXPECT_FALSE(r.is_retry_attempt);
  EXPECT_TRUE(r.auto_skip_stuck);
  EXPECT_EQ(r.last_event_id.get(), "");
  EXPECT_FALSE(r.dispatcher_task);
  EXPECT_TRUE(core::_agent_streams.empty());
  EXPECT_TRUE(core::_tier_escalations.empty());
}

class RunStateHooks : public testkit::HomeTest {
 protected:
  void TearDown() override {
    cloud::set_emitter_hooks({});
    core::clear_tracks();
    _runtime.reset();
  }
};

TEST_F(RunStateHooks, TheEmitterSetsThePhaseAndLastEventIdAndKeepsOtherHooks) {
  std::vector<std::string> disarmed;
  cloud::EmitterHooks h;
  h.disarm_registry = [&](const std::string& a) { disarmed.push_back(a); };
  cloud::set_emitter_hooks(h);
  _init_runtime();
  core::init_tracks("run_20260101_120000");

  cloud::emit_event("phase_start", Record(2));
  EXPECT_EQ(_runtime.phase.load(), 2);
  const std::string id = _runtime.last_event_id.get();
  EXPECT_TRUE(id.ends_with("_phase_start")) << id;

  // The command listener emits on its own thread.
  std::thread listener([] { cloud::emit_event("command_ack", std::nullopt, "claude"); });
  listener.join();
  EXPECT_TRUE(_runtime.last_event_id.get().ends_with("_command_ack"));

  cloud::emit_event("pipeline_resumed", std::nullopt, "claude");
  ASSERT_FALSE(disarmed.empty()) << "the other owner's hook is still installed";
  EXPECT_EQ(disarmed.front(), "claude");
}

}  // namespace
}  // namespace zv::control
