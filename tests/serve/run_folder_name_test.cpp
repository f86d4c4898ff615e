// The run folder a take-up ran a start in, told to its research through the outbox when the
// take-up's own write did not land: kept on disk and tried until the store takes it, never over
// a final research or one that names another folder.
#include <gtest/gtest.h>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/outbox.hpp"
#include "cloud/research_doc.hpp"
#include "core/worker.hpp"
#include "firebase/faults.hpp"
#include "serve/job_worker.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;

// Gives each test a paired device and an initialised firebase, plus a separate client that seeds
// and reads research documents directly, so the checks look at the store itself and not at what
// the outbox reports.
class RunFolderName : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    // WORKER_ID is a global that outlives the test, so the old value is kept here and put back in
    // TearDown.
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    pair_device_user("dev-1");
    configure_device("dev-1");
    core::test::captured([] { ASSERT_TRUE(cloud::init_firebase()); });
    _init_run_folder_name_rule();
  }
  void TearDown() override {
    firebase::clear_faults();
    cloud::outbox::forget_for_tests();
    core::WORKER_ID = saved_worker_;
    cloud::test::DeviceCloudTest::TearDown();
  }
  // Built on first use and then reused; the reference stays valid until the fixture is destroyed
  // at the end of the test.
  firebase::FirestoreClient& admin() {
    if (!admin_) admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference research(const std::string& rid) {
    return admin().document(cloud::research_doc_path("U", rid));
  }

 private:
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

// The entry asks to change from into to. It lands when the research still names from or names
// nothing, and is dropped when the research already names to, names a third folder, or has the
// status stopped even though it still names from.
TEST_F(RunFolderName, ARefusedTakeUpRenameLandsOnceTheStoreTakesIt) {
  const std::string from = "Tides_20270101_120000", to = "Tides_20270101_120000_2";
  struct Case {
    const char* name;
    Record doc;
    std::string want_named;  // backendRunId once the entry ended
    cloud::outbox::Outcome want;
    int refusals = 0;  // commits the store refuses first
  } cases[] = {
      {"refused twice, then taken", Record{{"status", "ongoing"}, {"backendRunId", from}}, to,
       cloud::outbox::Outcome::landed, 2},
      {"a research that names no folder yet", Record{{"status", "queued"}}, to, cloud::outbox::Outcome::landed},
      {"a research that names the folder already", Record{{"status", "ongoing"}, {"backendRunId", to}}, to,
       cloud::outbox::Outcome::dropped},
      {"a final research", Record{{"status", "stopped"}, {"backendRunId", from}}, from, cloud::outbox::Outcome::dropped},
      {"a research that names another folder", Record{{"status", "ongoing"}, {"backendRunId", "Other_20270101_120000"}},
       "Other_20270101_120000", cloud::outbox::Outcome::dropped},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case, r-name-1 to r-name-5, keeps one case's document out of the next.
    const std::string rid = "r-name-" + std::to_string(++n);
    Record doc = c.doc;
    doc["deviceId"] = "dev-1";
    research(rid).set(doc);
    firebase::clear_faults();
    // Set after the seeding write above, so that write cannot use up a refusal. With a count of 2,
    // the entry's first two commits fail and the third goes through.
    if (c.refusals) firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, c.refusals);
    cloud::outbox::Entry entry;
    entry.kind = kRunFolderNameKind;
    entry.uid = "U";
    entry.rid = rid;
    entry.what = "run folder name";
    entry.args = Record{{"from", from}, {"to", to}};
    std::optional<cloud::outbox::Ended> ended;
    const std::string out = core::test::captured([&] { ended = cloud::outbox::wait(cloud::outbox::put(entry), 60s); });
    // An empty result means no outcome came within the 60 seconds; stopping here keeps the
    // dereference below valid.
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(ended->outcome, c.want) << out;
    if (c.refusals) {
      // An exact match shows that the entry met both refusals and was tried again after each.
      EXPECT_EQ(firebase::faults_fired("Commit"), c.refusals);
    }
    const Record d = research(rid).get().data();
    EXPECT_EQ(d.value("backendRunId", ""), c.want_named) << out;
    // Compared with the seeded status, so a dropped entry and a landed one must both leave it as
    // it was.
    EXPECT_EQ(d.value("status", ""), c.doc.value("status", "")) << "the rename wrote more than the name";
  }
}

}  // namespace
}  // namespace zv::serve
