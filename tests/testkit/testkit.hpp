// Shared test helpers: a private HOME per test, waits on conditions, finding Chromium, the
// processes a test started.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zv::testkit {

// A fresh temporary folder, removed again on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for its lifetime and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Test fixture: each test runs with HOME pointed at its own temporary folder.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest();
  const std::filesystem::path& home() const { return home_dir_.path(); }

 private:
  TempDir home_dir_;
  ScopedEnv home_env_;
};

// Polls `pred` until it holds or the deadline passes; true when it held.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

// A process a test started and ends again, known by its pid and its start time. On a busy
// machine an ended process's pid soon names another process, perhaps another test's: it is
// signalled only while the pid still names this one.
class StartedProcess {
 public:
  // The process that holds `pid` now; `start` when it was read as that process began.
  explicit StartedProcess(pid_t pid);
  StartedProcess(pid_t pid, std::string start) : pid_(pid), start_(std::move(start)) {}
  pid_t pid() const { return pid_; }
  // The pid still names it (one that has ended and waits to be collected included).
  bool same() const;
  // It runs: the pid names it and it has not ended.
  bool runs() const;
  void kill(int sig) const;
  // Its process group, while the pid names it or no process at all: a group outlives its
  // leader, and the kernel gives out no pid that a living group still goes by.
  void kill_group(int sig) const;

  // The start time of the process that holds `pid`, in clock ticks since boot (field 22 of
  // /proc/<pid>/stat); empty when none does.
  static std::string start_of(pid_t pid);

 private:
  pid_t pid_;
  std::string start_;
};

// The Chromium binary for browser tests: $ZV_TEST_CHROMIUM, Debian's real binary behind its
// wrapper, then `chromium` on PATH. Empty when none is found (tests then fail, not skip).
std::string find_chromium();

}  // namespace zv::testkit
