// The meta record's copy on the research document in the Firestore emulator, with the
// terminal statuses the run recorded.
#include <gtest/gtest.h>

#include "cloud/terminal_status.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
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

TEST_F(MetaCopy, AMissingResearchDocumentStillLeavesTheFile) {
  std::string out = core::test::captured([&] { save_meta(dir, "Topic", 1); });
  EXPECT_EQ(meta()["phase"], 1);
  bool warned = false;
  for (const auto& l : core::test::log_tails(out)) warned |= l.rfind("[WARN]", 0) == 0;
  EXPECT_TRUE(warned) << out;
  EXPECT_FALSE(db_->document(doc_path()).get().exists());  // not created by the copy
}

}  // namespace
}  // namespace zv::run
