// The ChatGPT tier steps on their fixture pages: the real-click primitive, the trigger read,
// the effort-tier picker with its ledger entries, and the Extended Pro confirmation.
#include "browser/chatgpt/tier.hpp"

#include <algorithm>

#include "browser/page_script.hpp"
#include "core/dom_ledger.hpp"
#include "tests/browser/signin_fixture.hpp"

namespace zv::browser::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opens the tier page of the fixture server in a chosen state and offers short reads of it. The
// base class supplies the server, the page and `run`, which drives a coroutine to its end and
// hands back its result.
class TierPage : public SessionPageTest {
 protected:
  // Both hooks outlive a single test, so a counter or a throwing row chooser left in place would
  // act on the next one.
  void TearDown() override {
    set_script_observer({});
    chatgpt::_set_effort_row_chooser_for_tests({});
    SessionPageTest::TearDown();
  }
  cdp::PagePtr tier(Record state) {
    server.set_state("chatgpt-tier", std::move(state));
    return open("chatgpt.com", "/tier.html");
  }
  std::string js(const cdp::PagePtr& page, const std::string& expr) {
    // Strings come back bare and other values as JSON text, so a counter kept in the dataset as
    // "1" compares directly with std::to_string(1).
    Record r = run(page->evaluate(expr));
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  int marks(const cdp::PagePtr& page) {
    // Matches the attribute whatever its value, so stale marks are counted as well as the one a
    // press was asked for.
    return run(page->evaluate("document.querySelectorAll('[data-zv-click-target]').length")).get<int>();
  }
  // Counts the page scripts run from now on that contain `needle`.
  std::shared_ptr<int> count_scripts(const std::string& needle) {
    // The hook shares ownership of the counter, because it stays installed after the caller's
    // pointer has gone out of scope.
    auto n = std::make_shared<int>(0);
    set_script_observer([n, needle](const cdp::FramePtr&, const std::string& s) {
      if (s.find(needle) != std::string::npos) ++*n;
    });
    return n;
  }
};

// --- real click ---

TEST_F(TierPage, RealClickLandsByTheTrustedClickOrThePointerChainAndLeavesNoMark) {
  // `want` names the technique that landed: the real click is tried first, the dispatched chain
  // after it fails, and an empty string means that neither pressed. The press log shows the same
  // from the page's side, ending in true for the real click and false for the chain.
  struct Case {
    const char* what;
    const char* marking;  // page script run before the press
    // The covered element has to use up this whole time before the chain takes over, hence 400
    // there against 4000 for the click that must land.
    int timeout_ms;
    const char* want;
    const char* presses;
    const char* line;  // a line the press must log ("" for none)
  } cases[] = {
      {"plain", "document.getElementById('plain').setAttribute('data-zv-click-target', 'btn')",
       4000, "playwright", "plain:true", ""},
      {"covered", "document.getElementById('covered').setAttribute('data-zv-click-target', 'btn')",
       400, "pointer", "covered:false",
       "[INFO] [t] real click on the marked element failed (TimeoutError) — falling back to a "
       "dispatched pointer chain"},
      {"no mark", "0", 400, "", "", "[INFO] [t] pointer chain did not press (reason=marker_gone)"},
      // A stale mark of another value comes first: the chain presses it, whatever its value.
      {"stale mark first",
       "document.getElementById('plain').setAttribute('data-zv-click-target', 'stale');"
       "document.getElementById('covered').setAttribute('data-zv-click-target', 'btn')",
       400, "pointer", "plain:false", ""},
  };
  for (const auto& c : cases) {
    auto page = open("chatgpt.com", "/click.html");
    run(page->evaluate(std::string("() => { ") + c.marking + "; }"));
    RealClick opts;
    opts.tag = "[t]";
    opts.timeout_ms = c.timeout_ms;
    auto o = outcome(_zv_real_click(page, "btn", opts));
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << c.what;
    EXPECT_EQ(js(page, "document.body.dataset.presses"), c.presses) << c.what;
    if (*c.line) {
      EXPECT_THAT(o.lines, Contains(std::string(c.line))) << c.what;
    }
    // Marks have to go whichever way the press ended, the stale one included: a mark left behind
    // could be pressed by a later chain, which does not look at the value.
    EXPECT_EQ(marks(page), 0) << c.what;
  }
}

asio::awaitable<void> press_and_keep(cdp::PagePtr page, std::shared_ptr<std::string> how) {
  RealClick opts;
  opts.tag = "[t]";
  // A minute is far longer than the test needs, so the press ends by cancellation and not by its
  // own timeout, which would start the pointer chain. `how` is written only if the press returns.
  opts.timeout_ms = 60000;
  *how = co_await _zv_real_click(page, "btn", opts);
}

// Cancels the press while its click waits on the covered element.
asio::awaitable<bool> cancel_during_click(cdp::PagePtr page) {
  auto ex = co_await asio::this_coro::executor;
  auto how = std::make_shared<std::string>("unset");
  core::Task t = core::Task::start(ex, press_and_keep(page, how));
  // Each post suspends this coroutine and queues it again, which gives the started task turns to
  // run up to its wait on the click. Cancelling at once could end the task before it had begun,
  // and the cleanup would go untested.
  co_await asio::post(ex, asio::use_awaitable);
  co_await asio::post(ex, asio::use_awaitable);
  t.cancel();
  // The marks must be gone by the time the task has ended, so the caller may count them only after
  // this wait.
  co_await t.wait();
  // A `how` still "unset" shows that the press was cut off and did not finish before the
  // cancellation reached it.
  co_return t.cancelled() && *how == "unset";
}

TEST_F(TierPage, RealClickRemovesTheMarksWhenItsTaskIsCancelled) {
  auto page = open("chatgpt.com", "/click.html");
  run(page->evaluate(
      "() => { document.getElementById('covered').setAttribute('data-zv-click-target', 'btn');"
      "document.getElementById('plain').setAttribute('data-zv-click-target', 'stale'); }"));
  EXPECT_TRUE(run(cancel_during_click(page)));
  EXPECT_EQ(marks(page), 0);
  // An empty press log shows that cancellation does not fall through to the pointer chain, as a
  // timeout does.
  EXPECT_EQ(js(page, "document.body.dataset.presses"), "");
}

// --- trigger read and mission ---

TEST_F(TierPage, TriggerReadSkipsChipsLongWrappersAndOpenMenus) {
  const std::string long40(40, 'P');
  // A chip with the tool word is passed over whatever its case, and so is a text of more than 40
  // characters, while one of exactly 40 is read. White space is trimmed and collapsed, so the
  // padded trigger with a line break reads "ChatGPT 5 Pro". An upsell is found but is not on
  // target, although it contains "Pro".
  struct Case {
    const char* what;
    Record state;
    Record want;
  } cases[] = {
      {"tier label", {{"trigger", "ChatGPT 5 Pro"}},
       {{"found", true}, {"via", "testid"}, {"text", "ChatGPT 5 Pro"}, {"on_target", true}}},
      {"tool-word chip skipped", {{"chip", "DEEP Research"}, {"trigger", "Instant"}},
       {{"found", true}, {"via", "testid"}, {"text", "Instant"}, {"on_target", false}}},
      {"41-character wrapper skipped",
       {{"wrapper", std::string(41, 'w')}, {"trigger", "  ChatGPT\n 5   Pro "}},
       {{"found", true}, {"via", "testid"}, {"text", "ChatGPT 5 Pro"}, {"on_target", true}}},
      {"40 characters read", {{"trigger", long40}},
       {{"found", true}, {"via", "testid"}, {"text", long40}, {"on_target", false}}},
      {"41 characters only", {{"trigger", std::string(41, 'P')}},
       {{"found", false}, {"via", ""}, {"text", ""}, {"on_target", false}}},
      {"open menu ignored", {{"open_menu", {"Pro", "Extended Pro"}}, {"trigger", "Auto"}},
       {{"found", true}, {"via", "testid"}, {"text", "Auto"}, {"on_target", false}}},
      {"upsell not on target", {{"trigger", "Upgrade to Pro"}},
       {{"found", true}, {"via", "testid"}, {"text", "Upgrade to Pro"}, {"on_target", false}}},
      {"aria group", {{"trigger", "Pro"}, {"via", "aria"}},
       {{"found", true}, {"via", "aria"}, {"text", "Pro"}, {"on_target", true}}},
      {"pill group", {{"trigger", "Pro"}, {"via", "pill"}},
       {{"found", true}, {"via", "pill"}, {"text", "Pro"}, {"on_target", true}}},
      {"no trigger", Record::object(),
       {{"found", false}, {"via", ""}, {"text", ""}, {"on_target", false}}},
  };
  for (const auto& c : cases) {
    auto page = tier(c.state);
    auto o = outcome(chatgpt::_chatgpt_read_effort_tier(page));
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << c.what;
    EXPECT_TRUE(o.lines.empty()) << c.what;  // nothing logged
  }
}

// A failed read gives the same record as a page without a trigger; only the log line tells the two
// apart.
TEST_F(TierPage, TriggerReadOfAClosedPageIsTheNotFoundRecord) {
  auto page = tier({{"trigger", "Pro"}});
  run(page->close());
  auto o = outcome(chatgpt::_chatgpt_read_effort_tier(page));
  ASSERT_FALSE(o.error);
  EXPECT_EQ(*o.value, (Record{{"found", false}, {"via", ""}, {"text", ""}, {"on_target", false}}));
  EXPECT_THAT(o.lines[0], StartsWith("[INFO] [p2:chatgpt-model] trigger read failed ("));
}

TEST(TierMission, NamesTheTierAndTheMissingThinkingToggle) {
  EXPECT_EQ(chatgpt::_p1_tier_mission(),
            "Select ChatGPT's Pro tier in the model picker. There is no separate thinking toggle "
            "— the tier IS the reasoning level. Say 'no pro available' if it is not offered.");
  // The tool word is the one on the chip that the trigger read skips, and the first tier word is
  // the one the picker's warning quotes.
  auto p = chatgpt::_chatgpt_tier_policy();
  EXPECT_EQ(p.tool_word, "deep research");
  EXPECT_EQ(p.tier_words.front(), "pro");
}

// --- effort-tier picker ---

Record last_note() { return core::_DOM_ATTEMPTS.empty() ? Record() : core::_DOM_ATTEMPTS.back(); }

// `sets` is the label the trigger takes once the row is pressed. A row without it leaves the
// trigger as it was, which is how the unverified case below is made.
const Record kRows = Record::array({Record{{"text", "Instant"}}, Record{{"text", "Thinking"}},
                                    Record{{"text", "Pro"}, {"sets", "ChatGPT 5 Pro"}}});

TEST_F(TierPage, PickerVerdictsAndTheirLedgerEntries) {
  Record unmoved = Record::array({Record{{"text", "Instant"}}, Record{{"text", "Pro"}}});
  Record no_tier = Record::array({Record{{"text", "Instant"}}, Record{{"text", "Thinking"}}});
  // A pick counts as selected only when the trigger reads the tier afterwards. A missing tier is
  // no_target when the rows were found by role, but just unsure when they were found by class.
  // Escape is sent once if the menu was opened and not at all if it was not.
  struct Case {
    const char* what;
    Record state;
    const char* verdict;
    Record ledger;  // outcome, via, press, detail
    int escapes;
  } cases[] = {
      {"already", {{"trigger", "ChatGPT 5 Pro"}, {"rows", kRows}}, "already",
       {{"outcome", "already"}, {"via", "testid"}, {"press", ""}, {"detail", "trigger read 'ChatGPT 5 Pro'"}},
       0},
      {"selected", {{"trigger", "ChatGPT 5 Instant"}, {"rows", kRows}}, "selected",
       {{"outcome", "verified"}, {"via", "testid/radio"}, {"press", "playwright"}, {"detail", "picked 'Pro'"}},
       1},
      {"late rows", {{"trigger", "ChatGPT 5 Instant"}, {"rows", kRows}, {"rows_after_ms", 800}},
       "selected",
       {{"outcome", "verified"}, {"via", "testid/radio"}, {"press", "playwright"}, {"detail", "picked 'Pro'"}},
       1},
      {"unverified", {{"trigger", "ChatGPT 5 Instant"}, {"rows", unmoved}}, "unverified",
       {{"outcome", "unverified"}, {"via", "testid/radio"}, {"press", "playwright"},
        {"detail", "pressed 'Pro'; trigger still reads 'ChatGPT 5 Instant'"}},
       1},
      {"no tier in role rows", {{"trigger", "Auto"}, {"rows", no_tier}}, "no_target",
       {{"outcome", "no_target"}, {"via", "testid/radio"}, {"press", "playwright"},
        {"detail", "2 rows: [\"Instant\", \"Thinking\"]"}},
       1},
      {"no tier in class rows", {{"trigger", "Auto"}, {"rows", no_tier}, {"row_kind", "class"}},
       "unsure",
       {{"outcome", "unsure"}, {"via", "testid/menu-item-class"}, {"press", "playwright"},
        {"detail", "2 rows: [\"Instant\", \"Thinking\"]"}},
       1},
      {"no trigger", {{"rows", kRows}}, "unsure",
       {{"outcome", "unsure"}, {"via", ""}, {"press", ""}, {"detail", "trigger read ''"}}, 0},
      {"press lands by neither technique", {{"trigger", "Auto"}, {"rows", kRows}, {"slippery", true}},
       "unsure",
       {{"outcome", "unsure"}, {"via", "testid"}, {"press", "none"}, {"detail", "trigger read 'Auto'"}},
       0},
  };
  for (const auto& c : cases) {
    auto page = tier(c.state);
    // The ledger keeps its entries from one row to the next, so without this reset the check for
    // exactly one attempt would count earlier ones.
    core::_dom_reset();
    // The script that reads the rows is recognised by this piece of its source, so rewording that
    // piece in the script would upset the counts below.
    auto rows_reads = count_scripts("rows.push");
    auto o = outcome(chatgpt::_chatgpt_select_effort_tier(page));
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.verdict) << c.what;
    ASSERT_EQ(core::_DOM_ATTEMPTS.size(), 1u) << c.what;
    Record n = last_note();
    EXPECT_EQ(n["intent"], "chatgpt.select_model") << c.what;
    EXPECT_EQ(n["phase"], 1) << c.what;
    for (auto& [k, v] : c.ledger.items()) EXPECT_EQ(n[k], v) << c.what << " " << k;
    EXPECT_TRUE(n["ms"].is_number()) << c.what;
    EXPECT_EQ(js(page, "document.body.dataset.escapes"), std::to_string(c.escapes)) << c.what;
    EXPECT_EQ(marks(page), 0) << c.what;
    const std::string what = c.what;
    // A trigger already on the tier must end the work before the menu is opened, so no row read
    // may occur.
    if (what == "already") {
      EXPECT_EQ(*rows_reads, 0);
    }
    // Rows that appear only after 800 ms need repeated reads, whereas rows that are there at once
    // must take a single one.
    if (what == "late rows") {
      EXPECT_GT(*rows_reads, 1);
    }
    if (what == "selected") {
      EXPECT_EQ(*rows_reads, 1);
      EXPECT_THAT(o.lines, Contains("[INFO] [p1:chatgpt-model] selected 'Pro' — trigger now reads "
                                    "'ChatGPT 5 Pro' ✓"));
    }
    if (what == "no tier in role rows") {
      EXPECT_THAT(o.lines, Contains("[WARN] [p1:chatgpt-model] no row names the 'pro' tier — not "
                                    "settling for a lower one; the no-tier verdict goes to the caller"));
    }
  }
}

// A `rows_after_ms` of -1 keeps the rows away for good. The verdict is unsure, since a menu
// without rows does not show that the tier is missing, and the menu is still closed with one
// Escape. The phase given in the options appears both in the ledger and in the p2 log tag.
TEST_F(TierPage, PickerWithRowsThatNeverMountGivesUpAfterTenReads) {
  auto page = tier({{"trigger", "Auto"}, {"rows", kRows}, {"rows_after_ms", -1}});
  core::_dom_reset();
  auto rows_reads = count_scripts("rows.push");
  auto o = outcome(chatgpt::_chatgpt_select_effort_tier(page, {.label = "ChatGPT", .phase = 2}));
  ASSERT_FALSE(o.error) << error_text(o.error);
  EXPECT_EQ(*o.value, "unsure");
  EXPECT_EQ(*rows_reads, 10);
  Record n = last_note();
  EXPECT_EQ(n["phase"], 2);
  EXPECT_THAT(n["detail"].get<std::string>(), StartsWith("no rows mounted; aria-expanded=None, hooks="));
  // The warning must come once, after the reads have run out, and not with each of the ten. Only
  // its beginning is compared, so the rest of the line may vary.
  int warns = 0;
  for (const auto& l : o.lines)
    if (l.rfind("[WARN] [p2:chatgpt-model] model menu mounted no rows within 3.5s after a playwright press", 0) == 0)
      ++warns;
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(js(page, "document.body.dataset.escapes"), "1");
}

TEST_F(TierPage, AnErrorOfTheRowChoiceIsRecordedThenRaised) {
  // This chooser runs after the menu was opened and its rows were read, so the ledger entry must
  // keep `via` and `press` from those steps while its outcome becomes error. The exception still
  // reaches the caller, and the detail gives its type without the namespace.
  chatgpt::_set_effort_row_chooser_for_tests(
      [](const std::vector<std::string>&, const std::vector<std::string>&,
         const std::vector<std::string>&) -> std::optional<outside::models::EffortPick> {
        throw std::invalid_argument("rows unreadable");
      });
  auto page = tier({{"trigger", "Auto"}, {"rows", kRows}});
  core::_dom_reset();
  auto o = outcome(chatgpt::_chatgpt_select_effort_tier(page));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(error_text(o.error), "rows unreadable");
  ASSERT_EQ(core::_DOM_ATTEMPTS.size(), 1u);
  Record n = last_note();
  EXPECT_EQ(n["outcome"], "error");
  EXPECT_EQ(n["via"], "testid/radio");
  EXPECT_EQ(n["press"], "playwright");
  EXPECT_EQ(n["detail"], "invalid_argument: rows unreadable");
}

TEST_F(TierPage, RowMarkerRefusesARowWhoseLabelChanged) {
  auto page = tier({{"trigger", "Auto"}, {"rows", kRows}});
  run(page->click("[data-testid=model-switcher-dropdown-button]"));
  Record base{{"groups", chatgpt::_CHATGPT_MODEL_ROW_GROUPS}, {"via", "radio"}, {"attr", "data-zv-click-target"},
              {"value", "model-row"}};
  // Index 2 is the third row, "Pro". When its label differs from `expect`, the row at that index
  // is no longer the one that was chosen, so the script marks nothing and returns the text it
  // found.
  Record changed = base;
  changed["index"] = 2;
  changed["expect"] = "Pro (new)";
  EXPECT_EQ(run(eval_script(page, chatgpt::_CHATGPT_CLICK_ROW_JS, changed)),
            (Record{{"clicked", false}, {"reason", "label_changed"}, {"text", "Pro"}}));
  EXPECT_EQ(marks(page), 0);
  Record same = base;
  same["index"] = 2;
  same["expect"] = "Pro";
  EXPECT_EQ(run(eval_script(page, chatgpt::_CHATGPT_CLICK_ROW_JS, same)), (Record{{"clicked", true}, {"text", "Pro"}}));
  // `clicked` here goes with a mark left on the row: exactly one is now on the page, under the
  // attribute the real click looks for.
  EXPECT_EQ(marks(page), 1);
}

// --- Extended Pro confirmation ---

TEST_F(TierPage, ExtendedConfirmationFaces) {
  // Extended needs the tier word and the thinking word together, in the trigger or in one pill:
  // "Extended" alone beside Instant is a downgrade. A pill that upsells or runs to 25 characters
  // does not count, nor do the entries of an open menu. No trigger, or an upsell in its place,
  // gives unsure and not downgrade.
  struct Case {
    const char* what;
    Record state;
    const char* want;
  } cases[] = {
      {"extended in the trigger", {{"trigger", "ChatGPT 5 Extended Pro"}}, "extended"},
      {"tier alone", {{"trigger", "ChatGPT 5 Pro"}}, "pro"},
      {"fast mode, marker pill", {{"trigger", "Instant"}, {"pills", {"Pro · Extended"}}}, "extended"},
      {"fast mode alone", {{"trigger", "Instant"}}, "downgrade"},
      {"thinking word alone", {{"trigger", "Instant"}, {"pills", {"Extended"}}}, "downgrade"},
      {"upsell pill", {{"trigger", "Instant"}, {"pills", {"Try Extended Pro"}}}, "downgrade"},
      {"25-character pill", {{"trigger", "Instant"}, {"pills", {"Extended Pro is available"}}},
       "downgrade"},
      {"upsell trigger", {{"trigger", "Upgrade to Pro"}}, "unsure"},
      {"open menu of modes", {{"trigger", "Auto"}, {"open_menu", {"Extended Pro", "Pro"}}}, "downgrade"},
      {"nothing", Record::object(), "unsure"},
  };
  for (const auto& c : cases) {
    auto page = tier(c.state);
    auto o = outcome(chatgpt::_chatgpt_extended_pro_confirm(page));
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << c.what;
    EXPECT_EQ(o.lines.size(), 1u) << c.what;  // the summary line
  }
  auto page = tier({{"trigger", "ChatGPT 5 Extended Pro"}});
  auto o = outcome(chatgpt::_chatgpt_extended_pro_confirm(page));
  EXPECT_EQ(o.lines[0],
            "[INFO] [p1:extended_pro_confirm] trig='ChatGPT 5 Extended Pro' extended=True "
            "('ChatGPT 5 Extended Pro' <button class=''>) pro=True instant=False");
  // With the page closed the read fails, which must come back as unsure with a log line: no error
  // is raised, and a failed read is not taken for a downgrade.
  run(page->close());
  o = outcome(chatgpt::_chatgpt_extended_pro_confirm(page));
  EXPECT_EQ(*o.value, "unsure");
  EXPECT_THAT(o.lines[0], StartsWith("[INFO] [p1:extended_pro_confirm] DOM read failed: "));
}

}  // namespace
}  // namespace zv::browser::test
