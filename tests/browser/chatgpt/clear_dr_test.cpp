// Removing a leftover Deep Research selection from the phase-1 composer, on the composer
// fixture in a real session; the computer-use rung runs the real loop against the Anthropic
// peer through the hotspot dispatch.
#include <gmock/gmock.h>

#include "browser/browser.hpp"
#include "browser/chatgpt/tier.hpp"
#include "control/controls.hpp"
#include "tests/core/capture.hpp"
#include "outside/models.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/testkit/wait_clocks.hpp"

namespace zv::browser {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::run_on_loop;
namespace anthropic = peers::anthropic;

class ClearDr : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    open_session();
  }
  void composer(Record state) {
    server.set_state("chatgpt-dr", std::move(state));
    run_on_loop(b->navigate("https://chatgpt.com/dr-composer.html"));
  }
  // Runs the step; its verdict, and the lines it logged.
  std::string clear(std::optional<core::llm::AnthropicClient> c = std::nullopt) {
    std::string verdict;
    auto logged = core::test::captured([&] { verdict = run_on_loop(chatgpt::_chatgpt_clear_deep_research(b, c)); });
    lines = core::test::log_tails(logged);
    return verdict;
  }
  std::string data(const std::string& key) {
    return run_on_loop(b->page->evaluate("document.body.dataset." + key)).get<std::string>();
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::vector<std::string> lines;
};

const std::string kTag = "[INFO] [p1:clear_dr] ";

TEST_F(ClearDr, NothingToClear) {
  composer({{"active", false}});
  EXPECT_EQ(clear(), "absent");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kTag + "Deep Research not active on the P1 composer (placeholder='ask "
                              "anything') — nothing to clear"}));
  EXPECT_EQ(data("backspaces"), "0");
}

TEST_F(ClearDr, TheFirstBackspaceClearsIt) {
  composer(Record::object());
  EXPECT_EQ(clear(), "cleared");
  EXPECT_THAT(lines, Contains("[WARN] [p1:clear_dr] Deep Research is ACTIVE on the P1 composer "
                              "(pill='deep research××', placeholder='get a detailed report') — "
                              "clearing it (Deep Research belongs to Phase 2 only)"));
  EXPECT_THAT(lines, Contains(kTag + "Strategy A (Backspace delete) attempt 1/3 (issued=True)"));
  EXPECT_EQ(count(kTag + "Strategy A"), 1);
  EXPECT_EQ(count(kTag + "Strategy B"), 0);
  EXPECT_EQ(lines.back(), kTag + "Deep Research cleared — composer back to normal chat mode ✓");
  EXPECT_EQ(data("backspaces"), "1");
  EXPECT_EQ(data("maxPills"), "1");
}

TEST_F(ClearDr, ProseIsNeverBackspacedAndTheChipCrossNotRemoveFileClearsIt) {
  composer({{"prose", "Summarise the attached papers on coral reef recovery, please."}});
  EXPECT_EQ(clear(), "cleared");
  EXPECT_THAT(lines, Contains(kTag + "composer holds 53 chars of prose (> 40) — skipping Backspace "
                                     "so no brief is deleted"));
  EXPECT_THAT(lines, Contains(kTag + "Strategy A (Backspace delete) attempt 1/3 (issued=False)"));
  EXPECT_THAT(lines, Contains(kTag + "Strategy B (pill ✕): remove clicked=True"));
  EXPECT_EQ(data("backspaces"), "0");
  EXPECT_EQ(data("removeFile"), "0");
  EXPECT_EQ(data("maxPills"), "1");
}

TEST_F(ClearDr, ComputerUseBackspacesWhatTheDomLegsLeft) {
  testkit::ScopedEnv tries("VX_CHATGPT_DR_BACKSPACE_TRIES", "0");
  composer({{"chip", "label"}});
  peer.push(anthropic::computer(anthropic::key("BackSpace"), "Deleting the token"));
  peer.push(anthropic::text("Deep Research removed"));
  EXPECT_EQ(clear(client()), "cleared");
  EXPECT_EQ(count(kTag + "Strategy A"), 0);
  EXPECT_THAT(lines, Contains(kTag + "Strategy B (pill ✕): remove clicked=False"));
  EXPECT_THAT(lines, Contains(kTag + "DOM legs left Deep Research active — CUA fallback to disable it"));
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(data("backspaces"), "1");
  EXPECT_EQ(data("maxPills"), "1");
}

TEST_F(ClearDr, StillActiveEndsUnsureWithTheDumpAndABadTriesValueTakesTheDefault) {
  testkit::ScopedEnv tries("VX_CHATGPT_DR_BACKSPACE_TRIES", "x");
  composer({{"chip", "label"}, {"stubborn", true}});
  EXPECT_EQ(clear(), "unsure");
  EXPECT_THAT(lines, Contains("[WARN] [p1:clear_dr] VX_CHATGPT_DR_BACKSPACE_TRIES='x' is not a "
                              "whole number — using the default 3"));
  EXPECT_EQ(count(kTag + "Strategy A"), 3);
  EXPECT_THAT(lines, Contains(kTag + "Strategy A (Backspace delete) attempt 3/3 (issued=True)"));
  EXPECT_THAT(lines, Contains(kTag + "Strategy B (pill ✕): remove clicked=False"));
  EXPECT_EQ(count(kTag + "DOM legs left"), 0);  // no computer-use client
  EXPECT_THAT(lines, Contains(HasSubstr(
                         "[WARN] [p1:clear_dr] composer dump (DR still active — fix selector from "
                         "this): [{\"tag\": \"div\", \"role\": \"\", \"text\": \"Deep research\"")));
  EXPECT_EQ(lines.back(), "[WARN] [p1:clear_dr] could not confirm Deep Research is OFF — proceeding "
                          "anyway (brief may run in DR mode; not fatal)");
  EXPECT_EQ(data("backspaces"), "3");
  EXPECT_EQ(data("maxPills"), "1");
}

TEST_F(ClearDr, AFailedFirstComposerReadEndsUnsure) {
  composer(Record::object());
  run_on_loop(b->page->close());
  EXPECT_EQ(clear(), "unsure");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(kTag + "composer probe failed ("));
  EXPECT_THAT(lines[0], ::testing::EndsWith(") — proceeding without clearing"));
}

TEST_F(ClearDr, AComputerUseLegPastItsBoundEndsWithTheTimeOutLine) {
  // The leg's 120 s bound runs on the wait clock: cut to 1.2 s, while the model's reply is
  // held far longer.
  testkit::ScaledClock clock{100};
  testkit::ScopedEnv tries("VX_CHATGPT_DR_BACKSPACE_TRIES", "0");
  composer({{"chip", "label"}});
  peer.push(anthropic::computer(anthropic::key("BackSpace"), "Deleting the token").after(
      std::chrono::seconds(60)));
  EXPECT_EQ(clear(client()), "unsure");
  EXPECT_THAT(lines, Contains("[WARN] [p1:clear_dr] CUA fallback timed out (120s) — proceeding"));
  EXPECT_EQ(clock.count(std::chrono::seconds(120)), 1u);
  EXPECT_EQ(data("backspaces"), "0") << "nothing of the held reply was acted on";
  EXPECT_EQ(lines.back(), "[WARN] [p1:clear_dr] could not confirm Deep Research is OFF — "
                          "proceeding anyway (brief may run in DR mode; not fatal)");
}

TEST_F(ClearDr, APlaceholderAloneCountsAsActive) {
  testkit::ScopedEnv tries("VX_CHATGPT_DR_BACKSPACE_TRIES", "-2");
  composer({{"no_chip", true}});
  EXPECT_EQ(clear(), "unsure");
  EXPECT_EQ(count(kTag + "Strategy A"), 0);
  EXPECT_THAT(lines, Contains(kTag + "Strategy B (pill ✕): remove clicked=False"));
  EXPECT_EQ(data("backspaces"), "0");
}

}  // namespace
}  // namespace zv::browser
