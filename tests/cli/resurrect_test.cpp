// The resurrect command in process on the Linux, macOS and Windows roads: scripted service-manager tools,
// a temporary HOME and program folder, the pauses of the readiness wait on a clock that does
// not wait, and the local API on port 8000.
#include "cli/resurrect.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "../core/capture.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/hostfacts.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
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
    std::string out = core::test::captured([this] { result_ = run_resurrect(); });
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    return out.substr(std::min(banner.size(), out.size()));
  }
  static auto answer(core::ProcResult r) {
    return [r](const std::vector<std::string>&) { return r; };
  }
  // `daemon`: the unit's daemon-loop is listed once the unit is enabled, or from the start when
  // `running` (a backend that ran before the command).
  std::map<std::string, std::function<core::ProcResult(const std::vector<std::string>&)>> linux_tools(
      int serve = 0, bool daemon = true, std::string linger = "Linger=yes\n", bool running = false) {
    auto enabled = std::make_shared<bool>(running);
    // Not installed yet: the presence probes answer "disabled", everything else succeeds.
    auto systemctl = [enabled](const std::vector<std::string>& argv) {
      bool probe = argv.size() > 2 && (argv[2] == "is-enabled" || argv[2] == "is-active");
      if (argv.size() > 2 && argv[2] == "enable") *enabled = true;
      return probe ? exited(1, "disabled\n") : exited(0);
    };
    auto ps = [enabled, serve, daemon](const std::vector<std::string>&) {
      return exited(0, listing(serve, daemon && *enabled));
    };
    return {{"systemctl", systemctl}, {"loginctl", answer(exited(0, linger))}, {"ps", ps}};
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
  bool result_ = false;
};

// A server on the local API's port that answers 200 from its `ok_from`-th request on, with a
// worker's heartbeat in the answer from its `heartbeat_from`-th request on (0 before, as a
// worker that has not reached the store answers). It answers as worker `kWorkerPid` of this
// test's home folder, or of the home folder whose tag `home` gives.
constexpr long long kWorkerPid = 4999;
class Port8000 {
 public:
  explicit Port8000(int ok_from, int heartbeat_from = 1, std::optional<std::string> home = std::nullopt) {
    server_.Get("/api/health", [this, ok_from, heartbeat_from, home](const httplib::Request&, httplib::Response& res) {
      int n = ++requests_;
      res.status = n >= ok_from ? 200 : 503;
      const long long beat = n >= heartbeat_from ? 1767000000000LL : 0;
      const Record body{{"status", "ok"},
                        {"lastHeartbeatAt", beat},
                        {"downReason", beat ? Record() : Record("transient")},
                        {"pid", kWorkerPid},
                        {"home", home.value_or(core::_home_tag())}};
      res.set_content(body.dump(), "application/json");
    });
    // SO_REUSEADDR, as a backend's own server: the library's default (SO_REUSEPORT) cannot
    // bind over a connection of another process still waiting out its close on the port.
    server_.set_socket_options([](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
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
  EXPECT_EQ(out.find("already running"), std::string::npos) << out;
  EXPECT_NE(out.find("    The supervisor holds watch.  --serve respawns on any exit.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("--retire"), std::string::npos);
  EXPECT_NE(out.find("drive Zelvane from chat (Hermes / OpenClaw)"), std::string::npos);
  EXPECT_TRUE(fs::exists(core::_SUPERVISOR_UNIT_PATH));
  EXPECT_EQ(out.find("WSL"), std::string::npos);
  EXPECT_EQ(out.find("Linger"), std::string::npos);
}

// Over a daemon that ran before the command and that nothing asks to restart, the command says
// it was running already: it started nothing.
TEST_F(ResurrectTest, ADaemonRunningAlreadyIsCalledSo) {
  paired();
  Port8000 api(1);
  ASSERT_TRUE(api.bound()) << "port 8000 is taken";
  std::string out = run(linux_tools(0, true, "Linger=yes\n", true));
  EXPECT_NE(out.find("  \u2713  Backend already running (PID " + std::to_string(kNoPid + 99) +
                     ", supervised by systemd)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Backend started"), std::string::npos) << out;
  EXPECT_NE(out.find("  \u2713  API responding (200 OK)\n"), std::string::npos) << out;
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

// The success line waits for a worker that reached the store: the API's answer alone is no
// sign, and a backend that never reaches it within a minute is said so and fails the command.
TEST_F(ResurrectTest, TheSuccessLineWaitsForAHeartbeat) {
  paired();
  struct Case {
    const char* what;
    int heartbeat_from;
    bool reached;
    size_t pauses;  // of 1.5 s each
  } cases[] = {
      {"the first answer carries one", 1, true, 1},
      {"the third answer carries one", 3, true, 3},
      {"none within the minute", 1000, false, 1 + 40},
  };
  // The backend has the settings its client is made of: a worker that reached nothing is said
  // with the reason it gives.
  std::ofstream(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH) << "PROJECT_ID=p\nWEB_API_KEY=k\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pauses_.clear();
    Port8000 api(1, c.heartbeat_from);
    ASSERT_TRUE(api.bound()) << "port 8000 is taken";
    std::string out = run(linux_tools());
    EXPECT_EQ(result_, c.reached) << out;
    EXPECT_EQ(pauses_, std::vector<double>(c.pauses, 1.5));
    const bool said = out.find("  \u2713  API responding (200 OK)\n") != std::string::npos;
    EXPECT_EQ(said, c.reached) << out;
    if (!c.reached) {
      EXPECT_NE(out.find("  \u26a0  The API answers, but the backend has not reached Firestore within 60 s "
                         "(transient).\n       Run " + core::_PROG + " --doctor to check the settings it runs with.\n"),
                std::string::npos)
          << out;
    }
  }
}

// Whose answer the wait takes: a worker of another home folder on the port (another user's, a
// second installation's) is not this backend, however live it is; and a backend that runs
// without the settings its client is made of is told so, not as a fault of the network.
TEST_F(ResurrectTest, TheWaitTakesOnlyThisHomesWorkerAndNamesMissingSettings) {
  paired();
  {
    Port8000 theirs(1, 1, std::string("0123456789abcdef"));
    ASSERT_TRUE(theirs.bound()) << "port 8000 is taken";
    std::string out = run(linux_tools());
    EXPECT_FALSE(result_) << out;
    EXPECT_EQ(out.find("API responding"), std::string::npos) << out;
    EXPECT_NE(out.find("  \u26a0  Port 8000 answers for a worker of another installation (PID " +
                       std::to_string(kWorkerPid) + ") \u2014 not this backend.\n"),
              std::string::npos)
        << out;
  }
  const std::string file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  for (const char* text : {"# keys\n", "PROJECT_ID=p\n"}) {
    SCOPED_TRACE(text);
    std::ofstream(file) << text;
    testkit::ScopedEnv project("PROJECT_ID", std::nullopt), key("WEB_API_KEY", std::nullopt);
    outside::auth::v2_flow::init_auth();
    Port8000 api(1, 1000);
    ASSERT_TRUE(api.bound()) << "port 8000 is taken";
    std::string out = run(linux_tools());
    EXPECT_FALSE(result_) << out;
    const std::string lacking = std::string(text) == "# keys\n" ? "PROJECT_ID and WEB_API_KEY" : "WEB_API_KEY";
    const std::string them = std::string(text) == "# keys\n" ? "them" : "it";
    EXPECT_NE(out.find("  \u26a0  The API answers, but the backend has not reached Firestore: it runs without " +
                       lacking + ", which it reads from " + file + " at its start: put " + them +
                       " there, then run `" + core::_PROG + " --resurrect`.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("transient"), std::string::npos) << out;
    EXPECT_EQ(out.find("network"), std::string::npos) << out;
  }
  outside::auth::v2_flow::init_auth();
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

// The Windows road: scripted schtasks, powershell, wmic, taskkill and netstat; the daemon-loop
// start through the detached-start seam; a clock whose pauses move its time on.
class WindowsResurrect : public ResurrectTest {
 protected:
  void SetUp() override {
    ResurrectTest::SetUp();
    core::_set_supervisor_platform_for_tests("Windows");
    paired();
    put_env_template();
  }
  // The template the env file is seeded from, in the program folder.
  static void put_env_template() {
    fs::create_directories(core::_program_dir() / "scripts");
    std::ofstream(core::_program_dir() / "scripts" / "vx-supervisor.env.example") << "# env\n";
  }
  // `wmic` answers: the listing before the start, then one per later call (the last repeats).
  static std::string wmic_entry(long long pid, const std::string& args) {
    return "CommandLine=C:\\zv\\zelvane.exe " + args + "\r\nProcessId=" + std::to_string(pid) + "\r\n\r\n";
  }
  struct Script {
    core::ProcResult schtasks = exited(0, "SUCCESS: The scheduled task \"ZelvaneBackend\" has successfully been created.\r\n");
    bool schtasks_missing = false;
    core::ProcResult powershell = exited(0);
    std::vector<std::string> listings = {""};  // wmic outputs, in call order
    std::string netstat;
    std::set<long long> unkillable;
    std::optional<std::string> start_error;  // the detached start fails with this
  };
  std::string run_windows(const Script& s) {
    auto tools = std::map<std::string, std::function<core::ProcResult(const std::vector<std::string>&)>>{
        {"powershell", answer(s.powershell)},
        {"netstat", answer(exited(0, s.netstat))},
        {"wmic",
         [this, s](const std::vector<std::string>&) {
           size_t i = std::min(wmic_calls_++, s.listings.size() - 1);
           return exited(0, s.listings[i]);
         }},
        {"taskkill", [s](const std::vector<std::string>& argv) {
           return exited(s.unkillable.count(std::stoll(argv.back())) ? 128 : 0);
         }}};
    if (!s.schtasks_missing) tools["schtasks"] = answer(s.schtasks);
    supervisor::ScopedCommandRunner runner([&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::lock_guard lk(mu_);
      calls_.push_back(argv);
      auto it = tools.find(argv.at(0));
      if (it != tools.end()) return it->second(argv);
      core::ProcResult r;
      r.error = "No such file or directory";
      return r;
    });
    supervisor::detail::ScopedDetachedStart start(
        [this, s](const std::vector<std::string>& argv, const core::ProcOptions& opts, std::string* error)
            -> std::optional<pid_t> {
          started_.push_back(argv);
          null_stdio_ = opts.out == core::Stdio::Null && opts.err == core::Stdio::Null;
          if (s.start_error) {
            *error = *s.start_error;
            return std::nullopt;
          }
          return 4242;
        });
    wmic_calls_ = 0;
    started_.clear();
    pauses_.clear();
    calls_.clear();
    now_ = 1e9;
    supervisor::ScopedBlockingClock clock({[this] { return now_; }, [this](double sec) {
                                             now_ += sec;
                                             pauses_.push_back(sec);
                                             return true;
                                           }});
    std::string out = core::test::captured([this] { result_ = run_resurrect(); });
    return out;
  }
  // The calls of `program` whose second argument is `verb` (any, when empty).
  std::vector<std::vector<std::string>> calls_of(const std::string& program, const std::string& verb = "") {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_)
      if (c.at(0) == program && (verb.empty() || (c.size() > 1 && c[1] == verb))) out.push_back(c);
    return out;
  }
  std::string task_run() const {
    return "\"" + core::_supervisor_interpreter_exe() + "\" --daemon-loop --env-file \"" +
           core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string() + "\"";
  }

  size_t wmic_calls_ = 0;
  double now_ = 1e9;
  bool null_stdio_ = false;
  std::vector<std::vector<std::string>> started_;
};

TEST_F(WindowsResurrect, TheRoadAsOneTable) {
  Port8000 api(1);
  ASSERT_TRUE(api.bound()) << "port 8000 is taken";
  const std::string serve = wmic_entry(4101, "--serve --port 8000");
  const std::string daemon = wmic_entry(4100, "--daemon-loop");
  const std::string spawned = wmic_entry(4300, "--daemon-loop");
  core::ProcResult timed_out;
  timed_out.started = true;
  timed_out.timed_out = true;
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  } cases[] = {
      {"pinned, started, seen at the second listing",
       {.listings = {"", "", spawned}},
       {step(2, "Scheduling auto-start"), "  \u2713  Scheduled Task pinned to login (ZelvaneBackend)\n",
        "       Executes: " + task_run() + "\n",
        "  \u2713  Respawn policy applied (5-min repetition + restart-on-failure)\n", step(3, "Firestore sync"),
        step(4, "Handoff"), "  \u2713  Backend started (PID 4300, running in background)\n",
        "  \u2713  API responding (200 OK)\n", "The supervisor holds watch."},
       {"Pre-flight:", "Stopped", "Cleared port"}},
      {"schtasks missing",
       {.schtasks_missing = true},
       {"  \u26a0  Failed to run schtasks: No such file or directory\n"},
       {"Executes:", "Firestore sync", "holds watch"}},
      {"schtasks timing out",
       {.schtasks = timed_out},
       {"  \u26a0  Failed to run schtasks: Command '"},
       {"Executes:", "Firestore sync"}},
      {"non-zero with an error text",
       {.schtasks = exited(1, "", "\r\n\r\nERROR: Access is denied.\r\n\r\nRun as the signed-in user.\r\n\r\n")},
       {"  \u26a0  schtasks returned non-zero status.\n       stderr:\n       ERROR: Access is denied.\n       \n"
        "       Run as the signed-in user.\n"},
       {"Executes:", "Firestore sync"}},
      {"non-zero with blanks only",
       {.schtasks = exited(1, "", " \r\n ")},
       {"  \u26a0  schtasks returned non-zero status.\n"},
       {"stderr:", "Firestore sync"}},
      {"the policy refused",
       {.powershell = exited(1, "", "Access is denied."), .listings = {"", spawned}},
       {"  \u26a0  Could not apply respawn policy: ", "\n       Backend still spawns at next login as a fallback.\n",
        step(3, "Firestore sync"), "  \u26a0  Could not sync to the Zelvane app"},
       {"Respawn policy applied"}},
      {"already running: nothing stopped or started, the worker's heartbeat waited for",
       {.listings = {daemon + serve + wmic_entry(4102, "--serve --port 8001") + wmic_entry(4103, "--topic x")}},
       {"       Pre-flight: 1 stale daemon-loop, 2 stale --serve, 1 manual one-off run(s) preserved\n",
        "  \u2713  Backend already running (PID 4100) \u2014 nothing to spawn\n", "  \u2713  API responding (200 OK)\n",
        "The supervisor holds watch."},
       {"Stopped", "Backend started"}},
      {"one worker stopped",
       {.listings = {serve, spawned}},
       {"       Pre-flight: 1 stale --serve\n", "       Stopped 1 running --serve process to free port 8000.\n"},
       {}},
      {"three found, two stopped",
       {.listings = {serve + wmic_entry(4102, "--serve --port 8001") + wmic_entry(4103, "--serve --port 8002"),
                     spawned},
        .unkillable = {4103}},
       {"       Stopped 2 running --serve processes to free port 8000.\n"},
       {}},
      {"none stopped",
       {.listings = {serve, spawned}, .unkillable = {4101}},
       {"       Stopped 0 running --serve processes to free port 8000.\n"},
       {}},
      {"a foreign holder of port 8000 is left running",
       {.listings = {serve, spawned},
        .netstat = "  TCP    0.0.0.0:8000           0.0.0.0:0              LISTENING       5151\r\n"
                   "  TCP    127.0.0.1:8000         0.0.0.0:0              LISTENING       4101\r\n"},
       {"  \u26a0  Port 8000 is held by PID 5151, not a backend process \u2014 left running.\n",
        "       Cleared port 8000 (killed PID(s): [4101])\n"},
       {"[5151", ", 5151"}},
      {"the start fails",
       {.start_error = "No such file or directory"},
       {"  \u26a0  Could not start backend: No such file or directory\n",
        "       The scheduled task still fires at next login.\n", "The supervisor holds watch."},
       {"Backend started", "launching", "API responding", "API still warming up"}},
      {"never seen",
       {},
       {"  Backend launching in the background \u2014 checking the API directly\u2026\n",
        "  \u2713  API responding (200 OK)\n"},
       {"Backend started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = run_windows(c.script);
    for (const auto& want : c.shown) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    for (const auto& not_want : c.absent) EXPECT_EQ(out.find(not_want), std::string::npos) << not_want << "\n" << out;
    EXPECT_TRUE(fs::exists(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH)) << "seeded first";
  }
}

// A daemon-loop that runs already read the env file at its start: when the command writes
// settings into it, that daemon and its workers are stopped and a new one started, which reads
// them; with nothing written the running one stays.
TEST_F(WindowsResurrect, ARunningBackendIsStartedAgainToReadTheSettingsWrittenNow) {
  Port8000 api(1);
  ASSERT_TRUE(api.bound()) << "port 8000 is taken";
  const std::string file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  const Script script{.listings = {wmic_entry(4100, "--daemon-loop") + wmic_entry(4101, "--serve --port 8000"),
                                   wmic_entry(4300, "--daemon-loop")}};
  {
    testkit::ScopedEnv project("PROJECT_ID", "proj-shell"), key("WEB_API_KEY", std::nullopt),
        web("FE_BASE_URL", "https://app.example.test");
    outside::auth::v2_flow::init_auth();
    std::string out = run_windows(script);
    EXPECT_TRUE(result_) << out;
    for (const std::string& want :
         {"  \u2713  PROJECT_ID and FE_BASE_URL written to " + file + ", which the backend reads\n",
          std::string("     Stopped the running daemon-loop (PID 4100) to start it with the settings written now.\n"),
          std::string("     Stopped 1 running --serve process to free port 8000.\n"),
          std::string("  \u2713  Backend started (PID 4300, running in background)\n"),
          std::string("  \u2713  API responding (200 OK)\n")})
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    EXPECT_EQ(out.find("already running"), std::string::npos) << out;
    EXPECT_EQ(calls_of("taskkill").size(), 2u) << out;
    EXPECT_EQ(started_.size(), 1u);

    // The settings are there now: the running daemon has them and stays.
    out = run_windows(script);
    EXPECT_TRUE(result_) << out;
    EXPECT_EQ(out.find("written to"), std::string::npos) << out;
    EXPECT_NE(out.find("  \u2713  Backend already running (PID 4100) \u2014 nothing to spawn\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  \u2713  API responding (200 OK)\n"), std::string::npos) << out;
    EXPECT_TRUE(calls_of("taskkill").empty()) << out;
    EXPECT_TRUE(started_.empty());
  }
  outside::auth::v2_flow::init_auth();
}

TEST_F(WindowsResurrect, TheTaskTheStartAndTheWaits) {
  Port8000 api(1);
  ASSERT_TRUE(api.bound()) << "port 8000 is taken";
  // Paths with blanks stay whole inside their quotes.
  testkit::TempDir spaced;
  core::_set_program_dir_for_tests(spaced.path() / "Zel vane");
  core::_init_paths();
  paired();
  put_env_template();
  const std::string spawned = wmic_entry(4300, "--daemon-loop");
  std::string out = run_windows({.listings = {"", "", spawned}});
  auto schtasks = calls_of("schtasks", "/Create");
  ASSERT_EQ(schtasks.size(), 1u);
  EXPECT_EQ(schtasks[0], (std::vector<std::string>{"schtasks", "/Create", "/TN", "ZelvaneBackend", "/TR", task_run(),
                                                   "/SC", "ONLOGON", "/RL", "LIMITED", "/IT", "/F"}));
  EXPECT_NE(task_run().find("Zel vane"), std::string::npos);
  EXPECT_NE(out.find("       Executes: " + task_run() + "\n"), std::string::npos) << out;
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], (std::vector<std::string>{core::_supervisor_interpreter_exe(), "--daemon-loop"}));
  EXPECT_TRUE(null_stdio_);
  // Two 0.5 s pauses before the daemon was seen, then one 1.5 s pause before the API answered.
  EXPECT_EQ(pauses_, (std::vector<double>{0.5, 0.5, 1.5}));

  // Never seen: the listing every 0.5 s for 15 s.
  out = run_windows({});
  EXPECT_EQ(std::count(pauses_.begin(), pauses_.end(), 0.5), 30);
  EXPECT_EQ(wmic_calls_, 31u) << "the listing before the start and one per pause";
}

TEST_F(WindowsResurrect, StopsBeforeTheTask) {
  // Not paired: the hint names the checkout command; the env file is seeded all the same.
  fs::remove(core::RESEARCH_CONFIG_PATH);
  std::string out = run_windows({});
  EXPECT_NE(out.find("  \u26a0 Device not paired yet.\n       Run " + std::string(core::_CHECKOUT_INVOCATION) +
                     " --pair first, then retry --resurrect.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH));
  EXPECT_TRUE(calls_of("schtasks", "/Create").empty());

  // A path the task's command line cannot carry: nothing is pinned.
  testkit::TempDir odd;
  core::_set_program_dir_for_tests(odd.path() / "a\"b");
  core::_init_paths();
  paired();
  put_env_template();
  out = run_windows({});
  EXPECT_NE(out.find("  \u26a0  Cannot pin the task: unusable path: "), std::string::npos) << out;
  EXPECT_NE(out.find("a\"b"), std::string::npos);
  EXPECT_TRUE(calls_of("schtasks", "/Create").empty());
  EXPECT_EQ(out.find("Firestore sync"), std::string::npos);
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace zv::cli
