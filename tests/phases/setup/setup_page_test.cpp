// The ChatGPT Deep Research set-up, the outcome probe and the self-heal hooks on fixture pages
// in headless Chromium, with a stand-in self-healing plug-in loaded through the host's loader.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "browser/chatgpt/tier.hpp"
#include "browser/page_script.hpp"
#include "core/plugins.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/mendrel.hpp"
#include "phases/model_policy.hpp"
#include "phases/setup/chatgpt.hpp"
#include "phases/setup/outcome.hpp"
#include "tests/browser/signin_fixture.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FixtureServer;

class SetupPage : public browser::test::SessionPageTest {
 protected:
  void SetUp() override {
    browser::test::SessionPageTest::SetUp();
    clock_ = std::make_unique<testkit::ScaledClock>(10);
  }
  void TearDown() override {
    core::mendrel.reset();
    reset_p2_policy();
    browser::chatgpt::_set_effort_row_chooser_for_tests({});
    browser::set_script_observer({});
    clock_.reset();
    browser::test::SessionPageTest::TearDown();
  }

  // Loads the stand-in plug-in as the process's `mendrel` and gives it `script`.
  void load_mendrel(const Record& script) {
    core::mendrel.reset();
    auto so = plugin_dir_.path() / "libmendrel.so";
    if (!std::filesystem::exists(so)) std::filesystem::copy_file(ZV_FAKE_MENDREL_SO, so);
    std::string error;
    core::mendrel = core::_load_plugin("mendrel", plugin_dir_.path(), &error);
    ASSERT_TRUE(core::mendrel) << error;
    auto set = reinterpret_cast<void (*)(const char*)>(core::mendrel->symbol("zv_fake_mendrel_script"));
    ASSERT_TRUE(set);
    set(script.dump().c_str());
  }
  // Every call the plug-in saw since its script was set.
  Record mendrel_calls() {
    auto fn = reinterpret_cast<const char* (*)()>(core::mendrel->symbol("zv_fake_mendrel_calls_json"));
    return Record::parse(fn());
  }
  Record calls_of(const std::string& fn) {
    Record out = Record::array();
    for (auto& c : mendrel_calls())
      if (c["fn"] == fn) out.push_back(c);
    return out;
  }

  cdp::PagePtr tools(const Record& state) {
    server.set_state("chatgpt-tools", state);
    return open("chatgpt.com", "/tools.html");
  }
  std::string ds(const cdp::PagePtr& page, const std::string& key) {
    Record r = run(page->evaluate("document.body.dataset['" + key + "']"));
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  // Counts the page scripts run from now on.
  std::shared_ptr<int> count_scripts() {
    auto n = std::make_shared<int>(0);
    browser::set_script_observer([n](const cdp::FramePtr&, const std::string&) { ++*n; });
    return n;
  }

  std::unique_ptr<testkit::ScaledClock> clock_;
  testkit::TempDir plugin_dir_;
};

const std::string kTag = "[setup_chatgpt_dr] ";

// The observation as a value, so its lines and errors can be kept like any other call's.
asio::awaitable<bool> observed(cdp::PagePtr page, std::string intent, bool pass) {
  co_await _mendrel_shadow_observe(std::move(page), std::move(intent), pass);
  co_return true;
}

// --- setup_chatgpt_dr ----------------------------------------------------------------------

TEST_F(SetupPage, ChatgptSetupReadsFirstAndPressesTheToolAtMostOnce) {
  struct Case {
    const char* what;
    Record state;
    bool want;
    const char* tool_presses;
    const char* row_presses;
    const char* pills;
    std::vector<std::string> lines;  // lines that must be among those logged, each whole
  } cases[] = {
      {"already on", {{"dr", true}}, true, "0", "0", "1",
       {kTag + "Step 0: Deep Research is ALREADY active (pill='deep research' placeholder='get a detailed report') "
               "— NOT clicking the menu item (a second click adds a second Deep Research)"}},
      {"unreadable composer", {{"no_composer", true}}, false, "0", "0", "0",
       {"[WARN] " + kTag +
        "Step 0: cannot read the composer (state={'active': False, 'pillText': '', 'placeholder': ''}) — declining "
        "to click Deep Research on an ambiguous read; the next rung takes it"}},
      {"off: one press, one pill", Record::object(), true, "1", "1", "1",
       {kTag + "Step 0: Deep Research not active (decision=act, placeholder='ask anything') — enabling it",
        kTag + "Step 1 OK: opened tools menu via button[data-testid=\"composer-plus-btn\"]",
        kTag + "Step 2 OK: clicked Deep research menu option",
        kTag + "Step 3 OK: verified DR active (pill='deep research' placeholder='get a detailed report')"}},
      {"only the third selector", {{"button", "tool"}}, true, "1", "1", "1",
       {kTag + "Step 1 OK: opened tools menu via button[aria-label*=\"Use a tool\" i]"}},
      {"the fifth selector", {{"button", "more"}}, true, "1", "1", "1",
       {kTag + "Step 1 OK: opened tools menu via button[aria-label*=\"more\" i]"}},
      {"no tools button", {{"button", "none"}}, false, "0", "0", "0",
       {"[WARN] " + kTag + "Step 1 FAIL: tools/+ menu button not found — selectors may have rotated"}},
      {"class rows shadow role rows",
       {{"class_rows", {"Add photos", "Créer une image"}}, {"role_rows", {"Deep research"}}}, false, "1", "0", "0",
       {kTag + "Step 2: no 'deep research' row among 2 menu rows via menu-item-class: [\"Add photos\", \"Créer une "
               "image\"]",
        kTag + "Step 2: DOM 'Deep research' menu item not found (selectors rotated) — CUA fallback will enable DR"}},
      {"an empty menu", {{"role_rows", Record::array()}}, false, "1", "0", "0",
       {kTag + "Step 2: no 'deep research' row among 0 menu rows via -: []"}},
      {"the tool named late in its row", {{"role_rows", {"Create image", "Run a deep research report"}}}, true, "1",
       "1", "1", {kTag + "Step 2 OK: clicked Deep research menu option"}},
      {"a press that shows no pill", {{"dead", true}}, false, "1", "1", "0",
       {"[WARN] " + kTag +
        "Step 3 FAIL: clicked DR but the composer shows no Deep-Research pill or placeholder after 1.5s "
        "(placeholder='ask anything') — click may have been intercepted"}},
  };
  for (const auto& c : cases) {
    auto page = tools(c.state);
    auto o = outcome(setup_chatgpt_dr(page));
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << c.what;
    EXPECT_EQ(ds(page, "toolPresses"), c.tool_presses) << c.what;
    EXPECT_EQ(ds(page, "rowPresses"), c.row_presses) << c.what;
    EXPECT_EQ(ds(page, "pills"), c.pills) << c.what;
    for (const auto& l : c.lines)
      EXPECT_THAT(o.lines, Contains(l.starts_with("[WARN]") ? l : "[INFO] " + l)) << c.what;
    EXPECT_EQ(run(page->evaluate("document.querySelectorAll('[data-zv-click-target]').length")), 0) << c.what;
    // No effort step without `allow_model_pick`.
    EXPECT_THAT(o.lines, Not(Contains(HasSubstr("effort")))) << c.what;
  }
}

TEST_F(SetupPage, ChatgptSetupDumpsTheMenuWithNonAsciiEscapedWhenNoRowCouldBePressed) {
  auto page = tools({{"class_rows", {"Créer une image"}}});
  auto o = outcome(setup_chatgpt_dr(page));
  ASSERT_TRUE(o.value);
  EXPECT_FALSE(*o.value);
  std::string dump;
  for (auto& l : o.lines)
    if (l.starts_with("[INFO] " + kTag + "Step 2 menu-item dump: ")) dump = l;
  EXPECT_THAT(dump, HasSubstr(R"({"role": "div", "text": "Cr\u00e9er une image", "aria": "", "testid": "", "cls": "__menu-item"})"));
}

TEST_F(SetupPage, ASecondCallOnAnEnabledComposerNeverAddsASecondPill) {
  auto page = tools(Record::object());
  EXPECT_TRUE(run(setup_chatgpt_dr(page)));
  EXPECT_TRUE(run(setup_chatgpt_dr(page)));
  EXPECT_EQ(ds(page, "rowPresses"), "1");
  EXPECT_EQ(ds(page, "pills"), "1");
  // The page itself would add one per press.
  run(page->evaluate("() => document.querySelector('#menus [role=menuitem]:last-child').click()"));
  EXPECT_EQ(ds(page, "pills"), "2");
}

TEST_F(SetupPage, TheEffortStepRunsOnlyWithModelPickAndNeverTurnsTrueFalse) {
  // On the tier already: "already", no menu; the plug-in on records one observation.
  load_mendrel(Record::object());
  auto page = tools({{"dr", true}, {"trigger", "ChatGPT 5 Pro"}});
  auto o = outcome(setup_chatgpt_dr(page, true));
  ASSERT_TRUE(o.value);
  EXPECT_TRUE(*o.value);
  EXPECT_EQ(ds(page, "triggerPresses"), "0");
  auto logs = calls_of("shadow_log");
  ASSERT_EQ(logs.size(), 1u) << mendrel_calls().dump();
  EXPECT_EQ(logs[0]["record"]["intent"], "chatgpt.select_model");
  EXPECT_EQ(logs[0]["record"]["outcome_pass"], true);

  // Without model pick nothing is read or observed.
  load_mendrel(Record::object());
  page = tools({{"dr", true}, {"trigger", "ChatGPT 5 Pro"}});
  EXPECT_TRUE(run(setup_chatgpt_dr(page, false)));
  EXPECT_THAT(calls_of("shadow_log"), IsEmpty());

  // The switch off: the picker runs, nothing is observed.
  load_mendrel({{"enabled", false}});
  page = tools({{"dr", true}, {"trigger", "ChatGPT 5 Pro"}});
  EXPECT_TRUE(run(setup_chatgpt_dr(page, true)));
  EXPECT_THAT(calls_of("probe_region"), IsEmpty());

  // The picker raising: "unsure", the INFO line, a failed outcome observed, still true.
  load_mendrel(Record::object());
  browser::chatgpt::_set_effort_row_chooser_for_tests(
      [](const std::vector<std::string>&, const std::vector<std::string>&,
         const std::vector<std::string>&) -> std::optional<outside::models::EffortPick> {
        throw std::runtime_error("chooser broke");
      });
  page = tools({{"dr", true}, {"trigger", "ChatGPT 5 Instant"}, {"model_rows", {{{"text", "Pro"}}}}});
  o = outcome(setup_chatgpt_dr(page, true));
  ASSERT_TRUE(o.value);
  EXPECT_TRUE(*o.value);
  EXPECT_THAT(o.lines, Contains("[INFO] " + kTag + "effort-tier pick errored (chooser broke) — non-fatal"));
  logs = calls_of("shadow_log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["record"]["outcome_pass"], false);

  // A plug-in whose observation raises changes nothing either.
  load_mendrel({{"probe_raise", "probe refused"}});
  page = tools({{"dr", true}, {"trigger", "ChatGPT 5 Pro"}});
  o = outcome(setup_chatgpt_dr(page, true));
  ASSERT_TRUE(o.value);
  EXPECT_TRUE(*o.value);
  EXPECT_THAT(o.lines, Contains("[INFO] [mendrel] shadow observe chatgpt.select_model skipped: probe refused"));
}

TEST_F(SetupPage, TheSetupTableRunsTheChatgptEntry) {
  clear_setup_entries();
  _register_chatgpt_setup();
  EXPECT_EQ(setup_entry_keys(), std::vector<std::string>{"chatgpt"});
  auto page = tools({{"dr", true}});
  EXPECT_EQ(run(run_setup_entry("chatgpt", page, "ChatGPT")), std::optional<bool>(true));
  clear_setup_entries();
}

// --- the self-heal hooks -------------------------------------------------------------------

TEST_F(SetupPage, WithoutThePluginTheHooksTouchNothingAndSayNothing) {
  auto page = tools(Record::object());
  run(page->close());
  auto n = count_scripts();
  auto o = outcome(observed(page, "chatgpt.select_model", true));
  EXPECT_FALSE(o.error);
  EXPECT_THAT(o.lines, IsEmpty());
  auto h = outcome(_mendrel_try(page, "gemini.enable_deep_research", {}, true));
  EXPECT_EQ(h.value, std::optional<bool>(false));
  EXPECT_THAT(h.lines, IsEmpty());
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(_mendrel_is_enabled());
}

TEST_F(SetupPage, ObservationRecordsFieldByField) {
  const Record match = {{"by", "css"}, {"value", "button.x"}};
  struct Case {
    const char* what;
    Record script;
    std::string intent;
    bool outcome;
    Record region;      // what the probe was asked for
    Record record;      // the shadow log's record
    Record capture;     // {platform, fingerprint, outcome_pass, written}
  } cases[] = {
      {"known intent", Record::object(), "chatgpt.select_model", true, "composer",
       {{"platform", "chatgpt"}, {"intent", "chatgpt.select_model"}, {"tier", "builtin"}, {"outcome_pass", true},
        {"would_heal", false}, {"probe_count", 1}, {"selector_or_box", nullptr}, {"confidence", nullptr},
        {"resolved_by", "shadow"}, {"heal_match_found", true}, {"heal_confidence", 0.75}, {"heal_selector", match},
        {"heal_reason", "name"}, {"ui_fingerprint", "0123456789ab"}},
       {{"platform", "chatgpt"}, {"fingerprint", "0123456789ab"}, {"outcome_pass", true}, {"written", false}}},
      {"unknown intent: the document and the id's platform, no match fields",
       {{"decision", {{"ui_fingerprint", "ffffffffffff"}, {"match_found", false}}}, {"capture", true}},
       "gemini.select_model", false, "document",
       {{"platform", "gemini"}, {"intent", "gemini.select_model"}, {"tier", "builtin"}, {"outcome_pass", false},
        {"would_heal", true}, {"probe_count", 1}, {"selector_or_box", nullptr}, {"confidence", nullptr},
        {"resolved_by", "shadow"}, {"heal_match_found", false}, {"heal_confidence", nullptr},
        {"heal_selector", nullptr}, {"heal_reason", nullptr}, {"ui_fingerprint", "ffffffffffff"}},
       {{"platform", "gemini"}, {"fingerprint", "ffffffffffff"}, {"outcome_pass", false}, {"written", true}}},
      {"an id without a dot; a contract with an empty platform and region",
       {{"intents", {{"orphan", {{"platform", ""}, {"region", ""}, {"type", "select"}}}}}, {"decision", Record::object()}},
       "orphan", true, "document",
       {{"platform", "orphan"}, {"intent", "orphan"}, {"tier", "builtin"}, {"outcome_pass", true},
        {"would_heal", false}, {"probe_count", 1}, {"selector_or_box", nullptr}, {"confidence", nullptr},
        {"resolved_by", "shadow"}, {"heal_match_found", nullptr}, {"heal_confidence", nullptr},
        {"heal_selector", nullptr}, {"heal_reason", nullptr}, {"ui_fingerprint", nullptr}},
       {{"platform", "orphan"}, {"fingerprint", nullptr}, {"outcome_pass", true}, {"written", false}}},
  };
  for (const auto& c : cases) {
    load_mendrel(c.script);
    auto page = tools(Record::object());  // one "+" button
    auto o = outcome(observed(page, c.intent, c.outcome));
    ASSERT_FALSE(o.error) << c.what;
    EXPECT_THAT(o.lines, IsEmpty()) << c.what;
    auto probes = calls_of("probe_region");
    ASSERT_EQ(probes.size(), 1u) << c.what;
    EXPECT_EQ(probes[0]["region"], c.region) << c.what;
    auto logs = calls_of("shadow_log");
    ASSERT_EQ(logs.size(), 1u) << c.what;
    EXPECT_EQ(logs[0]["record"].dump(), c.record.dump()) << c.what;
    auto caps = calls_of("capture_snapshot");
    ASSERT_EQ(caps.size(), 1u) << c.what;
    for (auto& [k, v] : c.capture.items()) EXPECT_EQ(caps[0][k], v) << c.what << " " << k;
    EXPECT_EQ(caps[0]["count"], 1) << c.what;
  }
}

TEST_F(SetupPage, AFailingStepOfTheObservationIsOneSkippedLine) {
  struct Case {
    const char* what;
    Record script;
    const char* line;
    bool logged;  // the shadow log was written before the failure
  } cases[] = {
      {"the probe fails", {{"probe_raise", "unknown probe region: 'composer'"}},
       "[INFO] [mendrel] shadow observe chatgpt.select_model skipped: unknown probe region: 'composer'", false},
      {"the probe entry throws", {{"probe_throw", true}},
       "[INFO] [mendrel] shadow observe chatgpt.select_model skipped: probe entry broke", false},
      {"the decision raises", {{"decision_raise", "bad snapshot"}},
       "[INFO] [mendrel] shadow observe chatgpt.select_model skipped: bad snapshot", false},
      {"a missing entry", {{"missing", {"shadow_heal_decision"}}},
       "[INFO] [mendrel] shadow observe chatgpt.select_model skipped: mendrel plug-in has no shadow_heal_decision "
       "entry",
       false},
      {"a missing capture entry", {{"missing", {"capture_snapshot"}}},
       "[INFO] [mendrel] shadow observe chatgpt.select_model skipped: mendrel plug-in has no capture_snapshot entry",
       true},
  };
  for (const auto& c : cases) {
    load_mendrel(c.script);
    auto page = tools(Record::object());
    auto o = outcome(observed(page, "chatgpt.select_model", true));
    ASSERT_FALSE(o.error) << c.what;
    EXPECT_THAT(o.lines, ElementsAre(c.line)) << c.what;
    EXPECT_EQ(calls_of("shadow_log").size(), c.logged ? 1u : 0u) << c.what;
  }
}

TEST_F(SetupPage, SwitchesReadOffWhenMissingOrRaising) {
  load_mendrel({{"missing", {"is_enabled", "act_enabled"}}});
  EXPECT_FALSE(_mendrel_is_enabled());
  EXPECT_FALSE(_mendrel_act_enabled());
  load_mendrel({{"switch_throws", true}, {"act", true}});
  EXPECT_FALSE(_mendrel_is_enabled());
  EXPECT_TRUE(_mendrel_act_enabled());
  load_mendrel({{"act", true}});
  EXPECT_TRUE(_mendrel_is_enabled());
  EXPECT_TRUE(_mendrel_act_enabled());
}

asio::awaitable<bool> page_flag_on(cdp::PagePtr page) {
  Record r = co_await browser::eval_script(page, "() => document.body.dataset.on === '1'");
  co_return r == true;
}

TEST_F(SetupPage, HealAttemptsAndTheirRecords) {
  const Record strategy = {{"by", "css"}, {"value", "#go"}};
  struct Case {
    const char* what;
    Record script;
    std::string intent;
    bool want;
    bool heal_called;
    std::vector<std::string> lines;
    Record record;  // null: no heal record
  } cases[] = {
      {"a heal that clicks and verifies through the caller's check",
       {{"heal_click", "#go"}, {"heal_check", true},
        {"heal", {{"tier", "heal"}, {"acted", true}, {"strategy", strategy}, {"fingerprint", "abcdefabcdef"}}}},
       "gemini.enable_deep_research", true, true,
       {"[INFO] [mendrel] heal gemini.enable_deep_research: tier=heal acted=True healed=True reason=verified"},
       {{"platform", "gemini"}, {"intent", "gemini.enable_deep_research"}, {"tier", "heal"}, {"outcome_pass", true},
        {"would_heal", false}, {"acted", true}, {"selector_or_box", strategy}, {"confidence", nullptr},
        {"resolved_by", "heal"}, {"reason", "verified"}, {"ui_fingerprint", "abcdefabcdef"}}},
      {"no tier reached, no healed key", {{"heal", {{"tier", nullptr}, {"acted", false}, {"reason", "no_candidate"}}}},
       "gemini.enable_deep_research", false, true,
       {"[INFO] [mendrel] heal gemini.enable_deep_research: tier=None acted=False healed=None reason=no_candidate"},
       {{"platform", "gemini"}, {"intent", "gemini.enable_deep_research"}, {"tier", nullptr}, {"outcome_pass", nullptr},
        {"would_heal", false}, {"acted", false}, {"selector_or_box", nullptr}, {"confidence", nullptr},
        {"resolved_by", "heal"}, {"reason", "no_candidate"}, {"ui_fingerprint", nullptr}}},
      {"a contract without a platform keeps it null",
       {{"intents", {{"gemini.enable_deep_research", {{"type", "toggle"}}}}},
        {"heal", {{"tier", "registry"}, {"acted", false}, {"healed", true}, {"reason", "already_active"}}}},
       "gemini.enable_deep_research", true, true,
       {"[INFO] [mendrel] heal gemini.enable_deep_research: tier=registry acted=False healed=True "
        "reason=already_active"},
       {{"platform", nullptr}, {"intent", "gemini.enable_deep_research"}, {"tier", "registry"},
        {"outcome_pass", true}, {"would_heal", false}, {"acted", false}, {"selector_or_box", nullptr},
        {"confidence", nullptr}, {"resolved_by", "heal"}, {"reason", "already_active"}, {"ui_fingerprint", nullptr}}},
      {"an unknown intent: no heal", Record::object(), "claude.enable_deep_research", false, false, {}, Record()},
      {"heal_once raising", {{"heal_raise", "heal broke"}}, "gemini.enable_deep_research", false, true,
       {"[INFO] [mendrel] heal gemini.enable_deep_research skipped: heal broke"}, Record()},
      {"heal_once missing", {{"missing", {"heal_once"}}}, "gemini.enable_deep_research", false, false,
       {"[INFO] [mendrel] heal gemini.enable_deep_research skipped: mendrel plug-in has no heal_once entry"}, Record()},
  };
  for (const auto& c : cases) {
    load_mendrel(c.script);
    auto page = tools(Record::object());
    run(page->evaluate(
        "() => { const b = document.createElement('button'); b.id = 'go'; b.textContent = 'Deep Research';"
        "b.onclick = () => { document.body.dataset.on = '1'; }; document.body.appendChild(b); }"));
    MendrelCheck check = [page] { return page_flag_on(page); };
    auto o = outcome(_mendrel_try(page, c.intent, check, true));
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << c.what;
    EXPECT_EQ(o.lines, c.lines) << c.what;
    auto heals = calls_of("heal_once");
    EXPECT_EQ(heals.size(), c.heal_called ? 1u : 0u) << c.what;
    if (c.heal_called && !heals.empty()) {
      EXPECT_EQ(heals[0]["confirmed_off"], true) << c.what;
      EXPECT_EQ(heals[0]["do_act"], true) << c.what;
      EXPECT_EQ(heals[0]["has_check"], true) << c.what;
    }
    auto logs = calls_of("shadow_log");
    if (c.record.is_null()) {
      EXPECT_THAT(logs, IsEmpty()) << c.what;
    } else {
      ASSERT_EQ(logs.size(), 1u) << c.what;
      EXPECT_EQ(logs[0]["record"].dump(), c.record.dump()) << c.what;
    }
  }
}

TEST_F(SetupPage, AHealedResultStandsWhenItsRecordCannotBeWritten) {
  load_mendrel({{"shadow_log_raise", "disk full"},
                {"heal", {{"tier", "heal"}, {"acted", true}, {"healed", true}, {"reason", "verified"}}}});
  auto page = tools(Record::object());
  auto o = outcome(_mendrel_try(page, "gemini.enable_deep_research", {}, false));
  EXPECT_EQ(o.value, std::optional<bool>(true));
  EXPECT_THAT(o.lines, ElementsAre("[INFO] [mendrel] heal gemini.enable_deep_research: tier=heal acted=True "
                                   "healed=True reason=verified"));
}

// --- the outcome probe ---------------------------------------------------------------------

TEST_F(SetupPage, OutcomeProbeReadsEachPlatformByItsOwnRule) {
  struct Case {
    const char* platform;
    const char* host;
    const char* path;
    const char* key;
    Record state;
    const char* want;
  } cases[] = {
      {"chatgpt", "chatgpt.com", "/tools.html", "chatgpt-tools", {{"dr", true}}, "on"},
      {"ChatGPT", "chatgpt.com", "/tools.html", "chatgpt-tools", Record::object(), "off"},
      {"chatgpt", "chatgpt.com", "/tools.html", "chatgpt-tools", {{"no_composer", true}}, "unknown"},
      {"gemini", "gemini.google.com", "/dr-face.html", "gemini-dr-face",
       {{"placeholder", "What do you want to research?"}}, "on"},
      {"GEMINI", "gemini.google.com", "/dr-face.html", "gemini-dr-face",
       {{"placeholder", "What do you want to research?"}, {"pill", true}, {"pressed", true}}, "on"},
      {"gemini", "gemini.google.com", "/dr-face.html", "gemini-dr-face",
       {{"placeholder", "Ask Gemini"}, {"pill", true}, {"pressed", true}}, "off"},
      {"gemini", "gemini.google.com", "/dr-face.html", "gemini-dr-face",
       {{"no_composer", true}, {"pill", true}, {"pressed", true}}, "unknown"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face", {{"model", "Opus 5"}, {"research", "pressed"}}, "on"},
      {"Claude", "claude.ai", "/mode-face.html", "claude-mode-face", {{"model", "Opus 5 Max"}, {"research", "state"}}, "on"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face", {{"model", "5 Opus"}, {"research", "active"}}, "on"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face", {{"model", "Opus 5"}, {"research", "hidden"}}, "on"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face", {{"model", "Opus 5"}, {"research", "off"}},
       "unknown"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face", {{"model", "Opus 5"}}, "unknown"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face", {{"model", "Sonnet 4.5"}, {"research", "pressed"}},
       "unknown"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face",
       {{"model", "Sonnet 4.5"}, {"menu", {"Opus 5"}}, {"research", "selected"}}, "unknown"},
      {"claude", "claude.ai", "/mode-face.html", "claude-mode-face",
       {{"model", "Sonnet 4.5"}, {"upsell", "Try Opus 6"}, {"research", "pressed"}}, "unknown"},
  };
  for (const auto& c : cases) {
    server.set_state(c.key, c.state);
    auto page = open(c.host, c.path);
    auto o = outcome(_dr_outcome_state(page, std::string(c.platform)));
    ASSERT_FALSE(o.error) << c.platform << " " << c.state.dump();
    EXPECT_EQ(*o.value, c.want) << c.platform << " " << c.state.dump();
    EXPECT_THAT(o.lines, IsEmpty()) << c.platform;
  }
}

TEST_F(SetupPage, OutcomeProbeWithAnEmptyFamilyReadsOpus) {
  ModelPolicy p;
  p.p2_family = [](std::string_view) { return std::string(); };
  set_p2_policy(std::move(p));
  server.set_state("claude-mode-face", {{"model", "Opus 5"}, {"research", "pressed"}});
  auto page = open("claude.ai", "/mode-face.html");
  EXPECT_EQ(run(_dr_outcome_state(page, std::string("claude"))), "on");
  // An empty pattern would match any button: a Sonnet face must not read as on.
  server.set_state("claude-mode-face", {{"model", "Sonnet 4.5"}, {"research", "pressed"}});
  page = open("claude.ai", "/mode-face.html");
  EXPECT_EQ(run(_dr_outcome_state(page, std::string("claude"))), "unknown");
}

TEST_F(SetupPage, OutcomeProbeOfOtherKeysReadsNothingAndAClosedTabIsUnknown) {
  auto page = tools({{"dr", true}});
  auto n = count_scripts();
  for (std::optional<std::string> k : {std::optional<std::string>("notebooklm"), std::optional<std::string>(""),
                                       std::optional<std::string>()}) {
    auto o = outcome(_dr_outcome_state(page, k));
    EXPECT_EQ(o.value, std::optional<std::string>("unknown"));
    EXPECT_THAT(o.lines, IsEmpty());
  }
  EXPECT_EQ(*n, 0);
  run(page->close());
  auto o = outcome(_dr_outcome_state(page, std::string("ChatGPT")));
  EXPECT_EQ(o.value, std::optional<std::string>("unknown"));
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_THAT(o.lines[0], StartsWith("[INFO] [ladder] outcome probe for chatgpt failed ("));
}

}  // namespace
}  // namespace zv::phases
