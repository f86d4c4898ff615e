// Claude's Deep Research set-up on the fixture composer in headless Chromium: the segment and
// model steps, the Effort submenu and Thinking switch, the tools menu and Research tool, the
// model-check stamp in a temporary HOME, and what the call records for agent start.
#include <filesystem>
#include <memory>

#include "browser/claude/setup_scripts.hpp"
#include "browser/page_script.hpp"
#include "core/fileio.hpp"
#include "outside/models.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/model_policy.hpp"
#include "phases/setup/claude.hpp"
#include "tests/browser/signin_fixture.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

namespace cl = browser::claude;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The expected lines carry level and tag in full, because Contains with a plain string compares
// whole lines and not parts.
const std::string kTag = "[setup_claude_dr] ";
std::string info(const std::string& s) { return "[INFO] " + kTag + s; }
std::string warn(const std::string& s) { return "[WARN] " + kTag + s; }

using Version = std::optional<std::optional<double>>;  // none: no "claude" entry
// Three outcomes must stay apart: no map entry, an entry without a number, and an entry with one.
// This is the first, with the outer optional empty.
const Version kNoEntry = std::nullopt;
// The return wraps the inner optional in a filled outer one, so entry(5) means that an entry
// exists and holds 5.
Version entry(double v) { return std::optional<double>(v); }
// The outer optional is filled and the inner one empty. This is what picking a row that reads just
// "Opus" leaves behind.
const Version kNoValue = std::optional<double>();

// Tests here run the whole set-up call and compare its result, its log lines, the presses on the
// page and the two global maps. The maps, the policy, the warned flag, HOME and the script
// observer belong to the process and not to the fixture, so SetUp and TearDown have to put them
// into a known state.
class ClaudeSetup : public browser::test::SessionPageTest {
 protected:
  void SetUp() override {
    browser::test::SessionPageTest::SetUp();
    clock_ = std::make_unique<testkit::ScaledClock>(10);
    // The model-check stamp is kept under HOME. A folder of the test's own keeps a stamp from the
    // real home, or from another test, from deciding whether the check is due.
    home_ = std::make_unique<testkit::ScopedEnv>("HOME", home_dir_.path().string());
    // The maps outlive a test, so entries of an earlier one would otherwise be read as results of
    // this one.
    _P2_PICKED_VERSION.clear();
    _P2_THINKING_STATE.clear();
    // The stamp warning is given once per process. Without this reset, the test that expects it
    // would depend on which tests ran before.
    _reset_probe_stamp_warned_for_tests();
    thinking(true);
  }
  // The observer and the policy go first, since both can hold lambdas made by the test. HOME is
  // restored next, and the base class, which was set up first, is taken down last.
  void TearDown() override {
    browser::set_script_observer({});
    reset_p2_policy();
    home_.reset();
    clock_.reset();
    browser::test::SessionPageTest::TearDown();
  }
  // The policy: family opus, effort word max, the Thinking switch wanted or not; the overlay
  // file of the temporary HOME decides whether the model check is due.
  void thinking(bool wanted) {
    // The lambda ignores the name it is asked for and gives the same labels to all. It copies
    // `wanted` because it is called long after this function has returned. The whole policy is
    // replaced, so fields set by an earlier policy are gone.
    ModelPolicy p;
    p.p2_labels = [wanted](std::string_view) { return std::optional<Record>(Record{{"effort", "max"}, {"thinking", wanted}}); };
    set_p2_policy(std::move(p));
  }
  // A new tab begins with its own press list and escape count, while the maps and the stamp file
  // carry over from the call before. Tests with several calls rely on both.
  cdp::PagePtr face(const Record& state) {
    server.set_state("claude-setup", state);
    auto page = run(ctx->new_page());
    run(page->goto_(testkit::FixtureServer::url("claude.ai", "/setup.html"), "load"));
    return page;
  }
  std::vector<std::string> clicks(const cdp::PagePtr& page) {
    return run(page->evaluate("window.__clicks")).get<std::vector<std::string>>();
  }
  // The presses of the elements whose id starts with one of `prefixes`.
  std::vector<std::string> clicks_of(const cdp::PagePtr& page, std::initializer_list<const char*> prefixes) {
    // The result keeps the order of the presses, not of the prefixes, so it also proves which
    // control came first. An id matching two prefixes would be added twice, which is why no prefix
    // in a list begins another.
    std::vector<std::string> out;
    for (auto& c : clicks(page))
      for (const char* p : prefixes)
        if (c.starts_with(p)) out.push_back(c);
    return out;
  }
  int escapes(const cdp::PagePtr& page) {
    // The page keeps the count in a data attribute, which is always text, hence the conversion
    // from "3" to 3.
    return std::stoi(run(page->evaluate("document.body.dataset.escapes")).get<std::string>());
  }
  // The defaults make an ordinary call: no step-back to an older model and no periodic check. The
  // outcome keeps an escaped error apart from a false result, and tests look at `error` before
  // they read `value`.
  Outcome<bool> setup(const cdp::PagePtr& page, std::optional<double> pin = std::nullopt,
                      std::optional<double> below = std::nullopt, bool allow_probe = false) {
    return outcome(setup_claude_dr(page, pin, below, allow_probe));
  }
  Version version() {
    // The look-up uses find because operator[] would create the entry and so turn "no entry" into
    // "entry without a number".
    auto it = _P2_PICKED_VERSION.find("claude");
    if (it == _P2_PICKED_VERSION.end()) return kNoEntry;
    return it->second;
  }
  // This is the file the set-up reaches through HOME, named here from the folder itself, so it
  // stays the same when a test points HOME elsewhere.
  std::filesystem::path overlay() { return home_dir_.path() / ".zelvane" / "model_overlay.json"; }

  std::unique_ptr<testkit::ScaledClock> clock_;
  // Declared before `home_`, so the folder outlives the setting that points to it. The other two
  // members are pointers so that SetUp and TearDown can choose the moment they begin and end.
  testkit::TempDir home_dir_;
  std::unique_ptr<testkit::ScopedEnv> home_;
};

// The call's result also depends on the Research tool, so the model and effort cases need a tools
// button that works. Without one they would return false for a reason that has nothing to do with
// them.
const Record kTools{{"by", 1}};
// An empty object asks for an Effort row in its default form. Leaving the key out, as several
// cases do, gives a page with no such row.
const Record kEffort = Record::object();

// --- the segment and model steps -----------------------------------------------------------

TEST_F(ClaudeSetup, TheModelStepsKeepPickOrUpgradeTheModel) {
  // Rows differ in what the model control shows, what the popover offers and what the caller asks
  // for. Together they cover keeping the model, picking one, moving up, stepping back and failing.
  struct Case {
    const char* what;
    Record state;
    bool wants_thinking;
    // A step-back re-picks even though the control already shows the family. With 4.8 and 5 the
    // rows "Opus 5" and "Opus 4.5" end at 4.5, since 5 is not below 5.
    std::optional<double> pin, below;
    bool allow_probe;
    // False is for a model that could not be reached. A popover that fails to open under a model
    // already right costs a warning, and the result stays true.
    bool want;
    std::vector<std::string> lines;
    std::vector<std::string> absent;               // parts no line holds
    // Compared as one ordered list. In the upgrade case "effort" and "level-max" follow "row1":
    // the effort read off the control belonged to the old model, so the step is not skipped after
    // the change.
    std::vector<std::string> pressed;              // presses of the model and effort controls
    Version version;
  } cases[] = {
      {"the trigger shows family and effort, nothing is due",
       {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 6"}}, {"effort", kEffort}, {"tools", kTools}}, false, {}, {}, false, true,
       {info("Step 1 OK: model already opus v5 (trigger) — NOT re-picking"),
        info("Step 1A SKIPPED: trigger already reads 'Opus 5 Max' — family 'opus' and effort 'max' both confirmed "
             "without opening the popover")},
       {"Step 1C", "Step 1B"}, {}, entry(5)},
      {"a due check on the kept model, nothing newer",
       {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"effort", kEffort}, {"tools", kTools}}, false, {}, {}, true, true,
       {info("Step 1A: model+effort already confirmed off the trigger, but the periodic model-menu check is due — "
             "opening the popover once to look for a newer opus"),
        info("Step 1A OK: opened model popover"),
        info("Step 1B*: opus 5 is already the highest offered (5) — no re-pick"),
        info("Step 1C SKIPPED: effort 'max' already read off the trigger — the popover is open only for the model "
             "check")},
       {"Effort control not found", "Step 1C OK"}, {"trigger"}, entry(5)},
      {"a due check finds 6: its leaf row, then the Effort step",
       {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5", "Opus 6"}}, {"wrapper", true}, {"effort", kEffort}, {"tools", kTools}},
       false, {}, {}, true, true,
       {info("Step 1B* UPGRADE: opus 5 → 6 ('Opus 6')"), info("Step 1C: Effort submenu opened via a playwright press"),
        info("Step 1C OK: Effort 'max'")},
       {"SKIPPED"}, {"trigger", "row1", "effort", "level-max"}, entry(6)},
      {"an upsell chip is no trigger",
       {{"chips", {"Try Opus 6"}}, {"trigger", "Opus 5 Max"}, {"tools", kTools}}, false, {}, {}, false, true,
       {info("Step 1 OK: model already opus v5 (trigger) — NOT re-picking")}, {}, {}, entry(5)},
      {"a marketing chip is no model control",
       {{"chips", {"Opus for teams"}}, {"trigger", "Sonnet 4.5"}, {"rows", {"Opus 5", "Sonnet 4.5"}}, {"tools", kTools}},
       false, {}, {}, false, true, {info("Step 1B OK: selected 'Opus 5' (v5)")}, {"Step 1 OK"}, {"trigger", "row0"},
       entry(5)},
      {"number first on the trigger and the rows",
       {{"trigger", "5 Opus"}, {"rows", {"5 Opus", "4.8 Opus"}}, {"tools", kTools}}, false, {}, {}, false, true,
       {info("Step 1 OK: model already opus v5 (trigger) — NOT re-picking"),
        info("Step 1B*: opus 5 is already the highest offered (5) — no re-pick")},
       {}, {"trigger"}, entry(5)},
      {"pin 4.8 below 5", {{"trigger", "Opus 5"}, {"rows", {"Opus 5", "Opus 4.8", "Opus 4.5"}}, {"tools", kTools}},
       false, 4.8, 5, false, true,
       {info("step-back: re-picking away from the model that failed (pin=4.8 below=5)"),
        info("Step 1B OK: selected 'Opus 4.8' (v4.8)")},
       {"Step 1 OK"}, {"trigger", "row1"}, entry(4.8)},
      {"pin 4.8 not offered: the older row", {{"trigger", "Opus 5"}, {"rows", {"Opus 5", "Opus 4.5"}}, {"tools", kTools}},
       false, 4.8, 5, false, true, {info("Step 1B OK: selected 'Opus 4.5' (v4.5)")}, {}, {"trigger", "row1"}, entry(4.5)},
      {"only 5 offered below 5", {{"trigger", "Opus 5"}, {"rows", {"Opus 5"}}, {"tools", kTools}}, false, 4.8, 5, false,
       false,
       {warn("Step 1B FAIL: no 'opus' option found in the popover after polling (pin=4.8 below=5) — rollout/A-B "
             "difference, or the family was renamed?")},
       {"Step 3A"}, {"trigger"}, kNoEntry},
      {"step below alone", {{"trigger", "Opus 5"}, {"rows", {"Opus 5", "Opus 4.8", "Opus"}}, {"tools", kTools}}, false, {},
       5, false, true, {info("step-back: re-picking away from the model that failed (pin=None below=5)")}, {},
       {"trigger", "row1"}, entry(4.8)},
      {"equal versions: the shorter row",
       {{"trigger", "Sonnet 4.5"}, {"rows", {"Opus 5 for complex work", "Opus 5"}}, {"tools", kTools}}, false, {}, {},
       false, true, {}, {}, {"trigger", "row1"}, entry(5)},
      {"a version-less row: no version to record", {{"trigger", "Sonnet 4.5"}, {"rows", {"Opus"}}, {"tools", kTools}},
       false, {}, {}, false, true, {info("Step 1B OK: selected 'Opus' (vNone)")}, {}, {"trigger", "row0"}, kNoValue},
      {"a popover that mounts late", {{"trigger", "Sonnet 4.5"}, {"rows", {"Opus 5"}}, {"menu_after_ms", 150}, {"tools", kTools}},
       false, {}, {}, false, true, {}, {}, {"trigger", "row0"}, entry(5)},
      {"no popover: nothing else is pressed",
       {{"trigger", "Sonnet 4.5"}, {"rows", {"Opus 6"}}, {"menu_after_ms", -1}, {"sidebar", {"Opus 7 notes"}},
        {"tools", kTools}},
       false, {}, {}, false, false,
       {warn("Step 1B FAIL: no 'opus' option found in the popover after polling (pin=None below=None) — rollout/A-B "
             "difference, or the family was renamed?")},
       {}, {"trigger"}, kNoEntry},
      {"no model control at all", {{"tools", kTools}}, false, {}, {}, false, false,
       {warn("Step 1A FAIL: model popover button not found — selector list likely stale")}, {"Step 3A"}, {}, kNoEntry},
      {"a kept model whose popover does not open", {{"trigger", "Opus 5"}, {"menu_after_ms", -1}, {"tools", kTools}},
       false, {}, {}, false, true,
       {warn("Step 1B*: model menu never mounted — cannot tell whether a newer opus exists; keeping 5")}, {},
       {"trigger"}, entry(5)},
  };
  for (const auto& c : cases) {
    thinking(c.wants_thinking);
    // A stamp written by one row would make the check not due in the next. Two rows in sequence
    // need it due, so the state folder is removed each time.
    std::filesystem::remove_all(home_dir_.path() / ".zelvane");
    // The planted 9 is a value no row expects. Where the call fails before choosing a model, the
    // check for no entry would find it if the old entry had been left in place.
    _P2_PICKED_VERSION["claude"] = 9.0;  // removed at entry
    auto page = face(c.state);
    auto o = setup(page, c.pin, c.below, c.allow_probe);
    ASSERT_FALSE(o.error) << c.what;
    EXPECT_EQ(*o.value, c.want) << c.what;
    for (const auto& l : c.lines) EXPECT_THAT(o.lines, Contains(l)) << c.what;
    // The parts are searched in all the lines, so "Step 1C" rules out that step's success, skip
    // and warning lines alike.
    for (const auto& a : c.absent) EXPECT_THAT(o.lines, Not(Contains(HasSubstr(a)))) << c.what;
    EXPECT_EQ(clicks_of(page, {"trigger", "row", "wrapper", "chip", "side", "effort", "level"}), c.pressed) << c.what;
    EXPECT_EQ(version(), c.version) << c.what;
    // This picks the failed calls that had pressed the model control. One Escape closes the
    // popover, and the count of exactly one also shows that the later menus were not gone through.
    // The case without a model control pressed nothing and is left out.
    if (!c.want && c.version == kNoEntry && !c.pressed.empty()) {
      EXPECT_EQ(escapes(page), 1) << c.what;
    }
  }
}

TEST_F(ClaudeSetup, TheDueCheckIsStampedWithWhatItSaw) {
  // Thinking is not wanted and the control already shows "Opus 5 Max", so neither gives a reason
  // to open the popover. A press on the control can then come only from the periodic check.
  thinking(false);
  // Seen: a menu holding a versioned row; the next call finds nothing due.
  auto page = face({{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", kTools}});
  auto o = setup(page, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(*o.value);
  // A missing file goes into the parse as empty text, so it is the assert below that reports it.
  auto stamp = core::parse_record(core::read_file(overlay()).value_or(""));
  ASSERT_TRUE(stamp);
  EXPECT_EQ((*stamp)["probe"]["claude"]["saw_menu"], true);
  // The question is put to the models code directly, which reads the stamp just written under the
  // same HOME.
  EXPECT_FALSE(outside::models::model_probe_due("claude"));
  EXPECT_EQ(escapes(page), 3);  // the popover twice, the tools menu once
  // Same state and arguments as before, with the folder kept. The stamp is the one thing that has
  // changed, and it is enough to leave the control unpressed.
  page = face({{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", kTools}});
  o = setup(page, std::nullopt, std::nullopt, true);
  EXPECT_THAT(clicks_of(page, {"trigger"}), IsEmpty());
  EXPECT_THAT(o.lines, Contains(HasSubstr("Step 1A SKIPPED")));

  // A due check on a call that re-picked stamps saw_menu false although a menu was open.
  std::filesystem::remove_all(home_dir_.path() / ".zelvane");
  // The control names another family here, so the popover is opened to pick a model and not to
  // check a kept one.
  page = face({{"trigger", "Sonnet 4.5"}, {"rows", {"Opus 5"}}, {"tools", kTools}});
  o = setup(page, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(*o.value);
  stamp = core::parse_record(core::read_file(overlay()).value_or(""));
  ASSERT_TRUE(stamp);
  EXPECT_EQ((*stamp)["probe"]["claude"]["saw_menu"], false);

  // Without allow_probe nothing is asked or stored.
  std::filesystem::remove_all(home_dir_.path() / ".zelvane");
  // allow_probe is left at false. The file must not exist at all, which also rules out a stamp
  // with empty contents.
  page = face({{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", kTools}});
  o = setup(page);
  EXPECT_FALSE(std::filesystem::exists(overlay()));
  EXPECT_THAT(clicks_of(page, {"trigger"}), IsEmpty());
}

TEST_F(ClaudeSetup, AnUnstorableStampWarnsOncePerProcess) {
  thinking(false);
  // HOME names a plain file, so the state folder cannot be made.
  const auto file = home_dir_.path() / "not-a-folder";
  // The file is made while HOME still names the folder; only then is HOME pointed at it.
  core::write_file_in_place(file, "x");
  // This covers the fixture's own setting until the test body ends. It is undone before TearDown
  // undoes the outer one, so the two are restored in the reverse of the order they were made.
  testkit::ScopedEnv home("HOME", file.string());
  const std::string line = warn("could not record the model-check timestamp (" + (file / ".zelvane" / "model_overlay.json").string() +
                                ") — the periodic check will be due again next run, so the model popover will keep "
                                "opening. Check that the directory is writable.");
  auto page = face({{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", kTools}});
  auto o = setup(page, std::nullopt, std::nullopt, true);
  // A stamp that cannot be stored does not change the result of the set-up.
  EXPECT_TRUE(*o.value);
  EXPECT_THAT(o.lines, Contains(line));
  page = face({{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", kTools}});
  // The warned flag is not reset between the calls. The control is pressed again because nothing
  // was stored, but the warning is not repeated.
  o = setup(page, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(*o.value);
  EXPECT_EQ(clicks_of(page, {"trigger"}), std::vector<std::string>{"trigger"});  // still due
  EXPECT_THAT(o.lines, Not(Contains(HasSubstr("could not record"))));
}

TEST_F(ClaudeSetup, TheChatSegment) {
  thinking(false);
  struct Case {
    const char* segment;
    std::string line;
    // "two" and "sticky" both take two presses, the second being a retry after the read still gave
    // cowork. In the first the retry brings Chat and an info line, in the second the call stops
    // trying and warns.
    size_t presses;
  } cases[] = {
      {"chat", info("Step 0 OK: composer already on Chat"), 0},
      {"cowork", info("Step 0: switched composer Cowork→Chat (now=chat)"), 1},
      {"two", info("Step 0: switched composer Cowork→Chat (now=chat)"), 2},
      {"sticky", warn("Step 0: switched composer Cowork→Chat (now=cowork)"), 2},
      {nullptr, info("Step 0: no Chat/Cowork toggle present (older UI) — nothing to switch"), 0},
  };
  for (const auto& c : cases) {
    Record state{{"trigger", "Opus 5 Max"}, {"tools", kTools}};
    // The key is added only when there is a segment, which gives the fixture page without a
    // toggle.
    if (c.segment) state["segment"] = c.segment;
    auto page = face(state);
    auto o = setup(page);
    // True holds for "sticky" as well: a composer left on Cowork is reported in the log and not in
    // the result.
    EXPECT_TRUE(*o.value) << c.line;
    EXPECT_THAT(o.lines, Contains(c.line));
    EXPECT_EQ(clicks_of(page, {"seg-"}).size(), c.presses) << c.line;
  }
}

TEST_F(ClaudeSetup, AClosedTabEndsInTheHandler) {
  auto page = face({{"trigger", "Opus 5 Max"}, {"tools", kTools}});
  // The tab is gone before the call begins, so the first script already fails. That failure is
  // caught inside Step 0 and the call goes on, until a later use of the page ends it.
  run(page->close());
  const Record before{{"effort", true}, {"thinking", true}};
  // Both maps are filled beforehand because they are treated differently. The version entry is
  // removed on entry, before the page is touched, while the thinking state is written further on
  // and must still be the old one.
  _P2_THINKING_STATE["claude"] = before;
  _P2_PICKED_VERSION["claude"] = 5.0;
  auto o = setup(page);
  ASSERT_FALSE(o.error);
  // The failure comes back as a plain false, with no error reaching the caller.
  EXPECT_FALSE(*o.value);
  EXPECT_THAT(o.lines, Contains(StartsWith(warn("Step 0: Chat-tab guard errored (non-fatal, CUA validate will catch a "
                                                "wrong mode): "))));
  ASSERT_FALSE(o.lines.empty());
  // warn("") is the bare level and tag. The text after it comes from the failure and is left open,
  // except that the next check rules out a line written by one of the numbered steps.
  EXPECT_THAT(o.lines.back(), StartsWith(warn("")));
  EXPECT_THAT(o.lines.back(), Not(HasSubstr("Step")));
  EXPECT_EQ(version(), kNoEntry);
  EXPECT_EQ(_P2_THINKING_STATE["claude"], before);
}

// --- effort and thinking -------------------------------------------------------------------

TEST_F(ClaudeSetup, TheEffortRowNeedsATrustedPress) {
  auto page = face({{"trigger", "Opus 5"}, {"rows", {"Opus 5"}}, {"effort", kEffort}, {"tools", kTools}});
  // The row's own click does not open its submenu.
  run(page->evaluate("() => { document.getElementById('trigger').click(); document.getElementById('effort').click(); }"));
  // A click() called from script sends an event the browser does not mark as a user's. The
  // fixture's row records it under its own name and keeps the submenu shut, which is why the
  // set-up has to press through the browser.
  EXPECT_EQ(run(page->evaluate("!!document.getElementById('effort-menu')")), false);
  EXPECT_EQ(clicks_of(page, {"effort"}), std::vector<std::string>{"effort-untrusted"});
  // A new page drops the popover opened above and the recorded untrusted click, so the list
  // checked below belongs to the set-up alone.
  page = face({{"trigger", "Opus 5"}, {"rows", {"Opus 5"}}, {"effort", kEffort}, {"tools", kTools}});
  auto o = setup(page);
  EXPECT_TRUE(*o.value);
  EXPECT_THAT(o.lines, Contains(info("Step 1C: Effort submenu opened via a playwright press")));
  // The switch is pressed before the level, although the step numbers suggest the opposite order.
  EXPECT_EQ(clicks_of(page, {"effort", "level", "think"}), (std::vector<std::string>{"effort", "think", "level-max"}));
  // The marker attribute must be gone after the call; one left behind could match a later press.
  EXPECT_EQ(run(page->evaluate("document.querySelectorAll('[data-zv-click-target]').length")), 0);
  EXPECT_EQ(_P2_THINKING_STATE["claude"], (Record{{"effort", true}, {"thinking", true}}));
}

TEST_F(ClaudeSetup, EffortAndThinkingMissesOnlyWarn) {
  struct Case {
    const char* what;
    // An object gives a row with the named differences, as in {"max": "absent"}. Null differs from
    // the empty object: the row itself is missing.
    Record effort;  // the Effort row; null: none
    bool wants_thinking;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    std::vector<std::string> pressed;  // of the submenu's controls
    // `thinking` is true only when the switch was both wanted and confirmed. With the switch on
    // but not wanted the entry says false, so it does not describe the page. `effort` is true both
    // for a level just pressed and for one already selected.
    Record state;                      // _P2_THINKING_STATE["claude"]
  } cases[] = {
      {"Max and the switch", kEffort, true,
       {info("Step 1D OK: Thinking just enabled"), info("Step 1C OK: Effort 'max'")}, {"WARN"}, {"think", "level-max"},
       {{"effort", true}, {"thinking", true}}},
      {"Max already selected", {{"max", "selected"}}, false, {info("Step 1C OK: Effort 'max (already)'")}, {"Step 1D"},
       {}, {{"effort", true}, {"thinking", false}}},
      {"thinking not wanted, the switch on", {{"thinking", "on"}}, false, {}, {"Step 1D"}, {"level-max"},
       {{"effort", true}, {"thinking", false}}},
      {"the switch already on", {{"thinking", "on"}}, true, {info("Step 1D OK: Thinking already on")}, {}, {"level-max"},
       {{"effort", true}, {"thinking", true}}},
      {"no switch: Max still tried", {{"thinking", "absent"}}, true,
       {warn("Step 1D WARN: 'Thinking' toggle not found in Effort submenu — UI moved/relabelled it"),
        info("Step 1C OK: Effort 'max'")},
       {}, {"level-max"}, {{"effort", true}, {"thinking", false}}},
      {"no Max row", {{"max", "absent"}}, false,
       {warn("Step 1C WARN: 'Max' effort not found in submenu — CUA validate will fix")}, {}, {},
       {{"effort", false}, {"thinking", false}}},
      {"no Effort row", nullptr, true,
       {warn("Step 1C WARN: Effort control not found (older UI / popover closed?) — CUA validate will fix")},
       {"was pressed", "Step 1D"}, {}, {{"effort", false}, {"thinking", false}}},
  };
  for (const auto& c : cases) {
    thinking(c.wants_thinking);
    std::vector<std::string> scripts;
    // The observer receives the text of the scripts as they are run. The lambda refers to this
    // row's vector, so it may not stay installed beyond the row.
    browser::set_script_observer([&](const cdp::FramePtr&, const std::string& s) { scripts.push_back(s); });
    Record state{{"trigger", "Opus 5"}, {"rows", {"Opus 5"}}, {"tools", kTools}};
    if (!c.effort.is_null()) state["effort"] = c.effort;
    auto page = face(state);
    auto o = setup(page);
    // Removed before the first assert, because a failed ASSERT returns from the test and destroys
    // the vector.
    browser::set_script_observer({});
    ASSERT_FALSE(o.error) << c.what;
    EXPECT_TRUE(*o.value) << c.what;  // never changes the result
    for (const auto& l : c.lines) EXPECT_THAT(o.lines, Contains(l)) << c.what;
    for (const auto& a : c.absent) EXPECT_THAT(o.lines, Not(Contains(HasSubstr(a)))) << c.what;
    EXPECT_EQ(clicks_of(page, {"level", "think"}), c.pressed) << c.what;
    EXPECT_EQ(_P2_THINKING_STATE["claude"], c.state) << c.what;
    // The text is searched and not compared, so the script is also found inside a longer one.
    const bool ran = std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) {
      return s.find(cl::_CLAUDE_THINKING_TOGGLE_JS) != std::string::npos;
    });
    // The log cannot show that the toggle was left alone, so the scripts are looked at instead. It
    // runs when Thinking is wanted and there is an Effort row; the last case wants it but has no
    // row, and expects false.
    EXPECT_EQ(ran, c.wants_thinking && !c.effort.is_null()) << c.what;
    EXPECT_EQ(escapes(page), 3) << c.what;  // the submenu and popover, then the tools menu
  }
}

TEST_F(ClaudeSetup, ASubmenuThatNeverMountsGivesBothWarnings) {
  // The popover holds twelve rows, "Opus 5" and eleven styles, which is more than the warning
  // lists.
  Record rows = Record::array({"Opus 5"});
  for (int i = 1; i <= 11; ++i) rows.push_back("Style " + std::to_string(i));
  // With `submenu` false the Effort row is there and can be pressed, but nothing opens.
  auto page = face({{"trigger", "Opus 5"}, {"rows", rows}, {"effort", {{"submenu", false}}}, {"tools", kTools}});
  auto o = setup(page);
  EXPECT_TRUE(*o.value);
  const std::string head = warn("Step 1C WARN: the Effort row was pressed (playwright) but no submenu mounted within 2s "
                                "— visible short rows were ");
  // The line ends in a JSON list of what was visible, so it is found by its fixed beginning and
  // the rest is parsed.
  auto it = std::find_if(o.lines.begin(), o.lines.end(), [&](const std::string& l) { return l.starts_with(head); });
  ASSERT_NE(it, o.lines.end());
  auto seen = core::parse_record(it->substr(head.size()));
  ASSERT_TRUE(seen && seen->is_array()) << *it;
  // Twelve rows were offered by the popover alone, so a length of ten shows the list is cut.
  EXPECT_EQ(seen->size(), 10u);
  // None of the rows given above reads "+", so the list begins with something else on the page and
  // is not limited to them.
  EXPECT_EQ((*seen)[0], "+");
  EXPECT_THAT(o.lines, Contains(warn("Step 1C WARN: Effort control not found (older UI / popover closed?) — CUA validate "
                                     "will fix")));
  // SetUp asked for Thinking, yet no line of that step appears: without a submenu it is not
  // reached.
  EXPECT_THAT(o.lines, Not(Contains(HasSubstr("Step 1D"))));
  EXPECT_THAT(clicks_of(page, {"level", "think"}), IsEmpty());
  EXPECT_EQ(_P2_THINKING_STATE["claude"], (Record{{"effort", false}, {"thinking", false}}));
}

// --- the tools menu and the Research tool --------------------------------------------------

TEST_F(ClaudeSetup, TheToolsMenuAndTheResearchTool) {
  thinking(false);
  struct Case {
    const char* what;
    // `by` selects which way of finding the tools button works on the page. The numbered cases
    // show the selectors are tried beyond the first, and "plus" and "add" that a button in the
    // composer is taken when none of them fits.
    Record tools;
    bool no_composer;
    // False means Research could not be switched on from the page. The log then says that a
    // fallback will do it, so the result is a message to the caller and not an error.
    bool want;
    std::vector<std::string> lines;
    // With Research already on just the menu is opened, since another press would turn it off.
    // Rows that only mention research, such as history and settings, are not pressed either.
    std::vector<std::string> pressed;  // of the tools controls
  } cases[] = {
      {"the first selector", {{"by", 1}}, false, true,
       {info("Step 3A OK: opened tools menu via button[aria-label=\"Open tools menu\"]"),
        info("Step 3B OK: Research tool toggled on")},
       {"tools", "research"}},
      {"only the fifth selector", {{"by", 5}}, false, true,
       {info("Step 3A OK: opened tools menu via button[aria-label*=\"attach\"]")}, {"tools", "research"}},
      {"only the sixth selector", {{"by", 6}}, false, true,
       {info("Step 3A OK: opened tools menu via button[aria-haspopup=\"menu\"][aria-label*=\"tools\"]")},
       {"tools", "research"}},
      {"a bare composer +", {{"by", "plus"}}, false, true, {info("Step 3A OK: opened tools menu via composer-plus[+]")},
       {"tools", "research"}},
      {"the model selector is the only menu button", {{"by", "add"}}, false, true,
       {info("Step 3A OK: opened tools menu via composer-plus[Add files and more]")}, {"tools", "research"}},
      {"Research already on", {{"by", 1}, {"research", "on"}}, false, true, {info("Step 3B OK: Research tool toggled on")},
       {"tools"}},
      {"a Research row holding its switch", {{"by", 1}, {"research", "row"}}, false, true,
       {info("Step 3B OK: Research tool toggled on")}, {"tools", "research"}},
      {"only history and settings rows", {{"by", 1}, {"research", "history"}}, false, false,
       {info("Step 3B: DOM Research toggle not found (selectors rotated) — CUA fallback will enable Research")},
       {"tools"}},
      {"no tools button", Record::object(), false, false,
       {warn("Step 3A FAIL: tools menu button not found — aria-labels rotated or language changed"),
        warn("Step 3A composer-button dump (fix selector from this): [{\"al\": \"\", \"t\": \"Opus 5 Max\", \"pop\": "
             "\"menu\", \"tid\": \"model-selector-dropdown\"}, {\"al\": \"Send message\", \"t\": \"\", \"pop\": \"\", "
             "\"tid\": \"\"}]"),
        info("Step 3B: DOM Research toggle not found (selectors rotated) — CUA fallback will enable Research")},
       {}},
      {"no composer: the dump covers the body", Record::object(), true, false,
       {warn("Step 3A composer-button dump (fix selector from this): [{\"al\": \"New chat\", \"t\": \"+\", \"pop\": \"\", "
             "\"tid\": \"\"}, {\"al\": \"\", \"t\": \"Opus 5 Max\", \"pop\": \"menu\", \"tid\": "
             "\"model-selector-dropdown\"}, {\"al\": \"Send message\", \"t\": \"\", \"pop\": \"\", \"tid\": \"\"}]")},
       {}},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the state compared below was written by this call and is not left
    // from the one before.
    _P2_THINKING_STATE.clear();
    Record state{{"trigger", "Opus 5 Max"}, {"tools", c.tools}};
    if (c.no_composer) state["no_composer"] = true;
    auto page = face(state);
    auto o = setup(page);
    ASSERT_FALSE(o.error) << c.what;
    EXPECT_EQ(*o.value, c.want) << c.what;
    for (const auto& l : c.lines) EXPECT_THAT(o.lines, Contains(l)) << c.what;
    // "side" and "trigger" are in the list although no case expects them: a press on the sidebar's
    // "+" or on the model control, taken for the tools button, would appear here.
    EXPECT_EQ(clicks_of(page, {"tools", "research", "history", "settings", "side", "trigger"}), c.pressed) << c.what;
    // Whatever the result, both maps are written.
    EXPECT_EQ(_P2_THINKING_STATE["claude"], (Record{{"effort", true}, {"thinking", false}})) << c.what;
    EXPECT_EQ(version(), entry(5)) << c.what;
    // Where there is a composer its input is pressed exactly once. The page without one has
    // nothing to press.
    if (!c.no_composer) {
      EXPECT_EQ(clicks_of(page, {"input"}), std::vector<std::string>{"input"}) << c.what;
    }
  }
}

TEST_F(ClaudeSetup, APickedVersionIsStoredWithoutALabelParse) {
  thinking(false);
  ModelPolicy p;
  p.p2_labels = [](std::string_view) { return std::optional<Record>(Record{{"effort", "max"}, {"thinking", false}}); };
  // This parser answers 99 to anything, a number no row shows. A stored 99 therefore proves the
  // label was parsed, and another value that it was not.
  p.parse_family_version = [](std::string_view, std::string_view) { return std::optional<double>(99); };
  set_p2_policy(std::move(p));
  auto page = face({{"trigger", "Sonnet 4.5"}, {"rows", {"Opus 5"}}, {"tools", kTools}});
  EXPECT_TRUE(*setup(page).value);
  // The row was picked in the popover, and the picker reports the version itself. That 5 is stored
  // and the parser is not used.
  EXPECT_EQ(version(), entry(5));
  // A kept model: the label's parse.
  page = face({{"trigger", "Opus 5 Max"}, {"tools", kTools}});
  EXPECT_TRUE(*setup(page).value);
  EXPECT_EQ(version(), entry(99));
}

TEST_F(ClaudeSetup, TheSetUpTableRunsItForClaude) {
  // The table is shared by the process, so it is emptied first. The key check would otherwise also
  // see entries registered elsewhere.
  clear_setup_entries();
  _register_claude_setup();
  EXPECT_EQ(setup_entry_keys(), std::vector<std::string>{"claude"});
  thinking(false);
  auto page = face({{"trigger", "Opus 5 Max"}, {"tools", kTools}});
  auto o = outcome(run_setup_entry("claude", page, "Claude"));
  ASSERT_FALSE(o.error);
  // The table's answer is an optional inside the outcome. Comparing with a filled optional tells
  // "ran and returned true" from no answer at all.
  EXPECT_EQ(*o.value, std::optional<bool>(true));
  // Emptied again so that tests running later in the process do not find this entry.
  clear_setup_entries();
}

}  // namespace
}  // namespace zv::phases
