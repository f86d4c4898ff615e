// Gemini's model pick, thinking level and Deep Research set-up on the fixture composer in
// headless Chromium, with the stand-in self-healing plug-in where it matters.
#include <filesystem>
#include <memory>

#include "browser/gemini/setup_scripts.hpp"
#include "browser/page_script.hpp"
#include "core/plugins.hpp"
#include "phases/model_policy.hpp"
#include "phases/setup/gemini.hpp"
#include "tests/browser/signin_fixture.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Expected lines are compared whole in most checks, so the trailing space here counts: a line is
// level, tag and message, as in "[INFO] " + kTag + "Step 1 ...".
const std::string kTag = "[setup_gemini_dr] ";

// Each test describes a composer as a JSON state, lets face() load it, runs the set-up coroutine,
// then judges three things: the log lines, the presses the page recorded, and the global maps the
// code writes.
class GeminiSetup : public browser::test::SessionPageTest {
 protected:
  void SetUp() override {
    browser::test::SessionPageTest::SetUp();
    clock_ = std::make_unique<testkit::ScaledClock>(10);
    // These maps are globals that outlive a test, so an entry left by an earlier one could satisfy
    // a later check.
    _P2_PICKED_VERSION.clear();
    _P2_THINKING_STATE.clear();
  }
  // The plug-in and the policy are globals too and must go back to neutral here. Resetting the
  // plug-in at this point also drops it while plugin_dir_ still exists, because members are
  // destroyed only after TearDown.
  void TearDown() override {
    core::mendrel.reset();
    reset_p2_policy();
    clock_.reset();
    browser::test::SessionPageTest::TearDown();
  }
  // The state has to reach the server before the navigation, since the page is built from it on
  // load. There is one state under one key, so a later call replaces it; each call opens a fresh
  // page with its own click list.
  cdp::PagePtr face(const Record& state) {
    server.set_state("gemini-setup", state);
    auto page = run(ctx->new_page());
    run(page->goto_(testkit::FixtureServer::url("gemini.google.com", "/setup.html"), "load"));
    return page;
  }
  // The page keeps this list itself, as element ids in the order pressed. It lives in the page's
  // window, so read it before closing or reloading the page.
  std::vector<std::string> clicks(const cdp::PagePtr& page) {
    return run(page->evaluate("window.__clicks")).get<std::vector<std::string>>();
  }
  // The presses of elements whose id starts with one of `prefixes`.
  std::vector<std::string> clicks_of(const cdp::PagePtr& page, std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    // Page order is kept, whatever the order of the prefixes. There is no break after a match, so
    // overlapping prefixes such as "row" and "row1" would list one press twice; callers pass
    // prefixes that exclude each other.
    for (auto& c : clicks(page))
      for (const char* p : prefixes)
        if (c.starts_with(p)) out.push_back(c);
    return out;
  }
  // Dataset values are strings in the DOM, which is why counters are compared with "1" or "6" and
  // not with numbers.
  std::string ds(const cdp::PagePtr& page, const std::string& key) {
    return run(page->evaluate("document.body.dataset['" + key + "']")).get<std::string>();
  }
  // Replaces the loaded plug-in with one that follows `script`. It returns void because a fatal
  // gtest assertion can only be used in a function that does.
  void load_mendrel(const Record& script) {
    core::mendrel.reset();
    auto so = plugin_dir_.path() / "libmendrel.so";
    // A test may load the plug-in several times into the same directory, and copy_file without an
    // overwrite option fails when the target exists.
    if (!std::filesystem::exists(so)) std::filesystem::copy_file(ZV_FAKE_MENDREL_SO, so);
    std::string error;
    core::mendrel = core::_load_plugin("mendrel", plugin_dir_.path(), &error);
    ASSERT_TRUE(core::mendrel) << error;
    auto set = reinterpret_cast<void (*)(const char*)>(core::mendrel->symbol("zv_fake_mendrel_script"));
    set(script.dump().c_str());
  }
  // Keeps just the payloads of shadow_log calls, so other calls into the plug-in don't disturb the
  // counts. It needs a loaded plug-in, even one scripted as disabled.
  Record mendrel_records() {
    auto fn = reinterpret_cast<const char* (*)()>(core::mendrel->symbol("zv_fake_mendrel_calls_json"));
    Record out = Record::array();
    for (auto& c : Record::parse(fn()))
      if (c["fn"] == "shadow_log") out.push_back(c["record"]);
    return out;
  }

  // Held by pointer so that it can start after the base SetUp and end before the base TearDown,
  // which plain member lifetime would not allow.
  std::unique_ptr<testkit::ScaledClock> clock_;
  testkit::TempDir plugin_dir_;
};

// Position decides the id a press is recorded under, counting from zero: with {"Flash 3.5", "Flash
// 3.6"}, pressing the second row shows up as "row1".
Record rows(std::initializer_list<const char*> texts) {
  Record out = Record::array();
  for (const char* t : texts) out.push_back(Record{{"text", t}});
  return out;
}

// --- the model pick ------------------------------------------------------------------------

TEST_F(GeminiSetup, RankingClicksTheRightRowAndRecordsItsVersion) {
  // With no retries for the thinking level, which these rows don't offer, each case stays short
  // and its presses come down to the pick.
  testkit::ScopedEnv tries("VX_GEMINI_EXTENDED_TRIES", "0");
  // Pro 3.7 carries the highest number but is not of the flash family, so ranking by version alone
  // would press row3 and fail.
  const Record four = rows({"Flash 3.5", "Flash 3.6", "Flash-Lite 3.6", "Pro 3.7"});
  // `version` has three outcomes: an empty outer optional means the map must hold no entry, an
  // engaged outer with an empty inner means a row was picked but had no number, and a value is the
  // number picked. In the table, std::nullopt gives the first and std::optional<double>() the
  // second.
  struct Case {
    const char* what;
    Record state;
    std::optional<double> pin, below;
    std::vector<std::string> reject;  // empty: the policy's own
    const char* want;                 // the row pressed; "" none
    std::optional<std::optional<double>> version;  // none: no entry
  } cases[] = {
      {"newest, lite rejected", {{"rows", four}}, {}, {}, {}, "row1", std::optional<double>(3.6)},
      {"a wrapper holding every row", {{"rows", four}, {"wrapper", true}}, {}, {}, {}, "row1", std::optional<double>(3.6)},
      {"the pin outranks", {{"rows", four}}, 3.5, {}, {}, "row0", std::optional<double>(3.5)},
      {"an absent pin falls back below it", {{"rows", rows({"Flash 3.3", "Flash 3.5"})}}, 3.4, {}, {}, "row0",
       std::optional<double>(3.3)},
      {"an absent pin with nothing older", {{"rows", four}}, 3.4, {}, {}, "", std::nullopt},
      {"step below, 3.5995 counts as 3.6", {{"rows", rows({"Flash 3.5", "Flash 3.5995", "Flash 3.6"})}}, {}, 3.6, {},
       "row0", std::optional<double>(3.5)},
      {"pin and below: the pin wins", {{"rows", four}}, 3.6, 3.6, {}, "row1", std::optional<double>(3.6)},
      {"pin absent: below is the bound", {{"rows", four}}, 3.4, 3.6, {}, "row0", std::optional<double>(3.5)},
      {"version-less rows without arguments", {{"rows", rows({"Flash everyday", "Flash"})}}, {}, {}, {}, "row1",
       std::optional<double>()},
      {"version-less rows with a pin", {{"rows", rows({"Flash everyday", "Flash"})}}, 3.6, {}, {}, "", std::nullopt},
      {"'pro' against 'productivity'", {{"rows", rows({"Flash 3.6 pro", "Flash 3.5 productivity"})}}, {}, {},
       {"pro"}, "row1", std::optional<double>(3.5)},
      {"'lite*' against 'elite'", {{"rows", rows({"Flash 3.6 elite", "Flash-litefastest 3.7"})}}, {}, {}, {"lite*"},
       "row0", std::optional<double>(3.6)},
      {"equal versions: the shorter", {{"rows", rows({"Flash 3.6 for everyday tasks", "Flash 3.6"})}}, {}, {}, {},
       "row1", std::optional<double>(3.6)},
      {"equal lengths: the first", {{"rows", rows({"Flash 3.6 a", "Flash 3.6 b"})}}, {}, {}, {}, "row0",
       std::optional<double>(3.6)},
      {"number first", {{"rows", rows({"3.6 Flash", "Flash 3.5"})}}, {}, {}, {}, "row0", std::optional<double>(3.6)},
      {"run-together text", {{"rows", rows({"Flash3.6Fastest for all", "Flash 3.5Older"})}}, {}, {}, {}, "row0",
       std::optional<double>(3.6)},
      {"the trigger is never a row", {{"mode", "Flash 3.9"}, {"rows", rows({"Flash 3.9", "Flash 3.6"})}}, {}, {}, {},
       "row1", std::optional<double>(3.6)},
      {"sidebar links are no rows",
       {{"rows", rows({"Flash 3.6"})}, {"sidebar", {"Flash 9.0 notes", "Thinking about tides", "Deep research on x"}}},
       {}, {}, {}, "row0", std::optional<double>(3.6)},
      {"a menu that mounts late", {{"rows", rows({"Flash 3.6"})}, {"menu_after_ms", 150}}, {}, {}, {}, "row0",
       std::optional<double>(3.6)},
  };
  // Two bounds traced: pin 3.4 over rows 3.3 and 3.5 finds no match, drops 3.5 as newer and takes
  // 3.3. With below 3.6 added and rows 3.5 and 3.6, the missing pin stops counting, so 3.5 is
  // taken although it is above 3.4.
  for (const auto& c : cases) {
    // The policy is global, so reject terms set by one case would carry over into the next.
    reset_p2_policy();
    if (!c.reject.empty()) {
      ModelPolicy p;
      // The lambda captures its own copy of the terms, so the policy stored globally does not
      // depend on the table entry.
      auto r = c.reject;
      p.reject_terms = [r](std::string_view) { return std::optional<std::vector<std::string>>(r); };
      set_p2_policy(std::move(p));
    }
    // No row offers 9.9, so a stale entry can't pass for a fresh one. In the cases that press
    // nothing, the seed makes the missing entry prove a removal and not just that nothing was
    // written.
    _P2_PICKED_VERSION["gemini"] = 9.9;  // removed at entry
    auto page = face(c.state);
    auto o = outcome(_gemini_select_flash_model(page, c.pin, c.below));
    ASSERT_FALSE(o.error) << c.what;
    // Tests the first character of the string, so "" means the call must return false.
    EXPECT_EQ(*o.value, *c.want != 0) << c.what;
    // Sidebar and wrapper presses are gathered along with the rows, so pressing either breaks the
    // exact comparison below. The mode button is left out, as opening the menu is expected.
    auto pressed = clicks_of(page, {"row", "side", "wrapper"});
    if (*c.want) {
      EXPECT_EQ(pressed, std::vector<std::string>{c.want}) << c.what;
    } else {
      EXPECT_THAT(pressed, IsEmpty()) << c.what;
      // A miss leaves the menu open, and exactly one Escape has to close it.
      EXPECT_EQ(ds(page, "escapes"), "1") << c.what;
    }
    auto it = _P2_PICKED_VERSION.find("gemini");
    if (c.version) {
      ASSERT_NE(it, _P2_PICKED_VERSION.end()) << c.what;
      // Both sides are optionals, so a version-less pick matches an empty value. Numbers are
      // compared exactly, without a tolerance.
      EXPECT_EQ(it->second, *c.version) << c.what;
    } else {
      EXPECT_EQ(it, _P2_PICKED_VERSION.end()) << c.what;
    }
  }
}

// Log wording is checked apart from the ranking. The row text appears in lower case, and an absent
// version, pin or bound prints as None.
TEST_F(GeminiSetup, TheLinesOfAPickAndOfAMiss) {
  testkit::ScopedEnv tries("VX_GEMINI_EXTENDED_TRIES", "0");
  auto page = face({{"rows", rows({"Flash 3.5", "Flash 3.6"})}});
  auto o = outcome(_gemini_select_flash_model(page, std::nullopt, std::nullopt));
  EXPECT_THAT(o.lines, Contains("[INFO] " + kTag + "model-pick OK: clicked the highest 'flash' offered — 'flash 3.6' (v3.6)"));
  page = face({{"rows", rows({"Flash everyday"})}});
  o = outcome(_gemini_select_flash_model(page, std::nullopt, std::nullopt));
  EXPECT_THAT(o.lines, Contains("[INFO] " + kTag + "model-pick OK: clicked the highest 'flash' offered — 'flash everyday' (vNone)"));
  page = face({{"rows", rows({"Flash 3.5"})}});
  o = outcome(_gemini_select_flash_model(page, 3.4, std::nullopt));
  EXPECT_THAT(o.lines, Contains("[WARN] " + kTag + "model-pick: no 'flash' row found in the dropdown (pin=3.4 below=None) — closing menu"));
  page = face({{"no_mode", true}});
  o = outcome(_gemini_select_flash_model(page, std::nullopt, std::nullopt));
  EXPECT_FALSE(*o.value);
  EXPECT_THAT(o.lines, Contains("[INFO] " + kTag + "model-pick: dropdown button not found — skipping Flash selection"));
  // Without a mode button no menu was opened, so there is nothing to close and no Escape may be
  // sent.
  EXPECT_EQ(ds(page, "escapes"), "0");
}

// --- the thinking level --------------------------------------------------------------------

TEST_F(GeminiSetup, ThinkingLevelPathsRetriesAndTheRecordedState) {
  // The press counts fit one press to open the menu, one more when no level control is found, and
  // one per retry. "x" falls back to three retries: 1 + 1 + 3 = 5. With the submenu present but
  // not reflected and one retry: 1 + 0 + 1 = 2.
  struct Case {
    const char* what;
    Record state;
    const char* tries;
    bool thinking;
    std::vector<std::string> lines;   // among the lines
    std::vector<std::string> absent;  // parts no line holds
    int mode_presses;                 // presses of the mode button
  } cases[] = {
      {"submenu", {{"rows", rows({"Flash 3.6"})}, {"thinking", "submenu"}}, "3", true,
       {"[INFO] " + kTag + "model-pick: Thinking level -> extended ('extended — level')",
        "[INFO] " + kTag + "model-pick verify: mode button shows Extended ('Flash 3.6 Extended')",
        "[INFO] " + kTag + "model-pick verify: trigger now reads 'Flash 3.6 Extended' (flash extended ✓)"},
       {"retry"}, 1},
      {"direct item", {{"rows", rows({"Flash 3.6"})}, {"thinking", "direct"}}, "3", true,
       {"[INFO] " + kTag + "model-pick: direct extended item clicked ('extended thinking') — no Thinking-level "
                           "submenu on this menu variant"},
       {"final-miss", "first-miss"}, 1},
      {"neither, letters give three retries", {{"rows", rows({"Flash 3.6"})}}, "x", false,
       {"[WARN] " + kTag + "model-pick: 'Thinking level' submenu not found — leaving default thinking level",
        "[WARN] " + kTag + "model-pick verify: Extended NOT stuck (mode reads 'Flash 3.6') — retry 1/3",
        "[WARN] " + kTag + "model-pick verify: Extended NOT stuck (mode reads 'Flash 3.6') — retry 3/3",
        "[WARN] " + kTag + "model-pick verify: Extended still NOT selected after 3 retries (mode reads 'Flash 3.6') "
                           "— proceeding on the default thinking level (DR still runs; NOT Flash Extended)",
        "[WARN] " + kTag + "model-pick verify: trigger reads 'Flash 3.6' (flash selected, extended NOT active)"},
       {}, 5},
      {"no retries for 0", {{"rows", rows({"Flash 3.6"})}}, "0", false,
       {"[WARN] " + kTag + "model-pick verify: Extended still NOT selected after 0 retries (mode reads 'Flash 3.6') "
                           "— proceeding on the default thinking level (DR still runs; NOT Flash Extended)"},
       {"retry 1/"}, 2},
      {"none for -2", {{"rows", rows({"Flash 3.6"})}}, "-2", false,
       {"[WARN] " + kTag + "model-pick verify: Extended still NOT selected after -2 retries (mode reads 'Flash 3.6') "
                           "— proceeding on the default thinking level (DR still runs; NOT Flash Extended)"},
       {"retry 1/"}, 2},
      {"clicks the mode button never shows", {{"rows", rows({"Flash 3.6"})}, {"thinking", "submenu"}, {"no_reflect", true}},
       "1", false,
       {"[INFO] " + kTag + "model-pick: Thinking level -> extended ('extended — level')",
        "[WARN] " + kTag + "model-pick verify: Extended NOT stuck (mode reads 'Flash 3.6') — retry 1/1"},
       {}, 2},
      {"the trigger lacks the family", {{"rows", Record::array({Record{{"text", "Flash 3.6"}, {"mode", "Gemini Pro"}}})}},
       "0", false,
       {"[WARN] " + kTag + "model-pick verify: trigger does NOT show flash (reads 'Gemini Pro') — pick may not have taken"},
       {}, 2},
  };
  for (const auto& c : cases) {
    // Set anew for each case and restored at the end of the iteration, so it must stand before the
    // call that reads it.
    testkit::ScopedEnv tries("VX_GEMINI_EXTENDED_TRIES", std::string(c.tries));
    // Cleared so that the entry found below was written by this case and not by the one before.
    _P2_THINKING_STATE.clear();
    auto page = face(c.state);
    auto o = outcome(_gemini_select_flash_model(page, std::nullopt, std::nullopt));
    ASSERT_FALSE(o.error) << c.what;
    EXPECT_TRUE(*o.value) << c.what;  // a thinking miss never changes the result
    // This has to come before the subscript on the next line, which would insert an empty entry
    // for a missing key and blur the failure.
    ASSERT_TRUE(_P2_THINKING_STATE.count("gemini")) << c.what;
    EXPECT_EQ(_P2_THINKING_STATE["gemini"], (Record{{"thinking", c.thinking}})) << c.what;
    // Expected lines must match in full but may appear in any order; the absent ones are matched
    // as fragments, so a short piece rules out a whole group of lines.
    for (const auto& l : c.lines) EXPECT_THAT(o.lines, Contains(l)) << c.what;
    for (const auto& a : c.absent) EXPECT_THAT(o.lines, Not(Contains(HasSubstr(a)))) << c.what;
    auto all = clicks(page);
    // Compares the whole id, unlike clicks_of, so other ids that merely begin with "mode" are not
    // counted.
    EXPECT_EQ(std::count(all.begin(), all.end(), "mode"), c.mode_presses) << c.what;
  }
}

TEST_F(GeminiSetup, TheProbesReadTheModeButtonAndDumpTheMenu) {
  struct Case {
    Record state;
    bool shows;
    const char* reading;
  } cases[] = {
      {{{"mode", "Flash Extended"}, {"mode_label", "Open mode picker"}}, true, "Open mode picker Flash Extended"},
      {{{"mode", "Flash Standard"}}, false, "Flash Standard"},
      {{{"no_mode", true}}, false, ""},
  };
  for (const auto& c : cases) {
    auto page = face(c.state);
    // The reading joins the button's label and its text with a space, label first, and comes back
    // in its original case although the wanted word is given in lower case. A missing button
    // yields an empty reading, not an error.
    auto r = run(_mode_shows_extended({page, browser::gemini::_GEMINI_MENU_DUMP_JS, browser::gemini::_GEMINI_READ_MODE_JS, "extended"}));
    EXPECT_EQ(r.first, c.shows) << c.reading;
    EXPECT_EQ(r.second, c.reading);
  }
  // Twenty long rows with accents: escaped, cut at 1200.
  Record many = Record::array();
  // An é escapes to six characters, so a row's text is 13 + 1 or 2 + 50, that is 64 or 65. Twenty
  // rows make 1290 before any JSON punctuation, enough to force the cut at 1200.
  for (int i = 0; i < 20; ++i) many.push_back(Record{{"text", "Flash é " + std::to_string(i) + std::string(50, 'x')}});
  auto page = face({{"rows", many}});
  // The menu must be open before the dump, which is expected to report one open menu.
  run(page->evaluate("() => document.querySelector('[data-test-id=bard-mode-menu-button]').click()"));
  GeminiProbe probe{page, browser::gemini::_GEMINI_MENU_DUMP_JS, browser::gemini::_GEMINI_READ_MODE_JS, "extended"};
  // The probe goes in as a parameter because a coroutine copies its parameters into its frame. A
  // capture would live in the temporary lambda, which may be gone when the coroutine resumes.
  auto o = outcome([](GeminiProbe p) -> asio::awaitable<bool> { co_await _dump_thinking_menu(p, "first-miss"); co_return true; }(probe));
  ASSERT_EQ(o.lines.size(), 1u);
  const std::string head = "[DEBUG] " + kTag + "thinking-menu snapshot (first-miss): ";
  ASSERT_THAT(o.lines[0], StartsWith(head));
  const std::string body = o.lines[0].substr(head.size());
  // Escaping leaves plain ASCII, so bytes equal characters here and the cut can't split an
  // accented letter.
  EXPECT_EQ(body.size(), 1200u);
  EXPECT_THAT(body, StartsWith(R"({"openMenus": 1, "rows": [{"t": "Flash \u00e9 0xxx)"));
  // A closed page makes every evaluation fail. Both probes must absorb that: the dump logs one
  // dump-failed line, and the mode check returns false with an empty reading.
  run(page->close());
  o = outcome([](GeminiProbe p) -> asio::awaitable<bool> { co_await _dump_thinking_menu(p, "final-miss"); co_return true; }(probe));
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_THAT(o.lines[0], StartsWith("[DEBUG] " + kTag + "thinking-menu snapshot (final-miss): dump-failed: "));
  auto r = run(_mode_shows_extended(probe));
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "");
}

// --- the Deep Research switch --------------------------------------------------------------

TEST_F(GeminiSetup, EachPathToDeepResearchAndItsVerification) {
  // The model pick runs first inside the set-up, so retries of the thinking level would only add
  // time and lines to each case.
  testkit::ScopedEnv tries("VX_GEMINI_EXTENDED_TRIES", "0");
  const Record model = rows({"Flash 3.6"});
  // The press lists show where verification steps in. "plus-dr", "pill" is a selection from the
  // menu followed by one arming click. "pill", "pill" is the direct path, then one arming click
  // that changes nothing, after which the result is false with no third press.
  struct Case {
    const char* what;
    Record state;
    bool want;
    std::vector<std::string> lines;
    std::vector<std::string> pressed;  // presses of the Deep Research controls, in order
  } cases[] = {
      {"+ menu, top level", {{"rows", model}, {"cands", {"mic", "plus", "send"}}}, true,
       {"[INFO] " + kTag + "Step 1 (current UI): opened + menu",
        "[INFO] " + kTag + "Step 1 OK (current UI): + → Deep Research (top-level)",
        "[INFO] " + kTag + "Verify OK: DR active (placeholder='what do you want to research?', pressed=False)"},
       {"plus-dr"}},
      {"+ menu, More tools", {{"rows", model}, {"cands", {"upload"}}, {"plus_menu", "more"}}, true,
       {"[INFO] " + kTag + "Step 1b (older UI): opened More tools submenu",
        "[INFO] " + kTag + "Step 1b OK (older UI): + → More tools → Deep Research"},
       {"more-dr"}},
      {"+ menu without either, then Tools", {{"rows", model}, {"cands", {"plus"}}, {"plus_menu", "empty"}, {"tools", true}},
       true,
       {"[INFO] " + kTag + "Step 1 (current UI): no Deep Research top-level AND no More tools — falling back",
        "[INFO] " + kTag + "Step 2 (legacy): opened Tools menu", "[INFO] " + kTag + "Step 2 OK (legacy): Tools → Deep Research"},
       {"tools-dr"}},
      {"the direct pill", {{"rows", model}, {"pill", true}}, true,
       {"[INFO] " + kTag + "Step 1 (current UI): no + candidate opened a menu — trying legacy paths",
        "[INFO] " + kTag + "Step 3 OK (legacy): clicked DR pill directly in composer",
        "[INFO] " + kTag + "Verify OK: DR active (placeholder='what do you want to research?', pressed=True)"},
       {"pill"}},
      {"the model dropdown, option not rendered", {{"rows", model}, {"dropdown", true}, {"dropdown_hidden", true}}, true,
       {"[INFO] " + kTag + "Step 4 (legacy): opened button[aria-label*=\"model\"]",
        "[INFO] " + kTag + "Step 4 OK (legacy): DR selected via button[aria-label*=\"model\"] dropdown"},
       {"dropdown-dr"}},
      {"every path missed", {{"rows", model}}, false,
       {"[WARN] " + kTag +
        "FAIL: + menu, Tools menu, direct pill, and model-dropdown fallbacks all missed DR — selectors rotated"},
       {}},
      {"one arming click", {{"rows", model}, {"cands", {"plus"}}, {"arm", true}}, true,
       {"[INFO] " + kTag +
            "Verify: composer in chat mode ('Ask Gemini') with DR pill present — clicking pill to arm Deep Research",
        "[INFO] " + kTag + "Verify OK: DR active (placeholder='what do you want to research?', pressed=True)"},
       {"plus-dr", "pill"}},
      {"an arming click that does not take", {{"rows", model}, {"pill", true}, {"dead_dr", true}}, false,
       {"[WARN] " + kTag + "Verify FAIL: DR pill visible but NOT active (placeholder='ask gemini' pillCls='') — "
                           "returning False so CUA fallback retries"},
       {"pill", "pill"}},
      {"a pressed pill alone", {{"rows", model}, {"cands", {"plus"}}, {"pressed_only", true}}, true,
       {"[INFO] " + kTag + "Verify OK: DR active (placeholder='ask gemini', pressed=True)"}, {"plus-dr"}},
      {"a model pick without a button still sets up", {{"no_mode", true}, {"cands", {"plus"}}}, true,
       {"[INFO] " + kTag + "model-pick: dropdown button not found — skipping Flash selection",
        "[INFO] " + kTag + "Step 1 OK (current UI): + → Deep Research (top-level)"},
       {"plus-dr"}},
      {"sidebar conversations are never pressed",
       {{"rows", model}, {"cands", {"plus"}}, {"plus_menu", "empty"}, {"tools", true},
        {"sidebar", {"Deep research notes", "More tools I like"}}},
       true, {"[INFO] " + kTag + "Step 2 OK (legacy): Tools → Deep Research"}, {"tools-dr"}},
  };
  for (const auto& c : cases) {
    auto page = face(c.state);
    auto o = outcome(setup_gemini_dr(page, std::nullopt, std::nullopt));
    ASSERT_FALSE(o.error) << c.what;
    EXPECT_EQ(*o.value, c.want) << c.what;
    for (const auto& l : c.lines) EXPECT_THAT(o.lines, Contains(l)) << c.what;
    // The comparison is exact and ordered, so an extra arming click or a second path tried after a
    // success fails the case. "side" is included so that pressing a sidebar conversation shows up
    // as well.
    EXPECT_EQ(clicks_of(page, {"plus-dr", "more-dr", "tools-dr", "pill", "dropdown-dr", "side"}), c.pressed) << c.what;
    // No element may still carry the marker attribute once the set-up returns, on the failing
    // paths too.
    EXPECT_EQ(run(page->evaluate("document.querySelectorAll('[data-vx-plus-cand]').length")), 0) << c.what;
  }
}

TEST_F(GeminiSetup, AtMostFiveCandidatesEachClosedWhenItOpensNoMenu) {
  testkit::ScopedEnv tries("VX_GEMINI_EXTENDED_TRIES", "0");
  // The unlabelled opener ranks below six labelled buttons that open nothing; the conversation
  // menu and the microphone are never candidates (the first would open a menu).
  auto page = face({{"rows", rows({"Flash 3.6"})},
                    {"cands", {"opener", "dead", "dead", "dead", "dead", "dead", "dead", "actions", "mic"}},
                    {"tools", true}});
  // Six labelled buttons compete for five tries, so the sixth and the opener ranked below them
  // stay untouched, and the set-up has to succeed through the Tools menu instead.
  auto o = outcome(setup_gemini_dr(page, std::nullopt, std::nullopt));
  EXPECT_TRUE(*o.value);
  auto cands = clicks_of(page, {"cand-"});
  EXPECT_EQ(cands.size(), 5u);
  // The prefix also rules out the opener, the conversation menu and the microphone, since their
  // ids would not start this way.
  for (auto& c : cands) EXPECT_THAT(c, StartsWith("cand-dead"));
  EXPECT_THAT(o.lines, Contains("[INFO] " + kTag + "Step 1 (current UI): no + candidate opened a menu — trying legacy paths"));
  // Five Escapes for the five candidates, one after the model pick.
  EXPECT_EQ(ds(page, "escapes"), "6");
  EXPECT_EQ(clicks_of(page, {"tools-dr"}), std::vector<std::string>{"tools-dr"});
}

TEST_F(GeminiSetup, TheModelPickIsObservedOnlyWithThePluginOn) {
  testkit::ScopedEnv tries("VX_GEMINI_EXTENDED_TRIES", "0");
  load_mendrel(Record::object());
  auto page = face({{"rows", rows({"Flash 3.6"})}, {"cands", {"plus"}}});
  EXPECT_TRUE(run(setup_gemini_dr(page, std::nullopt, std::nullopt)));
  auto recs = mendrel_records();
  // One record for the whole set-up: the model pick is observed, while the Deep Research steps add
  // none.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["intent"], "gemini.select_model");
  EXPECT_EQ(recs[0]["outcome_pass"], true);
  // Loading again starts a new count, so the next check expects one record and not two.
  load_mendrel(Record::object());
  page = face({{"no_mode", true}, {"cands", {"plus"}}});
  EXPECT_TRUE(run(setup_gemini_dr(page, std::nullopt, std::nullopt)));
  recs = mendrel_records();
  ASSERT_EQ(recs.size(), 1u);
  // The record carries the outcome of the pick alone: the set-up returned true here, yet without a
  // mode button the pick failed.
  EXPECT_EQ(recs[0]["outcome_pass"], false);
  // The plug-in stays loaded but reports itself disabled. The set-up must give the same result as
  // before and log nothing.
  load_mendrel({{"enabled", false}});
  page = face({{"rows", rows({"Flash 3.6"})}, {"cands", {"plus"}}});
  EXPECT_TRUE(run(setup_gemini_dr(page, std::nullopt, std::nullopt)));
  EXPECT_THAT(mendrel_records(), IsEmpty());
}

}  // namespace
}  // namespace zv::phases
