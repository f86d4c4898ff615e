// The Studio panel's audio probes, the card picker and the audio card's menu, on the notebook
// fixture page in the worker's own headless browser.
#include <gmock/gmock.h>

#include "core/dom_ledger.hpp"
#include "core/record_fields.hpp"
#include "phases/notebooklm/audio_menu.hpp"
#include "phases/notebooklm/audio_probes.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::HasSubstr;
using testkit::FixtureServer;

// Gives each test a browser session on a fixture notebook page whose body the test supplies as
// HTML. A test calls show to load its markup, runs the code under test on the returned page, and
// reads clicks to learn which marked elements were really pressed.
class NlmAudioPage : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    // A fatal failure inside prepare returns only from prepare, so without this macro the set-up
    // would carry on with a server that is not ready.
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    open_session(true);
    // Built after the session and, in TearDown, dropped before the session closes. It is an
    // optional so that its lifetime can be ended by hand, and so that TearDown can reset it even
    // if SetUp stopped early.
    clock.emplace(20);
  }
  void TearDown() override {
    clock.reset();
    close_session();
  }
  cdp::PagePtr show(const std::string& html) {
    // The markup must be in the server's state before the navigation, because the page loaded by
    // the next line is filled from it.
    server.set_state("notebooklm-notebook", Record{{"page", html}});
    run(b->navigate(FixtureServer::url("notebooklm.google.com", "/notebook/nb-1")));
    auto page = b->page;
    // Waits until the fixture script marks the body as ready, since the markup is not there as
    // soon as navigation returns. A call made while the document is being replaced may throw,
    // which counts as not ready yet. A timeout is reported but does not stop the test, so the
    // checks that follow may fail as well.
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        // The script gives null while there is no body; comparing with true accepts only a real
        // true.
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return page;
  }
  // The fixture page notes the data-mark of each clicked element in data-clicks. This shows what
  // was pressed independently of what the function under test claims to have done.
  std::string clicks(const cdp::PagePtr& page) {
    return run(page->evaluate("() => document.body.dataset.clicks")).get<std::string>();
  }
  std::optional<testkit::ScaledClock> clock;
};

// A finished audio card in the Studio panel's library.
std::string card(const std::string& title, const std::string& format = "Deep dive",
                 const std::string& extra = "") {
  // The audio_magic_eraser ligature is what makes a library item an audio card: the study guide
  // item, which has quiz in its place, is not counted. The format stands between dots as in the
  // real list, and extra lets a case add the generating phrase to the same item.
  return "<artifact-library-item><span class=\"material-symbols\">audio_magic_eraser</span> " + title + " · " +
         format + " · 3 sources" + extra + "</artifact-library-item>";
}
// The probes trust only what lies in this library, so markup placed outside the wrapper serves as
// the counter-example in several cases.
std::string studio(const std::string& inner) {
  return "<studio-panel><artifact-library>" + inner + "</artifact-library></studio-panel>";
}
// Written in capitals here and in lower case in other cases, so the phrase has to be matched
// whatever the letter case.
const std::string kPlaceholder = "<div class=\"ph\">Generating Audio Overview… come back in a few minutes</div>";
// Carries the same ligature as a finished card but sits outside the library, so it must not be
// counted. The body and the edit button have different marks, which lets the customise test tell a
// press on the right one from a press on the body.
const std::string kCreate =
    "<basic-create-artifact-button><span data-mark=\"create-body\">audio_magic_eraser Audio Overview</span>"
    "<button class=\"edit\" data-edit-button-type=\"1\" aria-label=\"Customise Audio Overview\" "
    "data-mark=\"customise\">edit</button></basic-create-artifact-button>";

// Runs all five probes on each page, so that their answers are checked against one another and not
// just one by one.
TEST_F(NlmAudioPage, ProbesCountReadyAndInFlightOverviewsAndTellCompletionFromTheLibraryAlone) {
  struct Case {
    const char* what;
    std::string html;
    // Complete needs a ready card and nothing in flight: a card beside a placeholder gives one
    // ready, yet complete stays false.
    bool generating, complete;
    // The three counts do not add up to a total. An item that has both the ligature and the
    // placeholder is in flight and not ready, but still counts as a deep dive, giving 0, 1 and 1.
    int ready, in_flight, deep_dive;
  };
  // A phrase nested five deep matches the text of every ancestor as well, yet must count once, and
  // two placeholders must still count as two. Hidden cards count nowhere. Words such as "in
  // progress" in the main text must not read as generating, or a finished overview would seem to
  // be pending for as long as that report is on the page.
  const std::vector<Case> cases = {
      {"only the placeholder", studio(kPlaceholder), true, false, 0, 1, 0},
      {"one placeholder nested five deep counts once",
       studio("<div><div><div><div><div>Generating audio overview</div></div></div></div></div>"), true, false, 0, 1,
       0},
      {"two placeholders", studio(kPlaceholder + kPlaceholder), true, false, 0, 2, 0},
      {"the phrase split over siblings", studio("<span>Generating audio</span> <span>overview</span>"), true, false,
       0, 1, 0},
      {"two cards and a study guide",
       studio(card("Solar", "Brief") + card("Wind") +
              "<artifact-library-item><span>quiz</span> Study guide</artifact-library-item>"),
       false, true, 2, 0, 1},
      {"a card beside a placeholder", studio(card("Solar") + kPlaceholder), true, false, 1, 1, 1},
      {"a hidden card", studio("<div style=\"display:none\">" + card("Solar") + "</div>"), false, false, 0, 0, 0},
      {"the create button alone", "<studio-panel>" + kCreate + "<artifact-library></artifact-library></studio-panel>",
       false, false, 0, 0, 0},
      {"an item with the ligature and the placeholder", studio(card("Solar", "Deep dive", " Generating audio overview")),
       true, false, 0, 1, 1},
      {"report text in progress outside the library is not generating",
       "<main>The survey is still in progress; generating estimates.</main>" + studio(card("Solar")), false, true, 1,
       0, 1},
      {"no library and no Studio panel", "<main>in progress</main>", false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    EXPECT_EQ(run(_check_audio_generating(page)), c.generating);
    EXPECT_EQ(run(_check_audio_complete_dom(page)), c.complete);
    EXPECT_EQ(run(_count_nlm_audio_cards(page)), c.ready);
    EXPECT_EQ(run(_count_nlm_audio_generating(page)), c.in_flight);
    EXPECT_EQ(run(_count_nlm_deep_dive_cards(page)), c.deep_dive);
  }
}

// The function tries exact labels first and then a looser match. A press on the create body would
// be a different action from opening the options, so the marks are checked as well as the result.
TEST_F(NlmAudioPage, TheCustomiseClickTakesTheFirstVisibleControlAndNeverTheCreateBody) {
  struct Case {
    const char* what;
    std::string html;
    bool clicked;
    std::string marks;
  };
  // In the second case the British label matches first but is hidden, so the search has to move on
  // to the American one and not stop or press an invisible button. In the third, neither exact
  // label fits, and the fallback finds customize and audio in any letter case while passing over
  // Share.
  const std::vector<Case> cases = {
      {"the labelled control", kCreate, true, "customise"},
      {"a hidden first match passes to the next selector",
       "<div style=\"display:none\"><button aria-label=\"Customise Audio Overview\" data-mark=\"hidden\">x</button>"
       "</div><button aria-label=\"Customize Audio Overview\" data-mark=\"us\">x</button>",
       true, "us"},
      {"another wording through the fallback",
       "<button aria-label=\"Share\" data-mark=\"share\">s</button>"
       "<button aria-label=\"CUSTOMIZE this AUDIO\" data-mark=\"other\">x</button>",
       true, "other"},
      {"nothing matching", "<basic-create-artifact-button><span data-mark=\"create-body\">audio_magic_eraser "
                           "Audio Overview</span></basic-create-artifact-button>",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    EXPECT_EQ(run(_open_nlm_audio_customize(page)), c.clicked);
    // Comparing the full record also proves that nothing else was pressed on the way, and that a
    // false result pressed nothing at all.
    EXPECT_EQ(clicks(page), c.marks);
  }
}

TEST_F(NlmAudioPage, TheDumpWritesOneBoundedLineAndAFailureLineOnAClosedPage) {
  auto page = show(studio(card("Solar") + "<audio></audio>"));
  // The log already holds lines from the set-up, so its length is noted first and only what comes
  // later is examined.
  size_t from = lines().size();
  run(_dump_nlm_audio_dom(page, "post-generate"));
  auto got = lines_since(from);
  // Must be fatal, because the checks below index the first line.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("[WARN] [Phase3][#757-B dom-dump:post-generate] {"));
  EXPECT_THAT(got[0], HasSubstr("\"anchorsFound\""));
  EXPECT_THAT(got[0], HasSubstr("/notebook/nb-1"));

  // From here on the page is closed, so every script call fails. Each function must turn that into
  // its own plain answer, with zero, false or a reason, and let no exception out.
  run(page->close());
  from = lines().size();
  run(_dump_nlm_audio_dom(page, "post-cleanup"));
  got = lines_since(from);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("[WARN] [Phase3][#757-B dom-dump:post-cleanup] capture failed: "));
  EXPECT_EQ(run(_count_nlm_audio_cards(page)), 0);
  EXPECT_FALSE(run(_check_audio_generating(page)));
  auto pick = run(_pick_nlm_audio_card(page, "long"));
  // The ordinal stays 1 even though nothing was found, so a caller has to look at the reason or
  // the count before using it.
  EXPECT_EQ(pick.target_ordinal, 1);
  // Only the prefix is fixed; what follows is the text of the browser error, which may vary.
  EXPECT_THAT(pick.reason, ::testing::StartsWith("evaluate_failed:"));
  auto menu = run(_nlm_open_audio_menu(page));
  EXPECT_THAT(core::text_at(menu, "reason"), ::testing::StartsWith("evaluate_failed:"));
  EXPECT_FALSE(core::truthy(menu, "verified"));
  auto row = run(_nlm_menu_pick(page, {"share"}));
  EXPECT_THAT(core::text_at(row, "reason"), ::testing::StartsWith("evaluate_failed:"));
}

TEST(NlmNotebookId, TakesTheIdAfterNotebook) {
  // The id ends at the query string, and dashes and underscores belong to it.
  EXPECT_EQ(_nlm_notebook_id("https://notebooklm.google.com/notebook/ab-12_c?authuser=0"), "ab-12_c");
  // Letters outside ASCII are part of the id too, which then ends at the next slash.
  EXPECT_EQ(_nlm_notebook_id("https://notebooklm.google.com/notebook/блок-1/x"), "блок-1");
  // A URL without a notebook part gives an empty id and not an error.
  EXPECT_EQ(_nlm_notebook_id("https://notebooklm.google.com/"), "");
  EXPECT_EQ(_nlm_notebook_id(""), "");
}

// The picker narrows the cards to the complete ones, chooses by the wanted length, and reports its
// choice as a position with a reason. It only chooses; pressing anything is left to other
// functions.
TEST_F(NlmAudioPage, ThePickerChoosesByFormatAndPositionAmongCompleteCards) {
  // Appended to a card through its extra text, this makes an item that is recognised as audio but
  // is still being made.
  const std::string gen = " Generating audio overview";
  struct Case {
    const char* what;
    std::string html, length;
    // The ordinal starts at 1 and counts among all audio cards on the page, not just the complete
    // ones, and count covers them all as well.
    int count, ordinal;
    // Ambiguous follows the full count: with one finished and one generating card there is a
    // single candidate, yet it is true, since two cards are on the page.
    bool complete, ambiguous;
    std::string reason;
  };
  // Short looks for a Brief card, then for the first card that is not a deep dive, then takes the
  // first card. "BRIEFING notes" in a title is enough for the first step, in any letter case. Long
  // takes the last deep dive: of two finished ones the second, but the first if the second is
  // still generating. If every card is generating, one is still chosen from the whole list, with
  // complete false and a note added to the reason.
  const std::vector<Case> cases = {
      {"no card", studio(""), "long", 0, 1, false, false, "no_cards"},
      {"short takes the Brief card", studio(card("A") + card("B", "Brief")), "short", 2, 2, true, true,
       "short→explicit Brief card"},
      {"short with two deep dives", studio(card("A") + card("B")), "short", 2, 1, true, true,
       "short→first card (no Brief label found)"},
      {"short with a card of no format", studio(card("A", "Podcast")), "short", 1, 1, true, false,
       "short→first non-deep-dive card"},
      {"a brief word in the title in capitals", studio(card("A") + card("BRIEFING notes", "Podcast")), "SHORT", 2,
       2, true, true, "short→explicit Brief card"},
      {"long takes the last deep dive", studio(card("A") + card("B")), "long", 2, 2, true, true,
       "long→last deep-dive card"},
      {"a generating card leaves the pool", studio(card("A") + card("B", "Deep dive", gen)), "long", 2, 1, true,
       true, "long→last deep-dive card"},
      {"default with one Brief card", studio(card("A", "Brief")), "default", 1, 1, true, false,
       "default→last deep-dive card"},
      {"all generating", studio(card("A", "Deep dive", gen) + card("B", "Brief", gen)), "", 2, 1, false, true,
       "long→last deep-dive card [all-generating: no complete card yet]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    auto p = run(_pick_nlm_audio_card(page, c.length));
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.target_ordinal, c.ordinal);
    EXPECT_EQ(p.complete, c.complete);
    EXPECT_EQ(p.ambiguous, c.ambiguous);
    EXPECT_EQ(p.reason, c.reason);
    // Choosing must leave the page untouched, whatever the outcome.
    EXPECT_EQ(clicks(page), "");
  }
}

// An audio card whose ⋮ button reads expanded once clicked (or, with `expands` false, never).
std::string menu_card(const std::string& mark, bool expands = true, const std::string& cls = "") {
  // The data-expand attribute asks the fixture to make the button read expanded after a click, so
  // leaving it out gives a press with no visible effect. The class far moves a button off screen.
  return "<artifact-library-item><span>audio_magic_eraser</span> Solar · Deep dive<button aria-label=\"More\" " +
         std::string(expands ? "data-expand " : "") + "class=\"" + cls + "\" data-mark=\"" + mark +
         "\">⋮</button></artifact-library-item>";
}

TEST_F(NlmAudioPage, TheAudioMenuOpensOnlyInsideTheStudioCardsAndCountsWhenItsTriggerReadsExpanded) {
  // A source row's menu button with the same label comes first in the document.
  const std::string source_row =
      "<source-item>a.md <button aria-label=\"More\" data-expand data-mark=\"source\">⋮</button></source-item>";
  // Opened means that a trigger was found and pressed, verified that it then read expanded. The
  // two differ in the last case.
  struct Case {
    const char* what;
    std::string html;
    bool opened, verified;
    std::string via, hook, reason, marks, outcome, detail;
  };
  // The search goes from the audio card to the Studio panel and no further. With only the source
  // row on the page, its fitting button is left alone and the reason is no_scoped_trigger. When
  // the card's button is off screen, the panel's own one is used, and both via and hook report the
  // change. A button that never reads expanded is recorded as missed, with the hook in the detail
  // so that the log shows which selector was used.
  const std::vector<Case> cases = {
      {"the audio card's button", source_row + studio(menu_card("audio")), true, true, "audio-card",
       "button[aria-label=\"More\"]", "", "audio", "verified", ""},
      {"no Studio panel", source_row, false, false, "", "", "no_scoped_trigger", "", "", ""},
      {"the audio button off screen: the Studio panel's own button",
       studio(menu_card("audio", true, "far")) +
           "<studio-panel><button aria-haspopup=\"menu\" data-expand data-mark=\"panel\">⋮</button></studio-panel>",
       true, true, "studio-panel", "button[aria-haspopup=\"menu\"]", "", "panel", "verified", ""},
      {"a trigger that never reads expanded", studio(menu_card("audio", false)), true, false, "audio-card",
       "button[aria-label=\"More\"]", "", "audio", "missed",
       "trigger_found=True expanded_outside_scope=0 hook='button[aria-label=\"More\"]'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    // The ledger of DOM attempts is shared by the whole process; without a reset, entries from the
    // case before would break the check for exactly one.
    core::_dom_reset();
    auto r = run(_nlm_open_audio_menu(page));
    EXPECT_EQ(core::truthy(r, "opened"), c.opened);
    EXPECT_EQ(core::truthy(r, "verified"), c.verified);
    EXPECT_EQ(core::text_at(r, "via"), c.via);
    EXPECT_EQ(core::text_at(r, "hook"), c.hook);
    EXPECT_EQ(core::text_at(r, "reason"), c.reason);
    EXPECT_EQ(clicks(page), c.marks);
    // When no trigger was found, nothing was attempted, so the ledger has to stay empty.
    if (c.outcome.empty()) {
      EXPECT_TRUE(core::_DOM_ATTEMPTS.empty());
      // The default of -1 makes a missing field fail, so the zero must really be reported.
      EXPECT_EQ(r.value("outside", -1), 0);
      EXPECT_FALSE(r.contains("in_scope"));
      continue;
    }
    // Fatal, since the next lines read the first entry.
    ASSERT_EQ(core::_DOM_ATTEMPTS.size(), 1u);
    EXPECT_EQ(core::text_at(core::_DOM_ATTEMPTS[0], "intent"), "notebooklm.open_audio_menu");
    EXPECT_EQ(core::text_at(core::_DOM_ATTEMPTS[0], "outcome"), c.outcome);
    EXPECT_EQ(core::text_at(core::_DOM_ATTEMPTS[0], "detail"), c.detail);
    if (c.via == "audio-card") {
      EXPECT_TRUE(core::truthy(r, "in_audio_card"));
    }
  }
}

// Rows are compared by their cleaned, lower-case label, and destructive ones are taken out before
// the wish is looked up.
TEST_F(NlmAudioPage, TheMenuPickTakesARowByItsLabelAndNeverADestructiveOne) {
  auto row = [](const std::string& text, const std::string& mark) {
    return "<button role=\"menuitem\" data-mark=\"" + mark + "\">" + text + "</button>";
  };
  // Left open on purpose: each case adds its rows and then the closing tag. The fixed position and
  // width give the menu a visible box of its own.
  const std::string menu = "<div role=\"menu\" style=\"position:fixed;left:600px;top:100px;width:200px\">";
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> want;
    bool clicked;
    std::string label, reason, marks;
    // Blocked lists the destructive rows that were passed over, even if another row was pressed.
    // Rows lists the labels seen, and is filled only when none matched.
    std::vector<std::string> blocked, rows;
  };
  // "Delete this share" contains the wish but stays blocked, and no row is pressed. Destructive
  // words count only as whole words, so "Removed items" can be chosen while "Move to trash" is
  // blocked. The icon's ligature is dropped from the label, leaving "share" and not "share share".
  // A row may also begin with the wish, as "Share notebook settings" does. With two panels open,
  // the one with the menu role wins although the overlay comes first in the document.
  const std::vector<Case> cases = {
      {"Share beside Delete", menu + row("Share", "share") + row("Delete", "delete") + "</div>", {"share"}, true,
       "share", "", "share", {"delete"}, {}},
      {"only a destructive row that names the wish", menu + row("Delete this share", "del") + "</div>", {"share"},
       false, "", "no_match", "", {"delete this share"}, {"delete this share"}},
      {"an icon ligature before the label",
       menu + row("<mat-icon>share</mat-icon> Share", "share") + "</div>", {"share"}, true, "share", "", "share", {},
       {}},
      {"whole words only", menu + row("Move to trash", "trash") + row("Removed items", "removed") + "</div>",
       {"removed items"}, true, "removed items", "", "removed", {"move to trash"}, {}},
      {"the prefix rule", menu + row("Share notebook settings", "settings") + "</div>", {"share", "share notebook"},
       true, "share notebook settings", "", "settings", {}, {}},
      {"the first panel with rows",
       "<div class=\"cdk-overlay-pane\">" + row("Share", "overlay") + "</div>" + menu + row("Share", "menu") +
           "</div>",
       {"share"}, true, "share", "", "menu", {}, {}},
      {"no menu open", "<button>Share</button>", {"share"}, false, "", "no_menu_rows", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    auto r = run(_nlm_menu_pick(page, c.want));
    EXPECT_EQ(core::truthy(r, "clicked"), c.clicked);
    EXPECT_EQ(core::text_at(r, "label"), c.label);
    EXPECT_EQ(core::text_at(r, "reason"), c.reason);
    EXPECT_EQ(clicks(page), c.marks);
    if (c.reason != "no_menu_rows") {
      EXPECT_EQ(r.value("blocked", std::vector<std::string>{}), c.blocked);
    }
    // A missing list and an empty one are treated alike here, through the empty default.
    EXPECT_EQ(r.value("rows", std::vector<std::string>{}), c.rows);
    if (c.clicked) {
      EXPECT_EQ(core::text_at(r, "via"), "[role=\"menu\"]");
    }
  }
}

}  // namespace
}  // namespace zv::phases
