// The resurrect command's Firestore sync against the emulators: a paired device whose flag lands
// gets the ✓ line and `supervised` true on its device document; a device document that the
// emulator refuses to patch gets the ⚠ line. The service manager and the listing are scripted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cli/resurrect.hpp"
#include "core/platform.hpp"
#include "firebase/firestore_rest.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/service_common.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;

core::ProcResult exited(int code, std::string out = {}) {
  core::ProcResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

class ResurrectSync : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    core::_set_program_dir_for_tests(program_.path());
    core::_init_paths();
    supervisor::detail::set_effective_uid_for_tests(1000);
    core::_set_supervisor_platform_for_tests("Linux");
    admin_ = std::make_unique<firebase::FirestoreRest>(firebase::FirestoreRestOptions{
        .project_id = project_, .base_url = "http://" + firestore_host_});
    auto made = admin_->patch_document(firebase::RestPath{"devices", "dev-1"},
                                       Record{{"ownerUid", "o1"}, {"supervised", false}},
                                       {"ownerUid", "supervised"}, "owner");
    ASSERT_TRUE(made) << made.error().describe();
    pair_device_user(std::nullopt);
  }
  void TearDown() override {
    supervisor::detail::set_effective_uid_for_tests(std::nullopt);
    core::_set_supervisor_platform_for_tests("");
    core::_set_program_dir_for_tests({});
    core::_init_paths();
    DeviceCloudTest::TearDown();
  }
  // Runs the command on the Linux road with a service manager that installs and a daemon-loop
  // in the listing; what it printed.
  std::string run() {
    supervisor::ScopedCommandRunner runner([](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      const std::string& tool = argv.at(0);
      if (tool == "systemctl") {
        bool probe = argv.size() > 2 && (argv[2] == "is-enabled" || argv[2] == "is-active");
        return probe ? exited(1, "disabled\n") : exited(0);
      }
      if (tool == "loginctl") return exited(0, "Linger=yes\n");
      if (tool == "ps") return exited(0, "2000000099 /opt/zv/zelvane --daemon-loop\n");
      core::ProcResult r;
      r.error = "No such file or directory";
      return r;
    });
    supervisor::ScopedBlockingClock clock({[] { return 1e9; }, [](double) { return true; }});
    return core::test::captured([] { run_resurrect(); });
  }
  Record stored() {
    auto got = admin_->get_document(firebase::RestPath{"devices", "dev-1"}, "owner");
    EXPECT_TRUE(got) << got.error().describe();
    return got ? got->fields : Record();
  }

  testkit::TempDir program_;
  std::unique_ptr<firebase::FirestoreRest> admin_;
};

TEST_F(ResurrectSync, TheFlagThatLandsIsClaimed) {
  configure_device("dev-1");
  std::string out = run();
  EXPECT_NE(out.find("  \u2713  Synced to the Zelvane app\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not sync"), std::string::npos) << out;
  EXPECT_EQ(stored()["supervised"], (Record{{"booleanValue", true}}));
}

TEST_F(ResurrectSync, AFlagTheEmulatorRefusesIsNotClaimed) {
  configure_device("dev-gone");  // no such document: the patch is refused
  std::string out = run();
  EXPECT_NE(out.find("  \u26a0  Could not sync to the Zelvane app (On Startup is installed all the same)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Synced to the Zelvane app"), std::string::npos) << out;
  EXPECT_EQ(stored()["supervised"], (Record{{"booleanValue", false}}));
}

}  // namespace
}  // namespace zv::cli
