// The spotlight of the latest response on the three sites' conversations, drawn from markup on
// the shared conversation page; the 900 ms clearing runs on the page's own timer.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "browser/page_script.hpp"
#include "browser/spotlight.hpp"
#include "tests/browser/research_page.hpp"

using zv::Record;

namespace {

class Spotlight : public zv::testkit::ResearchPageTest {
 protected:
  zv::cdp::PagePtr conversation(const std::string& host, const std::string& html) {
    server.set_state("conversation", {{"html", html}});
    return BrowserTest::open(host, "/__fixture/shared/conversation.html");
  }
  std::string selected(const zv::cdp::PagePtr& page) {
    return run(page->evaluate("String(window.getSelection())")).get<std::string>();
  }
  // Waits (real time, bounded) until the page's selection is empty.
  bool cleared_within(const zv::cdp::PagePtr& page, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (selected(page).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return selected(page).empty();
  }
};

const std::string kTall = "style=\"height:40px\"";
const std::string kShort = "style=\"height:18px;overflow:hidden\"";

TEST_F(Spotlight, TheLastVisibleResponseIsSelectedByTheSitesOwnList) {
  struct Case {
    const char* what;
    const char* host;
    const char* name;
    std::string html;
    const char* want;
  } cases[] = {
      {"Claude: the last visible response, not the one far below", "claude.ai", "Claude",
       "<div class=\"font-claude-message\" " + kTall + ">first answer</div>"
       "<div class=\"font-claude-message\" " + kTall + ">second answer</div>"
       "<div style=\"height:3000px\"></div>"
       "<div class=\"font-claude-message\" " + kTall + ">off-screen answer</div>",
       "second answer"},
      {"Claude: all 18 px or less, the last", "claude.ai", "Claude",
       "<div class=\"font-claude-message\" " + kShort + ">one</div>"
       "<div class=\"font-claude-message\" " + kShort + ">two</div>",
       "two"},
      {"ChatGPT: the assistant's markdown", "chatgpt.com", "ChatGPT",
       "<div data-message-author-role=\"user\" " + kTall + ">the question</div>"
       "<div data-message-author-role=\"assistant\"><div class=\"markdown\" " + kTall + ">the answer</div></div>",
       "the answer"},
      {"Gemini: the message content", "gemini.google.com", "Gemini",
       "<message-content " + kTall + " style=\"display:block;height:40px\">gemini answer</message-content><p>footer</p>",
       "gemini answer"},
      {"a lower-case name takes the generic list", "gemini.google.com", "gemini",
       "<message-content style=\"display:block;height:40px\">gemini answer</message-content><p " + kTall +
           ">the last paragraph</p>",
       "the last paragraph"},
      {"notebooklm takes the generic list", "notebooklm.google.com", "notebooklm",
       "<main><article " + kTall + ">the article</article></main><div class=\"font-claude-message\">x</div>",
       "the article"},
  };
  for (const auto& c : cases) {
    auto page = conversation(c.host, c.html);
    run(zv::browser::_spotlight_latest_response(page, c.name));
    EXPECT_EQ(selected(page), c.want) << c.what;
  }
}

TEST_F(Spotlight, TheSelectionIsClearedAbout900msLaterTheUsersToo) {
  auto page = conversation("claude.ai", "<div class=\"font-claude-message\" " + kTall +
                                            ">the answer</div><p id=\"mine\">the user's own words</p>");
  const auto t0 = std::chrono::steady_clock::now();
  run(zv::browser::_spotlight_latest_response(page, "Claude"));
  EXPECT_EQ(selected(page), "the answer");
  // The user selects something of their own before the timer fires.
  run(page->evaluate("() => { const r = document.createRange(); r.selectNodeContents(document.getElementById('mine')); "
                     "getSelection().removeAllRanges(); getSelection().addRange(r); }"));
  EXPECT_EQ(selected(page), "the user's own words");
  EXPECT_TRUE(cleared_within(page, std::chrono::milliseconds(3000)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(850));
}

TEST_F(Spotlight, NoPageOrNoResponseLeavesNothingSelected) {
  std::vector<std::string> scripts;
  zv::browser::set_script_observer([&](const zv::cdp::FramePtr&, const std::string& s) { scripts.push_back(s); });
  run(zv::browser::_spotlight_latest_response(nullptr, "Claude"));
  EXPECT_TRUE(scripts.empty());
  auto page = conversation("claude.ai", "<div>nothing of Claude's</div>");
  run(zv::browser::_spotlight_latest_response(page, "Claude"));
  EXPECT_EQ(scripts.size(), 1u);
  EXPECT_EQ(selected(page), "");
  run(page->close());
  run(zv::browser::_spotlight_latest_response(page, "Claude"));  // silent
  zv::browser::set_script_observer({});
}

}  // namespace
