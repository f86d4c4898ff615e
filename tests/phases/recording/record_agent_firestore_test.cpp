// Report recording against the Firestore emulator as a paired device: the report saved and
// synced and announced in order, the stale failure card retracted, and a save the store's
// rules refuse.
#include <gmock/gmock.h>

#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/commands.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "phases/recording/record_agent.hpp"
#include "tests/cloud/device_cloud_fixture.hpp"
#include "testkit/records.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/wait_clocks.hpp"
#include "testkit/writes.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;

// Records reports with extract_and_record_agent against the Firestore emulator and compares the
// returned record, the report file, the stored documents, the events and the run state. A test
// calls connect, then share_gives, then record, which drains the pending writes before anything is
// read back. The scripted share extractor notes which events exist and whether the file is there
// at the moment it runs, so the order of the steps is observed from inside the recording. Both
// extractor tables are globals, replaced for the test and restored in TearDown.
const std::string kShare = "https://gemini.google.com/share/rec-1";

// Everything of the research but its documents: the report's save is refused, the rest lands.
const char* kNoDocumentsRules = R"(rules_version = '2';
service cloud.firestore {
  match /databases/{db}/documents {
    match /users/{uid}/researches/{rid} { allow read, write: if true; }
    match /users/{uid}/researches/{rid}/pipeline_events/{e} { allow read, write: if true; }
    match /users/{uid}/researches/{rid}/documents/{d} { allow read: if true; }
  }
})";

// Needs no browser: the extractors are scripted, and record() passes null for the page, the
// browser and the client. What the scripts observe is kept in members, because they run inside the
// recording.
class RecordingStore : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    saved_extractors_ = _RECORD_EXTRACTORS;
    saved_share_ = _SHARE_LINK_EXTRACTORS;
    control::_runtime.agent_share_urls = Record::object();
    control::_runtime.agent_progress_snapshots = Record::object();
    // A timestamp left by another test would make a completion retract a card that this test never
    // set.
    control::_AGENT_ERROR_CARD_TS.clear();
    // The answer is 17 characters long: 11 for the heading, one line break and 5 for "Text.". The
    // progress and warning texts below quote that number.
    for (auto& [name, fn] : _RECORD_EXTRACTORS)
      fn = [](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string, bool,
              std::optional<bool>) -> asio::awaitable<std::string> { co_return std::string("## Findings\nText."); };
  }
  void TearDown() override {
    // The scripts installed by share_gives hold a pointer to this fixture, so they must be out of
    // the global table before it is destroyed.
    _RECORD_EXTRACTORS = saved_extractors_;
    _SHARE_LINK_EXTRACTORS = saved_share_;
    control::_AGENT_ERROR_CARD_TS.clear();
    core::clear_tracks();
    cloud::clear_run_identity();
    DeviceCloudTest::TearDown();
  }
  void connect(bool with_device_claim) {
    pair_device_user(with_device_claim ? std::optional<std::string>("dev-1") : std::nullopt);
    configure_device("dev-1");
    core::test::captured([] { ASSERT_TRUE(cloud::init_firebase()); });
    // The research document carries the same device id as the paired user's claim, and it exists
    // before the recording adds to it. db() is used only after init_firebase.
    if (with_device_claim)
      db()->document(cloud::research_doc_path("u1", "r1")).set(Record{{"topic", "t"}, {"deviceId", "dev-1"}});
    cloud::set_run_identity("u1", "r1");
    core::init_tracks("run_20260101_120000");
    // Comes last, so events raised while connecting don't count in the checks of a test.
    cloud::detail::clear_recent_events();
  }
  // The share step's extractor: notes what the recording had done by then.
  void share_gives(std::string url) {
    // The url is captured by value because the script runs long after share_gives has returned.
    for (auto& [name, fn] : _SHARE_LINK_EXTRACTORS)
      fn = [this, url](browser::BrowserPtr, const core::llm::AnthropicClient*,
                       LinkExtractOptions) -> asio::awaitable<LinkResult> {
        // Appends without clearing, so at_share_ is meaningful for a single recording in a test.
        for (const auto& e : testkit::recent_events()) at_share_.push_back(e["type"].get<std::string>());
        // Looks for the Gemini file by name, so the flag says nothing about a recording for
        // another agent.
        file_at_share_ = std::filesystem::exists(home() / "documents" / "gemini.md");
        co_return LinkResult{url, "", "gemini", true, "", false};
      };
  }
  AgentResult record(const std::string& name) {
    AgentResult r;
    out_ = core::test::captured([&] {
      r = testkit::run_to_end(extract_and_record_agent(name, nullptr, nullptr, nullptr, home(), 30, false, 0));
    });
    // The writes are finished here, so a stored() that follows sees the final documents. out_
    // holds only the latest recording's output.
    EXPECT_TRUE(testkit::drain_writes());
    return r;
  }
  Record stored(const std::string& path) { return db()->document(path).get().data(); }
  std::string doc_path() const { return cloud::research_doc_path("u1", "r1"); }

  std::map<std::string, RecordExtractor> saved_extractors_;
  std::map<std::string, LinkExtractor> saved_share_;
  std::vector<std::string> at_share_;
  bool file_at_share_ = false;
  std::string out_;
  // A member rather than a local, so waits are shortened from the fixture's construction to its
  // destruction, SetUp and TearDown included.
  testkit::ScaledClock clock_{1000};
};

TEST_F(RecordingStore, ASyncedReportIsAnnouncedThenShared) {
  connect(true);
  // The snapshot disagrees with itself on purpose: sources says 1 but there are two URLs, so the
  // completion must report 2. searches is the string "7" and must come out as the number 7.
  control::_runtime.agent_progress_snapshots["gemini"] =
      Record{{"source_urls", {"https://a.test/1", "https://b.test/2"}}, {"sources", 1}, {"searches", "7"}};
  share_gives(kShare);
  const AgentResult r = record("Gemini");
  // The file and the stored document carry the title line above the text; the returned record
  // holds the text alone.
  const std::string md = "# Gemini Deep Research\n\n## Findings\nText.";
  EXPECT_EQ(r.record, (Record{{"status", "done"},
                              {"text", "## Findings\nText."},
                              {"url", ""},
                              {"_in_app_url", "/documents?open=r1:gemini"},
                              {"verified", true},
                              {"page", nullptr},
                              {"elapsed_sec", 30},
                              {"md_saved", true}}));
  EXPECT_EQ(core::read_file(home() / "documents" / "gemini.md"), md);
  EXPECT_EQ(stored(doc_path() + "/documents/gemini")["content"], md);

  // By the share step: the file, the link and the completion.
  EXPECT_TRUE(file_at_share_);
  // The second agent_progress is the completion. It comes after link_extracted, and both come
  // before the share step.
  EXPECT_EQ(at_share_, (std::vector<std::string>{"agent_progress", "link_extracted", "agent_progress"}));
  const auto links = testkit::recent_events_of("link_extracted");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["data"], (Record{{"url", "/documents?open=r1:gemini"},
                                      {"label", "Read Gemini report"},
                                      {"verified", true},
                                      {"primary", true}}));
  const auto progress = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(progress.size(), 2u);
  const Record& done = progress[1]["data"];
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["progress"], "Content extracted: 17 chars (30s)");
  EXPECT_EQ(done["sources"], 2);  // never fewer than the source URLs
  EXPECT_EQ(done["searches"], 7);
  EXPECT_EQ(done["links"], (Record::array({Record{{"label", "Read Gemini report"},
                                                  {"url", "/documents?open=r1:gemini"},
                                                  {"verified", true},
                                                  {"primary", true}}})));

  // The share step: a public link, announced, stored in the run state and the document.
  EXPECT_EQ(testkit::recent_events_of("public_share_detected").size(), 1u);
  // Keyed by the display name, while the snapshots and the stored document use the lower-case key.
  EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"],
            (Record{{"url", kShare}, {"kind", "public"}, {"label", "Gemini public share"}, {"verified", true}}));
  const Record doc = stored(doc_path());
  EXPECT_EQ(doc["agents"]["gemini"]["status"], "complete");
  EXPECT_EQ(doc["links"]["gemini"]["url"], kShare);
  EXPECT_EQ(doc["links"]["gemini"]["link_kind"], "public");
}

TEST_F(RecordingStore, ACompletionRetractsTheStaleFailureCard) {
  connect(true);
  share_gives("");
  // Stands for a failure card shown earlier; the entry alone is enough to trigger the retraction.
  control::_AGENT_ERROR_CARD_TS["chatgpt"] = std::chrono::steady_clock::now();
  record("ChatGPT");
  const auto warnings = testkit::recent_events_of("pipeline_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["data"],
            (Record{{"error", "ChatGPT finished — earlier alert cleared"},
                    {"details", "ChatGPT completed its research (17 chars extracted); the earlier failure alert is stale."},
                    {"actions", Record::array()},
                    {"alert_id", control::_agent_error_alert_id("chatgpt", 2)},
                    {"auto_clear_on_resume", true}}));
  // The entry is removed with the retraction, which is why the second recording below raises no
  // warning.
  EXPECT_FALSE(control::_AGENT_ERROR_CARD_TS.count("chatgpt"));
  EXPECT_NE(out_.find("[INFO] [ChatGPT] Retracted the stale failure card — agent completed"), std::string::npos);
  // No tab, so no conversation address and no public link: the run state has its entry, the
  // document no link slot.
  EXPECT_EQ(control::_runtime.agent_share_urls["ChatGPT"],
            (Record{{"url", ""}, {"kind", "conversation"}, {"label", "ChatGPT conversation"}, {"verified", false}}));
  // The fallback to an empty object covers a document that has no links field at all.
  EXPECT_FALSE(stored(doc_path()).value("links", Record::object()).contains("chatgpt"));

  // Without a card nothing is retracted.
  cloud::detail::clear_recent_events();
  record("ChatGPT");
  EXPECT_TRUE(testkit::recent_events_of("pipeline_warning").empty());
}

TEST_F(RecordingStore, ARefusedSaveFailsTheAgentButKeepsTheFileAndShares) {
  connect(true);
  // The rules refuse only writes below documents. Reads stay allowed, so the last check can ask
  // for the report and learn that it doesn't exist.
  testkit::set_firestore_rules(firestore_host_, project_, kNoDocumentsRules);
  share_gives("");
  const AgentResult r = record("Gemini");
  EXPECT_EQ(r.record["status"], "failed");
  // False although the next line finds the file on disk: the flag needs more than the local file.
  EXPECT_EQ(r.record["md_saved"], false);
  EXPECT_TRUE(std::filesystem::exists(home() / "documents" / "gemini.md"));
  EXPECT_TRUE(testkit::recent_events_of("link_extracted").empty());
  const auto progress = testkit::recent_events_of("agent_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1]["data"]["progress"],
            "Content extraction failed — Firestore document sync failed after retry — FE doc-reachable would "
            "never flip (30s)");
  // The two events are the opening progress and the failure, as no link was announced.
  EXPECT_EQ(at_share_.size(), 2u);  // the share step ran after the failure
  EXPECT_EQ(control::_runtime.agent_share_urls["Gemini"]["kind"], "conversation");
  // The result and the stored document use different words for the same outcome: "failed" there,
  // "errored" here.
  EXPECT_EQ(stored(doc_path())["agents"]["gemini"]["status"], "errored");
  EXPECT_FALSE(db()->document(doc_path() + "/documents/gemini").get().exists());
}

}  // namespace
}  // namespace zv::phases
