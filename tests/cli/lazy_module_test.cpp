// The Firestore client as the program has it: a module beside libzv_core.so, opened on the first
// call into it, with a clear error when it is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/proc.hpp"
#include "testkit/emulators.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using zv::core::ProcOptions;
using zv::core::ProcResult;

const fs::path kChild = ZV_TEST_LAZY_CHILD;
const fs::path kCore = ZV_CORE_LIB;

ProcResult run_child(const fs::path& program, const std::string& host, const std::string& project) {
  ProcOptions o;
  o.timeout = std::chrono::seconds(60);
  return zv::core::run_process({program.string(), host, project}, o);
}

TEST(LazyFirestoreModule, OpenedOnTheFirstCallAndUsedThroughTheCore) {
  auto host = zv::testkit::emulator_host("firestore");
  auto r = run_child(kChild, host, zv::testkit::test_project_id());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "before: 0\nread: {\"n\":7}\nafter: 1\n");
}

TEST(LazyFirestoreModule, MissingBesideTheCoreFailsWithItsPathAndTheLoadersReason) {
  zv::testkit::TempDir install;
  fs::copy_file(kChild, install.path() / kChild.filename());
  fs::copy_file(kCore, install.path() / kCore.filename());
  auto r = run_child(install.path() / kChild.filename(), zv::testkit::emulator_host("firestore"),
                     zv::testkit::test_project_id());
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(r.out, "before: 0\n");
  auto module = (install.path() / "libzv_firestore.so").string();
  EXPECT_EQ(r.err, "the Firestore client (" + module + ") could not be loaded: " + module +
                       ": cannot open shared object file: No such file or directory\n");
}

}  // namespace
