// The activity-panel opener and the thread snapshot of a miss on the chatgpt.com fixture.
#include <gmock/gmock.h>

#include "browser/chatgpt/panel.hpp"
#include "tests/browser/chatgpt/page.hpp"
#include "tests/core/capture.hpp"

using testing::HasSubstr;
using testing::StartsWith;
using zv::Record;
using zv::browser::chatgpt::_log_chatgpt_thread_snapshot;
using zv::browser::chatgpt::_open_chatgpt_activity_panel;
using zv::browser::chatgpt::_panel_miss_reason;

namespace {

class ChatGptOpener : public zv::testkit::ChatGptPageTest {
 protected:
  zv::cdp::PagePtr show(const std::string& query, size_t frames = 0) {
    return show_page("/opener.html?" + query, frames);
  }

  Record open(const zv::cdp::PagePtr& page, bool skip_structural = false) {
    return run(_open_chatgpt_activity_panel(page, skip_structural));
  }

  Record body(const zv::cdp::FramePtr& frame) {
    return run(zv::browser::eval_script(frame, "() => ({...document.body.dataset})"));
  }
  Record body(const zv::cdp::PagePtr& page) { return body(page->main_frame()); }

  // The viewport box of the first element matching `selector`.
  Record box(const zv::cdp::PagePtr& page, const std::string& selector) {
    return run(zv::browser::eval_script(
        page,
        "(s) => { const b = document.querySelector(s).getBoundingClientRect();"
        " return {left: b.left, right: b.right, top: b.top, bottom: b.bottom}; }",
        Record(selector)));
  }
};

TEST_F(ChatGptOpener, ClicksTheBestScoredStripShape) {
  // Shapes K..8 are rendered best first, so every lower-ranked shape lies lower on the page
  // and would win on position alone.
  const std::vector<std::string> shapes = {"Searching for recent clinical trials\u2026",
                                           "Found 12 sources so far\u2026",
                                           "Research completed in 14m",
                                           "Pulling the threads together\u2026",
                                           "Pro thinking",
                                           "Reading 8 sources",
                                           "Browsing the archive",
                                           "40 citations"};
  for (size_t k = 1; k <= shapes.size(); ++k) {
    SCOPED_TRACE(shapes[k - 1]);
    auto page = show("case=shapes&from=" + std::to_string(k));
    Record r = open(page);
    EXPECT_EQ(r["found"], true);
    EXPECT_EQ(r["clicked"], true);
    EXPECT_EQ(r["scope"], "global");
    EXPECT_EQ(r["label"], shapes[k - 1]);
    EXPECT_EQ(r["clickedTag"], "DIV");
    EXPECT_EQ(r["error"], "");
    EXPECT_GE(r["candidates"].get<int>(), static_cast<int>(shapes.size() - k + 1));
    EXPECT_FALSE(r.contains("frameUrl"));
    EXPECT_FALSE(r.contains("anchor"));
    EXPECT_FALSE(r.contains("alreadyExpanded"));
    Record b = body(page);
    EXPECT_EQ(b["last"], std::to_string(k));
    EXPECT_EQ(b["events"], "5");  // pointer and mouse down, up, click
    Record strip = box(page, "[data-shape=\"" + std::to_string(k) + "\"]");
    EXPECT_GT(r["bbox"]["cy"].get<double>(), strip["top"].get<double>());
    EXPECT_LT(r["bbox"]["cy"].get<double>(), strip["bottom"].get<double>());
    EXPECT_EQ(r["bbox"]["vw"], 1280);
    EXPECT_EQ(r["bbox"]["vh"], 800);
  }
}

TEST_F(ChatGptOpener, ExpandedStripDispatchesNothing) {
  auto page = show("case=expanded");
  Record r = open(page);
  EXPECT_EQ(r["found"], true);
  EXPECT_EQ(r["alreadyExpanded"], true);
  EXPECT_EQ(r["label"], "Searching for recent clinical trials\u2026");
  EXPECT_EQ(r["scope"], "global");
  EXPECT_FALSE(r.contains("clicked"));
  EXPECT_TRUE(r["bbox"].is_object());
  EXPECT_EQ(body(page)["events"], "0");
}

TEST_F(ChatGptOpener, StructuralCandidatesBelowTheLastUserMessage) {
  struct Case {
    const char* query;
    bool skip_structural;
    bool clicked;
  };
  const std::vector<Case> cases = {
      {"case=struct", false, false},      // interactive only: 3 - 0.1 = 2.9
      {"case=struct_anim", false, true},  // interactive and animated: 5.9
      {"case=struct_anim", true, false},  // the caller skips the structural pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + (c.skip_structural ? " skip" : ""));
    auto page = show(c.query);
    Record r = open(page, c.skip_structural);
    Record b = body(page);
    if (c.clicked) {
      EXPECT_EQ(r["found"], true);
      EXPECT_EQ(r["scope"], "structural");
      EXPECT_EQ(r["anchor"], "structural");
      EXPECT_EQ(r["candidates"], 1);
      EXPECT_EQ(r["label"], "Open details");
      EXPECT_EQ(b["last"], "candidate");
      EXPECT_EQ(b["events"], "5");
    } else {
      EXPECT_EQ(r["found"], false);
      EXPECT_EQ(r["reason"], "no_match");
      EXPECT_EQ(b["events"], "0");
    }
  }
}

TEST_F(ChatGptOpener, DialogStripWinsAndShadowStripIsFound) {
  auto page = show("case=dialog");
  Record r = open(page);
  EXPECT_EQ(r["scope"], "dialog");
  EXPECT_EQ(r["candidates"], 1);
  EXPECT_EQ(r["label"], "Researching 24 sources\u2026");
  EXPECT_EQ(body(page)["last"], "dialog");

  page = show("case=shadow");
  r = open(page);
  EXPECT_EQ(r["found"], true);
  EXPECT_EQ(r["scope"], "global");
  EXPECT_EQ(r["label"], "Analyzing the sources\u2026");
  EXPECT_EQ(body(page)["last"], "shadow");
}

TEST_F(ChatGptOpener, NodeCapMisses) {
  auto page = show("case=big");
  const int doc_nodes =
      run(zv::browser::eval_script(page, "() => document.querySelectorAll('*').length"));
  ASSERT_GT(doc_nodes, 8000);
  Record r = open(page);
  EXPECT_EQ(r, (Record{{"found", false},
                       {"candidates", 0},
                       {"reason", "node_cap"},
                       {"walked", 0},
                       {"maxNodes", doc_nodes},
                       {"cappedRoots", 2},
                       {"roots", 1},
                       {"structuralCapped", true},
                       {"nodeCap", 8000},
                       {"context", "host"},
                       {"contexts", 1}}));
  EXPECT_THAT(_panel_miss_reason(r), StartsWith("the page was too large to scan"));

  page = show("case=big&dialog=1");
  r = open(page);
  EXPECT_EQ(r["reason"], "node_cap_partial");
  EXPECT_EQ(r["walked"], 1);  // the dialog's paragraph
  EXPECT_EQ(r["cappedRoots"], 2);
  EXPECT_EQ(r["roots"], 2);
  EXPECT_EQ(r["structuralCapped"], true);
  EXPECT_EQ(_panel_miss_reason(r),
            "partially scanned \u2014 2 root(s) exceeded the 8000-node ceiling (largest " +
                std::to_string(r["maxNodes"].get<int>()) +
                ") and were skipped, 1 nodes examined elsewhere with no match (including the "
                "structural pass)");
  EXPECT_EQ(body(page)["events"], "0");
}

TEST_F(ChatGptOpener, ChildFrames) {
  auto page = show("case=none&frames=2&stripframe=2", 2);
  auto frames = sandbox_frames(page);
  ASSERT_EQ(frames.size(), 2u);
  Record r = open(page);
  EXPECT_EQ(r["found"], true);
  EXPECT_EQ(r["scope"], "global");
  EXPECT_EQ(r["label"], "Searching the literature\u2026");
  EXPECT_EQ(r["frameUrl"], frames[1]->url().substr(0, 120));
  EXPECT_EQ(body(frames[1])["events"], "5");
  EXPECT_EQ(body(frames[0])["events"], "0");
  EXPECT_EQ(body(page)["events"], "0");

  // No strip anywhere: the host's no-match is kept, every context counted.
  page = show("case=none&frames=3", 3);
  r = open(page);
  EXPECT_EQ(r["found"], false);
  EXPECT_EQ(r["reason"], "no_match");
  EXPECT_EQ(r["context"], "host");
  EXPECT_EQ(r["contexts"], 4);
}

TEST_F(ChatGptOpener, HostPageThatRaisesGivesThePlaceholderWithItsError) {
  auto page = show("case=shapes");
  run(page->close());
  Record r = open(page);
  ASSERT_TRUE(r.contains("error"));
  EXPECT_THAT(r["error"].get<std::string>(), StartsWith("TargetClosedError: "));
  r.erase("error");
  EXPECT_EQ(
      r, (Record{{"found", false}, {"candidates", 0}, {"reason", "no_result"}, {"contexts", 0}}));
}

TEST_F(ChatGptOpener, NeverPicksNavigationOrOutsideLinks) {
  // No strip: the verb-titled sidebar (nav and role=navigation) and the outside link in the
  // answer are the only status-like texts.
  auto page = show("case=sidebar");
  const std::string address = page->url();
  Record r = open(page);
  EXPECT_EQ(r["found"], false);
  EXPECT_EQ(r["reason"], "no_match");
  EXPECT_EQ(body(page)["events"], "0");
  EXPECT_EQ(run(zv::browser::eval_script(page, "() => location.href")), address);
  EXPECT_EQ(page->url(), address);
  // Nor in the dialog and global passes alone.
  r = open(page, true);
  EXPECT_EQ(r["reason"], "no_match");
  EXPECT_EQ(body(page)["events"], "0");
  EXPECT_EQ(page->url(), address);

  // With a strip that is an in-page link, the strip is clicked.
  page = show("case=sidebar&strip=1");
  r = open(page);
  EXPECT_EQ(r["found"], true);
  EXPECT_EQ(r["label"], "Checking 4 sources");
  EXPECT_EQ(body(page)["last"], "strip");
}

// The snapshot line a poller logs after a miss.
TEST_F(ChatGptOpener, ThreadSnapshotLine) {
  struct Case {
    const char* query;
    size_t frames;
    int lub;   // expected `lub`
    int rows;  // expected number of rows
    bool cut;  // the JSON exceeds 1800 characters
  };
  const std::vector<Case> cases = {
      {"case=shapes&from=5&frames=2", 2, 48, 7, false},
      {"case=none&nouser=1&rows=30", 0, -1, 18, true},
      {"case=none&nomain=1&rows=3", 0, 48, 0, false},
      {"case=none&rows=30", 0, 48, 18, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = show(c.query, c.frames);
    auto out =
        zv::core::test::captured([&] { run(_log_chatgpt_thread_snapshot(page, "p1-miss")); });
    auto lines = zv::core::test::log_tails(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    const std::string prefix = "[DEBUG] [ChatGPT] panel-miss snapshot (p1-miss): ";
    ASSERT_THAT(lines[0], StartsWith(prefix));
    const std::string json = lines[0].substr(prefix.size());
    auto parsed = zv::core::parse_record(json);
    if (c.cut) {
      EXPECT_EQ(json.size(), 1800u);
      EXPECT_FALSE(parsed.has_value());
      EXPECT_THAT(json,
                  StartsWith("{\"snap\": {\"lub\": " + std::to_string(c.lub) + ", \"rows\": ["));
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << json;
    const Record& rec = *parsed;
    EXPECT_EQ(rec.begin().key(), "snap");
    EXPECT_EQ(rec["snap"]["lub"], c.lub);
    EXPECT_EQ(rec["snap"]["rows"].size(), static_cast<size_t>(c.rows));
    ASSERT_EQ(rec["frames"].size(), c.frames + 1);
    EXPECT_EQ(rec["frames"][0], page->url().substr(0, 80));
    for (size_t i = 1; i < rec["frames"].size(); ++i)
      EXPECT_EQ(rec["frames"][i].get<std::string>().size(), 80u);
    if (c.rows > 0) {
      // The article (one child, short text), then its paragraph and the strips.
      const Record& rows = rec["snap"]["rows"];
      EXPECT_EQ(rows[0]["tag"], "ARTICLE");
      EXPECT_EQ(rows[1], (Record{{"t", "Working on it."},
                                 {"tag", "P"},
                                 {"ti", ""},
                                 {"ax", ""},
                                 {"y", rows[1]["y"]},
                                 {"btn", false},
                                 {"anim", false}}));
      EXPECT_GE(rows[1]["y"].get<int>(), c.lub);
      EXPECT_EQ(rows[2]["t"], "Pro thinking");
    }
  }

  auto page = show("case=shapes");
  run(page->close());
  auto out = zv::core::test::captured([&] { run(_log_chatgpt_thread_snapshot(page, "p2")); });
  auto lines = zv::core::test::log_tails(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_THAT(lines[0], StartsWith("[DEBUG] [ChatGPT] thread snapshot failed (p2): "));
}

}  // namespace
