// The opener's miss ranking and the sentence a poller logs for a miss, as tables.
#include <gmock/gmock.h>

#include "browser/chatgpt/panel.hpp"

using zv::Record;
using zv::browser::chatgpt::_keep;
using zv::browser::chatgpt::_panel_miss_reason;

namespace {

// The record `_keep` starts from in both ranking tests. It has neither a `context` nor a `walked`
// key, so either one seen afterwards came from an offer or from `_keep` itself.
Record placeholder() {
  return {{"found", false}, {"candidates", 0}, {"reason", "no_result"}, {"contexts", 0}};
}

// Builds a miss without `context` or `contexts`, which `_keep` has to supply. `walked` also serves
// as a mark: with a different number for each offer, a case can tell which of two misses with the
// same reason was kept.
Record miss(const char* reason, int walked = 0) {
  return {{"found", false},
          {"candidates", 0},
          {"reason", reason},
          {"walked", walked},
          {"nodeCap", 8000}};
}

// Offers go one by one into the same record, so a case covers rank and order of arrival together.
// `node_cap` beats `node_cap_partial` and `no_match`, `no_match` beats `no_roots`, and a tie
// leaves the earlier miss in place. In the four-offer case the miss with walked 3 is kept, and the
// closing `no_match` with 4 changes nothing but the count.
TEST(KeepMiss, RanksMissesAcrossContexts) {
  struct Offer {
    Record cand;
    const char* ctx;
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    const char* reason;
    // An empty string means the key must be absent, not that it holds an empty value.
    const char* context;
    // A negative number skips the check, for a record that is still the placeholder and has no
    // `walked` to compare.
    int walked;
    // Counts every offer, kept or not, including one that is no record at all.
    int contexts;
  };
  const std::vector<Case> cases = {
      {"host no_match then frame node_cap: the frame's",
       {{miss("no_match", 5), "host"}, {miss("node_cap"), "frame"}},
       "node_cap",
       "frame",
       0,
       2},
      {"host no_roots replaced by a frame's no_match",
       {{miss("no_roots"), "host"}, {miss("no_match", 7), "frame"}},
       "no_match",
       "frame",
       7,
       2},
      {"of two no_match misses the host's stays",
       {{miss("no_match", 1), "host"}, {miss("no_match", 2), "frame"}},
       "no_match",
       "host",
       1,
       2},
      {"partial outranks no_match, node_cap outranks partial",
       {{miss("no_match", 1), "host"},
        {miss("node_cap_partial", 2), "frame"},
        {miss("node_cap", 3), "frame"},
        {miss("no_match", 4), "frame"}},
       "node_cap",
       "frame",
       3,
       4},
      {"a value that is not a record only counts",
       {{Record(), "host"}, {Record("x"), "frame"}},
       "no_result",
       "",
       -1,
       2},
      {"the first record replaces the placeholder whatever its reason",
       {{Record(), "host"}, {miss("other", 9), "frame"}},
       "other",
       "frame",
       9,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record m = placeholder();
    for (const auto& o : c.offers) _keep(m, o.cand, o.ctx);
    EXPECT_EQ(m["reason"], c.reason);
    EXPECT_EQ(m["found"], false);
    EXPECT_EQ(m["contexts"], c.contexts);
    if (*c.context) {
      EXPECT_EQ(m["context"], c.context);
    } else {
      EXPECT_FALSE(m.contains("context"));
    }
    if (c.walked >= 0) {
      EXPECT_EQ(m["walked"], c.walked);
    }
  }
}

// A kept miss replaces the whole record instead of being merged into it, so an `error` left by the
// host cannot end up beside a frame's reason.
TEST(KeepMiss, CopyDropsHostErrorAndForcesFoundFalse) {
  Record m = placeholder();
  m["error"] = "EvaluationError: boom";
  Record cand = miss("no_match", 3);
  cand["found"] = true;  // a miss is never reported as found
  _keep(m, cand, "frame");
  EXPECT_FALSE(m.contains("error"));
  EXPECT_EQ(m["found"], false);
  EXPECT_EQ(m["context"], "frame");
  EXPECT_EQ(m["contexts"], 1);
}

// The sentence is compared whole, so a change of wording or punctuation has to be made here too.
// Counts are taken from the record, and an absent one prints as `?`.
TEST(PanelMissReason, SentenceByReason) {
  Record partial = {{"reason", "node_cap_partial"},
                    {"cappedRoots", 1},
                    {"nodeCap", 8000},
                    {"maxNodes", 9120},
                    {"walked", 42},
                    {"structuralCapped", false}};
  // A copy, so `partial` keeps its own values for its case. The flag adds the closing parenthesis
  // about the structural pass, and the second capped root shows that the number is read from the
  // record.
  Record partial_structural = partial;
  partial_structural["structuralCapped"] = true;
  partial_structural["cappedRoots"] = 2;
  // An error turns the `no_result` sentence into the one about the walk raising; without a
  // `context` key the context prints as `?`.
  Record with_error = placeholder();
  with_error["error"] = "EvaluationError: boom";
  // A reason that has no sentence of its own also gives the error sentence, this time naming its
  // context.
  Record framed_error = {{"reason", "odd"}, {"context", "frame"}, {"error", "TypeError: x"}};
  struct Case {
    const char* name;
    Record in;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"node_cap",
       {{"reason", "node_cap"}, {"nodeCap", 8000}, {"maxNodes", 12001}},
       "the page was too large to scan \u2014 every root exceeded the 8000-node ceiling (largest 12001), so NOTHING "
       "was examined; the strip may well be there"},
      {"node_cap_partial", partial,
       "partially scanned \u2014 1 root(s) exceeded the 8000-node ceiling (largest 9120) and were skipped, 42 nodes "
       "examined elsewhere with no match"},
      {"node_cap_partial structural", partial_structural,
       "partially scanned \u2014 2 root(s) exceeded the 8000-node ceiling (largest 9120) and were skipped, 42 nodes "
       "examined elsewhere with no match (including the structural pass)"},
      {"no_match",
       {{"reason", "no_match"}, {"walked", 5120}, {"roots", 2}, {"contexts", 3}},
       "scanned 5120 nodes across 2 root(s) in 3 context(s) and nothing matched \u2014 strip not yet rendered or "
       "wording changed"},
      {"no_roots",
       {{"reason", "no_roots"}},
       "found no roots to scan at all \u2014 the thread DOM may not have mounted"},
      {"placeholder with error", with_error,
       "the DOM walk raised in the ? context: EvaluationError: boom"},
      {"other reason with error and context", framed_error,
       "the DOM walk raised in the frame context: TypeError: x"},
      {"placeholder", placeholder(), "no result came back from the DOM walk"},
      {"empty record", Record::object(), "no result came back from the DOM walk"},
      {"missing record", Record(), "no result came back from the DOM walk"},
      {"empty reason, empty error",
       {{"reason", ""}, {"error", ""}},
       "no result came back from the DOM walk"},
      {"absent counts",
       {{"reason", "no_match"}},
       "scanned ? nodes across ? root(s) in ? context(s) and nothing "
       "matched \u2014 strip not yet rendered or wording changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_panel_miss_reason(c.in), c.sentence);
  }
}

}  // namespace
