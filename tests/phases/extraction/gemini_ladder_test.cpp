// Gemini's extraction ladder on the report fixture: the panel shapes and the 2000 floor, the
// wrong-artifact and sidebar rejections, tier 2's copy under the page hooks and its page
// clipboard fallback, tier 3's select-all copy, and the total miss.
#include "tests/phases/extraction/gemini_page.hpp"

namespace zv::phases {
namespace {

using ::testing::ElementsAre;
namespace anthropic = peers::anthropic;

// The words stand in front of the report in the first panel shape, whose expected result is still
// exactly 2000 'r' characters, so tier 1 has to take these lines out. Tier 2 keeps the same words,
// as the Copy contents mission's test shows.
const std::string kToolbar = "<p>ContentsShare &amp; Export</p><p>Create</p>";

// Each row puts the same report into another panel shape and calls the extraction with no model
// client, so that only tier 1 can give the result. Its first log line names the selector that
// matched and its last one the count.
TEST_F(GeminiLadderTest, TheFirstTierReadsEveryPanelShapeFromTwoThousandCharacters) {
  struct Case {
    const char* what;
    std::string html;
    std::string found;  // the presence line's selector
  };
  // Exactly on the floor: 2000 characters are accepted here, while the 1999 of the next test are
  // turned down. Changing either number loses the check of that edge.
  const std::string body = para(2000);
  const std::vector<Case> cases = {
      {"immersive-panel with its toolbar", "<immersive-panel>" + kToolbar + body + "</immersive-panel>", "immersive-panel"},
      {"deep-research-panel", "<deep-research-panel>" + body + "</deep-research-panel>", "deep-research-panel"},
      {"an artifact aside's Markdown", "<aside class=\"Artifact-view\"><div class=\"markdown\">" + body + "</div><nav>x</nav></aside>",
       "aside[class*=\"artifact\" i]"},
      {"a report aside", "<aside class=\"report\">" + body + "</aside>", "aside[class*=\"report\" i]"},
      {"a research aside", "<aside class=\"deep-research\">" + body + "</aside>", "aside[class*=\"research\" i]"},
      {"a complementary region", "<div role=\"complementary\" aria-label=\"Research report\">" + body + "</div>",
       "[role=\"complementary\"][aria-label*=\"research\" i]"},
      {"a region", "<section role=\"region\" aria-label=\"Deep Research\"><div class=\"markdown\">" + body + "</div></section>",
       "[role=\"region\"][aria-label*=\"research\" i]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    // Taken after show(), so that ladder_lines() sees what this extraction logs and nothing from
    // the page load or an earlier row.
    const size_t from = lines().size();
    EXPECT_EQ(run(extract_gemini_response(page, b, nullptr)), std::string(2000, 'r'));
    auto l = ladder_lines(from);
    // front() and back() must be two separate lines, and on an empty vector they would be
    // undefined, hence a stop here instead of a mere failure.
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l.front(), "[INFO] [Gemini] DR panel present (selector='" + c.found + "')");
    EXPECT_EQ(l.back(), "[INFO] [Gemini] Extracted via T1 HTML→MD: 2000 chars");
  }
}

// The rejected texts are judged twice. Tier 1 turns the panel's Markdown down, tier 2 has no
// client to work with, and tier 3 copies the same panel by select-all and applies its own checks,
// so each row ends with an empty result.
TEST_F(GeminiLadderTest, RejectedPanelTextsFallToTheSelectAllCopy) {
  // The 40 lines hold 61 or 62 characters each, 2471 in all before any line breaks. That is over
  // the 2000 floor, so the list can be refused only for what it is and not for its length.
  std::string list;
  for (int i = 0; i < 40; ++i)
    list += "<p>" + std::to_string(i + 1) + ". https://example.org/source/" + std::to_string(1000 + i) +
            "/a-cited-page-of-the-report</p>";
  // The 80 chat titles alone come to 2390 characters, again above the floor, so that the sidebar
  // check and not the length check decides.
  std::string sidebar = "<p>New chat</p><p>Search chats</p><p>Gems</p><p>Recent</p>";
  for (int i = 0; i < 80; ++i) sidebar += "<p>Past chat number " + std::to_string(i) + " on a topic</p>";
  // The report cut below the floor by its sources tail.
  const std::string tail = "<p>Sources used in the report</p><p>https://example.org/a https://example.org/b " +
                           std::string(300, 's') + "</p>";
  // What the converter writes as "- \[x] …" and "- [address](address)" lines.
  std::string checklist = "<ul>", linked = "<ul>";
  // Both lists stay above the floor too: 60 checklist items make 2270 characters, and 60 addresses
  // of 44 characters make 2640 even when each is counted once.
  for (int i = 0; i < 60; ++i) {
    checklist += "<li>[x] Read source number " + std::to_string(i) + " on the topic</li>";
    const std::string address = "https://example.org/source/" + std::to_string(1000 + i) + "/a-cited-page";
    linked += "<li><a href=\"" + address + "\">" + address + "</a></li>";
  }
  checklist += "</ul>";
  linked += "</ul>";
  struct Case {
    const char* what;
    std::string html;
    std::string t1_line;
    std::string t3_line;  // part of tier 3's line; empty: the runner's own floor drops the copy
  };
  // In the last row the 1800 characters of report and the tail, with its 300 's' characters, pass
  // the runner's floor together. Once the tail is cut, 1800 are left and tier 3's own floor
  // refuses them, which is why that row has a tier 3 line and the 1999 row has none.
  const std::vector<Case> cases = {
      {"1999 characters", "<immersive-panel>" + para(1999) + "</immersive-panel>",
       "[WARN] [Gemini] T1 HTML→MD returned 1999 chars (below 2000-char threshold — likely chat-side ack, "
       "not the report panel) — falling to Tier 2",
       ""},
      {"a sources list", "<immersive-panel>" + list + "</immersive-panel>",
       "[WARN] [Gemini] T1 HTML→MD wrong-artifact — falling to Tier 2", "[WARN] [Gemini] T3 hijack wrong-artifact ("},
      {"an escaped checklist", "<immersive-panel>" + checklist + "</immersive-panel>",
       "[WARN] [Gemini] T1 HTML→MD wrong-artifact — falling to Tier 2", "[WARN] [Gemini] T3 hijack wrong-artifact ("},
      {"60 linked addresses", "<immersive-panel>" + linked + "</immersive-panel>",
       "[WARN] [Gemini] T1 HTML→MD wrong-artifact — falling to Tier 2", "[WARN] [Gemini] T3 hijack wrong-artifact ("},
      {"a navigation sidebar", "<immersive-panel>" + sidebar + "</immersive-panel>",
       "[WARN] [Gemini] T1 HTML→MD looks-like-nav-sidebar — falling to Tier 2",
       "[WARN] [Gemini] T3 hijack looks-like-nav-sidebar ("},
      {"a report cut by its sources tail", "<immersive-panel>" + para(1800) + tail + "</immersive-panel>", "",
       "[WARN] [Gemini] T3 returned 1800 chars (below 2000-char threshold — likely chat fragment, not research panel) — rejecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    const size_t from = lines().size();
    // No client: tier 2 leaves no line at all.
    EXPECT_EQ(run(extract_gemini_response(page, b, nullptr)), "");
    auto l = ladder_lines(from);
    // An empty t1_line leaves tier 1's wording unchecked for that row; the fall to tier 3 is still
    // checked below.
    if (!c.t1_line.empty()) {
      EXPECT_THAT(l, ::testing::Contains(c.t1_line));
    }
    EXPECT_THAT(l, ::testing::Contains(kGeminiT3));
    // Tier 1's own lines say "Tier 2" in full, so they do not trip this search for "T2".
    EXPECT_THAT(l, ::testing::Not(::testing::Contains(::testing::HasSubstr("T2"))));
    if (!c.t3_line.empty()) {
      EXPECT_THAT(l, ::testing::Contains(::testing::StartsWith(c.t3_line)));
    } else {
      // The blank after "T3" matters: the line that announces the fallback ends in "(Tier 3)" and
      // has to stay allowed, while a verdict such as "T3 returned" is not.
      EXPECT_THAT(l, ::testing::Not(::testing::Contains(::testing::HasSubstr("T3 "))));
    }
    EXPECT_EQ(l.back(), kGeminiAllFailed);
  }
}

// The main element holds 2500 characters, more than the floor, yet the result is empty: length
// alone does not make text outside a panel a report. The missing panel gives a warning first, and
// the ladder then goes on down to tier 3 and the final error.
TEST_F(GeminiLadderTest, NoPanelIsOnlyLoggedAndEveryTierStillRuns) {
  auto page = show("<main>" + para(2500, 'm') + "</main>");
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_gemini_response(page)), "");
  auto l = ladder_lines(from);
  EXPECT_EQ(l.front(),
            "[WARN] [Gemini] DR panel NOT present after 10s — upstream submit/Start likely failed; "
            "running tiers anyway but expect failure");
  // Waits are counted by the length asked for, which the scaled clock does not change. It is a
  // lower bound, so further waits of two seconds do no harm.
  EXPECT_GE(clock->count(std::chrono::seconds(2)), 6u);  // the settle's first wait and five passes
  EXPECT_THAT(l, ::testing::Contains(kGeminiT3));
  EXPECT_EQ(l.back(), kGeminiAllFailed);
}

TEST_F(GeminiLadderTest, TheCopyContentsMissionIsCapturedUnchanged) {
  // The copy keeps the toolbar words: tier 2 returns what it got.
  const std::string copied = "ContentsShare & Export\n\nCreate\n\n" + std::string(2000, 'c');
  // A panel of 100 characters is far below the floor, so tier 1 gives up and the mission has to
  // run.
  auto page = show("<immersive-panel>" + para(100) + "</immersive-panel>", {{"text", copied}, {"mode", "write"}});
  // The peer gives its answers in the order they are pushed: first the click that makes the page
  // copy, then the plain text that ends the mission.
  peer.push(anthropic::computer(anthropic::left_click(100, 720), "Copy contents"));
  peer.push(anthropic::text("Copied."));
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_gemini_response(page, b, &c)), copied);
  auto l = ladder_lines(from);
  EXPECT_THAT(l, ::testing::Contains(kGeminiT2));
  // The count includes the toolbar words: 22 + 2 + 6 + 2 + 2000 = 2032 characters, where tier 1
  // would have reported the text without them.
  EXPECT_EQ(l.back(), "[INFO] [Gemini] Extracted via T2 CUA Share & Export + clipboard: " +
                          std::to_string(core::char_count(copied)) + " chars");
  // The first request carries the mission's instruction, so this pins the wording that the model
  // is given.
  auto req = peer.requests().front().json;
  EXPECT_THAT(req["messages"][0].dump(),
              ::testing::HasSubstr("Click the Share & Export button in the response toolbar, then click Copy contents in the dropdown menu."));
}

// Differs from the mission above in the page's copy mode: "early" makes a copy that the hooks do
// not catch, so tier 2 has to read the clipboard afterwards. The log shows the difference, with a
// "recovered" line just before the final one.
TEST_F(GeminiLadderTest, ACopyTheHooksMissIsReadFromThePageClipboard) {
  auto page = show("<immersive-panel>" + para(100) + "</immersive-panel>", {{"text", std::string(3000, 'p')}, {"mode", "early"}});
  peer.push(anthropic::computer(anthropic::left_click(100, 720), "Copy contents"));
  peer.push(anthropic::text("Copied."));
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_gemini_response(page, b, &c)), std::string(3000, 'p'));
  auto l = ladder_lines(from);
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // number.
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "[INFO] [Gemini] T2 recovered 3000 chars from OS clipboard after Copy contents");
  EXPECT_EQ(l.back(), "[INFO] [Gemini] Extracted via T2 CUA Share & Export + clipboard: 3000 chars");
}

}  // namespace
}  // namespace zv::phases
