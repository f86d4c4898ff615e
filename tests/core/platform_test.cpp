// Where the launcher lies, and which executable service definitions and process starts run:
// the launcher itself on macOS and Linux, the console or windowless sibling on Windows.
#include "core/platform.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// Stands in for the main module's folder for its lifetime.
struct ModuleDir {
  explicit ModuleDir(const fs::path& dir) { _set_program_dir_for_tests(dir); }
  ~ModuleDir() { _set_program_dir_for_tests({}); }
};

TEST(LauncherPath, BesideTheResolvedModuleFile) {
  testkit::TempDir tmp;
  fs::path real = fs::canonical(tmp.path());
  auto dir = [&](const char* name) {
    fs::create_directories(real / name);
    return real / name;
  };
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };

  // A module with the launcher beside it; the module file itself exists.
  fs::path plain = dir("plain");
  touch(plain / "libzv_core.so");
  touch(plain / "zelvane");
  // The module reached through a link: the launcher beside the target counts, not beside the
  // link.
  fs::path target = dir("target"), linked = dir("linked");
  touch(target / "libzv_core.so");
  touch(target / "zelvane");
  fs::create_symlink(target / "libzv_core.so", linked / "libzv_core.so");
  touch(linked / "zelvane.decoy");
  // A folder reached through a link.
  fs::create_directory_symlink(plain, real / "plain-link");
  // The module file does not exist, the launcher does.
  fs::path no_module = dir("no-module");
  touch(no_module / "zelvane");
  // No launcher; a dangling launcher link counts as none.
  fs::path no_launcher = dir("no-launcher"), dangling = dir("dangling");
  touch(no_launcher / "libzv_core.so");
  fs::create_symlink(dangling / "gone", dangling / "zelvane");

  // An installed copy: the version folder holds the installer's record, and the launcher is
  // named through the applications folder's link; without the record it is an ordinary folder.
  fs::path apps = dir("apps");
  fs::path version = dir("apps/.zelvane-1.2.3");
  fs::create_directories(version / "bin");
  touch(version / "bin" / "libzv_core.so");
  touch(version / "bin" / "zelvane");
  touch(version / "zv-apps.json");
  fs::create_directory_symlink(".zelvane-1.2.3", apps / "zelvane");
  fs::path bare = dir("bare/.zelvane-1.2.3");
  fs::create_directories(bare / "bin");
  touch(bare / "bin" / "zelvane");
  fs::create_directory_symlink(".zelvane-1.2.3", real / "bare" / "zelvane");

  struct Case {
    const char* name;
    fs::path module_dir;
    fs::path want;
  };
  const Case cases[] = {
      {"installed_copy", version / "bin", apps / "zelvane" / "bin" / "zelvane"},
      {"no_installer_record", bare / "bin", bare / "bin" / "zelvane"},
      {"launcher_beside", plain, plain / "zelvane"},
      {"module_through_a_link", linked, target / "zelvane"},
      {"folder_through_a_link", real / "plain-link", plain / "zelvane"},
      {"module_file_missing", no_module, no_module / "zelvane"},
      {"no_launcher", no_launcher, no_launcher / "libzv_core.so"},
      {"dangling_launcher_link", dangling, dangling / "libzv_core.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleDir module(c.module_dir);
    EXPECT_EQ(_launcher_path(), c.want.string());
  }
}

TEST(LauncherPath, AnInstalledEnvFileIsNamedByWhereItsLinkLeads) {
  testkit::TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "data");
  fs::create_directories(real / "bin");
  fs::create_symlink(real / "data" / ".vx-supervisor.env", real / "bin" / ".vx-supervisor.env");
  {
    ModuleDir module(real / "bin");
    _init_paths();
    EXPECT_EQ(_SUPERVISOR_ENV_FILE_DEFAULT_PATH, real / "data" / ".vx-supervisor.env")
        << "the link is followed even before the data file exists";
    fs::remove(real / "bin" / ".vx-supervisor.env");
    _init_paths();
    EXPECT_EQ(_SUPERVISOR_ENV_FILE_DEFAULT_PATH, real / "bin" / ".vx-supervisor.env");
  }
  _init_paths();
}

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
