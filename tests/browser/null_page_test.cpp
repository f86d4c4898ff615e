// The page readers that never raise, handed no tab at all: each gives its neutral answer (a
// dereferenced null page would be undefined behaviour that no catch-all absorbs).
#include <gmock/gmock.h>

#include "browser/chatgpt/panel.hpp"
#include "browser/claude/artifact.hpp"
#include "browser/claude/generation.hpp"
#include "tests/cdp/harness.hpp"
#include "tests/core/capture.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::browser {
namespace {

using testkit::run_on_loop;

TEST(NullPage, ReadersGiveTheirNeutralAnswer) {
  testkit::ScaledClock clock(1000);
  const cdp::PagePtr none;
  std::string out = core::test::captured([&] {
    // Claude: the conversation gate passes, the generation check says no.
    EXPECT_TRUE(claude::_claude_conversation_url(none));
    EXPECT_FALSE(run_on_loop(claude::verify_claude_generating(none)));
    // Claude's artifact panel: no frames, no text, nothing to close, no state.
    EXPECT_TRUE(claude::_claude_artifact_frame_targets(none).empty());
    EXPECT_EQ(run_on_loop(claude::_read_claude_artifact_panel(none)), "");
    run_on_loop(claude::_close_claude_artifact_panel(none));
    EXPECT_EQ(run_on_loop(claude::_claude_artifact_panel_state(none)), Record::object());
    // ChatGPT's activity panel: closed, not found, nothing closed.
    EXPECT_EQ(run_on_loop(chatgpt::_chatgpt_activity_state(none)),
              (Record{{"side_panel", false}, {"inline_expanded", false}, {"thread_len", 0}}));
    EXPECT_FALSE(run_on_loop(chatgpt::_verify_chatgpt_panel_open(none)));
    EXPECT_EQ(run_on_loop(chatgpt::_open_chatgpt_activity_panel(none))["found"], false);
    EXPECT_FALSE(run_on_loop(chatgpt::_close_chatgpt_side_panel(none)));
    EXPECT_TRUE(chatgpt::detail::child_frames(none).empty());
  });
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("[ERROR]")));
}

}  // namespace
}  // namespace zv::browser
