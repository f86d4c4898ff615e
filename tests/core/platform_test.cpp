// Which executable service definitions and process starts run: the launcher itself on macOS
// and Linux, the console or windowless sibling on Windows.
#include "core/platform.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

TEST(InterpreterPaths, SiblingRuleOnWindows) {
  testkit::TempDir with_both, console_only, windowless_only;
  for (const auto* d : {&with_both, &console_only}) std::ofstream(d->path() / "zelvane.exe");
  for (const auto* d : {&with_both, &windowless_only}) std::ofstream(d->path() / "zelvanew.exe");
  auto in = [](const testkit::TempDir& d, const char* name) { return (d.path() / name).string(); };

  struct Case {
    const char* name;
    std::string running;
    std::string supervisor_exe;  // for the task and detached daemon starts
    std::string console_exe;     // for worker starts
  };
  std::string upper = (with_both.path() / "ZELVANE.EXE").string();
  const Case cases[] = {
      {"console_with_windowless_beside", in(with_both, "zelvane.exe"),
       in(with_both, "zelvanew.exe"), in(with_both, "zelvane.exe")},
      {"console_in_capitals", upper, in(with_both, "zelvanew.exe"), upper},
      {"console_alone", in(console_only, "zelvane.exe"), in(console_only, "zelvane.exe"),
       in(console_only, "zelvane.exe")},
      {"windowless_with_console_beside", in(with_both, "zelvanew.exe"),
       in(with_both, "zelvanew.exe"), in(with_both, "zelvane.exe")},
      {"windowless_alone", in(windowless_only, "zelvanew.exe"), in(windowless_only, "zelvanew.exe"),
       in(windowless_only, "zelvanew.exe")},
      {"another_name", in(with_both, "other.exe"), in(with_both, "other.exe"),
       in(with_both, "other.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::supervisor_interpreter_exe_on("Windows", c.running), c.supervisor_exe);
    EXPECT_EQ(detail::console_interpreter_exe_on("Windows", c.running), c.console_exe);
  }
}

TEST(InterpreterPaths, TheLauncherElsewhere) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "zelvane.exe");
  std::ofstream(dir.path() / "zelvanew.exe");
  std::string running = (dir.path() / "zelvane.exe").string();
  for (const char* platform : {"Linux", "Darwin", "Unsupported"}) {
    EXPECT_EQ(detail::supervisor_interpreter_exe_on(platform, running), _launcher_path());
    EXPECT_EQ(detail::console_interpreter_exe_on(platform, running), _launcher_path());
  }
  EXPECT_EQ(_supervisor_interpreter_exe(), _launcher_path());
  EXPECT_EQ(_console_interpreter_exe(), _launcher_path());
}

}  // namespace
}  // namespace zv::core
