// The restart command on every platform's road, with scripted service-manager tools, a
// temporary HOME and the running-version marker of a live process.
#include "cli/restart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <mutex>

#include "../core/capture.hpp"
#include "cli/version.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/worker.hpp"
#include "core/fileio.hpp"
#include "outside/auth.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;

// Stands for a tool that was launched and then ended with `code`. Setting `started` sets it apart
// from the result `run` gives for a tool without an answer, where an `error` text is filled in
// instead.
core::ProcResult exited(int code, std::string err = {}, std::string out = {}) {
  core::ProcResult r;
  r.started = true;
  r.exit_code = code;
  r.err = std::move(err);
  r.out = std::move(out);
  return r;
}

using Tool = std::function<core::ProcResult(const std::vector<std::string>&)>;
// The result is captured by value, so the tool gives the same answer to each call, whatever its
// arguments. A tool whose answer must change between calls needs its own lambda, as in the Windows
// row below.
Tool answer(core::ProcResult r) {
  return [r](const std::vector<std::string>&) { return r; };
}
// The service manager takes the restart (exit 0) and says `state` of the unit after it.
Tool systemctl_saying(std::string state) {
  // The subcommand is the third word, after `systemctl --user`. With "activating", the is-active
  // query ends 3 and prints "activating", while the restart itself still ends 0: the manager took
  // the order but the unit is not up.
  return [state](const std::vector<std::string>& argv) {
    if (argv.size() > 2 && argv[2] == "is-active") return exited(state == "active" ? 0 : 3, "", state + "\n");
    return exited(0);
  };
}
// The process listings: a daemon-loop once `started` says the manager started one.
const std::string kDaemonLine = "4242 /opt/zv/zelvane --daemon-loop\n";

class RestartTest : public ::testing::Test {
 protected:
  // The home_env_ member is already in place when SetUp runs, so the paths are worked out with
  // HOME at the temporary folder. Without this call the tests would touch files at whatever paths
  // were set before.
  void SetUp() override { core::_init_paths(); }
  // The platform override and the colour flag belong to the whole process, so a test that changes
  // them would otherwise alter the output expected by the next one.
  void TearDown() override {
    core::_set_supervisor_platform_for_tests("");
    core::_USE_COLOR = saved_color_;
  }
  ~RestartTest() override { core::_init_paths(); }

  void running(const std::optional<std::string>& version) {
    // Removing the marker first makes nullopt mean "nothing running", also when an earlier case of
    // the same test has left a version there.
    fs::remove(_running_version_path());
    if (!version) return;
    fs::create_directories(fs::path(_running_version_path()).parent_path());
    // The pid is the test process's own, so the marker names a process that is alive while the
    // command runs. The temporary stream closes at the end of the statement, so the text is on
    // disk before anything reads it.
    std::ofstream(_running_version_path())
        << "{\"version\": \"" << *version << "\", \"pid\": " << ::getpid() << "}";
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The braces matter: with parentheses this statement would declare a variable named `p` and
    // create no file. It leaves an empty file, and an existing one is truncated.
    std::ofstream{p};
  }
  // Runs the command with `answers` for the tools (by program name); what it printed after the
  // banner, and every argument vector.
  // Runs the command with `answers` for the tools (by program name); what it printed after the
  // banner, its exit status, and every argument vector. The waits run on simulated time.
  std::string run(std::map<std::string, Tool> answers, std::vector<std::vector<std::string>>* calls = nullptr,
                  int* status = nullptr) {
    // The lock is held while a tool answers as well as while the call is recorded, so calls from
    // several threads would neither corrupt `seen` nor race on the counter of the Windows row.
    std::mutex mu;
    std::vector<std::vector<std::string>> seen;
    supervisor::ScopedCommandRunner guard(
        [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
          std::lock_guard lk(mu);
          seen.push_back(argv);
          // Tools are looked up by the program name alone. One missing from the map is reported as
          // not startable, which is how the "no systemctl" row gets "StartError: No such file or
          // directory". The call is recorded before the lookup, so such attempts show in `calls`
          // too.
          auto it = answers.find(argv.at(0));
          if (it != answers.end()) return it->second(argv);
          core::ProcResult r;
          r.error = "No such file or directory";
          return r;
        });
    // A wait moves this number and returns at once: a sleep of 2 takes it from 1000 to 1002. Loops
    // that poll until a deadline therefore reach it without real time passing.
    double now = 1000;
    supervisor::ScopedBlockingClock clock({[&] { return now; }, [&](double s) {
                                             now += s;
                                             return true;
                                           }});
    // The banner is rendered here under the current colour flag and then cut from the command's
    // output, so the tests compare just what follows it. The std::min below keeps substr from
    // throwing when the output is shorter than the banner.
    std::string banner = core::test::captured([] {
      core::_branded_header("recursus", core::_BOLD + core::_ACCENT, "return \u00b7 restart Zelvane");
    });
    int rc = -1;
    std::string out = core::test::captured([&rc] { rc = run_restart(); });
    if (calls) *calls = seen;
    if (status) *status = rc;
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    return out.substr(std::min(banner.size(), out.size()));
  }

  // Must stay above home_env_, which takes its path. Members are destroyed in reverse order, so
  // the HOME guard ends before the folder does.
  testkit::TempDir home_;
  testkit::ScopedEnv home_env_{"HOME", home_.path().string()};
  bool saved_color_ = core::_USE_COLOR;
};

// No unit or plist file is created here, so the fresh HOME holds no supervisor. The advice then
// depends on the marker alone: no marker says start, a marker with 0.0.1 says stop and start
// again.
TEST_F(RestartTest, WithoutASupervisorItOnlyAdvises) {
  core::_set_supervisor_platform_for_tests("Linux");
  struct Case {
    std::optional<std::string> running;
    std::string advice;
  } cases[] = {
      {std::nullopt, "  Start the backend with  " + core::_PROG + " --serve  (or " + core::_PROG +
                         " --resurrect for always-on).\n"},
      {"0.0.1", "  Stop the running backend, then start it again:  " + core::_PROG + " --serve\n"},
  };
  for (const auto& c : cases) {
    running(c.running);
    std::vector<std::vector<std::string>> calls;
    int status = -1;
    EXPECT_EQ(run({}, &calls, &status),
              "  On Startup isn't set up on this machine \u2014 nothing supervised to restart.\n" +
                  c.advice + "\n");
    // An attempt to run a tool would be recorded even though `run({})` has no answers, so an empty
    // list shows that none was asked for.
    EXPECT_TRUE(calls.empty()) << "nothing is asked of the service manager";
    EXPECT_EQ(status, 0);
  }
}

TEST_F(RestartTest, RestartsTheInstalledSupervisorOnEachPlatform) {
  const std::string v = _zv_version();
  const std::string restarting = "  Restarting the backend  (v" + v + ")\n";
  const std::string success = "  \u2713  Backend restarted on v" + v +
                              ".\n  It reconnects in a few seconds \u2014 the device goes green in "
                              "the app when it is live.\n\n";
  // Expected when the manager refuses the restart or cannot be run. The reason is the tool's error
  // text without its surrounding blanks; with no text at all, as in the silent macOS row, it is
  // "kickstart non-zero".
  auto failure = [&](const std::string& why) {
    return "  \u26a0  Couldn't restart the supervisor: " + why + "\n  Fallback:  " + core::_PROG +
           " --retire  then  " + core::_PROG + " --resurrect\n\n";
  };
  // Expected when the manager took the restart but the check after it fails: either the unit is
  // not active, or it is active and the process listing has no daemon-loop. Both end 1, like a
  // refusal, but with different advice.
  auto down = [&](const std::string& why) {
    return "  \u26a0  The backend did not start again: " + why + ".\n  Set On Startup up afresh with  " + core::_PROG +
           " --resurrect\n\n";
  };
  // `daemon` and `none` both end 0 and differ in the listing alone, so the rows using `none` test
  // the missing process and not a failing `ps`.
  const Tool daemon = answer(exited(0, "", kDaemonLine));
  const Tool none = answer(exited(0));
  struct Case {
    const char* name;
    std::string platform;
    std::optional<std::string> running;
    std::map<std::string, Tool> tools;
    std::string printed;
    int status;
    // A prefix of the expected call, not the whole of it: the macOS rows give `launchctl kickstart
    // -k` and leave the words after it open.
    std::vector<std::string> restart_argv;
  } cases[] = {
      {"Linux, same version", "Linux", v, {{"systemctl", systemctl_saying("active")}, {"ps", daemon}},
       restarting + success, 0, {"systemctl", "--user", "restart", "vxresearch-supervisor.service"}},
      {"Linux, nothing running", "Linux", std::nullopt, {{"systemctl", systemctl_saying("active")}, {"ps", daemon}},
       restarting + success, 0, {"systemctl", "--user", "restart", "vxresearch-supervisor.service"}},
      {"Linux, older running", "Linux", "0.0.9", {{"systemctl", systemctl_saying("active")}, {"ps", daemon}},
       "  Running  v0.0.9  \u2192  installed  v" + v + "\n" + restarting + success, 0,
       {"systemctl", "--user", "restart", "vxresearch-supervisor.service"}},
      {"Linux, taken but the start failed", "Linux", v, {{"systemctl", systemctl_saying("activating")}, {"ps", none}},
       restarting + down("the unit is activating"), 1,
       {"systemctl", "--user", "restart", "vxresearch-supervisor.service"}},
      {"Linux, active without a daemon", "Linux", v, {{"systemctl", systemctl_saying("active")}, {"ps", none}},
       restarting + down("no --daemon-loop process"), 1,
       {"systemctl", "--user", "restart", "vxresearch-supervisor.service"}},
      {"Linux, refused", "Linux", v,
       {{"systemctl", answer(exited(1, "  Failed to restart vxresearch-supervisor.service: Access denied\n"))}},
       restarting + failure("Failed to restart vxresearch-supervisor.service: Access denied"), 1,
       {"systemctl", "--user", "restart", "vxresearch-supervisor.service"}},
      {"Linux, no systemctl", "Linux", v, {}, restarting + failure("StartError: No such file or directory"), 1,
       {"systemctl", "--user", "restart", "vxresearch-supervisor.service"}},
      {"macOS", "Darwin", v, {{"launchctl", answer(exited(0))}, {"ps", daemon}}, restarting + success, 0,
       {"launchctl", "kickstart", "-k"}},
      {"macOS, no daemon after it", "Darwin", v, {{"launchctl", answer(exited(0))}, {"ps", none}},
       restarting + down("no --daemon-loop process"), 1, {"launchctl", "kickstart", "-k"}},
      {"macOS, silent failure", "Darwin", v, {{"launchctl", answer(exited(3))}},
       restarting + failure("kickstart non-zero"), 1, {"launchctl", "kickstart", "-k"}},
      {"Windows", "Windows", v,
       {{"schtasks", answer(exited(0))},
        {"wmic",
         [n = std::make_shared<int>(0)](const std::vector<std::string>&) {
           // Nothing is left after the task ends; the task's daemon once it runs again.
           return ++*n == 1 ? exited(0) : exited(0, "", "CommandLine=zelvane.exe --daemon-loop\nProcessId=4242\n");
         }},
        {"taskkill", answer(exited(0))}},
       restarting + success, 0, {"schtasks", "/Run", "/TN", "ZelvaneBackend"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::_set_supervisor_platform_for_tests(c.platform);
    // Both files exist for each row, so the platform override, not the files found, decides which
    // manager is used.
    touch(core::_SUPERVISOR_UNIT_PATH);
    touch(core::_SUPERVISOR_PLIST_PATH);
    running(c.running);
    std::vector<std::vector<std::string>> calls;
    int status = -1;
    // `run` takes a copy of the tools. The Windows row's counter sits behind a shared_ptr, so it
    // survives the copying: the first wmic call lists nothing and later ones list the daemon.
    EXPECT_EQ(run(c.tools, &calls, &status), c.printed);
    EXPECT_EQ(status, c.status);
    bool found = false;
    for (const auto& argv : calls)
      if (argv.size() >= c.restart_argv.size() &&
          std::equal(c.restart_argv.begin(), c.restart_argv.end(), argv.begin()))
        found = true;
    EXPECT_TRUE(found) << "the restart ran";
  }
}

// The restarted backend reads the default env file alone: the account settings this command
// runs with go there first (one line says so), and one that cannot be written is said too.
TEST_F(RestartTest, TheSettingsItRunsWithReachTheRestartedBackend) {
  testkit::TempDir program;
  // The program folder has to be set before _init_paths, and the env file's path read after both;
  // otherwise the test could write to a path worked out for another folder.
  core::_set_program_dir_for_tests(program.path());
  core::_init_paths();
  core::_set_supervisor_platform_for_tests("Linux");
  touch(core::_SUPERVISOR_UNIT_PATH);
  running(_zv_version());
  const fs::path file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH;
  // WEB_API_KEY is taken out of the environment, so the command has two settings to hand on, and
  // the message and the file must not mention the third.
  testkit::ScopedEnv project("PROJECT_ID", "proj-shell"), key("WEB_API_KEY", std::nullopt),
      web("FE_BASE_URL", "https://app.example.test");
  outside::auth::v2_flow::init_auth();
  const std::map<std::string, Tool> tools = {{"systemctl", systemctl_saying("active")},
                                             {"ps", answer(exited(0, "", kDaemonLine))}};
  // The file holds another project and no address: both are written, the rest kept.
  std::ofstream(file) << "# mine\nPROJECT_ID=proj-file\nGEMINI_API_KEY='g'\n";
  int status = -1;
  std::string out = run(tools, nullptr, &status);
  EXPECT_EQ(status, 0);
  // Searching backwards from position 0 is a starts-with test, so this also fixes the order: the
  // settings are written before the restart is announced.
  EXPECT_EQ(out.rfind("  \u2713  PROJECT_ID and FE_BASE_URL written to " + file.string() +
                          ", which the backend reads\n  Restarting the backend  (v",
                      0),
            0u)
      << out;
  // PROJECT_ID is replaced on its own line and FE_BASE_URL, which the file lacked, is added at the
  // end. The comment line and the other key keep their place and their quoting.
  EXPECT_EQ(core::read_file(file).value_or(""),
            "# mine\nPROJECT_ID='proj-shell'\nGEMINI_API_KEY='g'\nFE_BASE_URL='https://app.example.test'\n");
  // Nothing to hand on the second time.
  out = run(tools, nullptr, &status);
  EXPECT_EQ(out.find("written to"), std::string::npos) << out;
  // A file that cannot be written: said, and the restart goes on.
  fs::remove(file);
  // A folder at the file's path makes the write fail even for root, whom file permissions would
  // not stop. The file has to be removed first, or the folder could not be created.
  fs::create_directories(file);
  out = run(tools, nullptr, &status);
  EXPECT_NE(out.find("  \u26a0  Could not write PROJECT_ID and FE_BASE_URL to " + file.string() +
                     ": the backend runs without them\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Backend restarted on v"), std::string::npos) << out;
  fs::remove_all(file);
  core::_set_program_dir_for_tests({});
  outside::auth::v2_flow::init_auth();
}

// The restart that ends an update runs in the update's waiter, whose environment is the old
// worker's: the values that backend started with. A value edited in the file since, waiting for
// a restart, is what the restarted backend is to read, so the file is left as it is.
TEST_F(RestartTest, TheRestartAfterAnUpdateKeepsAPendingEditOfTheFile) {
  testkit::TempDir program;
  core::_set_program_dir_for_tests(program.path());
  core::_init_paths();
  core::_set_supervisor_platform_for_tests("Linux");
  touch(core::_SUPERVISOR_UNIT_PATH);
  running(_zv_version());
  const fs::path file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH;
  // Just FE_BASE_URL differs from the environment below, so a rewrite of the file could come from
  // that value alone.
  const std::string edited = "PROJECT_ID=proj-1\nWEB_API_KEY=k\nFE_BASE_URL=https://new.example.test\n";
  // VX_LIFECYCLE_ACTION marks the run as part of an update. In the test above, which does not set
  // it, a differing environment value replaces the one in the file.
  testkit::ScopedEnv project("PROJECT_ID", "proj-1"), key("WEB_API_KEY", "k"),
      web("FE_BASE_URL", "https://old.example.test"), action("VX_LIFECYCLE_ACTION", "upgrade"),
      log("VX_LIFECYCLE_LOG", (home_.path() / "upgrade.log").string());
  outside::auth::v2_flow::init_auth();
  std::ofstream(file) << edited;
  std::vector<std::vector<std::string>> calls;
  int status = -1;
  std::string out = run({{"systemctl", systemctl_saying("active")}, {"ps", answer(exited(0, "", kDaemonLine))}},
                        &calls, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("written to"), std::string::npos) << out;
  EXPECT_NE(out.find("Backend restarted on v"), std::string::npos) << out;
  EXPECT_EQ(core::read_file(file).value_or(""), edited);
  // Shows that the command went through to the restart, so the unchanged file is not the result of
  // stopping early. Here the whole argument vector has to match.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"systemctl", "--user", "restart", "vxresearch-supervisor.service"}),
            calls.end());
  core::_set_program_dir_for_tests({});
  outside::auth::v2_flow::init_auth();
}

TEST_F(RestartTest, VersionLineInColour) {
  core::_set_supervisor_platform_for_tests("Linux");
  touch(core::_SUPERVISOR_UNIT_PATH);
  // The version line is printed when the running version differs from the installed one, so the
  // marker needs an older version.
  running("0.0.9");
  // Set before `run`, which renders its own copy of the banner: both copies then carry the same
  // colour codes and the banner can still be cut off.
  core::_USE_COLOR = true;
  std::string out = run({{"systemctl", systemctl_saying("active")}, {"ps", answer(exited(0, "", kDaemonLine))}});
  const std::string v = _zv_version();
  // Takes the first line with its newline. With no newline in the output, npos + 1 wraps to 0 and
  // the comparison fails on an empty string instead of throwing.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "  Running  " + core::_DIM + "v0.0.9" + core::_RESET + "  \u2192  installed  " +
                core::_BOLD + core::_OK + "v" + v + core::_RESET + "\n");
}

}  // namespace
}  // namespace zv::cli
