// The deep-mode check before Send on the composer faces of the three sites in headless
// Chromium: what it reads, when it sets the tab up again (the set-up table holds stand-ins
// that switch the face's mode), and the self-healing plug-in's observations and Gemini's heal
// through a stand-in plug-in.
#include <filesystem>
#include <memory>

#include "browser/page_script.hpp"
#include "cdp/errors.hpp"
#include "core/plugins.hpp"
#include "phases/brief/deep_mode.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/model_policy.hpp"
#include "tests/browser/signin_fixture.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A set-up stand-in: counts its runs and, when `script` is set, changes the face with it.
asio::awaitable<bool> fake_setup(cdp::PagePtr page, std::string script, std::shared_ptr<int> runs) {
  // The arguments are taken by value so that the coroutine frame owns them after the calling
  // lambda has returned. The run is counted before the script starts, and the result is true even
  // when the face stays as it was, so the code under test has to read the page again to learn
  // whether the set-up helped.
  ++*runs;
  if (!script.empty()) co_await page->evaluate(script);
  co_return true;
}

class DeepMode : public browser::test::SessionPageTest {
 protected:
  void SetUp() override {
    browser::test::SessionPageTest::SetUp();
    clear_setup_entries();
  }
  void TearDown() override {
    // The plug-in is dropped first, while the directory its library was copied to still exists;
    // that directory is a member and goes with the fixture object.
    core::mendrel.reset();
    clear_setup_entries();
    reset_p2_policy();
    browser::set_script_observer({});
    browser::test::SessionPageTest::TearDown();
  }
  void load_mendrel(const Record& script) {
    core::mendrel.reset();
    auto so = plugin_dir_.path() / "libmendrel.so";
    // A plain copy_file reports an error when the target exists, and a test may load the plug-in
    // more than once from the same directory.
    if (!std::filesystem::exists(so)) std::filesystem::copy_file(ZV_FAKE_MENDREL_SO, so);
    std::string error;
    core::mendrel = core::_load_plugin("mendrel", plugin_dir_.path(), &error);
    ASSERT_TRUE(core::mendrel) << error;
    // The symbol comes back without a type, so this cast has to match the signature the library
    // exports.
    auto set = reinterpret_cast<void (*)(const char*)>(core::mendrel->symbol("zv_fake_mendrel_script"));
    ASSERT_TRUE(set);
    set(script.dump().c_str());
  }
  // Parses the plug-in's whole call log and keeps the entries for `fn` in the order they were
  // made. A plug-in must be loaded, since the pointer is used without a check.
  Record calls_of(const std::string& fn) {
    auto get = reinterpret_cast<const char* (*)()>(core::mendrel->symbol("zv_fake_mendrel_calls_json"));
    Record out = Record::array();
    for (auto& c : Record::parse(get()))
      if (c["fn"] == fn) out.push_back(c);
    return out;
  }
  // The set-up stand-in of `key`, changing the face with `script` ("" leaves it as it is).
  std::shared_ptr<int> fake(const std::string& key, const std::string& script) {
    // The counter is shared between the registered entry and the test, so the test can read it
    // after the check and the entry can outlive this call.
    auto runs = std::make_shared<int>(0);
    register_setup_entry(key, [script, runs](cdp::PagePtr page) { return fake_setup(page, script, runs); });
    return runs;
  }

  struct Case {
    const char* name;
    Record face;
    bool reactivate;
    std::string repair;  // what the set-up stand-in does to the face
    Record want;
    int setups;
    std::vector<std::string> lines;
  };
  void check(const std::string& platform, const std::string& state_key, const std::string& path,
             const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The state is set before the tab opens, so the page loads with this case's face.
      server.set_state(state_key, c.face);
      auto page = open(platform == "gemini" ? "gemini.google.com" : platform == "claude" ? "claude.ai" : "chatgpt.com",
                       path);
      // Registering anew for each case gives it a counter that starts at zero and its own repair
      // script.
      auto runs = fake(platform, c.repair);
      auto o = outcome(ensure_deep_mode_active(page, platform, "Agent", c.reactivate));
      // The next line dereferences the value, so a case without one ends the table here.
      ASSERT_TRUE(o.value);
      EXPECT_EQ(o.value->dump(), c.want.dump());
      EXPECT_EQ(*runs, c.setups);
      EXPECT_EQ(o.lines, c.lines);
    }
  }

  testkit::TempDir plugin_dir_;
};

const std::string kFamily = "opus";

TEST_F(DeepMode, ChatgptReadsThePillAndThePlaceholder) {
  // The repair changes the placeholder and adds no pill. A case can therefore log
  // pillVisible=False and still read active=True after the set-up.
  const std::string on = "document.getElementById('prompt-textarea').setAttribute('placeholder', 'Get a detailed research report')";
  // The expected record for either reading; the argument sets its active flag.
  auto off = [](bool active) { return Record{{"platform", "chatgpt"}, {"active", active}}; };
  // After 64 filler characters and a blank, "research" starts at index 65, so a check that looked
  // at the first 60 characters would miss it.
  const std::string long_ph = std::string(64, 'x') + " research";
  // The pill has to say "Deep research" and nothing more, apart from blanks: "  Deep \n   research
  // " counts, while "Deep research report" does not and costs one set-up run. The placeholder is
  // enough by itself. The pre-send line comes last in the log and carries the reading taken after
  // any set-up.
  check("chatgpt", "chatgpt-dr-face", "/dr-face.html",
        {{"the pill", {{"pill", "Deep research"}}, true, on, off(true), 0,
          {"[DEBUG] [Agent] ChatGPT DR pre-send check: active=True reactivate=True"}},
         {"the pill's words with extra blanks and a line break", {{"pill", "  Deep \n   research "}}, true, on,
          off(true), 0, {"[DEBUG] [Agent] ChatGPT DR pre-send check: active=True reactivate=True"}},
         {"the placeholder alone", {{"placeholder", "Get a detailed research report"}, {"data", true}}, true, on,
          off(true), 0, {"[DEBUG] [Agent] ChatGPT DR pre-send check: active=True reactivate=True"}},
         {"research past the 60th character of the placeholder", {{"placeholder", long_ph}}, true, on, off(true), 0,
          {"[DEBUG] [Agent] ChatGPT DR pre-send check: active=True reactivate=True"}},
         {"a pill with more words is no pill: set up again", {{"pill", "Deep research report"}}, true, on, off(true),
          1,
          {"[WARN] [Agent] ChatGPT Deep Research OFF before send (pillVisible=False) — re-activating",
           "[INFO] [Agent] ChatGPT DR post-re-activate: active=True",
           "[DEBUG] [Agent] ChatGPT DR pre-send check: active=True reactivate=True"}},
         {"neither, and the set-up leaves it off", Record::object(), true, "", off(false), 1,
          {"[WARN] [Agent] ChatGPT Deep Research OFF before send (pillVisible=False) — re-activating",
           "[INFO] [Agent] ChatGPT DR post-re-activate: active=False",
           "[DEBUG] [Agent] ChatGPT DR pre-send check: active=False reactivate=True"}},
         {"measure only", Record::object(), false, on, off(false), 0,
          {"[DEBUG] [Agent] ChatGPT DR pre-send check: active=False reactivate=False"}}});
}

TEST_F(DeepMode, GeminiReadsThePlaceholderAndThePressedPill) {
  // The placeholder is a data attribute on the inner div here, so the repair has to write it there
  // for the next reading to find it.
  const std::string on =
      "document.querySelector('rich-textarea div').setAttribute('data-placeholder', 'What do you want to research?')";
  auto res = [](bool active) { return Record{{"platform", "gemini"}, {"active", active}}; };
  // Either sign is enough. A pressed pill reads active while the placeholder is still 'ask
  // gemini', but a pill that is merely present does not. The placeholder is logged in lower case,
  // and after a successful set-up the last line shows the new one.
  check("gemini", "gemini-dr-face", "/dr-face.html",
        {{"the research placeholder", {{"placeholder", "What do you want to research?"}}, true, on, res(true), 0,
          {"[DEBUG] [Agent] Gemini DR pre-send check: active=True reactivate=True "
           "placeholder='what do you want to research?'"}},
         {"a pressed pill", {{"pill", true}, {"pressed", true}}, true, on, res(true), 0,
          {"[DEBUG] [Agent] Gemini DR pre-send check: active=True reactivate=True placeholder='ask gemini'"}},
         {"chat mode, set up again", {{"pill", true}}, true, on, res(true), 1,
          {"[WARN] [Agent] Gemini Deep Research not active before send (placeholder='ask gemini') — re-activating",
           "[INFO] [Agent] Gemini DR post-re-activate: active=True placeholder='what do you want to research?'",
           "[DEBUG] [Agent] Gemini DR pre-send check: active=True reactivate=True "
           "placeholder='what do you want to research?'"}},
         {"still off, no plug-in", Record::object(), true, "", res(false), 1,
          {"[WARN] [Agent] Gemini Deep Research not active before send (placeholder='ask gemini') — re-activating",
           "[INFO] [Agent] Gemini DR post-re-activate: active=False placeholder='ask gemini'",
           "[DEBUG] [Agent] Gemini DR pre-send check: active=False reactivate=True placeholder='ask gemini'"}},
         {"measure only", Record::object(), false, on, res(false), 0,
          {"[DEBUG] [Agent] Gemini DR pre-send check: active=False reactivate=False placeholder='ask gemini'"}}});
}

TEST_F(DeepMode, ClaudeNeedsTheFamilyOnTheTriggerAndResearchOn) {
  // Adds a button naming the family to the composer and leaves Research alone. The set-up can thus
  // repair one half of the mode while the other keeps its state.
  const std::string add_model = "document.getElementById('composer').append(el('button', {}, 'Claude Opus 4.5'))";
  // Both halves are needed: the family without Research, or Research without the family, gives
  // active=false.
  auto res = [](bool ext, bool research) {
    return Record{{"platform", "claude"}, {"active", ext && research}, {"hasExtended", ext}, {"researchOn", research}};
  };
  // In this table the dump is expected just where the set-up has run and Research still reads off.
  // It lists the pill's text, label, state attributes and class.
  const std::string dump_off =
      "[INFO] [Agent] Research still off — research-pill dump (fix the detector from it): "
      "[{\"t\": \"Research\", \"al\": \"Research\", \"pressed\": \"\", \"state\": \"\", \"cls\": \"inactive\"}]";
  // The family is matched without regard to case, so "OPUS" counts, but the same word in an open
  // menu or on an upsell does not. Research counts as on through several markings, even on a pill
  // that is not rendered. In the upsell case the set-up restores the family alone: extended turns
  // true, research stays false, and the dump comes before the final line.
  check("claude", "claude-mode-face", "/mode-face.html",
        {{"on, pressed", {{"model", "Opus 4.5 · Max"}, {"research", "pressed"}}, true, "", res(true, true), 0,
          {"[DEBUG] [Agent] Claude DR pre-send check: active=True reactivate=True extended=True research=True"}},
         {"on by data-state", {{"model", "Claude Opus"}, {"research", "state"}}, true, "", res(true, true), 0,
          {"[DEBUG] [Agent] Claude DR pre-send check: active=True reactivate=True extended=True research=True"}},
         {"pressed but not rendered still counts", {{"model", "OPUS"}, {"research", "hidden"}}, true, "", res(true, true), 0,
          {"[DEBUG] [Agent] Claude DR pre-send check: active=True reactivate=True extended=True research=True"}},
         {"the family only in an open menu, set up again", {{"menu", {"Opus 4.5"}}, {"model", "Sonnet 4.5"},
                                                           {"research", "selected"}},
          true, add_model, res(true, true), 1,
          {"[WARN] [Agent] Claude mode regressed before send (extended=False, research=True) — re-activating",
           "[INFO] [Agent] Claude mode post-re-activate: extended=True, research=True",
           "[DEBUG] [Agent] Claude DR pre-send check: active=True reactivate=True extended=True research=True"}},
         {"the family only on an upsell, Research still off: the dump",
          {{"upsell", "Upgrade to Opus"}, {"research", "off"}}, true, add_model, res(true, false), 1,
          {"[WARN] [Agent] Claude mode regressed before send (extended=False, research=False) — re-activating",
           "[INFO] [Agent] Claude mode post-re-activate: extended=True, research=False", dump_off,
           "[DEBUG] [Agent] Claude DR pre-send check: active=False reactivate=True extended=True research=False"}},
         {"measure only", {{"research", "active"}}, false, add_model, res(false, true), 0,
          {"[DEBUG] [Agent] Claude DR pre-send check: active=False reactivate=False extended=False research=True"}}});
}

TEST_F(DeepMode, ClaudeFamilyComesFromThePolicy) {
  ModelPolicy p;
  // The family is asked of the policy at check time. With "sonnet" returned, the "Sonnet 4.5"
  // trigger that failed in the table above now passes.
  p.p2_family = [](std::string_view) { return std::string("sonnet"); };
  set_p2_policy(p);
  server.set_state("claude-mode-face", Record{{"model", "Sonnet 4.5"}, {"research", "pressed"}});
  auto page = open("claude.ai", "/mode-face.html");
  // With re-activation off, the active reading can come only from the page as served. The
  // capitalised name also shows that the platform is matched and returned in lower case.
  auto o = outcome(ensure_deep_mode_active(page, "Claude", "Agent", false));
  ASSERT_TRUE(o.value);
  EXPECT_EQ((*o.value)["platform"], "claude");
  EXPECT_EQ((*o.value)["active"], true);
}

// Both cases start in chat mode and differ in the plug-in's act switch. With it on, one heal is
// tried and its verified result makes the check active; with it off, no heal is called and the
// reading stays false.
TEST_F(DeepMode, GeminiHealsOnlyWithTheActSwitchOn) {
  struct Case {
    const char* name;
    Record script;
    bool active;
    size_t heals;
    std::vector<std::string> tail;
  } cases[] = {
      {"act switch on, the heal verifies",
       {{"act", true}, {"heal", {{"tier", "heal"}, {"acted", true}, {"healed", true}, {"reason", "verified"}}}}, true, 1,
       {"[INFO] [mendrel] heal gemini.enable_deep_research: tier=heal acted=True healed=True reason=verified",
        "[INFO] [Agent] Gemini DR recovered by mendrel",
        // The placeholder read before the heal.
        "[DEBUG] [Agent] Gemini DR pre-send check: active=True reactivate=True placeholder='ask gemini'"}},
      {"act switch off", {{"act", false}}, false, 0,
       {"[DEBUG] [Agent] Gemini DR pre-send check: active=False reactivate=True placeholder='ask gemini'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load_mendrel(c.script);
    server.set_state("gemini-dr-face", Record::object());
    auto page = open("gemini.google.com", "/dr-face.html");
    // This set-up changes nothing, so the tab is still off after re-activation and the check gets
    // as far as the heal.
    fake("gemini", "");
    auto o = outcome(ensure_deep_mode_active(page, "gemini", "Agent"));
    ASSERT_TRUE(o.value);
    // In the first case the page itself never changes. The true value comes from the heal's
    // reported result, which is why the log still shows the old placeholder.
    EXPECT_EQ((*o.value)["active"], c.active);
    auto heals = calls_of("heal_once");
    // A fatal check, because the first entry is indexed just below.
    ASSERT_EQ(heals.size(), c.heals);
    if (c.heals) {
      EXPECT_EQ(heals[0]["confirmed_off"], true);  // the composer read chat mode
    }
    // The observation carries the final value.
    auto snaps = calls_of("capture_snapshot");
    // One snapshot for each check, taken after any heal: in the first case it passes although the
    // page had read off.
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0]["outcome_pass"], c.active);
    // The subtraction below needs at least this many lines. Only the tail is compared, which
    // leaves out the lines of the set-up attempt before it.
    ASSERT_GE(o.lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(o.lines.end() - static_cast<long>(c.tail.size()), o.lines.end()), c.tail);
  }
}

TEST_F(DeepMode, ObservationsRunWhileMeasuringOnly) {
  // The script declares two intents for the same composer, one for Research and one for the model.
  load_mendrel({{"intents",
                 {{"claude.enable_deep_research", {{"platform", "claude"}, {"region", "composer"}}},
                  {"claude.select_model", {{"platform", "claude"}, {"region", "composer"}}}}}});
  // The family is right and Research is off, so the two observations must differ. If both carried
  // the combined active value, the model's one would be false as well.
  server.set_state("claude-mode-face", Record{{"model", "Opus"}, {"research", "off"}});
  auto page = open("claude.ai", "/mode-face.html");
  auto runs = fake("claude", "");
  auto o = outcome(ensure_deep_mode_active(page, "claude", "Agent", false));
  // Measuring only means no set-up and no heal, but the observations are still made.
  EXPECT_EQ(*runs, 0);
  auto snaps = calls_of("capture_snapshot");
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["intent"], "claude.enable_deep_research");
  EXPECT_EQ(snaps[0]["outcome_pass"], false);
  EXPECT_EQ(snaps[1]["intent"], "claude.select_model");
  EXPECT_EQ(snaps[1]["outcome_pass"], true);
  EXPECT_THAT(calls_of("heal_once"), IsEmpty());
}

TEST_F(DeepMode, OtherPlatformsAndFailuresReadActive) {
  auto page = open("claude.ai", "/mode-face.html");
  auto scripts = std::make_shared<int>(0);
  // The observer counts the scripts sent to a page. It holds its own share of the counter, since
  // it stays installed until it is replaced further down.
  browser::set_script_observer([scripts](const cdp::FramePtr&, const std::string&) { ++*scripts; });
  auto o = outcome(ensure_deep_mode_active(page, "NotebookLM", "Agent"));
  ASSERT_TRUE(o.value);
  // A platform outside the three is reported active under its lower-cased name, without a script
  // or a log line.
  EXPECT_EQ(o.value->dump(), Record({{"platform", "notebooklm"}, {"active", true}}).dump());
  EXPECT_THAT(o.lines, IsEmpty());
  EXPECT_EQ(*scripts, 0);

  // Throwing from the observer makes a page read fail at its first script, whichever platform is
  // checked.
  browser::set_script_observer([](const cdp::FramePtr&, const std::string&) {
    throw cdp::EvaluationError("TypeError: boom");
  });
  for (const char* platform : {"chatgpt", "Gemini", "claude"}) {
    SCOPED_TRACE(platform);
    auto r = outcome(ensure_deep_mode_active(page, platform, "Agent"));
    ASSERT_TRUE(r.value);
    // A failed read counts as active, so no re-activation follows; the one warning is the sole log
    // line.
    EXPECT_EQ((*r.value)["active"], true);
    EXPECT_EQ((*r.value)["platform"], core::to_lower_ascii(platform));
    EXPECT_THAT(r.lines, ElementsAre("[WARN] [Agent] ensure_deep_mode_active error: TypeError: boom"));
  }
}

}  // namespace
}  // namespace zv::phases
