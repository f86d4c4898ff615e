// The Gemini scraper and completion detector on the gemini.google.com fixture conversation.
#include <gmock/gmock.h>

#include "browser/gemini/progress.hpp"
#include "tests/browser/research_page.hpp"

using zv::Record;
using zv::browser::CompletionVerdict;
using zv::browser::gemini::detect_completion_gemini;
using zv::browser::gemini::scrape_progress_gemini;
using zv::testkit::part;
using zv::testkit::parts;

namespace {

Record row(const std::string& text, bool spinner = false, bool check = false) {
  return {{"text", text}, {"spinner", spinner}, {"check", check}};
}
Record panel(int left, int width, Record rows, Record extra = Record::object()) {
  Record p = {{"left", left}, {"top", 60}, {"width", width}, {"height", 400}, {"rows", rows}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return part("panel", p);
}
Record response(const std::string& text, Record headings = Record::array()) {
  return part("response", {{"text", text}, {"headings", headings}});
}
Record button(const std::string& text, const std::string& label = "") {
  Record b = {{"text", text}};
  if (!label.empty()) b["label"] = label;
  return part("button", b);
}

class GeminiPage : public zv::testkit::ResearchPageTest {};

TEST_F(GeminiPage, StatusPhaseAndProgressFollowThePage) {
  const Record plan = part("plan", {{"text", "1. Survey the market\n2. Compare vendors"}});
  const Record text = response("The report so far.");
  struct Case {
    const char* name;
    Record parts;
    const char* status;
    const char* phase;
    const char* progress;
  } cases[] = {
      {"an enabled Start button, even beside a stop control",
       parts({plan, part("start", {{"state", "enabled"}}), button("", "Stop")}), "generating",
       "planning", "Research plan ready — awaiting Start"},
      {"a disabled Start button", parts({plan, part("start", {{"state", "disabled"}})}), "idle",
       "planning", ""},
      {"an aria-disabled Start button", parts({plan, part("start", {{"state", "aria-disabled"}})}),
       "idle", "planning", ""},
      {"a hidden Start button", parts({plan, part("start", {{"state", "hidden"}})}), "idle",
       "planning", ""},
      {"not active, with steps and text",
       parts({part("step", {{"text", "Outline drafted"}}), text}), "complete", "researching",
       "Outline drafted"},
      {"a plan only", parts({plan}), "idle", "planning", ""},
      {"text only", parts({text}), "complete", "done", ""},
      {"nothing", parts({}), "idle", "waiting", ""},
      {"a stop label", parts({text, button("", "Stop")}), "generating", "researching", ""},
      {"a lower-case stop label", parts({text, button("", "stop response")}), "generating",
       "researching", ""},
      {"a Cancel text", parts({text, button("  Cancel ")}), "generating", "researching", ""},
      {"a streaming marker", parts({text, part("streaming")}), "generating", "researching", ""},
      {"a running animation", parts({text, part("animation", {{"state", "running"}})}),
       "generating", "researching", ""},
      {"a finished animation", parts({text, part("animation", {{"state", "finished"}})}),
       "complete", "done", ""},
      {"a hidden pulsing skeleton", parts({text, part("animation", {{"state", "hidden"}})}),
       "complete", "done", ""},
      {"a last step still reading",
       parts({part("step", {{"text", "Reading the annual filings"}}), text}), "generating",
       "researching", "Reading the annual filings"},
  };
  for (auto& c : cases) {
    auto snap = run(scrape_progress_gemini(gemini(c.parts)));
    SCOPED_TRACE(std::string(c.name) + ": " + snap.dump());
    EXPECT_EQ(snap["status"], c.status);
    EXPECT_EQ(snap["phase"], c.phase);
    EXPECT_EQ(snap["progress"], c.progress);
  }
}

TEST_F(GeminiPage, TheSnapshotKeepsTheScriptsKeyOrder) {
  auto page = gemini(parts({part("title", {{"text", "Vendor survey"}}),
                            part("button", {{"text", "Hide thinking"}}),
                            response("Body", Record::array({{{"text", "Market"}, {"done", true}},
                                                            {{"text", "Vendors"}}}))}),
                     "ignored - Gemini");
  auto snap = run(scrape_progress_gemini(page));
  std::vector<std::string> keys;
  for (auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("status", "phase", "progress", "thinking", "sources",
                                     "source_urls", "sections", "steps", "partial_text_len", "plan",
                                     "title", "model", "panel_open", "observed_sources", "searches",
                                     "sections_done", "sections_total", "thinking_visible"))
      << snap.dump();
  EXPECT_EQ(snap["title"], "Vendor survey");
  EXPECT_EQ(snap["sections"], Record::array({"Market", "Vendors"}));
  EXPECT_EQ(snap["sections_done"], 1);
  EXPECT_EQ(snap["sections_total"], 2);
  EXPECT_EQ(snap["thinking"], "");
  EXPECT_EQ(snap["model"], "");
  EXPECT_EQ(snap["observed_sources"], 0);
}

TEST_F(GeminiPage, ThinkingVisibleOnlyWhileTheExpanderOffersToHide) {
  struct Case {
    Record parts;
    bool present;
  } cases[] = {
      {parts({button("Hide thinking")}), true},
      {parts({button("Show thinking")}), false},
      {parts({}), false},
  };
  for (auto& c : cases) {
    auto snap = run(scrape_progress_gemini(gemini(c.parts)));
    EXPECT_EQ(snap.contains("thinking_visible"), c.present) << snap.dump();
    if (c.present) {
      EXPECT_EQ(snap["thinking_visible"], true);
    }
  }
  auto titled = run(scrape_progress_gemini(gemini(parts({}), "Solar survey - Gemini")));
  EXPECT_EQ(titled["title"], "Solar survey");
}

TEST_F(GeminiPage, PanelsCountOnlyFromTheirSizeAndPlace) {
  // 0.45 of the 1280-pixel window is 576.
  const Record rows = Record::array(
      {row("Searched the vendor pages", false, true), row("Reading the annual filings", true)});
  const Record extra = {{"note", "Visited 40 websites"},
                        {"links",
                         {"https://vendor.example/a", "https://gemini.google.com/app/123",
                          "https://accounts.google.com/signin"}}};
  struct Case {
    const char* name;
    int left, width;
    bool counts;
  } cases[] = {
      {"220 wide, ending at 576", 356, 220, true},
      {"219 wide", 600, 219, false},
      {"ending left of 576", 100, 475, false},
      {"a right-docked panel", 880, 400, true},
  };
  for (auto& c : cases) {
    auto page = gemini(parts({panel(c.left, c.width, rows, extra)}));
    auto snap = run(scrape_progress_gemini(page));
    SCOPED_TRACE(std::string(c.name) + ": " + snap.dump());
    EXPECT_EQ(snap["panel_open"], false);
    // The page's link query sees the panel's links too; only its own hosts are dropped.
    EXPECT_EQ(snap["source_urls"], Record::array({"https://vendor.example/a"}));
    if (c.counts) {
      EXPECT_EQ(snap["steps"],
                Record::array({"Searched the vendor pages", "Reading the annual filings"}));
      EXPECT_EQ(snap["progress"], "Reading the annual filings");
      EXPECT_EQ(snap["searches"], 40);
    } else {
      EXPECT_EQ(snap["steps"], Record::array());
      EXPECT_EQ(snap["progress"], "");
      EXPECT_EQ(snap["searches"], 0);
    }
  }
}

TEST_F(GeminiPage, ProgressPrefersTheOpenRowThenTheCompositeLine) {
  const Record headings = Record::array({{{"text", "Market size"}}, {{"text", "Vendors"}}});
  const Record no_spinner =
      Record::array({row("Searched the vendor pages", false, true),
                     row("Comparing the price lists"), row("Read the annual filings")});
  auto open_row = run(scrape_progress_gemini(gemini(parts({panel(880, 400, no_spinner)}))));
  EXPECT_EQ(open_row["progress"], "Comparing the price lists");

  auto composite = run(scrape_progress_gemini(gemini(
      parts({panel(880, 400, no_spinner, {{"note", "40 sources"}}), response("Body", headings)}))));
  EXPECT_EQ(composite["searches"], 40);
  EXPECT_EQ(composite["progress"], "Researching 40 websites — currently on \"Vendors\"");

  auto no_count = run(scrape_progress_gemini(
      gemini(parts({panel(880, 400, no_spinner), response("Body", headings)}))));
  EXPECT_EQ(no_count["searches"], 0);
  EXPECT_EQ(no_count["progress"], "Comparing the price lists");

  auto count_only = run(scrape_progress_gemini(
      gemini(parts({panel(880, 400, Record::array(), {{"note", "12 searches, 3 sites"}})}))));
  EXPECT_EQ(count_only["progress"], "Researching 12 websites");
}

TEST_F(GeminiPage, SourcesComeFromCardsLinksAndThePanel) {
  auto snap = run(scrape_progress_gemini(gemini(parts({
      part("source_card", {{"href", "https://one.example/a"}}),
      part("link", {{"href", "https://two.example/b"}}),
      part("link", {{"href", "https://one.example/a"}}),
      part("link", {{"href", "https://gemini.google.com/app/abc"}}),
      part("link", {{"href", "https://accounts.google.com/x"}}),
      panel(880, 400, Record::array(), {{"links", {"https://three.example/c"}}}),
  }))));
  EXPECT_EQ(snap["source_urls"], Record::array({"https://one.example/a", "https://two.example/b",
                                                "https://three.example/c"}));
  EXPECT_EQ(snap["sources"], 3);
}

TEST_F(GeminiPage, AClosedPageGivesTheFailureRecordAfterOneWarning) {
  auto page = gemini(parts({response("Body")}));
  run(page->close());
  zv::testkit::expect_closed_page_scrape(scrape_progress_gemini(page), "Gemini");
}

TEST_F(GeminiPage, DetectorVerdicts) {
  const std::string body = "Report body of twenty";  // 21 characters
  const Record trio[] = {button("Contents"), button("Share & Export"), button("Create")};
  const std::string len = "(text=21)";
  struct Case {
    const char* name;
    Record parts;
    bool done;
    std::string reason;
  } cases[] = {
      {"a stop button beside the trio",
       parts({response(body), trio[0], trio[1], trio[2], button("", "Stop")}), false,
       "stop_btn_present " + len},
      {"a role button labelled stop",
       parts({response(body), trio[0], trio[1], trio[2],
              part("role_button", {{"label", "Stop Response"}})}),
       false, "stop_btn_present " + len},
      {"a Cancel text", parts({response(body), button(" cancel ")}), false,
       "stop_btn_present " + len},
      {"the trio with a leftover Start button and a spinner",
       parts({response(body), trio[0], trio[1], trio[2], part("start", {{"state", "enabled"}}),
              part("animation", {{"state", "running"}})}),
       true,
       "no_stop + report_button_trio (Contents/Share & Export/Create) (stale start-btn "
       "overridden; weak running-signal overridden)"},
      {"the trio alone", parts({response(body), trio[0], trio[1], trio[2]}), true,
       "no_stop + report_button_trio (Contents/Share & Export/Create)"},
      {"the trio with a streaming marker",
       parts({response(body), trio[0], trio[1], trio[2], part("streaming")}), true,
       "no_stop + report_button_trio (Contents/Share & Export/Create) (weak running-signal "
       "overridden)"},
      {"Create image and Share & Export", parts({response(body), button("Create image"), trio[1]}),
       true, "no_stop + share_export_visible"},
      {"Create image and Share & Export with a spinner",
       parts({response(body), button("Create image"), trio[1],
              part("animation", {{"state", "running"}})}),
       false, "running_weak_signal " + len},
      {"Share and Export with a leftover Start button",
       parts({response(body), trio[1], part("start", {{"state", "enabled"}})}), false,
       "start_research_btn_visible (pre-research)"},
      {"the completion line in a response",
       parts({response("I've completed your research."), part("start", {{"state", "enabled"}})}),
       true, "no_stop + completed_chat_text (stale start-btn overridden)"},
      {"the completion line with a typographic apostrophe",
       parts({response("I\u2019ve completed your research.")}), true,
       "no_stop + completed_chat_text"},
      {"the completion line only inside the user's bubble",
       parts({part("query", {{"text", "Say I've completed your research when done"}}),
              response(body)}),
       false, "no_done_marker (trio/completion-text/Share & Export all missing)"},
      {"a hidden Start button", parts({response(body), part("start", {{"state", "hidden"}})}),
       false, "no_done_marker (trio/completion-text/Share & Export all missing)"},
      {"a visible Start button", parts({part("start", {{"state", "enabled"}})}), false,
       "start_research_btn_visible (pre-research)"},
      {"a finished animation beside Share",
       parts({response(body), button("Share"), part("animation", {{"state", "finished"}})}), true,
       "no_stop + share_export_visible"},
  };
  for (auto& c : cases) {
    CompletionVerdict v = run(detect_completion_gemini(gemini(c.parts)));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v.done, c.done);
    EXPECT_EQ(v.reason, c.reason);
    ASSERT_TRUE(v.snap.contains("text_len")) << v.snap.dump();
  }
  auto page =
      gemini(parts({response("First answer"),
                    part("response", {{"text", body},
                                      {"links", {"https://a.example/", "https://b.example/"}}})}));
  auto last_len =
      eval(page, "() => document.querySelectorAll('message-content')[1].innerText.length");
  auto counted = run(detect_completion_gemini(page));
  EXPECT_EQ(counted.snap.dump(),
            Record({{"text_len", last_len}, {"sources", 2}, {"steps", 0}}).dump());
}

TEST_F(GeminiPage, DetectorOnAClosedPage) {
  auto page = gemini(parts({response("Body")}));
  run(page->close());
  CompletionVerdict v = run(detect_completion_gemini(page));
  EXPECT_FALSE(v.done);
  EXPECT_EQ(v.reason, std::string("detect_error: ") + zv::cdp::kTargetClosedText);
  EXPECT_TRUE(v.snap.is_object() && v.snap.empty()) << v.snap.dump();
}

}  // namespace
