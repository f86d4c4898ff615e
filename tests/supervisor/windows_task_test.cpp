// The Windows supervisor played here: scripted schtasks and powershell answers, scripted
// process listings, and the detached start seen through its seam. Also the quiet dispatchers.
#include "supervisor/windows_task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/paths.hpp"
#include "service_fixture.hpp"
#include "supervisor/quiet_arm.hpp"
#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;

using Argvs = std::vector<std::vector<std::string>>;

class WindowsTaskTest : public test::ServiceTest {
 protected:
  // Every test starts out as Windows; the last two call play() again to switch platform.
  void SetUp() override {
    ServiceTest::SetUp();
    play("Windows");
  }
};

// Starts from test::exited, which sets the code and standard output, then adds the standard error
// text that most failure messages are taken from.
core::ProcResult failing(int code, std::string out, std::string err) {
  core::ProcResult r = test::exited(code, std::move(out));
  r.err = std::move(err);
  return r;
}

// Drives the arm routine through its whole order: create the task, apply the policy, list
// processes, stop what is in the way, start a daemon, wait for it to be listed. A failed creation
// ends it at the first step, while a failed policy does not stop the rest.
TEST_F(WindowsTaskTest, Arming) {
  const std::string exe = core::_supervisor_interpreter_exe();
  const std::string env = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
  // Compared argument by argument. The value after /TR is one argument holding a whole command
  // line, so both paths in it need their own quotes to survive spaces.
  const std::vector<std::string> create = {
      "schtasks", "/Create",
      "/TN",      "ZelvaneBackend",
      "/TR",      "\"" + exe + "\" --daemon-loop --env-file \"" + env + "\"",
      "/SC",      "ONLOGON",
      "/RL",      "LIMITED",
      "/IT",      "/F"};
  // The script text comes from the code under test, so these cases check that it is passed on
  // unchanged, not what it says.
  const std::vector<std::string> policy = {"powershell", "-NoProfile", "-NonInteractive",
                                           "-Command", detail::respawn_policy_script()};
  const std::string logs = (home() / ".zelvane" / "logs").string();
  // Process 5 is neither a worker nor a daemon and must be left alone: the cases that use this
  // list expect kills of 3 and 4.
  const ProcList two_workers = {{3, "zelvane.exe zelvane --serve", "serve"},
                                {5, "zelvane.exe zelvane --login", "other"},
                                {4, "zelvane.exe zelvane --serve --port 8001", "serve"}};
  const ProcList daemon = {{9, "zelvanew.exe zelvane --daemon-loop", "daemon-loop"}};
  struct Case {
    const char* what;
    core::ProcResult schtasks;
    core::ProcResult powershell;
    std::vector<ProcList> listings;  // one per listing, the last repeating
    bool start_fails;
    // In order: whether the task was installed, the daemon's pid if one was seen, the message, and
    // a count of stopped processes. That count is not simply the number of pids killed: the
    // restart case kills 9 and then 3 but reports 1.
    ArmResult want;
    Argvs commands;
    // One inner list for each call of the kill hook, so {{9}, {3}} means the daemon first and the
    // worker in a separate call, whereas {{3, 4}} is a single call.
    std::vector<std::vector<pid_t>> kills;
    // Whether a start was attempted, not whether it worked; it is true for the case where the
    // start fails.
    bool started;
    bool restart_running = false;  // settings were written for the running backend
  } cases[] = {
      {"creation cannot run: nothing else happens",
       test::not_started(),
       test::exited(0),
       {daemon},
       false,
       {false, std::nullopt, "schtasks error: No such file or directory", 0},
       {create},
       {},
       false},
      {"creation times out",
       test::timed_out(),
       test::exited(0),
       {daemon},
       false,
       {false, std::nullopt,
        "schtasks error: Command '" + fmt::format("{}", fmt::join(create, " ")) +
            "' timed out after 30 seconds",
        0},
       {create},
       {},
       false},
      {"creation refused, nothing said",
       test::exited(1),
       test::exited(0),
       {daemon},
       false,
       {false, std::nullopt, "schtasks returned non-zero", 0},
       {create},
       {},
       false},
      {"creation refused",
       failing(1, "out", "  ERROR: Access is denied.\r\n"),
       test::exited(0),
       {daemon},
       false,
       {false, std::nullopt, "ERROR: Access is denied.", 0},
       {create},
       {},
       false},
      {"a daemon already runs",
       test::exited(0),
       test::exited(0),
       {{{3, "zelvane.exe zelvane --serve", "serve"}, daemon[0]}},
       false,
       {true, 9, "already running", 0},
       {create, policy},
       {},
       false},
      {"a daemon already runs, settings written for it: it and its worker stopped, a new one started",
       test::exited(0),
       test::exited(0),
       {{{3, "zelvane.exe zelvane --serve", "serve"}, daemon[0]}, {}, {{11, "zelvanew.exe zelvane --daemon-loop", "daemon-loop"}}},
       false,
       {true, 11, "", 1},
       {create, policy},
       {{9}, {3}},
       true,
       true},
      {"two plain workers stopped, a daemon started",
       test::exited(0),
       test::exited(0),
       {two_workers, {}, daemon},
       false,
       {true, 9, "", 2},
       {create, policy},
       {{3, 4}},
       true},
      {"a failing policy leaves the bare task",
       test::exited(0),
       failing(1, "", "denied"),
       {{}, daemon},
       false,
       {true, 9, "", 0},
       {create, policy},
       {},
       true},
      {"the start fails",
       test::exited(0),
       test::exited(0),
       {two_workers},
       true,
       {true, std::nullopt, "spawn failed: Permission denied", 2},
       {create, policy},
       {{3, 4}},
       true},
      {"no daemon within the wait",
       test::exited(0),
       test::exited(0),
       {{}},
       false,
       {true, std::nullopt,
        "daemon-loop did not appear within 1s \u2014 check backend.err.log in " + logs, 0},
       {create, policy},
       {},
       true},
  };
  for (const auto& c : cases) {
    test::ScriptedCommands cmds;
    cmds.on("schtasks", c.schtasks);
    cmds.on("powershell", c.powershell);
    size_t listing = 0;
    std::vector<std::vector<pid_t>> kills;
    ServiceOptions o;
    o.restart_running = c.restart_running;
    // Steps through the scripted listings and then stays on the last. With three listings the
    // calls read 0, 1, 2, 2 and so on. A case needs at least one listing, because size() - 1 is
    // unsigned and would wrap for none.
    o.enumerate = [&] { return c.listings[std::min(listing++, c.listings.size() - 1)]; };
    o.kill = [&](const std::vector<pid_t>& pids) {
      kills.push_back(pids);
      // Reports every requested pid as killed, so the counts in the results depend on which pids
      // were asked for.
      return static_cast<int>(pids.size());
    };
    // Long enough for a loaded machine where the daemon shows; short where it never does.
    o.daemon_wait_s = c.want.installed_ok && !c.want.daemon_pid ? 1.0 : 30.0;
    std::vector<std::vector<std::string>> starts;
    core::ProcOptions start_opts;
    // Stands in for the real detached start until the end of this iteration, so it must exist
    // before the arm routine is called. It keeps the arguments and options for the checks below.
    detail::ScopedDetachedStart seam([&](const std::vector<std::string>& argv,
                                         const core::ProcOptions& opts,
                                         std::string* error) -> std::optional<pid_t> {
      starts.push_back(argv);
      start_opts = opts;
      if (c.start_fails) {
        *error = "Permission denied";
        return std::nullopt;
      }
      // The reported pid comes from the listing, not from this value: the restart case also gets 9
      // here, yet expects 11, the daemon that the third listing shows.
      return 9;
    });
    EXPECT_EQ(_arm_supervisor_quiet_windows(o), c.want) << c.what;
    EXPECT_EQ(cmds.argvs(), c.commands) << c.what;
    EXPECT_EQ(kills, c.kills) << c.what;
    if (c.started) {
      // The logon task names the env file; the direct start leaves it to the default.
      EXPECT_EQ(starts, (Argvs{{exe, "--daemon-loop"}})) << c.what;
      EXPECT_EQ(start_opts.out, core::Stdio::File) << c.what;
      // The same file that the message for a daemon that never appeared tells the user to look in.
      EXPECT_EQ(start_opts.err_path, logs + "/backend.err.log") << c.what;
    } else {
      EXPECT_TRUE(starts.empty()) << c.what;
    }
  }
}

// A double quote inside the program path would break the quoting of the task's command line, so
// the arm routine refuses it before running a command or listing a process.
TEST_F(WindowsTaskTest, AnActionTheTaskCannotCarryRunsNothing) {
  fs::path dir = scratch() / "a \"quoted\" folder";
  fs::create_directories(dir);
  use_program_dir(dir);
  test::ScriptedCommands cmds;
  int listings = 0;
  ServiceOptions o;
  o.enumerate = [&] {
    ++listings;
    return ProcList{};
  };
  ArmResult r = _arm_supervisor_quiet_windows(o);
  EXPECT_FALSE(r.installed_ok);
  // rfind with position 0 tests for a prefix; the path that follows in the message is left
  // unchecked.
  EXPECT_EQ(r.info.rfind("schtasks error: path holds a double quote: ", 0), 0u) << r.info;
  EXPECT_TRUE(cmds.argvs().empty());
  EXPECT_EQ(listings, 0);
}

// The message is the trimmed standard error, then standard output if that is empty, then a fixed
// text if both are. For example, " partial " on standard output comes back as "partial", and a
// trailing \r\n is dropped.
TEST_F(WindowsTaskTest, RespawnPolicyOutcomes) {
  struct Case {
    const char* what;
    core::ProcResult ps;
    std::pair<bool, std::string> want;
  } cases[] = {
      {"applied", test::exited(0), {true, "applied"}},
      {"no such task",
       failing(1, "", "Get-ScheduledTask : No MSFT_ScheduledTask objects found\r\n"),
       {false, "Get-ScheduledTask : No MSFT_ScheduledTask objects found"}},
      {"only standard output", failing(1, " partial ", ""), {false, "partial"}},
      {"nothing said", test::exited(1), {false, "PS exit non-zero"}},
      {"cannot run", test::not_started(), {false, "PS error: No such file or directory"}},
  };
  for (const auto& c : cases) {
    test::ScriptedCommands cmds;
    cmds.on("powershell", c.ps);
    EXPECT_EQ(_apply_supervisor_respawn_policy(), c.want) << c.what;
    // One call per attempt, with no retry after a failure, and bounded at 30 s.
    ASSERT_EQ(cmds.calls().size(), 1u);
    EXPECT_EQ(cmds.calls()[0].timeout, std::chrono::seconds(30));
  }
}

// A missing task is recognised by its English message, on either stream and in any letter case, as
// "cannot" and "CANNOT" show. A message in another language is not recognised and is returned
// trimmed.
TEST_F(WindowsTaskTest, Disarming) {
  struct Case {
    const char* what;
    core::ProcResult del;
    std::string info;
  } cases[] = {
      {"removed", test::exited(0), "removed"},
      {"missing", failing(1, "", "ERROR: The system cannot find the file specified.\r\n"),
       "missing"},
      {"missing, said on standard output", failing(1, "ERROR: The system CANNOT find the file", ""),
       "missing"},
      {"another language", failing(1, "", " FEHLER: Das System kann die Datei nicht finden.\r\n"),
       "FEHLER: Das System kann die Datei nicht finden."},
      {"nothing said", test::exited(1), "non-zero exit"},
      {"cannot run", test::not_started(), "schtasks error: No such file or directory"},
  };
  for (const auto& c : cases) {
    test::ScriptedCommands cmds;
    cmds.on("schtasks", c.del);
    int listings = 0;
    ServiceOptions o;
    o.enumerate = [&] {
      ++listings;
      return ProcList{};
    };
    EXPECT_EQ(_disarm_supervisor_quiet_windows(o), (DisarmResult{c.info, 0})) << c.what;
    EXPECT_EQ(cmds.argvs(), (Argvs{{"schtasks", "/Delete", "/TN", "ZelvaneBackend", "/F"}}))
        << c.what;
    // The stop pass runs whatever the delete command answered, even when it could not run, and a
    // single empty listing is enough to end it.
    EXPECT_EQ(listings, 1) << c.what;
  }
}

// Each pass sees the same three processes, the first being this test itself, which must be
// skipped. That leaves two kills per listing, so three passes would report 6: a pid that comes
// back is counted again.
TEST_F(WindowsTaskTest, TheStopLoopCountsEveryPassAndNeverTheCaller) {
  test::ScriptedCommands cmds;
  cmds.on("schtasks", test::exited(0));
  // Something keeps starting them again.
  int listings = 0;
  std::vector<std::vector<pid_t>> kills;
  ServiceOptions o;
  o.enumerate = [&] {
    ++listings;
    return ProcList{{::getpid(), "zelvane.exe zelvane --serve", "serve"},
                    {21, "zelvane.exe zelvane --serve", "serve"},
                    {20, "zelvanew.exe zelvane --daemon-loop", "daemon-loop"}};
  };
  o.kill = [&](const std::vector<pid_t>& pids) {
    kills.push_back(pids);
    return static_cast<int>(pids.size());
  };
  // The listing never becomes empty, so this time limit is what ends the loop. It has to leave
  // room for at least two passes for the check on `listings` to hold.
  o.clean_kill_s = 1.2;
  DisarmResult d = _disarm_supervisor_quiet_windows(o);
  EXPECT_EQ(d.status, "removed");
  EXPECT_GE(listings, 2);
  EXPECT_EQ(d.killed, 2 * listings);
  // Each pass makes two calls, the daemon at even positions and the worker at odd ones, although
  // the listing names the worker first.
  for (size_t i = 0; i < kills.size(); ++i)
    EXPECT_EQ(kills[i], (i % 2 == 0 ? std::vector<pid_t>{20} : std::vector<pid_t>{21}));
}

TEST_F(WindowsTaskTest, OffWindowsTheArmDoesNothingAndTheDisarmStillStops) {
  play("Linux");
  test::ScriptedCommands cmds;
  int listings = 0;
  ServiceOptions o;
  o.enumerate = [&] {
    // One daemon on the first listing and none afterwards, so the stop loop ends after a single
    // kill and the disarm reports 1.
    return ++listings == 1 ? ProcList{{30, "zelvane --daemon-loop", "daemon-loop"}} : ProcList{};
  };
  o.kill = [](const std::vector<pid_t>& pids) { return static_cast<int>(pids.size()); };
  EXPECT_EQ(_arm_supervisor_quiet_windows(o), (ArmResult{false, std::nullopt, "non-Windows", 0}));
  // Checked before the disarm call, which does list processes. Together with the missing env file
  // it shows that the arm routine returned before doing anything.
  EXPECT_EQ(listings, 0);
  EXPECT_FALSE(fs::exists(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH));
  EXPECT_EQ(_disarm_supervisor_quiet_windows(o), (DisarmResult{"non-Windows", 1}));
  EXPECT_TRUE(cmds.argvs().empty());
}

TEST_F(WindowsTaskTest, TheDispatchersPickThePlatformsRoutine) {
  struct Case {
    const char* platform;
    // Just the leading arguments, enough to tell the platform's tool and action apart; the rest of
    // each command is not compared here.
    std::vector<std::string> first_command;  // empty: nothing runs
    std::string disarm_status;
  } cases[] = {
      {"Windows", {"schtasks", "/Delete"}, "removed"},
      {"Darwin", {"launchctl", "bootout"}, "removed"},
      {"Linux", {"systemctl", "--user", "disable"}, "removed"},
      {"Unsupported", {}, "unsupported"},
      {"FreeBSD", {}, "unsupported"},
  };
  for (const auto& c : cases) {
    play(c.platform);
    test::ScriptedCommands cmds;
    // All three tools are scripted on every platform, so choosing the wrong one shows up as a
    // wrong first command.
    for (const char* tool : {"schtasks", "launchctl", "systemctl"}) cmds.on(tool, test::exited(0));
    int listings = 0;
    ServiceOptions o;
    o.enumerate = [&] {
      ++listings;
      return ProcList{};
    };
    EXPECT_EQ(_disarm_supervisor_quiet(o).status, c.disarm_status) << c.platform;
    auto argvs = cmds.argvs();
    if (c.first_command.empty()) {
      EXPECT_TRUE(argvs.empty()) << c.platform;
      // An unsupported platform does not even list processes, unlike the Windows disarm routine
      // called directly on Linux in the test above, which still stops what it finds.
      EXPECT_EQ(listings, 0) << c.platform;
      EXPECT_EQ(_arm_supervisor_quiet(o), (ArmResult{false, std::nullopt, "unsupported", 0}));
      EXPECT_TRUE(cmds.argvs().empty()) << c.platform;
    } else {
      ASSERT_FALSE(argvs.empty()) << c.platform;
      EXPECT_EQ(std::vector<std::string>(
                    argvs[0].begin(), argvs[0].begin() + static_cast<long>(c.first_command.size())),
                c.first_command)
          << c.platform;
    }
  }
}

}  // namespace
}  // namespace zv::supervisor
