// Validated links published and stored on the research document in the Firestore emulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/core/capture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "core/device_config.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "phases/links/links.hpp"
#include "tests/testkit/emulators.hpp"
#include "tests/testkit/records.hpp"
#include "tests/testkit/research_run.hpp"
#include "tests/testkit/run_to_end.hpp"
#include "tests/testkit/testkit.hpp"
#include "testkit/writes.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::log_tails;

using testkit::unordered;

using testkit::run_to_end;

class EmitValidatedLinkTest : public testkit::HomeTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    core::_init_paths();
    testkit::pair_test_device();
    connect_emulator();
    cloud::detail::set_heal_state({});
    cloud::detail::clear_recent_events();
    put_research_doc();
    enter_run();
    core::init_tracks("run_links");
  }
  void TearDown() override {
    ASSERT_TRUE(testkit::drain_writes());
    core::clear_tracks();
    leave_emulator();
    core::_device_id.reset();
  }
  Record links() const {
    auto snap = db_->document(doc_path()).get();
    if (!snap.exists()) return Record();
    return snap.data().value("links", Record::object());
  }
  static std::vector<Record> ring() { return testkit::recent_events(); }
  std::string emit(int phase, const std::string& agent, const std::string& url,
                   const std::string& label, const std::string& kind, bool& result) {
    return captured([&] { result = run_to_end(emit_validated_link(phase, agent, url, label, kind)); });
  }
};

TEST_F(EmitValidatedLinkTest, StoresUnderTheKindAndPublishesTheLink) {
  struct Case {
    int phase;
    std::string agent, url, label, kind;
    std::string key;  // where it lands in `links`
  } cases[] = {
      {3, "notebooklm", "https://notebooklm.google.com/notebook/9f8e", "NotebookLM Notebook", "",
       "notebooklm"},
      // The audio link is validated by NotebookLM's rule and kept apart under its kind.
      {3, "notebooklm", "https://notebooklm.google.com/notebook/9f8e?audio=1", "Audio Overview",
       "audio", "audio"},
      // An agent written as a name lands in the slot the web app and delivery read.
      {3, "NotebookLM", "https://notebooklm.google.com/notebook/77aa", "NotebookLM Notebook", "",
       "notebooklm"},
      {4, "YouTube", "https://youtu.be/dQw4w9WgXcQ", "YouTube Video", "", "youtube"},
      // An explicit kind is stored as passed.
      {2, "chatgpt", "https://chatgpt.com/share/6a1b", "ChatGPT report", "ChatGPT Share",
       "ChatGPT Share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " / " + c.kind);
    cloud::detail::clear_recent_events();
    bool ok = false;
    std::string out = emit(c.phase, c.agent, c.url, c.label, c.kind, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log_tails(out),
              (std::vector<std::string>{"[INFO] [" + c.label + "] Link VERIFIED: " + c.url}));
    Record entry = links().value(c.key, Record());
    EXPECT_EQ(unordered(entry), unordered(Record{{"url", c.url},
                                                 {"label", c.label},
                                                 {"phase", c.phase},
                                                 {"verified", true}}));
    auto events = ring();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "link_extracted");
    EXPECT_EQ(events[0]["phase"], c.phase);
    EXPECT_EQ(events[0]["agent"], c.agent);
    EXPECT_EQ(events[0]["data"].dump(),
              Record({{"url", c.url}, {"label", c.label}, {"verified", true}}).dump());
  }
  // A later link of a kind replaces the earlier one's keys; the others stay.
  bool ok = false;
  emit(3, "notebooklm", "https://notebooklm.google.com/notebook/new1", "Notebook", "", ok);
  EXPECT_TRUE(ok);
  Record all = links();
  EXPECT_EQ(all["notebooklm"]["url"], "https://notebooklm.google.com/notebook/new1");
  EXPECT_EQ(all["notebooklm"]["label"], "Notebook");
  EXPECT_EQ(all["audio"]["label"], "Audio Overview");
  EXPECT_FALSE(all.contains("NotebookLM"));
}

TEST_F(EmitValidatedLinkTest, ARejectedLinkIsNeitherPublishedNorStored) {
  const std::string url = "https://x.example/?u=chatgpt.com/share/" + std::string(100, 'a');
  bool ok = true;
  std::string out = emit(2, "chatgpt", url, "ChatGPT report", "", ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log_tails(out), (std::vector<std::string>{
                                "[WARN] [ChatGPT report] Link REJECTED — not a valid public link: " +
                                url.substr(0, 80)}));
  EXPECT_TRUE(ring().empty());
  EXPECT_EQ(links(), Record::object());
}

TEST_F(EmitValidatedLinkTest, AFailedWriteIsFalseAndNoStoreIsTrue) {
  const std::string url = "https://notebooklm.google.com/notebook/9f8e";
  // The user deleted the research: the write fails and the document is not made again.
  db_->document(doc_path()).delete_();
  bool ok = true;
  std::string out = emit(3, "notebooklm", url, "NotebookLM Notebook", "", ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("[WARN] Firestore link update failed (notebooklm): "), std::string::npos)
      << out;
  EXPECT_FALSE(db_->document(doc_path()).get().exists());
  ASSERT_EQ(ring().size(), 1u) << "published before the write";

  // No run to store into (and, after it, no client): published, nothing written, true.
  cloud::clear_run_identity();
  db_->document(doc_path()).set(Record{{"status", "ongoing"}});
  emit(3, "notebooklm", url, "NotebookLM Notebook", "", ok);
  EXPECT_TRUE(ok);
  cloud::set_run_identity("u1", "r1");
  cloud::_firebase_db.store(nullptr);
  emit(3, "notebooklm", url, "NotebookLM Notebook", "", ok);
  EXPECT_TRUE(ok);
  cloud::_firebase_db.store(db_);
  EXPECT_EQ(links(), Record::object());
}

}  // namespace
}  // namespace zv::phases
