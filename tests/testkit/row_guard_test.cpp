// A row that dies in the middle (ctest's time limit, a sweep stopped by hand) leaves nothing of
// its own running and no folder of its own behind: its guard ends what it started, whether it
// carries the row's environment or only a home inside the row's folder, and removes the row's
// folders and program folder, one that a process it ended wrote again on its way out too.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/proc_stat.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zv::testkit::ScopedEnv;
using zv::testkit::TempDir;

TEST(RowGuard, WhatAKilledRowLeftRunningEndsAndItsFoldersGo) {
  TempDir out;
  const fs::path report = out.path() / "report";
  ScopedEnv to(std::string("ZV_KILLED_ROW_REPORT"), report.string());
  char exe[] = ZV_KILLED_ROW;
  char* argv[] = {exe, nullptr};
  pid_t row = 0;
  ASSERT_EQ(::posix_spawn(&row, exe, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(row, &status, 0), row);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the row ended with status " << status;

  std::ifstream in(report);
  std::vector<std::pair<pid_t, std::string>> left(3);
  std::string folder, removed, program_dir;
  for (auto& [pid, start] : left) in >> pid >> start;
  in >> folder >> removed >> program_dir;
  ASSERT_TRUE(in) << "the row wrote no whole report";
  for (const auto& [pid, start] : left) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 || zv::testkit::proc_stat::start_ticks_of(pid) != start) {
      if (fd >= 0) ::close(fd);
      continue;  // ended already
    }
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 30'000) == 1;
    EXPECT_TRUE(ended) << "process " << pid << " the killed row left still runs";
    if (!ended) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
  EXPECT_TRUE(zv::testkit::wait_until(
      [&] { return !fs::exists(folder) && !fs::exists(removed) && !fs::exists(program_dir); },
      std::chrono::seconds(10)))
      << folder << ", " << removed << " or " << program_dir << " is left";
}

}  // namespace
