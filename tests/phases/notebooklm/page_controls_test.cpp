// NotebookLM's page controls, the DOM upload with its three submission routes and the source
// census, on the notebook and home fixture pages in the worker's own headless browser. Time
// runs at a twentieth.
#include <gmock/gmock.h>

#include "browser/page_script.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "phases/notebooklm/census.hpp"
#include "phases/notebooklm/page_controls.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FixtureServer;
using Names = std::set<std::string>;

// Shared fixture: a fake NotebookLM server, one browser session, a scaled clock and small files in
// the home folder. A test hands a page description to show() or home_page(), runs one function
// from the phase, then compares what the page recorded in its body dataset with the tagged log
// lines.
class NlmPage : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    // A fatal failure inside prepare() only returns from prepare(), so this wrapper is what stops
    // SetUp from going on with a half-built environment.
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    open_session(true);
    // Sleeps are recorded at their nominal length, so tests compare against 3 s or 1 s even though
    // the real wait is a twentieth of that.
    clock.emplace(20);
    // Each file holds "# " and its own name. The name nope.md, used further down as a missing
    // file, must stay out of this list.
    for (auto n : {"a.md", "b.md", "c.md"}) core::write_file_in_place(home() / n, std::string("# ") + n);
  }
  // Undoes SetUp in reverse: the scaled clock goes before the session that was opened ahead of it.
  void TearDown() override {
    clock.reset();
    close_session();
  }
  // The state is set before the navigation, so the page that loads is built from it. It stays set
  // on the server until the next call replaces it.
  cdp::PagePtr show(const Record& state, const std::string& path = "/notebook/nb-1") {
    server.set_state("notebooklm-notebook", state);
    return load(path);
  }
  // Only the home state changes here. A test whose create click leads on to a notebook must set
  // the notebook state itself beforehand.
  cdp::PagePtr home_page(const Record& state) {
    server.set_state("notebooklm-home", state);
    return load("/home.html");
  }
  // Navigates and waits until the fixture page marks itself ready, so that callers never act on a
  // half-built page. The wait is checked with EXPECT because ASSERT cannot be used in a function
  // that returns a value; the page is therefore returned even if it never became ready.
  cdp::PagePtr load(const std::string& path) {
    run(b->navigate(FixtureServer::url("notebooklm.google.com", path)));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        // Evaluating a script can throw while the document is being replaced. That counts as not
        // ready yet, and the next poll tries again.
        return false;
      }
    }));
    return page;
  }
  std::string data(const cdp::PagePtr& page, const std::string& key) {
    return run(page->evaluate("(k) => document.body.dataset[k]", Record(key))).get<std::string>();
  }
  std::vector<std::filesystem::path> files(std::initializer_list<const char*> names) {
    std::vector<std::filesystem::path> out;
    for (auto n : names) out.push_back(home() / n);
    return out;
  }
  // The lines tagged "[NotebookLM] " since `from`.
  std::vector<std::string> tagged(size_t from) {
    std::vector<std::string> out;
    // Lines without the tag are dropped, so tests can compare the whole list exactly without
    // breaking on unrelated session logging.
    for (auto& l : lines_since(from))
      if (l.find("] [NotebookLM] ") != std::string::npos) out.push_back(l);
    return out;
  }
  std::optional<testkit::ScaledClock> clock;
};

// Only the opening tag: each user appends the content and the closing div. It sets no size of its
// own, unlike the 150 by 80 px dialogs that stand for small ones.
const std::string kDialog = "<div role=\"dialog\">";

// All cases share one page. An "Add source" button stands before the dialog in document order and
// another inside it, so picking the first match in the document would give the wrong one. Patterns
// are tried in order, and the dialog takes precedence only within a single pattern.
TEST_F(NlmPage, TheClickTakesPatternsFirstThenDialogsAndReadsLigatureLabels) {
  const std::string long_label(100, 'x');
  auto page = show({{"page",
                     "<button data-mark=\"out-add\">Add source</button>"
                     "<button data-mark=\"long\" aria-label=\"new notebook " + long_label + "\">+</button>"
                     "<div role=\"dialog\" style=\"width:150px;height:80px;left:0;top:560px\">"
                     "<button data-mark=\"small-dialog\">Upload sources</button></div>" +
                         kDialog +
                         "<button data-mark=\"in-add\">Add source</button>"
                         "<button data-mark=\"note\">add Add note</button>"
                         "<button data-mark=\"upload\">upload_file Upload</button>"
                         "<button class=\"tiny\" data-mark=\"tiny\">Browse</button></div>"}});
  struct Case {
    const char* what;
    NlmPatterns patterns;
    std::string label, click;
  };
  // The returned label is cut at 80 characters: "new notebook " takes 13, so 67 of the 100 x's
  // remain. An empty label means nothing was clicked. The last case shows that one pattern that
  // does not compile voids the whole call, although "^add source" after it would have matched.
  const std::vector<Case> cases = {
      {"inside the dialog before the page", {"^add source"}, "Add source", "in-add"},
      {"an earlier pattern anywhere before a later one in the dialog", {"new notebook", "^add source"},
       ("new notebook " + long_label).substr(0, 80), "long"},
      {"a repeated ligature word dropped", {"^add note$"}, "Add note", "note"},
      {"a snake-case ligature dropped", {"^upload$"}, "Upload", "upload"},
      {"a small dialog is no priority scope", {"upload sources?"}, "Upload sources", "small-dialog"},
      {"under 8 px never", {"browse"}, "", ""},
      {"a pattern the page cannot compile", {"(", "^add source"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The page is not reloaded between cases and its click record accumulates, so it is emptied
    // before each one.
    run(page->evaluate("() => { document.body.dataset.clicks = ''; }"));
    EXPECT_EQ(run(_nlm_click_first(page, c.patterns)), c.label);
    // The label alone cannot tell the two "Add source" buttons apart; the recorded mark can.
    EXPECT_EQ(data(page, "clicks"), c.click);
  }
}

// Escape is the fallback for a page without a dialog: where a close button was clicked, no Escape
// may follow. Each case loads a fresh page, so both counters start over.
TEST_F(NlmPage, LeftoverDialogsCloseByTheirButtonsOrOneEscape) {
  struct Case {
    const char* what;
    std::string page, clicks, escapes;
    std::vector<std::string> lines;
  };
  // The second case has a button without a label of its own; it is recognised by the class of the
  // span inside it, yet the click is recorded on the button.
  const std::vector<Case> cases = {
      {"a large dialog's close button; a small dialog left alone",
       kDialog + "<button aria-label=\"Close\" data-mark=\"close\">x</button></div>"
                 "<div role=\"dialog\" style=\"width:150px;height:80px\"><button aria-label=\"Cancel\" "
                 "data-mark=\"small\">x</button></div>",
       "close", "0", {"[INFO] [NotebookLM] closed 1 leftover dialog(s) via DOM"}},
      {"an icon inside a close button", kDialog + "<button data-mark=\"icon\"><span class=\"close-icon\">x</span></button></div>",
       "icon", "0", {"[INFO] [NotebookLM] closed 1 leftover dialog(s) via DOM"}},
      {"no dialog: one Escape, no line", "", "", "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show({{"page", c.page}});
    const size_t from = lines().size();
    run(_nlm_close_dialogs(page));
    EXPECT_EQ(data(page, "clicks"), c.clicks);
    EXPECT_EQ(data(page, "escapes"), c.escapes);
    EXPECT_EQ(tagged(from), c.lines);
  }
}

// Covers the two ways files reach the page, a file input and the native chooser, and the ways both
// can fail. The result is true only when every file was handed over.
TEST_F(NlmPage, FilesGoThroughTheInputOrTheArmedChooserAndTheQueueEndsEmpty) {
  const std::string add = "<button data-add-source data-mark=\"add\">add Add source</button>";
  // One line covers both files, even when a single-file input has to be fed twice.
  const std::string set_line =
      "[INFO] [NotebookLM] DOM upload: set 2 file(s) on hidden input[type=file] — ['a.md', 'b.md']";
  struct Case {
    const char* what;
    Record state;
    std::vector<const char*> names;
    bool fired;
    std::string chosen, clicks;
    std::vector<std::string> lines;
  };
  // Adding through the chooser takes three "add" clicks for two files, against one click when the
  // dialog mounts an input. The Upload button in that dialog carries no mark, so it does not show
  // up among the clicks.
  const std::vector<Case> cases = {
      {"a multi-select input on the page", {{"page", "<input type=\"file\" multiple>"}}, {"a.md", "b.md"},
       true, "a.md,b.md", "", {set_line}},
      {"a single input, fed one by one", {{"page", "<input type=\"file\">"}}, {"a.md", "b.md"}, true,
       "a.md,b.md", "", {set_line}},
      {"the input mounts with the Add-sources dialog",
       {{"page", add}, {"add_dialog", kDialog + "<input type=\"file\" multiple></div>"}}, {"a.md", "b.md"},
       true, "a.md,b.md", "add", {set_line}},
      {"no input: each file through the chooser",
       {{"page", add}, {"add_dialog", kDialog + "<button data-pick=\"multiple\">upload_file Upload</button></div>"}},
       {"a.md", "b.md"}, true, "a.md,b.md", "add,add,add", {}},
      {"no control at all: the rest is left to the fallback", {{"page", ""}}, {"a.md", "b.md"}, false, "", "",
       {"[WARN] [NotebookLM] DOM upload: no Upload control found for a.md — leaving it to the CUA fallback"}},
      {"a chooser that never opens", {{"page", "<button data-mark=\"dead\">Upload</button>"}}, {"a.md"}, false,
       "", "dead", {"[WARN] [NotebookLM] DOM upload: chooser never opened for a.md"}},
      {"a missing file: the one-by-one pass gives what it can, then fails", {{"page", "<input type=\"file\" multiple>"}},
       {"a.md", "nope.md"}, false, "a.md", "", {"[WARN] [NotebookLM] DOM upload attempt failed: File not found: " + (home() / "nope.md").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.state);
    const size_t from = lines().size();
    std::vector<std::filesystem::path> paths;
    for (auto n : c.names) paths.push_back(home() / n);
    // False does not mean that nothing was added: with nope.md missing, a.md has still reached the
    // page. A caller has to look at the sources before it uploads again.
    EXPECT_EQ(run(_nlm_dom_add_files(b, page, paths)), c.fired);
    EXPECT_EQ(data(page, "chosen"), c.chosen);
    EXPECT_EQ(data(page, "clicks"), c.clicks);
    // The session is shared by all cases, and a file left in the queue could answer a later
    // chooser. The queue must therefore be empty after failures too.
    EXPECT_TRUE(b->_upload_queue.empty());
    EXPECT_EQ(tagged(from), c.lines);
  }
}

TEST_F(NlmPage, TheUploadCreatesANotebookOrReusesTheOpenOneAndAwaitsLateRows) {
  // The row for b.md appears late and is titled just "b", so the upload has to keep looking and
  // match the stem, yet report the full file name.
  const Record nb = {{"page", "<input type=\"file\" multiple>"}, {"row_delay_ms", 1500},
                     {"rows", {{"b.md", "b"}}}};
  // Set before the home page opens, because the create click goes straight on to the notebook
  // page.
  server.set_state("notebooklm-notebook", nb);
  auto page = home_page({{"target", "/notebook/nb-new"}});
  size_t from = lines().size();
  EXPECT_EQ(run(_nlm_dom_upload_sources(b, page, files({"a.md", "b.md"}))), (Names{"a.md", "b.md"}));
  EXPECT_THAT(b->page->url(), HasSubstr("/notebook/nb-new"));
  // The label keeps its leading "add" here: that word is dropped only when the next word repeats
  // it, as in "add Add note".
  EXPECT_EQ(tagged(from), (std::vector<std::string>{
                              "[INFO] [NotebookLM] DOM-first: clicked create ('add Create new')",
                              "[INFO] [NotebookLM] DOM upload: set 2 file(s) on hidden input[type=file] — "
                              "['a.md', 'b.md']",
                              "[INFO] [NotebookLM] DOM-first upload census: ['a.md', 'b.md'] of ['a.md', "
                              "'b.md'] visible"}));

  // An open notebook takes the files itself; a file that never shows is left out after 30
  // censuses.
  page = show({{"page", "<input type=\"file\" multiple>"}, {"row_delay_ms", 0}, {"rows", {{"c.md", ""}}}},
              "/notebook/nb-7");
  from = lines().size();
  clock->clear_sleeps();
  EXPECT_EQ(run(_nlm_dom_upload_sources(b, page, files({"c.md", "a.md"}))), (Names{"a.md"}));
  EXPECT_EQ(page->url(), FixtureServer::url("notebooklm.google.com", "/notebook/nb-7"));
  // Thirty pauses of 3 s make 90 s nominal, about 4.5 s of real time under the scaled clock.
  EXPECT_EQ(clock->count(3s), 30u);
  EXPECT_THAT(tagged(from), Contains("[INFO] [NotebookLM] DOM-first upload census: ['a.md'] of ['c.md', 'a.md'] visible"));

  struct Case {
    const char* what;
    Record home;
    std::string line;
  };
  // Both failures return an empty set and a warning instead of an error. In the second the click
  // does navigate, but to an address without /notebook/, so a click alone is no proof of a new
  // notebook.
  const std::vector<Case> failures = {
      {"no create control", {{"page", "<button>Settings</button>"}},
       "[WARN] [NotebookLM] DOM-first: create-notebook control not found — falling back to CUA"},
      {"the create never opens a notebook", {{"target", "/home.html?still"}},
       "[WARN] [NotebookLM] DOM-first: create never reached a /notebook/ URL — falling back to CUA"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    page = home_page(c.home);
    from = lines().size();
    EXPECT_EQ(run(_nlm_dom_upload_sources(b, page, files({"a.md"}))), Names{});
    EXPECT_THAT(tagged(from), Contains(c.line));
  }
}

// Success is judged by the title the page shows afterwards, not by having set the field. A page
// without a title gives false and logs nothing.
TEST_F(NlmPage, TheRenameSetsTheValueAndTrustsOnlyTheReadBack) {
  struct Case {
    const char* what;
    Record state;
    bool ok;
    std::string shown;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the field mounts after a header click", {{"title", "Untitled notebook"}}, true, "Solar storage",
       {"[INFO] [NotebookLM] DOM rename OK (read-back verified): 'Solar storage'"}},
      {"the header keeps the old title", {{"title", "Untitled notebook"}, {"title_sticky", true}}, false,
       "Untitled notebook",
       {"[WARN] [NotebookLM] DOM rename did not commit (read-back mismatch) — CUA fallback will handle it"}},
      {"no title anywhere", {{"page", ""}}, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.state);
    const size_t from = lines().size();
    EXPECT_EQ(run(_nlm_dom_rename(page, "Solar storage")), c.ok);
    EXPECT_EQ(run(page->evaluate("() => { const h = document.querySelector('h1'); return h ? h.textContent : ''; }")),
              c.shown);
    // The title field must see no key events: the value is set directly, not typed.
    EXPECT_EQ(data(page, "titleKeys"), "0");
    EXPECT_EQ(tagged(from), c.lines);
  }
}

// Rows decide whenever there are any; the body text counts only without rows, and then only for
// the full file name. A row count of -1 means that no row was found.
TEST_F(NlmPage, TheCensusReadsRowsBeforeTheBodyAndStemsOnlyInRows) {
  const std::string long_row = "<source-item>gemini.md " + std::string(300, 'x') + "</source-item>";
  struct Case {
    const char* what;
    std::string page;
    std::vector<std::string> expected;
    Names present;
    int rows;
  };
  // The long row holds 10 + 300 = 310 characters, so it is not taken as a row, and gemini.md is
  // found through the body text instead. Nested matches count twice, so the row count is not the
  // number of sources. It also covers rows that match no expected name.
  const std::vector<Case> cases = {
      {"no rows, the full name in the body", "<p>Report gemini.md attached</p>", {"gemini.md"}, {"gemini.md"}, -1},
      {"no rows, only the stem in the body", "<p>What gemini found</p>", {"gemini.md"}, {}, -1},
      {"rows, the full name only in the body", "<source-item>chatgpt.md</source-item><p>gemini.md</p>",
       {"gemini.md", "chatgpt.md"}, {"chatgpt.md"}, 1},
      {"a row titled by the stem", "<source-item>gemini</source-item><mat-list-item>notes</mat-list-item>",
       {"gemini.md"}, {"gemini.md"}, 2},
      {"a case that differs", "<source-item>Gemini</source-item>", {"gemini.md"}, {}, 1},
      {"a row of 300 characters or more is none", long_row, {"gemini.md"}, {"gemini.md"}, -1},
      {"nested matches are two rows", "<div class=\"Single-Source-Row\"><span class=\"source-title\">a.md</span></div>",
       {"a.md", "b.md"}, {"a.md"}, 2},
      {"an empty list", "<source-item>a.md</source-item>", {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show({{"page", c.page}});
    NlmCensus got = run(_nlm_visible_source_names(page, c.expected));
    EXPECT_EQ(got.present, c.present);
    EXPECT_EQ(got.row_count, c.rows);
    // A count of -1 is a normal answer on a page without rows; only this flag tells it from a
    // census that could not run.
    EXPECT_FALSE(got.failed);
  }

  // Settled: a row that shows before the third census ends the wait right after it (6 s).
  auto page = show({{"page", "<source-item>a.md</source-item>"}});
  int sleeps = 0;
  clock->on_sleep = [&](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
    // Censuses and pauses alternate, so a row added during the second pause is first seen by the
    // third census. That gives two pauses of 3 s and no further one.
    if (++sleeps == 2)
      co_await page->evaluate("() => document.body.appendChild(Object.assign(document.createElement('source-item'), {textContent: 'b'}))");
  };
  clock->clear_sleeps();
  NlmCensus got = run(_nlm_census_settled(page, {"a.md", "b.md"}));
  EXPECT_EQ(got.present, (Names{"a.md", "b.md"}));
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{3.0, 3.0}));
  // The hook refers to locals of this test while the clock lives on until TearDown, so it is
  // removed once it has served.
  clock->on_sleep = nullptr;

  // Only the last census counts; no attempts is one census; a closed page is {empty, -1}.
  clock->clear_sleeps();
  // Three attempts of which none finds z.md: two pauses of 1 s, none after the last census, and
  // a.md is still reported.
  got = run(_nlm_census_settled(page, {"a.md", "z.md"}, 3, 1.0));
  EXPECT_EQ(got.present, Names{"a.md"});
  EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{1.0, 1.0}));
  clock->clear_sleeps();
  EXPECT_EQ(run(_nlm_census_settled(page, {"z.md"}, 0)).present, Names{});
  EXPECT_TRUE(clock->sleeps().empty());
  const size_t from = lines().size();
  // This comes last because the page cannot be used afterwards. The census must turn the failure
  // into a result and a debug line, not let it escape.
  run(page->close());
  got = run(_nlm_visible_source_names(page, {"a.md"}));
  EXPECT_EQ(got.present, Names{});
  EXPECT_EQ(got.row_count, -1);
  EXPECT_TRUE(got.failed);  // nothing is known: not the same as nothing there
  EXPECT_THAT(lines_since(from), Contains(HasSubstr("[DEBUG] [NotebookLM] source census failed: ")));
}

}  // namespace
}  // namespace zv::phases
