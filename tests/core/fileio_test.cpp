#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fileio.hpp"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;

TEST(FileIo, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  zv::testkit::TempDir dir;
  auto p = dir.path() / "state.json";
  zv::core::write_file_atomic(p, "old");
  zv::core::write_file_atomic(p, "new content", {.sync = true, .mode = 0600});
  EXPECT_EQ(zv::core::read_file(p).value(), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIo, FailedAtomicWriteKeepsTheOldFile) {
  zv::testkit::TempDir dir;
  auto p = dir.path() / "target";
  fs::create_directory(p);  // rename of a file over a folder fails
  EXPECT_THROW(zv::core::write_file_atomic(p, "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(p));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(zv::core::write_file_atomic(dir.path() / "missing" / "f", "x"), std::system_error);
}

TEST(FileIo, InPlaceRewriteAndMissingRead) {
  zv::testkit::TempDir dir;
  auto p = dir.path() / "meta.json";
  zv::core::write_file_in_place(p, "a longer first text");
  zv::core::write_file_in_place(p, "short");
  EXPECT_EQ(zv::core::read_file(p).value(), "short");
  EXPECT_FALSE(zv::core::read_file(dir.path() / "none"));
  zv::core::write_file_in_place(p, "");
  EXPECT_EQ(zv::core::read_file(p).value(), "");
}
