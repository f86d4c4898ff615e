// Every test process runs the program's code with a program folder of its own: the run folders,
// claim locks, queue snapshots and env file the program keeps beside its core land in a
// temporary folder, never beside the build's core (where `zelvane --serve` would find them). The
// folder holds links to the libraries and plug-ins beside the core and a copy of its scripts, so
// they are found as in the program. It is the folder whenever no test set one, from before the
// first suite's set-up to the end of the run: each test starts with it, and a test that restores
// "its" program folder at its end (an empty folder) restores this one. Compiled into every test
// executable; removed when the run ends, or by the run's guard after a run that was killed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/paths.hpp"
#include "testkit/row_guard.hpp"

namespace {

namespace fs = std::filesystem;

fs::path make_program_dir() {
  std::string templ = (fs::temp_directory_path() / "zv-program-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return {};
  const fs::path dir = templ;
  const fs::path core_dir = zv::core::_main_module_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(core_dir, ec)) {
    const fs::path& p = e.path();
    if (p.extension() == ".so") fs::create_symlink(p, dir / p.filename(), ec);
  }
  if (fs::is_directory(core_dir / "scripts", ec))
    fs::copy(core_dir / "scripts", dir / "scripts", fs::copy_options::recursive, ec);
  return dir;
}

class OwnProgramDir : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    dir_ = make_program_dir();
    if (dir_.empty()) {
      std::fprintf(stderr, "could not make the test's program folder under %s\n",
                   fs::temp_directory_path().c_str());
      std::exit(1);  // never run the program's code in the build's folder
    }
    zv::core::_set_default_program_dir_for_tests(dir_);
    // What the run leaves running and its folders end with it, however it ends.
    zv::testkit::start_row_guard(dir_);
  }
  void OnTestStart(const ::testing::TestInfo&) override { zv::core::_set_program_dir_for_tests({}); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OwnProgramDir);
  return true;
}();

}  // namespace
