// The tracking scrape of an open activity panel on the chatgpt.com fixture: host panel,
// frames and in-turn drawer, and the one-time dump of a populated panel without links.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "browser/chatgpt/panel.hpp"
#include "browser/chatgpt/scripts.hpp"
#include "tests/browser/chatgpt/page.hpp"
#include "tests/core/capture.hpp"
#include "core/fileio.hpp"

using testing::ElementsAre;
using testing::StartsWith;
using zv::Record;
using zv::browser::chatgpt::_CHATGPT_INLINE_ACTIVITY_JS;
using zv::browser::chatgpt::_CHATGPT_PANEL_WALKER_JS;
using zv::browser::chatgpt::scrape_chatgpt_activity_panel_tracking;

namespace fs = std::filesystem;

namespace {

// Runs the activity-panel scrape against a fixture page whose query string picks the panel, frames
// and drawer, then checks the returned record, the log output and the dump file. The tests scrape
// through one fixture helper, which counts script runs with an observer and captures what is
// printed. They share a process-wide dumped flag, reset before each test, and a dump path under
// the test home. This constant is the long start of the last step's text, which the panel also
// reports as its progress.
const std::string kSame =
    "Comparing the reported effect sizes across the three largest randomised trials of ";

class ChatGptTracking : public zv::testkit::ChatGptPageTest {
 protected:
  void SetUp() override {
    ChatGptPageTest::SetUp();
    // The flag belongs to the process and outlives a test, so a dump made by an earlier test would
    // otherwise suppress the one expected here.
    zv::browser::chatgpt::_p1_src_dbg_dumped = false;
  }

  // Callers pass as `frames` the number the query asks for, so `frames=3` in the query goes with 3
  // here and a query without frames keeps the default 0.
  zv::cdp::PagePtr show(const std::string& query, size_t frames = 0) {
    return show_page("/tracking.html?" + query, frames);
  }

  // The record alone cannot tell a frame that was walked and found empty from one that was not
  // visited, so the tests count script runs to see which path was taken.
  struct Runs {
    int frame_walkers = 0;  // the walker in child frames
    int inline_reads = 0;   // the drawer script in the host page
  };

  // Runs one scrape with an observer installed and returns its record, empty when the scrape gave
  // none. Both pointers are optional: `runs` receives the script counts and `out` the captured log
  // text.
  std::optional<Record> scrape(const zv::cdp::PagePtr& page, Runs* runs = nullptr,
                               std::string* out = nullptr) {
    Runs local;
    Runs& r = runs ? *runs : local;
    auto main = page->main_frame();
    zv::browser::set_script_observer(
        [&](const zv::cdp::FramePtr& f, const std::string& s) {
          // Scripts are recognised by comparing their whole text. The host page's own walker run
          // is left out, so a count of 2 means two child-frame runs.
          if (s == _CHATGPT_PANEL_WALKER_JS && f != main) ++r.frame_walkers;
          if (s == _CHATGPT_INLINE_ACTIVITY_JS) ++r.inline_reads;
        });
    std::optional<Record> rec;
    std::string printed =
        zv::core::test::captured([&] { rec = run(scrape_chatgpt_activity_panel_tracking(page)); });
    // The observer holds references to locals of this call, so it must be gone before the function
    // returns, or a later script run would write through dangling references.
    zv::browser::set_script_observer({});
    if (out) *out = printed;
    if (rec) {
      // These keys must not reach a caller. The check sits in the helper so that it covers each
      // record the tests obtain, whatever else they look at.
      for (const char* key : {"dbg_html", "dbg_anchors", "dbg_panel_tag"})
        EXPECT_FALSE(rec->contains(key)) << key;
    }
    return rec;
  }

  // The failure case relies on this layout: a plain file placed at `.zelvane` stops the folders
  // below it from being made.
  fs::path dump_file() const {
    return home() / ".zelvane" / "logs" / "p1_activity_panel_dump.html";
  }
};

// Each row checks the script counts first and then just the keys it lists, so a row can leave out
// what it does not care about. The counts show where the search stopped.
TEST_F(ChatGptTracking, HostFramesAndDrawerFallThrough) {
  auto frame_link = [](const char* n) {
    std::string url = std::string("https://www.nature.com/articles/f") + n;
    return Record{{"source_urls", {url}},
                  {"source_items", {{{"url", url}, {"title", "Frame source"}}}},
                  {"sections", {"Sources"}},
                  {"panel_shape", "side"}};
  };
  struct Case {
    const char* query;
    size_t frames;
    int frame_walkers;
    int inline_reads;
    Record expect;  // keys the record must hold; null: no record
  };
  // The two 25-frame rows sit on either side of the cap. A link in frame 21 is out of reach, so 20
  // walks end in a drawer read and no record; in frame 20 the last permitted walk finds it and the
  // drawer is not read. The progress length of 23 counts the ellipsis as one character, though it
  // takes three bytes in UTF-8.
  const std::vector<Case> cases = {
      // Headings only: the frames are walked, the drawer is read, the host record stands.
      {"panel=headings",
       0,
       0,
       1,
       {{"sections", {"Plan", "Scope and sources"}},
        {"source_urls", Record::array()},
        {"source_items", Record::array()},
        {"panel_shape", "side"}}},
      // A frame with links replaces the host's headings-only record and ends the walk.
      {"panel=headings&frames=3&linkframe=2", 3, 2, 0, frame_link("2")},
      // A search count alone: the frames are walked, the drawer is not read.
      {"panel=searches&frames=2",
       2,
       2,
       0,
       {{"searches", 193}, {"steps", Record::array()}, {"panel_shape", "side"}}},
      // Only the first 20 of 25 frames are looked at.
      {"panel=none&frames=25&linkframe=21", 25, 20, 1, Record()},
      {"panel=none&frames=25&linkframe=20", 25, 20, 0, frame_link("20")},
      // No side panel, a drawer with a progress line only: the whole record.
      {"panel=none&drawer=progress",
       0,
       0,
       1,
       {{"steps", Record::array()},
        {"sections", Record::array()},
        {"source_urls", Record::array()},
        {"searches", 0},
        {"partial_text_len", 23},
        {"progress", "Pondering the question\u2026"},
        {"panel_shape", "inline"}}},
      // Nothing mounted and nothing in the turn.
      {"panel=none", 0, 0, 1, Record()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = show(c.query, c.frames);
    Runs runs;
    auto rec = scrape(page, &runs);
    EXPECT_EQ(runs.frame_walkers, c.frame_walkers);
    EXPECT_EQ(runs.inline_reads, c.inline_reads);
    // A default-made Record is null, which marks a row that expects no record. The `continue`
    // keeps such a row away from the key checks, which need a value.
    if (c.expect.is_null()) {
      EXPECT_FALSE(rec.has_value()) << rec->dump();
      continue;
    }
    ASSERT_TRUE(rec.has_value());
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ((*rec)[key], value) << key;
    // The inline row lists the complete record, so equal sizes prove that no extra key came along.
    // The side rows hold a subset and would fail this check.
    if ((*rec)["panel_shape"] == "inline") {
      EXPECT_EQ(rec->size(), c.expect.size());
    }
  }
}

TEST_F(ChatGptTracking, FailedHostPageGivesNoValue) {
  auto page = show("panel=none&noturn=1");
  // Closing the tab before the scrape makes script evaluation fail, which exercises the error path
  // of both readers.
  run(page->close());
  std::string out;
  auto rec = scrape(page, nullptr, &out);
  EXPECT_FALSE(rec.has_value());
  auto lines = zv::core::test::log_tails(out);
  // Two lines in this order show that a failed walker does not keep the drawer from being tried.
  // The size is asserted first because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], StartsWith("[DEBUG] [ChatGPT] activity panel walker failed: "));
  EXPECT_THAT(lines[1], StartsWith("[DEBUG] [ChatGPT] inline activity walker failed: "));
}

TEST_F(ChatGptTracking, StepsAndLinksOfTheSidePanel) {
  const Record steps = {"Searching for recent trials", "Reading the review by Smith and colleagues",
                        "Creating a brief outline of the field", kSame + "2021"};
  auto page = show("panel=links");
  auto rec = scrape(page);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)["steps"], steps);
  EXPECT_EQ((*rec)["progress"], kSame + "2021");
  // Addresses and items must come in the same order, and a link without a title keeps its place
  // with an empty one rather than being dropped.
  EXPECT_EQ((*rec)["source_urls"],
            (Record{"https://www.nature.com/articles/s1", "https://arxiv.org/abs/2401.1",
                    "https://example.org/icon", "http://example.com/t"}));
  EXPECT_EQ(
      (*rec)["source_items"],
      (Record{{{"url", "https://www.nature.com/articles/s1"}, {"title", "Nature: trial outcomes"}},
              {{"url", "https://arxiv.org/abs/2401.1"}, {"title", "arXiv preprint"}},
              {{"url", "https://example.org/icon"}, {"title", ""}},
              {{"url", "http://example.com/t"}, {"title", "Plain title"}}}));
  // The expected length is measured in the live page, because innerText depends on how the browser
  // lays the text out.
  const int text_len = run(zv::browser::eval_script(
      page, "() => document.querySelector('aside').innerText.trim().length"));
  EXPECT_EQ((*rec)["partial_text_len"], text_len);
  EXPECT_EQ((*rec)["panel_shape"], "side");
}

// The stages after the loop share one page, one home folder and the flag, so their order matters:
// a blocked write, a successful one, then a call that must do nothing.
TEST_F(ChatGptTracking, PanelDumpIsWrittenOncePerProcess) {
  // Panels that never dump: links listed, 150 characters or fewer, a drawer record.
  for (const char* query : {"panel=links", "panel=short", "panel=none&drawer=steps"}) {
    SCOPED_TRACE(query);
    auto page = show(query);
    std::string out;
    auto rec = scrape(page, nullptr, &out);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(out.find("[P1-src-dbg]"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dump_file()));
    EXPECT_FALSE(zv::browser::chatgpt::_p1_src_dbg_dumped);
    if (std::string(query).find("drawer") != std::string::npos) {
      EXPECT_EQ((*rec)["panel_shape"], "inline");
      EXPECT_FALSE(rec->contains("source_items"));
    }
  }

  auto page = show("panel=steps");
  const Record steps = {"Searching for recent trials", "Reading the review by Smith and colleagues",
                        "Creating a brief outline of the field", kSame + "2021"};

  // The logs folder cannot be made: one DEBUG line, the record all the same, no flag.
  {
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // scrape tries to make a folder in its place.
    std::ofstream(home() / ".zelvane") << "not a folder";
    std::string out;
    auto rec = scrape(page, nullptr, &out);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["steps"], steps);
    auto lines = zv::core::test::log_tails(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_THAT(lines[0], StartsWith("[DEBUG] [P1-src-dbg] capture failed: "));
    // The flag must stay down after a failed write, since that is what lets the next call try
    // again.
    EXPECT_FALSE(zv::browser::chatgpt::_p1_src_dbg_dumped);
    fs::remove(home() / ".zelvane");
  }

  // The next call writes the dump, owner-only, and logs what the panel offered.
  {
    std::string out;
    auto rec = scrape(page, nullptr, &out);
    ASSERT_TRUE(rec.has_value());
    // The text length is copied from the record itself, so this comparison covers the other keys
    // and the exact key set. The length gets its own check below.
    EXPECT_EQ(*rec, (Record{{"steps", steps},
                            {"sections", Record::array()},
                            {"source_urls", Record::array()},
                            {"source_items", Record::array()},
                            {"searches", 0},
                            {"partial_text_len", (*rec)["partial_text_len"]},
                            {"progress", kSame + "2021"},
                            {"panel_shape", "side"}}));
    EXPECT_GT((*rec)["partial_text_len"].get<int>(), 150);
    const std::string html =
        run(zv::browser::eval_script(page, "() => document.querySelector('aside').outerHTML"));
    // The length is taken in JavaScript because it counts UTF-16 units there, while the size of
    // the C++ string counts UTF-8 bytes.
    const int html_len = run(
        zv::browser::eval_script(page, "() => document.querySelector('aside').outerHTML.length"));
    EXPECT_EQ(zv::core::read_file(dump_file()), html);
    struct stat st {};
    ASSERT_EQ(::stat(dump_file().c_str(), &st), 0);
    // The mask removes the file-type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dump_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto lines = zv::core::test::log_tails(out);
    EXPECT_THAT(
        lines,
        ElementsAre("[INFO] [P1-src-dbg] panel open + 4 steps but 0 source urls \u2014 dumped "
                    "panel DOM (" +
                        std::to_string(html_len) + " chars) to " + dump_file().string() +
                        " (panel=ASIDE|side-activity panel); 2 anchor/button/cite "
                        "candidates:",
                    "[INFO] [P1-src-dbg]   BUTTON [] href= :: Sources",
                    "[INFO] [P1-src-dbg]   CITE [] href=https://example.org/a :: example.org"));
    EXPECT_TRUE(zv::browser::chatgpt::_p1_src_dbg_dumped);
  }

  // Never again in this process.
  {
    // A marker text replaces the dump, so a second write would show even if it produced the same
    // HTML as the first.
    zv::core::write_file_atomic(dump_file(), "earlier");
    std::string out;
    auto rec = scrape(page, nullptr, &out);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(out, "");
    EXPECT_EQ(zv::core::read_file(dump_file()), "earlier");
  }
}

}  // namespace
