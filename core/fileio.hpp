// The two ways our files are written, and reads that report absence as a value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

struct AtomicWriteOptions {
  bool sync = true;              // flush and fsync the temporary file before the rename
  bool sync_may_fail = false;    // a failed fsync alone does not fail the write
  std::optional<unsigned> mode;  // permission bits of the new file (default 0644 & ~umask)
  // Put the file in place only while nothing is at `path` (a hard link, never a rename):
  // anything there, a dangling link included, is kept and the write fails with EEXIST.
  bool no_replace = false;
};

// Writes `data` to a temporary sibling and renames it over `path`, so readers see the old
// or the new content, never a part. Throws std::system_error on failure and leaves no
// temporary file behind.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& opts = {});

// Truncates and rewrites `path` in place. Throws std::system_error on failure.
void write_file_in_place(const std::filesystem::path& path, std::string_view data);

namespace detail {
// The fsync the writes use; tests put one in that fails (nullptr restores the real one).
void set_fsync_for_tests(int (*fn)(int));
}  // namespace detail

// Whole file, or no value when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Why read_file_or_error found no content: the call that failed ("open" or "read") and errno.
struct FileReadError {
  const char* call = "";
  int err = 0;
};

// Whole file through open(2) and read(2), so that files whose size the OS does not report
// (those under /proc) read whole too; no value, with the reason in `error`, when it fails.
std::optional<std::string> read_file_or_error(const std::filesystem::path& path,
                                              FileReadError& error);

}  // namespace zv::core
