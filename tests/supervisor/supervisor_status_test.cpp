// Whether the supervisor is installed and its restart in place, on every platform's road, with
// scripted tools.
#include "supervisor/supervisor_status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/paths.hpp"
#include "service_fixture.hpp"
#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;

using Argvs = std::vector<std::vector<std::string>>;

// Drives _supervisor_installed and _restart_supervisor through tables of cases, with play()
// choosing the platform and a ScriptedCommands object standing in for the outside tools. Each case
// checks the returned value and what was run to get it: argument vectors, time-outs or, for the
// Windows restart, the order of events. A new ScriptedCommands is made for every loop pass, so its
// recorded calls belong to one case alone. The plist and unit files lie at paths held in core and
// outlast a pass, so a test that varies them has to clear them itself.
class SupervisorStatusTest : public test::ServiceTest {
 protected:
  // An ofstream does not create missing folders and reports no error by itself, so the parents are
  // made first. The unnamed stream opens and closes at once and leaves an empty file: presence is
  // what counts here, not content.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream{p};
  }
};

core::ProcResult said(int code, std::string out, std::string err) {
  core::ProcResult r = test::exited(code, std::move(out));
  r.err = std::move(err);
  return r;
}

// A file decides on macOS and Linux, and the exit code of a schtasks query on Windows. The last
// row has both files present and still expects false, because an unsupported platform looks at
// neither.
TEST_F(SupervisorStatusTest, PresenceOfTheArtefact) {
  struct Case {
    const char* what;
    std::string platform;
    bool plist, unit;
    // Set for the Windows rows only. Without it schtasks stays unscripted, and the other platforms
    // must not call it anyway.
    std::optional<core::ProcResult> query;
    bool installed;
  } cases[] = {
      {"macOS agent file", "Darwin", true, false, std::nullopt, true},
      {"macOS, only a unit file", "Darwin", false, true, std::nullopt, false},
      {"Linux unit file", "Linux", false, true, std::nullopt, true},
      {"Linux, nothing", "Linux", false, false, std::nullopt, false},
      {"Windows task", "Windows", false, false, test::exited(0), true},
      {"Windows, no task", "Windows", false, false, test::exited(1), false},
      {"Windows, no schtasks", "Windows", false, false, test::not_started(), false},
      {"Windows, time-out", "Windows", false, false, test::timed_out(), false},
      {"unsupported", "Unsupported", true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The files of the case before are cleared first: the plist of row one would otherwise turn
    // the expected false of row two into true.
    fs::remove(core::_SUPERVISOR_PLIST_PATH);
    fs::remove(core::_SUPERVISOR_UNIT_PATH);
    if (c.plist) touch(core::_SUPERVISOR_PLIST_PATH);
    if (c.unit) touch(core::_SUPERVISOR_UNIT_PATH);
    play(c.platform);
    test::ScriptedCommands cmds;
    if (c.query) cmds.on("schtasks", *c.query);
    EXPECT_EQ(_supervisor_installed(), c.installed) << c.what;
    if (c.platform == "Windows") {
      // ASSERT rather than EXPECT, so that calls()[0] below is not reached with an empty list.
      ASSERT_EQ(cmds.calls().size(), 1u) << c.what;
      EXPECT_EQ(cmds.calls()[0].argv,
                (std::vector<std::string>{"schtasks", "/Query", "/TN", "ZelvaneBackend"}));
      EXPECT_EQ(cmds.calls()[0].timeout, std::chrono::seconds(15));
    } else {
      EXPECT_TRUE(cmds.calls().empty()) << c.what;
    }
  }
}

// The message is standard error when that is not empty, else standard output, else a fixed text.
// The choice is made before trimming: an error of "   \n" is not empty, so it wins over "out" and
// then trims down to "".
TEST_F(SupervisorStatusTest, RestartMessages) {
  const std::string target = "gui/" + std::to_string(::getuid()) + "/com.vxresearch.supervisor";
  // Behind two blanks this makes 172 characters. Trimming comes before the cut, so 160 letters are
  // left; cutting first would leave only 158.
  const std::string long_err(170, 'r');
  struct Case {
    const char* what;
    std::string platform;
    core::ProcResult answer;
    std::pair<bool, std::string> want;
  } cases[] = {
      {"macOS restarted", "Darwin", test::exited(0), {true, "restarted"}},
      {"macOS, nothing said", "Darwin", test::exited(1), {false, "kickstart non-zero"}},
      {"macOS, only standard output", "Darwin", said(1, " busy \n", ""), {false, "busy"}},
      {"macOS, blank error wins and is empty", "Darwin", said(1, "out", "   \n"), {false, ""}},
      {"macOS, long error cut to 160",
       "Darwin",
       said(1, "", "  " + long_err),
       {false, long_err.substr(0, 160)}},
      {"macOS, cannot run",
       "Darwin",
       test::not_started(),
       {false, "StartError: No such file or directory"}},
      {"macOS, time-out",
       "Darwin",
       test::timed_out(),
       {false, "TimeoutError: Command 'launchctl kickstart -k " + target +
                   "' timed out after 30 seconds"}},
      {"Linux restarted", "Linux", test::exited(0), {true, "restarted"}},
      {"Linux, nothing said", "Linux", test::exited(3), {false, "restart non-zero"}},
      {"Linux, error",
       "Linux",
       said(1, "", "Failed to restart: Unit not found.\n"),
       {false, "Failed to restart: Unit not found."}},
  };
  // Both files stay for the whole loop, since without them the restart returns "not installed"
  // before it runs a tool.
  touch(core::_SUPERVISOR_PLIST_PATH);
  touch(core::_SUPERVISOR_UNIT_PATH);
  for (const auto& c : cases) {
    play(c.platform);
    test::ScriptedCommands cmds;
    // Both tools give the same answer, so the result alone cannot tell which one ran; the argument
    // vector checked below does.
    cmds.on("launchctl", c.answer);
    cmds.on("systemctl", c.answer);
    EXPECT_EQ(_restart_supervisor(), c.want) << c.what;
    ASSERT_EQ(cmds.calls().size(), 1u) << c.what;
    std::vector<std::string> want =
        c.platform == "Darwin" ? std::vector<std::string>{"launchctl", "kickstart", "-k", target}
                               : std::vector<std::string>{"systemctl", "--user", "restart",
                                                          "vxresearch-supervisor.service"};
    EXPECT_EQ(cmds.calls()[0].argv, want) << c.what;
    EXPECT_EQ(cmds.calls()[0].timeout, std::chrono::seconds(30)) << c.what;
  }
}

// Neither file is created here, so the test relies on both paths being empty when it begins.
TEST_F(SupervisorStatusTest, NotInstalledRunsNothing) {
  for (const char* platform : {"Darwin", "Linux", "Unsupported"}) {
    play(platform);
    test::ScriptedCommands cmds;
    EXPECT_EQ(_restart_supervisor(), (std::pair<bool, std::string>{false, "not installed"}));
    EXPECT_TRUE(cmds.calls().empty()) << platform;
  }
  // On Windows only schtasks can tell that the task is missing, so one /Query is expected, and
  // neither /End nor /Run after it.
  play("Windows");
  test::ScriptedCommands cmds;
  cmds.on("schtasks", test::exited(1));
  EXPECT_EQ(_restart_supervisor(), (std::pair<bool, std::string>{false, "not installed"}));
  EXPECT_EQ(cmds.argvs(), (Argvs{{"schtasks", "/Query", "/TN", "ZelvaneBackend"}}));
}

// A daemon started by the arm is no instance of the task: /End leaves it running, so it is
// stopped before /Run, or the fresh instance would meet its lock and end at once.
TEST_F(SupervisorStatusTest, WindowsRestartStopsWhatTheTaskDoesNotOwnBeforeRunningIt) {
  play("Windows");
  struct Case {
    const char* what;
    // Answers to /End and /Run. A failing /End is tolerated, whether it exits with 1 or cannot
    // start; the result follows from /Run alone.
    core::ProcResult end, run;
    std::pair<bool, std::string> want;
  } cases[] = {
      {"restarted", test::exited(0), test::exited(0), {true, "restarted"}},
      {"no instance to end",
       said(1, "", "ERROR: no instance running"),
       test::exited(0),
       {true, "restarted"}},
      {"end cannot run", test::not_started(), test::exited(0), {true, "restarted"}},
      {"run refused, nothing said",
       test::exited(0),
       test::exited(1),
       {false, "schtasks /Run non-zero"}},
      {"run cannot run",
       test::exited(0),
       test::not_started(),
       {false, "StartError: No such file or directory"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    test::ScriptedCommands cmds;
    // Verbs, listings and kills go into one list, so a single comparison checks their order across
    // tools and processes. /Query falls through to exit code 0, which means the task is installed.
    cmds.on("schtasks", [&](const std::vector<std::string>& argv) {
      events.push_back(argv[1]);
      if (argv[1] == "/End") return c.end;
      if (argv[1] == "/Run") return c.run;
      return test::exited(0);
    });
    // The first listing shows the processes and later ones are empty, as if the kill had worked.
    // The test's own pid is in the first one and must not show up among the kills.
    int listings = 0;
    ServiceOptions o;
    o.enumerate = [&] {
      events.push_back("list");
      return ++listings == 1 ? ProcList{{::getpid(), "zelvane.exe zelvane --restart", "other"},
                                        {61, "zelvanew.exe zelvane --daemon-loop", "daemon-loop"},
                                        {62, "zelvane.exe zelvane --serve", "serve"}}
                             : ProcList{};
    };
    // Only records the pids and reports them all as stopped. No signal is sent, as 61 and 62 may
    // be real processes on this machine.
    o.kill = [&](const std::vector<pid_t>& pids) {
      for (pid_t p : pids) events.push_back("kill " + std::to_string(p));
      return static_cast<int>(pids.size());
    };
    EXPECT_EQ(_restart_supervisor(o), c.want) << c.what;
    // The same seven events in each case: a failed /End does not shorten the road, and /Run comes
    // only after the second listing.
    EXPECT_EQ(events, (std::vector<std::string>{"/Query", "/End", "list", "kill 61", "kill 62",
                                                "list", "/Run"}))
        << c.what;
    for (const auto& call : cmds.calls()) {
      // /Query is left out because its limit is 15 seconds, not 20.
      if (call.argv[1] != "/Query") {
        EXPECT_EQ(call.timeout, std::chrono::seconds(20)) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace zv::supervisor
