// Claude's segment and model page scripts on the fixture composer: the Chat segment, the
// trigger read, the popover opener, the row picker (menus only) and the newer-model probe.
#include "browser/claude/setup_scripts.hpp"
#include "browser/page_script.hpp"
#include "tests/browser/signin_fixture.hpp"

namespace zv::phases {
namespace {

namespace cl = browser::claude;
using ::testing::IsEmpty;

// The tests here run the page scripts one at a time, without the set-up routine around them. A
// script is judged by the value it returns and by the presses the page has recorded, so a right
// answer that came with a stray press still fails.
class ClaudeScripts : public browser::test::SessionPageTest {
 protected:
  // The server is given the state before the tab loads the page. A further call opens a new tab,
  // so its press list holds nothing from the tab before.
  cdp::PagePtr face(const Record& state) {
    server.set_state("claude-setup", state);
    auto page = run(ctx->new_page());
    run(page->goto_(testkit::FixtureServer::url("claude.ai", "/setup.html"), "load"));
    return page;
  }
  std::vector<std::string> clicks(const cdp::PagePtr& page) {
    return run(page->evaluate("window.__clicks")).get<std::vector<std::string>>();
  }
  Record eval(const cdp::PagePtr& page, const std::string& js, Record arg = Record()) {
    return run(browser::eval_script(page, js, std::move(arg)));
  }
  // A failed ASSERT leaves this helper only, and the calling test goes on to its own checks.
  void open_popover(const cdp::PagePtr& page) {
    ASSERT_EQ(eval(page, cl::_CLAUDE_OPEN_POPOVER_JS, "opus"), true);
  }
};

// The first script may press the segment and the second reads back what the composer is on, so
// their order matters. For "two" one press is not enough: the answer is "clicked-chat" while the
// read still gives "cowork".
TEST_F(ClaudeScripts, TheChatSegment) {
  struct Case {
    const char* segment;
    const char* first;
    const char* verify;  // after the first answer
  } cases[] = {
      {"chat", "already-chat", "chat"},
      {"cowork", "clicked-chat", "chat"},
      {"two", "clicked-chat", "cowork"},
      {"sticky", "clicked-chat", "cowork"},
      {nullptr, "no-toggle", "no-toggle"},
  };
  for (const auto& c : cases) {
    // Without a segment the key is left out altogether, and both scripts then answer "no-toggle".
    auto page = face(c.segment ? Record{{"segment", c.segment}} : Record::object());
    EXPECT_EQ(eval(page, cl::_CLAUDE_ENSURE_CHAT_JS), c.first) << (c.segment ? c.segment : "none");
    EXPECT_EQ(eval(page, cl::_CLAUDE_VERIFY_CHAT_JS), c.verify) << (c.segment ? c.segment : "none");
  }
  // The same "two" state on a new page: the second run of the script brings the segment to Chat.
  auto page = face({{"segment", "two"}});
  eval(page, cl::_CLAUDE_ENSURE_CHAT_JS);
  eval(page, cl::_CLAUDE_ENSURE_CHAT_JS);
  EXPECT_EQ(eval(page, cl::_CLAUDE_VERIFY_CHAT_JS), "chat");
}

// A missing version is null, not 0, and is separate from the family: "Opus" gives fam true with
// ver null. When the model control names another family the answer is fully blank, even if a chip
// beside it names the wanted one.
TEST_F(ClaudeScripts, TheTriggerReadTrustsTheModelControlAndNeverAnUpsell) {
  struct Case {
    const char* what;
    Record state;
    Record want;
  } cases[] = {
      {"family, version and effort", {{"trigger", "Opus 5 Max"}},
       {{"ver", 5}, {"fam", true}, {"trigger_text", "Opus 5 Max"}, {"effort", "max"}}},
      {"number first", {{"trigger", "5 Opus"}},
       {{"ver", 5}, {"fam", true}, {"trigger_text", "5 Opus"}, {"effort", nullptr}}},
      {"an upsell chip beside it", {{"chips", {"Try Opus 6"}}, {"trigger", "Opus 5"}},
       {{"ver", 5}, {"fam", true}, {"trigger_text", "Opus 5"}, {"effort", nullptr}}},
      {"a marketing chip is no model control", {{"chips", {"Opus for teams"}}, {"trigger", "Sonnet 4.5"}},
       {{"ver", nullptr}, {"fam", false}, {"trigger_text", ""}, {"effort", nullptr}}},
      {"a bare family on the model control", {{"trigger", "Opus"}},
       {{"ver", nullptr}, {"fam", true}, {"trigger_text", "Opus"}, {"effort", nullptr}}},
      {"a longer word is no effort token", {{"trigger", "Opus 5 Maximal"}},
       {{"ver", 5}, {"fam", true}, {"trigger_text", "Opus 5 Maximal"}, {"effort", nullptr}}},
  };
  for (const auto& c : cases) {
    auto page = face(c.state);
    // The effort word is passed in lower case and found in "Opus 5 Max", yet not in "Opus 5
    // Maximal", so whole words are compared.
    Record arg{{"effortWord", "max"}, {"fam", "opus"}};
    EXPECT_EQ(eval(page, cl::_CLAUDE_TRIGGER_READ_JS, arg), c.want) << c.what;
  }
}

TEST_F(ClaudeScripts, TheOpenerSkipsUpsellChips) {
  auto page = face({{"chips", {"Try Opus 6"}}, {"trigger", "Opus 5"}, {"rows", {"Opus 5"}}});
  open_popover(page);
  EXPECT_EQ(clicks(page), std::vector<std::string>{"trigger"});
  // The control is pressed although it reads Sonnet and the script was asked for opus. It is
  // therefore not found by the family name, which a chip could also carry.
  page = face({{"chips", {"Upgrade to Max"}}, {"trigger", "Sonnet 4.5"}});
  open_popover(page);
  EXPECT_EQ(clicks(page), std::vector<std::string>{"trigger"});
  // With chips alone the opener answers false and does not fall back to pressing one.
  page = face({{"chips", {"Try Opus 6"}}});
  EXPECT_EQ(eval(page, cl::_CLAUDE_OPEN_POPOVER_JS, "opus"), false);
  EXPECT_THAT(clicks(page), IsEmpty());
}

// `below` is a strict limit and `pin` a preference under it. With pin 4.8 and below 5, the rows 5
// and 4.5 give 4.5, and a lone 5 gives null. A row without a version wins only when no versioned
// row of the family is there to take.
TEST_F(ClaudeScripts, ThePickerTakesTheBestLeafRowInsideThePopoverOnly) {
  const Record offered = {"Opus 5", "Opus 4.8", "Opus 4.5", "Sonnet 4.5"};
  struct Case {
    const char* what;
    Record rows;
    Record arg;  // pin, below
    Record want; // {label, version} or null
    const char* clicked;
  } cases[] = {
      {"the highest", offered, {{"pin", nullptr}, {"below", nullptr}}, {{"label", "Opus 5"}, {"version", 5}}, "row0"},
      {"pin 4.8 below 5", offered, {{"pin", 4.8}, {"below", 5}}, {{"label", "Opus 4.8"}, {"version", 4.8}}, "row1"},
      {"pin 4.8 absent", Record{"Opus 5", "Opus 4.5"}, {{"pin", 4.8}, {"below", 5}},
       {{"label", "Opus 4.5"}, {"version", 4.5}}, "row1"},
      {"only 5 below 5", Record{"Opus 5"}, {{"pin", 4.8}, {"below", 5}}, nullptr, nullptr},
      {"step below alone", Record{"Opus 5", "Opus 4.8", "Opus"}, {{"pin", nullptr}, {"below", 5}},
       {{"label", "Opus 4.8"}, {"version", 4.8}}, "row1"},
      {"a version-less row without arguments", Record{"Opus", "Sonnet 4.5"}, {{"pin", nullptr}, {"below", nullptr}},
       {{"label", "Opus"}, {"version", nullptr}}, "row0"},
      {"equal versions: the shorter", Record{"Opus 5 for complex work", "Opus 5"},
       {{"pin", nullptr}, {"below", nullptr}}, {{"label", "Opus 5"}, {"version", 5}}, "row1"},
      {"number first", Record{"5 Opus", "Opus 4.8"}, {{"pin", nullptr}, {"below", nullptr}},
       {{"label", "5 Opus"}, {"version", 5}}, "row0"},
  };
  for (const auto& c : cases) {
    // The sidebar entry names version 7, higher than the rows in these cases, so a search reaching
    // outside the popover would choose it and show up in both checks.
    auto page = face({{"trigger", "Sonnet 4.5"}, {"rows", c.rows}, {"wrapper", true}, {"sidebar", {"Opus 7 notes"}}});
    open_popover(page);
    Record arg = c.arg;
    arg["fam"] = "opus";
    arg["triggerText"] = "Sonnet 4.5";
    EXPECT_EQ(eval(page, cl::_CLAUDE_PICK_OPUS_JS, arg), c.want) << c.what;
    // The opener's press comes first, then one row. A null `clicked` means the picker must leave
    // the list as the opener left it.
    std::vector<std::string> want = {"trigger"};
    if (c.clicked) want.push_back(c.clicked);
    EXPECT_EQ(clicks(page), want) << c.what;
  }
}

TEST_F(ClaudeScripts, WithoutAPopoverThePickerClicksNothingAnywhere) {
  // The popover never mounts; the sidebar names a higher version and the trigger the family.
  auto page = face({{"trigger", "Opus 5"}, {"rows", {"Opus 6"}}, {"menu_after_ms", -1}, {"sidebar", {"Opus 7 notes"}}});
  // The opener still answers true here: it reports that the control was pressed, not that a menu
  // appeared.
  open_popover(page);
  Record arg{{"pin", nullptr}, {"below", nullptr}, {"fam", "opus"}, {"triggerText", "Opus 5"}};
  EXPECT_EQ(eval(page, cl::_CLAUDE_PICK_OPUS_JS, arg), Record());
  EXPECT_EQ(clicks(page), std::vector<std::string>{"trigger"});
  // `menu` false tells a popover that never came from an open one that holds no versioned row of
  // the family.
  EXPECT_EQ(eval(page, cl::_CLAUDE_PROBE_OPUS_JS, Record{{"fam", "opus"}}),
            (Record{{"menu", false}, {"n", 0}, {"highest", nullptr}}));
}

// Of four rows two count: Sonnet is another family and the bare "Opus" has no number. The highest
// is then 6.
TEST_F(ClaudeScripts, TheProbeCountsVersionedRowsAndClicksNothing) {
  auto page = face({{"trigger", "Opus 5"}, {"rows", {"Opus 5", "Opus 6", "Sonnet 4.5", "Opus"}}});
  open_popover(page);
  EXPECT_EQ(eval(page, cl::_CLAUDE_PROBE_OPUS_JS, Record{{"fam", "opus"}}),
            (Record{{"menu", true}, {"n", 2}, {"highest", 6}}));
  EXPECT_EQ(clicks(page), std::vector<std::string>{"trigger"});
}

}  // namespace
}  // namespace zv::phases
