// The self-healing plug-in's pure parts and its file places, from its static library: the
// switch rule, the paths, the toggle guard, the intent manifest, the text form of a label, the
// surface fingerprint, the match and the selector strategies.
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/mendrel/heal.hpp"
#include "plugins/mendrel/intents.hpp"
#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/match.hpp"
#include "plugins/mendrel/probe.hpp"
#include "plugins/mendrel/switches.hpp"
#include "plugins/mendrel/text.hpp"
#include "plugins/mendrel/toggle.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::mendrel {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

// Engine's constructor walks this list to unset each name, so a variable the plug-in reads must be
// listed here, or a value from the developer's shell leaks into the tests.
const char* const kVars[] = {"VX_MENDREL_ENABLED",    "VX_MENDREL_ACT",        "VX_MENDREL_CAPTURE",
                             "VX_MENDREL_STATE_DIR",  "VX_MENDREL_SELECTORS",  "VX_MENDREL_INTENTS",
                             "VX_MENDREL_SHADOW_LOG", "VX_MENDREL_CAPTURE_LOG"};

// Every switch and override unset, HOME a fresh folder, and the logger's lines collected.
class Engine : public testkit::HomeTest {
 protected:
  // Unsets the variables first and then installs the sink, whose lambda captures this. The sink
  // stores level and message joined by one blank, which is why the expected lines below read
  // "WARNING ..." or "DEBUG ...".
  Engine() {
    for (const char* v : kVars) cleared_.emplace_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    plugin::LogSink sink = [this](const std::string& level, const std::string& message) {
      std::lock_guard lk(mu_);
      lines_.push_back(level + " " + message);
    };
    set_log_sink(&sink);
  }
  // The sink points into this fixture, so it has to be taken out before mu_ and lines_ are
  // destroyed. The destructor body runs before the members go, which gives that order.
  ~Engine() override { set_log_sink(nullptr); }
  // Returns a copy made under the lock, so the caller can inspect it while another thread still
  // logs.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Table tests call this at the start of each case, so that a case sees only the lines it caused
  // itself.
  void clear_lines() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  // Held by pointer for the whole life of the fixture. Each ScopedEnv undoes its change when it
  // goes, so the variables stay unset until the test is over.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  // Guards lines_, since the sink may be called from a thread other than the test's.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// --- switches and paths ------------------------------------------------------------------------

TEST_F(Engine, TheSwitchRule) {
  // The value is trimmed and lower-cased, and then only the empty text, "0", "false" and "no" mean
  // off. Everything else means on, even "off" and "00": the comparison is with whole words, not
  // with a number or a general idea of falsehood.
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"", false},    {"   ", false}, {"0", false},  {"false", false},
      {" FaLsE ", false},    {"no\n", false}, {"NO", false},  {"1", true},   {"true", true},
      {"yes", true},         {"on", true},    {"off", true},  {"2", true},   {"00", true},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, and an empty optional unsets the variable. No case can
    // therefore inherit the value of the one before it.
    ScopedEnv e("VX_MENDREL_ENABLED", c.value);
    EXPECT_EQ(is_enabled(), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST_F(Engine, SubSwitchesAnswerOnlyWithTheMasterSwitch) {
  // The first two rows set both sub-switches under a master that is unset or "0", and neither may
  // answer yes. The last row has the master on and shows that "no" and "0" follow the same off
  // rule as the master switch.
  struct Case {
    std::optional<std::string> master, act, capture;
    bool act_on, capture_on;
  } cases[] = {
      {std::nullopt, "1", "1", false, false},
      {"0", "1", "1", false, false},
      {"1", "1", std::nullopt, true, false},
      {"1", std::nullopt, "yes", false, true},
      {"1", "no", "0", false, false},
  };
  for (const auto& c : cases) {
    // All three are set in every round, so an empty optional really tests an unset sub-switch and
    // not one left over from the previous row.
    ScopedEnv m("VX_MENDREL_ENABLED", c.master), a("VX_MENDREL_ACT", c.act), k("VX_MENDREL_CAPTURE", c.capture);
    EXPECT_EQ(act_enabled(), c.act_on);
    EXPECT_EQ(capture_enabled(), c.capture_on);
  }
  // A change in the running process counts from the next call on.
  EXPECT_FALSE(is_enabled());
  {
    // The variable goes back to unset at the end of this block. The check after it would fail if
    // is_enabled() remembered its first answer.
    ScopedEnv m("VX_MENDREL_ENABLED", "1");
    EXPECT_TRUE(is_enabled());
  }
  EXPECT_FALSE(is_enabled());
}

TEST_F(Engine, PathsWithAndWithoutOverrides) {
  // The default state folder hangs on HOME, which the fixture has pointed at a fresh folder, so
  // the expected paths are built from home() and not written out.
  const fs::path state = home() / ".zelvane";
  // The two log paths are plain strings because they are compared exactly as written. By default
  // they are relative and do not follow the state folder: moving it to /srv/zv-state moves
  // selectors.json, the lock and the audit log, but both logs stay under logs/.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    fs::path state, selectors;
    std::string shadow, capture;
  } cases[] = {
      {"defaults", {}, state, state / "selectors.json", "logs/mendrel_shadow.jsonl", "logs/mendrel_capture.jsonl"},
      {"empty overrides count as unset",
       {{"VX_MENDREL_STATE_DIR", ""}, {"VX_MENDREL_SELECTORS", ""}, {"VX_MENDREL_SHADOW_LOG", ""}},
       state, state / "selectors.json", "logs/mendrel_shadow.jsonl", "logs/mendrel_capture.jsonl"},
      {"state folder moves all three",
       {{"VX_MENDREL_STATE_DIR", "/srv/zv-state"}},
       "/srv/zv-state", "/srv/zv-state/selectors.json", "logs/mendrel_shadow.jsonl", "logs/mendrel_capture.jsonl"},
      {"overlay alone",
       {{"VX_MENDREL_SELECTORS", "/srv/elsewhere/sel.json"}},
       state, "/srv/elsewhere/sel.json", "logs/mendrel_shadow.jsonl", "logs/mendrel_capture.jsonl"},
      {"no tilde expansion, relative as written",
       {{"VX_MENDREL_STATE_DIR", "~/st"}, {"VX_MENDREL_SHADOW_LOG", "out/s.jsonl"},
        {"VX_MENDREL_CAPTURE_LOG", "~/c.jsonl"}},
       "~/st", "~/st/selectors.json", "out/s.jsonl", "~/c.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps the overrides of this case alive until its checks are done. They are dropped at the
    // end of the round, which puts every variable back to unset for the next row.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.emplace_back(std::make_unique<ScopedEnv>(k, v));
    EXPECT_EQ(_state_dir(), c.state);
    EXPECT_EQ(_selectors_path(), c.selectors);
    // The lock and the audit log follow the state folder alone. In the "overlay alone" case the
    // selectors file lies in /srv/elsewhere while both of these remain in the default folder.
    EXPECT_EQ(_lock_path(), c.state / ".mendrel.lock");
    EXPECT_EQ(_audit_log_path(), c.state / "mendrel-audit.log");
    EXPECT_EQ(_shadow_log_path(), c.shadow);
    EXPECT_EQ(_capture_log_path(), c.capture);
  }
  {
    // A relative override comes back unchanged; it is not resolved against the folder of the
    // program or of the state.
    ScopedEnv i("VX_MENDREL_INTENTS", "rel/intents.json");
    EXPECT_EQ(_intents_path(), fs::path("rel/intents.json"));
  }
  // Without an override the manifest lies beside the file holding this code (here the test
  // program itself).
  EXPECT_EQ(_intents_path(), fs::canonical("/proc/self/exe").parent_path() / "mendrel_intents.json");
  // Nothing was created on the way.
  EXPECT_TRUE(fs::is_empty(home()));
  // The last case used "~/st" as written. Had a path function created its folder, a directory
  // literally named "~" would now lie in the working directory.
  EXPECT_FALSE(fs::exists("~"));
}

TEST_F(Engine, HomeFallsBackToThePasswordDatabase) {
  // Removes the fixture's HOME for this test. The folder found instead depends on the account
  // running the test, so only its presence and the state path built on it are checked.
  ScopedEnv h("HOME", std::nullopt);
  fs::path home = home_dir();
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(_state_dir(), home / ".zelvane");
}

TEST(ToggleGuard, OnlyAConfirmedOffStateLetsAClickThrough) {
  // An empty optional stands for a state that is not known. A target that is on gives "skip"
  // whatever the opposite says. Otherwise only an opposite that is on gives "act". A target that
  // merely reads false is not enough: {false, false} and {false, unknown} are both "ambiguous",
  // since clicking a toggle that is in fact on would turn it off.
  struct Case {
    std::optional<bool> target, opposite;
    const char* want;
  } cases[] = {
      {true, true, "skip"},          {true, false, "skip"},       {true, std::nullopt, "skip"},
      {false, true, "act"},          {std::nullopt, true, "act"}, {false, false, "ambiguous"},
      {std::nullopt, std::nullopt, "ambiguous"}, {false, std::nullopt, "ambiguous"},
      {std::nullopt, false, "ambiguous"},
  };
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  for (const auto& c : cases) EXPECT_STREQ(decide_toggle(c.target, c.opposite), c.want);
}

// --- intents -----------------------------------------------------------------------------------

Record one_contract() {
  // A valid manifest with one member, which the tests below damage one field at a time. It also
  // fixes what validation lets pass: a tier named twice, tiers in an unusual order and an unknown
  // field such as "extra". The member's key has to be the platform, a dot and the intent_id, here
  // "gemini" and "select_model".
  return Record::parse(R"({"gemini.select_model": {"platform": "gemini", "intent_id": "select_model",
    "type": "select", "irreversible": false, "region": "composer", "outcome_predicate": "x:y",
    "signal_hints": {}, "tier_sequence": ["heal", "registry", "heal"], "extra": 7}})");
}

TEST_F(Engine, TheBuiltInTableHoldsTheNineContracts) {
  // The table is taken by const reference, so nothing here can change the built-in contracts that
  // the other tests compare with.
  const Record& t = _INTENTS();
  // Collected in iteration order. ElementsAre then checks the order as well as the names, and it
  // is the order of the table, not the alphabet: gemini stands before claude.
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("chatgpt.enable_deep_research", "gemini.enable_deep_research",
                                           "claude.enable_deep_research", "chatgpt.select_model",
                                           "gemini.select_model", "claude.select_model",
                                           "notebooklm.open_share_dialog", "notebooklm.set_public_access",
                                           "notebooklm.copy_share_link"));
  EXPECT_NO_THROW(_validate_intents(t));
  EXPECT_EQ(t["gemini.enable_deep_research"]["outcome_predicate"], "gemini_dr_state:placeholderResearch||pressed");
  // Comparing the dumped text pins the order of the fields too, which a comparison of two Records
  // built in a test would leave less visible.
  EXPECT_EQ(t["claude.select_model"]["signal_hints"].dump(),
            R"({"accessible_name":"model","role":["button"],"value_matches":"opus"})");
  // These hold for all nine contracts, so a new one that differs in tiers, in reversibility or in
  // giving its role as plain text has to change this loop as well.
  for (const auto& c : t) {
    EXPECT_EQ(c["irreversible"], false);
    EXPECT_EQ(c["tier_sequence"].dump(), R"(["registry","builtin","heal","vision","cua"])");
    EXPECT_TRUE(c["signal_hints"]["role"].is_array());
  }
}

TEST_F(Engine, ManifestCases) {
  // Starts with the bracket that closes the one opened in the expected line further down, so a
  // case's warning holds only the message between the two brackets.
  const std::string tail = ") \u2014 using embedded baseline";
  // Returns the valid manifest with a single field replaced. A null value removes the field
  // instead, so this helper can express a missing field but not one that is present and null.
  auto with = [](const char* key, const Record& value) {
    Record m = one_contract();
    if (value.is_null()) m["gemini.select_model"].erase(key);
    else m["gemini.select_model"][key] = value;
    return m.dump();
  };
  const std::string platforms = "('chatgpt', 'gemini', 'claude', 'notebooklm')";
  const std::string tiers = "('registry', 'builtin', 'heal', 'vision', 'cua')";
  // Each row breaks a rule and expects exactly one message, which also fixes the order of the
  // checks. An empty intent_id would break the key rule too, yet its own message appears, so it is
  // checked first. Platform "claude" is a known name but gives "claude.select_model", which
  // differs from the key. Blanks pass as a predicate because only the empty text is refused, and 0
  // is no substitute for false. In the last row both members are bad and only the first in the
  // file is named.
  struct Case {
    std::string what, text, warning;  // warning: the message inside the parentheses, "" for none
  } cases[] = {
      {"one valid contract, extra field kept", one_contract().dump(), ""},
      {"empty object", "{}", "intents manifest must be a non-empty object"},
      {"an array", "[1]", "intents manifest must be a non-empty object"},
      {"member not an object", R"({"a.b": 3})", "a.b: intent must be an object"},
      {"platform case", with("platform", "Gemini"), "gemini.select_model: platform must be one of " + platforms},
      {"key mismatch", with("platform", "claude"), "gemini.select_model: key must equal '<platform>.<intent_id>'"},
      {"intent_id empty", with("intent_id", ""), "gemini.select_model: intent_id (str) required"},
      {"type", with("type", "click"), "gemini.select_model: type must be one of ('toggle', 'select')"},
      {"predicate empty", with("outcome_predicate", ""), "gemini.select_model: outcome_predicate (non-empty str) required"},
      {"predicate of blanks", with("outcome_predicate", "   "), ""},
      {"hints a list", with("signal_hints", Record::array()), "gemini.select_model: signal_hints (object) required"},
      {"hints missing", with("signal_hints", nullptr), "gemini.select_model: signal_hints (object) required"},
      {"tiers empty", with("tier_sequence", Record::array()),
       "gemini.select_model: tier_sequence must be a non-empty list drawn from " + tiers},
      {"tier case", with("tier_sequence", Record::array({"Heal"})),
       "gemini.select_model: tier_sequence must be a non-empty list drawn from " + tiers},
      {"irreversible a number", with("irreversible", 0), "gemini.select_model: irreversible (bool) required"},
      {"region menu", with("region", "menu"), ""},
      {"region empty spec", with("region", Record::object()), ""},
      {"region unknown", with("region", "sidebar"), "gemini.select_model: region must be a REGIONS key or a spec dict"},
      {"region a number", with("region", 3), "gemini.select_model: region must be a REGIONS key or a spec dict"},
      {"region missing", with("region", nullptr), "gemini.select_model: region must be a REGIONS key or a spec dict"},
      {"first bad member in file order",
       R"({"z.y": 1, "a.b": {"platform": "x"}})", "z.y: intent must be an object"},
  };
  TempDir dir;
  fs::path file = dir.path() / "m.json";
  // Set once for all cases while the file behind it is rewritten, so the test relies on
  // load_intents() reading the file again at each call.
  ScopedEnv env("VX_MENDREL_INTENTS", file.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_lines();
    {
      // The stream is a temporary, so it is flushed and closed at the end of this statement. The
      // load that follows would otherwise risk seeing an empty or partial file.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    }
    Record got = load_intents();
    // An accepted manifest replaces the built-in table as a whole; the two are not merged. The
    // one-contract file therefore gives a Record with one member, its extra field included.
    if (c.warning.empty()) {
      EXPECT_THAT(lines(), ::testing::IsEmpty());
      EXPECT_EQ(got, Record::parse(c.text));
    } else {
      // A single bad member rejects the entire file. The caller gets the complete built-in table,
      // never the members that happened to be valid.
      EXPECT_THAT(lines(), ::testing::ElementsAre("WARNING mendrel intents manifest invalid (" + c.warning + tail));
      EXPECT_EQ(got, _INTENTS());
    }
  }
  EXPECT_EQ(load_intents()["gemini.select_model"]["extra"], nullptr);  // the last file was rejected
}

TEST_F(Engine, UnreadableManifestsFallBackWithOneWarning) {
  TempDir dir;
  // Three failures at different stages: a path that exists but is no regular file, bytes that are
  // not valid text, and text that is not valid JSON. All of them have to end in the same fallback
  // and not in an exception.
  struct Case {
    const char* what;
    fs::path path;
  } cases[] = {{"a folder", dir.path()}, {"not UTF-8", dir.path() / "bad.json"}, {"not JSON", dir.path() / "nj.json"}};
  // The byte 0xff cannot occur in UTF-8. The JSON around it is well formed, so it is the encoding
  // alone that makes this file fail.
  std::ofstream(dir.path() / "bad.json", std::ios::binary) << "{\"a\xff\": 1}";
  std::ofstream(dir.path() / "nj.json", std::ios::binary) << "{not json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_lines();
    ScopedEnv env("VX_MENDREL_INTENTS", c.path.string());
    EXPECT_EQ(load_intents(), _INTENTS());
    // Stops the test on a wrong count, because the next line reads the first element. Only the
    // beginning of the warning is compared; the reason inside the brackets is left open.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], ::testing::StartsWith("WARNING mendrel intents manifest invalid ("));
  }
}

TEST_F(Engine, AMissingManifestIsSilentAndEveryCallGivesItsOwnCopy) {
  TempDir dir;
  // Covers both a missing file in an existing folder and a missing folder. Each counts as having
  // no manifest, which is normal and logs nothing, unlike a file that is there but cannot be used.
  for (fs::path p : {dir.path() / "none.json", dir.path() / "no-folder" / "none.json"}) {
    ScopedEnv env("VX_MENDREL_INTENTS", p.string());
    Record a = load_intents();
    EXPECT_EQ(a, _INTENTS());
    // The edits go into a nested list and then into the top level, since a caller may change its
    // Record at any depth without touching what later calls return.
    a["chatgpt.select_model"]["signal_hints"]["role"].push_back("link");
    a.erase("claude.select_model");
    EXPECT_EQ(load_intents(), _INTENTS());
  }
  fs::path file = dir.path() / "m.json";
  std::ofstream(file) << one_contract().dump();
  ScopedEnv env("VX_MENDREL_INTENTS", file.string());
  Record b = load_intents();
  // The same rule for a table read from a file: the next load has to show 7 again, the value in
  // the file, and not the 8 written here.
  b["gemini.select_model"]["extra"] = 8;
  EXPECT_EQ(load_intents(), one_contract());
  EXPECT_THAT(lines(), ::testing::IsEmpty());
}

// --- text --------------------------------------------------------------------------------------

TEST(Text, NormSplitsOnUnicodeSpaceAndLowerCasesFully) {
  // Runs of white space become one blank and the ends are trimmed, also for the no-break space,
  // the ideographic space and the thin space. Lower-casing works on whole strings, not single
  // characters: U+0130 becomes two code points, i and U+0307, and a capital sigma becomes U+03C2
  // at the end of a word but U+03C3 elsewhere. A sigma standing alone has no letter before it, so
  // it takes the ordinary form.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  Deep \n\t  Research  ", "deep research"},
      {"Deep\u00a0Research\u3000Now\u2009!", "deep research now !"},
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u039f\u0394\u039f\u03a3 \u03a3\u0391", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1"},
      {"\u03a3", "\u03c3"},
      {"\u00c9T\u00c9 \u0100", "\u00e9t\u00e9 \u0101"},
  };
  for (const auto& c : cases) EXPECT_EQ(_norm(c.in), c.want) << c.in;
}

TEST(Text, RoundingIsDecimalWithTiesToEven) {
  EXPECT_EQ(round_places(0.0625, 3), 0.062);
  EXPECT_EQ(round_places(0.1875, 3), 0.188);
  // The result has to be the very double that the literal 0.55 gives. The match tests rely on this
  // when they compare confidences with exact equality.
  EXPECT_EQ(round_places(1.1 / 2.0, 3), 0.55);
  EXPECT_EQ(round_places(0.35, 3), 0.35);
}

// --- fingerprint, match, strategies --------------------------------------------------------------

Record el(const std::string& role, const std::string& name, const std::string& text, Record extra = Record::object()) {
  // A visible button-like element in the shape the probe delivers, with no attributes and a box of
  // 10 by 10.
  Record e = {{"role", role}, {"accessible_name", name}, {"text", text},
              {"attrs", Record::object()}, {"bounds", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}}, {"visible", true}};
  // An extra field replaces the whole value under its key and is not merged into it. Passing
  // bounds with only "w" therefore leaves an element without x, y and h.
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

TEST(Fingerprint, AKnownInputAndWhatItIgnores) {
  // Three visible elements that serve as the reference; the variants below are compared with the
  // fingerprint of this list.
  Record base = Record::array({el("button", "Deep Research", "Deep research"), el("button", "Model", "ChatGPT 5 Pro"),
                               el("a", "Help", "")});
  EXPECT_EQ(ui_fingerprint(Record::array()), "da39a3ee5e6b");
  EXPECT_EQ(ui_fingerprint(nullptr), "da39a3ee5e6b");
  EXPECT_EQ(ui_fingerprint(base), "995fce2a5642");

  // The same three controls in reverse order, with other letter case, spacing, bounds and class.
  // The fingerprint stays equal, so it works on normalised labels and roles, and neither the order
  // on the page nor the styling takes part. A learnt selector can thus survive a restyled page.
  Record restyled = Record::array({el("A", "  HELP ", "", {{"bounds", {{"w", 99}}}, {"attrs", {{"cls", "x y"}}}}),
                                   el("button", "model", "chatgpt  5\npro"), el("button", "DEEP research", "Deep Research")});
  EXPECT_EQ(ui_fingerprint(restyled), "995fce2a5642");
  // Hidden elements are left out before anything is computed, so a menu that exists but is not
  // shown does not change the surface.
  Record with_hidden = base;
  with_hidden.push_back(el("button", "Hidden", "", {{"visible", false}}));
  EXPECT_EQ(ui_fingerprint(with_hidden), "995fce2a5642");

  Record relabelled = base;
  relabelled[0]["accessible_name"] = "Deep dive";
  // Repeats the "Help" link. Duplicates count: two equal controls are a different surface from
  // one.
  Record twice = base;
  twice.push_back(base[2]);
  Record other_role = base;
  other_role[2]["role"] = "button";
  for (const Record& changed : {relabelled, twice, other_role}) EXPECT_NE(ui_fingerprint(changed), "995fce2a5642");
  // The second element has the number 0 for visible, which counts as hidden just like false. With
  // nothing left, the result equals that of an empty list.
  Record all_hidden = Record::array({el("button", "x", "", {{"visible", false}}), el("a", "y", "", {{"visible", 0}})});
  EXPECT_EQ(ui_fingerprint(all_hidden), "da39a3ee5e6b");
}

TEST(Match, ConfidenceAndReasons) {
  // Shared by most rows. The rows that need other tokens bring their own hints.
  const Record hints = {{"accessible_name", "Deep Research"}, {"role", {"button"}}, {"value_contains", "pro"}};
  // The scores add up from parts that can be read off the rows: equal name 0.5, name containing
  // the hint 0.35, equal text 0.3, text containing it 0.2, role 0.2 and one value token 0.3. "Deep
  // research pro mode" on a button thus gives 0.2 + 0.2 + 0.3 = 0.7. Name and text give one part
  // between them, and the two value tokens also count once. A token is a plain substring, so
  // "improve" contains "pro". A score of nothing means no match at all.
  struct Case {
    const char* what;
    Record element;
    Record hints;
    std::optional<double> confidence;
    const char* reason;
  } cases[] = {
      {"name, role, value", el("button", "deep research pro", "x"), {{"accessible_name", "deep research pro"}, {"role", {"button"}}, {"value_contains", "pro"}}, 1.0, "aria==name,role,value_contains"},
      {"equal name and role", el("button", " Deep  Research ", ""), hints, 0.7, "aria==name,role"},
      {"equal name", el("div", "Deep Research", ""), hints, 0.5, "aria==name"},
      {"contained name, role", el("button", "Open deep research mode", ""), hints, 0.55, "aria~name,role"},
      {"contained name", el("span", "Open deep research", ""), hints, 0.35, "aria~name"},
      {"text equal, role", el("button", "", "Deep research"), hints, 0.5, "text==name,role"},
      {"text contained, role, value", el("button", "", "Deep research pro mode"), hints, 0.7, "text~name,role,value_contains"},
      {"role only", el("button", "Send", ""), hints, 0.2, "role"},
      {"value only, as a plain substring", el("a", "", "improve"), hints, 0.3, "value_contains"},
      {"value_matches only when value_contains failed", el("a", "", "opus 4"), {{"value_contains", "pro"}, {"value_matches", "opus"}}, 0.3, "value_matches"},
      {"both tokens hold: counted once", el("a", "", "pro opus"), {{"value_contains", "pro"}, {"value_matches", "opus"}}, 0.3, "value_contains"},
      {"a role given as text is one role", el("menuitem", "", ""), {{"role", "menuitem"}}, 0.2, "role"},
      {"roles lower-cased, element role normalised", el("MenuItem ", "", ""), {{"role", {"MENUITEM"}}}, 0.2, "role"},
      {"placeholder never scores", el("button", "", "", {{"attrs", {{"placeholder", "ask"}}}}), {{"placeholder", "ask"}}, std::nullopt, ""},
      {"no hints", el("button", "Deep Research", ""), Record::object(), std::nullopt, ""},
      {"hidden element", el("button", "Deep Research", "", {{"visible", false}}), hints, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One element per snapshot, so the score is tested without any tie-break.
    auto m = semantic_match(Record::array({c.element}), c.hints);
    // Has to stop the case when the two disagree, since the lines below dereference both
    // optionals.
    ASSERT_EQ(m.has_value(), c.confidence.has_value());
    if (!m) continue;
    EXPECT_EQ((*m)["confidence"].get<double>(), *c.confidence);
    EXPECT_EQ((*m)["reason"], c.reason);
    // The element comes back as it was given, with its spelling and spacing. Normalising is only
    // for the comparison.
    EXPECT_EQ((*m)["element"], c.element);
  }
}

TEST(Match, TieBreaksShortestTextThenSmallestAreaThenFirst) {
  // With a role as the only hint, each button scores 0.2 whatever its label says, so the choice is
  // left to text length, then area, then position.
  const Record hints = {{"role", {"button"}}};
  // Builds buttons that differ in text and box and carry their identity in testid, which earns no
  // score and so cannot influence the winner it names.
  auto sized = [](const char* text, int w, int h, const char* id) {
    return el("button", "", text, {{"bounds", {{"x", 0}, {"y", 0}, {"w", w}, {"h", h}}}, {"attrs", {{"testid", id}}}});
  };
  // In the first row the accented text has three characters but six bytes in UTF-8. It beats
  // "abcd" only because the length is counted in code points; counted in bytes it would lose with
  // 6 against 4. In the second row the areas are 25 and 4, and the smaller box wins.
  struct Case {
    const char* what;
    Record snap;
    const char* winner;
  } cases[] = {
      {"shorter text (code points)", Record::array({sized("abcd", 1, 1, "a"), sized("\u00e9\u00e9\u00e9", 9, 9, "b")}), "b"},
      {"smaller area", Record::array({sized("ab", 5, 5, "a"), sized("cd", 2, 2, "b")}), "b"},
      {"absent bounds count as area 0", Record::array({sized("ab", 5, 5, "a"), el("button", "", "cd", {{"bounds", nullptr}, {"attrs", {{"testid", "b"}}}})}), "b"},
      {"full tie: the first", Record::array({sized("ab", 2, 2, "a"), sized("cd", 2, 2, "b")}), "a"},
      {"higher score beats length", Record::array({sized("x", 1, 1, "a"), el("button", "", "a long deep research text", {{"attrs", {{"testid", "b"}}}})}), "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = semantic_match(c.snap, hints);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["element"]["attrs"]["testid"], c.winner);
  }
  // The score comes before the tie-breaks: the equal text gives 0.3 + 0.2 = 0.5 and wins over the
  // much shorter "x", which has only 0.2 for its role.
  Record snap = Record::array({el("button", "", "deep research"), sized("x", 1, 1, "a")});
  auto m = semantic_match(snap, {{"accessible_name", "deep research"}, {"role", {"button"}}});
  EXPECT_EQ((*m)["reason"], "text==name,role");
}

TEST(Match, MalformedInputRaises) {
  const Record hints = {{"accessible_name", "x"}};
  // Input of the wrong shape raises and is not treated as "no match", so a broken snapshot cannot
  // pass for a page without the control. The cases cover an element that is no object, a hint that
  // is no text and a label that is a list.
  EXPECT_THROW(semantic_match(Record::array({3}), hints), std::exception);
  EXPECT_THROW(semantic_match(Record::array({el("button", "x", "")}), {{"accessible_name", 5}}), std::exception);
  Record bad = el("button", "x", "");
  bad["text"] = Record::array();
  EXPECT_THROW(semantic_match(Record::array({bad}), hints), std::exception);
  // The decision does not catch the error either, so its callers have to be ready for an
  // exception.
  EXPECT_THROW(shadow_heal_decision(Record::array({"x"}), Record::object()), std::exception);
}

TEST(Strategies, MostDurableFirstNeverByClass) {
  // The expected texts fix the order in which strategies are tried: name, text, haspopup,
  // placeholder, testid. A bare role appears only when none of these exists, with "*" for an
  // element without a role. Values are normalised, except for testid, which is trimmed but keeps
  // its case because it is an identifier. Class, state and pressed are never used, since they
  // change with styling or with the very click being made.
  struct Case {
    const char* what;
    Record element;
    const char* want;
  } cases[] = {
      {"name and text", el("button", "Deep Research", "Deep  Research"),
       R"([{"by":"role+name","value":"button|deep research"},{"by":"role+text","value":"button|deep research"}])"},
      {"nothing at all", Record::object(), R"([{"by":"role","value":"*"}])"},
      {"testid alone, trimmed, case kept", el("", "", "", {{"attrs", {{"testid", "  Model Pick "}}}}),
       R"([{"by":"testid","value":"Model Pick"}])"},
      {"all five, pressed and class ignored",
       el("Button", "A", "B", {{"attrs", {{"haspopup", "Menu"}, {"placeholder", " Ask  it "}, {"testid", "t"},
                                          {"pressed", "true"}, {"cls", "big"}, {"state", "on"}}}}),
       R"([{"by":"role+name","value":"button|a"},{"by":"role+text","value":"button|b"},{"by":"role+haspopup","value":"button|menu"},{"by":"role+placeholder","value":"button|ask it"},{"by":"testid","value":"t"}])"},
      {"only class and state", el("div", "", "", {{"attrs", {{"cls", "x"}, {"state", "open"}}}}),
       R"([{"by":"role","value":"div"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(selector_inference(c.element).dump(), c.want) << c.what;
}

TEST(ShadowDecision, RecordsWithAndWithoutAMatch) {
  // A copy, so that the hints can be removed further down without touching the built-in table.
  Record intent = _INTENTS()["claude.enable_deep_research"];
  // Without a match the record has just these two fields; the match fields are absent, not null.
  EXPECT_EQ(shadow_heal_decision(Record::array(), intent).dump(),
            R"({"ui_fingerprint":"da39a3ee5e6b","match_found":false})");
  // The first button has the label only as its text, the second only shares the role. The first
  // wins with 0.3 + 0.2 = 0.5 against 0.2.
  Record snap = Record::array({el("button", "", "Research"), el("button", "Send", "")});
  Record d = shadow_heal_decision(snap, intent);
  // The accessible name is empty, so match_name falls back to the text, in its original case,
  // while the selector holds the normalised "research". The inferred selector is the first entry
  // of the ranking. Comparing dumps also fixes the order of the fields.
  EXPECT_EQ(d.dump(), Record({{"ui_fingerprint", ui_fingerprint(snap)},
                              {"match_found", true},
                              {"match_confidence", 0.5},
                              {"match_reason", "text==name,role"},
                              {"match_role", "button"},
                              {"match_name", "Research"},
                              {"inferred_selector", {{"by", "role+text"}, {"value", "button|research"}}},
                              {"strategy_rank", {{{"by", "role+text"}, {"value", "button|research"}}}}})
                          .dump());
  // An intent without hints is no error here. It can match nothing, so the short record of two
  // fields comes back.
  Record no_hints = intent;
  no_hints.erase("signal_hints");
  EXPECT_EQ(shadow_heal_decision(snap, no_hints)["match_found"], false);
  EXPECT_EQ(shadow_heal_decision(snap, no_hints).size(), 2u);
}

TEST(ProbeParams, RegionsAndConversions) {
  // A text names a built-in region, whose own settings are merged with the defaults for the fields
  // it leaves out.
  EXPECT_EQ(probe_params("composer").dump(),
            R"({"scopeSel":"div[contenteditable=\"true\"], .ProseMirror, [role=\"textbox\"], rich-textarea","scopeClimb":5,"candSel":"button, [role=\"button\"]","cap":40,"includeHidden":false})");
  // An empty spec is valid and shows the defaults themselves: no scope, no climbing, buttons as
  // candidates and at most 40 of them.
  EXPECT_EQ(probe_params(Record::object()).dump(),
            R"({"scopeSel":"","scopeClimb":0,"candSel":"button, [role=\"button\"]","cap":40,"includeHidden":false})");
  // Numbers may come as text with blanks around them, 2.9 is cut to 2, and a non-empty text counts
  // as true. A null scopeSel stays null and does not fall back to the default, and the unknown
  // field "other" is dropped.
  EXPECT_EQ(probe_params({{"cap", " 7 "}, {"scopeClimb", 2.9}, {"includeHidden", "x"}, {"scopeSel", nullptr}, {"other", 1}}).dump(),
            R"({"scopeSel":null,"scopeClimb":2,"candSel":"button, [role=\"button\"]","cap":7,"includeHidden":true})");
  // The cut goes towards zero: -1.5 becomes -1, where rounding down would give -2.
  EXPECT_EQ(probe_params({{"scopeClimb", -1.5}, {"includeHidden", Record::array()}})["scopeClimb"], -1);
  // Only an unknown name is quoted in the message. Null, a number and a list share one message
  // about the kind of value expected.
  struct Bad {
    Record region;
    const char* message;
  } bad[] = {
      {"sidebar", "unknown probe region: 'sidebar'"},
      {nullptr, "region must be a REGIONS key or a spec dict"},
      {3, "region must be a REGIONS key or a spec dict"},
      {Record::array({"composer"}), "region must be a REGIONS key or a spec dict"},
  };
  // Caught by hand because the message is checked too. ADD_FAILURE is reached only when nothing
  // was thrown, which would otherwise go unnoticed.
  for (const auto& b : bad) {
    try {
      probe_params(b.region);
      ADD_FAILURE() << b.region.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // Text has to hold a whole number: "1.5" is refused, although the number 2.9 above was accepted
  // and cut.
  for (const Record& spec : {Record{{"cap", "x"}}, Record{{"scopeClimb", Record::array()}}, Record{{"cap", "1.5"}}})
    EXPECT_THROW(probe_params(spec), std::invalid_argument) << spec.dump();
}

// A call whose page fails every evaluation, cancelled or not.
class FailingCall final : public plugin::MendrelCall, public plugin::MendrelPage {
 public:
  // The cancelled state is fixed for the life of the object, so each test case makes a new call.
  explicit FailingCall(bool cancelled) : cancelled_(cancelled) {}
  // One object plays both roles, so the test can count evaluations on the call it passed in.
  plugin::MendrelPage& page() override { return *this; }
  // Reports before it returns. The test therefore needs no event loop, and its result variables
  // are filled as soon as probe_region() comes back.
  void evaluate(std::string, Record, plugin::DoneWith<Record> done) override {
    ++evaluations;
    done(std::make_exception_ptr(std::runtime_error("Target closed")), Record());
  }
  // Never calls its callback, which is enough for a probe but would leave a heal waiting.
  void click(std::string, plugin::Done) override {}
  bool is_closed() const override { return true; }
  void sleep(double, plugin::Done) override {}
  void post(std::function<void()> fn) override { fn(); }
  void on_cancel(std::function<void()>) override {}
  bool cancelled() const override { return cancelled_; }
  // Lets the test see that a failed evaluation is not tried again.
  int evaluations = 0;

 private:
  bool cancelled_;
};

TEST_F(Engine, APageFailureIsAnEmptySnapshotUnlessTheHostCancelled) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    clear_lines();
    // A new call for each round, so the count of evaluations starts from 0 again.
    auto call = std::make_shared<FailingCall>(cancelled);
    std::exception_ptr err;
    Record snap;
    // Captures locals by reference, which holds only because the fake answers within this call.
    probe_region(call, "form", [&](std::exception_ptr e, Record r) {
      err = e;
      snap = std::move(r);
    });
    EXPECT_EQ(call->evaluations, 1);
    // A Record starts as null, so an empty array here proves that the callback was given one, in
    // the cancelled case as well.
    EXPECT_EQ(snap, Record::array());
    // A cancellation has to reach the caller as an error, or the work would go on after the host
    // has given up; it is expected behaviour, so nothing is logged. A page failure is the reverse:
    // the caller sees an empty snapshot and one DEBUG line tells why.
    if (cancelled) {
      EXPECT_TRUE(err);
      EXPECT_THAT(lines(), ::testing::IsEmpty());
    } else {
      EXPECT_FALSE(err);
      EXPECT_THAT(lines(), ::testing::ElementsAre("DEBUG probe_region('form') failed: Target closed"));
    }
  }
}

// A call whose page answers the probe with `snapshot` and every resolve with a click on one
// match. What the plug-in posts back (from its writer thread) waits until the test drains it.
class QueuedCall final : public plugin::MendrelCall, public plugin::MendrelPage {
 public:
  // Starts uncancelled and gives the same snapshot to every probe.
  explicit QueuedCall(Record snapshot) : snapshot_(std::move(snapshot)) {}
  plugin::MendrelPage& page() override { return *this; }
  // Tells the two uses apart by comparing the script text with the plug-in's own constant. Any
  // other script counts as a probe.
  void evaluate(std::string script, Record, plugin::DoneWith<Record> done) override {
    if (script == _RESOLVE_CLICK_JS)
      done(nullptr, Record{{"matched", true}, {"clicked", true}});
    else
      done(nullptr, snapshot_);
  }
  void click(std::string, plugin::Done) override {}
  bool is_closed() const override { return false; }
  // Ends at once, so pauses in the plug-in cost the test no time.
  void sleep(double, plugin::Done done) override { done(nullptr); }
  // Only stores the function and wakes the waiting test. Holding it back is what opens the window
  // between the finished write and its report, in which the test cancels.
  void post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void on_cancel(std::function<void()> fn) override { cancel_fns_.push_back(std::move(fn)); }
  bool cancelled() const override { return cancelled_; }

  // The condition is checked before waiting, so a post that came earlier is not missed, and it is
  // checked again after a stray wake-up. False means that the limit ran out.
  bool wait_posted(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return !posted_.empty(); });
  }
  // The flag is set before the callbacks run, so one that asks cancelled() already gets true.
  // Neither the flag nor the list is guarded by mu_, so both belong to the test's thread.
  void cancel() {
    cancelled_ = true;
    for (auto& fn : cancel_fns_) fn();
  }
  // Takes the list out under the lock and runs the functions without it. A function that posts
  // again would otherwise lock mu_ a second time and hang; what it posts waits for the next drain.
  void drain() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      fns.swap(posted_);
    }
    for (auto& fn : fns) fn();
  }

 private:
  Record snapshot_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> cancel_fns_;
  bool cancelled_ = false;
};

TEST_F(Engine, ACancelledHealReportsOnceWithTheCancellation) {
  // The click lands and its outcome is being written off the loop when the host cancels.
  auto call = std::make_shared<QueuedCall>(Record::array({el("button", "Share", "Share")}));
  // do_act has to be true, because a dry run makes no click and would not reach the state this
  // test needs. The default state paths lie under the fixture's fresh HOME, so the real home
  // folder is not touched.
  plugin::HealArgs args;
  args.intent = _INTENTS()["notebooklm.open_share_dialog"];
  args.do_act = true;
  int dones = 0;
  std::exception_ptr err;
  // Counts the calls and does not just note that one came, since a second report is exactly the
  // failure being looked for.
  heal_once(call, args, [&](std::exception_ptr e, Record) {
    ++dones;
    err = e;
  });
  // Once something is posted, the work off the loop has handed over its result. As nothing has
  // drained it yet, the heal is still open and must not have reported.
  ASSERT_TRUE(call->wait_posted(std::chrono::seconds(15)));
  EXPECT_EQ(dones, 0);
  // Runs the functions registered through on_cancel, and the heal has to report from within them,
  // with the error and without waiting for the queue.
  call->cancel();
  EXPECT_EQ(dones, 1);
  EXPECT_TRUE(err);
  // The write's post-back finds the heal over: no late success.
  call->drain();
  EXPECT_EQ(dones, 1);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace zv::mendrel
