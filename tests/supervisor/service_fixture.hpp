// The fixture of the service-artefact tests: the fake service managers first on PATH, a
// temporary HOME, a program folder of the test's own, a non-root user, and whatever platform
// the case plays. Everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../core/capture.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "service_managers.hpp"
#include "supervisor/service_common.hpp"

namespace zv::supervisor::test {

// A program folder name that a service definition must write with care: a blank, "&", "%" and
// "$" before a variable's name. (A quote is a case of its own: systemd and the task
// scheduler cannot run a program from such a folder.)
inline const std::string kAwkwardFolder = "my prog & 100% $HOME";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ServiceManagerEnv>();
    fs::create_directories(folders_.path() / kAwkwardFolder);
    use_program_dir(folders_.path() / kAwkwardFolder);
    detail::set_effective_uid_for_tests(1000);
  }
  void TearDown() override {
    detail::set_effective_uid_for_tests(std::nullopt);
    core::_set_supervisor_platform_for_tests("");
    core::_set_program_dir_for_tests({});
    env_.reset();
    core::_init_paths();
  }

  // Points the program folder (and with it the env file and the launcher) at `dir`.
  void use_program_dir(const fs::path& dir) {
    program_dir_ = dir;
    core::_set_program_dir_for_tests(dir);
    core::_init_paths();
  }
  void play(const std::string& platform) { core::_set_supervisor_platform_for_tests(platform); }
  void as_root() { detail::set_effective_uid_for_tests(0); }

  const fs::path& home() const { return env_->home(); }
  const fs::path& program_dir() const { return program_dir_; }
  FakeServiceTools& tools() { return env_->tools(); }
  void set_env(const std::string& name, std::optional<std::string> value) {
    env_->set(name, std::move(value));
  }
  // A folder of the test's own beside the program folder.
  fs::path scratch() const { return folders_.path(); }

  // Runs `fn` and returns what it logged (lines without their time).
  template <class F>
  std::vector<std::string> logged(F fn) {
    return core::test::log_tails(core::test::captured(fn));
  }
  // The logged lines at a level, without the level tag.
  static std::vector<std::string> at(const std::vector<std::string>& lines,
                                     const std::string& level) {
    std::vector<std::string> out;
    std::string tag = "[" + level + "] ";
    for (const auto& l : lines)
      if (l.rfind(tag, 0) == 0) out.push_back(l.substr(tag.size()));
    return out;
  }

 private:
  testkit::TempDir folders_;
  std::unique_ptr<ServiceManagerEnv> env_;
  fs::path program_dir_;
};

}  // namespace zv::supervisor::test
