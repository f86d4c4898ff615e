// Force-stopping processes: the passes and the final check through a signalling stand-in,
// real processes of the fake launcher, and taskkill through the command seam.
#include "supervisor/process_kill.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/paths.hpp"
#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

using test::exited;
using test::ScriptedCommands;

TEST(KillPidsPosix, ConfirmationCountsOnlyProcessesThatAreGone) {
  struct Sent {
    pid_t pid;
    int sig;
    bool operator==(const Sent&) const = default;
  };
  // What the existence probe answers for each pid; every other signal succeeds.
  std::map<pid_t, int> probe = {{10, ESRCH}, {11, EPERM}, {12, 0}, {13, ESRCH}};
  std::vector<Sent> sent;
  auto send = [&](pid_t pid, int sig) {
    sent.push_back({pid, sig});
    return sig == 0 ? probe[pid] : 0;
  };
  auto t0 = std::chrono::steady_clock::now();
  auto never_ended = [](pid_t) { return false; };
  int n = detail::kill_pids_posix({10, 11, 12, 13, 13}, send, never_ended);
  auto took = std::chrono::steady_clock::now() - t0;
  // Gone: 10 and 13 (twice). Still there: 11 (not ours to signal) and 12 (never went).
  EXPECT_EQ(n, 3);
  EXPECT_GE(took, std::chrono::milliseconds(10000));
  ASSERT_GE(sent.size(), 15u);
  std::vector<Sent> passes(sent.begin(), sent.begin() + 10);
  EXPECT_EQ(passes, (std::vector<Sent>{{10, SIGTERM},
                                       {11, SIGTERM},
                                       {12, SIGTERM},
                                       {13, SIGTERM},
                                       {13, SIGTERM},
                                       {10, SIGKILL},
                                       {11, SIGKILL},
                                       {12, SIGKILL},
                                       {13, SIGKILL},
                                       {13, SIGKILL}}));
  // The first look probes each entry; only 12 is looked at again.
  EXPECT_EQ(std::vector<Sent>(sent.begin() + 10, sent.begin() + 15),
            (std::vector<Sent>{{10, 0}, {11, 0}, {12, 0}, {13, 0}, {13, 0}}));
  for (auto it = sent.begin() + 15; it != sent.end(); ++it) EXPECT_EQ(*it, (Sent{12, 0}));
}

TEST(KillPidsPosix, EmptyListSendsNothingAndDoesNotWait) {
  int sends = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto count = [&](pid_t, int) { return ++sends, 0; };
  EXPECT_EQ(detail::kill_pids_posix({}, count, [](pid_t) { return false; }), 0);
  EXPECT_EQ(sends, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(KillPidsPosix, RealProcesses) {
  test::FakeLaunchers fakes;
  pid_t stubborn = fakes.start({"--serve", "--ignore-term"});
  pid_t polite = fakes.start({"--serve"});
  pid_t gone = fakes.start({"--doctor"});
  ::kill(gone, SIGKILL);
  ASSERT_TRUE(testkit::wait_until([&] { return !test::alive(gone); }));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_kill_pids_posix({stubborn, polite, gone}), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_TRUE(test::ended(stubborn));
  EXPECT_TRUE(test::ended(polite));
}

// Another installation's programs under the same account (a second home folder, a test's copy
// of the program) keep a state folder of their own: a stop from this one leaves them running.
TEST(KillPidsPosix, AProcessOfAnotherHomeIsLeftRunning) {
  test::FakeLaunchers fakes;
  testkit::TempDir other_home;
  pid_t ours = fakes.start({"--serve"});
  pid_t theirs = fakes.start({"--serve"}, {"env", "HOME=" + other_home.path().string()});
  EXPECT_EQ(detail::process_home(theirs), other_home.path().string());

  EXPECT_EQ(_kill_pids_posix({ours, theirs}), 1);
  EXPECT_TRUE(test::ended(ours));
  EXPECT_TRUE(test::alive(theirs) && !detail::process_ended(theirs)) << "another home's worker was stopped";
}

TEST(KillPidsPosix, OnlyAHomeThatIsNotOursLeavesAPidOut) {
  const std::string home = core::_home_dir().string();
  const std::map<pid_t, std::optional<std::string>> homes = {
      {10, home},                // ours
      {11, home + "/"},          // ours, written with a trailing slash
      {12, home + "/./"},        // ours, through a dot
      {13, std::nullopt},        // unreadable: not left out
      {14, "/nonexistent-home"},  // another installation's
      {15, home + "-other"},     // a sibling folder is another home
  };
  auto home_of = [&](pid_t pid) { return homes.at(pid); };
  EXPECT_EQ(detail::of_this_home({10, 11, 12, 13, 14, 15}, home_of), (std::vector<pid_t>{10, 11, 12, 13}));
  EXPECT_EQ(detail::of_this_home({}, home_of), std::vector<pid_t>{});
  // The installation's rule adds the user: another user's process is never ours, whatever
  // home it names; one whose user cannot be told is judged by its home alone.
  const uid_t me = ::getuid();
  auto uid_of = [me](pid_t pid) -> std::optional<uid_t> {
    if (pid == 16) return me + 1;
    if (pid == 17) return std::nullopt;
    return me;
  };
  auto home_or_ours = [&](pid_t pid) { return pid >= 16 ? std::optional<std::string>(home) : homes.at(pid); };
  for (pid_t pid : {10, 11, 12, 13, 14, 15, 16, 17}) {
    const bool ours = pid <= 13 || pid == 17;
    EXPECT_EQ(detail::of_installation(pid, me, home, home_or_ours, uid_of), ours) << pid;
  }
  EXPECT_FALSE(detail::of_installation(0, me, home, home_or_ours, uid_of));
  EXPECT_EQ(detail::process_uid(::getpid()), std::optional<uid_t>(me));
  EXPECT_TRUE(_is_this_installations(::getpid()));
  EXPECT_EQ(detail::process_home(::getpid()), std::optional<std::string>(std::getenv("HOME")));
  EXPECT_EQ(detail::process_home(0), std::nullopt);
}

TEST(KillPidsPosix, AZombieHasEnded) {
  // A child of this process that has exited but is not collected yet.
  auto pid = core::spawn_detached({"true"});
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(testkit::wait_until([&] { return detail::process_ended(*pid); }));
  EXPECT_TRUE(test::alive(*pid));
  EXPECT_FALSE(detail::process_ended(::getpid()));
  EXPECT_EQ(_kill_pids_posix({*pid}), 1);
  ::waitpid(*pid, nullptr, 0);
}

TEST(KillPidsPosix, NeverSignalsAGroupOrEveryone) {
  // 0 and -1 would reach the caller's own group and every process: not sent, not counted.
  EXPECT_EQ(_kill_pids_posix({0, -1}), 0);
}

TEST(KillPidsWindows, TaskkillPerPid) {
  ScriptedCommands cmds;
  cmds.on("taskkill", [](const std::vector<std::string>& argv) {
    if (argv[3] == "1") return exited(0);
    if (argv[3] == "2") return exited(128);  // no such process
    if (argv[3] == "3") return test::timed_out();
    return test::not_started();
  });
  EXPECT_EQ(_kill_pids_windows({1, 2, 3, 4, 1}), 2);
  auto calls = cmds.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"taskkill", "/F", "/PID", "1"}));
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(10));
  EXPECT_EQ(calls[4].argv[3], "1");
  EXPECT_EQ(_kill_pids_windows({}), 0);
  EXPECT_EQ(cmds.calls().size(), 5u);
}

TEST(KillPids, DispatchByPlatform) {
  ScriptedCommands cmds;
  cmds.on("taskkill", exited(0));
  EXPECT_EQ(detail::kill_pids_on("Windows", {5, 6}), 2);
  EXPECT_EQ(detail::kill_pids_on("Unsupported", {5, 6}), 0);
  EXPECT_EQ(cmds.calls().size(), 2u);
  EXPECT_EQ(_kill_pids({}), 0);
}

}  // namespace
}  // namespace zv::supervisor
