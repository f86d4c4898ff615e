// The meta record's copy on the research document in the Firestore emulator, with the
// terminal statuses the run recorded.
#include <gtest/gtest.h>

#include <algorithm>

#include <future>

#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "firebase/faults.hpp"
#include "run/meta.hpp"
#include "testkit/records.hpp"
#include "testkit/research_run.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;

class MetaCopy : public testkit::HomeTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    control::_runtime.reset();
    cloud::detail::clear_status_memos();
    core::_init_paths();
    testkit::pair_test_device();
    connect_emulator();
    enter_run();
    dir = home() / "queues" / "run1";
    fs::create_directories(dir);
  }
  void TearDown() override {
    leave_emulator();
    cloud::detail::clear_status_memos();
  }
  Record meta() const { return Record::parse(core::read_file(dir / "meta.json").value()); }
  fs::path dir;
};

TEST_F(MetaCopy, TheResearchDocumentGetsTheAgentsTimelineAndStatus) {
  put_research_doc();
  core::write_file_atomic(dir / "meta.json",
                          R"({"id": "run1", "createdAt": 1, "agents": {"gemini": {"status": "running"}}})");
  cloud::_write_agent_terminal_status("chatgpt", "complete");
  cloud::_write_phase_terminal_status(1, "complete");
  drain();
  save_meta(dir, "Topic", 2, "paused");
  drain();
  Record m = meta();
  EXPECT_EQ(m["agents"]["chatgpt"], (Record{{"status", "complete"}}));  // from the run's memo
  EXPECT_EQ(m["agents"]["gemini"], (Record{{"status", "running"}}));   // the stored one
  EXPECT_EQ(m["phases"][1]["status"], "complete");
  EXPECT_FALSE(m["phases"][2].contains("status"));

  Record d = doc();
  EXPECT_EQ(d["status"], "paused");
  EXPECT_EQ(d["phase"], 2);
  EXPECT_EQ(d["updatedAt"], m["updatedAt"]);
  EXPECT_EQ(testkit::unordered(d["agents"]), testkit::unordered(m["agents"]));
  ASSERT_EQ(d["phases"].size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(testkit::unordered(d["phases"][i]), testkit::unordered(m["phases"][i])) << i;
  EXPECT_EQ(d["deviceId"], "dev-1");
}

// The copy merges by phase and by agent: a status the document already holds (written by the
// status writer after the save read its statuses, or by the run's earlier process before a
// resume) is never taken off or moved back by the copy, and a copy from an earlier phase than
// the document shows leaves its status and phase alone.
TEST_F(MetaCopy, TheCopyNeverTakesAStatusOffTheDocument) {
  put_research_doc();
  // The run was resumed past phase 1: its first process left phases 0 and 1 complete on the
  // document and a meta.json whose phase 1 entry has none (the save after phase 1 came before
  // phase 1's completion); this process has recorded nothing for them.
  core::write_file_atomic(dir / "meta.json", R"({"id": "run1", "createdAt": 1,
      "agents": {"gemini": {"status": "running"}},
      "phases": [{"phase": 0, "label": "Initializing", "startedAt": 1, "completedAt": 2, "durationSec": 0,
                  "status": "complete"},
                 {"phase": 1, "label": "Research Brief", "startedAt": 2, "completedAt": 3, "durationSec": 0}]})");
  cloud::_do_phase_terminal_status_write("u1", "r1", 0, "complete");
  cloud::_do_phase_terminal_status_write("u1", "r1", 1, "complete");
  // Phase 3's "complete" and Gemini's lands before the background save's copy.
  cloud::_do_phase_terminal_status_write("u1", "r1", 3, "complete");
  cloud::_do_agent_terminal_status_write("u1", "r1", "gemini", "complete", "", "");
  save_meta(dir, "Topic", 3);
  drain();
  Record d = doc();
  ASSERT_EQ(d["phases"].size(), 4u) << d.dump();
  for (int p = 0; p < 4; ++p) EXPECT_EQ(d["phases"][p]["phase"], p);
  EXPECT_EQ(d["phases"][0]["status"], "complete");
  EXPECT_EQ(d["phases"][1]["status"], "complete");
  EXPECT_FALSE(d["phases"][2].contains("status"));
  EXPECT_EQ(d["phases"][3]["status"], "complete");
  EXPECT_EQ(d["phases"][3]["label"], "Links + NotebookLM + Audio");  // the copy's timeline
  EXPECT_TRUE(d["phases"][3]["completedAt"].is_number_integer());
  EXPECT_EQ(d["agents"]["gemini"]["status"], "complete");
  EXPECT_EQ(d["phase"], 3);

  // The back end handed phase 5 to the web app; a copy of phase 3 arriving now is late.
  db_->document(doc_path()).update(Record{{"phase", 5}, {"status", "ongoing"}, {"beDone", true}});
  save_meta(dir, "Topic", 3, "paused");
  drain();
  d = doc();
  EXPECT_EQ(d["phase"], 5);
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_EQ(meta()["status"], "paused");
}

// The research's status and phase stand in the order the run decided them: a copy queued behind
// a held status writer, or whose own write is on its way, and overtaken by a direct write (a
// resume's "ongoing", a reset's "stopped") leaves that write's status, and a copy taken after
// the direct write lands its own, but for an "ongoing" one over a final status (a cancel's).
TEST_F(MetaCopy, ACopyNeverCarriesAStatusOlderThanTheLastDirectWrite) {
  enum class Direct { before_save, while_queued, while_copy_writes };
  struct Case {
    const char* name;
    const char* saved;  // the meta record's status, saved at phase 3
    Record direct;      // the run's direct write
    Direct when;
    const char* stands;
  };
  const Case cases[] = {
      {"resume after a pause", "paused", Record{{"status", "ongoing"}}, Direct::while_queued, "ongoing"},
      {"reset over a running copy", "ongoing",
       Record{{"status", "stopped"}, {"summary", "Stopped by Reset Backend"}}, Direct::while_queued, "stopped"},
      {"pause saved after the resume", "paused", Record{{"status", "ongoing"}}, Direct::before_save, "paused"},
      // A cancel written before the run heard it: the run's next copy still says "ongoing".
      {"a copy of the running run after a cancel", "ongoing",
       Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}}, Direct::before_save, "stopped"},
      // The copy has read the document and checked the mark; its write is held on its way.
      {"resume while the copy writes", "paused", Record{{"status", "ongoing"}}, Direct::while_copy_writes, "ongoing"},
      // A Pause's copy after a cancel written before the run heard it.
      {"a paused copy after a cancel", "paused",
       Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}}, Direct::before_save, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->document(doc_path()).set(Record{{"topic", "t"}, {"status", "ongoing"}, {"phase", 3}});
    if (c.when == Direct::before_save) cloud::_update_firestore_research(c.direct);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    if (c.when == Direct::while_copy_writes) {
      firebase::inject_hang("Commit", 1);
    } else {
      cloud::status_writer().post([gate] { gate.wait(); });
    }
    save_meta(dir, "Topic", 3, c.saved);
    if (c.when == Direct::while_copy_writes) {
      ASSERT_TRUE(testkit::wait_until([] { return firebase::hanging("Commit") == 1; }));
    }
    if (c.when != Direct::before_save) cloud::_update_firestore_research(c.direct);
    EXPECT_EQ(doc()["status"], c.direct["status"]);
    release.set_value();
    firebase::release_hangs();
    drain();
    Record d = doc();
    EXPECT_EQ(d["status"], std::string(c.stands));
    EXPECT_EQ(d["phase"], 3);
    EXPECT_EQ(d["updatedAt"], meta()["updatedAt"]);  // the rest of the copy lands
    EXPECT_EQ(meta()["status"], std::string(c.saved));
  }
}

// The hand-over's record says "completed"; its copy leaves the research "ongoing" for the web
// app, which completes it after its own phases.
TEST_F(MetaCopy, TheHandOversCompletedStaysOnTheRunsRecord) {
  db_->document(doc_path()).set(Record{{"topic", "t"}, {"status", "ongoing"}, {"phase", 3}, {"beDone", true}});
  save_meta(dir, "Topic", 3, "completed");
  drain();
  const Record d = doc();
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_EQ(d["phase"], 3);
  EXPECT_EQ(d["updatedAt"], meta()["updatedAt"]);
  EXPECT_EQ(meta()["status"], "completed");
}

// A copy that loses to conflicting writes on each of its attempts is not dropped: the research's
// next write takes it again, and it lands.
TEST_F(MetaCopy, ACopyThatLostToConflictsIsTakenAgainAtTheNextWrite) {
  put_research_doc();
  core::write_file_atomic(dir / "meta.json", R"({"id": "run1", "createdAt": 1})");
  firebase::inject_fault("Commit", firebase::StatusCode::FAILED_PRECONDITION, 5);
  const std::string out = core::test::captured([&] {
    save_meta(dir, "Topic", 2, "ongoing");
    drain();
  });
  EXPECT_EQ(firebase::faults_fired("Commit"), 5);
  EXPECT_NE(doc()["updatedAt"], meta()["updatedAt"]) << out;
  cloud::_write_agent_terminal_status("chatgpt", "complete");
  drain();
  const Record d = doc();
  EXPECT_EQ(d["updatedAt"], meta()["updatedAt"]);
  EXPECT_EQ(d["phase"], 2);
  EXPECT_EQ(d["status"], "ongoing");
  EXPECT_EQ(d["agents"]["chatgpt"]["status"], "complete");
}

// The copies waiting to be taken again are bounded: the ones lost longest ago go first.
TEST_F(MetaCopy, LostCopiesAreBounded) {
  const std::size_t n = cloud::detail::kLostCopiesKept + 2;
  auto batch = db_->batch();
  for (std::size_t i = 0; i < n; ++i)
    batch.set(db_->document(cloud::research_doc_path("u1", "lost" + std::to_string(i))), Record{{"status", "ongoing"}});
  batch.commit();
  firebase::inject_fault("Commit", firebase::StatusCode::FAILED_PRECONDITION, static_cast<int>(5 * n));
  (void)core::test::captured([&] {
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_FALSE(cloud::_copy_meta_to_research_doc("u1", "lost" + std::to_string(i), Record{{"updatedAt", 1}}));
  });
  firebase::clear_faults();
  const auto kept = cloud::detail::lost_copy_rids();
  EXPECT_EQ(kept.size(), cloud::detail::kLostCopiesKept);
  for (const char* gone : {"lost0", "lost1"}) EXPECT_EQ(std::count(kept.begin(), kept.end(), gone), 0) << gone;
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "lost" + std::to_string(n - 1)), 1);
}

// A save belongs to the run whose state it took: it copies to that run's document even when
// another run is bound by the time it writes, it is dropped when a save taken after it was
// written first, and it writes nothing once its run's clean-up has abandoned it.
TEST_F(MetaCopy, ASaveBelongsToTheRunAndTheTurnItWasTakenIn) {
  put_research_doc();
  db_->document(cloud::research_doc_path("u1", "r2")).set(Record{{"topic", "next"}, {"status", "queued"}});
  MetaRunState background = meta_run_state();  // taken after phase 3, still running
  MetaRunState stop = meta_run_state();        // the stop's save, taken later
  save_meta_with(dir, "Topic", 3, "stopped", std::nullopt, stop);
  drain();
  cloud::set_run_identity("u1", "r2");  // the next run is bound when the background save writes
  const std::string out =
      core::test::captured([&] {
        save_meta_with(dir, "Topic", 3, "ongoing", std::nullopt, background);
        drain();
      });
  EXPECT_EQ(meta()["status"], "stopped");
  EXPECT_EQ(doc()["status"], "stopped");
  const Record next = db_->document(cloud::research_doc_path("u1", "r2")).get().data();
  EXPECT_EQ(testkit::unordered(next), testkit::unordered(Record{{"topic", "next"}, {"status", "queued"}}));
  EXPECT_NE(out.find("this earlier one (ongoing, phase 3) is not"), std::string::npos) << out;

  // Taken while r1 was bound, written once r2 is: the copy lands on r1 (a research going on again:
  // a Pause's copy never lands over a final status).
  db_->document(doc_path()).update(Record{{"status", "ongoing"}});
  cloud::set_run_identity("u1", "r1");
  const MetaRunState bound = meta_run_state();
  cloud::set_run_identity("u1", "r2");
  save_meta_with(dir, "Topic", 3, "paused", std::nullopt, bound);
  drain();
  EXPECT_EQ(doc()["status"], "paused");
  EXPECT_EQ(db_->document(cloud::research_doc_path("u1", "r2")).get().data()["status"], "queued");

  // Abandoned by the clean-up: neither the file nor the document changes.
  MetaRunState late = meta_run_state();
  late.identity = cloud::RunIdentity{"u1", "r1"};
  late.abandoned = std::make_shared<std::atomic<bool>>(true);
  const std::string before = core::read_file(dir / "meta.json").value();
  const std::string warn = core::test::captured([&] {
    save_meta_with(dir, "Topic", 3, "ongoing", std::nullopt, late);
    drain();
  });
  EXPECT_EQ(core::read_file(dir / "meta.json").value(), before);
  EXPECT_EQ(doc()["status"], "paused");
  EXPECT_NE(warn.find("[WARN] save_meta: the save of run1 outlived its run's clean-up — not written"), std::string::npos)
      << warn;
}

TEST_F(MetaCopy, AMissingResearchDocumentStillLeavesTheFile) {
  std::string out = core::test::captured([&] {
    save_meta(dir, "Topic", 1);
    drain();
  });
  EXPECT_EQ(meta()["phase"], 1);
  bool warned = false;
  for (const auto& l : core::test::log_tails(out)) warned |= l.rfind("[WARN]", 0) == 0;
  EXPECT_TRUE(warned) << out;
  EXPECT_FALSE(db_->document(doc_path()).get().exists());  // not created by the copy
}

}  // namespace
}  // namespace zv::run
