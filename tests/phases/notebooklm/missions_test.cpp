// The per-file computer-use upload and the verification and repair of the notebook's sources,
// on the notebook and home fixture pages with the loopback Anthropic peer as the model. The
// native file chooser is answered from the browser's queue. Time runs at a twentieth.
#include <gmock/gmock.h>

#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "phases/notebooklm/missions.hpp"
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
namespace anthropic = peers::anthropic;

// A control at a fixed place, so the peer's clicks land on it.
std::string at(const std::string& attrs, const std::string& text, int top) {
  return "<button " + attrs + " style=\"position:fixed;left:100px;top:" + std::to_string(top) +
         "px;width:120px;height:40px\">" + text + "</button>";
}
const std::string kUpload = at("data-pick", "Upload", 300);  // centre (160, 320)

class NlmMissions : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    open_session(true);
    clock.emplace(20);
    for (auto n : {"a.md", "b.md", "gemini.md", "claude.md"})
      core::write_file_in_place(home() / n, std::string("# ") + n);
    cl = client();
  }
  void TearDown() override {
    clock.reset();
    close_session();
  }
  cdp::PagePtr show(const Record& state, const std::string& path = "/notebook/nb-1") {
    server.set_state("notebooklm-notebook", state);
    return load(path);
  }
  cdp::PagePtr load(const std::string& path) {
    run(b->navigate(FixtureServer::url("notebooklm.google.com", path)));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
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
  // The first user text of each model request since `from`.
  std::vector<std::string> missions_since(size_t from) {
    std::vector<std::string> out;
    auto reqs = peer.requests();
    for (size_t i = from; i < reqs.size(); ++i) {
      const Record& m = reqs[i].json["messages"];
      if (m.size() != 1) continue;
      for (auto& block : m[0]["content"])
        if (block.value("type", "") == "text") out.push_back(block["text"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> nlm_lines(size_t from) {
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.find("] [NotebookLM] ") != std::string::npos || l.find("via CUA fallback") != std::string::npos)
        out.push_back(l);
    return out;
  }
  std::optional<testkit::ScaledClock> clock;
  std::optional<core::llm::AnthropicClient> cl;
};

TEST_F(NlmMissions, EachFileTakesTheCreateOrAddMissionByTheTabAndItsRowEndsTheMission) {
  // No notebook open: the first file creates one, the second is added to it. Each mission is
  // cut short by its file's row while the model's next answer is on its way.
  server.set_state("notebooklm-home", {{"page", at("data-create", "Create new", 200)}});
  server.set_state("notebooklm-notebook", {{"page", kUpload}, {"row_delay_ms", 0}});
  auto page = load("/home.html");
  peer.push(anthropic::computer(anthropic::left_click(160, 220), "Create"));
  peer.push(anthropic::computer(anthropic::left_click(160, 320), "Upload").after(1500ms));
  peer.push(anthropic::computer(anthropic::screenshot()).after(2500ms));
  peer.push(anthropic::computer(anthropic::left_click(160, 320), "Upload"));
  peer.push(anthropic::computer(anthropic::screenshot()).after(2500ms));
  const size_t from = lines().size();
  run(_nlm_cua_upload_remaining(b, &*cl, false, page, files({"a.md", "b.md"}), {}));
  EXPECT_EQ(data(page, "chosen"), "a.md,b.md");
  // Each mission ends on its row: the first while its third answer is on its way; the second
  // either so or before its next request goes out (the page and the loop race there).
  EXPECT_GE(peer.request_count(), 4u);
  EXPECT_LE(peer.request_count(), 5u);
  EXPECT_THAT(missions_since(0),
              ::testing::ElementsAre(HasSubstr("Create a new notebook and upload the file 'a.md'"),
                                     HasSubstr("Add the source file 'b.md'")));
  EXPECT_EQ(nlm_lines(from), (std::vector<std::string>{
                                 "[INFO] [NotebookLM] 2 file(s) left for the CUA fallback: ['a.md', 'b.md']",
                                 "[INFO] Uploading a.md (1/2) via CUA fallback...",
                                 "[INFO] Uploading b.md (2/2) via CUA fallback..."}));
  EXPECT_TRUE(b->_upload_queue.empty());
}

TEST_F(NlmMissions, AMentionOutsideTheRowsNeitherEndsTheMissionNorCounts) {
  // The name sits in the page text while other rows exist; the page route confirmed b.md.
  auto page = show({{"page", "<source-item>b.md</source-item><p>Notes on a.md</p>"}});
  peer.push(anthropic::text("I could not find an upload control.").after(1500ms));
  const size_t from = lines().size();
  run(_nlm_cua_upload_remaining(b, &*cl, false, page, files({"b.md", "a.md"}), {"b.md"}));
  EXPECT_EQ(nlm_lines(from),
            (std::vector<std::string>{
                "[WARN] [NotebookLM] 1 file(s) left for the CUA fallback: ['a.md']",
                "[INFO] Uploading a.md (1/1) via CUA fallback...",
                "[WARN] [NotebookLM] a.md NOT visible after CUA task (status=done) — DOM re-add attempt",
                "[WARN] [NotebookLM] DOM upload: no Upload control found for a.md — leaving it to the CUA fallback"}));
  EXPECT_THAT(missions_since(0), ::testing::ElementsAre(HasSubstr("Add the source file 'a.md'")));
  EXPECT_TRUE(b->_upload_queue.empty());

  // Every file confirmed: nothing at all.
  const size_t quiet = lines().size();
  run(_nlm_cua_upload_remaining(b, &*cl, false, page, files({"b.md"}), {"b.md"}));
  EXPECT_TRUE(nlm_lines(quiet).empty());
}

TEST_F(NlmMissions, AnEndedMissionTearsDownItsWatchTickerAndQueue) {
  // The attempt's time limit ends the fallback while the model's answer is held.
  auto page = show({{"page", "<p>empty notebook</p>"}});
  peer.push(anthropic::text("late").after(30s));
  std::vector<std::filesystem::path> one = files({"a.md"});
  auto bounded = core::with_timeout(_nlm_cua_upload_remaining(b, &*cl, false, page, one, {}), 20s);
  EXPECT_THROW(run(std::move(bounded)), core::TimeoutError);
  EXPECT_TRUE(b->_upload_queue.empty());
  // Neither the watch nor the ticker outlives it: no census and no progress after the end.
  clock->clear_sleeps();
  testkit::pump_until([] { return false; }, 600ms);
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST(NlmVerdict, TheVerdictNamesOnlyWhatItsFailureListHolds) {
  const std::vector<std::string> expected = {"chatgpt.md", "gemini.md", "claude.md", "my notes.md"};
  struct Case {
    const char* verdict;
    bool ok;
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {"", true, {}},
      {"ALL OK", true, {}},
      {"Checked the panel.\nFAILED: none", true, {}},
      {"failed: N/A, nothing else", true, {}},
      {"FAILED:  - ", true, {}},
      {"FAILED:", true, {}},
      {"FAILED: gemini.md", false, {"gemini.md"}},
      {"FAILED: Gemini.md.", false, {"gemini.md"}},
      {"FAILED: claude.md, (gemini.md); chatgpt.md", false, {"chatgpt.md", "gemini.md", "claude.md"}},
      {"FAILED: claude.md. gemini.md is fine", false, {"claude.md"}},
      {"FAILED: claude.md\ngemini.md looks healthy", false, {"claude.md"}},
      {"FAILED: gemini", false, {}},
      {"FAILED: my notes.md", false, {}},
      {"Sources: failed: 'claude.md' failed: gemini.md", false, {"gemini.md", "claude.md"}},
      // One line per failed source: every line counts.
      {"FAILED: claude.md\nFAILED: gemini.md", false, {"gemini.md", "claude.md"}},
      {"Two sources are red.\nFAILED: chatgpt.md.\nFAILED: my notes.md, claude.md\nThe rest is fine.", false,
       {"chatgpt.md", "claude.md"}},
      {"FAILED: none\nFAILED: gemini.md", false, {"gemini.md"}},
      {"FAILED: none\nfailed: n/a", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    EXPECT_EQ(_nlm_verdict_all_ok(c.verdict), c.ok);
    EXPECT_EQ(_nlm_failed_names(c.verdict, expected), c.failed);
  }
}

TEST_F(NlmMissions, TheCheckRepairsNamedFailuresAndOnlyThose) {
  auto page = show({{"page", "<source-item>a.md</source-item><source-item class=\"failed\">gemini.md</source-item>"
                             "<source-item>claude.md</source-item>"}});
  peer.push(anthropic::text("FAILED: claude.md. gemini.md is fine, a.md too."));
  peer.push(anthropic::text("Retried it in place."));
  peer.push(anthropic::text("FAILED: none"));
  size_t from = lines().size();
  clock->clear_sleeps();
  EXPECT_EQ(run(_verify_and_repair_nlm_sources(b, &*cl, files({"a.md", "gemini.md", "claude.md"}))), Names{});
  EXPECT_THAT(missions_since(0),
              ::testing::ElementsAre(
                  "The notebook is expected to contain exactly these 3 sources: a.md, gemini.md, claude.md. Check "
                  "the Sources panel and report any of them in a failed/error (red) state — or expected but entirely "
                  "ABSENT — as FAILED: <filename>.",
                  HasSubstr("The source 'claude.md' failed to import."),
                  HasSubstr("exactly these 3 sources")));
  EXPECT_EQ(nlm_lines(from), (std::vector<std::string>{
                                 "[WARN] [NotebookLM] source verify (round 1): 1 failed → re-uploading ['claude.md']",
                                 "[INFO] [NotebookLM] source verify (round 2): all sources OK"}));
  EXPECT_EQ(clock->count(8s), 2u);
  EXPECT_TRUE(b->_upload_queue.empty());

  // One verdict line per failed source: each is repaired in the same round.
  peer.push(anthropic::text("Two sources are red.\nFAILED: gemini.md\nFAILED: claude.md"));
  peer.push(anthropic::text("Retried it in place."));
  peer.push(anthropic::text("Retried it in place."));
  peer.push(anthropic::text("ALL OK"));
  from = lines().size();
  const size_t asked = peer.request_count();
  EXPECT_EQ(run(_verify_and_repair_nlm_sources(b, &*cl, files({"a.md", "gemini.md", "claude.md"}))), Names{});
  EXPECT_THAT(missions_since(asked),
              ::testing::ElementsAre(HasSubstr("exactly these 3 sources"),
                                     HasSubstr("The source 'gemini.md' failed to import."),
                                     HasSubstr("The source 'claude.md' failed to import."),
                                     HasSubstr("exactly these 3 sources")));
  EXPECT_THAT(nlm_lines(from),
              Contains("[WARN] [NotebookLM] source verify (round 1): 2 failed → re-uploading ['gemini.md', "
                       "'claude.md']"));

  // A report that names no known file touches nothing.
  peer.push(anthropic::text(std::string("FAILED: gemini ") + std::string(200, 'x')));
  from = lines().size();
  EXPECT_EQ(run(_verify_and_repair_nlm_sources(b, &*cl, files({"gemini.md"}))), Names{});
  EXPECT_THAT(nlm_lines(from),
              Contains("[WARN] [NotebookLM] source verify: failure reported but no known filename matched — "
                       "verdict='FAILED: gemini " + std::string(145, 'x') +
                       "' (skipping repair to avoid touching healthy sources)"));
}

TEST_F(NlmMissions, MissingFilesAreReAddedAndTheFinalCensusDecides) {
  // Without a client: b.md goes through the page's input and the next pass finds it.
  auto page = show({{"page", "<source-item>a.md</source-item><input type=\"file\" multiple>"}, {"row_delay_ms", 0}});
  size_t from = lines().size();
  EXPECT_EQ(run(_verify_and_repair_nlm_sources(b, nullptr, files({"a.md", "b.md", "a.md"}))), Names{});
  EXPECT_EQ(nlm_lines(from),
            (std::vector<std::string>{
                "[WARN] [NotebookLM] source census (round 1): 1/2 present — missing ['b.md']",
                "[INFO] [NotebookLM] DOM upload: set 1 file(s) on hidden input[type=file] — ['b.md']",
                "[INFO] [NotebookLM] source census (round 2): all 2 present (no CUA for red-state check)"}));
  EXPECT_EQ(data(page, "chosen"), "b.md");

  // No pass: the final census alone (6 tries 6 s apart) decides; a failed row counts present.
  page = show({{"page", "<source-item class=\"failed\">a.md</source-item>"}});
  from = lines().size();
  clock->clear_sleeps();
  EXPECT_EQ(run(_verify_and_repair_nlm_sources(b, &*cl, files({"a.md", "b.md"}), false, 0)), Names{"b.md"});
  EXPECT_EQ(nlm_lines(from), (std::vector<std::string>{
                                 "[WARN] [NotebookLM] source verify: re-upload rounds exhausted — proceeding with "
                                 "whatever processed"}));
  EXPECT_EQ(clock->sleep_seconds(), std::vector<double>(5, 6.0));

  // Nothing to check: no wait, no page step.
  clock->clear_sleeps();
  EXPECT_EQ(run(_verify_and_repair_nlm_sources(b, &*cl, {})), Names{});
  EXPECT_TRUE(clock->sleeps().empty());

  // A re-add mission that ends by the time limit leaves the queue empty and the error out.
  page = show({{"page", "<p>no sources</p>"}});
  peer.push(anthropic::text("late").after(60s));
  std::vector<std::filesystem::path> one = files({"a.md"});
  auto bounded = core::with_timeout(_verify_and_repair_nlm_sources(b, &*cl, one, false, 1), 30s);
  EXPECT_THROW(run(std::move(bounded)), core::TimeoutError);
  EXPECT_TRUE(b->_upload_queue.empty());
}

}  // namespace
}  // namespace zv::phases
