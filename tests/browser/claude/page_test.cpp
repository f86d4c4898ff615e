// The Claude scraper, completion detector and finished-research probe on the claude.ai
// fixture conversation.
#include <gmock/gmock.h>

#include "browser/claude/progress.hpp"
#include "tests/browser/research_page.hpp"

using zv::Record;
using zv::browser::claude::_claude_modern_marker;
using zv::browser::CompletionVerdict;
using zv::browser::claude::detect_completion_claude;
using zv::browser::claude::scrape_progress_claude;
using zv::testkit::part;
using zv::testkit::parts;

namespace {

// A "text" part stands for loose page text outside any message. The tests use it for done lines,
// the live ticker and callouts, which the scraper must tell apart from the report itself.
Record text(const std::string& t) { return part("text", {{"text", t}}); }
// Links are optional: with the default empty array the message adds text but no source addresses.
Record message(const std::string& t, Record links = Record::array()) {
  return part("message", {{"text", t}, {"links", links}});
}
// A right-docked panel: 840 wide from 400 (right edge 1240 = 1280 - 40), 600 high.
Record docked(Record fields) {
  // These are only defaults: the loop below lets the caller's fields replace them. A caller who
  // moves the panel should keep the right edge, as the twin panel further down does with left 600
  // and width 640, which again ends at 1240.
  Record p = {{"left", 400}, {"top", 0}, {"width", 840}, {"height", 600}};
  for (auto& [k, v] : fields.items()) p[k] = v;
  return part("aside", p);
}
// This is a bare record, not a page part. It has an effect only inside a panel's "buttons" array,
// where its top decides whether it counts as a header button.
Record header_button(const std::string& label, int top) { return {{"text", label}, {"top", top}}; }
// The parentheses matter: with braces the compiler would prefer the constructor that takes a list
// of characters.
std::string repeat(char c, size_t n) { return std::string(n, c); }
// A link written inline: [address, text] (a braced pair would read as an object).
Record pair(const std::string& href, const std::string& text) {
  return Record::array({href, text});
}

class ClaudePage : public zv::testkit::ResearchPageTest {};

// Checks which signal wins when several are on the page. A done line beside a live ticker still
// reads as generating, and visible thinking turns the phase from researching to thinking. Only
// when nothing is running does the done line give complete. Any message text, or a single source
// address without text, is enough for complete, while an empty page is idle and waiting.
TEST_F(ClaudePage, StatusAndPhaseFollowThePage) {
  const Record done = text("Research complete \u00b7 42 sources \u00b7 12m");
  const Record ticker = text("17 sources and counting");
  struct Case {
    const char* name;
    Record parts;
    const char* status;
    const char* phase;
  } cases[] = {
      {"a done line and the live ticker", parts({done, ticker, message("Report")}), "generating",
       "researching"},
      {"a done line, the ticker and thinking",
       parts(
           {done, ticker, part("thinking", {{"text", "Weighing the sources"}}), message("Report")}),
       "generating", "thinking"},
      {"a done line, nothing running", parts({done, message("Report")}), "complete", "done"},
      {"the report-ready callout",
       parts({text("Boom! Your research report is ready"), message("R")}), "complete", "done"},
      {"a stop button", parts({part("button", {{"text", "Stop research"}}), message("Report")}),
       "generating", "generating"},
      {"browsing in the page text", parts({text("Browsing the vendor sites")}), "generating",
       "generating"},
      {"nothing", parts({}), "idle", "waiting"},
      {"one source address only",
       parts({part("aside", {{"left", 0},
                             {"top", 400},
                             {"width", 100},
                             {"height", 50},
                             {"links", {"https://one.example/a"}}})}),
       "complete", "done"},
      {"any message text", parts({message("Hi")}), "complete", "done"},
  };
  // Each case gets a page of its own, so no part of one case can leak into the next. The snapshot
  // is taken before the trace is set, so that a failure prints the whole record beside the case
  // name.
  for (auto& c : cases) {
    auto snap = run(scrape_progress_claude(claude(c.parts)));
    SCOPED_TRACE(std::string(c.name) + ": " + snap.dump());
    EXPECT_EQ(snap["status"], c.status);
    EXPECT_EQ(snap["phase"], c.phase);
  }
}

// The aside holds four headings, but the two that label chat turns must be dropped. That leaves
// Findings and Costs, in page order, and the plan line is built from the same two.
TEST_F(ClaudePage, TheDoneLineEndsTheStepsAndChatHeadingsAreNoSections) {
  auto snap = run(scrape_progress_claude(claude(parts({
      text("Research complete \u00b7 42 sources"),
      message("Report"),
      part("aside", {{"left", 0},
                     {"top", 400},
                     {"width", 200},
                     {"height", 100},
                     {"headings", {"You said:", "Claude responded: sure", "Findings", "Costs"}}}),
  }))));
  EXPECT_EQ(snap["sections"], Record::array({"Findings", "Costs"})) << snap.dump();
  EXPECT_EQ(snap["plan"], "Research structure: Findings → Costs");
  // This must stop the test, because taking the last element of an empty array is undefined.
  ASSERT_FALSE(snap["steps"].empty());
  // The done line adds the closing step after the others, and progress repeats it rather than
  // naming a section.
  EXPECT_EQ(snap["steps"].back(), "Research completed");
  EXPECT_EQ(snap["progress"], "Research completed");
}

// Pins both the threshold and the rounding. The step appears only above 3000 characters: 3001
// gives one and 3000 gives none. Halves go up, so 4500 becomes 5k, where rounding halves to even
// would give 4k. It is not a plain round-up either, since 3001 stays at 3k.
TEST_F(ClaudePage, ArtifactStepRoundsTheDraftedThousands) {
  struct Case {
    size_t length;
    const char* step;  // nullptr: no such step
  } cases[] = {{4500, "Artifact: 5k chars"},
               {3500, "Artifact: 4k chars"},
               {3001, "Artifact: 3k chars"},
               {3000, nullptr}};
  for (auto& c : cases) {
    auto snap = run(scrape_progress_claude(claude(parts({message(repeat('a', c.length))}))));
    SCOPED_TRACE(snap.dump());
    // The length is reported for each case, also for the 3000 characters that earn no step.
    EXPECT_EQ(snap["partial_text_len"], c.length);
    std::vector<std::string> artifact_steps;
    // Other steps may be present, so only those with the prefix are collected. Searching backwards
    // from position 0 can match nowhere but at the start of the string.
    for (auto& s : snap["steps"])
      if (s.get<std::string>().rfind("Artifact: ", 0) == 0) artifact_steps.push_back(s);
    // A null step means that none may exist. Otherwise the matcher wants exactly one, so a
    // duplicate fails too.
    if (c.step)
      EXPECT_THAT(artifact_steps, ::testing::ElementsAre(c.step));
    else
      EXPECT_TRUE(artifact_steps.empty());
  }
}

// Puts nearly every step source on one page. The steps follow a fixed order of kinds, not the
// order on the page: the long message stands before the aside, yet its Artifact step comes after
// Building.
TEST_F(ClaudePage, SynthesisedStepsInTheirOrder) {
  // The page carries decoys as well. The tool entry that says only "ok" must leave no trace, and
  // the links to claude.ai, anthropic.com and claude.site must not count as sources. Two of the
  // three remaining links share a host, which separates counting addresses from naming sites.
  auto page = claude(parts({
      part("thinking", {{"text", "Weighing the sources"}}),
      part("tool", {{"name", "web_search"}, {"text", "search solar prices"}}),
      part("tool", {{"text", "ok"}}),
      text("5 sources and counting"),
      message(repeat('a', 4500),
              {"https://www.a.example/x", "https://b.example/y", "https://www.a.example/z",
               "https://claude.ai/chat/1", "https://www.anthropic.com/news"}),
      part("aside", {{"left", 0},
                     {"top", 400},
                     {"width", 200},
                     {"height", 100},
                     {"headings", {"Findings"}},
                     {"links", {"https://claude.site/p/1"}}}),
  }));
  auto snap = run(scrape_progress_claude(page));
  SCOPED_TRACE(snap.dump());
  EXPECT_EQ(snap["tool_uses"], Record::array({"web_search: search solar prices"}));
  EXPECT_EQ(snap["source_urls"], Record::array({"https://www.a.example/x", "https://b.example/y",
                                                "https://www.a.example/z"}));
  EXPECT_EQ(
      snap["steps"],
      Record::array({"Thinking: Weighing the sources", "Searching: web_search: search solar prices",
                     "Gathering sources (5 and counting)", "Browsing a.example",
                     "Browsing b.example", "Building: Findings", "Artifact: 5k chars"}));
  // While a tool entry is present, progress shows it, although later steps such as Building and
  // Artifact exist.
  EXPECT_EQ(snap["progress"], "web_search: search solar prices");
  // The ticker's 5 and the three collected addresses are kept apart: observed_sources takes the
  // claimed number and sources the counted one. The searches field also reads 5, though the page
  // has a single search entry.
  EXPECT_EQ(snap["observed_sources"], 5);
  EXPECT_EQ(snap["searches"], 5);
  EXPECT_EQ(snap["sources"], 3);
  EXPECT_EQ(snap["status"], "generating");
  EXPECT_EQ(snap["phase"], "thinking");
  // The keys are collected in iteration order and compared as a full, ordered list. Adding,
  // removing or moving a field in the snapshot therefore breaks this check and needs a change
  // here.
  std::vector<std::string> keys;
  for (auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("status", "phase", "progress", "thinking", "sources",
                                           "source_urls", "sections", "steps", "tool_uses",
                                           "partial_text_len", "plan", "model", "title",
                                           "panel_open", "searches", "observed_sources"));
}

// Covers three sources of title and steps: the preview lines of an artifact card, the second
// argument of the page builder, and the rows of a docked panel.
TEST_F(ClaudePage, CardPreviewsAndPanelRows) {
  Record card =
      part("message",
           {{"text", "Here is the report."},
            {"artifact",
             {"Solar market report", "Prices fell by a fifth", "abc", "Vendors consolidated"}}});
  // With the bare name Claude as the second argument, the title has to come from the card's first
  // line. The lines after it become steps, but the three-letter "abc" does not, so the two real
  // sentences stand next to each other at 0 and 1.
  auto preview = run(scrape_progress_claude(claude(parts({card}), "Claude")));
  SCOPED_TRACE(preview.dump());
  EXPECT_EQ(preview["title"], "Solar market report");
  // Further steps may follow, so only a minimum is required. The test stops here if the two
  // indexes below would not exist.
  ASSERT_GE(preview["steps"].size(), 2u);
  EXPECT_EQ(preview["steps"][0], "Prices fell by a fifth");
  EXPECT_EQ(preview["steps"][1], "Vendors consolidated");
  EXPECT_EQ(preview["panel_open"], false);

  // Without any card the title is taken from "Solar survey - Claude", with the trailing product
  // name cut off.
  auto titled = run(scrape_progress_claude(claude(parts({}), "Solar survey - Claude")));
  EXPECT_EQ(titled["title"], "Solar survey");

  // One row is ticked and one still spins. Both become steps word for word, and progress names the
  // spinning one, which here is also the last.
  Record rows = Record::array({{{"text", "Searched vendor pricing pages"}, {"check", true}},
                               {{"text", "Reading the annual filings"}, {"spinner", true}}});
  auto panel = run(scrape_progress_claude(claude(parts({docked({{"rows", rows}})}))));
  SCOPED_TRACE(panel.dump());
  EXPECT_EQ(panel["panel_open"], true);
  EXPECT_EQ(panel["steps"],
            Record::array({"Searched vendor pricing pages", "Reading the annual filings"}));
  EXPECT_EQ(panel["progress"], "Reading the annual filings");
}

// The scrape is handed to the shared helper without being run here, so the helper can observe both
// the result and the logging. The page must be closed first, or the scrape would succeed.
TEST_F(ClaudePage, AClosedPageGivesTheFailureRecordAfterOneWarning) {
  auto page = claude(parts({message("Report")}));
  run(page->close());
  zv::testkit::expect_closed_page_scrape(scrape_progress_claude(page), "Claude");
}

TEST_F(ClaudePage, DetectorVerdicts) {
  // The 17 reappears as text=17 in the reasons below. It shows that the done line and the button
  // labels on the same page are left out of the count.
  const Record body = message("Final report body");  // 17 characters
  const Record done = text("Research complete \u00b7 42 sources");
  const Record ticker = text("17 sources and counting");
  const Record prose = {{"prose", "The finished report, long enough to be a panel of text."}};
  // Works on a copy, so the shared prose record stays as it is and each call yields a separate
  // panel.
  auto with_buttons = [&](Record buttons) {
    Record p = prose;
    p["buttons"] = buttons;
    return docked(p);
  };
  // Copy and Publish together near the top of a panel mark a finished report. The cases below
  // bound "near": a button at 96 still counts and one at 120 does not. Copy without a partner is
  // not enough.
  const Record affordances =
      with_buttons(Record::array({header_button("Copy", 10), header_button("Publish", 50)}));
  const std::string no_marker = "no_done_marker (no research_complete text/card/affordances)";
  // The table fixes the precedence. A stop button, a streaming message or a running skeleton
  // blocks completion even beside a done line. Next comes the ticker: a done line with a source
  // count or a completed research card overrides it as stale, but a loose done line or header
  // buttons do not. Without a ticker, header buttons suffice. Even a valid marker is refused when
  // text, sources and steps are all zero.
  struct Case {
    const char* name;
    Record parts;
    bool done;
    // The reason is compared in full, because two refusals with the same flag may come from
    // different branches.
    std::string reason;
  } cases[] = {
      {"a stop research button beside the done line",
       parts({done, body, part("button", {{"text", " Stop research "}})}), false,
       "stop_btn_present (text=17)"},
      {"a stop label", parts({done, body, part("button", {{"label", "Stop response"}})}), false,
       "stop_btn_present (text=17)"},
      {"a streaming message", parts({done, body, part("streaming")}), false,
       "stop_btn_present (text=17)"},
      {"a running skeleton", parts({done, body, part("animation", {{"state", "running"}})}), false,
       "stop_btn_present (text=17)"},
      {"a finished skeleton", parts({done, body, part("animation", {{"state", "finished"}})}), true,
       "no_stop + research_complete_marker"},
      {"a hidden skeleton", parts({done, body, part("animation", {{"state", "hidden"}})}), true,
       "no_stop + research_complete_marker"},
      {"the ticker and the done line", parts({ticker, done, body}), true,
       "no_stop + research_complete_marker (stale live-ticker overridden)"},
      {"the ticker and a loose done line", parts({ticker, text("Research complete"), body}), false,
       "live_sources_counting"},
      {"the ticker and header affordances", parts({ticker, body, affordances}), false,
       "live_sources_counting"},
      {"the ticker and a research card",
       parts({ticker, body, part("card", {{"text", "Market study"}, {"status", "complete"}})}),
       true, "no_stop + research_complete_marker (stale live-ticker overridden)"},
      {"header affordances alone", parts({body, affordances}), true,
       "no_stop + artifact_header_affordances"},
      {"a share label counts as publish",
       parts({body, with_buttons(Record::array(
                        {header_button("Copy", 10), {{"label", "Share artifact"}, {"top", 96}}}))}),
       true, "no_stop + artifact_header_affordances"},
      {"Copy 120 px below the top",
       parts({body, with_buttons(Record::array(
                        {header_button("Copy", 120), header_button("Publish", 10)}))}),
       false, no_marker},
      {"a lone Copy", parts({body, with_buttons(Record::array({header_button("Copy", 10)}))}),
       false, no_marker},
      {"a done line and nothing to count", parts({done}), false,
       "done_marker_but_empty_snapshot (text=0, sources=0, steps=0)"},
      {"the report-ready callout", parts({text("Boom! Your research report is ready"), body}), true,
       "no_stop + research_complete_marker"},
      {"the callout in lower case", parts({text("boom! your research report is ready"), body}),
       false, no_marker},
      {"the older completed-in line", parts({text("Research completed in 5m"), body}), true,
       "no_stop + research_complete_marker"},
      {"prose about research completing", parts({text("the research completes soon"), body}), false,
       no_marker},
      {"nothing but text", parts({body}), false, no_marker},
  };
  for (auto& c : cases) {
    CompletionVerdict v = run(detect_completion_claude(claude(c.parts)));
    SCOPED_TRACE(std::string(c.name) + ": " + v.snap.dump());
    EXPECT_EQ(v.done, c.done);
    EXPECT_EQ(v.reason, c.reason);
    // Refusals must carry the measurements too, not only completions. A missing text_len ends the
    // whole test, so later cases do not run.
    ASSERT_TRUE(v.snap.contains("text_len"));
  }
}

// Shows where the three numbers of the verdict come from: three rows give steps 3, three links
// give sources 3, and text_len is the length of the panel's own text.
TEST_F(ClaudePage, TheDockedPanelFeedsTheSnapshot) {
  Record rows = Record::array({{{"text", "First finding of the study"}},
                               {{"text", "Second finding of the study"}},
                               {{"text", "Third finding of the study"}}});
  auto page = claude(parts(
      {text("Research complete \u00b7 3 sources"),
       docked(
           {{"tag", "div"},
            {"id", "report"},
            {"rows", rows},
            {"prose", "The finished report sits in this panel."},
            {"links", {"https://a.example/1", "https://b.example/2", "https://c.example/3"}}})}));
  // The length is read from the browser because rendering decides the line breaks between rows,
  // prose and links. A number written here would depend on the fixture's layout.
  auto panel_len = eval(page, "() => document.getElementById('report').innerText.length");
  CompletionVerdict v = run(detect_completion_claude(page));
  EXPECT_TRUE(v.done) << v.reason;
  EXPECT_EQ(v.reason, "no_stop + research_complete_marker");
  // Comparing the dumped text also fixes the order of the keys and rules out extra ones.
  EXPECT_EQ(v.snap.dump(), Record({{"text_len", panel_len}, {"sources", 3}, {"steps", 3}}).dump());

  // Two panels with text of one length: the smaller one is measured.
  auto twins = claude(parts({
      text("Research complete \u00b7 3 sources"),
      docked({{"tag", "section"},
              {"prose", repeat('p', 60)},
              {"inline_links", Record::array({pair("https://a.example/1", "ab"),
                                              pair("https://a.example/2", "cd")})}}),
      docked({{"tag", "section"},
              {"left", 600},
              {"width", 640},
              {"prose", repeat('p', 60)},
              {"inline_links", Record::array({pair("https://b.example/1", "abcd")})}}),
  }));
  // Confirms the premise of the tie. The link texts "ab" and "cd" in one panel add up to the four
  // characters of "abcd" in the other, so the lengths should agree. If they did not, the choice
  // could rest on length and the check on size would prove nothing.
  auto lens =
      eval(twins,
           "() => Array.from(document.querySelectorAll('section')).map((s) => s.innerText.length)");
  ASSERT_EQ(lens.size(), 2u);
  ASSERT_EQ(lens[0], lens[1]);
  CompletionVerdict twin = run(detect_completion_claude(twins));
  // The narrower panel, 640 against 840 wide, has one link and the wider has two, so a 2 here
  // would mean that the wrong panel was measured.
  EXPECT_EQ(twin.snap["sources"], 1) << twin.snap.dump();
}

// Runs the probe in both modes. The strict mode refuses the card whose second line gives sources
// and elapsed time, while a counted done line or the callout passes in both. The count may contain
// a thousands comma, as in 1,204, and a done line without a count fails in both.
TEST_F(ClaudePage, ModernMarkerStrictAndNot) {
  Record card_only = parts(
      {part("message", {{"text", "Done."},
                        {"artifact", {"Solar market report", "\u00b7 42 sources \u00b7 12m"}}})});
  struct Case {
    const char* name;
    Record parts;
    bool loose, strict;
  } cases[] = {
      {"the card title with sources and elapsed time", card_only, true, false},
      {"the done line with a source count", parts({text("Research completed - 1,204 sources")}),
       true, true},
      {"the report-ready callout", parts({text("Boom! Research report is ready")}), true, true},
      {"a loose done line", parts({text("Research complete")}), false, false},
      {"nothing", parts({message("Hello")}), false, false},
  };
  for (auto& c : cases) {
    // Both calls probe the same page, so a difference between them can only come from the strict
    // flag.
    auto page = claude(c.parts);
    EXPECT_EQ(run(_claude_modern_marker(page)), c.loose) << c.name;
    EXPECT_EQ(run(_claude_modern_marker(page, true)), c.strict) << c.name;
  }
}

// A closed page must yield an ordinary verdict, not an exception. The done line on it would have
// given done had the page been open.
TEST_F(ClaudePage, DetectorAndMarkerOnAClosedPage) {
  auto page = claude(parts({text("Research complete \u00b7 3 sources"), message("Report")}));
  run(page->close());
  CompletionVerdict v = run(detect_completion_claude(page));
  EXPECT_FALSE(v.done);
  EXPECT_EQ(v.reason, std::string("detect_error: ") + zv::cdp::kTargetClosedText);
  // The object check is needed because a null record counts as empty too.
  EXPECT_TRUE(v.snap.is_object() && v.snap.empty()) << v.snap.dump();
  // The probe has no place for a reason, so a closed page simply answers false in either mode.
  EXPECT_FALSE(run(_claude_modern_marker(page)));
  EXPECT_FALSE(run(_claude_modern_marker(page, true)));
}

}  // namespace
