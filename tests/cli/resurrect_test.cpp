// The resurrect command in process on the Linux and macOS roads: scripted service-manager tools,
// a temporary HOME and program folder, the pauses of the readiness wait on a clock that does
// not wait, and the local API on port 8000.
#include "cli/resurrect.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "../core/capture.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/worker.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/service_common.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;

core::ProcResult exited(int code, std::string out = {}, std::string err = {}) {
  core::ProcResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Pids that no process can have, so that the arm's stop of the listed workers touches nothing.
constexpr long long kNoPid = 2'000'000'000;

class ResurrectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(program_.path());
    core::_init_paths();
    core::_device_id.reset();
    core::_device_paired_uid.reset();
    supervisor::detail::set_effective_uid_for_tests(1000);
    core::_set_supervisor_platform_for_tests("Linux");
  }
  void TearDown() override {
    supervisor::detail::set_effective_uid_for_tests(std::nullopt);
    core::_set_supervisor_platform_for_tests("");
    core::_set_program_dir_for_tests({});
    core::_device_id.reset();
    core::_device_paired_uid.reset();
  }
  ~ResurrectTest() override { core::_init_paths(); }

  void paired(const std::string& uid = "uid-0123456789", const std::string& device = "dev-42") {
    fs::create_directories(core::RESEARCH_CONFIG_PATH.parent_path());
    std::ofstream(core::RESEARCH_CONFIG_PATH)
        << "{\"pairedUid\": \"" << uid << "\", \"deviceId\": \"" << device << "\"}";
  }
  // The `ps` listing the arm sees: `serve` plain workers and, when `daemon`, a daemon-loop.
  static std::string listing(int serve, bool daemon) {
    std::string out;
    for (int i = 0; i < serve; ++i)
      out += std::to_string(kNoPid + i) + " /opt/zv/zelvane --serve --port " +
             std::to_string(8000 + i) + "\n";
    if (daemon) out += std::to_string(kNoPid + 99) + " /opt/zv/zelvane --daemon-loop\n";
    return out;
  }

  // Runs the command; what it printed after the banner.
  std::string run(std::map<std::string, std::function<core::ProcResult(const std::vector<std::string>&)>> tools) {
    supervisor::ScopedCommandRunner guard(
        [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
          std::lock_guard lk(mu_);
          calls_.push_back(argv);
          auto it = tools.find(argv.at(0));
          if (it != tools.end()) return it->second(argv);
          core::ProcResult r;
          r.error = "No such file or directory";
          return r;
        });
    supervisor::ScopedBlockingClock clock({[] { return 1e9; }, [this](double s) {
                                             pauses_.push_back(s);
                                             return true;
                                           }});
    std::string banner = core::test::captured(
        [] { core::_branded_header("resurgam", core::_BOLD + core::_BRIGHT, "the backend rises"); });
    std::string out = core::test::captured([] { run_resurrect(); });
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    return out.substr(std::min(banner.size(), out.size()));
  }
  static auto answer(core::ProcResult r) {
    return [r](const std::vector<std::string>&) { return r; };
  }
  std::map<std::string, std::function<core::ProcResult(const std::vector<std::string>&)>> linux_tools(
      int serve = 0, bool daemon = true, std::string linger = "Linger=yes\n") {
    // Not installed yet: the presence probes answer "disabled", everything else succeeds.
    auto systemctl = [](const std::vector<std::string>& argv) {
      bool probe = argv.size() > 2 && (argv[2] == "is-enabled" || argv[2] == "is-active");
      return probe ? exited(1, "disabled\n") : exited(0);
    };
    return {{"systemctl", systemctl},
            {"loginctl", answer(exited(0, linger))},
            {"ps", answer(exited(0, listing(serve, daemon)))}};
  }
  bool called(const std::string& program) {
    std::lock_guard lk(mu_);
    for (const auto& c : calls_)
      if (c.at(0) == program) return true;
    return false;
  }

  testkit::TempDir home_, program_;
  testkit::ScopedEnv home_env_{"HOME", home_.path().string()};
  testkit::ScopedEnv user_{"USER", "zvtester"};
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<double> pauses_;
};

// A server on the local API's port that answers 200 from its `ok_from`-th request on.
class Port8000 {
 public:
  explicit Port8000(int ok_from) {
    server_.Get("/api/health", [this, ok_from](const httplib::Request&, httplib::Response& res) {
      int n = ++requests_;
      res.status = n >= ok_from ? 200 : 503;
      res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    bound_ = server_.bind_to_port("127.0.0.1", 8000);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (bound_ && !server_.is_running()) std::this_thread::yield();
  }
  ~Port8000() {
    server_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  bool bound_ = false;
};

std::string step(int n, const std::string& title) {
  return core::test::captured([&] { core::_setup_step(n, 4, title); });
}

TEST_F(ResurrectTest, AnUnsupportedPlatformStopsAfterTheBanner) {
  core::_set_supervisor_platform_for_tests("Unsupported");
  EXPECT_EQ(run({}), "\n  \u26a0 Only Windows / macOS / Linux desktop is supported.\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ResurrectTest, NotPairedStopsBeforeAnyChange) {
  fs::create_directories(core::RESEARCH_CONFIG_PATH.parent_path());
  std::ofstream(core::RESEARCH_CONFIG_PATH) << "{\"deviceId\": \"dev-77\"}";
  std::string out = run(linux_tools());
  EXPECT_NE(out.find("dev-77"), std::string::npos) << "the device id names the device";
  EXPECT_NE(out.find("(not paired)"), std::string::npos);
  EXPECT_NE(out.find(step(1, "Pre-flight")), std::string::npos);
  EXPECT_NE(out.find("  \u26a0 Device not paired yet.\n       Run " + core::_PROG +
                     " --pair first, then retry --resurrect.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Installing"), std::string::npos);
  EXPECT_FALSE(fs::exists(core::_SUPERVISOR_UNIT_PATH));
  EXPECT_FALSE(fs::exists(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH));
}

TEST_F(ResurrectTest, LinuxRoadInstallsTheUnitAndWaitsForTheApi) {
  paired();
  Port8000 api(1);
  ASSERT_TRUE(api.bound()) << "port 8000 is taken";
  std::string out = run(linux_tools());
  EXPECT_NE(out.find("uid-0123\u2026"), std::string::npos) << "the uid's first eight characters";
  EXPECT_NE(out.find("\u25c7 quiescens \u2192 vigilans"), std::string::npos) << out;
  for (auto [n, title] : std::vector<std::pair<int, std::string>>{
           {1, "Pre-flight"}, {2, "Installing systemd-user unit"}, {3, "Firestore sync"}, {4, "Handoff"}})
    EXPECT_NE(out.find(step(n, title)), std::string::npos) << title << "\n" << out;
  EXPECT_NE(out.find("  \u2713  Pairing complete on this machine\n"), std::string::npos);
  EXPECT_NE(out.find("  \u2713  systemd user unit installed (vxresearch-supervisor.service)\n"),
            std::string::npos);
  EXPECT_EQ(out.find("stale --serve"), std::string::npos);
  // Not synced (no device user here): said so, not claimed.
  EXPECT_NE(out.find("  \u26a0  Could not sync to the Zelvane app (On Startup is installed all the "
                     "same)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Synced to the Zelvane app"), std::string::npos);
  EXPECT_NE(out.find("  \u2713  Backend started (PID " + std::to_string(kNoPid + 99) +
                     ", supervised by systemd)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  \u2713  API responding (200 OK)\n"), std::string::npos) << out;
  EXPECT_EQ(pauses_, std::vector<double>{1.5});
  EXPECT_NE(out.find("    The supervisor holds watch.  --serve respawns on any exit.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("--retire"), std::string::npos);
  EXPECT_NE(out.find("drive Zelvane from chat (Hermes / OpenClaw)"), std::string::npos);
  EXPECT_TRUE(fs::exists(core::_SUPERVISOR_UNIT_PATH));
  EXPECT_EQ(out.find("WSL"), std::string::npos);
  EXPECT_EQ(out.find("Linger"), std::string::npos);
}

TEST_F(ResurrectTest, StaleWorkersLingerAndTheDaemonThatNeverShows) {
  paired();
  struct Case {
    int serve;
    std::string stopped;
  } cases[] = {{1, "       Stopped 1 stale --serve process.\n"},
               {3, "       Stopped 3 stale --serve processes.\n"}};
  for (const auto& c : cases) {
    std::string out = run(linux_tools(c.serve, true));
    EXPECT_NE(out.find(c.stopped), std::string::npos) << out;
  }
  // Linger off (the hint names LOGNAME when USER is unset); no daemon within the wait; the API
  // never answers.
  testkit::ScopedEnv no_user("USER", std::nullopt), logname("LOGNAME", "zvlogin");
  pauses_.clear();
  std::string out = run(linux_tools(0, false, "Linger=no\n"));
  EXPECT_NE(out.find("  \u26a0  loginctl Linger=no \u2014 daemon-loop will die at logout.\n"
                     "       Run: sudo loginctl enable-linger zvlogin\n"
                     "       (continuing \u2014 supervisor still works while logged in)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  \u26a0  daemon-loop did not appear within 5s \u2014 systemd will retry "
                     "(Restart=always).\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  \u26a0  API still warming up: "), std::string::npos) << out;
  EXPECT_NE(out.find("       A compiled multi-worker start can take a bit"), std::string::npos);
  EXPECT_EQ(std::count(pauses_.begin(), pauses_.end(), 1.5), 24);
  EXPECT_NE(out.find("The supervisor holds watch."), std::string::npos);
}

TEST_F(ResurrectTest, TheApiAnsweringAtTheLastProbe) {
  paired();
  Port8000 api(24);
  ASSERT_TRUE(api.bound()) << "port 8000 is taken";
  std::string out = run(linux_tools());
  EXPECT_NE(out.find("  \u2713  API responding (200 OK)\n"), std::string::npos) << out;
  EXPECT_EQ(api.requests(), 24);
}

TEST_F(ResurrectTest, ArmRefusedOrFailedEndsTheRoad) {
  paired();
  supervisor::detail::set_effective_uid_for_tests(0);
  std::string out = run(linux_tools());
  EXPECT_NE(out.find("  \u26a0  systemctl install failed: refuse: do not run under sudo (user unit "
                     "must be in your own home)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Firestore sync"), std::string::npos);
  EXPECT_EQ(out.find("Handoff"), std::string::npos);
  EXPECT_EQ(out.find("holds watch"), std::string::npos);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ResurrectTest, MacOsRoadOnScriptedLaunchctl) {
  paired();
  core::_set_supervisor_platform_for_tests("Darwin");
  std::string out = run({{"launchctl", answer(exited(0))}, {"ps", answer(exited(0, listing(0, false)))}});
  EXPECT_NE(out.find("  \u2713  LaunchAgent installed (com.vxresearch.supervisor)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  \u26a0  daemon-loop did not appear within 5s \u2014 launchd will retry "
                     "(KeepAlive=true).\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(called("loginctl")) << "no linger probe on macOS";
}

}  // namespace
}  // namespace zv::cli
