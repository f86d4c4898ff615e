// The ChatGPT progress scraper against the fixture site.
#include <gmock/gmock.h>

#include "browser/chatgpt/scripts.hpp"
#include "tests/browser/chatgpt/page.hpp"
#include "tests/core/capture.hpp"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zv::Record;
using zv::browser::chatgpt::scrape_progress_chatgpt;
using zv::testkit::ScopedEnv;

namespace {

// The exact key set of a snapshot. `scrape` compares it after sorting both sides, so the order
// here is free, but a key added to or dropped from the snapshot fails every test that calls
// `scrape` until this list follows.
const std::vector<std::string> kSnapshotKeys = {
    "status", "phase", "progress", "thinking", "sources",    "source_urls", "sections",
    "steps",  "plan",  "model",    "title",    "panel_open", "searches",    "partial_text_len"};

// Takes its argument by value, so sorting leaves the caller's list, such as the constant above, as
// it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.items()) out.push_back(k);
  return out;
}

// Every entry must be a string; `get` throws on another type, which fails the test instead of
// passing a converted value on.
std::vector<std::string> strings(const Record& list) {
  std::vector<std::string> out;
  for (auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// The range is half open: from 0 to 30 gives the thirty links ending in 0 to 29.
Record links(const std::string& prefix, int from, int to) {
  Record out = Record::array();
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Tests set the fixture state with `open`, run `scrape` and then check the snapshot, the scripts
// that ran and the clicks the page counted. `scrape` refills `ran_` and `last_trace_` each time,
// so both describe the latest scrape alone.
class ChatGptProgress : public zv::testkit::ChatGptPageTest {
 protected:
  // One scrape; the snapshot must hold the invariants every snapshot holds. `ran_` lists the
  // scripts it ran, as "A@host" (host page) or "D@frame" (the Deep Research frame).
  Record scrape(const zv::cdp::PagePtr& page, const Record& state) {
    namespace js = zv::browser::chatgpt::js;
    // Keyed by the full script text, so a script is recognised only if the scraper runs exactly
    // this string. Another script shows up as `?`, which makes an exact comparison of `ran_` fail.
    const std::map<std::string, std::string> names = {
        {js::kHostPage, "A"},
        {js::kSidePanel, "B"},
        {zv::browser::chatgpt::_CHATGPT_INLINE_ACTIVITY_JS, "C"},
        {js::kResearchFrame, "D"},
        {js::kSourcesControl, "E1"},
        {js::kFrameLinks, "E2"},
        {js::kPlanRows, "F1"},
        {js::kExpandedLinks, "F2"}};
    // Emptied first, so that a second scrape in the same test is checked on its own scripts.
    ran_.clear();
    // The observer holds references to `names` and `page`, so it must not stay set once this
    // method has returned.
    zv::browser::set_script_observer(
        [&](const zv::cdp::FramePtr& f, const std::string& s) {
          auto it = names.find(s);
          // Any frame other than the main one is labelled `@frame`; the label does not tell child
          // frames apart.
          ran_.push_back((it == names.end() ? "?" : it->second) +
                         (f == page->main_frame() ? "@host" : "@frame"));
        });
    // Clears the observer in a destructor, so it also goes when the scrape throws. Being declared
    // after `names`, the guard is destroyed before the map the observer refers to.
    struct Unobserve {
      ~Unobserve() { zv::browser::set_script_observer(nullptr); }
    } unobserve;
    auto snap = run(scrape_progress_chatgpt(page));
    std::string ran;
    for (auto& r : ran_) ran += r + " ";
    // Kept in a member because the caller needs it after the return, to attach it to its own
    // checks with `SCOPED_TRACE`.
    last_trace_ =
        "fixture state: " + state.dump() + "\nscripts: " + ran + "\nsnapshot: " + snap.dump(1);
    EXPECT_EQ(sorted(keys_of(snap)), sorted(kSnapshotKeys)) << last_trace_;
    // The default of -1 can equal no list size, so a snapshot without `sources` fails here as
    // well.
    EXPECT_EQ(snap.value("sources", -1), static_cast<int>(snap["source_urls"].size()))
        << last_trace_;
    return snap;
  }
  // Reads the page's own click counter from the body's data attributes, which are strings, hence
  // `Number`. Any `where` other than "host" means the first sandbox frame.
  int clicks(const zv::cdp::PagePtr& page, const std::string& where = "host") {
    auto script = std::string("() => Number(document.body.dataset.clicks)");
    return (where == "host" ? run(zv::browser::eval_script(page, script)) : in_frame(page, script))
        .get<int>();
  }
  // Counts clicks on one element of the first sandbox frame. The tests use the id `sources` for
  // the sources control and `plan-0` for the first plan row.
  int control_clicks(const zv::cdp::PagePtr& page, const std::string& id) {
    return in_frame(page, "() => Number(document.getElementById('" + id + "').dataset.clicks)")
        .get<int>();
  }
  std::string last_trace_;
  std::vector<std::string> ran_;
};

// A page without frames, stop control or research keyword. It runs the three host scripts and
// stops there, so the finished state has to come from the text alone.
TEST_F(ChatGptProgress, PlainChatReadsHostPageAndDrawerAndClicksNothing) {
  // 150 characters are enough for `complete`, which starts above 100.
  std::string report(150, 'w');
  Record host = {
      {"title", "Quarterly brief"},
      {"model", "GPT-5 Thinking"},
      {"thinking", "Weighing the filings"},
      {"turn",
       {{"rows",
         {"Browsed 12 sources", "Searching the archive for filings", "Checking the figures twice",
          "example.org", "Checking the figures twice"}},
        {"chips", {"news.example.com"}},
        {"prose", {"Reading this is part of the prose", "docs.example.net"}},
        {"headings", {"Summary", "Details"}},
        {"text", report},
        {"links",
         {"https://out.example/a", "https://chatgpt.com/link?url=https%3A%2F%2Fwrapped.example%2Fb",
          "https://chatgpt.com/link?url=ftp%3A%2F%2Fnot-http.example", "https://openai.com/blog",
          "https://out.example/a"}}}}};
  auto page = open(host);
  auto snap = scrape(page, host);
  SCOPED_TRACE(last_trace_);

  EXPECT_EQ(snap["title"], "Quarterly brief");
  EXPECT_EQ(snap["model"], "GPT-5 Thinking");
  EXPECT_EQ(snap["thinking"], "Weighing the filings");
  // The drawer's rows: verb rows and host chips outside the prose, each once; in the prose
  // only verb rows.
  EXPECT_THAT(strings(snap["steps"]),
              ElementsAre("Searching the archive for filings", "Checking the figures twice",
                          "example.org", "news.example.com", "Reading this is part of the prose"));
  // The summary row feeds `progress` and the search count and stays out of `steps`.
  EXPECT_EQ(snap["progress"], "Browsed 12 sources");
  EXPECT_EQ(snap["searches"], 12);
  // Redirector links give their outside target; the service's own links are dropped.
  EXPECT_THAT(strings(snap["source_urls"]),
              ElementsAre("https://out.example/a", "https://wrapped.example/b"));
  EXPECT_THAT(strings(snap["sections"]), ElementsAre("Summary", "Details"));
  // There are no plan rows here, so the outline is built from the two section headings.
  EXPECT_EQ(snap["plan"], "Research outline: Summary → Details");
  // The turn holds rows, chips and headings besides the report, so the expected length is measured
  // in the page instead of being taken from `report`.
  auto turn_len = run(zv::browser::eval_script(
      page, "() => document.querySelector('article').innerText.trim().length"));
  EXPECT_EQ(snap["partial_text_len"], turn_len);
  EXPECT_EQ(snap["status"], "complete");
  EXPECT_EQ(snap["phase"], "done");
  EXPECT_EQ(snap["panel_open"], false);
  EXPECT_EQ(clicks(page), 0);
  // Without a Deep Research frame none of the frame scripts runs.
  EXPECT_THAT(ran_, ElementsAre("A@host", "B@host", "C@host"));
}

// Covers which signal decides. A stop control, a keyword or an active frame each give
// `generating`; the phase becomes `deep_research` with the keyword or the frame, and `researching`
// with a stop control alone. Without them the text length decides: 101 characters are `complete`,
// 100 are `idle`. The generic progress sentence appears while generating, even when the frame has
// an activity text of its own.
TEST_F(ChatGptProgress, StatusAndPhaseFromStopControlsKeywordsAndText) {
  struct Case {
    const char* name;
    Record host;
    Record frames;
    const char* status;
    const char* phase;
    const char* progress;
  } cases[] = {
      {"stop by aria-label",
       {{"stop", "aria-label"}, {"turn", {{"text", "Short answer"}}}},
       Record::object(),
       "generating",
       "researching",
       "Deep Research in progress"},
      {"stop by test id, keyword in body",
       {{"stop", "testid"}, {"body_text", "Deep research is underway"}},
       Record::object(),
       "generating",
       "deep_research",
       "Deep Research in progress"},
      {"stop by its text",
       {{"stop", "text"}},
       Record::object(),
       "generating",
       "researching",
       "Deep Research in progress"},
      {"keyword without stop",
       {{"body_text", "Researching the market"}},
       Record::object(),
       "generating",
       "deep_research",
       "Deep Research in progress"},
      {"active frame without stop",
       {{"frames", {"main"}}},
       {{"main", {{"activity", "Browsing the archive"}}}},
       "generating",
       "deep_research",
       "Deep Research in progress"},
      {"101 characters",
       {{"turn", {{"text", std::string(101, 'a')}}}},
       Record::object(),
       "complete",
       "done",
       ""},
      {"100 characters",
       {{"turn", {{"text", std::string(100, 'a')}}}},
       Record::object(),
       "idle",
       "waiting",
       ""},
      {"done text in the frame changes nothing",
       {{"turn", {{"text", std::string(100, 'a')}}}, {"frames", {"main"}}},
       {{"main", {{"done", "Research completed"}}}},
       "idle",
       "waiting",
       ""},
  };
  // Each case sets its state and loads the page again, so nothing carries over from the case
  // before.
  for (auto& c : cases) {
    auto page = open(c.host, c.frames);
    auto snap = scrape(page, c.host);
    // Has to follow `scrape`, which fills `last_trace_`; placed earlier it would show the case
    // before.
    SCOPED_TRACE(std::string(c.name) + "\n" + last_trace_);
    EXPECT_EQ(snap["status"], c.status);
    EXPECT_EQ(snap["phase"], c.phase);
    EXPECT_EQ(snap["progress"], c.progress);
  }
}

// Among visible strips the largest `top` wins. In the first case 700 is hidden, so 400 beats 100
// and its "12 searches" gives the count. On a tie the first strip stays. A strip also needs an
// activity verb, so "Found 5 sources" is ignored.
TEST_F(ChatGptProgress, TheLowestVisibleActivityStripWins) {
  struct Case {
    const char* name;
    Record strips;
    const char* progress;
    // A number in the strip is not enough: "3 results" and "2 sources" both leave this at 0.
    int searches;
  } cases[] = {
      {"lowest of three, the hidden one ignored",
       {{{"text", "Searching 4 sources"}, {"top", 100}},
        {{"text", "Browsing 12 searches so far"}, {"top", 400}},
        {{"text", "Reading 9 searches"}, {"top", 700}, {"hidden", true}}},
       "Browsing 12 searches so far",
       12},
      {"a count of results is no search count",
       {{{"text", "Thinking over 3 results"}, {"top", 200}}},
       "Thinking over 3 results",
       0},
      {"first of two at the same height",
       {{{"text", "Reading 2 sources first"}, {"top", 300}},
        {{"text", "Reading 3 sources second"}, {"top", 300}}},
       "Reading 2 sources first",
       0},
      {"above the top edge never wins", {{{"text", "Searching 4 sources"}, {"top", -20}}}, "", 0},
      {"no verb, no strip", {{{"text", "Found 5 sources"}, {"top", 300}}}, "", 0},
  };
  for (auto& c : cases) {
    Record host = {{"strips", c.strips}};
    auto page = open(host);
    auto snap = scrape(page, host);
    SCOPED_TRACE(std::string(c.name) + "\n" + last_trace_);
    EXPECT_EQ(snap["progress"], c.progress);
    EXPECT_EQ(snap["searches"], c.searches);
    // The winning strip is also the single step; an empty expected text means that no strip was
    // accepted and no step may appear.
    if (*c.progress)
      EXPECT_THAT(strings(snap["steps"]), ElementsAre(c.progress));
    else
      EXPECT_TRUE(snap["steps"].empty());
  }
}

// The panel must be at least 280 wide and reach far enough right in the 1280 pixel viewport, where
// 0.55 of the width is 704. The first case ends at 880 + 400 = 1280 and passes. The second ends
// there too but is 270 wide. The third is wide enough but ends at 100 + 400 = 500.
TEST_F(ChatGptProgress, OnlyAWideRightDockedSidePanelCounts) {
  // The row with the spinner stands in the middle on purpose: it must become `progress` although
  // another row follows it.
  Record rows = {{{"text", "Searching the archive for filings"}, {"check", true}},
                 {{"text", "Reading three annual reports"}, {"spinner", true}},
                 {{"text", "Comparing the quarterly margins"}}};
  struct Case {
    const char* name;
    int left, width;
    bool found;
  } cases[] = {
      {"wide, docked right", 880, 400, true},
      {"narrower than 280", 1010, 270, false},
      {"ends left of 0.55 of the width", 100, 400, false},
  };
  for (auto& c : cases) {
    Record host = {{"panel",
                    {{"left", c.left},
                     {"width", c.width},
                     {"rows", rows},
                     {"headings", {"Margins"}},
                     {"links", {"https://p.example/1", "https://chatgpt.com/c/1"}}}}};
    auto page = open(host);
    auto snap = scrape(page, host);
    SCOPED_TRACE(std::string(c.name) + "\n" + last_trace_);
    EXPECT_EQ(snap["panel_open"], c.found);
    // An accepted panel supplies progress, steps, sections and links together, and its link back
    // to the service itself is dropped.
    if (c.found) {
      EXPECT_EQ(snap["progress"], "Reading three annual reports");
      EXPECT_THAT(strings(snap["steps"]),
                  ElementsAre("Searching the archive for filings", "Reading three annual reports",
                              "Comparing the quarterly margins"));
      EXPECT_THAT(strings(snap["sections"]), ElementsAre("Margins"));
      EXPECT_THAT(strings(snap["source_urls"]), ElementsAre("https://p.example/1"));
    } else {
      // A rejected panel must leave no trace: its rows and links are still in the page, but none
      // may reach the snapshot.
      EXPECT_TRUE(snap["steps"].empty());
      EXPECT_TRUE(snap["source_urls"].empty());
      EXPECT_EQ(snap["progress"], "");
    }
  }
}

// The accepted drawer holds 53 characters and the rejected one 15. The last case shows that an
// expanded button in the turn is no evidence of a drawer by itself.
TEST_F(ChatGptProgress, TheDrawerCountsAsOpenOnlyAsARealBoxOfText) {
  struct Case {
    const char* name;
    Record turn;
    bool open;
  } cases[] = {
      {"open drawer", {{"drawer", "Thought for a while about the filings and the margins"}}, true},
      {"too little text", {{"drawer", "Thought briefly"}}, false},
      {"an expanded chip is not a drawer",
       {{"html", "<button aria-expanded=\"true\">Sources</button>"}},
       false},
  };
  for (auto& c : cases) {
    Record host = {{"turn", c.turn}};
    auto page = open(host);
    auto snap = scrape(page, host);
    SCOPED_TRACE(std::string(c.name) + "\n" + last_trace_);
    EXPECT_EQ(snap["panel_open"], c.open);
  }
}

// Follows one scrape in which the drawer and the frame both have steps, links and headings, to pin
// down the merge order, the removal of duplicates and the caps.
TEST_F(ChatGptProgress, DeepResearchMergesHostDrawerAndFrame) {
  // Keeps the plan scripts out of the trace; the sources switch stays at its default, so that step
  // still looks for its control.
  ScopedEnv plan_off("VX_PLAN_ITEM_EXPAND", "0");
  // 8 + 80 = 88 characters, so the two rows built from it differ only after the first 80, the part
  // compared for duplicates.
  const std::string long_head = "Reading " + std::string(80, 'x');
  Record rows = {"Searching the archive for filings", "Checking the figures twice",
                 "Comparing two annual reports", "Visiting the regulator's site",
                 long_head + " first"};
  Record frame_steps = Record::array();
  for (int i = 0; i < 19; ++i) frame_steps.push_back("Frame note " + std::to_string(i));
  frame_steps.push_back(long_head + " second");  // same first 80 characters as a drawer row
  frame_steps.push_back("Frame note last");
  Record host_links = links("https://h.example/", 0, 30);
  Record frame_links = links("https://f.example/", 0, 30);
  // Five repeats of host links and one link of the service itself, none of which may take up a
  // place in the merged list.
  for (int i = 0; i < 5; ++i) frame_links.push_back(host_links[i]);
  frame_links.push_back("https://chatgpt.com/c/2");
  Record host = {
      {"turn",
       {{"rows", rows}, {"headings", {"Intro"}}, {"text", "Report so far"}, {"links", host_links}}},
      {"frames", {"main"}}};
  Record frames = {
      {"main",
       {{"steps", frame_steps}, {"links", frame_links}, {"headings", {"Intro", "Findings"}}}}};
  auto page = open(host, frames);
  auto snap = scrape(page, host);
  SCOPED_TRACE(last_trace_);

  // Union of host and frame links, first seen first, capped at 50.
  auto urls = strings(snap["source_urls"]);
  // 30 host links and 30 new frame links make 60 distinct ones. The cap of 50 leaves the frame
  // places 30 to 49, which are its links 0 to 19.
  ASSERT_EQ(urls.size(), 50u);
  EXPECT_EQ(urls[29], "https://h.example/29");
  EXPECT_EQ(urls[30], "https://f.example/0");
  EXPECT_EQ(urls[49], "https://f.example/19");
  EXPECT_EQ(snap["sources"], 50);
  // Drawer rows (longer than the strip's none) then the frame's last 12 steps, the near
  // duplicate dropped, the newest 15 kept.
  auto steps = strings(snap["steps"]);
  // The frame has 21 steps; its last 12 are notes 9 to 18, the near duplicate and the last note.
  // Without the duplicate 11 remain, and with the 5 drawer rows that makes 16. Keeping 15 drops
  // the oldest, "Searching the archive for filings".
  ASSERT_EQ(steps.size(), 15u);
  EXPECT_EQ(steps.front(), "Checking the figures twice");
  EXPECT_EQ(steps[3], long_head + " first");
  EXPECT_THAT(steps, Not(Contains(long_head + " second")));
  EXPECT_EQ(steps.back(), "Frame note last");
  // With no strip and no spinner row, the newest merged step serves as the progress text.
  EXPECT_EQ(snap["progress"], "Frame note last");
  EXPECT_THAT(strings(snap["sections"]), ElementsAre("Intro", "Findings"));
  EXPECT_EQ(snap["status"], "generating");  // the frame is reading
  EXPECT_EQ(snap["phase"], "deep_research");
  EXPECT_EQ(clicks(page), 0);
  EXPECT_EQ(clicks(page, "frame"), 0);
  // No sources control in the frame: nothing to re-read; the plan walk is switched off.
  EXPECT_THAT(ran_, ElementsAre("A@host", "B@host", "C@host", "D@frame", "E1@frame"));
}

// Scrapes the same page twice without reloading. The first pass opens both controls, and the
// second must find them open and leave them alone, since another click could close them again.
TEST_F(ChatGptProgress, SourcesControlAndLivePlanRowAreClickedOnceAndLeftOpen) {
  Record host = {{"frames", {"main"}}};
  // The links under `reveal_links` belong to the closed controls. Only the plan row with the
  // spinner counts as live; the checked one must not be clicked.
  Record frames = {
      {"main",
       {{"sources_control", {{"text", "Sources"}, {"reveal_links", {"https://s.example/1"}}}},
        {"plan",
         {{{"text", "Searching for primary filings"},
           {"spinner", true},
           {"reveal_links", {"https://p.example/1"}}},
          {{"text", "Reading the summaries"}, {"check", true}}}}}}};
  auto page = open(host, frames);
  // Declared outside the lambdas, because `captured` returns the log and the snapshots are needed
  // as well.
  Record first, second;
  auto out = zv::core::test::captured([&] { first = scrape(page, host); });
  SCOPED_TRACE(last_trace_ + "\nlog:\n" + out);
  EXPECT_THAT(out, HasSubstr("[INFO] [ChatGPT] plan-item live-row clicked: \"Searching for "
                             "primary filings\""));
  EXPECT_EQ(control_clicks(page, "sources"), 1);
  EXPECT_EQ(control_clicks(page, "plan-0"), 1);
  // The sources list opened by the click is read after it.
  EXPECT_THAT(strings(first["source_urls"]), Contains("https://s.example/1"));
  EXPECT_EQ(first["progress"], "Searching for primary filings");
  EXPECT_THAT(ran_, ElementsAre("A@host", "B@host", "C@host", "D@frame", "E1@frame", "E2@frame",
                                "F1@frame", "F2@frame"));

  // The page still has the state the first pass left, which is what this pass depends on.
  out = zv::core::test::captured([&] { second = scrape(page, host); });
  EXPECT_THAT(out, Not(HasSubstr("plan-item live-row clicked")));
  EXPECT_EQ(control_clicks(page, "sources"), 1);
  EXPECT_EQ(control_clicks(page, "plan-0"), 1);
  // Both clicks date from the first pass, one on each control, and nothing else in the frame was
  // clicked.
  EXPECT_EQ(clicks(page, "frame"), 2);
  EXPECT_THAT(strings(second["source_urls"]), Contains("https://p.example/1"));
  // Nothing clicked, so no re-read of the sources; the open plan row is still read.
  EXPECT_THAT(ran_, ElementsAre("A@host", "B@host", "C@host", "D@frame", "E1@frame", "F1@frame",
                                "F2@frame"));
  EXPECT_EQ(clicks(page), 0);
}

// Separates opening a row from reading it: a row that is already expanded gets no click, yet its
// links must be collected all the same.
TEST_F(ChatGptProgress, PlanRowLinksAreReadUnderTheExpandedRow) {
  // With this step off, the only click in the frame can come from the plan row.
  ScopedEnv sources_off("VX_SOURCE_PANEL_EXPAND", "0");
  struct Case {
    const char* name;
    bool expanded;
    int clicks;
  } cases[] = {{"clicked open", false, 1}, {"already open: no click, still read", true, 0}};
  for (auto& c : cases) {
    Record host = {{"frames", {"main"}}};
    Record frames = {{"main",
                      {{"sources_control", {{"text", "Sources"}}},
                       {"plan",
                        {{{"text", "Searching for primary filings"},
                          {"spinner", true},
                          {"expanded", c.expanded},
                          {"reveal_links", {"https://p.example/1"}}}}}}}};
    auto page = open(host, frames);
    Record snap;
    auto out = zv::core::test::captured([&] { snap = scrape(page, host); });
    SCOPED_TRACE(std::string(c.name) + "\n" + last_trace_ + "\nlog:\n" + out);
    EXPECT_EQ(control_clicks(page, "plan-0"), c.clicks);
    // The frame does have a sources control, so a count of zero shows that the switch held the
    // click back.
    EXPECT_EQ(control_clicks(page, "sources"), 0);
    // The log line must match a real click, so it is absent when the row was already open.
    EXPECT_EQ(out.find("plan-item live-row clicked") != std::string::npos, c.clicks == 1);
    // After a click the row's links appear only later: only the read under the expanded row
    // can have seen them.
    EXPECT_THAT(strings(snap["source_urls"]), Contains("https://p.example/1"));
    EXPECT_THAT(ran_, ElementsAre("A@host", "B@host", "C@host", "D@frame", "F1@frame", "F2@frame"));
  }
}

// Each switch removes its own scripts and clicks and leaves the other step as it was. In the third
// row " 0" is not trimmed and so does not switch the sources off, while "0" does switch the plan
// off.
TEST_F(ChatGptProgress, EachSwitchOffSkipsItsStep) {
  struct Case {
    // A null pointer stands for an unset variable, which leaves the step on.
    const char* sources;
    const char* plan;
    int sources_clicks, plan_clicks;
    std::vector<std::string> frame_scripts;
  } cases[] = {{"FALSE", nullptr, 0, 1, {"D@frame", "F1@frame", "F2@frame"}},
               {nullptr, "no", 1, 0, {"D@frame", "E1@frame", "E2@frame"}},
               {" 0", "0", 1, 0, {"D@frame", "E1@frame", "E2@frame"}}};
  for (auto& c : cases) {
    // The null pointer is mapped to `nullopt` first, since a `std::string` must not be built from
    // it.
    ScopedEnv s("VX_SOURCE_PANEL_EXPAND",
                c.sources ? std::optional<std::string>(c.sources) : std::nullopt);
    ScopedEnv p("VX_PLAN_ITEM_EXPAND", c.plan ? std::optional<std::string>(c.plan) : std::nullopt);
    Record host = {{"frames", {"main"}}};
    Record frames = {{"main",
                      {{"sources_control", {{"text", "12 sources"}}},
                       {"plan", {{{"text", "Searching for filings"}, {"spinner", true}}}}}}};
    auto page = open(host, frames);
    // The snapshot is not needed here; the checks use the clicks and `ran_`, and `scrape` still
    // tests its own invariants.
    scrape(page, host);
    SCOPED_TRACE(::testing::PrintToString(std::make_pair(c.sources ? c.sources : "(unset)",
                                                         c.plan ? c.plan : "(unset)")) +
                 "\n" + last_trace_);
    EXPECT_EQ(control_clicks(page, "sources"), c.sources_clicks);
    EXPECT_EQ(control_clicks(page, "plan-0"), c.plan_clicks);
    // The host scripts run whatever the switches say, so only the frame part differs from case to
    // case.
    auto want = std::vector<std::string>{"A@host", "B@host", "C@host"};
    want.insert(want.end(), c.frame_scripts.begin(), c.frame_scripts.end());
    EXPECT_EQ(ran_, want);
  }
}

// Cuts the frame off after it has drawn, so it is still listed in the page but each script sent to
// it throws. The scrape must go on with what the host page gave.
TEST_F(ChatGptProgress, FrameFailuresAreSkippedStepByStep) {
  Record host = {{"turn", {{"text", std::string(120, 'a')}}}, {"frames", {"main"}}};
  Record frames = {{"main",
                    {{"sources_control", {{"text", "Sources"}}},
                     {"plan", {{{"text", "Searching for filings"}, {"spinner", true}}}}}}};
  auto page = open(host, frames);
  // Must come after `open`, which waits until the frame can be evaluated.
  cut_off(page);
  Record snap;
  auto out = zv::core::test::captured([&] { snap = scrape(page, host); });
  SCOPED_TRACE(last_trace_ + "\nlog:\n" + out);
  // A failed frame read still lets the sources and plan steps try, each failing on its own.
  EXPECT_THAT(ran_, ElementsAre("A@host", "B@host", "C@host", "D@frame", "E1@frame", "F1@frame"));
  auto lines = zv::core::test::log_tails(out);
  // One line per failed step, in the order they ran. An extra log line from the scrape would fail
  // this too.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[DEBUG] ChatGPT DR iframe evaluate skipped: "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[DEBUG] ChatGPT sources-panel expand skipped: "));
  EXPECT_THAT(lines[2], ::testing::StartsWith("[DEBUG] ChatGPT plan-item walker skipped: "));
  // The 120 characters on the host page are above the limit of 100, so the status survives the
  // loss of the frame.
  EXPECT_EQ(snap["status"], "complete");
}

// Of these values "0", "false" and "no" switch off in whatever case they are written. The rest
// leave the switch on, including unset, empty, "off", and values with a space before or after.
TEST(ChatGptClickSwitch, LowerCasedButNotTrimmed) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", true},       {"1", true},   {"0", false},
               {"false", false},     {"FALSE", false}, {"No", false}, {" 0", true},
               {"false ", true},     {"off", true},    {"yes", true}};
  for (auto& c : cases) {
    ScopedEnv env("VX_SOURCE_PANEL_EXPAND", c.value);
    EXPECT_EQ(zv::browser::chatgpt::chatgpt_click_switch_on("VX_SOURCE_PANEL_EXPAND"), c.on)
        << (c.value ? "'" + *c.value + "'" : "(unset)");
  }
}

// The snapshot checks in `scrape` are not meant for a failed read, so this test bypasses it and
// hands the call to the shared helper, with the name its warning is expected to carry.
TEST_F(ChatGptProgress, AClosedPageGivesTheFailureRecordAfterOneWarning) {
  // The page has to load properly first, so that closing it is the only cause of the failure.
  auto page = open({{"turn", {{"text", "Some text"}}}});
  run(page->close());
  zv::testkit::expect_closed_page_scrape(scrape_progress_chatgpt(page), "ChatGPT");
}

}  // namespace
