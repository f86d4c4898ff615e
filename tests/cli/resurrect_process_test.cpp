// The resurrect command end to end on Linux: the built program in a folder of the test's own
// (the fake worker under the launcher's name, the real program beside it), the fake service
// managers first on PATH (`systemctl --user enable --now` starts the unit's command, the real
// daemon), a temporary HOME holding a device paired against the Firestore and Auth emulators.
// The daemon's worker answers the local API on port 8000.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../cloud/device_cloud_fixture.hpp"
#include "../supervisor/service_managers.hpp"
#include "core/proc.hpp"
#include "firebase/firestore_rest.hpp"
#include "supervisor/processes.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/terminal.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ResurrectProcess : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    for (const auto& p : own_procs())
      FAIL() << "a program process this test did not start is running (pid " << p.pid << ": " << p.cmdline
             << "); the daemon's sweeps would stop it";
    testkit::install_program_copy(bin(), ZV_TEST_LAUNCHER, ZV_TEST_CORE_LIB, "zelvane.real");
    fs::copy_file(ZV_TEST_FAKE_LAUNCHER, bin() / "zelvane");
    fs::create_directories(bin() / "scripts");
    std::ofstream(bin() / "scripts" / "vx-supervisor.env.example") << "# keys\n";
    std::ofstream(scenario()) << nlohmann::json{{"journal", journal().string()}}.dump();
    env_.tools().answer({"systemctl", "--user", "is-enabled"}, 1, "disabled\n");
    env_.tools().answer({"systemctl", "--user", "is-active"}, 3, "inactive\n");
    env_.tools().answer({"loginctl"}, 0, "Linger=yes\n");

    // The device: paired, its document on the emulator with the flag off.
    pair_device_user(std::nullopt);
    configure_device("dev-1");
    admin_ = std::make_unique<firebase::FirestoreRest>(firebase::FirestoreRestOptions{
        .project_id = project_, .base_url = "http://" + firestore_host_});
    auto made = admin_->patch_document(firebase::RestPath{"devices", "dev-1"},
                                       Record{{"ownerUid", "o1"}, {"supervised", false}},
                                       {"ownerUid", "supervised"}, "owner");
    ASSERT_TRUE(made) << made.error().describe();

    if (root_) {
      ASSERT_TRUE(testkit::give_trees_to({dir_.path(), home(), env_.tools().dir()}, uid_)) << std::strerror(errno);
    }
  }
  void TearDown() override {
    for (const auto& p : own_procs()) ::kill(p.pid, SIGKILL);
    DeviceCloudTest::TearDown();
  }

  supervisor::ProcList own_procs() const {
    auto r = core::run_process({"ps", "-ww", "-U", std::to_string(uid_), "-o", "pid=,command="});
    return supervisor::detail::parse_ps_listing(r.out, (bin() / "zelvane").string());
  }
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    if (!root_) return argv;
    std::string id = std::to_string(uid_);
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path home() const { return env_.home(); }
  fs::path journal() const { return dir_.path() / "journal"; }
  fs::path scenario() const { return dir_.path() / "scenario.json"; }
  Record stored() {
    auto got = admin_->get_document(firebase::RestPath{"devices", "dev-1"}, "owner");
    EXPECT_TRUE(got) << got.error().describe();
    return got ? got->fields : Record();
  }

  const bool root_ = ::geteuid() == 0;
  const uid_t uid_ = root_ ? static_cast<uid_t>(40000 + ::getpid() % 20000) : ::geteuid();
  supervisor::test::ServiceManagerEnv env_;
  testkit::TempDir dir_;
  std::unique_ptr<firebase::FirestoreRest> admin_;
};

TEST_F(ResurrectProcess, InstallsTheUnitStartsTheDaemonAndTheApiAnswers) {
  // A worker started by hand before the command.
  core::ProcOptions o;
  o.new_session = true;
  o.env_set["ZVTEST_WORKER_SCENARIO"] = scenario().string();
  std::string error;
  auto hand = core::Child::start(as_user({(bin() / "zelvane").string(), "--serve", "--port", "8001"}), o, &error);
  ASSERT_TRUE(hand) << error;
  ASSERT_TRUE(testkit::wait_until([&] { return !own_procs().empty(); }, 10s));

  zv::test::ChildTerminal t(as_user({(bin() / "zelvane").string(), "--resurrect"}), false, false,
                            {{"ZVTEST_WORKER_SCENARIO", scenario().string()}, {"HOME", home().string()}});
  const int status = t.wait_exit(120s);
  const std::string out = t.output();
  EXPECT_EQ(status, 0) << out;
  for (const char* want :
       {"resurgam", "Device:", "dev-1", "Paired to:", "\u25c7 quiescens \u2192 vigilans", "[1/4] Pre-flight",
        "[2/4] Installing", "[3/4] Firestore sync", "[4/4] Handoff",
        "  \u2713  systemd user unit installed (vxresearch-supervisor.service)\n",
        "  \u2713  Synced to the Zelvane app\n",
        ", supervised by systemd)\n", "  \u2713  API responding (200 OK)\n", "The supervisor holds watch.",
        "--retire"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // The hand-started worker is stopped by the command or, when the daemon the unit starts
  // sweeps it first, by the daemon; the command counts only those it stopped itself.
  if (out.find("Stopped ") != std::string::npos) {
    EXPECT_NE(out.find("       Stopped 1 stale --serve process.\n"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("  \u2713  Backend started (PID "), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(home() / ".config" / "systemd" / "user" / "vxresearch-supervisor.service"));
  EXPECT_EQ(stored()["supervised"], (Record{{"booleanValue", true}}));
  EXPECT_TRUE(hand->wait_for(10s)) << "the hand-started worker is gone";
}

}  // namespace
}  // namespace zv::cli
