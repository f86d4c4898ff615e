// The process table over /proc, against real child processes.
#include "core/process_table.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/proc.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using namespace std::chrono_literals;

// A child of this test process; it stays a zombie after it ends until the fixture reaps it.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    std::string err;
    auto p = spawn_detached(argv, {}, &err);
    if (!p) throw std::runtime_error("spawn failed: " + err);
    pid = *p;
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    reap();
  }
  void reap() {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Waits until the kernel has set the exec'd program's name.
void wait_for_name(pid_t pid, const std::string& name) {
  ProcessTable t;
  ASSERT_TRUE(testkit::wait_until([&] {
    for (auto& p : t.processes())
      if (p.pid == pid && p.name == name) return true;
    return false;
  }));
}

TEST(ProcessTable, ListsProcessesWithNameAndCommandLine) {
  Child c({"sleep", "30"});
  wait_for_name(c.pid, "sleep");
  auto table = load_process_table();
  auto all = table->processes();
  auto it = std::find_if(all.begin(), all.end(), [&](auto& p) { return p.pid == c.pid; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->cmdline, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(table->current_pid(), ::getpid());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto& p) { return p.pid == ::getpid(); }));
}

TEST(ProcessTable, AnEndedChildIsGoneWhileStillAZombie) {
  Child c({"sleep", "30"});
  ProcessTable t;
  Process p = t.process(c.pid);
  EXPECT_TRUE(p.is_running());
  EXPECT_TRUE(t.pid_exists(c.pid));
  p.terminate();
  EXPECT_TRUE(p.wait(5000ms));
  // Not reaped yet: the zombie counts as ended everywhere.
  EXPECT_FALSE(p.is_running());
  EXPECT_FALSE(t.pid_exists(c.pid));
  EXPECT_THROW(t.process(c.pid), NoSuchProcess);
  c.reap();
  EXPECT_THROW(p.terminate(), NoSuchProcess);
  EXPECT_THROW(p.kill(), NoSuchProcess);
  EXPECT_THROW(p.create_time(), NoSuchProcess);
}

TEST(ProcessTable, WaitSplitsEndedFromStillAlive) {
  Child stubborn({"sh", "-c", "trap '' TERM; exec sleep 30"});
  Child meek({"sleep", "30"});
  wait_for_name(stubborn.pid, "sleep");
  ProcessTable t;
  std::vector<Process> procs = {t.process(stubborn.pid), t.process(meek.pid)};
  for (auto& p : procs) p.terminate();
  auto [gone, alive] = t.wait_procs(procs, 300ms);
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(gone[0].pid(), meek.pid);
  EXPECT_EQ(alive[0].pid(), stubborn.pid);
  alive[0].kill();
  EXPECT_TRUE(alive[0].wait(5000ms));
}

TEST(ProcessTable, CreationTimesAreWallClockAndOrdered) {
  ProcessTable t;
  double own = t.process(::getpid()).create_time();
  Child c({"sleep", "30"});
  double child = t.process(c.pid).create_time();
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(own, child);
  // The boot time behind the figure is whole seconds.
  EXPECT_NEAR(child, now, 2.0);
}

TEST(ProcessTable, OnlyProcessesExist) {
  ProcessTable t;
  EXPECT_TRUE(t.pid_exists(::getpid()));
  EXPECT_FALSE(t.pid_exists(0));
  EXPECT_FALSE(t.pid_exists(-1));
  // A thread's id answers under /proc too, but it is no process.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread th([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(testkit::wait_until([&] { return tid != 0; }));
  EXPECT_FALSE(t.pid_exists(tid));
  done = true;
  th.join();
}

TEST(ProcessTable, SignallingAnotherUsersProcessIsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may signal every process";
  ProcessTable t;
  EXPECT_THROW(t.process(1).terminate(), AccessDenied);
}

TEST(ProcessTable, TheLoaderCanBeReplaced) {
  _set_process_table_loader_for_tests(
      []() -> std::shared_ptr<const ProcessTable> { throw ProcessTableUnavailable("none here"); });
  EXPECT_THROW(load_process_table(), ProcessTableUnavailable);
  _set_process_table_loader_for_tests({});
  EXPECT_NE(load_process_table(), nullptr);
}

}  // namespace
}  // namespace zv::core
