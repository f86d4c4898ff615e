#include "core/worker.hpp"

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

TEST(Worker, ProgName) {
  const std::string checkout(_CHECKOUT_INVOCATION);
  struct Case {
    const char* argv0;
    std::string want;
  } cases[] = {
      {"zelvane", "zelvane"},
      {"/home/u/.local/bin/zelvane", "zelvane"},
      {"C:/Tools/zelvane.exe", "zelvane"},
      {"ZELVANE", "zelvane"},
      {"Zelvane.EXE", "zelvane"},
      {"./zelvane-dev", checkout},
      {"/usr/bin/zelvane/", checkout},
      {"", checkout},
      {nullptr, checkout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "<none>");
    EXPECT_EQ(_prog_name(c.argv0), c.want);
  }
}

class ProfileTest : public testkit::HomeTest {};

TEST_F(ProfileTest, ProfileDirs) {
  _init_profile_dir();
  EXPECT_EQ(_profile_dir(1), PROFILE_DIR);
  EXPECT_EQ(_profile_dir(0), PROFILE_DIR);
  EXPECT_EQ(_profile_dir(-3), PROFILE_DIR);
  EXPECT_EQ(_profile_dir(2), home() / ".zelvane" / "browser-profile-2");
  EXPECT_EQ(_profile_dir(10).filename(), "browser-profile-10");
  EXPECT_FALSE(std::filesystem::exists(home() / ".zelvane"));
}

TEST(Worker, ProfileMatchesCmdline) {
  const std::string p = "/home/u/.zelvane/browser-profile";
  struct Case {
    std::string profile, cmdline;
    bool want;
  } cases[] = {
      {p, "chrome --user-data-dir=" + p, true},
      {p, "chrome --user-data-dir=" + p + " --no-first-run", true},
      {p, "chrome --user-data-dir=" + p + "\t--x", true},
      {p, "chrome --user-data-dir=" + p + "/default", true},
      {p, "chrome --user-data-dir=" + p + "-2/ --x", false},
      {p, "chrome --user-data-dir=" + p + "-2", false},
      {p, "chrome --user-data-dir=\"" + p + "\"", false},
      {p, "chrome --user-data-dir=" + p + "3", false},
      {p, "chrome --a=" + p + "-2 --user-data-dir=" + p + " --b", true},
      {p + "//", "chrome --user-data-dir=" + p, true},
      {p, "chrome --user-data-dir=/other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(_profile_matches_cmdline(c.profile, c.cmdline), c.want);
  }
}

}  // namespace
}  // namespace zv::core
