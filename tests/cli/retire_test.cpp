// The retire command in process on every platform's road: scripted service-manager and process
// tools, a temporary HOME and program folder, and the stop loop's pauses on a clock that moves
// only when it is asked to wait.
#include "cli/retire.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "../core/capture.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/device_config.hpp"
#include "core/hostfacts.hpp"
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

// Pids no process can have: a signal to one finds nothing, so it counts as stopped.
constexpr long long kNoPid = 2'000'000'000;

std::string ps_line(long long pid, const std::string& args) {
  return std::to_string(pid) + " /opt/zv/zelvane " + args + "\n";
}
std::string wmic_entry(long long pid, const std::string& args) {
  return "CommandLine=C:\\zv\\python.exe C:\\zv\\zelvane " + args + "\r\nProcessId=" + std::to_string(pid) + "\r\n\r\n";
}

// What a terminal shows of `out` (a spinner's frames and its wipe leave only what follows the
// last carriage return of a line), without the log lines, which are kept in `logs`.
std::vector<std::string> logs;
std::string screen(const std::string& out) {
  std::string shown;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    if (std::regex_search(line, std::regex("^\\[\\d\\d:\\d\\d:\\d\\d\\] ")))
      logs.push_back(line.substr(11));
    else
      shown += line + (end < out.size() ? "\n" : "");
    start = end + 1;
  }
  return shown;
}

class RetireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(program_.path());
    core::_init_paths();
    core::_device_id.reset();
    core::_device_paired_uid.reset();
    supervisor::detail::set_effective_uid_for_tests(1000);
  }
  void TearDown() override {
    supervisor::detail::set_effective_uid_for_tests(std::nullopt);
    core::_set_supervisor_platform_for_tests("");
    core::_set_program_dir_for_tests({});
    core::_device_id.reset();
    core::_device_paired_uid.reset();
  }
  ~RetireTest() override { core::_init_paths(); }
  bool off_ = false;  // the last run's result: On Startup ended off

  void paired(const std::string& uid, const std::string& device) {
    fs::create_directories(core::RESEARCH_CONFIG_PATH.parent_path());
    std::ofstream(core::RESEARCH_CONFIG_PATH) << "{\"pairedUid\": \"" << uid << "\", \"deviceId\": \"" << device << "\"}";
  }

  // What the command printed after the banner and the context strip (`strip` rows as the
  // command builds them, the power row added when this machine reports one).
  std::string run(const std::string& platform, std::map<std::string, Tool> tools, core::ContextRows strip) {
    core::_set_supervisor_platform_for_tests(platform);
    supervisor::ScopedCommandRunner guard([&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::lock_guard lk(mu_);
      calls_.push_back(argv);
      auto it = tools.find(argv.at(0));
      return it != tools.end() ? it->second(argv) : missing();
    });
    supervisor::ScopedBlockingClock clock({[this] { return now_; }, [this](double s) {
                                             now_ += s;
                                             return true;
                                           }});
    if (std::string power = core::_battery_state(); !power.empty()) strip.push_back({"Power", power});
    std::string banner = core::test::captured(
        [&] { core::_branded_header("requiescat", core::_BOLD + core::_RED, "let the loop rest"); });
    std::string rows = core::test::captured([&] { core::_render_context_strip(strip); });
    std::string out = core::test::captured([this] { off_ = run_retire(); });
    out = screen(out);
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    // The spinner's line wipe stands between the banner and the strip.
    const size_t at = out.find(rows);
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? out : out.substr(at + rows.size());
  }
  static core::ContextRows strip(bool supervised, std::string device = "(not paired)",
                                 std::string paired_to = "(not paired)") {
    return {{"Device", device}, {"Paired to", paired_to}, {"On Startup", core::_zavuz_rune(supervised, "nothing-to-undo")}};
  }
  // A tool that answers from `answers` in turn, the last one from then on.
  static Tool in_turn(std::vector<core::ProcResult> answers) {
    auto n = std::make_shared<size_t>(0);
    return [answers, n](const std::vector<std::string>&) { return answers[std::min((*n)++, answers.size() - 1)]; };
  }
  static Tool answer(core::ProcResult r) {
    return [r](const std::vector<std::string>&) { return r; };
  }
  std::vector<std::vector<std::string>> calls_of(const std::string& program) {
    std::lock_guard lk(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_)
      if (c.at(0) == program) out.push_back(c);
    return out;
  }
  void install_unit() {
    fs::create_directories(core::_SUPERVISOR_UNIT_PATH.parent_path());
    std::ofstream(core::_SUPERVISOR_UNIT_PATH) << "[Unit]\n";
  }

  testkit::TempDir home_, program_;
  testkit::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  double now_ = 1e9;
};

// The "Next" block as the command prints it.
std::string next_block(const std::string& description) {
  return core::test::captured([&] {
    core::_render_next_actions({{std::string(core::_CHECKOUT_INVOCATION) + " --resurrect", description}});
  });
}
std::string step(int n, const std::string& title) {
  return core::test::captured([&] { core::_setup_step(n, 3, title); });
}

TEST_F(RetireTest, NothingToRetireTwiceInARow) {
  // Not supervised; only a manual run alive.
  auto tools = std::map<std::string, Tool>{
      {"systemctl", answer(exited(1, "disabled\n"))},
      {"ps", answer(exited(0, ps_line(kNoPid, "\"a topic\"")))}};
  const std::string want = "\n  Nothing to retire \u2014 On Startup is already off and no backend is running.\n" +
                           next_block("enable On Startup");
  EXPECT_EQ(run("Linux", tools, strip(false)), want);
  EXPECT_EQ(run("Linux", tools, strip(false)), want);
  EXPECT_TRUE(calls_of("systemctl").size() >= 2);
  for (const auto& c : calls_of("systemctl")) EXPECT_NE(c.at(2), "disable");
}

TEST_F(RetireTest, LinuxAndMacosReportTheDisarm) {
  const std::string unsynced = "  \u26a0  Could not sync to the Zelvane app (On Startup is off all the same)\n";
  const std::string silence = "\n    Silence.  No research process remains.\n";
  struct Case {
    const char* name;
    std::string platform;
    int workers;  // daemon-loop and --serve processes running
    core::ProcResult disable;
    bool root;
    std::string step1, step2;
  } cases[] = {
      {"Linux, unit removed, nothing running", "Linux", 0, exited(0), false,
       "  \u2713  systemd user unit removed (vxresearch-supervisor.service)\n",
       "       No daemon-loop / --serve processes were running.\n"},
      {"Linux, one process", "Linux", 1, exited(0), false,
       "  \u2713  systemd user unit removed (vxresearch-supervisor.service)\n", "  \u2713  Stopped 1 process\n"},
      {"Linux, two processes, no unit", "Linux", 2, exited(5, "", "Unit vxresearch-supervisor.service not loaded."),
       false, "       Nothing bound \u2014 systemd unit was not installed.\n", "  \u2713  Stopped 2 processes\n"},
      {"Linux, another failure", "Linux", 1, exited(1, "", "Failed to connect to bus"), false,
       "  \u26a0  systemctl disable returned: Failed to connect to bus\n", "  \u2713  Stopped 1 process\n"},
      {"Linux as root", "Linux", 1, exited(0), true,
       "  \u26a0  systemctl disable returned: refuse: do not run under sudo\n",
       "       No daemon-loop / --serve processes were running.\n"},
      {"macOS, agent removed, two processes", "Darwin", 2, exited(0), false,
       "  \u2713  LaunchAgent removed (com.vxresearch.supervisor)\n", "  \u2713  Stopped 2 processes\n"},
      {"macOS, nothing bound", "Darwin", 0, exited(3, "", "Boot-out failed: 3: No such process"), false,
       "       Nothing bound \u2014 LaunchAgent was not installed.\n",
       "       No daemon-loop / --serve processes were running.\n"},
      {"macOS as root", "Darwin", 0, exited(0), true,
       "  \u26a0  bootout returned: refuse: do not run under sudo\n",
       "       No daemon-loop / --serve processes were running.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    supervisor::detail::set_effective_uid_for_tests(c.root ? 0 : 1000);
    std::string listing;
    if (c.workers >= 1) listing += ps_line(kNoPid, "--daemon-loop");
    if (c.workers >= 2) listing += ps_line(kNoPid + 1, "--serve --port 8000");
    // The command's own listing and the disarm's first see them; after the stop, nothing.
    Tool ps = in_turn({exited(0, listing), exited(0, listing), exited(0, "")});
    auto systemctl = [&](const std::vector<std::string>& argv) {
      if (argv.at(2) == "is-enabled") return exited(0, "enabled\n");
      if (argv.at(2) == "disable") return c.disable;
      return exited(0);
    };
    auto launchctl = [&](const std::vector<std::string>& argv) {
      if (argv.at(1) == "bootout") return c.disable;
      return exited(0);
    };
    std::string out = run(c.platform, {{"systemctl", systemctl}, {"launchctl", launchctl}, {"ps", ps}}, strip(true));
    EXPECT_EQ(out, step(1, "Unbinding schedule") + c.step1 + step(2, "Stopping backend") + c.step2 +
                       step(3, "Firestore sync") + unsynced + silence + next_block("re-enable On Startup"));
    // No unit or agent file is left here, so On Startup is off whatever the service manager said.
    EXPECT_TRUE(off_);
  }
}

// A unit that the service manager would not remove and whose file could not be removed stays:
// the command says so and fails.
TEST_F(RetireTest, AUnitThatStaysFailsTheCommand) {
  const std::string unsynced = "  \u26a0  Could not sync to the Zelvane app (On Startup is off all the same)\n";
  // Its path cannot be unlinked (a folder with something in it stands there).
  fs::create_directories(core::_SUPERVISOR_UNIT_PATH);
  std::ofstream(core::_SUPERVISOR_UNIT_PATH / "held") << "[Service]\n";
  supervisor::detail::set_effective_uid_for_tests(1000);
  const std::string listing = ps_line(kNoPid, "--daemon-loop");
  Tool ps = in_turn({exited(0, listing), exited(0, listing), exited(0, "")});
  auto systemctl = [&](const std::vector<std::string>& argv) {
    if (argv.at(2) == "is-enabled") return exited(0, "enabled\n");
    if (argv.at(2) == "disable") return exited(1, "", "Failed to connect to bus");
    return exited(0);
  };
  std::string out = run("Linux", {{"systemctl", systemctl}, {"ps", ps}}, strip(true));
  EXPECT_EQ(out, step(1, "Unbinding schedule") + "  \u26a0  systemctl disable returned: Failed to connect to bus\n" +
                     step(2, "Stopping backend") + "  \u2713  Stopped 1 process\n" + step(3, "Firestore sync") +
                     unsynced + "\n    Silence.  No research process remains.\n\n" +
                     "  \u26a0  On Startup is still on: the systemd unit could not be removed \u2014 re-run --retire.\n" +
                     next_block("re-enable On Startup"));
  EXPECT_FALSE(off_);
}

TEST_F(RetireTest, WindowsRemovesTheTaskAndStopsInPasses) {
  const std::string unsynced = "  \u26a0  Could not sync to the Zelvane app (On Startup is off all the same)\n";
  const std::string silence = "\n    Silence.  No research process remains.\n";
  auto query = [](const std::vector<std::string>& argv) {
    return argv.at(1) == "/Query" ? exited(0) : exited(0, "SUCCESS: The scheduled task was deleted.");
  };
  // Pass 1: a daemon and a worker; pass 2: the worker again (the daemon respawned it before it
  // went); pass 3: nothing.
  Tool wmic = in_turn({exited(0, wmic_entry(11, "--daemon-loop") + wmic_entry(12, "--serve")),
                       exited(0, wmic_entry(11, "--daemon-loop") + wmic_entry(12, "--serve")),
                       exited(0, wmic_entry(12, "--serve")), exited(0, "")});
  std::string out = run("Windows", {{"schtasks", query}, {"wmic", wmic}, {"taskkill", answer(exited(0))}}, strip(true));
  EXPECT_EQ(out, step(1, "Unbinding schedule") + "  \u2713  Scheduled Task removed (ZelvaneBackend)\n" +
                     step(2, "Stopping backend") + "  \u2713  Stopped 1 daemon-loop process\n" +
                     "  \u2713  Stopped 2 --serve processes\n" + step(3, "Firestore sync") + unsynced + silence +
                     next_block("re-enable On Startup"));
  // Each pass stops the daemons first.
  auto kills = calls_of("taskkill");
  ASSERT_EQ(kills.size(), 3u);
  EXPECT_EQ(kills[0].back(), "11");
  EXPECT_EQ(kills[1].back(), "12");
  EXPECT_EQ(kills[2].back(), "12");
}

TEST_F(RetireTest, WindowsTaskToolOutcomes) {
  struct Case {
    const char* name;
    Tool schtasks;
    std::string want;  // after the first step header
    bool goes_on;
  } cases[] = {
      {"the tool is missing: the last line",
       [](const std::vector<std::string>& argv) { return argv.at(1) == "/Query" ? exited(0) : missing(); },
       "  \u26a0  Failed to run schtasks: No such file or directory\n", false},
      {"not installed",
       [](const std::vector<std::string>& argv) {
         return argv.at(1) == "/Query" ? exited(0) : exited(1, "", "ERROR: The system cannot find the file specified.");
       },
       "       Nothing bound \u2014 task was not installed.\n", true},
      {"another failure with its error lines",
       [](const std::vector<std::string>& argv) {
         return argv.at(1) == "/Query" ? exited(0) : exited(1, "", "  ERROR: Access is denied.\nTry again\n");
       },
       "  \u26a0  schtasks returned non-zero status.\n       stderr:\n       ERROR: Access is denied.\n       Try again\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool wmic = in_turn({exited(0, wmic_entry(12, "--serve")), exited(0, wmic_entry(12, "--serve")), exited(0, "")});
    std::string out = run("Windows", {{"schtasks", c.schtasks}, {"wmic", wmic}, {"taskkill", answer(exited(0))}},
                          strip(true));
    std::string want = step(1, "Unbinding schedule") + c.want;
    if (c.goes_on)
      want += step(2, "Stopping backend") + "       No daemon-loop processes were running.\n" +
              "  \u2713  Stopped 1 --serve process\n" + step(3, "Firestore sync") +
              "  \u26a0  Could not sync to the Zelvane app (On Startup is off all the same)\n" +
              "\n    Silence.  No research process remains.\n" + next_block("re-enable On Startup");
    EXPECT_EQ(out, want);
  }
}

TEST_F(RetireTest, WindowsStragglersAndManualRuns) {
  paired("uid-0123456789abc", "dev-42");
  std::string others;
  const char* runs[] = {"\"tides\" --api-key sk-ant-secret-1", "\"moons\" --api-key=sk-ant-secret-2",
                        "-k sk-ant-secret-3 \"a topic whose words go on and on past the cut of sixty characters\"",
                        "\"four\"", "\"five\""};
  for (int i = 0; i < 5; ++i) others += wmic_entry(100 + i, runs[i]);
  // A worker that never goes, beside five manual runs.
  Tool wmic = answer(exited(0, wmic_entry(12, "--serve") + others));
  auto schtasks = [](const std::vector<std::string>&) { return exited(0); };
  std::string out = run("Windows", {{"schtasks", schtasks}, {"wmic", wmic}, {"taskkill", answer(exited(0))}},
                        strip(true, "dev-42", "uid-0123\u2026"));
  // The passes run until the 8 s window is over (17 passes, 0.5 s apart).
  EXPECT_EQ(calls_of("taskkill").size(), 17u);
  const std::string want =
      step(1, "Unbinding schedule") + "  \u2713  Scheduled Task removed (ZelvaneBackend)\n" +
      step(2, "Stopping backend") + "       No daemon-loop processes were running.\n" +
      "  \u2713  Stopped 17 --serve processes\n" +
      "       Preserved 5 manual runs (not touched by --retire):\n" +
      "       PID 100  age ?  research \"tides\" --api-key ***\n" +
      "       PID 101  age ?  research \"moons\" --api-key=***\n" +
      "       PID 102  age ?  research -k *** \"a topic whose words go on and on past the cut of si\n" +
      "       ... and 2 more\n" + "       Stop manually with: kill -9 <pid>\n" + step(3, "Firestore sync") +
      "  \u26a0  Could not sync to the Zelvane app (On Startup is off all the same)\n" + "\n" +
      "  \u26a0  1 related process(es) would not terminate:\n" + "       PID 12  (serve)\n" +
      "         Kill them from " + core::_process_manager_label() + " or re-run --retire.\n" +
      next_block("re-enable On Startup");
  EXPECT_EQ(out, want);
  EXPECT_EQ(out.find("sk-ant-secret"), std::string::npos);
}

TEST_F(RetireTest, UnsupportedPlatform) {
  core::_set_supervisor_platform_for_tests("Unsupported");
  std::string banner = core::test::captured(
      [] { core::_branded_header("requiescat", core::_BOLD + core::_RED, "let the loop rest"); });
  std::string out = core::test::captured([] { run_retire(); });
  EXPECT_EQ(out, banner + "\n  \u26a0 Only Windows / macOS / Linux desktop is supported.\n");
}

TEST(ManualRuns, AgesAndExcerpts) {
  struct {
    double age;
    bool known;
    const char* want;
  } ages[] = {{0, false, "?"}, {0, true, "?"}, {59, true, "0m"}, {3599, true, "59m"}, {3600, true, "1h"}, {7300, true, "2h"}};
  for (const auto& a : ages) EXPECT_EQ(_manual_run_age(a.age, a.known), a.want) << a.age;
  EXPECT_EQ(_manual_run_excerpt("/usr/bin/python3 /opt/zelvane --serve"), " --serve");
  EXPECT_EQ(_manual_run_excerpt("python3 other.py --api-key K"), "python3 other.py --api-key ***");
  EXPECT_EQ(_manual_run_excerpt("zelvane " + std::string(80, 'x')), " " + std::string(59, 'x'));
}

}  // namespace
}  // namespace zv::cli
