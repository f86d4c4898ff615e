#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "testkit/proc_stat.hpp"
#include "testkit/testkit.hpp"

using namespace std::chrono_literals;
using zv::core::ProcOptions;
using zv::core::run_process;

TEST(Proc, ArgumentsArePassedVerbatimNotThroughAShell) {
  auto r = run_process({"printf", "%s|", "a b", "$(echo no)", "; rm -rf x"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$(echo no)|; rm -rf x|");
}

TEST(Proc, StdinOutputsExitStatusAndEnvironment) {
  ProcOptions o;
  o.stdin_text = std::string(200000, 'x');  // more than a pipe holds
  auto r = run_process({"wc", "-c"}, o);
  EXPECT_EQ(r.out, "200000\n");

  ProcOptions e;
  e.env_set["ZV_PROC_TEST"] = "hello";
  r = run_process({"sh", "-c", "echo \"$ZV_PROC_TEST\" >&2; exit 3"}, e);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "hello\n");
  EXPECT_FALSE(r.ok());

  r = run_process({"/nonexistent/tool"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("/nonexistent/tool"), std::string::npos);
}

TEST(Proc, AChildThatLeavesItsInputUnreadRaisesNoSignalInUs) {
  // The write meets a closed pipe; with SIGPIPE at its default this process would end here.
  struct sigaction was {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &was), 0);
  ASSERT_EQ(was.sa_handler, SIG_DFL);
  ProcOptions o;
  o.stdin_text = std::string(1 << 20, 'x');
  auto r = run_process({"sh", "-c", "exit 4"}, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 4);
  // Nothing is left pending for a later unblock either.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Proc, ChildInheritsOnlyItsStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  auto r = run_process({"sh", "-c", "ls /proc/$$/fd"});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  std::vector<std::string> open_fds;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    open_fds.push_back(r.out.substr(at, nl - at));
  for (const auto& fd : open_fds)
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << fd;
  EXPECT_EQ(std::count(open_fds.begin(), open_fds.end(), std::to_string(fds[0])) +
                std::count(open_fds.begin(), open_fds.end(), std::to_string(fds[1])),
            0);
}

// A process that has ended: gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid) { return zv::testkit::proc_stat::ended(pid); }

TEST(Proc, TimeoutKillsTheChildAndItsGroup) {
  zv::testkit::TempDir dir;
  auto pid_file = dir.path() / "grandchild";
  ProcOptions o;
  o.timeout = 500ms;
  o.new_session = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(
      {"sh", "-c", "sleep 30 & echo $! > \"$1\"; sleep 30", "sh", pid_file.string()}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  auto text = zv::core::read_file(pid_file);
  ASSERT_TRUE(text) << "the grandchild did not start";
  pid_t grandchild = std::stoi(*text);
  EXPECT_TRUE(zv::testkit::wait_until([&] { return process_ended(grandchild); }))
      << "the grandchild sleep 30 outlived the time-out";
}

TEST(Proc, DetachedChildRunsInItsOwnSessionWithOutputToFile) {
  zv::testkit::TempDir dir;
  auto out = dir.path() / "out.txt";
  ProcOptions o;
  o.out = zv::core::Stdio::File;
  o.out_path = out.string();
  o.cwd = dir.path().string();
  auto pid =
      zv::core::spawn_detached({"sh", "-c", "echo $(pwd) $(ps -o sid= -p $$ | tr -d ' ')"}, o);
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  auto text = zv::core::read_file(out).value_or("");
  EXPECT_EQ(text, dir.path().string() + " " + std::to_string(*pid) + "\n");
}

TEST(Proc, PassedDescriptorsReachTheChildUnderTheirNumbersAndNothingElse) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ProcOptions o;
  // Crossed on purpose: our read end of `b` becomes the child's 3, our write end of `a` its 4.
  o.pass_fds = {{a[1], 4}, {b[0], 3}};
  o.stdin_text = "";
  auto job = [&] {
    return run_process({"sh", "-c", "read -r line <&3; echo \"got $line\" >&4; ls /proc/$$/fd"}, o);
  };
  ASSERT_EQ(::write(b[1], "ping\n", 5), 5);
  auto r = job();
  ::close(a[1]);
  ::close(b[0]);
  ::close(b[1]);
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  char buf[64] = {};
  auto n = ::read(a[0], buf, sizeof buf - 1);
  ::close(a[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "got ping\n");
  // 0-2, the two passed, and the one `ls` opens to list them.
  std::vector<std::string> open_fds;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    open_fds.push_back(r.out.substr(at, nl - at));
  EXPECT_LE(open_fds.size(), 6u) << r.out;
  for (const auto& fd : open_fds) EXPECT_LE(std::stoi(fd), 5) << fd;
}

TEST(Proc, ReapWaitsForAChildThatEndsAndKillsOneThatHangs) {
  ProcOptions o;
  auto quick = zv::core::spawn_detached({"sh", "-c", "sleep 0.1"}, o);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(zv::core::reap_child(*quick, 10s));
  EXPECT_EQ(::kill(*quick, 0), -1);

  auto stuck = zv::core::spawn_detached({"sh", "-c", "trap '' TERM; sleep 30 & sleep 30"}, o);
  ASSERT_TRUE(stuck);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(zv::core::reap_child(*stuck, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(::kill(*stuck, 0), -1);
}
