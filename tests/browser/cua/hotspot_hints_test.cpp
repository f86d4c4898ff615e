// The hotspot hint table: its ids, the shared alias rows, the verdict words the read-only and
// verdict rows quote, and the model-selection row rendered from the model policy.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "browser/cua/hotspot_hints.hpp"
#include "outside/models.hpp"

namespace zv::browser {
namespace {

// Sharing is checked by address, not by value: 33 ids over 31 distinct records means exactly two
// ids point at a record that another id already holds. Comparing contents would also pass for
// separate copies, which could then drift apart from their target.
TEST(HotspotHints, IdsRowsAndAliases) {
  _init_hotspot_hints();
  ASSERT_EQ(_HOTSPOT_VISION_HINTS.size(), 33u);
  // The set backs up the size check: an id listed twice would leave it short of 33.
  std::set<std::string> ids;
  std::set<const Record*> records;
  for (const auto& [id, row] : _HOTSPOT_VISION_HINTS) {
    SCOPED_TRACE(id);
    ids.insert(id);
    // Fatal, because the lines below dereference the row.
    ASSERT_TRUE(row);
    records.insert(row.get());
    ASSERT_TRUE(row->is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : row->items()) keys.push_back(k);
    // The keys are compared as a sequence. They are not in alphabetical order, so this also fails
    // if Record sorts its keys instead of keeping the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"expected_outcome", "context_hint", "success_signals"}));
    EXPECT_FALSE((*row)["expected_outcome"].get<std::string>().empty());
    EXPECT_FALSE((*row)["context_hint"].get<std::string>().empty());
    auto n = (*row)["success_signals"].size();
    EXPECT_TRUE(n >= 1 && n <= 4) << n;
  }
  EXPECT_EQ(ids.size(), 33u);
  EXPECT_EQ(records.size(), 31u);  // two ids share their target's record
  EXPECT_EQ(_hotspot_hint_row("nlm-share").get(), _hotspot_hint_row("p3-share").get());
  EXPECT_EQ(_hotspot_hint_row("audio-download").get(), _hotspot_hint_row("p3-audio-download").get());
  EXPECT_NE(_hotspot_hint_row("p2-share").get(), _hotspot_hint_row("p3-share").get());
  EXPECT_EQ(&_hotspot_hint("nlm-share"), _hotspot_hint_row("p3-share").get());
  // An unknown id gives a null row from the pointer look-up but an empty object from the reference
  // look-up.
  EXPECT_EQ(_hotspot_hint_row("nope"), nullptr);
  EXPECT_EQ(_hotspot_hint("nope"), Record::object());

  // Build order: "1a-select-pro" right after "publish-claude", the aliases last.
  std::vector<std::string> order;
  for (const auto& [id, row] : _HOTSPOT_VISION_HINTS) order.push_back(id);
  EXPECT_EQ(order.front(), "7c-p1");
  auto at = [&](const std::string& id) {
    // A missing id yields order.size(), 33 here, so a lost "1a-select-pro" is compared as 33 with
    // its neighbour's index plus one and fails as well.
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  EXPECT_EQ(at("1a-select-pro"), at("publish-claude") + 1);
  EXPECT_EQ(order[31], "nlm-share");
  EXPECT_EQ(order[32], "audio-download");
  EXPECT_EQ(*_hotspot_hint_row("1a-select-pro"), _p1_select_pro_hotspot());
}

TEST(HotspotHints, VerdictWordsAreQuotedInTheirRows) {
  struct Case {
    const char* id;
    std::vector<std::string> phrases;
  } cases[] = {
      {"poll-diagnose", {"still generating", "response complete"}},
      {"poll-stuck-arbiter", {"CONCLUSION: stuck", "CONCLUSION: working"}},
      {"nlm-verify-sources", {"ALL OK", "FAILED: <filename>[, <filename>]", "FAILED: none"}},
      {"audio-check", {"audio complete", "still generating"}},
      {"validate-setup", {"verified", "fixed", "failed: <what you see>"}},
      {"gemini-start", {"research already running"}},
  };
  for (const auto& c : cases) {
    const std::string hint = _hotspot_hint(c.id)["context_hint"].get<std::string>();
    for (const auto& p : c.phrases) {
      // The single quotes are part of the search: the text must hold 'verified' with its quotes,
      // so a passing mention of the word in the prose does not satisfy the check.
      EXPECT_NE(hint.find("'" + p + "'"), std::string::npos) << c.id << ": " << p;
    }
  }
  // The read-only rows forbid every page interaction in their text.
  for (const char* id : {"poll-diagnose", "poll-stuck-arbiter", "nlm-verify-sources", "audio-check"}) {
    // rfind with position 0 can match only at index 0, which makes this a starts-with test.
    EXPECT_EQ(_hotspot_hint(id)["context_hint"].get<std::string>().rfind("READ ONLY", 0), 0u) << id;
  }
}

// The tier is spelled one way whatever the case of the policy words: {"PRO", "plus"} renders as
// Pro, {"plus"} as Plus, and an empty list falls back to Pro. The thinking flag changes the target
// sentence and the number of success signals, two with a toggle and one without.
TEST(HotspotHints, SelectProRowFromTheModelPolicy) {
  struct Case {
    std::vector<std::string> words;
    bool thinking;
    std::string tier;
  } cases[] = {
      {{"PRO", "plus"}, true, "Pro"},
      {{}, true, "Pro"},
      {{"plus"}, true, "Plus"},
      {{"PRO"}, false, "Pro"},
      {{}, false, "Pro"},
      {{"plus"}, false, "Plus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier + (c.thinking ? " with toggle" : " without toggle"));
    Record r = _render_select_pro_hotspot(c.words, c.thinking);
    const std::string t = c.tier;
    const std::string target =
        c.thinking ? "the " + t + " model WITH its thinking / extended-reasoning toggle enabled"
                   : "the " + t +
                         " option. There is NO separate thinking toggle here — the effort level "
                         "and the model are the SAME menu, so do not look for one";
    Record signals = c.thinking ? Record{"the model name shows " + t, "a thinking / reasoning indicator"}
                                : Record::array({"the model name shows " + t});
    Record want = {
        {"expected_outcome", "ChatGPT's " + t + " tier is the selected model"},
        {"context_hint",
         "Open ChatGPT's model picker (the pill next to the composer / the model name) and select " +
             target + ". If it is already active, do NOT re-click it. Close the picker popover "
             "after. If there is no " + t + " option, say so — never guess."},
        {"success_signals", signals}};
    // Comparing the dumps makes the order of the entries count, not just their values.
    EXPECT_EQ(r.dump(), want.dump());
  }
  // The policy's own answers feed the same renderer.
  EXPECT_EQ(_p1_select_pro_hotspot(),
            _render_select_pro_hotspot(outside::models::p1_words("chatgpt", "tier_words"),
                                       outside::models::has_thinking_control("chatgpt", 1)));
}

}  // namespace
}  // namespace zv::browser
