// How the ChatGPT scraper merges its readings and settles a snapshot, as tables.
#include <gmock/gmock.h>

#include "browser/chatgpt/merge.hpp"
#include "browser/hosts.hpp"
#include "browser/progress.hpp"

namespace ch = zv::browser::chatgpt;
using zv::Record;

namespace {

// The range is half-open: urls(1, 4) gives /1, /2 and /3. The same number and host yield the same
// string, so overlapping ranges stand for two readings that share links.
Record urls(int from, int to, const std::string& host = "src.example") {
  Record out = Record::array();
  for (int i = from; i < to; ++i) out.push_back("https://" + host + "/" + std::to_string(i));
  return out;
}

// Starts from neutral values for the keys the merges and settle work on, then overwrites those
// named in `changes`. A key misspelt in `changes` is added beside the default instead of replacing
// it, and the test then runs on the default.
Record working(Record changes = Record::object()) {
  Record r = {{"status", "unknown"},
              {"phase", ""},
              {"progress", ""},
              {"thinking", ""},
              {"sources", 0},
              {"source_urls", Record::array()},
              {"sections", Record::array()},
              {"steps", Record::array()},
              {"partial_text_len", 0},
              {"plan", ""},
              {"model", ""},
              {"title", ""},
              {"dr_active", false},
              {"dr_done_text", false},
              {"has_stop_btn", false},
              {"panel_open", false},
              {"searches", 0}};
  for (auto& [k, v] : changes.items()) r[k] = v;
  return r;
}

TEST(ChatGptHosts, ScriptsGetHostsAsJsonLiterals) {
  EXPECT_EQ(zv::browser::with_hosts("a(@@chatgpt_host@@, @@chatgpt_sandbox_label@@)"),
            "a(\"chatgpt.com\", \"oaiusercontent\")");
  EXPECT_EQ(zv::browser::with_hosts("no hosts"), "no hosts");
  // An unknown name and a marker without its closing @@ both raise std::logic_error, so a mistyped
  // placeholder cannot reach the page as script text.
  EXPECT_THROW(zv::browser::with_hosts("@@nope@@"), std::logic_error);
  EXPECT_THROW(zv::browser::with_hosts("@@chatgpt_host"), std::logic_error);
  // Runs over the live table, so a new entry is covered without touching the test. The expected
  // text puts plain quotes around the value, which holds only for values without characters that
  // JSON escapes.
  for (auto& e : zv::browser::host_table()) {
    EXPECT_FALSE(e.value.empty()) << e.name;
    EXPECT_EQ(zv::browser::with_hosts("@@" + std::string(e.name) + "@@"),
              "\"" + std::string(e.value) + "\"");
  }
  // Either sign is enough: the second row has the sandbox host without the connector name, the
  // third has the connector name in the path of another host.
  struct Case {
    const char* url;
    bool marked;
  } cases[] = {
      {"https://connector_openai_deep_research.web-sandbox.oaiusercontent.com/?app=x", true},
      {"https://abc.web-sandbox.oaiusercontent.com/frame", true},
      {"https://other.test/connector_openai_deep_research", true},
      {"https://chatgpt.com/c/123", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(zv::browser::is_deep_research_frame_url(c.url), c.marked) << c.url;
}

TEST(ChatGptRules, FailureRecordHasExactlyFourKeys) {
  auto r = zv::browser::scrape_failure_record("ChatGPT");
  EXPECT_EQ(r.dump(), Record({{"status", "scrape_error"},
                              {"progress", "Selector mismatch — ChatGPT UI may have changed"},
                              {"sources", 0},
                              {"partial_text_len", 0}})
                          .dump());
  r["extra"] = 1;  // a fresh record each time
  EXPECT_EQ(zv::browser::scrape_failure_record("Gemini").size(), 4u);
  EXPECT_EQ(zv::browser::scrape_failure_record("Gemini")["progress"],
            "Selector mismatch — Gemini UI may have changed");
}

TEST(ChatGptRules, LinkUnionGrowsOnlyPastTheCurrentCountAndStopsAtFifty) {
  // The union is stored only when it is longer than `sources`. In the capped row, 30 held links
  // and 30 unseen ones (30 to 59) make 60, cut to 50. In the "count says more" row the union has 4
  // links against a count of 5, so the list stays at 2 and the count at 5.
  struct Case {
    const char* name;
    Record start_urls;
    int start_sources;
    Record incoming;
    size_t want_len;
    int want_sources;
  } cases[] = {
      {"adds new ones in order", urls(0, 2), 2, urls(1, 4), 4, 4},
      {"nothing new", urls(0, 3), 3, urls(0, 2), 3, 3},
      {"capped at fifty", urls(0, 30), 30, urls(20, 60), 50, 50},
      // The count decides, not the list: a union no longer than `sources` changes nothing.
      {"count says more", urls(0, 2), 5, urls(2, 4), 2, 5},
      {"from nothing", Record::array(), 0, urls(0, 3), 3, 3},
  };
  for (auto& c : cases) {
    auto r = working({{"source_urls", c.start_urls}, {"sources", c.start_sources}});
    ch::merge_links(r, c.incoming);
    EXPECT_EQ(r["source_urls"].size(), c.want_len) << c.name;
    EXPECT_EQ(r["sources"], c.want_sources) << c.name;
  }
  // The table checks lengths only; this checks content and order. /1 is in both readings and keeps
  // its held place, and /2 goes to the end.
  auto r = working({{"source_urls", urls(0, 2)}, {"sources", 2}});
  ch::merge_links(r, urls(1, 3));
  EXPECT_EQ(r["source_urls"],
            Record({"https://src.example/0", "https://src.example/1", "https://src.example/2"}));
}

TEST(ChatGptRules, LongerListWinsAndStepsMergeOnTheirFirstEightyCharacters) {
  // The incoming list replaces the held one whole, and only when strictly longer: at two against
  // two the held list stays. Nothing is joined, unlike merge_steps below.
  struct LCase {
    Record mine, theirs, want;
  } lcases[] = {
      {{"a"}, {"b", "c"}, {"b", "c"}},
      {{"a", "b"}, {"c", "d"}, {"a", "b"}},
      {{"a"}, Record::array(), {"a"}},
      {Record::array(), {"x"}, {"x"}},
  };
  for (auto& c : lcases) {
    auto r = working({{"steps", c.mine}});
    ch::take_longer(r, "steps", c.theirs);
    EXPECT_EQ(r["steps"], c.want) << c.mine.dump() << " vs " << c.theirs.dump();
  }

  // Code points, not bytes: 80 two-byte letters then a difference.
  std::string head;
  for (int i = 0; i < 80; ++i) head += "é";
  auto r = working({{"steps", {head + " one", "kept"}}});
  // The two long steps agree in their first 80 characters and differ only after them, so the
  // incoming one counts as a repeat and the wording already held stays.
  ch::merge_steps(r, {head + " two", "kept", "new"});
  EXPECT_EQ(r["steps"], Record({head + " one", "kept", "new"}));

  // Differences inside the first 80 keep both; at most the newest 15 survive.
  Record many = Record::array();
  for (int i = 0; i < 20; ++i) many.push_back("step " + std::to_string(i));
  r = working({{"steps", {"step 0"}}});
  // "step 0" is already held, so the union is 20 steps. Keeping 15 drops the first five from the
  // front, which makes "step 5" the oldest left.
  ch::merge_steps(r, many);
  ASSERT_EQ(r["steps"].size(), 15u);
  EXPECT_EQ(r["steps"].front(), "step 5");
  EXPECT_EQ(r["steps"].back(), "step 19");
}

TEST(ChatGptRules, SidePanelDrawerAndFrameMerges) {
  // A panel that was not found changes nothing, not even panel_open.
  auto r = working();
  auto before = r;
  ch::merge_side_panel(r, {{"panel_found", false}, {"steps", {"a", "b"}}, {"progress", "p"}});
  EXPECT_EQ(r, before);
  ch::merge_side_panel(r, Record::object());
  EXPECT_EQ(r, before);

  // The panel's two steps replace the single held one and are not joined to it, and its activity
  // line overwrites "strip" although one was set. The two links raise `sources` from 0 to 2.
  r = working({{"progress", "strip"}, {"steps", {"strip"}}});
  ch::merge_side_panel(r, {{"panel_found", true},
                           {"steps", {"Reading a", "Reading b"}},
                           {"source_urls", urls(0, 2)},
                           {"sections", {"Intro"}},
                           {"progress", "Reading b"}});
  EXPECT_TRUE(r["panel_open"]);
  EXPECT_EQ(r["steps"], Record({"Reading a", "Reading b"}));
  EXPECT_EQ(r["progress"], "Reading b");
  EXPECT_EQ(r["sources"], 2);
  EXPECT_EQ(r["sections"], Record({"Intro"}));

  // The drawer's status line only fills an empty activity line; counts take the larger.
  r = working({{"progress", "kept"}, {"searches", 9}, {"partial_text_len", 50}});
  ch::merge_inline_activity(r, {{"status_line", "Thinking"},
                                {"searches", 4},
                                {"partial_text_len", 120},
                                {"expanded", true},
                                {"steps", {"Searching x"}}});
  EXPECT_EQ(r["progress"], "kept");
  EXPECT_EQ(r["searches"], 9);
  EXPECT_EQ(r["partial_text_len"], 120);
  EXPECT_TRUE(r["panel_open"]);
  r = working();
  // A null count must leave the held number alone: `searches` stays 0 and the merge does not
  // throw.
  ch::merge_inline_activity(r, {{"status_line", "Thinking"}, {"searches", nullptr}});
  EXPECT_EQ(r["progress"], "Thinking");
  EXPECT_EQ(r["searches"], 0);

  // The frame: steps merged, headings appended when new, activity and done flags set.
  r = working({{"steps", {"Searching a"}}, {"sections", {"Intro", "Scope"}}});
  ch::merge_research_frame(r, {{"steps", {"Searching a", "Reading b"}},
                               {"progress", "Reading b"},
                               {"sections", {"Scope", "Findings"}},
                               {"partial_text_len", 4000},
                               {"is_active", true},
                               {"is_done", true}});
  EXPECT_EQ(r["steps"], Record({"Searching a", "Reading b"}));
  EXPECT_EQ(r["progress"], "Reading b");
  EXPECT_EQ(r["sections"], Record({"Intro", "Scope", "Findings"}));
  EXPECT_EQ(r["partial_text_len"], 4000);
  EXPECT_TRUE(r["dr_active"]);
  EXPECT_TRUE(r["dr_done_text"]);

  // The live plan row replaces the activity line when it says more than half as much.
  struct PCase {
    const char* current;
    const char* live;
    const char* want;
  } pcases[] = {{"", "Reading x", "Reading x"},
                {"0123456789", "abcdef", "abcdef"},
                {"0123456789", "abcde", "0123456789"},
                {"kept", "", "kept"}};
  for (auto& c : pcases) {
    r = working({{"progress", c.current}});
    ch::merge_plan_rows(r, {{"steps", Record::array()}, {"live_label", c.live}});
    EXPECT_EQ(r["progress"], c.want) << c.current << " / " << c.live;
  }
}

TEST(ChatGptRules, SynthesisedStepsAndTheBriefLengthLine) {
  // The brief line needs more than 3000 characters; at 3000 the last step still comes from the
  // last section. Thousands round halves to the even number: 3500 is 3.5 and gives 4k, 4500 is 4.5
  // and also gives 4k.
  struct Case {
    int text_len;
    const char* last_step;
  } cases[] = {
      {2500, "Writing: Third"},
      {3000, "Writing: Third"},
      {3500, "Generating brief: 4k chars"},
      {4500, "Generating brief: 4k chars"},
      {5600, "Generating brief: 6k chars"},
  };
  for (auto& c : cases) {
    auto r = working({{"thinking", "Weighing the options carefully"},
                      {"sections", {"First", "Second", "Third"}},
                      {"partial_text_len", c.text_len}});
    // With no steps held, settle builds them, thinking first. As `progress` is empty too, it takes
    // the last of the built steps.
    ch::settle(r);
    ASSERT_FALSE(r["steps"].empty()) << c.text_len;
    EXPECT_EQ(r["steps"].front(), "Thinking: Weighing the options carefully") << c.text_len;
    EXPECT_EQ(r["steps"].back(), c.last_step) << c.text_len;
    EXPECT_EQ(r["progress"], c.last_step) << c.text_len;
  }

  // Five distinct hosts in first-seen order, without "www.", unparsable ones skipped.
  auto r = working({{"source_urls",
                     {"https://www.a.org/1", "https://a.org/2", "not a url", "https://B.net/x",
                      "https://c.io", "http://www.d.dev/", "https://e.fr/", "https://f.de/"}},
                    {"sources", 8}});
  ch::settle(r);
  EXPECT_EQ(r["steps"], Record({"Researching a.org", "Researching b.net", "Researching c.io",
                                "Researching d.dev", "Researching e.fr"}));

  // Thinking is cut to 100 characters; steps already there are left alone.
  r = working({{"thinking", std::string(150, 't')}});
  ch::settle(r);
  EXPECT_EQ(r["steps"], Record({"Thinking: " + std::string(100, 't')}));
  // One held step is enough to stop the building: neither the thinking text nor 9000 characters of
  // answer adds a line. The empty `progress` is still filled from the last step.
  r = working({{"steps", {"Real step"}}, {"thinking", "x"}, {"partial_text_len", 9000}});
  ch::settle(r);
  EXPECT_EQ(r["steps"], Record({"Real step"}));
  EXPECT_EQ(r["progress"], "Real step");
}

TEST(ChatGptRules, PlanLineFromTwoOrMoreSections) {
  // Of six sections the first five are named and F is left out. A plan already present is kept as
  // it is.
  struct Case {
    Record sections;
    const char* plan_before;
    const char* want;
  } cases[] = {
      {{"Only"}, "", ""},
      {{"A", "B"}, "", "Research outline: A → B"},
      {{"A", "B", "C", "D", "E", "F"}, "", "Research outline: A → B → C → D → E"},
      {{"A", "B"}, "Own plan", "Own plan"},
  };
  for (auto& c : cases) {
    auto r = working({{"sections", c.sections}, {"plan", c.plan_before}});
    ch::settle(r);
    EXPECT_EQ(r["plan"], c.want) << c.sections.dump();
  }
}

TEST(ChatGptRules, StatusAndPhaseAndNoWorkingKeysLeft) {
  // A stop button or active research means generating, even with no text; active research also
  // picks the phase. Without either, the text must exceed 100 characters: 101 is complete, 100 is
  // idle. The done flag alone does not complete a snapshot, as the row with `dr_done` and 100
  // characters shows.
  struct Case {
    bool stop, dr_active, dr_done;
    int text_len;
    const char* progress;
    const char* status;
    const char* phase;
    const char* want_progress;
  } cases[] = {
      {true, false, false, 0, "", "generating", "researching", "Deep Research in progress"},
      {true, true, false, 0, "Reading", "generating", "deep_research", "Reading"},
      {false, true, false, 5000, "", "generating", "deep_research", "Generating brief: 5k chars"},
      {false, false, false, 101, "", "complete", "done", ""},
      {false, false, false, 100, "", "idle", "waiting", ""},
      {false, false, true, 100, "", "idle", "waiting", ""},
      {false, false, true, 101, "", "complete", "done", ""},
  };
  for (auto& c : cases) {
    auto r = working({{"has_stop_btn", c.stop},
                      {"dr_active", c.dr_active},
                      {"dr_done_text", c.dr_done},
                      {"partial_text_len", c.text_len},
                      {"progress", c.progress}});
    ch::settle(r);
    auto label =
        ::testing::PrintToString(std::make_tuple(c.stop, c.dr_active, c.dr_done, c.text_len));
    EXPECT_EQ(r["status"], c.status) << label;
    EXPECT_EQ(r["phase"], c.phase) << label;
    EXPECT_EQ(r["progress"], c.want_progress) << label;
    // The three flags are input for settle, which must erase them so that they do not appear in
    // the finished snapshot.
    EXPECT_FALSE(r.contains("has_stop_btn") || r.contains("dr_active") ||
                 r.contains("dr_done_text"))
        << label;
    EXPECT_EQ(r["sources"], r["source_urls"].size()) << label;
  }
}

}  // namespace
