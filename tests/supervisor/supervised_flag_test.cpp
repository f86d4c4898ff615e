// The On-Startup flag on the device document, against the Firestore and Auth emulators.
#include <gtest/gtest.h>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "firebase/firestore_rest.hpp"
#include "supervisor/supervisor_status.hpp"

namespace zv::supervisor {
namespace {

class SupervisedFlagTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    admin_ = std::make_unique<firebase::FirestoreRest>(firebase::FirestoreRestOptions{
        .project_id = project_, .base_url = "http://" + firestore_host_});
  }
  void make_device(const std::string& id) {
    auto made = admin_->patch_document(firebase::RestPath{"devices", id},
                                       Record{{"ownerUid", "o1"}, {"supervised", false}},
                                       {"ownerUid", "supervised"}, "owner");
    ASSERT_TRUE(made) << made.error().describe();
  }
  Record stored(const std::string& id) {
    auto got = admin_->get_document(firebase::RestPath{"devices", id}, "owner");
    EXPECT_TRUE(got) << got.error().describe();
    return got ? got->fields : Record();
  }
  // Writes the flag; whether it landed and the log lines.
  std::pair<bool, std::vector<std::string>> write(bool enabled) {
    bool landed = false;
    std::string out = core::test::captured([&] { landed = _write_supervised_flag(enabled); });
    return {landed, core::test::log_tails(out)};
  }

  std::unique_ptr<firebase::FirestoreRest> admin_;
};

TEST_F(SupervisedFlagTest, LandsOnTheDeviceDocument) {
  pair_device_user(std::nullopt);
  configure_device("dev-1");
  make_device("dev-1");
  for (bool enabled : {true, false}) {
    auto [landed, lines] = write(enabled);
    EXPECT_TRUE(landed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("[INFO] Supervised flag = ") + (enabled ? "True" : "False") +
                            " written to device doc.");
    EXPECT_EQ(stored("dev-1")["supervised"], (Record{{"booleanValue", enabled}}));
  }
}

TEST_F(SupervisedFlagTest, UnpairedSendsNothing) {
  pair_device_user(std::nullopt);
  make_device("dev-1");
  auto [landed, lines] = write(true);
  EXPECT_FALSE(landed);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[WARN] Device not paired \u2014 skipping Firestore flag update."}));
  EXPECT_EQ(stored("dev-1")["supervised"], (Record{{"booleanValue", false}}));
}

TEST_F(SupervisedFlagTest, AFailedPatchIsAWarningAndFalse) {
  pair_device_user(std::nullopt);
  configure_device("dev-gone");  // no such document: the patch is refused
  auto [landed, lines] = write(true);
  EXPECT_FALSE(landed);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[WARN] Could not update supervised flag (REST patch failed)");
}

}  // namespace
}  // namespace zv::supervisor
