// The report-container route on the ChatGPT report fixture and its sandbox frames: the
// selector ladder with its exact lines, the documents the any-frame form reads, the density
// fallback inside a real cross-site frame, and the Claude panel read through the installed
// hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/claude/artifact.hpp"
#include "browser/extraction_hooks.hpp"
#include "phases/extraction/container.hpp"
#include "phases/extraction/hooks.hpp"
#include "tests/browser/chatgpt/page.hpp"
#include "tests/browser/claude/artifact_page.hpp"
#include "tests/core/capture.hpp"

namespace zv::phases {
namespace {

using core::test::captured;
using core::test::log_tails;

// Looked for as a substring of a frame's address, so the scheme, path and query around the host
// don't matter.
const std::string kSandbox = "connector_openai_deep_research.web-sandbox.oaiusercontent.com";

// One paragraph of `n` equal characters: `n` characters once converted to Markdown, `n` + 7 as
// HTML because of the two tags. para('p', 50) therefore shows up as 57 in a miss line.
std::string para(char c, size_t n) { return "<p>" + std::string(n, c) + "</p>"; }

// `html` padded to exactly `n` characters with an image, which leaves no Markdown.
std::string padded(const std::string& html, size_t n) {
  const std::string open = "<img alt=\"", close = "\">";
  // The image's fixed parts take 12 characters. para('s', 20) is 27 long, so padding it to 150
  // adds 111 letters. `n` must be at least the length of `html` plus 12: below that the unsigned
  // subtraction wraps round and the string constructor throws.
  return html + open + std::string(n - html.size() - open.size() - close.size(), 'i') + close;
}

// Each test runs with the real extraction hooks installed and opens its pages through show(),
// which can be called repeatedly within a test.
class ReportPage : public testkit::ChatGptPageTest {
 protected:
  void SetUp() override {
    ChatGptPageTest::SetUp();
    install_extraction_hooks();
  }
  void TearDown() override {
    // The hooks are set through a free function and so outlive the fixture object; they are
    // emptied here so that a later test doesn't inherit them.
    browser::set_extraction_hooks({});
    ChatGptPageTest::TearDown();
  }

  // The report page at `query` showing `html` and `frames` (see the fixture), in a fresh tab;
  // waits until every frame that loads a page has drawn.
  cdp::PagePtr show(const std::string& html, const Record& frames = Record::array(),
                    const Record& sandbox = Record::object(), const std::string& query = "") {
    // Both states are set before the navigation below, so the page and its frames load with this
    // case's content and not the previous one's.
    server.set_state("report", {{"html", html}, {"frames", frames}});
    server.set_state("sandbox", sandbox);
    // Closes the tab of the previous call, so a loop over cases keeps one report tab open at a
    // time. On the first call there is none, and a test may already have closed it.
    if (shown_ && !shown_->is_closed()) run(shown_->close());
    auto page = run(ctx->new_page());
    shown_ = page;
    run(page->goto_(testkit::FixtureServer::url("chatgpt.com", "/report.html" + query), "load"));
    // A timeout is recorded as a failure and the page is still returned: the fatal ASSERT form
    // can't be used in a function that returns a value.
    EXPECT_TRUE(testkit::pump_until([&] {
      auto all = page->frames();
      // The main frame counts too, hence the extra one. Blank and srcdoc frames are part of this
      // count, although the loop below doesn't ask them for a ready mark.
      if (all.size() != frames.size() + 1) return false;
      for (auto& f : all) {
        if (f->url().rfind("about:", 0) == 0) continue;
        try {
          // While the body doesn't exist yet the expression gives null, which differs from true
          // and so counts as not ready.
          if (run(browser::eval_script(f, "() => document.body && document.body.dataset.ready === '1'")) != true)
            return false;
        } catch (const std::exception&) {
          // A frame can be replaced while it loads, which makes the evaluation throw. That means
          // "ask again", not a failed test.
          return false;
        }
      }
      return true;
    })) << html;
    return page;
  }

  cdp::PagePtr shown_;
};

// Lengths in the miss lines are those of the HTML inside the matched element, without its own
// tags. A block of 257 characters of HTML giving 250 of Markdown is taken; 150 giving 20, and 300
// giving 80, are not. Where `.e` and `div.e` find the same element, both count as matched and the
// first is named.
TEST_F(ReportPage, SelectorLadderTakesTheFirstSelectorPassingBothFloors) {
  const std::string md_a = std::string(250, 'a'), md_b = std::string(400, 'b');
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> selectors;
    std::string want_md;
    std::string want_line;
  } cases[] = {
      {"two matches: the later one",
       "<div class=\"r\">" + para('x', 250) + "</div><div class=\"r\">" + para('a', 250) + "</div>",
       {".r"}, md_a, "[T] Extracted via HTML→MD: 250 chars"},
      {"150 characters of HTML count as a match but the next selector is tried",
       "<div class=\"s\">" + padded(para('s', 20), 150) + "</div><div class=\"l\">" + para('a', 250) + "</div>",
       {".s", ".l"}, md_a, "[T] Extracted via HTML→MD: 250 chars"},
      {"the first passing selector wins over a longer later one",
       "<div class=\"a\">" + para('a', 250) + "</div><div class=\"b\">" + para('b', 400) + "</div>",
       {".none", ".a", ".b"}, md_a, "[T] Extracted via HTML→MD: 250 chars"},
      {"a selector holding a quote travels as data",
       "<div data-k=\"it's\">" + para('b', 400) + "</div>", {"[data-k=\"it's\"]"}, md_b,
       "[T] Extracted via HTML→MD: 400 chars"},
      {"150 characters of HTML: not converted",
       "<div class=\"s\">" + padded(para('s', 20), 150) + "</div>", {".s"}, "",
       "[T] HTML→MD miss: tried=1 sels, matched=1, biggest_html_len=150 (sel='.s')"},
      {"300 characters of HTML converting to 80: not taken",
       "<div class=\"m\">" + padded(para('m', 80), 300) + "</div>", {".none", ".m"}, "",
       "[T] HTML→MD miss: tried=2 sels, matched=1, biggest_html_len=300 (sel='.m')"},
      {"equal lengths keep the earlier selector in the miss line",
       "<div class=\"e\">" + padded(para('e', 10), 120) + "</div>", {".e", "div.e"}, "",
       "[T] HTML→MD miss: tried=2 sels, matched=2, biggest_html_len=120 (sel='.e')"},
      {"an empty list", para('x', 300), {}, "",
       "[T] HTML→MD miss: tried=0 sels, matched=0, biggest_html_len=0"},
      {"invalid selectors are skipped and not counted", para('x', 300), {"div[", "::nope", "p:has("},
       "", "[T] HTML→MD miss: tried=3 sels, matched=0, biggest_html_len=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.html);
    // The marker differs from every expected value, so an empty result must really have come from
    // the call.
    std::string md = "unset";
    auto out = captured([&] { md = run(_extract_html_to_md(page, c.selectors, "T")); });
    EXPECT_EQ(md, c.want_md);
    // The whole list is compared, so exactly one line may appear: a selector passed over on the
    // way to a successful one leaves no line of its own.
    EXPECT_EQ(log_tails(out), (std::vector<std::string>{"[INFO] " + c.want_line}));
  }
}

TEST_F(ReportPage, FrameTargetsArePageThenSandboxFramesOnce) {
  struct Case {
    const char* what;
    Record frames;
    std::string query;
    size_t want_frames;  // sandbox frames listed after the page
  } cases[] = {
      {"no frames", Record::array(), "", 0},
      {"about:blank and srcdoc frames are left out", Record::array({"about:blank", "srcdoc"}), "", 0},
      {"sandbox frames in the page's order", Record::array({"one", "about:blank", "two"}), "", 2},
      {"a page whose own address matches is listed once", Record::array(), "?deep_research=1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show("<p>page</p>", c.frames, Record::object(), c.query);
    auto targets = _chatgpt_dr_frame_targets(page);
    // Fatal on a mismatch, because the next line indexes the list and would read past the end of
    // an empty one.
    ASSERT_EQ(targets.size(), c.want_frames + 1);
    EXPECT_EQ(targets[0], page->main_frame());
    for (size_t i = 1; i < targets.size(); ++i) {
      EXPECT_NE(targets[i]->url().find(kSandbox), std::string::npos) << targets[i]->url();
    }
  }
  // A null page gives an empty list instead of an error.
  EXPECT_TRUE(_chatgpt_dr_frame_targets(nullptr).empty());
}

TEST_F(ReportPage, DensityFallbackReadsOnlyTheSandboxFrames) {
  // Two paragraphs of 300 joined by a blank line make the 602 characters in the expected lines.
  // The refused block is built the same way: 200 + 198 + 2 = 400. The navigation, sidebar and
  // single-child blocks in the first case are all longer than this article, so length alone would
  // pick the wrong one.
  const std::string two = "<article>" + para('r', 300) + para('s', 300) + "</article>";
  struct Case {
    const char* what;
    std::string page_html;
    Record frames;
    Record sandbox;
    std::string want_md;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"the largest block of two children in the frame",
       "", Record::array({"one"}),
       {{"one", {{"html", "<nav><div>" + para('n', 900) + para('n', 900) + "</div></nav>" +
                              "<div data-testid=\"left-sidebar\"><div>" + para('d', 900) +
                              para('d', 900) + "</div></div>" +
                              "<div class=\"single\">" + para('o', 2000) + "</div>" + two}}}},
       std::string(300, 'r') + "\n\n" + std::string(300, 's'),
       {"[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0",
        "[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0",
        "[T] Extracted via HTML→MD density fallback: 602 chars (iframe target 1)"}},
      {"equal lengths: the article before the div",
       "", Record::array({"one"}),
       {{"one", {{"html", "<div>" + para('d', 300) + para('d', 300) + "</div>" + two}}}},
       std::string(300, 'r') + "\n\n" + std::string(300, 's'),
       {"[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0",
        "[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0",
        "[T] Extracted via HTML→MD density fallback: 602 chars (iframe target 1)"}},
      {"400 characters of Markdown are refused and the next frame is read",
       "", Record::array({"short", "long"}),
       {{"short", {{"html", "<div>" + para('q', 200) + para('q', 198) + "</div>"}}},
        {"long", {{"html", two}}}},
       std::string(300, 'r') + "\n\n" + std::string(300, 's'),
       {"[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0",
        "[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0",
        "[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0",
        "[T] Extracted via HTML→MD density fallback: 602 chars (iframe target 2)"}},
      {"never on the page itself", two, Record::array(), Record::object(), "",
       {"[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0"}},
      {"never on a page whose address matches", two, Record::array(), Record::object(), "",
       {"[T] HTML→MD miss: tried=1 sels, matched=0, biggest_html_len=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The query is chosen by the case's description: only the one containing "address" gets it.
    // Rewording that description without the word would turn the case into a repeat of the one
    // before it.
    const std::string query =
        std::string(c.what).find("address") != std::string::npos ? "?deep_research=1" : "";
    auto page = show(c.page_html, c.frames, c.sandbox, query);
    std::string md = "unset";
    // `.absent` matches nothing in these documents, so each one read logs a miss and any text
    // returned must come from the density fallback.
    auto out = captured([&] { md = run(_extract_html_to_md_anyframe(page, {".absent"}, "T")); });
    EXPECT_EQ(md, c.want_md);
    std::vector<std::string> want;
    for (auto& l : c.want_lines) want.push_back("[INFO] " + l);
    EXPECT_EQ(log_tails(out), want);
  }
}

TEST_F(ReportPage, SelectorsReadInsideTheSandboxFrame) {
  // Page and frame both hold a `main`. The page's 57 characters of HTML match but are too short,
  // so the search goes on to the frame, whose 300 characters are taken by the ordinary selector
  // route, with no density line.
  auto page = show("<main>" + para('p', 50) + "</main>", Record::array({"one"}),
                   {{"one", {{"html", "<main>" + para('f', 300) + "</main>"}}}});
  std::string md;
  auto out = captured([&] { md = run(_extract_html_to_md_anyframe(page, {"main"}, "T")); });
  EXPECT_EQ(md, std::string(300, 'f'));
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{
                "[INFO] [T] HTML→MD miss: tried=1 sels, matched=1, biggest_html_len=57 (sel='main')",
                "[INFO] [T] Extracted via HTML→MD: 300 chars"}));
}

class ClaudePanelWithInstalledHooks : public testkit::ClaudeArtifactTest {};

TEST_F(ClaudePanelWithInstalledHooks, PanelReadConvertsWithTheInstalledConversion) {
  // Emptied first, so that the conversion seen below can only come from the install call that
  // follows.
  browser::set_extraction_hooks({});
  install_extraction_hooks();
  auto page = show({{"panel_open", true},
                    {"panel", "<div data-testid=\"artifact-content\"><h2>Findings</h2>" +
                                  para('x', 250) + "</div>"}});
  std::string md = run(browser::claude::_read_claude_artifact_panel(page));
  // The `## ` and the blank line show that the heading went through the Markdown conversion; the
  // panel's plain text has no such marks.
  EXPECT_EQ(md, "## Findings\n\n" + std::string(250, 'x'));
}

}  // namespace
}  // namespace zv::phases
