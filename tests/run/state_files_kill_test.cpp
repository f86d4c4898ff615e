// The run-state files under rival and killed writers: workers of one device recording phase
// durations at the same moment, and a process killed at random moments while it rewrites a
// run's checkpoint and meta record and the device's analytics history.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/fileio.hpp"
#include "core/record.hpp"
#include "core/paths.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;

// Starts the writer child with `args`; its standard output comes back on `*out_fd`.
pid_t start_child(const std::vector<std::string>& args, int* out_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  std::string bin = ZV_STATE_WRITER_CHILD;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::optional<Record> parsed(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text) return std::nullopt;
  auto rec = core::parse_record(*text);
  if (!rec || !rec->is_object()) return std::nullopt;
  return rec;
}

class StateFiles : public testkit::HomeTest {
 protected:
  void SetUp() override { core::_init_paths(); }
};

TEST_F(StateFiles, WorkersRecordingAtOnceKeepEveryRecord) {
  constexpr int kWorkers = 4, kEach = 60;
  std::vector<pid_t> kids;
  std::vector<int> fds;
  for (int i = 0; i < kWorkers; ++i) {
    int fd = -1;
    kids.push_back(start_child({"record", std::to_string(kEach)}, &fd));
    ASSERT_GT(kids.back(), 0);
    fds.push_back(fd);
  }
  for (pid_t k : kids) {
    const int status = wait_exit(k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int fd : fds) ::close(fd);
  auto data = parsed(core::ANALYTICS_PATH);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["runs"].size(), static_cast<size_t>(kWorkers * kEach));
}

TEST_F(StateFiles, AKillMidWriteLeavesEveryFileWhole) {
  const fs::path dir = home() / "queues" / "run1";
  fs::create_directories(dir / "documents");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> extra(1, 4), which(0, 2);
  std::uniform_int_distribution<int> offset_us(0, 20000);
  const fs::path files[] = {dir / "checkpoint.json", core::ANALYTICS_PATH, dir / "meta.json"};
  // How far the writer has got in one file: the checkpoint's round, the analytics record
  // count, the meta record's update time.
  auto progress = [&](int f) -> std::optional<long long> {
    auto d = parsed(files[f]);
    if (!d) return std::nullopt;
    if (f == 0) return d->value("round", -1LL);
    if (f == 1) return static_cast<long long>((*d)["runs"].size());
    return d->value("updatedAt", -1LL);
  };
  bool written[3] = {false, false, false};
  for (int round = 0; round < 30; ++round) {
    int fd = -1;
    pid_t kid = start_child({"rewrite", dir.string()}, &fd);
    ASSERT_GT(kid, 0);
    char buf[8] = {};
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);  // "ready"
    // Kill it once one file (chosen at random) has been rewritten a random number of times,
    // and then a random fraction of a rewrite round later, so that the kill falls anywhere in
    // the writer's cycle (the pause picks the moment; nothing is waited for).
    const int f = which(rng);
    int changes = extra(rng);
    std::optional<long long> last = progress(f);
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          auto now = progress(f);
          if (now && now != last) {
            last = now;
            --changes;
          }
          return changes <= 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(0)));
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(rng)));
    ::kill(kid, SIGKILL);
    wait_exit(kid);
    ::close(fd);
    // A file is whole or, before the writer's first write of it, absent; never torn, and
    // never gone again once it was there.
    for (int i = 0; i < 3; ++i) {
      if (parsed(files[i])) {
        written[i] = true;
        continue;
      }
      EXPECT_FALSE(written[i] || fs::exists(files[i])) << "round " << round << ": " << files[i];
    }
  }
  EXPECT_TRUE(written[0] && written[1] && written[2]);
}

}  // namespace
}  // namespace zv::run
