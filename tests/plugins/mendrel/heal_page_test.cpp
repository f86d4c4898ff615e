// One bounded heal with the built libmendrel.so on the fixture heal pages, through the host's
// page interface: strategies learnt and reused, the toggle guard, dry runs, failed clicks and
// the shadow log the host's hooks write.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "browser/page_script.hpp"
#include "core/plugins.hpp"
#include "phases/mendrel.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own browser page, a freshly loaded plug-in and an empty state folder, so
// nothing learnt in one test can help another.
class MendrelHeal : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    std::string error;
    // The host's code reaches the plug-in through this global, so it has to be set before
    // _mendrel_api() is used. The check after it stops the set-up with the loader's message if
    // that failed.
    core::mendrel = core::_load_plugin("mendrel", fs::path(ZV_REAL_MENDREL_SO).parent_path(), &error);
    ASSERT_TRUE(core::mendrel) << error;
    intents_ = _mendrel_api()->load_intents();
  }
  // Lets go of the plug-in before the base class takes down its own part; the next SetUp loads it
  // again.
  void TearDown() override {
    core::mendrel.reset();
    testkit::BrowserTest::TearDown();
  }
  // The state has to be set on the server before the page opens, so that the page finds it while
  // loading.
  cdp::PagePtr gemini(Record state) {
    server.set_state("gemini-heal", std::move(state));
    return open("gemini.google.com", "/heal.html");
  }
  // A missing entry gives the empty text, not undefined, so the conversion to a string below
  // cannot fail on it.
  std::string body(const cdp::PagePtr& page, const char* key) {
    Record r = run(browser::eval_script(page, std::string("() => document.body.dataset['") + key + "'] || ''"));
    return r.get<std::string>();
  }
  // The intent's target state as the page shows it.
  MendrelCheck dr_on(cdp::PagePtr page) {
    return [this, page]() -> asio::awaitable<bool> {
      Record r = co_await browser::eval_script(page, "() => document.body.dataset.drOn === '1'");
      co_return r.is_boolean() && r.get<bool>();
    };
  }
  Record heal(const cdp::PagePtr& page, const Record& intent, MendrelCheck check, bool confirmed_off, bool do_act) {
    return run(_mendrel_heal(page, intent, std::move(check), confirmed_off, do_act));
  }
  // Before anything has been learnt there is no file, and an empty object stands in for it, so
  // callers can count entries either way.
  Record overlay() {
    auto text = std::ifstream(state_.path() / "selectors.json");
    if (!text) return Record::object();
    return Record::parse(text);
  }

  // Declared before state_env_, whose initialiser reads its path. Members go in reverse order, so
  // the variable is restored before the folder is removed.
  testkit::TempDir state_;
  testkit::ScopedEnv state_env_{"VX_MENDREL_STATE_DIR", state_.path().string()};
  // An inherited override would move selectors.json out of the state folder, where the tests look
  // for it.
  testkit::ScopedEnv sel_env_{"VX_MENDREL_SELECTORS", std::nullopt};
  Record intents_;
};

TEST_F(MendrelHeal, OutcomesOnTheGeminiComposer) {
  const Record dr = intents_["gemini.enable_deep_research"];
  Record irreversible = dr;
  irreversible["irreversible"] = true;
  // "acted" tells that a click landed and "healed" that the target state holds. They are
  // independent: an inert control gives acted without healed, and one already on gives healed
  // without acted, although the caller had called it off. The overlay is written once a click was
  // attempted, even if it failed or two controls matched. It stays absent when the heal stopped
  // earlier, as for a dry run, an unclear state or a check that raises.
  struct Case {
    const char* what;
    Record state;
    Record intent;
    bool confirmed_off, do_act;
    // "throw": the check raises; "remove": the first check takes the control off the page
    const char* check;
    const char* reason;
    bool acted, healed;
    int clicks;
    bool overlay_written;
  } cases[] = {
      {"verified", {}, dr, true, true, "", "verified", true, true, 1, true},
      {"already on", {{"on", true}}, dr, true, true, "", "already_active", false, true, 0, false},
      {"state unclear", {}, dr, false, true, "", "ambiguous_no_act", false, false, 0, false},
      {"dry run", {}, dr, true, false, "", "shadow_no_act", false, false, 0, false},
      {"the control twice", {{"variant", "twice"}}, dr, true, true, "", "ambiguous_match", false, false, 0, true},
      {"gone before the click", {}, dr, true, true, "remove", "click_failed", false, false, 0, true},
      {"a click that changes nothing", {{"inert", true}}, dr, true, true, "", "act_did_not_satisfy_predicate", true, false, 1, true},
      {"a click listener that throws", {{"throws", true}}, dr, true, true, "", "act_did_not_satisfy_predicate", true, false, 1, true},
      {"the check raises", {}, dr, true, true, "throw", "error:check broke", false, false, 0, false},
      {"irreversible", {}, irreversible, true, true, "", "irreversible_no_act", false, false, 0, false},
      {"a 100-character label", {{"longlabel", true}}, dr, true, true, "", "verified", true, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An entry left by the previous case would be found again and change the tier from "heal" to
    // "registry".
    fs::remove_all(state_.path() / "selectors.json");
    auto page = gemini(c.state);
    MendrelCheck check = dr_on(page);
    // Made a std::string so that == compares the text and not two addresses.
    std::string mode = c.check;
    if (mode == "throw") {
      // The co_return is never reached, but it makes the lambda a coroutine. The exception is then
      // raised when the check is awaited, as with a real check, and not when it is called.
      check = []() -> asio::awaitable<bool> {
        throw std::runtime_error("check broke");
        co_return false;
      };
    } else if (mode == "remove") {
      // Shared, so that every copy of the check sees the same flag and the control is removed just
      // once.
      auto first = std::make_shared<bool>(true);
      // inner takes the old check before the new one is assigned, so the lambda does not end up
      // calling itself.
      check = [page, first, inner = check]() -> asio::awaitable<bool> {
        if (*first) {
          *first = false;
          // The first check comes before the click. The element has been matched by then but is
          // gone when it is to be clicked, which gives "click_failed" with no click counted.
          co_await browser::eval_script(page, "() => document.querySelector('[data-dr]').remove()");
        }
        co_return co_await inner();
      };
    }
    Record r = heal(page, c.intent, check, c.confirmed_off, c.do_act);
    EXPECT_EQ(r["intent"], "gemini.enable_deep_research");
    EXPECT_EQ(r["reason"], c.reason) << r.dump();
    EXPECT_EQ(r["acted"], c.acted);
    EXPECT_EQ(r["healed"], c.healed);
    EXPECT_EQ(r["fingerprint"].get<std::string>().size(), 12u);
    EXPECT_EQ(r["tier"], "heal");
    // The strategy is reported in all cases, also when no click was made, so a dry run shows what
    // would have been used.
    EXPECT_EQ(r["strategy"]["by"], "role+name") << r.dump();
    // Counted by the page itself, which confirms what the result claims about the click.
    EXPECT_EQ(body(page, "drClicks"), std::to_string(c.clicks));
    EXPECT_EQ(fs::exists(state_.path() / "selectors.json"), c.overlay_written);
  }
}

TEST_F(MendrelHeal, ALearntStrategyIsReusedWhereTheSurfaceIsTheSame) {
  const Record dr = intents_["gemini.enable_deep_research"];
  // The steps build on each other, as the overlay is kept between them. The second finds what the
  // first learnt, and the restyled page has the same fingerprint and shares that entry. A changed
  // label or a moved control is a new surface, so it is learnt anew and the count goes to 2 and 3.
  struct Step {
    const char* variant;
    const char* tier;
    std::size_t entries;
  } steps[] = {
      {"base", "heal", 1},
      {"base", "registry", 1},
      {"restyled", "registry", 1},
      {"relabelled", "heal", 2},
      {"moved", "heal", 3},
  };
  std::string first_fp;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.variant);
    auto page = gemini({{"variant", s.variant}});
    Record r = heal(page, dr, dr_on(page), true, true);
    EXPECT_EQ(r["reason"], "verified") << r.dump();
    EXPECT_EQ(r["tier"], s.tier);
    EXPECT_EQ(overlay().size(), s.entries);
    EXPECT_EQ(body(page, "drClicks"), "1");
  }
  Record o = overlay();
  Record first = o.begin().value();
  // Three successes come from the first three steps: one that learnt the strategy and two that
  // reused it. The later surfaces have entries of their own and do not add to this one.
  EXPECT_EQ(first["success_count"], 3);
  EXPECT_EQ(first["trusted"], true);
}

TEST_F(MendrelHeal, TheHostsHooksWriteTheirShadowLines) {
  testkit::TempDir logs;
  // All three switches are needed, since acting and capturing count only with the master switch
  // on. The two logs are sent to a folder of this test because their default paths are relative to
  // the working directory.
  testkit::ScopedEnv on("VX_MENDREL_ENABLED", "1"), act("VX_MENDREL_ACT", "1"),
      cap("VX_MENDREL_CAPTURE", "1"),
      shadow("VX_MENDREL_SHADOW_LOG", (logs.path() / "shadow.jsonl").string()),
      capture("VX_MENDREL_CAPTURE_LOG", (logs.path() / "capture.jsonl").string());
  auto page = gemini({});
  // Only observes: it writes its line and leaves the control off, so the heal in the next line
  // still has something to do.
  run(_mendrel_shadow_observe(page, "gemini.enable_deep_research", false));
  EXPECT_TRUE(run(_mendrel_try(page, "gemini.enable_deep_research", dr_on(page), true)));
  std::ifstream in(logs.path() / "shadow.jsonl");
  std::string observed, healed, extra;
  std::getline(in, observed);
  std::getline(in, healed);
  // Exactly two lines are expected, one for each hook and in the order of the calls.
  EXPECT_FALSE(std::getline(in, extra));
  Record o = Record::parse(observed), h = Record::parse(healed);
  EXPECT_EQ(o.begin().key(), "ts");
  EXPECT_EQ(o["resolved_by"], "shadow");
  EXPECT_EQ(o["heal_match_found"], true);
  // The name is equal (0.5) and the role fits (0.2).
  EXPECT_EQ(o["heal_confidence"], 0.7);
  EXPECT_EQ(h["resolved_by"], "heal");
  EXPECT_EQ(h["reason"], "verified");
  EXPECT_EQ(h["tier"], "heal");
  // Both hooks saw the same surface, so their lines can be joined by the fingerprint.
  EXPECT_EQ(h["ui_fingerprint"], o["ui_fingerprint"]);
  std::ifstream cin(logs.path() / "capture.jsonl");
  std::string captured;
  std::getline(cin, captured);
  // Looks at the raw line, because parsing would hide the blank after the colon that this format
  // has.
  EXPECT_THAT(captured, HasSubstr("\"intent\": \"gemini.enable_deep_research\""));
  EXPECT_EQ(Record::parse(captured)["ui_fingerprint"], o["ui_fingerprint"]);
}

}  // namespace
}  // namespace zv::phases
