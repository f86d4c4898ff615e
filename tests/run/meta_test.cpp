// The run meta record: what a save lists of the run folder, the agents' statistics from their
// reports and the run state, the phase timeline, the merge into a stored record, and saves
// of one run that overlap.
#include "run/meta.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "phases/extraction/html_to_markdown.hpp"
#include "phases/recording/findings.hpp"
#include "testkit/records.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// Runs saves against a run folder under a temporary home and checks the meta.json they leave. A
// test puts its inputs in place as files in the folder, as a stored record or as entries in the
// run state, then saves and reads the record back from disk. The run state and the status memos
// are shared by the whole process and feed the agents' fields, so they are cleared before and
// after each test. Section titles and progress points are also checked directly, through the
// helpers in detail.
class Meta : public testkit::HomeTest {
 protected:
  void SetUp() override {
    control::_runtime.reset();
    cloud::detail::clear_status_memos();
    // The folder's name matters: a record that starts fresh takes it as its id.
    dir = home() / "queues" / "Solar_20250101_101010";
    fs::create_directories(dir);
  }
  void TearDown() override {
    control::_runtime.reset();
    cloud::clear_run_identity();
    cloud::detail::clear_status_memos();
  }
  // The parent folder is made first, so a path such as "documents/brief.md" works in an empty run
  // folder.
  void put(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir / rel).parent_path());
    core::write_file_atomic(dir / rel, text);
  }
  // Parses the file anew on each call, so a record taken before a second save keeps the earlier
  // values and can be compared with the later ones.
  Record meta() const { return Record::parse(core::read_file(dir / "meta.json").value()); }

  fs::path dir;
};

TEST_F(Meta, AFreshFolderGivesTheRecordInItsOrder) {
  save_meta(dir, "Solar power", 2);
  Record m = meta();
  // The keys are compared as a sequence, so a field that moves within the record fails here even
  // when its value is right.
  EXPECT_EQ(testkit::keys_of(m),
            (Keys{"id", "createdAt", "title", "topic", "summary", "status", "phase", "platforms",
                  "documents", "audios", "agents", "phases", "updatedAt"}));
  EXPECT_EQ(m["id"], "Solar_20250101_101010");
  EXPECT_EQ(m["status"], "ongoing");
  EXPECT_EQ(m["summary"], "");
  EXPECT_EQ(m["documents"], Record::array());
  EXPECT_EQ(m["audios"], Record::array());
  EXPECT_EQ(m["agents"], Record::object());
  EXPECT_EQ(m["platforms"], Record::array({"chatgpt", "gemini", "claude"}));
  // Entries 0 to 2 start at createdAt; only the saved phase is closed.
  ASSERT_EQ(m["phases"].size(), 3u);
  const char* labels[] = {"Initializing", "Research Brief", "Deep Research"};
  for (int i = 0; i < 3; ++i) {
    const Record& e = m["phases"][static_cast<size_t>(i)];
    EXPECT_EQ(testkit::keys_of(e), (Keys{"phase", "label", "startedAt", "completedAt", "durationSec"}));
    EXPECT_EQ(e["phase"], i);
    EXPECT_EQ(e["label"], labels[i]);
    EXPECT_EQ(e["startedAt"], m["createdAt"]);
    EXPECT_EQ(e["completedAt"].is_null(), i != 2) << i;
  }
  // The text itself is compared, not just the parsed values: the file has to be the record dumped
  // with an indent of 2 and nothing more.
  EXPECT_EQ(core::read_file(dir / "meta.json").value(), core::dumps_indented(m, 2));
}

// The sizes sit on the edges. 50 bytes is left out and 51 is listed, while notes.txt is left out
// at 900 bytes because it is not a .md file. Kilobytes round to the nearest whole number with
// halves going to the even one: 512 bytes (0.5) gives "0 KB", and both 1536 (1.5) and 2560 (2.5)
// give "2 KB".
TEST_F(Meta, DocumentsOverFiftyBytesInNameOrder) {
  struct File {
    const char* name;
    size_t bytes;
  } files[] = {{"gemini.md", 1536}, {"brief.md", 51}, {"claude.md", 2560},
               {"tiny.md", 50},     {"notes.txt", 900}, {"consolidated.md", 512}};
  for (const auto& f : files) put(std::string("documents/") + f.name, std::string(f.bytes, 'a'));
  save_meta(dir, "t", 1);
  Record docs = meta()["documents"];
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : docs) {
    EXPECT_EQ(d["id"], d["type"]);
    EXPECT_GT(d["createdAt"].get<std::int64_t>(), 0);
    got.emplace_back(d["name"], d["size"]);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"brief.md", "0 KB"},
                                                                    {"claude.md", "2 KB"},
                                                                    {"consolidated.md", "0 KB"},
                                                                    {"gemini.md", "2 KB"}}));
}

// Each address is closed by a different character: a space, a bracket, a quote or an angle
// bracket, none of which may end up in the address. The first one appears twice and has to count
// once.
const char* kReport = R"(# ChatGPT Deep Research

**Executive Summary**

Solar output rose, see https://a.test/one and (https://b.test/two).
Again https://a.test/one here; quoted "https://c.test/three" and <https://d.test/four>.

**1. First numbered point**
**Second bold title**
)";

TEST_F(Meta, AgentStatisticsFromReportsAndTheRunState) {
  put("documents/chatgpt.md", kReport);
  put("documents/gemini.md", std::string(100, 'g'));  // exactly 100 bytes: not read
  // The stored record supplies what this save cannot work out for itself: the id, an unknown key,
  // the completion time and the status. Its observedSources of 7 has to give way to the run
  // state's count.
  put("meta.json", R"({"id": "kept", "createdAt": 5, "extra": "stays",
    "agents": {"chatgpt": {"completionTimeSec": 812.5, "searches": 4, "observedSources": 7,
                           "status": "running"},
               "gemini": {"sources": 3, "status": "errored"}}})");
  auto& rt = control::_runtime;
  rt.agent_progress_snapshots["chatgpt"] = {{"searches", 0}, {"observed_sources", 12.9}};
  // 61 points are one more than the record keeps, so a single point between the first and the last
  // has to go: entry 0 still holds t 0 and entry 59 holds t 60.
  Record points = Record::array();
  for (int i = 0; i < 61; ++i) points.push_back(Record{{"t", i}});
  rt.agent_progress_history["chatgpt"] = points;

  save_meta(dir, "t", 2, "ongoing", std::string("Short summary"));
  Record m = meta();
  EXPECT_EQ(m["id"], "kept");
  EXPECT_EQ(m["extra"], "stays");
  EXPECT_EQ(m["summary"], "Short summary");
  const Record& c = m["agents"]["chatgpt"];
  EXPECT_EQ(testkit::keys_of(c),
            (Keys{"sources", "sourceUrls", "sections", "outputChars", "completionTimeSec",
                  "findings", "searches", "observedSources", "progressHistory", "status"}));
  EXPECT_EQ(c["sourceUrls"], Record::array({"https://a.test/one", "https://b.test/two",
                                            "https://c.test/three", "https://d.test/four"}));
  EXPECT_EQ(c["sources"], 4);
  // One "#" heading (the agent's own title, dropped), so the bold titles are appended.
  EXPECT_EQ(c["sections"], Record::array({"Executive Summary", "1. First numbered point",
                                          "Second bold title", "First numbered point"}));
  // The report is plain ASCII, so its size in bytes equals its number of characters.
  EXPECT_EQ(c["outputChars"], std::string(kReport).size());
  EXPECT_EQ(c["completionTimeSec"], 812.5);
  // No findings in the run state: the first three section titles.
  EXPECT_EQ(c["findings"], Record::array({"Executive Summary", "1. First numbered point",
                                          "Second bold title"}));
  EXPECT_EQ(c["searches"], 4);          // the snapshot's 0 gives way to the stored count
  EXPECT_EQ(c["observedSources"], 12);  // cut to a whole number
  ASSERT_EQ(c["progressHistory"].size(), 60u);
  EXPECT_EQ(c["progressHistory"][0]["t"], 0);
  EXPECT_EQ(c["progressHistory"][59]["t"], 60);
  EXPECT_EQ(c["status"], "running");
  // Gemini's report is too small: its stored record stays as it was.
  EXPECT_EQ(m["agents"]["gemini"], (Record{{"sources", 3}, {"status", "errored"}}));

  // Findings in the run state win over the titles.
  rt.agent_findings["chatgpt"] = Record::array({Record{{"url", "https://a.test/one"}}});
  // This save passes neither a topic nor a summary, so both have to come from the record the first
  // save wrote.
  save_meta(dir, "", 2);
  m = meta();
  EXPECT_EQ(m["agents"]["chatgpt"]["findings"], rt.agent_findings["chatgpt"]);
  EXPECT_EQ(m["topic"], "t");  // an empty topic keeps the stored one
  EXPECT_EQ(m["summary"], "Short summary");
}

TEST_F(Meta, SourceAddressesAndTitlesAsTheReportShowsThem) {
  // The report as the converter writes a page: addresses in text escaped ("\~", "\_",
  // "\*"), a linked address as its text and its destination, a labelled link.
  const std::string html =
      "<h2>Costs *and* [risks]</h2>"
      "<p>The archive at https://a.test/~user/page holds the first survey of the region.</p>"
      "<p>Its data comes from https://b.test/_next/data_set and was checked twice by hand.</p>"
      "<p>The model run at https://c.test/a*b/c gave the same answer in every one of its runs.</p>"
      "<p>A summary is kept at <a href=\"https://d.test/x_y~z\">https://d.test/x_y~z</a> for later "
      "readers of the report.</p>"
      "<p>See also <a href=\"https://e.test/~f\">the second survey</a> by the same team of authors.</p>";
  const std::string md = phases::html_to_markdown(html);
  // Makes sure the converter did escape something; without a "\~" in the text, the address checks
  // below would pass with no unescaping done.
  ASSERT_NE(md.find("\\~"), std::string::npos) << md;
  put("documents/chatgpt.md", md);
  // Emphasis around a linked or a bare address is no part of it.
  const std::string emphasised = phases::html_to_markdown(
      "<p>The registry is kept at <b><a href=\"https://f.test/reg\">https://f.test/reg</a></b> and its "
      "mirror at <i><a href=\"https://g.test/m\">https://g.test/m</a></i> for every reader.</p>"
      "<p>The bare form <b>https://h.test/bare</b> counts once as well.</p>");
  // The same guard for emphasis: the report has to contain "**" for the addresses inside it to
  // prove anything.
  ASSERT_NE(emphasised.find("**"), std::string::npos) << emphasised;
  put("documents/gemini.md", emphasised);
  save_meta(dir, "t", 2, "ongoing");
  const Record m = meta();
  EXPECT_EQ(m["agents"]["gemini"]["sourceUrls"],
            Record::array({"https://f.test/reg", "https://g.test/m", "https://h.test/bare"}));
  const Record& c = m["agents"]["chatgpt"];
  const std::vector<std::string> urls = {"https://a.test/~user/page", "https://b.test/_next/data_set",
                                         "https://c.test/a*b/c", "https://d.test/x_y~z",
                                         "https://e.test/~f"};
  // Addresses stand in the order they appear. The d.test link has its address as both text and
  // destination and counts once; the e.test one is found from its destination alone.
  EXPECT_EQ(c["sourceUrls"], Record(urls));
  EXPECT_EQ(c["sources"], 5);
  EXPECT_EQ(c["sections"], Record::array({"Costs *and* [risks]"}));

  Record found = phases::_extract_findings(md, urls);
  ASSERT_EQ(found.size(), urls.size()) << found.dump();
  // A snippet is the sentence as a reader sees it: escapes are gone, a linked address appears
  // once, and a labelled link shows its label instead of its address.
  const std::vector<std::string> snippets = {
      "The archive at https://a.test/~user/page holds the first survey of the region",
      "Its data comes from https://b.test/_next/data_set and was checked twice by hand",
      "The model run at https://c.test/a*b/c gave the same answer in every one of its runs",
      "A summary is kept at https://d.test/x_y~z for later readers of the report",
      "See also the second survey by the same team of authors."};
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(found[i]["url"], urls[i]);
    EXPECT_EQ(found[i]["snippet"], snippets[i]);
    EXPECT_EQ(found[i]["sourceTitle"], "Costs *and* [risks]");
  }
}

TEST_F(Meta, SectionTitlesAndProgressPoints) {
  struct Case {
    const char* text;
    // With three headings the bold title is ignored; with one, bold titles are added and a
    // repeated one is listed once. A level-four heading and the four-letter bold "tiny" give
    // nothing, and neither does the agent's own title, even at level two.
    std::vector<std::string> titles;
  } cases[] = {
      {"# A\n## B\n### C\n**Bold title here**\n", {"A", "B", "C"}},
      {"# A\n**Bold title here**\n**Bold title here**\n**2) Numbered one**\n",
       {"A", "Bold title here", "2) Numbered one", "Numbered one"}},
      {"#### Deep\n**tiny**\n", {}},
      {"# Claude Deep Research\n## Claude Deep Research\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::report_section_titles(c.text), c.titles) << c.text;

  // The counts lie on both sides of the limit of 60: up to there the points stay as they are, from
  // 61 on they are thinned. The strictly rising values show that no point is repeated or out of
  // order.
  for (int n : {0, 1, 60, 61, 100, 500}) {
    Record points = Record::array();
    for (int i = 0; i < n; ++i) points.push_back(i);
    Record out = detail::reduce_progress_points(points);
    EXPECT_EQ(out.size(), static_cast<size_t>(std::min(n, 60))) << n;
    // An empty array has no front or back to look at.
    if (n == 0) continue;
    EXPECT_EQ(out.front(), 0) << n;
    EXPECT_EQ(out.back(), n - 1) << n;
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]) << n;
  }
}

TEST_F(Meta, TheTimeline) {
  // A title of 100 characters from a longer topic; a paused save closes its phase.
  const std::string topic(150, 't');
  save_meta(dir, topic, 1);
  Record m = meta();
  EXPECT_EQ(m["title"], std::string(100, 't'));
  EXPECT_EQ(m["topic"], topic);
  // A copy of the entry as phase 1's save closed it, held against the file after the next save.
  const Record p1 = m["phases"][1];

  save_meta(dir, topic, 2, "paused");
  m = meta();
  EXPECT_EQ(m["status"], "paused");
  EXPECT_EQ(m["phases"][1], p1);  // a later save leaves a closed entry alone
  // The phases join up: phase 2 starts at the moment phase 1 was closed.
  EXPECT_EQ(m["phases"][2]["startedAt"], p1["completedAt"]);
  EXPECT_FALSE(m["phases"][2]["completedAt"].is_null());
  const Record p2 = m["phases"][2];
  // Saving the same phase again, now as ongoing, neither reopens its entry nor moves its
  // completion time.
  save_meta(dir, topic, 2, "ongoing");
  EXPECT_EQ(meta()["phases"][2], p2);
  EXPECT_TRUE(meta()["phases"][0]["completedAt"].is_null());  // never closed, stays open
}

TEST_F(Meta, AnUnreadableRecordStartsAfresh) {
  // The JSON breaks off after the id. Nothing is salvaged from it: the id comes from the folder's
  // name, not "old", and the timeline holds phase 0 alone.
  put("meta.json", "{\"id\": \"old\", ");
  save_meta(dir, "t", 0);
  EXPECT_EQ(meta()["id"], "Solar_20250101_101010");
  EXPECT_EQ(meta()["phases"].size(), 1u);
}

TEST_F(Meta, OverlappingSavesOfOneRunAllLand) {
  // Each save closes its own phase's entry; a save that read the file before another wrote
  // it would put that entry back open.
  constexpr int kSaves = 8;
  for (int round = 0; round < 5; ++round) {
    // Each round starts without a record, since entries closed in the round before would hide a
    // lost update.
    fs::remove(dir / "meta.json");
    std::vector<std::thread> savers;
    for (int p = 0; p < kSaves; ++p)
      savers.emplace_back([this, p] { save_meta_with(dir, "t", p, "ongoing", std::nullopt, {}); });
    for (auto& t : savers) t.join();
    Record phases = meta()["phases"];
    // The threads finish in no fixed order, so a save of phase 0 may well land last; it has to
    // keep the entries up to 7 that the others wrote.
    ASSERT_EQ(phases.size(), static_cast<size_t>(kSaves));
    for (int p = 0; p < kSaves; ++p)
      EXPECT_FALSE(phases[static_cast<size_t>(p)]["completedAt"].is_null()) << "round " << round << " phase " << p;
  }
  // From the loop: the run state read there, the save off it.
  control::_runtime.agent_findings["claude"] = Record::array({"x"});
  testkit::run_to_end(save_meta_async(dir, "t", 3, "stopped", std::nullopt));
  EXPECT_EQ(meta()["status"], "stopped");
}

}  // namespace
}  // namespace zv::run
