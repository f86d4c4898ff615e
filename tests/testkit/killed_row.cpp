// A row that leaves what it started running and dies in the middle, as a row that ctest's time
// limit or a sweep stopped by hand ends. row_guard_test.cpp runs it: one process it leaves has
// the row's environment, another one of its own with a home inside the row's folder (as a
// service manager starts the program), and a third, told to end, writes again into a folder the
// row had removed (as a browser writes its profile on the way out). It writes the three, with
// their start times, its folders and its program folder to the file ZV_KILLED_ROW_REPORT names,
// then kills itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/paths.hpp"
#include "testkit/proc_stat.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace {

// Starts `argv` in a session of its own whose parent has ended, so that nothing of this process
// waits for it or ends it.
pid_t detached(char* const* argv, char** env) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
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

TEST(KilledRow, LeavesWhatItStartedRunningAndDies) {
  const char* report = std::getenv("ZV_KILLED_ROW_REPORT");
  ASSERT_NE(report, nullptr) << "run by the test kit's RowGuard row";
  const auto* folder = new zv::testkit::TempDir;  // the row dies before it would remove it
  std::string removed;
  {
    zv::testkit::TempDir gone;
    removed = gone.path().string();
  }
  char sleep[] = "/bin/sleep", seconds[] = "600";
  char* sleeps[] = {sleep, seconds, nullptr};
  const pid_t inherits = detached(sleeps, environ);
  std::string home = "HOME=" + (folder->path() / "home").string();
  char* own[] = {home.data(), nullptr};
  const pid_t apart = detached(sleeps, own);
  char sh[] = "/bin/sh", c[] = "-c";
  char script[] =
      "trap 'mkdir -p \"$0/profile\"; exit 0' TERM; : > \"$1\"; while :; do sleep 1 & wait $!; done";
  std::string ready = std::string(report) + ".ready";
  char* writes_late[] = {sh, c, script, removed.data(), ready.data(), nullptr};
  const pid_t late = detached(writes_late, environ);
  ASSERT_GT(inherits, 0);
  ASSERT_GT(apart, 0);
  ASSERT_GT(late, 0);
  // Its trap is set once it has written that file.
  ASSERT_TRUE(zv::testkit::wait_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(10)));
  {
    std::ofstream out(report);
    for (pid_t p : {inherits, apart, late}) out << p << ' ' << zv::testkit::proc_stat::start_ticks_of(p) << '\n';
    out << folder->path().string() << '\n' << removed << '\n' << zv::core::_program_dir().string() << '\n';
  }
  ::kill(::getpid(), SIGKILL);
}

}  // namespace
