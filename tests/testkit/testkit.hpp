// Shared test helpers: a private HOME per test, waits on conditions, finding Chromium.
#pragma once

#include <gtest/gtest.h>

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

// The Chromium binary for browser tests: $ZV_TEST_CHROMIUM, Debian's real binary behind its
// wrapper, then `chromium` on PATH. Empty when none is found (tests then fail, not skip).
std::string find_chromium();

}  // namespace zv::testkit
