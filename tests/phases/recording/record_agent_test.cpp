// Report recording with scripted extractors and no store: the length check, Claude's panel
// flag, an unknown agent, a run without a research id, and the report file written again.
#include <gmock/gmock.h>

#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "phases/recording/record_agent.hpp"
#include "testkit/records.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Runs extract_and_record_agent with scripted extractors and no run identity, and checks the
// returned record, the events, the log and the report file. extractors_answer replaces the
// existing entries of the global extractor table and notes the label and panel flag of a call;
// record then runs the recording to its end and keeps the result and output. The share extractors
// give no link, so where that step runs it falls back to the conversation address. SetUp saves
// both tables and TearDown restores them, since they outlive the fixture.
class Recording : public testkit::HomeTest {
 protected:
  void SetUp() override {
    saved_extractors_ = _RECORD_EXTRACTORS;
    saved_share_ = _SHARE_LINK_EXTRACTORS;
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    // Emptied so that an entry found later can only come from the share step of this test.
    control::_runtime.agent_share_urls = Record::object();
    control::_runtime.claude_artifact_panel_open = false;
    // The share step's first tier gives nothing here.
    for (auto& [name, fn] : _SHARE_LINK_EXTRACTORS)
      fn = [](browser::BrowserPtr, const core::llm::AnthropicClient*, LinkExtractOptions) -> asio::awaitable<LinkResult> {
        co_return LinkResult{"", "", "", false, "scripted", false};
      };
  }
  void TearDown() override {
    _RECORD_EXTRACTORS = saved_extractors_;
    _SHARE_LINK_EXTRACTORS = saved_share_;
    cloud::clear_run_identity();
    core::clear_tracks();
  }
  // Every extractor answers `text`, noting the panel flag it was given.
  void extractors_answer(std::string text) {
    // Changes existing entries and adds none, so a name outside the table still has no extractor
    // afterwards.
    for (auto& [name, fn] : _RECORD_EXTRACTORS)
      fn = [this, text](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string label, bool,
                        std::optional<bool> panel) -> asio::awaitable<std::string> {
        labels_.push_back(label);
        // Pushed together with the label, so both vectors line up index by index.
        panels_.push_back(panel);
        co_return text;
      };
  }
  // expected defaults to 0, which turns the length check off, as the 0/5 case below shows. The 42
  // seconds reappear in elapsed_sec and in the progress texts.
  Record record(const std::string& name, const std::filesystem::path& dir, long long expected = 0) {
    out_ = core::test::captured([&] {
      result_ = testkit::run_to_end(extract_and_record_agent(name, nullptr, nullptr, nullptr, dir, 42, false, expected));
    });
    return result_.record;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (const auto& e : testkit::recent_events()) t.push_back(e["type"].get<std::string>());
    return t;
  }

  std::map<std::string, RecordExtractor> saved_extractors_;
  std::map<std::string, LinkExtractor> saved_share_;
  std::vector<std::string> labels_;
  std::vector<std::optional<bool>> panels_;
  AgentResult result_;
  std::string out_;
  testkit::ScaledClock clock_{1000};
};

// The check applies from 1000 expected characters on: 1 of 999 passes. The limit is 30 percent cut
// to a whole number: for 1001 that is 300.3, so 300 passes and 299 is rejected.
TEST_F(Recording, TheLengthCheckRejectsOnlyAFarShorterText) {
  struct Case {
    long long expected, chars;
    bool rejected;
  };
  const Case cases[] = {
      {1000, 299, true}, {1000, 300, false}, {999, 1, false},   {1001, 299, true},
      {1001, 300, false}, {0, 5, false},     {5000, 0, false},  // nothing to check in an empty text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.expected) + "/" + std::to_string(c.chars));
    cloud::detail::clear_recent_events();
    std::string text;
    // The letter takes two bytes in UTF-8, so 299 of them are 598 bytes. A check that counted
    // bytes would let them pass the limit of 300.
    for (long long i = 0; i < c.chars; ++i) text += "é";  // code points, not bytes
    extractors_answer(text);
    const Record r = record("Gemini", "", c.expected);
    const auto rejected = testkit::recent_events_of("wrong_artifact_rejected");
    if (c.rejected) {
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0]["agent"], "gemini");
      EXPECT_EQ(rejected[0]["data"], (Record{{"op", "finalize_length_sanity"},
                                             {"length", c.chars},
                                             {"expected", c.expected},
                                             {"tier", "length_sanity"}}));
      EXPECT_NE(out_.find("[WARN] [Gemini] Length-sanity rejection: " + std::to_string(c.chars) +
                          " chars < 30% of streamed " + std::to_string(c.expected) + " chars — likely wrong artifact"),
                std::string::npos);
      // A rejected text is dropped entirely, not shortened, so the wrong report can't reach the
      // caller.
      EXPECT_EQ(r["text"], "");
    } else {
      EXPECT_TRUE(rejected.empty());
      EXPECT_EQ(r["text"], text);
    }
  }
}

TEST_F(Recording, OnlyClaudeGetsThePanelFlagAndItIsFalseAfterwards) {
  extractors_answer("report");
  control::_runtime.claude_artifact_panel_open = true;
  record("Claude", "");
  record("ChatGPT", "");
  record("Gemini", "");
  EXPECT_EQ(labels_, (std::vector<std::string>{"Claude", "ChatGPT", "Gemini"}));
  // The other two agents get no value at all rather than false, so an extractor can tell "not
  // applicable" from "closed".
  EXPECT_EQ(panels_, (std::vector<std::optional<bool>>{true, std::nullopt, std::nullopt}));
  EXPECT_FALSE(control::_runtime.claude_artifact_panel_open);

  // A throwing extractor: the flag is reset all the same, the text is empty.
  _RECORD_EXTRACTORS["Claude"] = [](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                                    bool, std::optional<bool>) -> asio::awaitable<std::string> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would be thrown by the call itself instead of when the result is awaited.
    throw std::runtime_error("panel vanished");
    co_return std::string();
  };
  // Set again because the first recording for Claude has already put it back to false.
  control::_runtime.claude_artifact_panel_open = true;
  const Record r = record("Claude", "");
  EXPECT_FALSE(control::_runtime.claude_artifact_panel_open);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_NE(out_.find("[WARN] [Claude] Content extraction error: panel vanished"), std::string::npos);
}

TEST_F(Recording, AnUnknownAgentFailsWithZeroCharsAndNoShareStep) {
  // Installed so that the empty labels_ below proves something: had any extractor been called, it
  // would have left its label.
  extractors_answer("report");
  const Record r = record("Copilot", home());
  EXPECT_EQ(r, (Record{{"status", "failed"},
                       {"text", ""},
                       {"url", ""},
                       {"_in_app_url", "/documents"},
                       {"verified", false},
                       {"page", nullptr},
                       {"elapsed_sec", 42},
                       {"md_saved", false}}));
  const auto progress = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1]["data"]["progress"], "Content extraction failed — 0 chars (42s)");
  EXPECT_TRUE(labels_.empty());
  EXPECT_FALSE(control::_runtime.agent_share_urls.contains("Copilot"));
  // With no text the report folder isn't even created.
  EXPECT_FALSE(std::filesystem::exists(home() / "documents"));
}

// The fixture sets no run identity, so there is no research to attach the report to and the in-app
// link is the bare "/documents".
TEST_F(Recording, WithoutAResearchIdTheReportIsDoneButNotAnnounced) {
  extractors_answer("The report.");
  const Record r = record("ChatGPT", home());
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["_in_app_url"], "/documents");
  EXPECT_EQ(r["md_saved"], true);
  EXPECT_THAT(types(), Not(Contains("link_extracted")));
  const auto progress = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(progress.size(), 2u);
  // The two outcomes differ: the returned record says "done" because the report was saved, while
  // the progress event says "failed" because no link can lead to it.
  EXPECT_EQ(progress[1]["data"]["status"], "failed");
  EXPECT_EQ(progress[1]["data"]["progress"],
            "Content extraction failed — no research anchor (_fb_research_id missing) (42s)");
  // The share step ran: the conversation address (none here) is recorded.
  EXPECT_EQ(control::_runtime.agent_share_urls["ChatGPT"],
            (Record{{"url", ""}, {"kind", "conversation"}, {"label", "ChatGPT conversation"}, {"verified", false}}));
}

TEST_F(Recording, ASecondCallReplacesTheReportFile) {
  extractors_answer("first");
  record("Gemini", home());
  extractors_answer("second");
  record("Gemini", home());
  EXPECT_EQ(core::read_file(home() / "documents" / "gemini.md"), "# Gemini Deep Research\n\nsecond");
  // Exactly one entry in the folder: the second recording overwrites the report and leaves no
  // numbered copy or temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home() / "documents"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace zv::phases
