// The macOS supervisor on scripted launchctl answers: the order of the commands, launchd's
// loaded state asked around bootout and bootstrap, the privacy warning, removal, and root.
#include "supervisor/launch_agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/fileio.hpp"
#include "service_fixture.hpp"
#include "supervisor/supervisor_status.hpp"
#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;

using Argvs = std::vector<std::vector<std::string>>;

// Tests feed the code under test two fakes: listing() supplies the process table and a killer,
// script() supplies launchctl's replies. They then compare the recorded command lines, the kills
// and the files left on disk. GoogleTest builds a new fixture for each TEST_F, so kills_ and
// prints_ start fresh per test, but a test that loops over cases carries them from one case to the
// next.
class LaunchAgentTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    play("Darwin");
    fs::create_directories(program_dir() / "scripts");
    // The arming test expects exactly this text in the supervisor's env file afterwards, so a
    // change here has to be made there too.
    std::ofstream(program_dir() / "scripts" / "vx-supervisor.env.example") << "# keys\n";
  }
  // A scripted listing; the killer records what it was given.
  ServiceOptions listing(ProcList procs, double wait = 1.0) {
    // Every call to enumerate returns the same processes, even after a kill, so a test that needs
    // them to disappear has to build its own options, as DisarmingStatuses does. The killer
    // signals nothing and reports the full number of pids as stopped; that number comes back in
    // the result's last field.
    ServiceOptions o;
    o.enumerate = [procs] { return procs; };
    o.kill = [this](const std::vector<pid_t>& pids) {
      kills_.push_back(pids);
      return static_cast<int>(pids.size());
    };
    o.daemon_wait_s = wait;
    return o;
  }
  // launchctl that answers `print` from `loaded` (one answer per call, the last repeating)
  // and every other subcommand from `others` (exit 0 when not given).
  void script(test::ScriptedCommands& cmds, std::vector<bool> loaded,
              std::map<std::string, core::ProcResult> others = {}) {
    // The handler keeps copies of `loaded` and `others` but reaches prints_ through `this`, so the
    // position in `loaded` belongs to the fixture and not to one ScriptedCommands.
    cmds.on("launchctl", [this, loaded, others](const std::vector<std::string>& argv) {
      if (argv[1] == "print") {
        // `loaded` must hold at least one answer, since size() - 1 would wrap round on an empty
        // list. With {true, true, false} the calls read indexes 0, 1, 2, 2 and so on: loaded
        // twice, then not loaded from there on.
        bool l = loaded[std::min(prints_++, loaded.size() - 1)];
        return test::exited(l ? 0 : 113);
      }
      // A "print" entry in `others` would have no effect, because that subcommand has returned
      // before this lookup.
      auto it = others.find(argv[1]);
      return it == others.end() ? test::exited(0) : it->second;
    });
  }
  // The service target in the login user's domain: for uid 501 it is "gui/501/" and the label.
  // Bootstrap is the exception among the commands, as it takes the bare domain "gui/501" and the
  // agent file's path.
  std::string target() const {
    return "gui/" + std::to_string(::getuid()) + "/com.vxresearch.supervisor";
  }
  fs::path plist() const { return core::_SUPERVISOR_PLIST_PATH; }

  // One inner list per call of the killer, so a test can tell one kill of two pids from two kills
  // of one.
  std::vector<std::vector<pid_t>> kills_;
  size_t prints_ = 0;
};

TEST_F(LaunchAgentTest, ArmingRunsItsCommandsInOrderAndWaitsForLaunchdToForget) {
  test::ScriptedCommands cmds;
  script(cmds, {true, true, false});  // still loaded twice after bootout, then forgotten
  ArmResult r;
  auto lines = logged([&] {
    r = _arm_supervisor_macos(listing({{41, "zelvane --serve", "serve"},
                                       {42, "zelvane --daemon-loop", "daemon-loop"},
                                       {43, "zelvane --serve --port 8001", "serve"}}));
  });
  // Both --serve processes are stopped in a single call, which gives the 2, while the daemon loop
  // 42 is left alone and reported as the running supervisor.
  EXPECT_EQ(r, (ArmResult{true, 42, "", 2}));
  EXPECT_EQ(kills_, (std::vector<std::vector<pid_t>>{{41, 43}}));
  const std::string t = target();
  // Three prints match the three scripted answers: bootstrap has to wait for the first "not
  // loaded" reply, and enable and kickstart follow only after it.
  EXPECT_EQ(
      cmds.argvs(),
      (Argvs{{"launchctl", "bootout", t},
             {"launchctl", "print", t},
             {"launchctl", "print", t},
             {"launchctl", "print", t},
             {"launchctl", "bootstrap", "gui/" + std::to_string(::getuid()), plist().string()},
             {"launchctl", "enable", t},
             {"launchctl", "kickstart", "-k", t}}));
  fs::path logs = home() / "Library" / "Logs" / "Zelvane";
  detail::PlistInputs in;
  in.launcher = core::_launcher_path();
  in.env_file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  in.module_dir = program_dir().string();
  in.out_log = (logs / "supervisor.out.log").string();
  in.err_log = (logs / "supervisor.err.log").string();
  in.path_value = _supervisor_path_value();
  EXPECT_EQ(core::read_file(plist()), detail::plist_content(in));
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(core::read_file(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH), "# keys\n");
  EXPECT_TRUE(at(lines, "WARN").empty());
}

// An agent file of an earlier version names its version folder as the working folder, which an
// upgrade removes; the restart rewrites it and loads it again before the kick-start, once.
TEST_F(LaunchAgentTest, TheRestartRewritesAnAgentOfAnEarlierVersion) {
  test::ScriptedCommands cmds;
  script(cmds, {false});
  const fs::path logs = home() / "Library" / "Logs" / "Zelvane";
  detail::PlistInputs in;
  in.launcher = core::_launcher_path();
  in.env_file = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  // This is the one input that differs from what the current program would write, so it alone
  // makes the agent file out of date.
  in.module_dir = (home() / "apps" / ".zelvane-0.1.11" / "bin").string();
  in.out_log = (logs / "supervisor.out.log").string();
  in.err_log = (logs / "supervisor.err.log").string();
  in.path_value = _supervisor_path_value();
  fs::create_directories(plist().parent_path());
  core::write_file_in_place(plist(), detail::plist_content(in));

  const std::string t = target();
  const Argvs kick = {{"launchctl", "kickstart", "-k", t}};
  EXPECT_EQ(_restart_supervisor(), (std::pair<bool, std::string>{true, "restarted"}));
  in.module_dir = program_dir().string();
  EXPECT_EQ(core::read_file(plist()), detail::plist_content(in));
  // The rewrite needs bootout and bootstrap around it because launchd keeps using the definition
  // it loaded. The single "not loaded" answer lets bootstrap follow after one print.
  EXPECT_EQ(cmds.argvs(), (Argvs{{"launchctl", "bootout", t},
                                 {"launchctl", "print", t},
                                 {"launchctl", "bootstrap", "gui/" + std::to_string(::getuid()), plist().string()},
                                 kick[0]}));
  EXPECT_EQ(_restart_supervisor(), (std::pair<bool, std::string>{true, "restarted"}));
  EXPECT_EQ(cmds.argvs().back(), kick[0]);
  // The recorder keeps the commands of both restarts: four from the first and only the kickstart
  // from the second.
  EXPECT_EQ(cmds.argvs().size(), 5u) << "nothing left to rewrite";
}

TEST_F(LaunchAgentTest, BootstrapOutcomes) {
  const std::string long_err(130, 'b');
  core::ProcResult failed = test::exited(5);
  // The blanks and the newline around the message are there to be trimmed; the expected text has
  // neither.
  failed.err = "  Bootstrap failed: 5: Input/output error\n";
  core::ProcResult long_fail = test::exited(5, "ignored");
  long_fail.err = long_err;
  struct Case {
    const char* what;
    core::ProcResult bootstrap;
    bool loaded_after;
    ArmResult want;
  } cases[] = {
      {"non-zero while launchd has it loaded goes on", failed, true, {true, 42, "", 0}},
      {"a time-out while launchd has it loaded goes on",
       test::timed_out(),
       true,
       {true, 42, "", 0}},
      {"non-zero, not loaded",
       failed,
       false,
       {false, std::nullopt, "bootstrap failed: Bootstrap failed: 5: Input/output error", 0}},
      {"non-zero, not loaded, long",
       long_fail,
       false,
       {false, std::nullopt, "bootstrap failed: " + long_err.substr(0, 120), 0}},
      {"non-zero, not loaded, nothing said",
       test::exited(5, "  \n"),
       false,
       {false, std::nullopt, "bootstrap failed: ", 0}},
      {"cannot run, not loaded",
       test::not_started(),
       false,
       {false, std::nullopt, "bootstrap exception: No such file or directory", 0}},
  };
  for (const auto& c : cases) {
    kills_.clear();
    // Without this reset the second case would start at index 2, be clamped to the last answer and
    // hear "loaded" from its first print.
    prints_ = 0;
    test::ScriptedCommands cmds;
    // The first answer, after bootout, clears the way for bootstrap. The second is asked once
    // bootstrap has failed and settles the outcome: loaded means carry on, not loaded means report
    // the error.
    script(cmds, {false, c.loaded_after}, {{"bootstrap", c.bootstrap}});
    ArmResult r = _arm_supervisor_macos(listing({{42, "zelvane --daemon-loop", "daemon-loop"}}));
    // On failure the pid is empty although the listing still shows daemon loop 42. The
    // 120-character cut applies to launchctl's message alone, without the "bootstrap failed: "
    // prefix.
    EXPECT_EQ(r, c.want) << c.what;
    bool went_on = c.want.installed_ok;
    bool kicked = false;
    for (const auto& argv : cmds.argvs()) kicked = kicked || argv[1] == "kickstart";
    EXPECT_EQ(kicked, went_on) << c.what;
    EXPECT_TRUE(fs::exists(plist())) << c.what;  // written before the load, kept
  }
}

// The last three cases pin down the match: it compares whole folder names, so Desktopper is not
// Desktop, and it counts only folders directly below the home folder.
TEST_F(LaunchAgentTest, TheProtectedFoldersWarning) {
  struct Case {
    const char* what;
    fs::path dir;
    std::optional<std::string> folder;  // the folder the warning names
  } cases[] = {
      {"Desktop", home() / "Desktop" / "zv", "Desktop"},
      {"Documents, deeper", home() / "Documents" / "code" / "zv", "Documents"},
      {"Downloads itself", home() / "Downloads", "Downloads"},
      {"a folder whose name only begins so", home() / "Desktopper" / "zv", std::nullopt},
      {"the home folder", home(), std::nullopt},
      {"outside the home folder", scratch() / "Desktop" / "zv", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.dir);
    use_program_dir(c.dir);
    test::ScriptedCommands cmds;
    // A single answer repeats for ever, so prints_ may run on across these cases without a reset.
    script(cmds, {false});
    auto lines = logged([&] {
      _arm_supervisor_macos(listing({{1, "z --daemon-loop", "daemon-loop"}}));
    });
    std::vector<std::string> want;
    if (c.folder) {
      want.push_back("[resurrect] checkout is under ~/" + *c.folder +
                     " \u2014 macOS TCC can block the background service. If the device never "
                     "comes online: grant Full Disk Access to " +
                     core::_launcher_path() +
                     " (System Settings \u2192 Privacy & Security \u2192 Full Disk Access), or "
                     "move the checkout out of ~/" +
                     *c.folder + ".");
    }
    auto warns = at(lines, "WARN");
    // Only lines that begin with "[env]" are dropped; any other unexpected warning still fails the
    // comparison.
    std::erase_if(warns, [](const std::string& l) { return l.rfind("[env]", 0) == 0; });
    EXPECT_EQ(warns, want) << c.what;
  }
}

TEST_F(LaunchAgentTest, AControlCharacterInThePathsWritesNothing) {
  fs::path dir = scratch() / "line\nbreak";
  fs::create_directories(dir);
  use_program_dir(dir);
  test::ScriptedCommands cmds;
  ArmResult r = _arm_supervisor_macos(listing({}));
  EXPECT_FALSE(r.installed_ok);
  EXPECT_EQ(r.info.rfind("plist write failed: ", 0), 0u) << r.info;
  EXPECT_NE(r.info.find("control character (0x0a)"), std::string::npos) << r.info;
  EXPECT_FALSE(fs::exists(plist()));
  // The path is rejected before the first launchctl call, so an agent that is already loaded is
  // not booted out for a file that cannot be written.
  EXPECT_TRUE(cmds.argvs().empty());
}

TEST_F(LaunchAgentTest, DisarmingStatuses) {
  const std::string long_err(150, 'x');
  struct Case {
    const char* what;
    core::ProcResult bootout;
    std::string status;
  } cases[] = {
      {"unloaded", test::exited(0), "removed"},
      {"could not find, any case",
       [] {
         auto r = test::exited(3);
         r.err = "Boot-out failed: 3: Could Not Find specified service";
         return r;
       }(),
       "no-task"},
      {"no such process",
       [] {
         auto r = test::exited(3);
         r.err = "Boot-out failed: 3: No such process\n";
         return r;
       }(),
       "no-task"},
      {"the marker only on standard output does not count",
       test::exited(3, "could not find service"), "could not find service"},
      {"other error, cut to 100",
       [&] {
         auto r = test::exited(1);
         // The newline shows that trimming comes before cutting: the other way round, 100
         // characters would leave only 99 of the x's.
         r.err = "\n" + long_err;
         return r;
       }(),
       long_err.substr(0, 100)},
      {"nothing said", test::exited(1), "bootout returned non-zero"},
      {"cannot run", test::not_started(), "bootout exception: No such file or directory"},
  };
  for (const auto& c : cases) {
    fs::create_directories(plist().parent_path());
    // Each case needs a new agent file, because disarming deletes it whatever bootout answered.
    std::ofstream(plist()) << "<plist/>";
    test::ScriptedCommands cmds;
    cmds.on("launchctl", c.bootout);
    int listings = 0;
    ServiceOptions o;
    o.enumerate = [&] {
      // Only the first listing shows the two processes; later ones are empty, as if the kill had
      // worked. Both count towards the expected 2, so disarming stops the daemon loop as well,
      // which arming spares.
      return ++listings == 1 ? ProcList{{8, "zelvane --daemon-loop", "daemon-loop"},
                                        {9, "zelvane --serve", "serve"}}
                             : ProcList{};
    };
    o.kill = [](const std::vector<pid_t>& pids) { return static_cast<int>(pids.size()); };
    EXPECT_EQ(_disarm_supervisor_macos(o), (DisarmResult{c.status, 2})) << c.what;
    EXPECT_EQ(cmds.argvs(), (Argvs{{"launchctl", "bootout", target()}})) << c.what;
    EXPECT_FALSE(fs::exists(plist())) << c.what;
  }
  // An agent file that cannot be deleted.
  fs::create_directories(plist() / "held");
  test::ScriptedCommands cmds;
  cmds.on("launchctl", test::exited(0));
  // The agent file's path is now a folder with something in it, so deleting it fails. Bootout
  // succeeded, so the status still begins with "removed" and carries the failure as a warning.
  DisarmResult d = _disarm_supervisor_macos(listing({}));
  EXPECT_EQ(d.status.rfind("removed (plist unlink warning: ", 0), 0u) << d.status;
}

TEST_F(LaunchAgentTest, RootIsRefusedAndNothingIsTouched) {
  as_root();
  test::ScriptedCommands cmds;
  int listings = 0;
  ServiceOptions o;
  o.enumerate = [&] {
    ++listings;
    return ProcList{};
  };
  EXPECT_EQ(_arm_supervisor_macos(o),
            (ArmResult{false, std::nullopt,
                       "refuse: do not run under sudo (user agent must be in your own home)", 0}));
  EXPECT_EQ(_disarm_supervisor_macos(o), (DisarmResult{"refuse: do not run under sudo", 0}));
  EXPECT_TRUE(cmds.argvs().empty());
  // The counter proves that the refusal comes before the process table is even read, for arming
  // and disarming alike.
  EXPECT_EQ(listings, 0);
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH));
}

}  // namespace
}  // namespace zv::supervisor
