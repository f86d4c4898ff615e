/*
 * Checks the model names read from the environment, the per-platform word lists and choices of
 * phases 1 and 2, and the overlay file that remembers probes and known-good versions. Most tests
 * walk a table of cases and name the case in the trace, so a failure points at its row. The model
 * names are globals shared by the whole process and change only when init_models() runs, so a test
 * sets the environment first and loads second. The Overlay tests work on a file below the
 * fixture's home folder: they store through the record functions or write the file directly, then
 * read back through the query functions.
 */
#include "outside/models.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include "core/fileio.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "testkit/testkit.hpp"

namespace zv::outside::models {
namespace {

namespace fs = std::filesystem;
using testkit::HomeTest;
using testkit::ScopedEnv;

// --- identifiers --------------------------------------------------------------------------

TEST(ModelIdentifiers, DefaultsAndEnvironmentOverrides) {
  // Pairs a variable with the address of its global, so the value is read afresh after each
  // reload.
  struct Case {
    const char* var;
    std::string* value;
  };
  const Case cases[] = {
      {"CUA_MODEL", &CUA_MODEL},
      {"VISION_LIGHT_MODEL", &VISION_LIGHT_MODEL},
      {"VISION_HEAVY_MODEL", &VISION_HEAVY_MODEL},
      {"NARRATOR_HAIKU", &NARRATOR_HAIKU},
      {"TITLE_HAIKU", &TITLE_HAIKU},
      {"GEMINI_TEXT", &GEMINI_TEXT},
      {"GEMINI_NARRATE", &GEMINI_NARRATE},
      {"GEMINI_NARRATE_FALLBACK", &GEMINI_NARRATE_FALLBACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    // The default is learned from the run with the variable unset, so the test holds whichever
    // names are built in.
    std::string fallback;
    {
      // Each step has its own block, so one setting of the variable ends before the next begins.
      ScopedEnv unset(c.var, std::nullopt);
      init_models();
      fallback = *c.value;
      EXPECT_FALSE(fallback.empty());
      EXPECT_EQ(fallback.find(' '), std::string::npos);
    }
    {
      ScopedEnv blank(c.var, "   ");
      init_models();
      EXPECT_EQ(*c.value, fallback) << "a blank variable keeps the default";
    }
    {
      // The blanks at both ends are trimmed: " my-model-1 " loads as "my-model-1", while the
      // all-blank value above counts as unset.
      ScopedEnv set(c.var, " my-model-1 ");
      init_models();
      EXPECT_EQ(*c.value, "my-model-1");
      ScopedEnv later(c.var, "changed-after-load");
      EXPECT_EQ(*c.value, "my-model-1") << "read once, at load";
    }
    // Loads once more after the overrides have ended. Without this the global would still hold
    // "my-model-1" for the tests that follow.
    init_models();
  }
}

TEST(ModelIdentifiers, VisionModelsAreClaudeAndGeminiModelsAreGemini) {
  // These variables are cleared so that the built-in names are judged and not whatever the machine
  // running the test has set.
  ScopedEnv a("VISION_LIGHT_MODEL", std::nullopt), b("VISION_HEAVY_MODEL", std::nullopt),
      c("GEMINI_TEXT", std::nullopt), d("GEMINI_NARRATE", std::nullopt),
      e("GEMINI_NARRATE_FALLBACK", std::nullopt);
  init_models();
  // rfind with position 0 can match only at the very start, so a result of 0 means the name begins
  // with the prefix.
  EXPECT_EQ(VISION_LIGHT_MODEL.rfind("claude-", 0), 0u);
  EXPECT_EQ(VISION_HEAVY_MODEL.rfind("claude-", 0), 0u);
  EXPECT_NE(VISION_LIGHT_MODEL, VISION_HEAVY_MODEL);
  EXPECT_EQ(GEMINI_TEXT.rfind("gemini-", 0), 0u);
  EXPECT_EQ(GEMINI_NARRATE.rfind("gemini-", 0), 0u);
  EXPECT_NE(GEMINI_NARRATE, GEMINI_NARRATE_FALLBACK);
}

// --- phase 1 policy -----------------------------------------------------------------------

TEST(P1Words, ChatGptWordSetsArePlainLowerCaseTokens) {
  // A space or hyphen would fail here. has_term splits text at such characters, so each entry has
  // to be one token; the plus sign is allowed because it counts as part of a token, as in "4o+".
  static const core::Regex kToken("^[a-z0-9+]+$");
  for (const char* key : {"tier_words", "upgrade_verbs", "thinking_words", "downgrade_words"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> words = p1_words("chatgpt", key);
    EXPECT_FALSE(words.empty());
    for (const std::string& w : words) EXPECT_TRUE(kToken.full_match(w)) << w;
  }
  // Order matters in a tier list: pick_effort_tier ranks an earlier word above a later one.
  EXPECT_EQ(p1_words("chatgpt", "tier_words").front(), "pro");
  EXPECT_TRUE(p1_words("chatgpt", "no_such_key").empty());
  EXPECT_TRUE(p1_words("gemini", "tier_words").empty());
}

// Case is ignored, and punctuation separates tokens just as spaces do. "Deep-Research (beta)"
// gives deep, research, beta, so the phrase "deep research" matches as two neighbouring tokens in
// that order; "research, deep" has the wrong order and "deep researcher" a longer last token.
TEST(HasTerm, MatchesWholeTokensAndPhrases) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    bool expected;
  };
  const Case cases[] = {
      {"ChatGPT 5 Pro", {"pro"}, true},
      {"PRO", {"pro"}, true},
      {"Product tour", {"pro"}, false},  // a word inside a longer token is no term
      {"Pro-grade", {"pro"}, true},
      {"Upgrade to Pro", {"upgrade"}, true},
      {"GPT-4o+ preview", {"4o+"}, true},
      {"deep research", {"deep research"}, true},
      {"Deep-Research (beta)", {"deep research"}, true},
      {"research, deep", {"deep research"}, false},
      {"deep researcher", {"deep research"}, false},
      {"Thinking", {"instant", "thinking"}, true},
      {"anything", {}, false},
      {"anything", {"", "  "}, false},  // empty words never match
      {"", {"pro"}, false},
      {"Pró", {"pro"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_term(c.text, c.words), c.expected) << c.text;
}

// Both arguments count: claude has the control in phase 2 but not in phase 1, and chatgpt has it
// in neither.
TEST(HasThinkingControl, PerPlatformAndPhase) {
  struct Case {
    const char* platform;
    int phase;
    bool expected;
  };
  const Case cases[] = {
      {"chatgpt", 1, false}, {"gemini", 2, true},      {"claude", 2, true},
      {"chatgpt", 2, false}, {"notebooklm", 3, false}, {"claude", 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_thinking_control(c.platform, c.phase), c.expected) << c.platform << c.phase;
}

// Rows holding an upsell verb are dropped first. The rest are ranked by the place of their tier
// word in the list, then by how early the row names it, then by row order. "Legacy models o1 pro"
// names pro as its fourth token and "Pro" as its first, so row 1 wins although row 0 also matches.
TEST(PickEffortTier, ChoosesTheRowNamingTheBestTier) {
  const std::vector<std::string> pro = {"pro"};
  const std::vector<std::string> verbs = {"upgrade", "get", "try"};
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<std::string> tiers;
    int expected;  // -1: no pick
  };
  const Case cases[] = {
      {"menu of modes",
       {"Auto Decides how long to think", "Instant", "Thinking",
        "Pro  Research-grade intelligence"},
       pro,
       3},
      {"upsell row skipped", {"Upgrade to Pro", "Get Pro", "Pro"}, pro, 2},
      {"only upsells", {"Upgrade to Pro", "Try Pro free"}, pro, -1},
      {"no tier named", {"Instant", "Thinking"}, pro, -1},
      {"no rows", {}, pro, -1},
      {"no tier words", {"Pro"}, {}, -1},
      {"tier named sooner wins", {"Legacy models o1 pro", "Pro"}, pro, 1},
      {"earlier tier word ranks higher", {"Thinking", "Pro"}, {"pro", "thinking"}, 1},
      {"second tier when first is missing", {"Instant", "Thinking"}, {"pro", "thinking"}, 1},
      {"first of equal rows", {"Pro", "Pro"}, pro, 0},
      {"word inside a token is no tier", {"Projects"}, pro, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EffortPick> pick = pick_effort_tier(c.rows, c.tiers, verbs);
    // The case ends here, because the checks below read through the pick and index the rows with
    // the expected number.
    if (c.expected < 0) {
      EXPECT_FALSE(pick.has_value());
      continue;
    }
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick->index, c.expected);
    EXPECT_EQ(pick->label, c.rows[static_cast<size_t>(c.expected)])
        << "the row's text exactly as passed";
  }
}

// --- phase 2 policy -----------------------------------------------------------------------

TEST(P2Policy, ValuesHaveTheShapesTheSetupRoutinesRelyOn) {
  static const core::Regex kWord("^[a-z]+$");
  EXPECT_EQ(p2_family("gemini"), "flash");
  EXPECT_EQ(p2_family("claude"), "opus");
  for (const char* p : {"gemini", "claude"}) EXPECT_TRUE(kWord.full_match(p2_family(p))) << p;
  // A platform without a family gives an empty string, whereas p2_labels and reject_terms give no
  // value at all.
  EXPECT_EQ(p2_family("chatgpt"), "");

  std::optional<Record> chatgpt = p2_labels("chatgpt");
  ASSERT_TRUE(chatgpt);
  EXPECT_EQ((*chatgpt)["tool"], "Deep research");

  std::optional<Record> gemini = p2_labels("gemini");
  ASSERT_TRUE(gemini);
  static const core::Regex kThinking("^[a-z0-9 ]+$");
  EXPECT_TRUE(kThinking.full_match((*gemini)["thinking"].get<std::string>()));

  std::optional<Record> claude = p2_labels("claude");
  ASSERT_TRUE(claude);
  // No space is allowed, so the effort label has to be a single word; capitals and dots may occur.
  static const core::Regex kEffort("^[A-Za-z0-9.]+$");
  EXPECT_TRUE(kEffort.full_match((*claude)["effort"].get<std::string>()));
  EXPECT_TRUE((*claude)["thinking"].is_boolean());

  EXPECT_FALSE(p2_labels("notebooklm"));

  std::optional<std::vector<std::string>> reject = reject_terms("gemini");
  ASSERT_TRUE(reject);
  EXPECT_NE(std::find(reject->begin(), reject->end(), "lite*"), reject->end());
  // Each term must equal its own lower-case form, so it can be compared with lowered text
  // directly.
  for (const std::string& t : *reject) EXPECT_EQ(t, core::to_lower_ascii(t));
  EXPECT_FALSE(reject_terms("claude"));
}

// The family followed by a number is tried first, with at most three characters between them:
// "Opus (5)" has two and gives 5, while four spaces give nothing. Only then is a number before the
// family tried, as in "Claude 4 Opus". A version of 0 and an empty family both count as no
// version.
TEST(ParseFamilyVersion, ReadsFamilyFirstThenNumberFirst) {
  struct Case {
    const char* text;
    const char* family;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"Opus 5", "opus", 5},
      {"Claude Opus 4.5", "opus", 4.5},
      {"opus-4.1 max", "opus", 4.1},
      {"OPUS_4", "opus", 4},
      {"Opus (5)", "opus", 5},
      {"5 Opus", "opus", 5},
      {"Claude 4 Opus", "opus", 4},
      {"Gemini 2.5 Flash", "flash", 2.5},
      {"Opus 4.5 and 5 Opus", "opus", 4.5},  // family first is tried first
      {"opus 5 (trigger — not re-picked)", "opus", 5},
      {"Opus    5", "opus", std::nullopt},  // more than three characters between
      {"Opus", "opus", std::nullopt},
      {"Sonnet 4.5", "opus", std::nullopt},
      {"Opus 0", "opus", std::nullopt},
      {"", "opus", std::nullopt},
      {"Opus 5", "", std::nullopt},
      {"Sonnet 4.5", "opus|sonnet", 4.5},  // the family is a pattern
      {"Opus( 3", "opus(", 3},             // a family that is no valid pattern is literal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.family);
    std::optional<double> v = parse_family_version(c.text, c.family);
    // Stops the test on a mismatch, so the expected value read below is known to exist.
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.expected);
    }
  }
}

// The parts are matched with their case, and the quotes around 'verified', 'fixed' and 'failed'
// are part of the match. Other wording in the directives may change freely.
TEST(ClaudeDirectives, NameFamilyEffortThinkingAndResearch) {
  std::string setup = p2_claude_setup_directive();
  for (const char* part : {"Opus", "Effort to Max", "Extended thinking ON", "Research tool ON",
                           "Chat", "Do NOT type", "ready for paste"}) {
    EXPECT_NE(setup.find(part), std::string::npos) << part;
  }
  std::string validate = p2_claude_validate_directive();
  for (const char* part :
       {"Opus", "Max", "thinking", "Research tool", "'verified'", "'fixed'", "'failed'"}) {
    EXPECT_NE(validate.find(part), std::string::npos) << part;
  }
}

// --- overlay file -------------------------------------------------------------------------

double now_s() {
  using namespace std::chrono;
  // Wall-clock seconds with a fraction, the unit of the stored "at" stamp. A steady clock would
  // not do, since its readings mean nothing to a later process.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Replaces the whole file with the given record. This lets a case plant a stamp of any age or a
// malformed one, which record_probe offers no argument for.
void write_overlay(const fs::path& file, const Record& r) {
  fs::create_directories(file.parent_path());
  core::write_file_atomic(file, core::dumps(r));
}

using Overlay = HomeTest;

TEST_F(Overlay, LivesInTheStateFolderFormedFromHome) {
  EXPECT_EQ(overlay_path(), home() / ".zelvane" / "model_overlay.json");
}

// The order matters: the first question must leave no folder behind, so that the folder whose mode
// is checked later is the one record_probe made.
TEST_F(Overlay, CheckIsDueUntilAStampIsStored) {
  EXPECT_TRUE(model_probe_due("claude"));
  EXPECT_FALSE(fs::exists(home() / ".zelvane")) << "asking creates nothing";

  ASSERT_TRUE(record_probe("claude", true));
  EXPECT_FALSE(model_probe_due("claude"));
  EXPECT_TRUE(model_probe_due("gemini")) << "stamps are per platform";

  struct stat st {};
  ASSERT_EQ(::stat((home() / ".zelvane").c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions; 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a state folder made here is private";

  std::optional<Record> r = core::parse_record(core::read_file(overlay_path()).value());
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["probe"]["claude"]["at"].is_number());
  EXPECT_EQ((*r)["probe"]["claude"]["saw_menu"], true);
}

// With a menu seen, the stamp lasts between six and eight days; without one, less than two days. A
// stamp from the future, a missing time or a time stored as text makes the check due, so a bad
// stamp cannot put it off.
TEST_F(Overlay, DueDependsOnTheStampsAgeAndWhetherAMenuWasSeen) {
  struct Case {
    const char* name;
    Record probe;
    bool due;
  };
  const double day = 24 * 3600.0;
  // The function under test reads the clock a little later than this, so the ages in the table
  // stay well away from the limits.
  const double now = now_s();
  const Case cases[] = {
      {"fresh, menu seen", {{"at", now - 60}, {"saw_menu", true}}, false},
      {"six days, menu seen", {{"at", now - 6 * day}, {"saw_menu", true}}, false},
      {"eight days, menu seen", {{"at", now - 8 * day}, {"saw_menu", true}}, true},
      {"fresh, no menu", {{"at", now - 60}, {"saw_menu", false}}, false},
      {"two days, no menu", {{"at", now - 2 * day}, {"saw_menu", false}}, true},
      {"from the future", {{"at", now + day}, {"saw_menu", true}}, true},
      {"no time", {{"saw_menu", true}}, true},
      {"time is text", {{"at", "yesterday"}, {"saw_menu", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_overlay(overlay_path(), Record{{"probe", {{"claude", c.probe}}}});
    EXPECT_EQ(model_probe_due("claude"), c.due);
  }
}

TEST_F(Overlay, BrokenFileReadsEmptyAndIsReplacedOnTheNextStore) {
  // The stream does not create folders, so this comes first. The stream in the next line is a
  // temporary, closed and flushed at the end of its statement, before the file is read.
  fs::create_directories(overlay_path().parent_path());
  { std::ofstream(overlay_path()) << "{not json"; }
  EXPECT_TRUE(model_probe_due("claude"));
  EXPECT_FALSE(p2_known_good("claude"));
  ASSERT_TRUE(record_probe("claude", false));
  EXPECT_FALSE(model_probe_due("claude"));
}

// Stamps and versions of both platforms share one file, so each store has to read it, change its
// own entry and write the others back.
TEST_F(Overlay, StoreKeepsTheOtherEntries) {
  ASSERT_TRUE(record_probe("claude", true));
  ASSERT_TRUE(record_known_good("claude", 4.5));
  ASSERT_TRUE(record_known_good("gemini", 2.5));
  EXPECT_FALSE(model_probe_due("claude"));
  EXPECT_EQ(p2_known_good("claude"), 4.5);
  EXPECT_EQ(p2_known_good("gemini"), 2.5);
  ASSERT_TRUE(record_known_good("claude", 5));
  EXPECT_EQ(p2_known_good("claude"), 5.0) << "the latest verified version wins";
}

TEST_F(Overlay, StoreFailureIsReportedNotThrown) {
  // The file's folder cannot be made: a plain file stands where the folder should be.
  fs::path blocker = home() / "blocker";
  { std::ofstream(blocker) << "x"; }
  // A path below a plain file fails for every user, root included, which a folder without write
  // permission would not.
  fs::path file = blocker / "model_overlay.json";
  EXPECT_FALSE(record_probe("claude", true, file));
  EXPECT_TRUE(model_probe_due("claude", file));
  EXPECT_FALSE(record_known_good("claude", 5, file));
  EXPECT_FALSE(record_known_good("claude", 0)) << "no version is no known-good version";
  // Looks in the default file: the failed store above must not have landed there, and the refused
  // 0 must not have been written.
  EXPECT_FALSE(p2_known_good("claude"));
}

// A version is returned only if it lies below the one in use by more than a small tolerance.
// 4.9995 against 5 differs by 0.0005 and counts as the same; 4.998 differs by 0.002 and is
// returned.
TEST_F(Overlay, SteppedBackToIsTheKnownGoodVersionBelowTheOneInUse) {
  struct Case {
    const char* name;
    std::optional<double> known;
    std::optional<double> in_use;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"older known-good", 4.5, 5, 4.5},
      {"same version", 5, 5, std::nullopt},
      {"within the tolerance", 4.9995, 5, std::nullopt},
      {"just beyond the tolerance", 4.998, 5, 4.998},
      {"known-good is newer", 6, 5, std::nullopt},
      {"version in use unknown", 4.5, std::nullopt, std::nullopt},
      {"nothing learned yet", std::nullopt, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored; otherwise "nothing learned yet" would find the 4.5 of
    // the case before it. Removing a file that does not exist is no error.
    fs::remove(overlay_path());
    if (c.known) {
      ASSERT_TRUE(record_known_good("claude", *c.known));
    }
    std::optional<double> got = stepped_back_to("claude", c.in_use);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
}

}  // namespace
}  // namespace zv::outside::models
