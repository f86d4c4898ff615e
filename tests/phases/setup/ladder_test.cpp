// The intent ladder over scripted rungs and readings, and the computer-use validation's verdict
// rule, as tables.
#include <gmock/gmock.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capture.hpp"
#include "phases/setup/ladder.hpp"
#include "phases/setup/validate.hpp"
#include "testkit/run_to_end.hpp"

namespace zv::phases {
namespace {

using core::test::captured;
using core::test::log_tails;

// What the ladder did: the order of rung runs and readings.
struct Trace {
  std::vector<std::string> readings;  // scripted answers, in order; "raise" raises
  size_t next = 0;
  std::vector<std::string> events;
};

asio::awaitable<std::string> read_next(std::shared_ptr<Trace> t) {
  std::string r = t->next < t->readings.size() ? t->readings[t->next] : "unknown";
  ++t->next;
  t->events.push_back("read");
  if (r == "raise") throw std::runtime_error("tab went away");
  co_return r;
}

asio::awaitable<void> run_rung(std::shared_ptr<Trace> t, std::string name, bool fail) {
  t->events.push_back("run " + name);
  if (fail) throw std::runtime_error("rung broke");
  co_return;
}

// A rung spec: "name" to run, "name!" to run and raise, "name=" already run, "name-" with
// neither `run` nor `ran`.
std::vector<Rung> rungs_of(const std::vector<std::string>& specs, std::shared_ptr<Trace> t) {
  std::vector<Rung> out;
  for (std::string s : specs) {
    Rung r;
    char last = s.empty() ? ' ' : s.back();
    if (last == '=' || last == '!' || last == '-') s.pop_back();
    r.tier = s;
    if (last == '=') {
      r.ran = true;
    } else if (last != '-') {
      const bool fail = last == '!';
      r.run = [t, s, fail] { return run_rung(t, s, fail); };
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(IntentLadder, RunsRungsUntilTheOutcomeReadsOn) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    V rungs;
    V readings;
    bool verified;
    const char* tier;  // nullptr: none
    V ran, skipped, states, events;
    V lines;
  } cases[] = {
      {"no rungs, on", {}, {"on"}, true, "already", {}, {}, {"on"}, {"read"},
       {"[INFO] [G] [ladder:gemini.enable_deep_research] outcome satisfied at 'already' — skipping nothing"}},
      {"no rungs, off", {}, {"off"}, false, nullptr, {}, {}, {"off"}, {"read"},
       {"[WARN] [G] [ladder:gemini.enable_deep_research] no rung verified the outcome (ran: -, last read: off)"}},
      {"on at once", {"builtin=", "vision_cua", "cua_validate"}, {"on"}, true, "builtin", {"builtin"},
       {"vision_cua", "cua_validate"}, {"on"}, {"read"},
       {"[INFO] [G] [ladder:gemini.enable_deep_research] outcome satisfied at 'builtin' — skipping vision_cua, "
        "cua_validate"}},
      {"on after vision", {"builtin=", "vision_cua", "cua_validate"}, {"unknown", "on"}, true, "vision_cua",
       {"builtin", "vision_cua"}, {"cua_validate"}, {"unknown", "on"}, {"read", "run vision_cua", "read"},
       {"[INFO] [G] [ladder:gemini.enable_deep_research] verified at rung 'vision_cua' — skipping cua_validate"}},
      {"on at the last rung", {"builtin=", "vision_cua", "cua_validate"}, {"off", "off", "on"}, true,
       "cua_validate", {"builtin", "vision_cua", "cua_validate"}, {}, {"off", "off", "on"},
       {"read", "run vision_cua", "read", "run cua_validate", "read"},
       {"[INFO] [G] [ladder:gemini.enable_deep_research] verified at rung 'cua_validate' — skipping nothing (last "
        "rung)"}},
      {"a raising rung still gets its reading", {"vision_cua!", "cua_validate"}, {"off", "on"}, true, "vision_cua",
       {"vision_cua"}, {"cua_validate"}, {"off", "on"}, {"read", "run vision_cua", "read"},
       {"[WARN] [G] [ladder:gemini.enable_deep_research] rung 'vision_cua' errored (rung broke) — continuing to the "
        "next rung",
        "[INFO] [G] [ladder:gemini.enable_deep_research] verified at rung 'vision_cua' — skipping cua_validate"}},
      {"verify raising every time", {"builtin=", "vision_cua"}, {"raise", "raise"}, false, nullptr,
       {"builtin", "vision_cua"}, {}, {"unknown", "unknown"}, {"read", "run vision_cua", "read"},
       {"[INFO] [G] [ladder:gemini.enable_deep_research] outcome check errored (tab went away) — treating as "
        "unknown",
        "[INFO] [G] [ladder:gemini.enable_deep_research] outcome check errored (tab went away) — treating as "
        "unknown",
        "[WARN] [G] [ladder:gemini.enable_deep_research] no rung verified the outcome (ran: builtin, vision_cua, "
        "last read: unknown)"}},
      {"a rung with neither run nor ran is passed over", {"builtin=", "ghost-", "cua_validate"}, {"off", "off"},
       false, nullptr, {"builtin", "cua_validate"}, {}, {"off", "off"}, {"read", "run cua_validate", "read"},
       {"[WARN] [G] [ladder:gemini.enable_deep_research] no rung verified the outcome (ran: builtin, cua_validate, "
        "last read: off)"}},
      {"an empty tier is named by its position", {"builtin=", "vision_cua", "", "late"}, {"off", "off", "on"},
       true, "rung2", {"builtin", "vision_cua", "rung2"}, {"late"}, {"off", "off", "on"},
       {"read", "run vision_cua", "read", "run ", "read"},
       {"[INFO] [G] [ladder:gemini.enable_deep_research] verified at rung 'rung2' — skipping late"}},
      {"an already-run rung further down is read, not run", {"vision_cua", "builtin=", "x"}, {"off", "off", "on"},
       true, "builtin", {"vision_cua", "builtin"}, {"x"}, {"off", "off", "on"}, {"read", "run vision_cua", "read", "read"},
       {"[INFO] [G] [ladder:gemini.enable_deep_research] verified at rung 'builtin' — skipping x"}},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<Trace>();
    t->readings = c.readings;
    LadderResult r;
    auto out = captured([&] {
      r = testkit::run_to_end(_run_intent_ladder("gemini.enable_deep_research", rungs_of(c.rungs, t),
                                                 [t] { return read_next(t); }, "G"));
    });
    EXPECT_EQ(r.intent, "gemini.enable_deep_research") << c.what;
    EXPECT_EQ(r.verified, c.verified) << c.what;
    if (c.tier) {
      EXPECT_EQ(r.tier, std::optional<std::string>(c.tier)) << c.what;
    } else {
      EXPECT_FALSE(r.tier) << c.what;
    }
    EXPECT_EQ(r.ran, c.ran) << c.what;
    EXPECT_EQ(r.skipped, c.skipped) << c.what;
    EXPECT_EQ(r.states, c.states) << c.what;
    EXPECT_EQ(t->events, c.events) << c.what;
    auto lines = log_tails(out);
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST(IntentLadder, ResultRecordKeepsItsFieldOrderAndNoLabelMeansNoTag) {
  auto t = std::make_shared<Trace>();
  t->readings = {"off"};
  LadderResult r;
  auto out = captured([&] {
    r = testkit::run_to_end(_run_intent_ladder("chatgpt.enable_deep_research", {}, [t] { return read_next(t); }, ""));
  });
  EXPECT_EQ(to_record(r).dump(),
            R"({"intent":"chatgpt.enable_deep_research","verified":false,"tier":null,"ran":[],"skipped":[],"states":["off"]})");
  EXPECT_THAT(log_tails(out), ::testing::ElementsAre(
                                  "[WARN] [ladder:chatgpt.enable_deep_research] no rung verified the outcome (ran: -, "
                                  "last read: off)"));
}

TEST(ValidationVerdict, WholeWordsAndNegationsDecide) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"verified", "confirmed"},
      {"Everything VERIFIED.", "confirmed"},
      {"fixed: deep research was off, now on", "confirmed"},
      {"fixed one thing but another check failed", "confirmed"},  // verified/fixed come first
      {"failed: the pill is missing", "failed"},
      {"", "ambiguous"},
      {"out of turns", "ambiguous"},
      // embedded forms are no verdict
      {"unverified setup", "ambiguous"},
      {"prefixed label; the fix failed", "failed"},
      {"failedness", "ambiguous"},
      // negated forms
      {"the mode could not be verified", "ambiguous"},
      {"it is not verified", "ambiguous"},
      {"never fixed", "ambiguous"},
      {"I cannot confirm it verified", "ambiguous"},
      {"unable to be verified", "ambiguous"},
      {"it wasn't fixed and failed", "failed"},
      {"couldn’t be verified", "ambiguous"},  // typographic apostrophe
      // a negation further back than three words does not count
      {"not that it matters much, verified", "confirmed"},
      {"not a b c verified", "confirmed"},
      {"not a b verified", "ambiguous"},
  };
  for (const auto& c : cases) EXPECT_EQ(_cua_validation_verdict(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zv::phases
