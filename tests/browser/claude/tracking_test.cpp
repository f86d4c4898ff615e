// The Claude artifact tracking scrape in a real browser session on the claude.ai artifact
// fixture, with the loopback Anthropic peer behind the computer-use fallback (vision off).
#include <gmock/gmock.h>

#include "browser/claude/artifact.hpp"
#include "browser/claude/artifact_scripts.hpp"
#include "tests/browser/claude/session.hpp"
#include "outside/models.hpp"

using zv::Record;
using namespace zv::browser;
namespace cdp = zv::cdp;
using namespace zv::browser::claude;
using namespace std::chrono_literals;
namespace anthropic = zv::peers::anthropic;

namespace {

const std::string kCard =
    "<button class=\"card\" data-testid=\"artifact-card\" data-opens=\"panel\" id=\"first\">"
    "Research tracking</button>";

std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + ". Step number " + std::to_string(i) + " of the plan\n";
  return out;
}

const std::string kFiller =
    "\nthe panel closes with a plain paragraph of ordinary words that names no step, no "
    "heading and no address at all";

class ClaudeTracking : public zv::testkit::ClaudeSessionTest {
 protected:
  void TearDown() override {
    set_script_observer({});
    ClaudeSessionTest::TearDown();
  }
  // Converts every panel HTML to `md` and, unless that is empty, a closing paragraph that no
  // pattern of the scrape picks up (so the Markdown passes the read's 100-character floor).
  static std::string with_filler(const std::string& md) { return md.empty() ? md : md + kFiller; }
  void markdown_is(const std::string& md) {
    ExtractionHooks h;
    h.html_to_markdown = [md](const std::string&) { return with_filler(md); };
    set_extraction_hooks(std::move(h));
  }
  // Which of the artifact scripts ran, in order (by name).
  void trace_scripts() {
    set_script_observer([this](const cdp::FramePtr&, const std::string& s) {
      namespace js = claude::artifact_js;
      const std::pair<const std::string*, const char*> names[] = {
          {&js::kCount, "count"}, {&js::kClick, "click"},   {&js::kState, "state"},
          {&js::kReadHtml, "read"}, {&js::kWalker, "walk"}, {&js::kStillOpen, "close"}};
      for (auto& [script, name] : names)
        if (s == *script && (scripts.empty() || scripts.back() != name)) scripts.push_back(name);
    });
  }
  std::optional<Record> scrape(bool with_cua, bool keep_open = false, bool already_open = false) {
    auto c = client();
    return run(scrape_claude_artifact_tracking(b->page, with_cua ? b : nullptr,
                                               with_cua ? &c : nullptr, false, keep_open,
                                               already_open));
  }
  bool panel_shown() {
    return run(eval_script(b->page, "() => !!document.getElementById('panel')")) == true;
  }
  std::vector<std::string> scripts;
};

TEST_F(ClaudeTracking, NoCardNoValueAndNothingTouched) {
  zv::testkit::RecordingClock clock;
  auto page = show({{"panel_open", true}, {"panel", "<p>" + std::string(300, 'p') + "</p>"}});
  trace_scripts();
  EXPECT_FALSE(scrape(true));
  EXPECT_THAT(scripts, ::testing::ElementsAre("count"));
  Record d = body(page);
  EXPECT_EQ(d["clicks"], "0");
  EXPECT_EQ(d["escapes"], "0");
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(ClaudeTracking, OpenReadWalkCloseByTheCallersFlags) {
  zv::testkit::RecordingClock clock;
  markdown_is("## Findings\n" + numbered(3));
  struct Case {
    const char* name;
    bool keep_open, already_open;
    std::vector<std::string> scripts;
    const char* clicks;
    const char* escapes;
    bool open_after;
  } cases[] = {
      {"a fresh scrape", false, false, {"count", "click", "state", "read", "walk", "close"}, "1",
       "1", false},
      {"kept open", true, false, {"count", "click", "state", "read", "walk"}, "1", "0", true},
      {"already open", true, true, {"count", "read", "walk"}, "0", "0", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.clear_sleeps();
    scripts.clear();
    Record state = {{"chat", kCard}, {"panel", "<div class=\"prose\">" + std::string(300, 'p') + "</div>"}};
    if (c.already_open) state["panel_open"] = true;
    auto page = show(state);
    trace_scripts();
    auto r = scrape(false, c.keep_open, c.already_open);
    set_script_observer({});
    ASSERT_TRUE(r);
    EXPECT_EQ(scripts, c.scripts);
    Record d = body(page);
    EXPECT_EQ(d["clicks"], c.clicks);
    EXPECT_EQ(d["escapes"], c.escapes);
    EXPECT_EQ(panel_shown(), c.open_after);
    EXPECT_EQ((*r)["layer"], "dom");
    EXPECT_EQ((*r)["walker_root"], "class");
    if (c.already_open) {
      EXPECT_TRUE((*r)["click_box"].is_null());
      EXPECT_THAT(clock.sleeps(), ::testing::Not(::testing::Contains(1500ms)));
    } else {
      EXPECT_EQ((*r)["click_box"]["vw"], 1280);
      EXPECT_EQ(clock.sleeps().front(), 1500ms);
    }
    std::vector<std::string> keys;
    for (auto& [k, v] : r->items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("status", "phase", "progress", "sources",
                                             "source_urls", "sections", "steps", "tool_uses",
                                             "partial_text_len", "click_box", "artifact_tracking",
                                             "artifact_count", "layer", "walker_root"));
    EXPECT_EQ((*r)["steps"].size(), 3u);
    EXPECT_EQ((*r)["sections"], Record::array({"Findings"}));
    EXPECT_EQ((*r)["artifact_count"], 1);
    EXPECT_EQ((*r)["artifact_tracking"], true);
    EXPECT_EQ((*r)["status"], "generating");
    EXPECT_EQ((*r)["phase"], "researching");
  }
}

TEST_F(ClaudeTracking, TheContentTextGivesStepsSectionsAndSources) {
  zv::testkit::RecordingClock clock;
  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "## Section " + std::to_string(i) + " " + std::string(90, 's') + "\n";
  struct Case {
    const char* name;
    std::string md;
    size_t steps, sections, tool_uses, urls;
    long long sources;
    std::string progress;
  } cases[] = {
      {"twenty numbered lines", numbered(20), 15, 0, 0, 0, 0, "Step number 20 of the plan"},
      {"seven headings", seven, 0, 7, 5, 0, 0, "Tracking 0 sources from artifact"},
      {"a line in capitals", "intro text\nKEY FINDINGS\nmore text here", 0, 1, 1, 0, 0,
       "Tracking 0 sources from artifact"},
      {"addresses, repeated and on one host",
       "See https://a.example/1 and https://a.example/2), (https://b.example:8443/x\n"
       "again https://a.example/1",
       0, 0, 0, 3, 3, "Tracking 3 sources from artifact"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    markdown_is(c.md);
    show({{"chat", kCard}, {"panel", "<div class=\"prose\">" + std::string(300, 'p') + "</div>"}});
    auto r = scrape(false);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["steps"].size(), c.steps) << r->dump();
    EXPECT_EQ((*r)["sections"].size(), c.sections) << r->dump();
    EXPECT_EQ((*r)["tool_uses"].size(), c.tool_uses) << r->dump();
    EXPECT_EQ((*r)["source_urls"].size(), c.urls) << r->dump();
    EXPECT_EQ((*r)["sources"], c.sources);
    EXPECT_EQ((*r)["progress"], c.progress);
    EXPECT_EQ((*r)["partial_text_len"], with_filler(c.md).size());
  }
  // The caps line and the cut of each tool-use line.
  markdown_is(seven);
  show({{"chat", kCard}, {"panel", "<div class=\"prose\">" + std::string(300, 'p') + "</div>"}});
  auto r = scrape(false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["tool_uses"][0], "Analyzing: " + ("Section 1 " + std::string(90, 's')).substr(0, 80));
  markdown_is("intro text\nKEY FINDINGS\nmore text here");
  show({{"chat", kCard}, {"panel", "<div class=\"prose\">" + std::string(300, 'p') + "</div>"}});
  r = scrape(false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sections"], Record::array({"KEY FINDINGS"}));
}

TEST_F(ClaudeTracking, LinksWithoutTextNeedNoFallback) {
  zv::testkit::RecordingClock clock;
  markdown_is("");
  const std::string links =
      "<a href=\"https://a.example/1\"></a><a href=\"https://b.example/2\"></a>"
      "<a href=\"https://claude.ai/chat/9\"></a><a href=\"https://www.anthropic.com/x\"></a>";
  show({{"chat", kCard}, {"panel", links}});
  auto r = scrape(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ((*r)["layer"], "dom");
  EXPECT_EQ((*r)["source_urls"], Record::array({"https://a.example/1", "https://b.example/2"}));
  EXPECT_EQ((*r)["progress"], "Tracking 2 sources from artifact");
  EXPECT_EQ((*r)["partial_text_len"], 0);
  EXPECT_EQ((*r)["walker_root"], "class");

  // Without a panel the walker sweeps the document, passing over navigation and asides.
  show({{"chat",
         "<button class=\"card\" data-testid=\"artifact-card\" data-opens=\"none\">Tracking</button>"
         "<a href=\"https://c.example/3\">c</a>"},
        {"extra", "<aside><a href=\"https://side.example/4\">side</a></aside>"}});
  r = scrape(true);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source_urls"], Record::array({"https://c.example/3"}));
  EXPECT_EQ((*r)["walker_root"], "");
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(ClaudeTracking, NothingReadableWithoutAClientGivesNoValue) {
  zv::testkit::RecordingClock clock;
  markdown_is("");
  show({{"chat", kCard}, {"panel", "abc"}});
  EXPECT_FALSE(scrape(false));
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(ClaudeTracking, TheFallbackReadsTheMissionsAnswerAndLeavesThePanelOpen) {
  zv::testkit::RecordingClock clock;
  markdown_is("");
  // The card opens an empty panel; the walker finds its own steps and a section but no link.
  show({{"chat", kCard},
        {"panel", "<ul><li>Walker step one</li></ul><h2>Walker part</h2>"}});
  Record box = run(eval_script(b->page,
                               "() => { const r = document.getElementById('first').getBoundingClientRect();"
                               " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; }"));
  const std::string answer =
      "# Tracking\n1. Searched the vendor sites for prices\n2. Read the annual filings\n"
      "## Sources\nhttps://a.example/1\nhttps://b.example/2\n";
  peer.push(anthropic::computer(anthropic::left_click(box[0], box[1])));
  peer.push(anthropic::text(answer));
  auto r = scrape(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ((*r)["layer"], "cua");
  EXPECT_EQ((*r)["steps"], Record::array({"Walker step one"}));
  EXPECT_EQ((*r)["sections"], Record::array({"Walker part"}));
  EXPECT_EQ((*r)["source_urls"], Record::array({"https://a.example/1", "https://b.example/2"}));
  EXPECT_EQ((*r)["partial_text_len"], answer.size());
  // The DOM layer closed the panel once; the mission opened it again and it stays open.
  EXPECT_EQ(body(b->page)["escapes"], "1");
  EXPECT_TRUE(panel_shown());
  auto req = peer.requests().front();
  EXPECT_THAT(req.body, ::testing::HasSubstr("LEAVE the artifact panel OPEN"));
  EXPECT_EQ(req.model, zv::outside::models::CUA_MODEL);
}

// A mission that ended in error (the service failing every call) read nothing: no record, and
// its error is logged rather than taken for the artifact's text.
TEST_F(ClaudeTracking, AFallbackThatEndsInErrorGivesNoRecord) {
  zv::testkit::RecordingClock clock;
  markdown_is("");
  show({{"chat", kCard}, {"panel", ""}});
  for (int i = 0; i < 4; ++i) peer.push(anthropic::error(500));
  std::optional<Record> r;
  const std::string out = zv::core::test::captured([&] { r = scrape(true); });
  EXPECT_FALSE(r) << r->dump();
  EXPECT_GE(peer.request_count(), 1u);
  EXPECT_NE(out.find("[WARN] [Claude] Artifact CUA tracking failed: "), std::string::npos) << out;
}

TEST_F(ClaudeTracking, TheFallbacksTextWithoutWalkerLists) {
  zv::testkit::RecordingClock clock;
  markdown_is("");
  show({{"chat", kCard}, {"panel", ""}});
  peer.push(anthropic::text("# Tracking\n## Costs\n1. Searched the vendor sites for prices\n"
                            "- Read the annual filings\nhttps://a.example/1"));
  auto r = scrape(true);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["layer"], "cua");
  EXPECT_EQ((*r)["steps"],
            Record::array({"Searched the vendor sites for prices", "Read the annual filings"}));
  EXPECT_EQ((*r)["sections"], Record::array({"Tracking", "Costs"}));
  EXPECT_EQ((*r)["tool_uses"], Record::array({"Analyzing: Tracking", "Analyzing: Costs"}));
  EXPECT_EQ((*r)["source_urls"], Record::array({"https://a.example/1"}));
}

TEST_F(ClaudeTracking, AClickThatOpensAMenuIsDismissed) {
  zv::testkit::RecordingClock clock;
  markdown_is("");
  show({{"chat", "<button class=\"card\" data-testid=\"artifact-card\" data-opens=\"menu\">Tracking</button>"}});
  size_t from = lines().size();
  auto r = scrape(false);
  EXPECT_FALSE(r);
  auto logged = lines(from);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0],
            "[WARN] [Claude] artifact click opened a context menu — Escape dispatched "
            "(panel_open=False)");
  EXPECT_THAT(logged[1],
              ::testing::StartsWith("[DEBUG] [Claude] artifact-miss snapshot (click-opened-menu): {"));
  EXPECT_EQ(run(eval_script(b->page, "() => !!document.querySelector('[role=\"menu\"]')")), false);
  // The menu's Escape, then the close's.
  EXPECT_EQ(body(b->page)["escapes"], "2");
  EXPECT_THAT(clock.sleeps(), ::testing::ElementsAre(1500ms, 300ms, 1500ms, 300ms));
}

}  // namespace
