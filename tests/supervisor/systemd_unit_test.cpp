// The Linux supervisor against the fake service managers first on PATH: real processes of the
// fake launcher in a program folder with an awkward name, a unit that the fake systemctl runs
// as systemd would read it, and every tool call in its journal. The listings are narrowed to
// this test's own launcher, so nothing else on the machine is ever counted or stopped. Error
// roads that no fake tool can play (a tool that cannot start, a time-out) run on scripted
// commands.
#include "supervisor/systemd_unit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/fileio.hpp"
#include "service_fixture.hpp"
#include "supervisor/processes.hpp"
#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;

using Argvs = std::vector<std::vector<std::string>>;

// Arms and disarms the supervisor's user unit and checks the returned result, the tool calls, the
// files on disk and the fate of real processes. SystemdUnitTest works with real launcher processes
// and the fake tools, whose journal gives the order of an arming: linger query, reload, import of
// session variables, enable. SystemdUnitScriptedTest builds on it but feeds made-up process lists
// through listing() and scripted answers through ScriptedCommands. Many tests compare a whole
// ArmResult or DisarmResult, so the count of stopped processes is checked together with the
// status.
const std::string kUnit = "vxresearch-supervisor.service";

// The kernel separates the arguments with NUL bytes, so splitting there keeps an argument with
// blanks in one piece and an empty one in its place. A process that is gone gives an empty list.
std::vector<std::string> proc_cmdline(pid_t pid) {
  std::string raw = core::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class SystemdUnitTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Makes the launcher's folder the program folder, so that the paths arming writes into the
    // unit lead to this test's own launcher.
    use_program_dir(launchers_.program_dir());
    play("Linux");
  }
  // The real lister and killer, narrowed to this test's launcher.
  ServiceOptions mine(std::optional<double> wait = std::nullopt) {
    // Captured by value below, because the enumerator is called after this method has returned.
    std::string launcher = launchers_.launcher().string();
    ServiceOptions o;
    // A process counts when its command line begins with the launcher's path and a blank. The
    // blank keeps out a longer name that merely starts the same way.
    o.enumerate = [launcher] {
      ProcList out;
      for (auto& p : _enumerate_research_py_procs_posix())
        if (p.cmdline.rfind(launcher + " ", 0) == 0) out.push_back(p);
      return out;
    };
    // Without a value the length of the wait is left to the code being tested.
    o.daemon_wait_s = wait;
    return o;
  }
  fs::path unit_file() const { return core::_SUPERVISOR_UNIT_PATH; }
  fs::path env_file() const { return core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH; }
  // Arming fills the env file from this template, so its single line is what the env file has to
  // hold afterwards.
  void write_template() {
    fs::create_directories(program_dir() / "scripts");
    std::ofstream(program_dir() / "scripts" / "vx-supervisor.env.example") << "# keys\n";
  }
  // A stub with content that arming would replace, so a test can tell an untouched unit from a
  // rewritten one.
  void write_unit() {
    fs::create_directories(unit_file().parent_path());
    std::ofstream(unit_file()) << "[Unit]\n";
  }
  // The session variables are left empty for the caller to add. The PATH value comes from the same
  // function the supervisor uses, so comparing units shows that it was used, not that it is right.
  detail::UnitInputs expected_inputs() const {
    detail::UnitInputs in;
    in.module_dir = program_dir().string();
    in.launcher = launchers_.launcher().string();
    in.env_file = env_file().string();
    in.path_value = _supervisor_path_value();
    in.log_dir = (program_dir() / "logs").string();
    return in;
  }

  test::FakeLaunchers launchers_{test::kAwkwardFolder};
};

TEST_F(SystemdUnitTest, ArmingWritesStartsAndFindsTheDaemon) {
  write_template();
  tools().answer({"loginctl"}, 0, "Linger=no\n");
  // The blanks around the value are there to be trimmed: the unit must hold ":5".
  set_env("DISPLAY", "  :5  ");
  set_env("XDG_RUNTIME_DIR", "/run/user/4242");
  // Running before the arming, this is the one process it has to stop: the 1 at the end of the
  // expected ArmResult.
  pid_t serve = launchers_.start({"--serve", "--port", "8123"});

  ArmResult r;
  auto lines = logged([&] { r = _arm_supervisor_linux(mine()); });

  std::vector<pid_t> started = tools().started();
  ASSERT_EQ(started.size(), 1u);
  // The daemon's pid is found through the process listing, and it must be the one the fake
  // systemctl noted when it started the unit.
  EXPECT_EQ(r, (ArmResult{true, started[0], "", 1}));
  // The order matters: without the reload systemd would still work from its old view of the unit
  // files, and variables imported after enable would come too late for the daemon it starts.
  EXPECT_EQ(tools().journal(),
            (Argvs{{"loginctl", "show-user", "zvtester", "--property=Linger"},
                   {"systemctl", "--user", "daemon-reload"},
                   {"systemctl", "--user", "import-environment", "DISPLAY", "XDG_RUNTIME_DIR"},
                   {"systemctl", "--user", "enable", "--now", kUnit}}));
  EXPECT_EQ(at(lines, "WARN"),
            (std::vector<std::string>{
                "[supervisor-linux] loginctl Linger=no for this user. Run `sudo loginctl "
                "enable-linger $USER` so daemon-loop survives logout."}));

  // What systemd made of the unit: the launcher and the env file as they are on disk.
  EXPECT_EQ(proc_cmdline(started[0]),
            (std::vector<std::string>{launchers_.launcher().string(), "--daemon-loop", "--env-file",
                                      env_file().string()}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started[0]) + "/cwd"), program_dir());
  detail::UnitInputs in = expected_inputs();
  in.graphical = {{"DISPLAY", ":5"}, {"XDG_RUNTIME_DIR", "/run/user/4242"}};
  // The unit must equal, byte for byte, what unit_content makes of these inputs.
  EXPECT_EQ(core::read_file(unit_file()), detail::unit_content(in));
  EXPECT_TRUE(fs::is_directory(program_dir() / "logs"));
  EXPECT_EQ(core::read_file(env_file()), "# keys\n");
  EXPECT_TRUE(test::ended(serve));

  // Removing it stops the unit's daemon through the manager; nothing is left to clear.
  DisarmResult d = _disarm_supervisor_linux(mine());
  // The 0 shows that `disable --now` had already ended the daemon, so the clearing afterwards
  // found nothing of its own to stop.
  EXPECT_EQ(d, (DisarmResult{"removed", 0}));
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_TRUE(test::ended(started[0]));
}

// Arming over an active unit: `enable --now` leaves it as it runs, as systemd does, so its
// daemon keeps what it read at its start; with settings written for it the unit is restarted,
// and its daemon is a new one.
TEST_F(SystemdUnitTest, ArmingOverAnActiveUnitRestartsItOnlyForWrittenSettings) {
  write_template();
  tools().answer({"loginctl"}, 0, "Linger=yes\n");
  ArmResult first = _arm_supervisor_linux(mine());
  // Stops the test when no daemon was found, as the pid is dereferenced below.
  ASSERT_TRUE(first.daemon_pid) << first.info;
  // Marks where the journal stands, so that only the calls of the later armings are looked at.
  const auto before = tools().journal().size();

  ArmResult again = _arm_supervisor_linux(mine());
  EXPECT_EQ(again.daemon_pid, first.daemon_pid) << again.info;
  EXPECT_EQ(tools().started().size(), 1u);
  EXPECT_FALSE(test::ended(*first.daemon_pid));

  ServiceOptions written = mine();
  written.restart_running = true;
  ArmResult restarted = _arm_supervisor_linux(written);
  ASSERT_EQ(tools().started().size(), 2u);
  EXPECT_EQ(restarted.daemon_pid, tools().started()[1]) << restarted.info;
  EXPECT_TRUE(test::ended(*first.daemon_pid));
  const Argvs journal = tools().journal();
  const Argvs tail(journal.begin() + static_cast<long>(before), journal.end());
  // Third from the end: the question is put before enable, because after `enable --now` the unit
  // would be active in either case. A unit that enable has just started has read the new settings
  // and needs no restart.
  EXPECT_EQ(tail.rbegin()[2], (std::vector<std::string>{"systemctl", "--user", "is-active", kUnit}));
  EXPECT_EQ(tail.rbegin()[1], (std::vector<std::string>{"systemctl", "--user", "enable", "--now", kUnit}));
  EXPECT_EQ(tail.back(), (std::vector<std::string>{"systemctl", "--user", "restart", kUnit}));
  // FakeLaunchers kills only what it started itself. This daemon came from the fake systemctl, so
  // it is taken down through its unit.
  _disarm_supervisor_linux(mine());
}

// Old workers are stopped only once enable has succeeded, so a failed arming leaves the running
// serve process alone. The info is a fixed prefix with standard error, or standard output when
// that is empty, trimmed and then cut to 120 characters.
TEST_F(SystemdUnitTest, EnableFailuresStopBeforeAnyProcessIsTouched) {
  pid_t serve = launchers_.start({"--serve"});
  // Ten more than the limit. With the line break and two blanks in front, a cut made before
  // trimming would leave 117 letters instead of 120.
  const std::string long_err(130, 'e');
  struct Case {
    const char* what;
    int exit;
    std::string out, err;
    std::string info;
  } cases[] = {
      {"empty output", 1, "", "", "systemctl enable --now failed: "},
      {"standard output when the error is empty", 4, "  Unit is masked.\n", "",
       "systemctl enable --now failed: Unit is masked."},
      {"long error, trimmed then cut", 1, "ignored", "\n  " + long_err + "  \n",
       "systemctl enable --now failed: " + long_err.substr(0, 120)},
  };
  for (const auto& c : cases) {
    // Only enable is made to fail, so the arming gets past the reload and writes the unit first.
    tools().answer({"systemctl", "--user", "enable"}, c.exit, c.out, c.err);
    ArmResult r = _arm_supervisor_linux(mine());
    EXPECT_EQ(r, (ArmResult{false, std::nullopt, c.info, 0})) << c.what;
    EXPECT_TRUE(fs::exists(unit_file())) << c.what;  // written, and left in place
  }
  EXPECT_TRUE(tools().started().empty());
  EXPECT_TRUE(test::alive(serve) && !test::ended(serve));
}

TEST_F(SystemdUnitTest, AUnitSystemdCannotStartFailsTheArming) {
  // Without execute permission the launcher is still there, but the unit's command cannot be run.
  fs::permissions(launchers_.launcher(), fs::perms::owner_read | fs::perms::owner_write);
  ArmResult r = _arm_supervisor_linux(mine());
  EXPECT_FALSE(r.installed_ok);
  // Only the first 20 characters of the path are compared, as the message is cut and a long
  // temporary path may not fit in whole.
  EXPECT_EQ(r.info.rfind("systemctl enable --now failed: Job for " + kUnit + " failed: Command " +
                             launchers_.launcher().string().substr(0, 20),
                         0),
            0u)
      << r.info;
  // The limit of 120 applies to the tool's message alone; the prefix comes on top of it.
  EXPECT_LE(core::char_count(r.info), std::string("systemctl enable --now failed: ").size() + 120);
  EXPECT_TRUE(tools().started().empty());
}

// Three phrases mean there was no unit: "does not exist", "no such file" and "not loaded", in any
// case and on either stream. Other failures return the tool's text, trimmed and cut to 100
// characters, or a fixed text when it said nothing.
TEST_F(SystemdUnitTest, DisarmingStatuses) {
  const std::string long_err(150, 'x');
  struct Case {
    const char* what;
    int exit;
    std::string out, err;
    std::string status;
  } cases[] = {
      {"disabled", 0, "", "", "removed"},
      {"unit does not exist", 1, "",
       "Failed to disable unit: Unit file " + kUnit + " does not exist.\n", "no-task"},
      {"no such file, on standard output, upper case", 1, "NO SUCH FILE or directory", "",
       "no-task"},
      {"not loaded, mixed case", 5, "", "Unit " + kUnit + " Not Loaded.", "no-task"},
      {"other error, cut to 100", 1, "", "  " + long_err + "\n", long_err.substr(0, 100)},
      {"other error on standard output", 1, "Access denied\n", "", "Access denied"},
      {"nothing said", 1, "", "", "systemctl returned non-zero"},
  };
  for (const auto& c : cases) {
    tools().answer({"systemctl", "--user", "disable"}, c.exit, c.out, c.err);
    // Written anew for each case, because the disarm of the case before deleted it.
    write_unit();
    size_t before = tools().journal().size();
    DisarmResult d = _disarm_supervisor_linux(mine());
    EXPECT_EQ(d, (DisarmResult{c.status, 0})) << c.what;
    // The file goes even when disable failed, and the reload below is made in every case, so
    // systemd does not keep a unit that is no longer on disk.
    EXPECT_FALSE(fs::exists(unit_file())) << c.what;
    Argvs calls = tools().journal();
    EXPECT_EQ(Argvs(calls.begin() + static_cast<long>(before), calls.end()),
              (Argvs{{"systemctl", "--user", "disable", "--now", kUnit},
                     {"systemctl", "--user", "daemon-reload"}}))
        << c.what;
  }
}

TEST_F(SystemdUnitTest, AUnitFileThatCannotBeDeletedIsReported) {
  // A folder with something in it where the unit file should be: the delete fails.
  fs::create_directories(unit_file() / "held");
  DisarmResult d = _disarm_supervisor_linux(mine());
  // Only the frame of the message is checked, since the text inside comes from the system's own
  // error.
  EXPECT_EQ(d.status.rfind("removed (unit unlink warning: ", 0), 0u) << d.status;
  EXPECT_EQ(d.status.back(), ')');
  // Any other status stays as it was.
  tools().answer({"systemctl", "--user", "disable"}, 1, "", "Unit file does not exist.");
  // The folder still blocks the delete here, yet the warning is added to "removed" alone.
  EXPECT_EQ(_disarm_supervisor_linux(mine()).status, "no-task");
}

TEST_F(SystemdUnitTest, DisarmingClearsLeftoverDaemonsAndWorkers) {
  // Even with no unit to disable, disarming goes on to clear processes that were started some
  // other way.
  tools().answer({"systemctl", "--user", "disable"}, 1, "",
                 "Unit file " + kUnit + " does not exist.");
  pid_t daemon = launchers_.start({"--daemon-loop"});
  pid_t serve = launchers_.start({"--serve", "--port", "8001"});
  pid_t other = launchers_.start({"--doctor"});
  DisarmResult d = _disarm_supervisor_linux(mine());
  // The 2 stands for the daemon and the serve process; the --doctor one has the role of neither
  // and keeps running.
  EXPECT_EQ(d, (DisarmResult{"no-task", 2}));
  EXPECT_TRUE(test::ended(daemon));
  EXPECT_TRUE(test::ended(serve));
  EXPECT_FALSE(test::ended(other));
}

TEST_F(SystemdUnitTest, RootIsRefusedAndNothingIsTouched) {
  // Template and unit are put in place first, so that an arming or disarming that went ahead would
  // leave a trace: an env file, a changed unit or a missing one.
  write_template();
  write_unit();
  as_root();
  pid_t serve = launchers_.start({"--serve"});
  EXPECT_EQ(_arm_supervisor_linux(mine()),
            (ArmResult{false, std::nullopt,
                       "refuse: do not run under sudo (user unit must be in your own home)", 0}));
  EXPECT_EQ(_disarm_supervisor_linux(mine()), (DisarmResult{"refuse: do not run under sudo", 0}));
  // The refusal comes before the first tool call, so even the linger query is absent.
  EXPECT_TRUE(tools().journal().empty());
  EXPECT_FALSE(fs::exists(env_file()));
  EXPECT_EQ(core::read_file(unit_file()), "[Unit]\n");
  EXPECT_FALSE(test::ended(serve));
}

// The roads no fake tool can take, on scripted commands (nothing runs).
class SystemdUnitScriptedTest : public SystemdUnitTest {
 protected:
  void SetUp() override {
    SystemdUnitTest::SetUp();
    write_template();
  }
  // Returns the same list at every call, even after a kill, which merely counts the pids. A daemon
  // in the list therefore counts as running before the arm, while a list without one makes the
  // wait run its full length.
  ServiceOptions listing(ProcList procs, double wait = 1.0) {
    ServiceOptions o;
    o.enumerate = [procs] { return procs; };
    o.kill = [](const std::vector<pid_t>& pids) { return static_cast<int>(pids.size()); };
    o.daemon_wait_s = wait;
    return o;
  }
};

// A tool that cannot start or runs out of time is reported as "systemctl exception: ...", apart
// from the "failed" text for a non-zero exit. The time-out text names the whole command and its
// limit.
TEST_F(SystemdUnitScriptedTest, ToolsThatCannotRun) {
  struct Case {
    const char* what;
    core::ProcResult enable;
    std::string info;
  } cases[] = {
      {"not started", test::not_started(), "systemctl exception: No such file or directory"},
      {"timed out", test::timed_out(),
       "systemctl exception: Command 'systemctl --user enable --now " + kUnit +
           "' timed out after 15 seconds"},
  };
  for (const auto& c : cases) {
    test::ScriptedCommands cmds;
    // The verb is the third argument, behind "systemctl" and "--user". Every verb but enable
    // succeeds, so the message can come from that step only.
    cmds.on("systemctl", [&](const std::vector<std::string>& argv) {
      return argv[2] == "enable" ? c.enable : test::exited(0);
    });
    ArmResult r = _arm_supervisor_linux(listing({{5, "zelvane --serve", "serve"}}));
    // The listed serve process would be counted if it were killed, so the 0 shows that the arming
    // ended before that step.
    EXPECT_EQ(r, (ArmResult{false, std::nullopt, c.info, 0})) << c.what;
  }
  {
    // The restart of an active unit for settings written into the file: the bound the restart
    // command gives the same call.
    test::ScriptedCommands cmds;
    // The answer "active" to is-active, together with restart_running, is what leads to the
    // restart; enable succeeds on the way.
    cmds.on("systemctl", [](const std::vector<std::string>& argv) {
      if (argv[2] == "is-active") return test::exited(0, "active\n");
      return argv[2] == "restart" ? test::timed_out() : test::exited(0);
    });
    ServiceOptions written = listing({{5, "zelvane --serve", "serve"}});
    written.restart_running = true;
    EXPECT_EQ(_arm_supervisor_linux(written).info,
              "systemctl exception: Command 'systemctl --user restart " + kUnit + "' timed out after 30 seconds");
  }
  // Disabling.
  test::ScriptedCommands cmds;
  // The runners above lived in inner scopes and are gone by now, so this one alone answers.
  cmds.on("systemctl", [](const std::vector<std::string>& argv) {
    return argv[2] == "disable" ? test::timed_out() : test::exited(0);
  });
  EXPECT_EQ(_disarm_supervisor_linux(listing({})).status,
            "systemctl exception: Command 'systemctl --user disable --now " + kUnit +
                "' timed out after 15 seconds");
}

// Values are trimmed, and blank ones count as unset. The order is fixed, whatever order the
// variables were set in. The missing DISPLAY is warned about only when none of the four is usable:
// the runtime folder alone gives no warning. A value with a line break is dropped whole, because
// in the unit file the rest would become a directive of its own, here an ExecStartPre.
TEST_F(SystemdUnitScriptedTest, GraphicalSessionVariablesAndTheImport) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> env_lines;  // after the PATH line
    std::vector<std::string> imported;   // no import when empty
    // Parts of the expected warnings, in order. Their number must match too, so an extra warning
    // fails the case.
    std::vector<std::string> warns;
  } cases[] = {
      {"none", {}, {}, {}, {"no DISPLAY in the calling shell"}},
      {"only blanks",
       {{"DISPLAY", "   "}, {"WAYLAND_DISPLAY", ""}},
       {},
       {},
       {"no DISPLAY in the calling shell"}},
      {"only the runtime folder",
       {{"XDG_RUNTIME_DIR", "/run/user/7"}},
       {"Environment=\"XDG_RUNTIME_DIR=/run/user/7\""},
       {"XDG_RUNTIME_DIR"},
       {}},
      {"all four, trimmed, in their order",
       {{"XDG_RUNTIME_DIR", "/run/user/7"},
        {"XAUTHORITY", " /home/u/.Xauthority "},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"DISPLAY", " :0 "}},
       {"Environment=\"DISPLAY=:0\"", "Environment=\"WAYLAND_DISPLAY=wayland-0\"",
        "Environment=\"XAUTHORITY=/home/u/.Xauthority\"",
        "Environment=\"XDG_RUNTIME_DIR=/run/user/7\""},
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"},
       {}},
      {"a line break is left out",
       {{"DISPLAY", ":0\nExecStartPre=/bin/sh"}, {"XAUTHORITY", "/x"}},
       {"Environment=\"XAUTHORITY=/x\""},
       {"XAUTHORITY"},
       {"DISPLAY holds a control character"}},
  };
  for (const auto& c : cases) {
    // Lives for one pass, so the variables are put back before the next case begins.
    std::vector<std::unique_ptr<testkit::ScopedEnv>> env;
    for (const auto& [name, value] : c.set)
      env.push_back(std::make_unique<testkit::ScopedEnv>(name, value));
    test::ScriptedCommands cmds;
    cmds.on("systemctl", test::exited(0));
    cmds.on("loginctl", test::exited(0, "Linger=yes\n"));
    ArmResult r;
    auto lines = logged([&] {
      r = _arm_supervisor_linux(listing({{9, "z --daemon-loop", "daemon-loop"}}));
    });
    // The daemon listed before the arm is the one after: it was running already.
    EXPECT_EQ(r, (ArmResult{true, 9, "", 0, 0, true})) << c.what;

    std::vector<std::string> env_lines;
    // Collects the Environment lines without the PATH one, which does not depend on the case.
    std::istringstream unit(core::read_file(unit_file()).value_or(""));
    for (std::string l; std::getline(unit, l);)
      if (l.rfind("Environment=", 0) == 0 && l.rfind("Environment=\"PATH=", 0) != 0)
        env_lines.push_back(l);
    EXPECT_EQ(env_lines, c.env_lines) << c.what;

    std::vector<std::string> imported;
    // The names follow the three words "systemctl --user import-environment". When no import is
    // made the list stays empty, as the first two cases expect.
    for (const auto& argv : cmds.argvs())
      if (argv.size() > 2 && argv[2] == "import-environment")
        imported.assign(argv.begin() + 3, argv.end());
    EXPECT_EQ(imported, c.imported) << c.what;

    auto warns = at(lines, "WARN");
    // The loop below indexes both lists with one counter, so their sizes have to agree before it
    // starts.
    ASSERT_EQ(warns.size(), c.warns.size()) << c.what;
    for (size_t i = 0; i < warns.size(); ++i)
      EXPECT_NE(warns[i].find(c.warns[i]), std::string::npos) << c.what << ": " << warns[i];
  }
}

TEST_F(SystemdUnitScriptedTest, AFailedImportIsOnlyAWarningAndALateDaemonIsReported) {
  test::ScriptedCommands cmds;
  cmds.on("loginctl", test::exited(0, "Linger=yes"));
  // Only the import fails. The daemon's own variables are written in the unit, so the arming can
  // go on without it.
  cmds.on("systemctl", [](const std::vector<std::string>& argv) {
    return argv[2] == "import-environment" ? test::not_started() : test::exited(0);
  });
  set_env("DISPLAY", ":1");
  ArmResult r;
  auto lines = logged([&] {
    // The list holds no daemon, so the wait of 0.6 seconds runs out. The serve process in it is
    // still stopped and gives the count of 1.
    r = _arm_supervisor_linux(listing({{4, "z --serve", "serve"}}, 0.6));
  });
  // The arming counts as installed because enable succeeded; the missing daemon shows only as an
  // empty pid and in the info, which gives the wait as 0.6 without trailing zeros.
  EXPECT_EQ(r, (ArmResult{true, std::nullopt, "daemon-loop did not appear within 0.6s", 1}));
  EXPECT_EQ(at(lines, "WARN"),
            (std::vector<std::string>{"[supervisor-linux] import-environment failed (non-fatal): "
                                      "No such file or directory"}));
}

// The answer is "yes" or "no" only when loginctl ends with 0 and its output holds that marker, in
// any case. Everything else is "unknown", even "Linger=yes" with exit code 1.
TEST_F(SystemdUnitScriptedTest, LingerStatus) {
  struct Case {
    const char* what;
    // USER comes first, and LOGNAME is used when USER is empty. With no name from either there is
    // nobody to ask about, so loginctl is not run.
    std::optional<std::string> user, logname;
    std::optional<core::ProcResult> answer;  // none: the probe must not run
    std::string status;
    std::string asked_for;
  } cases[] = {
      {"on", "ann", std::nullopt, test::exited(0, "Linger=yes\n"), "yes", "ann"},
      {"on, any case", "ann", std::nullopt, test::exited(0, "LINGER=Yes"), "yes", "ann"},
      {"off", "ann", std::nullopt, test::exited(0, "Linger=no\n"), "no", "ann"},
      {"neither marker", "ann", std::nullopt, test::exited(0, "Linger=\n"), "unknown", "ann"},
      {"non-zero", "ann", std::nullopt, test::exited(1, "Linger=yes"), "unknown", "ann"},
      {"no loginctl", "ann", std::nullopt, test::not_started(), "unknown", "ann"},
      {"empty USER, LOGNAME used", "", "bob", test::exited(0, "Linger=yes"), "yes", "bob"},
      {"no account name", std::nullopt, "", std::nullopt, "unknown", ""},
  };
  for (const auto& c : cases) {
    // Both variables are replaced in every case, or the name of the account running the tests
    // would slip in where a case wants none.
    testkit::ScopedEnv user("USER", c.user), logname("LOGNAME", c.logname);
    test::ScriptedCommands cmds;
    if (c.answer) cmds.on("loginctl", *c.answer);
    EXPECT_EQ(_check_linger_status(), c.status) << c.what;
    // Stays empty for the case without an account name, which makes the comparison below a check
    // that no command ran.
    Argvs want;
    if (c.answer) want = {{"loginctl", "show-user", c.asked_for, "--property=Linger"}};
    EXPECT_EQ(cmds.argvs(), want) << c.what;
  }
}

}  // namespace
}  // namespace zv::supervisor
