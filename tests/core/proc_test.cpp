#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/fileio.hpp"
#include "core/proc.hpp"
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

TEST(Proc, TimeoutKillsTheChildAndItsGroup) {
  ProcOptions o;
  o.timeout = 200ms;
  o.new_session = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process({"sh", "-c", "sleep 30 & sleep 30"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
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
