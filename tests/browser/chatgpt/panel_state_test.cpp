// The activity-view probe and the side panel's close action on the chatgpt.com fixture.
#include <gmock/gmock.h>

#include "browser/chatgpt/panel.hpp"
#include "tests/browser/chatgpt/page.hpp"

using zv::Record;
using zv::browser::chatgpt::_chatgpt_activity_state;
using zv::browser::chatgpt::_CHATGPT_SIDE_PANEL_JS;
using zv::browser::chatgpt::_close_chatgpt_side_panel;
using zv::browser::chatgpt::_verify_chatgpt_panel_open;

namespace {

class ChatGptPanelState : public zv::testkit::ChatGptPageTest {
 protected:
  zv::cdp::PagePtr show(const std::string& query, size_t frames = 0) {
    return show_page("/activity.html?" + query, frames);
  }

  // The state, with the number of child frames the side-panel script ran in.
  Record state(const zv::cdp::PagePtr& page, int* frame_runs) {
    *frame_runs = 0;
    auto main = page->main_frame();
    zv::browser::set_script_observer(
        [&](const zv::cdp::FramePtr& f, const std::string& s) {
          if (s == _CHATGPT_SIDE_PANEL_JS && f != main) ++*frame_runs;
        });
    Record r = run(_chatgpt_activity_state(page));
    zv::browser::set_script_observer({});
    return r;
  }

  Record body(const zv::cdp::PagePtr& page) {
    return run(zv::browser::eval_script(page, "() => ({...document.body.dataset})"));
  }
};

TEST_F(ChatGptPanelState, ShapesOfTheSidePanel) {
  struct Case {
    const char* query;
    size_t frames;
    bool side_panel;
    int frame_runs;
  };
  const std::vector<Case> cases = {
      {"case=placeholder", 0, true, 0},  // placeholder rows only: the header is enough
      {"case=narrow", 0, false, 0},      // under 200 px
      {"case=composer", 0, false, 0},    // every panel-sized ancestor holds the composer
      {"case=aside49", 0, false, 0},     // no header, 49 characters
      {"case=aside50", 0, true, 0},      // no header, 50 characters
      {"case=placeholder&frames=3&panelframe=2", 3, true, 0},  // the host's panel: no frame read
      {"case=none&frames=3&panelframe=2", 3, true, 2},         // the first true frame ends the walk
      {"case=none&frames=25&panelframe=21", 25, false, 20},    // only the first 20 frames
      {"case=none&frames=25&panelframe=20", 25, true, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = show(c.query, c.frames);
    int frame_runs = 0;
    Record r = state(page, &frame_runs);
    EXPECT_EQ(r["side_panel"], c.side_panel);
    EXPECT_EQ(frame_runs, c.frame_runs);
    EXPECT_EQ(r["inline_expanded"], false);
    EXPECT_GT(r["thread_len"].get<int>(), 0);
    EXPECT_EQ(run(_verify_chatgpt_panel_open(page)), c.side_panel);
  }
}

TEST_F(ChatGptPanelState, InlineDrawerAndNoAssistantTurn) {
  auto page = show("case=drawer");
  int frame_runs = 0;
  Record r = state(page, &frame_runs);
  EXPECT_EQ(
      r,
      (Record{{"side_panel", false}, {"inline_expanded", true}, {"thread_len", r["thread_len"]}}));
  EXPECT_GT(r["thread_len"].get<int>(), 40);
  EXPECT_TRUE(run(_verify_chatgpt_panel_open(page)));

  page = show("case=noturn");  // the side panel is open, the thread has no assistant turn
  r = state(page, &frame_runs);
  EXPECT_EQ(r, (Record{{"side_panel", true}, {"inline_expanded", false}, {"thread_len", 0}}));
}

TEST_F(ChatGptPanelState, CloseClicksTheButtonElsePressesEscape) {
  struct Case {
    const char* query;
    const char* clicks;
    const char* escapes;
  };
  const std::vector<Case> cases = {{"case=closex", "1", "0"},
                                   {"case=closeword", "1", "0"},
                                   {"case=closenone", "0", "1"},
                                   {"case=none", "0", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = show(c.query);
    EXPECT_TRUE(run(_close_chatgpt_side_panel(page)));
    Record b = body(page);
    EXPECT_EQ(b["clicks"], c.clicks);
    EXPECT_EQ(b["escapes"], c.escapes);
  }
}

}  // namespace
