// A row that leaves what it started running and dies in the middle, as a row that ctest's time
// limit or a sweep stopped by hand ends. row_guard_test.cpp runs it: one process it leaves has
// the row's environment, the other one of its own with a home inside the row's folder (as a
// service manager starts the program). It writes both, with their start times, its folder and
// its program folder to the file ZV_KILLED_ROW_REPORT names, then kills itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/paths.hpp"
#include "testkit/proc_stat.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace {

// Starts `/bin/sleep 600` in a session of its own whose parent has ended, so that nothing of
// this process waits for it or ends it.
pid_t detached(char** env) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      char sleep[] = "/bin/sleep", seconds[] = "600";
      char* argv[] = {sleep, seconds, nullptr};
      ::execve(argv[0], argv, env);
      ::_exit(127);
    }
    (void)!::write(pipefd[1], &sleeper, sizeof sleeper);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  pid_t sleeper = -1;
  if (middle < 0 || ::read(pipefd[0], &sleeper, sizeof sleeper) != sizeof sleeper) sleeper = -1;
  ::close(pipefd[0]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  return sleeper;
}

TEST(KilledRow, LeavesTwoProcessesRunningAndDies) {
  const char* report = std::getenv("ZV_KILLED_ROW_REPORT");
  ASSERT_NE(report, nullptr) << "run by the test kit's RowGuard row";
  const auto* folder = new zv::testkit::TempDir;  // the row dies before it would remove it
  const pid_t inherits = detached(environ);
  std::string home = "HOME=" + (folder->path() / "home").string();
  char* own[] = {home.data(), nullptr};
  const pid_t apart = detached(own);
  ASSERT_GT(inherits, 0);
  ASSERT_GT(apart, 0);
  {
    std::ofstream out(report);
    for (pid_t p : {inherits, apart}) out << p << ' ' << zv::testkit::proc_stat::start_ticks_of(p) << '\n';
    out << folder->path().string() << '\n' << zv::core::_program_dir().string() << '\n';
  }
  ::kill(::getpid(), SIGKILL);
}

}  // namespace
