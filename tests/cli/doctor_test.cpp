// The doctor in process: a device paired against the emulators (or not), Google Chrome as a
// stand-in on PATH (Debian's Chromium, or a script that fails or hangs), scripted service
// managers, `ss` and process listings, and real child processes whose environment the
// graphical-session section reads.
#include "cli/doctor.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>

#include "../core/capture.hpp"
#include "cli/chrome_ready.hpp"
#include "cli/service_settings.hpp"
#include "testkit/own_display.hpp"
#include "cloud/connection.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/hostfacts.hpp"
#include "core/paths.hpp"
#include "core/media.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "firebase/firestore_rest.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "tests/cloud/device_cloud_fixture.hpp"
#include "tests/testkit/desktop_clipboard.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using Tool = std::function<core::ProcResult(const std::vector<std::string>&)>;

core::ProcResult exited(int code, std::string out = {}, std::string err = {}) {
  core::ProcResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}
core::ProcResult missing() {
  core::ProcResult r;
  r.error = "No such file or directory";
  return r;
}

// What a terminal shows (a spinner leaves only what follows a line's last carriage return),
// without the log lines.
std::string screen(const std::string& out) {
  std::string shown;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    // A log line may land inside a spinner's frame; either way it is no screen line.
    if (!std::regex_search(line, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] \\[[A-Z]+\\] "))) shown += line + "\n";
    start = end + 1;
  }
  return shown;
}

// A child that sleeps with exactly `env` as its environment.
struct Child {
  explicit Child(std::vector<std::string> env) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "/bin/sleep", arg1[] = "120";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp.data());
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = 0;
};

class Doctor : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    core::_PROG = "zelvane";
    // The web app's address completes the account service's three settings.
    fe_ = std::make_unique<testkit::ScopedEnv>("FE_BASE_URL", "https://app.example.test");
    outside::auth::v2_flow::init_auth();
    // The default env file, which the supervised backend reads, holds them too.
    std::ofstream(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH) << settings_file();
  }
  std::string settings_file() const {
    return "PROJECT_ID=" + project_ + "\nWEB_API_KEY='demo-key'\nFE_BASE_URL=\"https://app.example.test\"\n";
  }
  void TearDown() override {
    fs::remove(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH);
    core::_set_supervisor_platform_for_tests("");
    DeviceCloudTest::TearDown();
  }
  // A google-chrome first on PATH that runs `body`.
  void chrome(const std::string& body) {
    const fs::path p = bin_.path() / "google-chrome";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // A paired device; its document as the web app keeps it, unless it was removed there.
  void paired(bool document = true) {
    pair_device_user(std::string("dev-42"));
    configure_device("dev-42");
    firebase::FirestoreRest admin({.project_id = project_, .base_url = "http://" + firestore_host_});
    if (document) {
      auto made = admin.patch_document(firebase::RestPath{"devices", "dev-42"}, Record{{"ownerUid", "owner-1"}},
                                       {"ownerUid"}, "owner");
      ASSERT_TRUE(made) << made.error().describe();
    }
  }
  std::string run(const std::string& platform, std::map<std::string, Tool> tools) {
    core::_set_supervisor_platform_for_tests(platform);
    calls_.clear();
    supervisor::ScopedCommandRunner guard([&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::lock_guard lk(mu_);
      calls_.push_back(argv);
      auto it = tools.find(argv.at(0));
      return it != tools.end() ? it->second(argv) : missing();
    });
    std::string banner = core::test::captured(
        [] { core::_branded_header("medicus", core::_BOLD + core::_ACCENT, "diagnose + heal"); });
    // The wait for the backend after a restart runs on simulated time.
    double now = 1000;
    supervisor::ScopedBlockingClock clock({[&] { return now; }, [&](double s) {
                                             now += s;
                                             return true;
                                           }});
    std::string out = core::test::captured([this] { status_ = run_doctor(); });
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    return screen(out.substr(std::min(banner.size(), out.size())));
  }
  // The verdict and fix lines of one section.
  static std::vector<std::string> section(const std::string& out, const std::string& title) {
    std::vector<std::string> lines;
    auto at = out.find("\n  " + title + "\n");
    if (at == std::string::npos) return {"(no section " + title + ")"};
    std::string rest = out.substr(at + title.size() + 4);
    rest = rest.substr(rest.find('\n') + 1);  // the rule
    for (const auto& l : core::splitlines(rest.substr(0, rest.find("\n\n")))) lines.push_back(l);
    return lines;
  }
  static std::string tail(const std::string& out) {
    auto at = out.rfind("  \u2500\u2500\u2500");
    return at == std::string::npos ? out : out.substr(out.find('\n', at) + 1);
  }
  std::vector<std::vector<std::string>> calls_of(const std::string& program) {
    std::lock_guard lk(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_)
      if (c.at(0) == program) out.push_back(c);
    return out;
  }
  static Tool answer(core::ProcResult r) {
    return [r](const std::vector<std::string>&) { return r; };
  }
  static std::string ps_of(pid_t daemon, pid_t serve) {
    std::string out;
    if (daemon) out += std::to_string(daemon) + " /opt/zv/zelvane --daemon-loop\n";
    if (serve) out += std::to_string(serve) + " /opt/zv/zelvane --serve --port 8000\n";
    return out;
  }
  static std::string ss_of(const std::string& rows) {
    return "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n" + rows;
  }
  void unit(const std::string& text) {
    fs::create_directories(core::_SUPERVISOR_UNIT_PATH.parent_path());
    std::ofstream(core::_SUPERVISOR_UNIT_PATH) << text;
  }
  // Linux tools of a healthy machine; `serve` is the worker's pid.
  std::map<std::string, Tool> healthy_linux(pid_t serve) {
    return {{"systemctl",
             [](const std::vector<std::string>& argv) {
               if (argv.at(2) == "is-active") return exited(0, "active\n");
               if (argv.at(2) == "show-environment") return exited(0, "HOME=/h\nDISPLAY=:0\n");
               return exited(0);
             }},
            {"loginctl", answer(exited(0, "Linger=yes\n"))},
            {"ps", answer(exited(0, ps_of(daemon_.pid, serve)))},
            {"ss", answer(exited(0, ss_of("LISTEN 0 128 127.0.0.1:8000 0.0.0.0:* users:((\"zelvane\",pid=" +
                                          std::to_string(serve) + ",fd=9))\n")))}};
  }

  // A daemon and its worker as the process table shows them: a shell of this home (the daemon)
  // and its child once that child runs `sleep` (the worker; not the shell's fork before it).
  // Both are ended with the object.
  struct Backend {
    pid_t daemon = 0, worker = 0;
    ~Backend() {
      if (worker > 0) ::kill(worker, SIGKILL);
      if (daemon > 0) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
      }
    }
  };
  void start_backend(Backend& b) {
    std::string home_var = "HOME=" + home().string(), path_var = "PATH=/usr/bin:/bin";
    char arg0[] = "/bin/sh", arg1[] = "-c", arg2[] = "sleep 120 & wait";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    char* envp[] = {home_var.data(), path_var.data(), nullptr};
    ASSERT_EQ(posix_spawn(&b.daemon, "/bin/sh", nullptr, nullptr, argv, envp), 0);
    const std::string daemon = std::to_string(b.daemon);
    ASSERT_TRUE(testkit::wait_until([&] {
      const auto kids = core::read_file("/proc/" + daemon + "/task/" + daemon + "/children");
      if (!kids || core::strip(*kids).empty()) return false;
      const auto child = static_cast<pid_t>(std::stol(*kids));
      const auto cmdline = core::read_file("/proc/" + std::to_string(child) + "/cmdline");
      if (!cmdline || cmdline->rfind(std::string("sleep\0", 6), 0) != 0) return false;
      b.worker = child;
      return true;
    })) << "waited for the daemon's worker to start";
  }

  testkit::TempDir bin_;
  std::unique_ptr<testkit::ScopedEnv> fe_;
  // The daemon the listings name: a process of this user and of the test's home folder (the
  // test process itself started with another HOME).
  Child daemon_{{"HOME=" + home().string()}};
  testkit::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  testkit::ScopedEnv display_{"DISPLAY", ":0"};
  testkit::ScopedEnv user_{"USER", "zvtester"};
  // The copy rule is not looked up on whatever display this machine has, but where a row says.
  std::optional<testkit::TimeRulesOnly> time_rules_{std::in_place};
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  int status_ = -1;  // the last run's exit status
};

TEST_F(Doctor, AHealthyLinuxMachine) {
  paired();
  chrome("exec '" + testkit::find_chromium() + "' \"$@\"");
  unit("[Service]\nEnvironment=DISPLAY=:0\n");
  Child serve({"DISPLAY=:0", "ANTHROPIC_API_KEY=sk-ant-never-shown"});
  std::string out = run("Linux", healthy_linux(serve.pid));
  const std::string sp = std::to_string(serve.pid);
  EXPECT_EQ(section(out, "Platform + pair state"),
            (std::vector<std::string>{"  \u2713  Platform: Linux", "  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set", "  \u2713  Pair state  \u00b7 deviceId=dev-42",
                                      "  \u2713  Firestore client  \u00b7 user-mode (refresh-token credentials)"}));
  EXPECT_EQ(section(out, "Browser dependencies"),
            (std::vector<std::string>{
                "  \u2713  DevTools client package  \u00b7 built into this program",
                "  \u2713  Chrome binary  \u00b7 DevTools client launches Chrome (channel=chrome) headless cleanly"}));
  EXPECT_EQ(section(out, "Program tools"),
            (std::vector<std::string>{"  \u2713  Clipboard tool  \u00b7 xclip",
                                      "  \u2713  ffmpeg  \u00b7 " + core::_ffmpeg_bin().value_or("(none)")}));
  EXPECT_EQ(section(out, "Supervisor"),
            (std::vector<std::string>{"  \u2713  Unit file present  \u00b7 " + core::_SUPERVISOR_UNIT_PATH.string(),
                                      "  \u2713  Unit has DISPLAY embedded  \u00b7 reboot-safe",
                                      "  \u2713  systemctl is-active  \u00b7 active",
                                      "  \u2713  loginctl Linger  \u00b7 yes \u2014 survives logout"}));
  EXPECT_EQ(section(out, "Process tree"),
            (std::vector<std::string>{"  \u2713  daemon-loop running  \u00b7 PID " + std::to_string(daemon_.pid),
                                      "  \u2713  --serve running  \u00b7 PID " + sp,
                                      "  \u2713  Port 8000  \u00b7 bound by our --serve (PID " + sp + ")"}));
  EXPECT_EQ(section(out, "Graphical-session env (Linux)"),
            (std::vector<std::string>{"  \u2713  Shell DISPLAY  \u00b7 :0", "  \u2713  user-systemd manager DISPLAY  \u00b7 present",
                                      "  \u2713  --serve DISPLAY env  \u00b7 present"}));
  EXPECT_EQ(tail(out), "  \u2713  Healthy.  All checks passed.\n\n");
  EXPECT_EQ(out.find("sk-ant-never-shown"), std::string::npos);
}

TEST_F(Doctor, RepairsCountOnlyWhenTheyWork) {
  struct Case {
    const char* name;
    std::string platform;
    std::map<std::string, Tool> tools;
    std::string section_title;
    std::vector<std::string> lines;
    std::vector<std::string> repair_argv;
    std::string step;  // the manual step the repair left, "" for none
  };
  auto linux_with = [&](std::function<core::ProcResult(const std::vector<std::string>&)> systemctl) {
    auto tools = healthy_linux(0);
    tools["systemctl"] = systemctl;
    return tools;
  };
  // The unit is inactive until a restart that exits 0, then `after` (the start may fail).
  auto restart_answers = [](core::ProcResult restart, std::string after = "active") {
    return [restart, after, restarted = std::make_shared<bool>(false)](const std::vector<std::string>& argv) {
      if (argv.at(2) == "is-active")
        return *restarted ? exited(after == "active" ? 0 : 3, after + "\n") : exited(3, "inactive\n");
      if (argv.at(2) == "show-environment") return exited(0, "DISPLAY=:0\n");
      if (argv.at(2) == "restart" && restart.exit_code == 0) *restarted = true;
      return restart;
    };
  };
  auto env_answers = [](core::ProcResult import, core::ProcResult restart) {
    return [import, restart](const std::vector<std::string>& argv) {
      if (argv.at(2) == "is-active") return exited(0, "active\n");
      if (argv.at(2) == "show-environment") return exited(0, "HOME=/h\n");
      if (argv.at(2) == "import-environment") return import;
      return restart;
    };
  };
  const std::vector<std::string> restart = {"systemctl", "--user", "restart", "vxresearch-supervisor.service"};
  const std::vector<std::string> import = {"systemctl", "--user", "import-environment", "DISPLAY", "WAYLAND_DISPLAY",
                                           "XAUTHORITY", "XDG_RUNTIME_DIR"};
  const std::string plist = core::_SUPERVISOR_PLIST_PATH.string();
  const std::string unit_present = "  \u2713  Unit file present  \u00b7 " + core::_SUPERVISOR_UNIT_PATH.string();
  const std::string unit_display = "  \u2713  Unit has DISPLAY embedded  \u00b7 reboot-safe";
  const std::string linger = "  \u2713  loginctl Linger  \u00b7 yes \u2014 survives logout";
  auto mac = [&](core::ProcResult bootstrap) {
    return std::map<std::string, Tool>{
        {"launchctl", [bootstrap](const std::vector<std::string>& argv) {
           return argv.at(1) == "bootstrap" ? bootstrap : exited(113, "", "Could not find service");
         }}};
  };
  auto win = [&](core::ProcResult change) {
    return std::map<std::string, Tool>{{"schtasks", [change](const std::vector<std::string>& argv) {
                                          if (argv.at(1) == "/Change") return change;
                                          if (argv.size() > 4) return exited(0, "Status:      Disabled\r\n");
                                          return exited(0);
                                        }}};
  };
  std::vector<Case> cases = {
      {"R1 restarts an inactive unit", "Linux", linux_with(restart_answers(exited(0))), "Supervisor",
       {unit_present, unit_display, "  \u26a0  systemctl is-active  \u00b7 inactive",
        "     \u2192 Restarted vxresearch-supervisor", linger},
       restart, ""},
      {"R1's restart is taken and the start fails: no fix, the mend as the step", "Linux",
       linux_with(restart_answers(exited(0), "failed")), "Supervisor",
       {unit_present, unit_display, "  \u26a0  systemctl is-active  \u00b7 inactive",
        "  \u2717  Backend did not start after the restart  \u00b7 the unit is failed", linger},
       restart, "zelvane --resurrect"},
      {"R1 fails: no fix, the step says why", "Linux",
       linux_with(restart_answers(exited(5, "", "Failed to restart vxresearch-supervisor.service: Unit not found.\n"))),
       "Supervisor", {unit_present, unit_display, "  \u26a0  systemctl is-active  \u00b7 inactive", linger}, restart,
       "systemctl --user restart vxresearch-supervisor  (was: Failed to restart vxresearch-supervisor.service: Unit "
       "not found.)"},
      {"R4 and R5", "Linux", linux_with(env_answers(exited(0), exited(0))), "Graphical-session env (Linux)",
       {"  \u2713  Shell DISPLAY  \u00b7 :0",
        "  \u26a0  user-systemd manager DISPLAY missing  \u00b7 supervisor children won't see it",
        "     \u2192 Imported DISPLAY/WAYLAND_DISPLAY/XAUTHORITY into user-systemd manager",
        "     \u2192 Restarted vxresearch-supervisor to inherit new env"},
       import, ""},
      {"R4 fails: no R5", "Linux", linux_with(env_answers(exited(3), exited(0))), "Graphical-session env (Linux)",
       {"  \u2713  Shell DISPLAY  \u00b7 :0",
        "  \u26a0  user-systemd manager DISPLAY missing  \u00b7 supervisor children won't see it"},
       import, "systemctl --user import-environment DISPLAY WAYLAND_DISPLAY XAUTHORITY  (was: exit 3)"},
      {"R5 fails", "Linux", linux_with(env_answers(exited(0), exited(1, "", "Unit not found."))),
       "Graphical-session env (Linux)",
       {"  \u2713  Shell DISPLAY  \u00b7 :0",
        "  \u26a0  user-systemd manager DISPLAY missing  \u00b7 supervisor children won't see it",
        "     \u2192 Imported DISPLAY/WAYLAND_DISPLAY/XAUTHORITY into user-systemd manager"},
       restart, "systemctl --user restart vxresearch-supervisor  (was: Unit not found.)"},
      {"R2 re-bootstraps the agent", "Darwin", mac(exited(0)), "Supervisor",
       {"  \u2713  LaunchAgent plist present  \u00b7 " + plist,
        "  \u26a0  launchctl not bootstrapped  \u00b7 plist exists but agent not loaded",
        "     \u2192 Re-bootstrapped LaunchAgent into gui session"},
       {"launchctl", "bootstrap", "gui/" + std::to_string(::getuid()), plist}, ""},
      {"R2 fails", "Darwin", mac(exited(5, "", "Bootstrap failed: 5: Input/output error")), "Supervisor",
       {"  \u2713  LaunchAgent plist present  \u00b7 " + plist,
        "  \u26a0  launchctl not bootstrapped  \u00b7 plist exists but agent not loaded"},
       {"launchctl", "bootstrap", "gui/" + std::to_string(::getuid()), plist},
       "launchctl bootstrap gui/$(id -u) " + plist + "  (was: Bootstrap failed: 5: Input/output error)"},
      {"R3 re-enables the task", "Windows", win(exited(0)), "Supervisor",
       {"  \u2713  Scheduled Task installed  \u00b7 ZelvaneBackend", "  \u26a0  Scheduled Task state  \u00b7 disabled",
        "     \u2192 Re-enabled ZelvaneBackend Scheduled Task"},
       {"schtasks", "/Change", "/TN", "ZelvaneBackend", "/ENABLE"}, ""},
      {"R3 fails", "Windows", win(exited(1)), "Supervisor",
       {"  \u2713  Scheduled Task installed  \u00b7 ZelvaneBackend", "  \u26a0  Scheduled Task state  \u00b7 disabled"},
       {"schtasks", "/Change", "/TN", "ZelvaneBackend", "/ENABLE"}, "schtasks /Change /TN ZelvaneBackend /ENABLE  (was: exit 1)"},
  };
  unit("[Service]\nEnvironment=DISPLAY=:0\n");
  fs::create_directories(core::_SUPERVISOR_PLIST_PATH.parent_path());
  std::ofstream(core::_SUPERVISOR_PLIST_PATH) << "<plist/>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = run(c.platform, c.tools);
    EXPECT_EQ(section(out, c.section_title), c.lines);
    bool ran = false;
    for (const auto& call : calls_of(c.repair_argv.at(0))) ran = ran || call == c.repair_argv;
    EXPECT_TRUE(ran);
    const bool stepped = out.find(". " + c.step + "\n") != std::string::npos;
    if (!c.step.empty()) {
      EXPECT_TRUE(stepped) << out;
    }
    // A repair that failed (refused, or a restart that left the backend down) fails the command.
    EXPECT_EQ(status_, c.step.empty() ? 0 : 1) << out;
  }
}

// A unit that is not installed is not restarted (nor advised to be): installing it is the step.
TEST_F(Doctor, AMissingUnitIsNeverRestarted) {
  paired();
  auto tools = healthy_linux(0);
  tools["systemctl"] = [](const std::vector<std::string>& argv) {
    if (argv.at(2) == "is-active") return exited(3, "inactive\n");
    if (argv.at(2) == "show-environment") return exited(0, "HOME=/h\n");
    return exited(0);
  };
  std::string out = run("Linux", tools);
  EXPECT_EQ(section(out, "Supervisor"),
            (std::vector<std::string>{"  \u26a0  Unit file not installed  \u00b7 supervisor disabled",
                                      "  \u26a0  systemctl is-active  \u00b7 inactive",
                                      "  \u2713  loginctl Linger  \u00b7 yes \u2014 survives logout"}));
  for (const auto& call : calls_of("systemctl")) EXPECT_NE(call.at(2), "restart") << out;
  EXPECT_EQ(out.find("systemctl --user restart"), std::string::npos) << out;
  // The import still reaches the manager; there is no unit to restart after it.
  EXPECT_NE(out.find("     \u2192 Imported DISPLAY/WAYLAND_DISPLAY/XAUTHORITY into user-systemd manager\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Restarted vxresearch-supervisor"), std::string::npos) << out;
  EXPECT_NE(out.find(". zelvane --resurrect\n"), std::string::npos) << out;
  EXPECT_EQ(status_, 0) << out;
}

TEST_F(Doctor, NotPairedGivesThePairStepOnce) {
  std::string out = run("Linux", healthy_linux(0));
  EXPECT_EQ(section(out, "Platform + pair state"),
            (std::vector<std::string>{
                "  \u2713  Platform: Linux", "  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set", 
                "  \u2717  Not paired  \u00b7 research_config.json missing or incomplete \u2014 run --pair",
                "  \u2717  Firestore init failed  \u00b7 OS keystore empty or refresh token revoked"}));
  // Chrome (missing here) is installed first: the pairing signs in through it.
  EXPECT_NE(out.find("    1. " + _chrome_install_hint() + "\n    2. Run `zelvane --pair`\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("3. Run `zelvane --pair`"), std::string::npos) << out;
}

// Removed in the web app without --unpair: the worker serves nothing, and the doctor says why
// and what to do.
TEST_F(Doctor, ADeviceRemovedInTheWebAppNeedsANewPairing) {
  paired(false);
  std::string out = run("Linux", healthy_linux(0));
  EXPECT_EQ(section(out, "Platform + pair state"),
            (std::vector<std::string>{
                "  \u2713  Platform: Linux", "  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set", "  \u2713  Pair state  \u00b7 deviceId=dev-42",
                "  \u2713  Firestore client  \u00b7 user-mode (refresh-token credentials)",
                "  \u2717  Device removed from your account  \u00b7 its document is gone (removed in the web app)"}));
  EXPECT_NE(out.find("    1. " + _chrome_install_hint() + "\n    2. Run `zelvane --pair`\n"), std::string::npos) << out;
}

TEST_F(Doctor, ANetworkBlipIsNoReasonToPairAgain) {
  paired();
  // The token service cannot be reached.
  testkit::ScopedEnv auth("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9");
  std::string out = run("Linux", healthy_linux(0));
  EXPECT_EQ(cloud::_firebase_down_reason, cloud::DownReason::Transient);
  EXPECT_EQ(section(out, "Platform + pair state"),
            (std::vector<std::string>{"  \u2713  Platform: Linux", "  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set", "  \u2713  Pair state  \u00b7 deviceId=dev-42",
                                      "  \u2717  Firestore init failed  \u00b7 network unreachable \u2014 try again shortly"}));
  EXPECT_EQ(out.find("--pair`"), std::string::npos);
}

TEST_F(Doctor, ChromeRows) {
  struct Case {
    const char* name;
    std::string stub;  // "" for no Chrome at all
    std::string row;
  } cases[] = {
      {"no Chrome", "", "  \u2717  Chrome not launchable  \u00b7 install Google Chrome"},
      {"a Chrome that fails", "echo 'profile locked' >&2\nexit 3",
       "  \u26a0  Chromium launch test inconclusive  \u00b7 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_.path() / "google-chrome");
    if (!c.stub.empty()) chrome(c.stub);
    std::string out = run("Linux", healthy_linux(0));
    auto rows = section(out, "Browser dependencies");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].rfind(c.row, 0), 0u) << rows[1];
    if (c.stub.empty()) {
      EXPECT_NE(out.find(". " + _chrome_install_hint() + "\n"), std::string::npos) << out;
    }
  }
}

TEST_F(Doctor, PortTable) {
  struct Case {
    const char* name;
    std::string ss;  // "" for no ss
    std::vector<std::string> rows;
    std::string step = {};  // the manual step it asks for, if any
  };
  // The listed processes are real ones of this user and home folder: the daemon, the first and
  // the second worker.
  Child first({"HOME=" + home().string()}), second({"HOME=" + home().string()});
  const std::string daemon = std::to_string(daemon_.pid), w1 = std::to_string(first.pid),
                    w2 = std::to_string(second.pid);
  const Case cases[] = {
      {"two workers, the second holds the port",
       ss_of("LISTEN 0 128 0.0.0.0:8000 0.0.0.0:* users:((\"zelvane\",pid=" + w2 + ",fd=9))\n"),
       {"  \u2713  Port 8000  \u00b7 bound by our --serve (PID " + w2 + ")"}},
      {"a foreign holder whose pid our first worker's prefixes",
       ss_of("LISTEN 0 128 0.0.0.0:8000 0.0.0.0:* users:((\"python3\",pid=" + w1 + "4,fd=3))\n"),
       {"  \u26a0  Port 8000  \u00b7 held by python3 (PID " + w1 + "4), another program"},
       "Port 8000 is held by python3 (PID " + w1 + "4), another program: stop it and the backend serves"},
      {"a program on 127.0.0.1 of the port",
       ss_of("LISTEN 0 5 127.0.0.1:8000 0.0.0.0:* users:((\"node\",pid=" + w1 + "5,fd=21))\n"),
       {"  \u26a0  Port 8000  \u00b7 held by node (PID " + w1 + "5), another program"},
       "Port 8000 is held by node (PID " + w1 + "5), another program: stop it and the backend serves"},
      {"another address of the port leaves the worker's free",
       ss_of("LISTEN 0 5 127.0.0.2:8000 0.0.0.0:* users:((\"python3\",pid=" + w1 + "4,fd=3))\n"
             "LISTEN 0 5 [::1]:8000 [::]:* users:((\"python3\",pid=" + w1 + "4,fd=4))\n"),
       {"  \u26a0  Port 8000 not bound  \u00b7 API unreachable"}},
      {"port 18000 is not 8000", ss_of("LISTEN 0 128 0.0.0.0:18000 0.0.0.0:* users:((\"x\",pid=" + w1 + ",fd=3))\n"),
       {"  \u26a0  Port 8000 not bound  \u00b7 API unreachable"}},
      {"no ss", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = healthy_linux(0);
    tools["ps"] = answer(exited(0, daemon + " /opt/zv/zelvane --daemon-loop\n" + w1 + " /opt/zv/zelvane --serve --port 8000\n" +
                                   w2 + " /opt/zv/zelvane --serve --port 8001 --worker-id 2\n"));
    if (c.ss.empty())
      tools.erase("ss");
    else
      tools["ss"] = answer(exited(0, c.ss));
    std::string out = run("Linux", tools);
    std::vector<std::string> want = {"  \u2713  daemon-loop running  \u00b7 PID " + daemon,
                                     "  \u2713  --serve running  \u00b7 PID " + w1};
    want.insert(want.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(section(out, "Process tree"), want);
    if (!c.step.empty()) {
      EXPECT_NE(tail(out).find(". " + c.step + "\n"), std::string::npos) << tail(out);
    }
    EXPECT_EQ(out.find("kill the stale binding"), std::string::npos) << out;
  }
  EXPECT_EQ(_port_8000_holders(ss_of("LISTEN 0 1 [::]:8000 [::]:* users:((\"a\",pid=5,fd=1),(\"b\",pid=6,fd=2))\n")),
            (std::vector<supervisor::PortHolder>{{5, "a"}, {6, "b"}}));
  EXPECT_EQ(_port_8000_holders(ss_of("LISTEN 0 1 127.0.0.2:8000 0.0.0.0:* users:((\"a\",pid=5,fd=1))\n")), std::nullopt);
}

// A worker of another home folder (a second installation, a test's copy of the program) is not
// this installation's backend, whichever program file it runs; one of this home is.
TEST_F(Doctor, OnlyThisHomesProcessesCount) {
  testkit::TempDir elsewhere;
  Child theirs({"HOME=" + elsewhere.path().string()});
  Child ours({"HOME=" + home().string()});
  auto tools = healthy_linux(0);
  const std::string program = (bin_.path() / "zelvane").string();
  tools["ps"] = answer(exited(0, std::to_string(theirs.pid) + " " + program + " --daemon-loop\n" +
                                     std::to_string(theirs.pid) + " " + program + " --serve --port 8000\n"));
  tools["ss"] = answer(exited(0, ss_of("LISTEN 0 128 127.0.0.1:8000 0.0.0.0:* users:((\"zelvane\",pid=" +
                                       std::to_string(theirs.pid) + ",fd=9))\n")));
  std::string out = run("Linux", tools);
  EXPECT_EQ(section(out, "Process tree"),
            (std::vector<std::string>{
                "  \u26a0  daemon-loop not running  \u00b7 supervisor inactive \u2014 see Supervisor section above",
                "  \u2717  --serve not running  \u00b7 no API server \u2192 FE will show offline",
                "  \u26a0  Port 8000  \u00b7 held by zelvane (PID " + std::to_string(theirs.pid) + "), another program"}));
  tools["ps"] = answer(exited(0, std::to_string(theirs.pid) + " " + program + " --serve --port 8000\n" +
                                     std::to_string(ours.pid) + " /elsewhere/zelvane --serve --port 8000\n"));
  out = run("Linux", tools);
  EXPECT_EQ(section(out, "Process tree").at(1), "  \u2713  --serve running  \u00b7 PID " + std::to_string(ours.pid));
}

// The settings as the supervised backend will see them: its service definition passes the
// default env file alone, so a setting this shell has from elsewhere is named, with the
// command that hands it on.
TEST_F(Doctor, TheSettingsAsTheBackendSeesThem) {
  const std::string file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  const std::string hand_on = "Run `zelvane --resurrect` (or `zelvane --restart`) from this shell: it writes ";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    std::vector<std::string> rows;
    std::string action;  // empty: none
  } cases[] = {
      {"all three there", settings_file(),
       {"  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set"}, ""},
      {"two only in the shell", "# keys\nFE_BASE_URL=https://app.example.test\n",
       {"  \u26a0  Account settings the backend does not see  \u00b7 PROJECT_ID and WEB_API_KEY are set only in "
        "the shell or another env file, not in " + file},
       hand_on + "PROJECT_ID and WEB_API_KEY to " + file + " for the backend"},
      // Every reader keeps the first line of a name: the later one is told, and its value is
      // not taken for the backend's.
      {"a setting given twice, the first line counting",
       settings_file() + "FE_BASE_URL=https://other.example.test\n",
       {"  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set",
        "  \u26a0  Setting given twice in " + file +
            "  \u00b7 FE_BASE_URL is on lines 3 and 4: line 3 counts, and line 4 is read by nothing"},
       ""},
      {"one held otherwise", "FE_BASE_URL='https://old.example.test'\n" + settings_file(),
       {"  \u26a0  Account settings the backend sees otherwise  \u00b7 " + file +
        " gives FE_BASE_URL another value than this shell"},
       hand_on + "FE_BASE_URL to " + file + " for the backend"},
      {"no file at all", std::nullopt,
       {"  \u26a0  Account settings the backend does not see  \u00b7 PROJECT_ID, WEB_API_KEY and FE_BASE_URL are "
        "set only in the shell or another env file, not in " + file},
       hand_on + "PROJECT_ID, WEB_API_KEY and FE_BASE_URL to " + file + " for the backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    if (c.file) std::ofstream(file) << *c.file;
    std::string out = run("Linux", healthy_linux(0));
    auto rows = section(out, "Platform + pair state");
    ASSERT_GE(rows.size(), 1 + c.rows.size()) << out;
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.begin() + 1 + c.rows.size()), c.rows) << out;
    if (c.action.empty()) {
      EXPECT_EQ(out.find("from this shell: it writes"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(". " + c.action + "\n"), std::string::npos) << out;
    }
  }
}

// The settings and tools the program needs, each named when it is missing.
TEST_F(Doctor, MissingSettingsAndToolsAreNamed) {
  // No clipboard tool on a PATH of the test's folder alone; a Wayland session's tools in it.
  testkit::ScopedEnv only_bin("PATH", bin_.path().string());
  testkit::ScopedEnv no_fe("FE_BASE_URL", "");
  testkit::ScopedEnv no_key("WEB_API_KEY", " ");
  outside::auth::v2_flow::init_auth();
  std::string out = run("Linux", healthy_linux(0));
  EXPECT_EQ(section(out, "Platform + pair state").at(1),
            "  \u2717  Account settings missing  \u00b7 WEB_API_KEY and FE_BASE_URL are not set");
  EXPECT_NE(out.find(". Put WEB_API_KEY and FE_BASE_URL in " + core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string() +
                     " (one NAME=value a line, as scripts/vx-supervisor.env.example shows)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(section(out, "Program tools").at(0),
            "  \u2717  Clipboard tool missing  \u00b7 no xclip \u2014 share links read from the clipboard come "
            "back empty");
  EXPECT_NE(out.find(". sudo apt-get install xclip\n"), std::string::npos) << out;
  for (const char* tool : {"wl-copy", "wl-paste"}) {
    std::ofstream(bin_.path() / tool) << "#!/bin/sh\n";
    fs::permissions(bin_.path() / tool, fs::perms::owner_all);
  }
  testkit::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  out = run("Linux", healthy_linux(0));
  EXPECT_EQ(section(out, "Program tools").at(0), "  \u2713  Clipboard tool  \u00b7 wl-clipboard");
}

// The manual steps as listed, without their numbers.
std::vector<std::string> steps_of(const std::string& out) {
  std::vector<std::string> steps;
  const size_t at = out.find("Manual steps still required:\n");
  if (at == std::string::npos) return steps;
  for (const auto& l : core::splitlines(out.substr(out.find('\n', at) + 1))) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(" {4}\\d+\\. (.*)"))) steps.push_back(m[1]);
  }
  return steps;
}

// The settings missing where the store's client is made of them: named as missing, never as
// the network; and the steps of a machine not paired yet, in an order that works: the
// settings, then installing Chrome (pairing signs in through it and undoes itself without it),
// then pairing (every other command of ours refuses such a machine), each command once; where a backend runs, putting the settings in the file ends with the command that
// starts it again to read them.
TEST_F(Doctor, MissingSettingsAndAnUnpairedMachinesSteps) {
  const std::string file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  {
    // Not paired, the settings nowhere: they come first, since the pairing refuses without them.
    std::ofstream(file) << "# keys\n";
    testkit::ScopedEnv no_project("PROJECT_ID", ""), no_key("WEB_API_KEY", ""), no_fe("FE_BASE_URL", "");
    outside::auth::v2_flow::init_auth();
    const std::string out = run("Linux", healthy_linux(0));
    const std::vector<std::string> steps = steps_of(out);
    ASSERT_GE(steps.size(), 3u) << out;
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3), (std::vector<std::string>{"Put PROJECT_ID, WEB_API_KEY and FE_BASE_URL in " + file +
                                                           " (one NAME=value a line, as "
                                                           "scripts/vx-supervisor.env.example shows)",
                                                       _chrome_install_hint(), "Run `zelvane --pair`"}))
        << out;
  }
  outside::auth::v2_flow::init_auth();
  // Not paired, the settings only in the shell, no unit: the pairing, then the one command that
  // hands the settings on and installs the unit.
  fs::remove(file);
  std::string out = run("Linux", healthy_linux(0));
  const std::vector<std::string> steps = steps_of(out);
  ASSERT_GE(steps.size(), 3u) << out;
  EXPECT_EQ(steps[0], _chrome_install_hint()) << out;
  EXPECT_EQ(steps[1], "Run `zelvane --pair`") << out;
  EXPECT_EQ(steps[2], "Run `zelvane --resurrect` (or `zelvane --restart`) from this shell: it writes PROJECT_ID, "
                      "WEB_API_KEY and FE_BASE_URL to " + file + " for the backend")
      << out;
  for (size_t i = 3; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].find("--resurrect"), std::string::npos) << steps[i];
    EXPECT_EQ(steps[i].find("--pair"), std::string::npos) << steps[i];
  }

  // Paired, without the key the client is made of.
  std::ofstream(file) << settings_file();
  paired();
  testkit::ScopedEnv no_key("WEB_API_KEY", "");
  outside::auth::v2_flow::init_auth();
  out = run("Linux", healthy_linux(0));
  const auto rows = section(out, "Platform + pair state");
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
            (std::vector<std::string>{
                "  \u2717  Account settings missing  \u00b7 WEB_API_KEY is not set",
                "  \u2713  Pair state  \u00b7 deviceId=dev-42",
                "  \u2717  Firestore not reached  \u00b7 WEB_API_KEY is not set, and no client is made without it"}))
      << out;
  EXPECT_EQ(out.find("network"), std::string::npos) << out;
  EXPECT_EQ(out.find("try again shortly"), std::string::npos) << out;
  // The running backend reads the file only at its start.
  EXPECT_EQ(steps_of(out).at(0), "Put WEB_API_KEY in " + file +
                                     " (one NAME=value a line, as scripts/vx-supervisor.env.example shows), then "
                                     "run `zelvane --resurrect`");
  outside::auth::v2_flow::init_auth();
}

TEST_F(Doctor, DisplaySectionReadsTheWorkersEnvironment) {
  Child serve({"HOME=" + home().string(), "WAYLAND_DISPLAY=wayland-0"});
  auto tools = healthy_linux(serve.pid);
  testkit::ScopedEnv no_display("DISPLAY", "");
  std::string out = run("Linux", tools);
  // WAYLAND_DISPLAY= holds DISPLAY=; an empty shell DISPLAY repairs nothing.
  EXPECT_EQ(section(out, "Graphical-session env (Linux)"),
            (std::vector<std::string>{"  \u26a0  Shell DISPLAY empty  \u00b7 you're in a non-graphical session (SSH? cron?)",
                                      "  \u2713  user-systemd manager DISPLAY  \u00b7 present",
                                      "  \u2713  --serve DISPLAY env  \u00b7 present"}));
  Child bare({"HOME=" + home().string()});
  out = run("Linux", healthy_linux(bare.pid));
  // The manager has DISPLAY, so no import ran: the advice names none.
  EXPECT_EQ(section(out, "Graphical-session env (Linux)").back(),
            "  \u26a0  --serve DISPLAY missing  \u00b7 running browser will fail \u2014 run zelvane --restart from a "
            "graphical-session terminal");
}

// A worker that may lack what the file gives needs the backend started again; the DISPLAY
// repair's restart of the unit is that start: one restart, its line says so, and no step or
// line describes the worker it replaced.
TEST_F(Doctor, TheDisplayRepairsRestartReadsTheFileToo) {
  paired();
  unit("[Service]\nEnvironment=DISPLAY=:0\n");
  // A daemon and its worker (the daemon's child), this home's, without the settings.
  Backend backend;
  ASSERT_NO_FATAL_FAILURE(start_backend(backend));
  const pid_t daemon = backend.daemon, worker = backend.worker;
  // The file changes after the worker started, as the doctor reads the two times: the file's
  // change time comes from a coarse clock and the start in clock ticks, so a write within a tick
  // of the start can read as older; it is written again until it reads as newer.
  const auto started = _process_started_at(worker);
  ASSERT_TRUE(started);
  ASSERT_TRUE(testkit::wait_until([&] {
    std::ofstream(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH) << settings_file();
    const auto changed = _file_changed_at(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH);
    return changed && *changed > *started + std::chrono::milliseconds(1);
  })) << "waited for the env file to read as changed after the worker's start";
  auto tools = healthy_linux(worker);
  tools["ps"] = answer(exited(0, std::to_string(daemon) + " /opt/zv/zelvane --daemon-loop\n" + std::to_string(worker) +
                                     " /opt/zv/zelvane --serve --port 8000\n"));
  tools["systemctl"] = [](const std::vector<std::string>& argv) {
    if (argv.at(2) == "is-active") return exited(0, "active\n");
    if (argv.at(2) == "show-environment") return exited(0, "HOME=/h\n");
    return exited(0);
  };
  const std::string file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  const std::string out = run("Linux", tools);
  EXPECT_NE(out.find("  \u26a0  Account settings the backend may not have  \u00b7 " + file +
                     " changed after the running backend (PID " + std::to_string(worker) +
                     ") started, which runs without PROJECT_ID, WEB_API_KEY and FE_BASE_URL\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(section(out, "Graphical-session env (Linux)"),
            (std::vector<std::string>{
                "  \u2713  Shell DISPLAY  \u00b7 :0",
                "  \u26a0  user-systemd manager DISPLAY missing  \u00b7 supervisor children won't see it",
                "     \u2192 Imported DISPLAY/WAYLAND_DISPLAY/XAUTHORITY into user-systemd manager",
                "     \u2192 Restarted vxresearch-supervisor to inherit new env, and its backend read " + file}))
      << out;
  EXPECT_EQ(out.find("starts the backend again"), std::string::npos) << out;
  EXPECT_EQ(status_, 0) << out;
}

// The worker's health, asked once by the settings check, tells whether it is running: one that
// gave no answer of its own is told, one that answers is running, whether or not it names its
// settings (an older worker does not).
TEST_F(Doctor, AWorkerThatDoesNotAnswerItsHealthIsTold) {
  paired();
  unit("[Service]\nEnvironment=DISPLAY=:0\n");
  // A daemon and its worker (the daemon's child), this home's.
  Backend backend;
  ASSERT_NO_FATAL_FAILURE(start_backend(backend));
  const pid_t daemon = backend.daemon, worker = backend.worker;
  const std::string wp = std::to_string(worker);
  const std::string running = "  \u2713  --serve running  \u00b7 PID " + wp;
  struct Case {
    const char* what;
    std::optional<Record> body;  // none: nothing answers (a port bound, never listened on)
    std::string row;
  } cases[] = {
      {"nothing answers on its port", std::nullopt,
       "  \u26a0  --serve not answering  \u00b7 PID " + wp + " gave no answer to its health request"},
      {"another process answers on its port",
       Record{{"status", "ok"}, {"pid", 1}, {"home", core::_home_tag()}, {"accountSettings", Record::array()}},
       "  \u26a0  --serve not answering  \u00b7 PID " + wp + " gave no answer to its health request"},
      {"an older worker answers without its settings",
       Record{{"status", "ok"}, {"pid", worker}, {"home", core::_home_tag()}}, running},
      {"the worker answers with its settings",
       Record{{"status", "ok"},
              {"pid", worker},
              {"home", core::_home_tag()},
              {"accountSettings", Record(std::vector<std::string>{"PROJECT_ID", "WEB_API_KEY", "FE_BASE_URL"})}},
       running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Server server;
    std::thread serving;
    int port = 0;
    int held = -1;
    if (c.body) {
      const std::string text = c.body->dump();
      server.Get("/api/health", [text](const httplib::Request&, httplib::Response& res) {
        res.set_content(text, "application/json");
      });
      port = server.bind_to_any_port("127.0.0.1");
      ASSERT_GT(port, 0);
      serving = std::thread([&] { server.listen_after_bind(); });
      ASSERT_TRUE(testkit::wait_until([&] { return server.is_running(); }));
    } else {
      held = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t n = sizeof a;
      ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &n);
      port = ntohs(a.sin_port);
    }
    auto tools = healthy_linux(worker);
    tools["ps"] = answer(exited(0, std::to_string(daemon) + " /opt/zv/zelvane --daemon-loop\n" + wp +
                                       " /opt/zv/zelvane --serve --port " + std::to_string(port) + "\n"));
    const std::string out = run("Linux", tools);
    if (serving.joinable()) {
      server.stop();
      serving.join();
    }
    if (held >= 0) ::close(held);
    EXPECT_EQ(section(out, "Process tree"),
              (std::vector<std::string>{"  \u2713  daemon-loop running  \u00b7 PID " + std::to_string(daemon), c.row,
                                        "  \u2713  Port 8000  \u00b7 bound by our --serve (PID " + wp + ")"}))
        << out;
  }
}

// The copy rule the device uses, as the clipboard's owner look decides it, and why where it is
// the time rules.
TEST_F(Doctor, TheDesktopsCopyRule) {
  time_rules_.reset();
  struct Case {
    const char* what;
    std::optional<std::string> wayland, display;
    std::vector<std::string> rows;
  };
  std::vector<Case> cases = {
      {"a Wayland session", "wayland-0", ":0", {"  \u2713  Copy rule  \u00b7 the time rules: a Wayland session"}},
      {"no display", std::nullopt, std::nullopt, {"  \u2713  Copy rule  \u00b7 the time rules: no X display"}},
      {"a display that does not answer", std::nullopt, "/nonexistent/zv-doctor-x:0",
       {"  \u2713  Copy rule  \u00b7 the time rules: the X display /nonexistent/zv-doctor-x:0 does not answer"}},
  };
  // The owner rule where the X server names the owner and tells its changes (Xvfb has the X
  // Resource and XFIXES extensions).
  cases.push_back({"the Xvfb display", std::nullopt, testkit::own_display(),
                   {"  \u2713  Copy rule  \u00b7 the owner rule (the X server names the clipboard's owner)",
                    "     a manager's take-over is followed"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland), display("DISPLAY", c.display);
    const std::string out = run("Linux", healthy_linux(0));
    EXPECT_EQ(section(out, "Desktop clipboard (Linux)"), c.rows) << out;
  }
}

TEST_F(Doctor, UnsupportedPlatformStopsAfterTheFirstLine) {
  std::string out = run("Unsupported", {});
  EXPECT_EQ(out, "\n  Platform + pair state\n  " + core::_rule("\u2500", core::_DIM, 58) +
                     "\n  \u2717  Platform unsupported (linux)  \u00b7 Only Windows / macOS / Linux desktop.\n\n"
                     "  Cannot continue diagnostics on this platform.\n");
}

TEST(DoctorLines, CountersAndShapes) {
  DoctorReport r;
  std::string out = core::test::captured([&] {
    r._ok("Firestore client", "user-mode (refresh-token credentials)");
    r._ok("Bare");
    r._warn("Spaced", " ");
    r._fix("Re-enabled ZelvaneBackend Scheduled Task");
    r._fix("Again");
    r._fail("Not paired", "research_config.json missing or incomplete \u2014 run --pair");
  });
  EXPECT_EQ(out,
            "  \u2713  Firestore client  \u00b7 user-mode (refresh-token credentials)\n"
            "  \u2713  Bare\n"
            "  \u26a0  Spaced  \u00b7  \n"
            "     \u2192 Re-enabled ZelvaneBackend Scheduled Task\n"
            "     \u2192 Again\n"
            "  \u2717  Not paired  \u00b7 research_config.json missing or incomplete \u2014 run --pair\n");
  EXPECT_EQ(r.issues_found, 2);
  EXPECT_EQ(r.fixes_applied, 2);
  EXPECT_TRUE(r.manual_actions.empty());
}

}  // namespace
}  // namespace zv::cli
