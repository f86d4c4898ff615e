// Document and audio records of a run in the Firestore emulator, written as a paired device
// whose token carries its device id (the store's rules check the payload's `deviceId`).
#include "cloud/documents.hpp"

#include <gtest/gtest.h>

#include "cloud/research_doc.hpp"
#include "core/capture.hpp"
#include "device_cloud_fixture.hpp"
#include "testkit/records.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::cloud {
namespace {

using core::test::captured;
using core::test::log_tails;
using Lines = std::vector<std::string>;

// Every test calls connect() first, as the paths below are fixed to user u1 and run r1, the
// identity that connect() sets.
class Records : public test::DeviceCloudTest {
 protected:
  // The pairing and the device settings come before init_firebase(), and the run identity last.
  // Without the claim the device is still configured as dev-1, so only its token differs.
  void connect(bool with_device_claim = true) {
    pair_device_user(with_device_claim ? std::optional<std::string>("dev-1") : std::nullopt);
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(init_firebase()); });
    set_run_identity("u1", "r1");
  }
  // The run identity is set through a free function and outlives the fixture object, so it is
  // cleared here lest the next test start with a run.
  void TearDown() override {
    clear_run_identity();
    DeviceCloudTest::TearDown();
  }
  static std::string docs() { return research_doc_path("u1", "r1") + "/documents/"; }
  static std::string audios() { return research_doc_path("u1", "r1") + "/audios/"; }
  Record stored(const std::string& path) { return db()->document(path).get().data(); }
  bool exists(const std::string& path) { return db()->document(path).get().exists(); }
};

TEST_F(Records, DocumentsCarryTheirSizeAndASecondSaveReplacesTheFirst) {
  connect();
  // The size is the character count over 1024, rounded to the nearest whole number with ties to
  // even: 1536 is 1.5 and gives 2, 2560 is 2.5 and also gives 2, 512 is 0.5 and gives 0.
  struct Case {
    size_t chars;
    const char* size;
  } sizes[] = {{1536, "2 KB"}, {2560, "2 KB"}, {512, "0 KB"}, {100, "0 KB"}, {3000, "3 KB"}};
  for (const auto& c : sizes) {
    // The two-byte "ü" makes the content one byte longer than c.chars. Counted in bytes, the ties
    // would tip over: 2561 would give 3 KB and 513 would give 1 KB.
    const std::string content = std::string(c.chars - 2, 'x') + "ü!";  // characters, not bytes
    ASSERT_TRUE(save_document_to_firestore("chatgpt", content, "ChatGPT Report"));
    Record d = stored(docs() + "chatgpt");
    EXPECT_EQ(d["size"], c.size) << c.chars;
    EXPECT_EQ(d["content"], content);
  }
  ASSERT_TRUE(save_document_to_firestore("brief", "first brief", std::string("Research Brief")));
  const auto first = stored(docs() + "brief")["createdAt"].get<std::int64_t>();
  ASSERT_TRUE(save_document_to_firestore("brief", "second brief"));
  Record d = stored(docs() + "brief");
  EXPECT_EQ(testkit::keys_of(d).size(), 7u);
  // createdAt is compared with itself here, so this check covers the other fields; the time has
  // its own check below.
  EXPECT_EQ(testkit::unordered(d),
            testkit::unordered(Record{{"id", "brief"},
                                      {"name", "brief.md"},  // no name this time
                                      {"type", "brief"},
                                      {"content", "second brief"},
                                      {"size", "0 KB"},
                                      {"createdAt", d["createdAt"]},
                                      {"deviceId", "dev-1"}}));
  // Not strictly greater, since both saves may fall on the same clock tick.
  EXPECT_GE(d["createdAt"].get<std::int64_t>(), first);
  // Seven saves under two ids leave two documents, because the first argument is the document's
  // id.
  EXPECT_EQ(db()->collection(research_doc_path("u1", "r1") + "/documents").get().size(), 2u);
}

// The run's "ongoing" writes (a phase's start, phase 0's first write) never land over a final
// status that a cancel, a Stop or another end of the run wrote meanwhile: the rest of the write
// does. An open research takes the whole write.
TEST_F(Records, TheRunsOngoingWriteLeavesAFinalStatusAsItIs) {
  connect();
  const Record write{{"status", "ongoing"}, {"phase", 1}, {"currentPhase", 1}, {"title", "Tidal power"}};
  // Over a final status the write loses status, phase and currentPhase together, and only the
  // title lands. The cancel case starts without phase fields and must end without them.
  struct Case {
    const char* what;
    Record before;
    Record want;
  } cases[] = {
      {"an open research", Record{{"status", "ongoing"}, {"phase", 0}, {"currentPhase", 0}}, write},
      {"a cancel's end", Record{{"status", "stopped"}, {"summary", "Cancelled"}},
       Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"title", "Tidal power"}}},
      {"the watchdog's end", Record{{"status", "stopped_by_watchdog"}, {"phase", 2}, {"currentPhase", 2}},
       Record{{"status", "stopped_by_watchdog"}, {"phase", 2}, {"currentPhase", 2}, {"title", "Tidal power"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record before = c.before;
    before["deviceId"] = "dev-1";
    // A plain set replaces the whole document, so the title that one case wrote can't reach the
    // next.
    db()->document(research_doc_path("u1", "r1")).set(before);
    captured([&] { _update_firestore_research(write); });
    Record d = stored(research_doc_path("u1", "r1"));
    d.erase("deviceId");
    EXPECT_EQ(testkit::unordered(d), testkit::unordered(c.want));
  }
}

TEST_F(Records, NothingIsWrittenWithoutContentOrARun) {
  connect();
  std::string out = captured([] {
    // The run identity is still set here, so the blank content alone causes the refusal; the next
    // save has content but no run.
    EXPECT_FALSE(save_document_to_firestore("brief", " \n\t "));
    clear_run_identity();
    EXPECT_FALSE(save_document_to_firestore("brief", "text"));
    save_audio_to_firestore("a", "A", 10, std::nullopt);
  });
  // Having nothing to save is not a failure: no warning is logged, unlike for a write the store
  // refuses.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(exists(docs() + "brief"));
  EXPECT_FALSE(exists(audios() + "a"));
}

TEST_F(Records, AudioDurationsAndTheUrlField) {
  connect();
  // Minutes are not split into hours, so 3600 gives "60:00", and 754 is 12 * 60 + 34. Zero and
  // negative lengths are both stored as 0 with an empty text.
  struct Case {
    long long secs;
    const char* text;
    long long stored_secs;
  } cases[] = {{754, "12:34", 754}, {59, "0:59", 59}, {3600, "60:00", 3600}, {0, "", 0},
               {-4, "", 0}};
  for (const auto& c : cases) {
    save_audio_to_firestore("overview", "Audio Overview", c.secs, "https://files.test/a.mp3");
    Record a = stored(audios() + "overview");
    EXPECT_EQ(a["duration"], c.text) << c.secs;
    EXPECT_EQ(a["durationSec"], c.stored_secs) << c.secs;
    EXPECT_EQ(a["audioUrl"], "https://files.test/a.mp3");
  }
  // The record under this id still has a URL from the loop, so its absence afterwards also shows
  // that a save replaces the record rather than merging into it.
  save_audio_to_firestore("overview", "Audio Overview", 754, std::nullopt);
  Record a = stored(audios() + "overview");
  EXPECT_FALSE(a.contains("audioUrl"));  // left out, not empty
  EXPECT_EQ(a["name"], "Audio Overview");
  EXPECT_EQ(a["deviceId"], "dev-1");
}

TEST_F(Records, FailedWritesAreLoggedAndTheRetryVariantSpacesItsAttempts) {
  connect(/*with_device_claim=*/false);  // the rules refuse every write of this device
  std::string out = captured([] { EXPECT_FALSE(save_document_to_firestore("claude", "report")); });
  auto warn = core::test::lines_with(out, "Failed to sync claude.md to Firestore: ");
  ASSERT_EQ(warn.size(), 1u) << out;
  // (The store's message runs over several lines.)
  EXPECT_NE(out.find("[code=PERMISSION_DENIED]"), std::string::npos) << out;
  // The audio save returns nothing, so the log line is the only sign of its failure.
  out = captured([] { save_audio_to_firestore("a", "A", 1, std::nullopt); });
  EXPECT_EQ(core::test::lines_with(out, "[WARN] Failed to sync audio to Firestore: ").size(), 1u);

  testkit::ScaledClock clock(1000);
  out = captured([] {
    bool saved = testkit::run_to_end(save_document_to_firestore_with_retry(
        "claude", "report", std::nullopt, {.label = std::string("Claude"), .backoffs = {1.0, 2.0}}));
    EXPECT_FALSE(saved);
  });
  // Two backoffs mean three attempts, with a wait between attempts and none after the last.
  EXPECT_EQ(clock.sleep_seconds(), (std::vector<double>{1.0, 2.0}));
  Lines tagged;
  for (auto& l : log_tails(out))
    if (l.find("[Claude]") != std::string::npos) tagged.push_back(l);
  EXPECT_EQ(tagged, (Lines{
                        "[WARN] [Claude] Firestore document sync attempt 1 failed — retrying in 1s",
                        "[WARN] [Claude] Firestore document sync attempt 2 failed — retrying in 2s",
                        "[ERROR] [Claude] Firestore document sync FAILED after 3 attempts — FE "
                        "doc-reachable gate will not flip until next save attempt."}));
  // Each attempt also logs the plain save's own warning, which lacks the label and so is not among
  // the tagged lines.
  EXPECT_EQ(core::test::lines_with(out, "Failed to sync claude.md").size(), 3u);
}

TEST_F(Records, TheRetryVariantReturnsOnTheFirstSave) {
  connect();
  testkit::ScaledClock clock(1000);
  bool saved = testkit::run_to_end(
      save_document_to_firestore_with_retry("gemini", "the report", std::nullopt, {}));
  EXPECT_TRUE(saved);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(stored(docs() + "gemini")["content"], "the report");
  // Without a run identity: false after every attempt, with the default backoffs.
  clear_run_identity();
  // A missing run is retried like any other failed save. With no label given, the lines are tagged
  // with the document's type.
  std::string out = captured([] {
    EXPECT_FALSE(testkit::run_to_end(
        save_document_to_firestore_with_retry("gemini", "the report", std::nullopt, {})));
  });
  // The first save slept not at all, so these three waits all belong to the second call.
  EXPECT_EQ(clock.sleep_seconds(), (std::vector<double>{1.0, 4.0, 16.0}));
  EXPECT_EQ(core::test::lines_with(out, "[gemini] Firestore document sync FAILED after 4 attempts").size(), 1u);
}

}  // namespace
}  // namespace zv::cloud
