#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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
  auto pid = zv::core::spawn_detached({"sh", "-c", "echo $(pwd) $(ps -o sid= -p $$ | tr -d ' ')"}, o);
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  auto text = zv::core::read_file(out).value_or("");
  EXPECT_EQ(text, dir.path().string() + " " + std::to_string(*pid) + "\n");
}
