// The built self-healing plug-in as the host loads it, on the fixture sites in headless
// Chromium: the region probe through the host's page interface, and the shadow decision of each
// built-in contract on its host's page and its variants.
#include <gmock/gmock.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/page_script.hpp"
#include "core/plugins.hpp"
#include "phases/mendrel.hpp"
#include "plugins/mendrel/text.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::phases {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each test gets a freshly loaded plug-in in the global core::mendrel. The tests hand no plug-in
// to _mendrel_probe or _mendrel_api, so SetUp has to fill that global before either is called.
class MendrelPage : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    std::string error;
    core::mendrel = core::_load_plugin("mendrel", std::filesystem::path(ZV_REAL_MENDREL_SO).parent_path(), &error);
    ASSERT_TRUE(core::mendrel) << error;
    auto set = reinterpret_cast<plugin::SetLogSinkFn>(core::mendrel->symbol(ZV_MENDREL_LOG_SINK_SYMBOL));
    ASSERT_TRUE(set);
    // The sink captures this, so it must be taken out again before the fixture is destroyed;
    // TearDown does that. Each line is kept as the level, a space and the message, which is why
    // the tests match on "DEBUG ...".
    plugin::LogSink sink = [this](const std::string& level, const std::string& message) {
      std::lock_guard lk(mu_);
      lines_.push_back(level + " " + message);
    };
    set(&sink);
  }
  // The order matters: the sink's setter is a symbol of the library, so it is called while the
  // plug-in is still loaded. The null check covers a SetUp that failed to load it, since gtest
  // runs TearDown after a fatal failure there too.
  void TearDown() override {
    if (core::mendrel) {
      if (auto set = reinterpret_cast<plugin::SetLogSinkFn>(core::mendrel->symbol(ZV_MENDREL_LOG_SINK_SYMBOL)))
        set(nullptr);
    }
    // Cleared here and not in the test that sets it, so an ASSERT that ends that test early leaves
    // no observer for the next one.
    browser::set_script_observer({});
    core::mendrel.reset();
    testkit::BrowserTest::TearDown();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The state is stored before the page is opened, so the page's first load already shows the
  // variant. The key "chatgpt" is stored as "chatgpt-heal".
  cdp::PagePtr heal_page(const std::string& host, const std::string& key, Record state) {
    server.set_state(key + "-heal", std::move(state));
    return open(host, "/heal.html");
  }
  // The region is either a string naming a region or an object spelling out the selectors and
  // limits.
  Record probe(const cdp::PagePtr& page, Record region) { return run(_mendrel_probe(page, std::move(region))); }
  // Keeps the snapshot's order, so the matchers below check document order as well as membership.
  static std::vector<std::string> names(const Record& snap) {
    std::vector<std::string> out;
    for (const auto& e : snap) out.push_back(e["accessible_name"].get<std::string>());
    return out;
  }

  // Guards lines_, which the sink appends to and lines() copies out.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(MendrelPage, TheComposerScopeIsTheFifthAncestorOfTheFirstEditorInDocumentOrder) {
  auto page = heal_page("chatgpt.com", "chatgpt", {{"variant", "base"}});
  EXPECT_THAT(names(probe(page, "composer")), ElementsAre("Model", "Attach", "Send prompt"));
  // The same anchor with other climbs pins the number five: a sixth step takes in the button
  // outside the composer, and at four steps the scope holds no candidate at all.
  Record spec = {{"scopeSel", "[contenteditable=\"true\"]"}, {"scopeClimb", 6}};
  EXPECT_THAT(names(probe(page, spec)), ElementsAre("Outside composer", "Model", "Attach", "Send prompt"));
  spec["scopeClimb"] = 4;
  EXPECT_THAT(names(probe(page, spec)), IsEmpty());
  spec = {{"scopeSel", "#nothing-here"}, {"candSel", "[data-testid]"}};  // no anchor: the whole body
  EXPECT_THAT(names(probe(page, spec)), ElementsAre("New chat", "Model", "Send prompt"));

  // A later selector of the list that matches earlier in the document is the anchor.
  page = heal_page("chatgpt.com", "chatgpt", {{"decoy", true}});
  // The decoy's scope holds one control, so none of the composer's own buttons may appear here.
  EXPECT_THAT(names(probe(page, "composer")), ElementsAre("Decoy"));
  // A failed probe also gives an empty list, but it logs a debug line. No lines means the empty
  // result for a climb of 4 was a real one.
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(MendrelPage, CapsHiddenElementsAndTheRecordsFields) {
  auto page = heal_page("notebooklm.google.com", "notebooklm", {{"variant", "hidden"}});
  const std::vector<std::string> visible = {"Share", "Settings", "Outside composer", "Submit", "Copy link", "Done"};
  // A cap of 0 gives the same list as no cap, -5 acts as 1, and the text "2" is read as the number
  // 2. In the same way 1 works as true for includeHidden.
  struct Case {
    Record spec;
    std::vector<std::string> want;
  } cases[] = {
      {Record::object(), visible},
      {{{"cap", 0}}, visible},
      {{{"cap", 1}}, {"Share"}},
      {{{"cap", -5}}, {"Share"}},
      {{{"cap", "2"}}, {"Share", "Settings"}},
      {{{"includeHidden", true}},
       {"Share", "Hidden document", "Settings", "Outside composer", "Submit", "Hidden composer", "Hidden dialog", "Copy link", "Done"}},
      // hidden ones count toward the cap
      {{{"includeHidden", 1}, {"cap", 2}}, {"Share", "Hidden document"}},
  };
  for (const auto& c : cases) EXPECT_THAT(names(probe(page, c.spec)), ElementsAreArray(c.want)) << c.spec.dump();

  // With a cap of 2 the records are "Share" and "Hidden document", so index 1 is the hidden one.
  Record hidden = probe(page, {{"includeHidden", true}, {"cap", 2}})[1];
  EXPECT_EQ(hidden["visible"], false);
  Record dialog = probe(page, "dialog");
  ASSERT_EQ(dialog.size(), 5u);
  // the role attribute, else the tag; a text member for every reading
  EXPECT_EQ(dialog[0]["role"], "combobox");
  EXPECT_EQ(dialog[0]["text"], "Restricted");
  EXPECT_EQ(dialog[3]["role"], "button");
  // Compared as text, which fixes the order of the members too. An attribute the element lacks is
  // an empty string, not null or a missing member.
  EXPECT_EQ(dialog[3]["attrs"].dump(),
            R"({"testid":"","haspopup":"","pressed":"","checked":"","selected":"","state":"","placeholder":"","cls":""})");
  const Record& b = dialog[3]["bounds"];
  EXPECT_TRUE(b["x"].is_number_integer() && b["w"].is_number_integer() && b["w"].get<int>() > 0) << b.dump();
  EXPECT_EQ(dialog[3]["visible"], true);
}

TEST_F(MendrelPage, LabelsAreNormalisedAndCut) {
  auto page = heal_page("chatgpt.com", "chatgpt", {{"variant", "longlabel"}});
  Record snap = probe(page, {{"candSel", "[data-testid=\"long\"]"}});
  ASSERT_EQ(snap.size(), 1u);
  // "Deep Research " has 14 characters and 66 more make 80, the length at which a label is cut.
  EXPECT_EQ(snap[0]["accessible_name"], "Deep Research " + std::string(66, 'z'));

  page = heal_page("chatgpt.com", "chatgpt", {{"variant", "restyled"}});
  snap = probe(page, "form");
  ASSERT_EQ(snap.size(), 2u);
  // The snapshot keeps the page's upper case; folding is left to _norm at comparison time.
  EXPECT_EQ(snap[1]["accessible_name"], "DEEP RESEARCH");
  EXPECT_EQ(snap[1]["attrs"]["cls"], "rs-pill v2");

  // The plug-in's comparison form of a non-ASCII label is the page's own lower case of it.
  page = heal_page("chatgpt.com", "chatgpt", {{"variant", "nonascii"}});
  snap = probe(page, {{"candSel", "[data-testid=\"nonascii\"]"}});
  ASSERT_EQ(snap.size(), 1u);
  // The page does its own whitespace folding, trimming and lower-casing, giving the aria-label
  // first and the text content second. These are the references for accessible_name and text.
  Record page_lower = run(browser::eval_script(page, R"(() => {
    const e = document.querySelector('[data-testid="nonascii"]');
    const n = (s) => s.replace(/\s+/g, ' ').trim().toLowerCase();
    return [n(e.getAttribute('aria-label')), n(e.textContent)];
  })"));
  EXPECT_EQ(mendrel::_norm(snap[0]["accessible_name"].get<std::string>()), page_lower[0].get<std::string>());
  EXPECT_EQ(mendrel::_norm(snap[0]["text"].get<std::string>()), page_lower[1].get<std::string>());
}

TEST_F(MendrelPage, RegionErrorsAndPageFailures) {
  auto page = heal_page("claude.ai", "claude", {});
  // Shared with the observer, which stays set until TearDown and so outlives this function's
  // locals.
  auto scripts = std::make_shared<int>(0);
  browser::set_script_observer([scripts](const cdp::FramePtr&, const std::string&) { ++*scripts; });
  struct Bad {
    Record region;
    const char* message;
  } bad[] = {{"sidebar", "unknown probe region: 'sidebar'"},
             {nullptr, "region must be a REGIONS key or a spec dict"},
             {7, "region must be a REGIONS key or a spec dict"}};
  for (const auto& c : bad) {
    try {
      probe(page, c.region);
      // Reached only when probe did not throw.
      ADD_FAILURE() << c.region.dump();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A bad region is refused before any script goes to the page.
  EXPECT_EQ(*scripts, 0);

  // A selector the page rejects: an empty snapshot and one debug line.
  EXPECT_EQ(probe(page, {{"candSel", "button[["}}), Record::array());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], ::testing::StartsWith("DEBUG probe_region({'candSel': 'button[['}) failed: "));
  // Here one script did run: the page itself rejects the selector, unlike the region errors above.
  EXPECT_EQ(*scripts, 1);

  // A closed page fails the same way.
  run(page->close());
  EXPECT_EQ(probe(page, "composer"), Record::array());
  // The log was not cleared, so this is the earlier line plus one new one.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_THAT(lines()[1], ::testing::StartsWith("DEBUG probe_region('composer') failed: "));
}

TEST_F(MendrelPage, EachBuiltInContractOnItsPage) {
  struct Case {
    const char* intent;
    const char* host;
    const char* key;
    const char* name;
    // In this table a match on name and role alone scores 0.7, and one that also meets a check on
    // the value scores 1.0.
    double confidence;
    const char* reason;
  } cases[] = {
      {"chatgpt.enable_deep_research", "chatgpt.com", "chatgpt", "Deep research", 0.7, "aria==name,role"},
      {"gemini.enable_deep_research", "gemini.google.com", "gemini", "Deep Research", 0.7, "aria==name,role"},
      {"claude.enable_deep_research", "claude.ai", "claude", "Research", 0.7, "aria==name,role"},
      {"chatgpt.select_model", "chatgpt.com", "chatgpt", "Model", 1.0, "aria==name,role,value_contains"},
      {"gemini.select_model", "gemini.google.com", "gemini", "Model", 1.0, "aria==name,role,value_contains"},
      {"claude.select_model", "claude.ai", "claude", "Model", 1.0, "aria==name,role,value_matches"},
      {"notebooklm.open_share_dialog", "notebooklm.google.com", "notebooklm", "Share", 0.7, "aria==name,role"},
      {"notebooklm.set_public_access", "notebooklm.google.com", "notebooklm", "Notebook access", 0.7, "aria==name,role"},
      {"notebooklm.copy_share_link", "notebooklm.google.com", "notebooklm", "Copy link", 0.7, "aria==name,role"},
  };
  const plugin::MendrelApi* api = _mendrel_api();
  ASSERT_TRUE(api && api->load_intents && api->shadow_heal_decision);
  Record intents = api->load_intents();
  ASSERT_EQ(intents.size(), 9u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const Record& intent = intents[c.intent];
    // Every call opens a new page in the given variant and probes the region the contract itself
    // names, so the decision sees what the host would pass in.
    auto decide = [&](const char* variant) {
      auto page = heal_page(c.host, c.key, {{"variant", variant}});
      return api->shadow_heal_decision(probe(page, intent["region"]), intent);
    };
    Record base = decide("base");
    EXPECT_EQ(base["match_found"], true);
    EXPECT_EQ(base["match_name"], c.name);
    EXPECT_EQ(base["match_confidence"].get<double>(), c.confidence);
    EXPECT_EQ(base["match_reason"], c.reason);
    // The inferred selector is also the first choice of the ranking.
    EXPECT_EQ(base["strategy_rank"][0], base["inferred_selector"]);
    // The fingerprint must survive a change of styling or extra hidden elements, and must change
    // when a visible control is renamed or added.
    EXPECT_EQ(decide("restyled")["ui_fingerprint"], base["ui_fingerprint"]);
    EXPECT_EQ(decide("hidden")["ui_fingerprint"], base["ui_fingerprint"]);
    EXPECT_NE(decide("relabelled")["ui_fingerprint"], base["ui_fingerprint"]);
    EXPECT_NE(decide("added")["ui_fingerprint"], base["ui_fingerprint"]);
  }
}

}  // namespace
}  // namespace zv::phases
