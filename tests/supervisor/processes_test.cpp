// Finding the program's processes: the listing parsers as tables, the commands as they are
// run, and the real `ps` against processes of the fake launcher.
#include "supervisor/processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "supervisor/platform_probe.hpp"
#include "supervisor/process_kill.hpp"
#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

using test::exited;
using test::ScriptedCommands;

// The daemon flag wins over the serve flag wherever each stands in the command line. Flags are
// found as plain text, so "--serve-forever" counts as serve, but case matters and "--SERVE" ends
// up as other.
TEST(ProcRole, FlagsInOrder) {
  struct Case {
    const char* cmd;
    const char* role;
  };
  const Case cases[] = {
      {"/opt/z/zelvane --daemon-loop --serve", "daemon-loop"},
      {"zelvane --serve --daemon-loop", "daemon-loop"},
      {"zelvane --serve --port 8001", "serve"},
      {"zelvane --serve-forever", "serve"},
      {"zelvane --doctor", "other"},
      {"zelvane --retire", "other"},
      {"zelvane --SERVE", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(_proc_role(c.cmd), c.role) << c.cmd;
}

TEST(PsListing, RecordsOfTheLaunchersProcesses) {
  // The blank in this path matters: cutting the command at its first blank would give "/Users/a",
  // so such a launcher can only be recognised by comparing the whole path with the start of the
  // command.
  const std::string launcher = "/Users/a b/Apps/zelvane";
  struct Case {
    const char* name;
    std::string out;
    ProcList want;
  };
  // A command belongs to the launcher when its first word has the file name zelvane, or when it
  // starts with the full launcher path followed by a blank or the end. That is why 302 is kept but
  // 303, running "zelvane2", is not, and why 205 fails although a folder in its path is called
  // zelvane. Blanks around the command are trimmed while runs of blanks inside it stay, as 402
  // shows.
  const Case cases[] = {
      {"roles_in_listing_order",
       "  101 /opt/z/zelvane --daemon-loop\n"
       "  102 /opt/z/zelvane --serve --port 8001\n"
       "  103 zelvane --doctor\n"
       "  104 ./zelvane --serve\n",
       {{101, "/opt/z/zelvane --daemon-loop", "daemon-loop"},
        {102, "/opt/z/zelvane --serve --port 8001", "serve"},
        {103, "zelvane --doctor", "other"},
        {104, "./zelvane --serve", "serve"}}},
      {"only_naming_the_launcher_is_not_running_it",
       "  201 vim /opt/z/zelvane\n"
       "  202 tail -f /opt/z/zelvane --serve\n"
       "  203 sh -c sleep 30 zelvane\n"
       "  204 /opt/z/zelvane-old --serve\n"
       "  205 /opt/zelvane/bin/tool --serve\n",
       {}},
      {"launcher_path_with_blanks_as_prefix",
       "  301 /Users/a b/Apps/zelvane --daemon-loop\n"
       "  302 /Users/a b/Apps/zelvane\n"
       "  303 /Users/a b/Apps/zelvane2 --serve\n",
       {{301, "/Users/a b/Apps/zelvane --daemon-loop", "daemon-loop"},
        {302, "/Users/a b/Apps/zelvane", "other"}}},
      {"unparsable_lines_skipped",
       "  401\n"
       "abc zelvane --serve\n"
       "\n"
       "  -5 zelvane --serve\n"
       "402\t  zelvane   --serve  --port  9  \r\n",
       {{402, "zelvane   --serve  --port  9", "serve"}}},
      {"same_pid_twice_kept",
       "7 zelvane --serve\n7 zelvane --serve\n",
       {{7, "zelvane --serve", "serve"}, {7, "zelvane --serve", "serve"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parse_ps_listing(c.out, launcher), c.want);
  }
}

TEST(PsListing, CommandAndItsFailures) {
  const std::string uid = std::to_string(::getuid());
  {
    ScriptedCommands cmds;
    // A pid of this process: this user's, with this home folder.
    const pid_t me = ::getpid();
    // A made-up pid would not do here, since the listing also checks which user and home folder a
    // process belongs to.
    cmds.on("ps", exited(0, "  " + std::to_string(me) + " zelvane --serve\n"));
    EXPECT_EQ(_enumerate_research_py_procs_posix(), (ProcList{{me, "zelvane --serve", "serve"}}));
    ASSERT_EQ(cmds.calls().size(), 1u);
    // The equals signs after the column names leave the headers empty, so ps prints no title line,
    // and "-ww" keeps long command lines from being cut, which could lose a role flag.
    EXPECT_EQ(cmds.calls()[0].argv,
              (std::vector<std::string>{"ps", "-ww", "-U", uid, "-o", "pid=,command="}));
    EXPECT_EQ(cmds.calls()[0].timeout, std::chrono::seconds(10));
  }
  struct Case {
    const char* name;
    core::ProcResult answer;
  };
  // The first answer holds a well-formed line on purpose: after a non-zero exit the output is not
  // used, unlike the wmic listing, which ignores the status.
  const Case failures[] = {
      {"non_zero_exit_with_lines", exited(1, "  12 zelvane --serve\n")},
      {"missing_tool", test::not_started()},
      {"timed_out", test::timed_out()},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    ScriptedCommands cmds;
    cmds.on("ps", c.answer);
    EXPECT_TRUE(_enumerate_research_py_procs_posix().empty());
  }
}

TEST(WmicListing, EntriesFromKeyValueLines) {
  struct Case {
    const char* name;
    std::string out;
    ProcList want;
  };
  // An entry is complete once both keys have been seen, in either order: ProcessId=40 closes the
  // first one here and the second CommandLine closes the next. Blank lines therefore separate
  // nothing, and a key repeated before completion replaces its earlier value, so pid 8 wins over
  // 1. Only the first equals sign splits a line, which keeps "--x=1" whole.
  const Case cases[] = {
      {"two_entries_any_key_order",
       "\r\r\nCommandLine=\"C:\\Z\\zelvane.exe\" --daemon-loop\r\r\nProcessId=40\r\r\n\r\r\n"
       "ProcessId=41\r\nCommandLine=C:\\Z\\zelvane.exe --serve --port=8001\r\n",
       {{40, "\"C:\\Z\\zelvane.exe\" --daemon-loop", "daemon-loop"},
        {41, "C:\\Z\\zelvane.exe --serve --port=8001", "serve"}}},
      {"equals_sign_inside_the_value",
       "CommandLine=zelvane.exe --x=1 --serve\nProcessId=5\n",
       {{5, "zelvane.exe --x=1 --serve", "serve"}}},
      {"blank_lines_do_not_end_an_entry",
       "CommandLine=zelvane.exe\n\n\nProcessId=6\n",
       {{6, "zelvane.exe", "other"}}},
      {"other_keys_ignored_later_value_wins",
       "Name=zelvane.exe\nProcessId=1\nProcessId=8\nCommandLine=  zelvane.exe --serve  \n",
       {{8, "zelvane.exe --serve", "serve"}}},
      {"bad_or_missing_pid_skipped",
       "CommandLine=zelvane.exe --serve\nProcessId=\n"
       "CommandLine=zelvane.exe --serve\nProcessId=x9\n"
       "CommandLine=zelvane.exe --serve\n",
       {}},
      {"trailing_entry_with_pid_but_no_command_line", "ProcessId=9\n", {}},
      {"keys_match_exactly", "commandline=zelvane.exe\nprocessid=3\n", {}},
      {"command_line_without_the_launcher", "CommandLine=other.exe --serve\nProcessId=4\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parse_wmic_listing(c.out), c.want);
  }
}

TEST(WmicListing, CommandAndItsFailures) {
  {
    ScriptedCommands cmds;
    // The exit status is not looked at.
    cmds.on("wmic", exited(5, "CommandLine=zelvane.exe --serve\nProcessId=77\n"));
    // Pid 77 is made up and still expected back, where the ps test has to use a pid of its own.
    EXPECT_EQ(_enumerate_research_py_procs_windows(),
              (ProcList{{77, "zelvane.exe --serve", "serve"}}));
    ASSERT_EQ(cmds.calls().size(), 1u);
    // The name filter is a single argument that wmic itself evaluates, so its blanks and quotes
    // must reach the tool unchanged.
    EXPECT_EQ(cmds.calls()[0].argv,
              (std::vector<std::string>{"wmic", "process", "where",
                                        "(name='zelvane.exe' or name='zelvanew.exe')", "get",
                                        "processid,commandline", "/format:list"}));
    EXPECT_EQ(cmds.calls()[0].timeout, std::chrono::seconds(15));
  }
  for (const auto& answer : {test::not_started(), test::timed_out()}) {
    ScriptedCommands cmds;
    cmds.on("wmic", answer);
    EXPECT_TRUE(_enumerate_research_py_procs_windows().empty());
  }
}

TEST(Enumerate, DispatchByPlatform) {
  ScriptedCommands cmds;
  const pid_t me = ::getpid();
  cmds.on("ps", exited(0, std::to_string(me) + " zelvane --serve\n"));
  cmds.on("wmic", exited(0, "CommandLine=zelvane.exe --daemon-loop\nProcessId=2\n"));
  EXPECT_EQ(detail::enumerate_on("Linux"), (ProcList{{me, "zelvane --serve", "serve"}}));
  EXPECT_EQ(detail::enumerate_on("Darwin"), (ProcList{{me, "zelvane --serve", "serve"}}));
  EXPECT_EQ(detail::enumerate_on("Windows"),
            (ProcList{{2, "zelvane.exe --daemon-loop", "daemon-loop"}}));
  size_t before = cmds.calls().size();
  EXPECT_TRUE(detail::enumerate_on("Unsupported").empty());
  EXPECT_EQ(cmds.calls().size(), before);  // nothing ran
  // Without a platform argument the real one is used, and the expected record is the scripted ps
  // answer, so this line holds on Linux and macOS.
  EXPECT_EQ(_enumerate_research_py_procs(), (ProcList{{me, "zelvane --serve", "serve"}}));
}

// Real processes: the fake launcher with each role, and processes that only name the launcher
// file.
TEST(EnumerateReal, FindsTheLaunchersProcesses) {
  test::FakeLaunchers fakes;
  std::string path = fakes.launcher().string();
  // Both flags are given so that the order of the role checks is also tried on a real command
  // line.
  pid_t daemon = fakes.start({"--daemon-loop", "--serve"});
  pid_t worker = fakes.start({"--serve", "--port", "8123"});
  pid_t other = fakes.start({"--doctor"});
  // The trailing "; :" gives the shell something to do after sleep, so it stays alive with the
  // launcher path among its arguments instead of replacing itself with sleep.
  pid_t shell = fakes.start_command({"sh", "-c", "sleep 30; :", path});
  pid_t tail = fakes.start_command({"tail", "-f", path});

  // Those that only name the file are really there, and `ps` shows the name in them.
  ASSERT_TRUE(testkit::wait_until([&] {
    auto r = core::run_process(
        {"ps", "-ww", "-o", "command=", "-p", std::to_string(shell) + "," + std::to_string(tail)});
    // ps prints one line per process it finds, so two lines mean that both are running. Without
    // this wait, their absence from the listing below could just mean they had not started.
    return core::splitlines(r.out).size() == 2;
  }));

  // The listing is taken once, and every check below searches this same snapshot.
  ProcList procs = _enumerate_research_py_procs();
  auto find = [&](pid_t pid) {
    return std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.pid == pid; });
  };
  // The command line as `ps` printed it (the fake's own --ready switch follows).
  ASSERT_NE(find(daemon), procs.end());
  EXPECT_EQ(find(daemon)->role, "daemon-loop");
  // Only the start is compared, because the value after --ready is not fixed by this test.
  EXPECT_TRUE(find(daemon)->cmdline.starts_with(path + " --daemon-loop --serve --ready "))
      << find(daemon)->cmdline;
  ASSERT_NE(find(worker), procs.end());
  EXPECT_EQ(find(worker)->role, "serve");
  EXPECT_TRUE(find(worker)->cmdline.starts_with(path + " --serve --port 8123 --ready "));
  ASSERT_NE(find(other), procs.end());
  EXPECT_EQ(find(other)->role, "other");
  // Both command lines contain the launcher path, yet neither process runs it, so neither may be
  // listed; otherwise a stop could hit a user's editor or pager.
  EXPECT_EQ(find(shell), procs.end());
  EXPECT_EQ(find(tail), procs.end());
}

// Another installation under this account (a second home folder, a test's copy of the
// program) is not listed: every command that counts or stops the program's processes reads
// this listing.
TEST(EnumerateReal, LeavesOutAnotherHomesProcess) {
  test::FakeLaunchers fakes;
  testkit::TempDir other_home;
  pid_t mine = fakes.start({"--serve"});
  // env sets HOME and then replaces itself with the launcher, so the pid returned is that of the
  // launcher itself.
  pid_t theirs = fakes.start({"--serve"}, {"env", "HOME=" + other_home.path().string()});
  // Until env has done its work, the new process still carries this test's HOME and would rightly
  // be listed as ours, so the listing must wait for the change.
  ASSERT_TRUE(testkit::wait_until([&] { return detail::process_home(theirs) == other_home.path().string(); }));
  ProcList procs = _enumerate_research_py_procs();
  auto has = [&](pid_t pid) {
    return std::any_of(procs.begin(), procs.end(), [&](auto& p) { return p.pid == pid; });
  };
  // Finding our own worker shows that the listing worked; an empty list would satisfy the next
  // check for the wrong reason.
  EXPECT_TRUE(has(mine));
  EXPECT_FALSE(has(theirs));
}

TEST(EnumerateReal, LeavesOutAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process of another user needs root";
  test::FakeLaunchers fakes;
  pid_t mine = fakes.start({"--serve"});
  // setpriv changes the real and effective user and then runs the launcher under the same pid. The
  // real one counts here, since ps is asked for processes by real user id.
  pid_t foreign =
      fakes.start({"--serve"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The user change is confirmed before listing, so a worker still running as root cannot be
  // mistaken for a foreign one. ps may pad the column, hence the strip.
  ASSERT_EQ(core::strip(core::run_process({"ps", "-o", "uid=", "-p", std::to_string(foreign)}).out),
            "65534");
  ProcList procs = _enumerate_research_py_procs();
  auto has = [&](pid_t pid) {
    return std::any_of(procs.begin(), procs.end(), [&](auto& p) { return p.pid == pid; });
  };
  EXPECT_TRUE(has(mine));
  EXPECT_FALSE(has(foreign));
}

}  // namespace
}  // namespace zv::supervisor
