// The hand-over of a research through the outbox, on the emulator as a paired device and
// through the program's wiring: what the run folder says once the hand-over ended, however long
// the store refused it, and the finishing of a hand-over a kill cut short.
#include "run/hand_over.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cli/module_load.hpp"
#include "cloud/outbox.hpp"
#include "cloud/research_doc.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "run/checkpoint.hpp"
#include "run/run_files.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
using core::test::captured;
using core::test::lines_with;
using namespace std::chrono_literals;

class HandOverTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cli::install_program_hooks();
    cloud::test::DeviceCloudTest::SetUp();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    pair_device_user("dev-1");
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(cloud::init_firebase()); });
  }
  void TearDown() override {
    cloud::outbox::forget_for_tests();
    deny_writes(false);
    core::WORKER_ID = saved_worker_;
    cloud::test::DeviceCloudTest::TearDown();
  }
  firebase::FirestoreClient& admin() {
    if (!admin_) admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference research(const std::string& rid) {
    return admin().document(cloud::research_doc_path("U", rid));
  }
  void deny_writes(bool deny) {
    std::string rules = cloud::test::kUserTreeRules;
    const std::string write_rule =
        "allow create, update: if hasDevice() && request.resource.data.deviceId == request.auth.token.deviceId;";
    if (deny) rules.replace(rules.find(write_rule), write_rule.size(), "allow create, update: if false;");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  }
  // A run folder of the research, its delivery "handing over" as the run's end leaves it.
  fs::path folder_of(const std::string& rid) {
    const fs::path dir = home() / "queues" / ("run-" + rid);
    fs::create_directories(dir);
    core::write_file_atomic(dir / "owner.json", core::dumps(Record{{"uid", "U"}, {"researchId", rid}}));
    update_delivery(dir, "t", Record{{"status", kHandingOver}});
    return dir;
  }
  static cloud::outbox::Entry hand_over_of(const fs::path& dir, const std::string& rid) {
    cloud::outbox::Entry e;
    e.kind = kHandOverKind;
    e.uid = "U";
    e.rid = rid;
    e.what = "hand-over";
    e.args = Record{{"folder", dir.string()}, {"topic", "t"}, {"fields", {{"beDone", true}, {"beDoneAt", 1700}}}};
    return e;
  }

 private:
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

// What delivery.json says once the hand-over ended: handed over (also after a denial that
// outlasts a few tries and then passes, with no restart), the research's own final status when
// it was final already, and refused when the store refused it for a week: no status that makes
// anything hand it over again.
TEST_F(HandOverTest, TheFolderSaysHowTheHandOverEnded) {
  struct Case {
    const char* name;
    const char* rid;
    Record research;
    bool denied_for_a_while = false;   // the rules deny the device for four tries, then allow it
    bool denied_for_a_week = false;    // the entry was put a week ago and is denied still
    cloud::outbox::Outcome outcome;
    const char* delivery;
    bool handed_over;
  };
  const Record ongoing{{"status", "ongoing"}, {"deviceId", "dev-1"}};
  const std::vector<Case> cases = {
      {"taken", "r-taken", ongoing, false, false, cloud::outbox::Outcome::landed, "completed", true},
      {"taken after a denial", "r-denial", ongoing, true, false, cloud::outbox::Outcome::landed, "completed", true},
      {"stopped before", "r-stopped", Record{{"status", "stopped"}, {"deviceId", "dev-1"}}, false, false,
       cloud::outbox::Outcome::dropped, "stopped", false},
      {"cancelled before", "r-cancel", Record{{"status", "cancelled"}, {"deviceId", "dev-1"}}, false, false,
       cloud::outbox::Outcome::dropped, "cancelled", false},
      {"handed over before", "r-before", Record{{"status", "ongoing"}, {"beDone", true}, {"deviceId", "dev-1"}},
       false, false, cloud::outbox::Outcome::dropped, "completed", true},
      {"refused for a week", "r-week", ongoing, false, true, cloud::outbox::Outcome::refused, kHandOverRefused,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    research(c.rid).set(c.research);
    const fs::path dir = folder_of(c.rid);
    auto entry = hand_over_of(dir, c.rid);
    if (c.denied_for_a_week) entry.put_ms = core::epoch_now_ms() - 8LL * 24 * 3600 * 1000;
    deny_writes(c.denied_for_a_while || c.denied_for_a_week);
    core::test::StdoutFile log(home() / "log.txt");
    const auto seq = cloud::outbox::put(entry);
    if (c.denied_for_a_while) {
      ASSERT_TRUE(testkit::wait_until([&] { return lines_with(log.text(), "still refused").size() >= 3; }, 60s))
          << log.text();
      EXPECT_FALSE(cloud::outbox::wait(seq, 0s));
      EXPECT_EQ(delivery_status(dir), kHandingOver);
      deny_writes(false);
    }
    const auto ended = cloud::outbox::wait(seq, 120s);
    ASSERT_TRUE(ended) << log.text();
    EXPECT_EQ(ended->outcome, c.outcome) << log.text();
    EXPECT_EQ(delivery_status(dir), c.delivery);
    EXPECT_EQ(research(c.rid).get().data().value("beDone", false), c.handed_over);
    // Nothing hands it over again: the finishing of cut hand-overs leaves the folder alone.
    EXPECT_FALSE(finish_split_hand_over(dir));
    deny_writes(false);
  }
}

// A folder left "handing over" with no entry of its hand-over anywhere on the device is handed
// over again; one whose hand-over a sibling worker keeps in its own file is left to it, and the
// running worker's look passes over a delivery written a moment ago.
TEST_F(HandOverTest, ACutHandOverIsFinishedOnceAndASiblingsIsLeftToIt) {
  research("r-cut").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  research("r-sib").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  const fs::path cut = folder_of("r-cut");
  const fs::path sibling = folder_of("r-sib");
  // Worker 2 keeps the sibling's hand-over (not tried: its file only).
  const fs::path file2 = home() / ".zelvane" / "outbox" / "worker-2.json";
  fs::create_directories(file2.parent_path());
  Record kept = Record{{"kind", kHandOverKind}, {"uid", "U"}, {"rid", "r-sib"}, {"what", "hand-over"},
                       {"args", hand_over_of(sibling, "r-sib").args}};
  core::write_file_atomic(file2, core::dumps(Record{{"worker", 2}, {"entries", Record::array({kept})}}));
  core::save_worker_count(2);

  EXPECT_FALSE(finish_split_hand_over(cut, std::chrono::seconds(60))) << "written a moment ago";
  EXPECT_TRUE(finish_split_hand_over(cut));
  EXPECT_FALSE(finish_split_hand_over(cut)) << "its entry is kept now";
  EXPECT_FALSE(finish_split_hand_over(sibling));
  ASSERT_TRUE(cloud::outbox::wait_settled(60s));
  EXPECT_EQ(delivery_status(cut), "completed");
  EXPECT_EQ(research("r-cut").get().data().value("beDone", false), true);
  EXPECT_EQ(delivery_status(sibling), kHandingOver);
  EXPECT_FALSE(research("r-sib").get().data().contains("beDone"));
}

}  // namespace
}  // namespace zv::run
