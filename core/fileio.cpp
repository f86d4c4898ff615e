/*
 * Writes go through raw descriptors so that each failing step can be reported with its errno and
 * the descriptor closed before the exception leaves. The atomic write runs in a fixed order:
 * create the temporary file, set its mode, write, sync, close, then move it into place and sync
 * the folder. The readers return a missing or unreadable file as no value instead of throwing.
 */
#include "core/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace zv::core {

namespace {

// Takes the reason from errno, so call it directly after the failed call, before anything else can
// change errno.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

void write_all(int fd, std::string_view data, const std::filesystem::path& p) {
  const char* at = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop advances by what was taken; an
    // interrupted call is repeated with the same range.
    ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", p);
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
}

int (*g_fsync)(int) = &::fsync;

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The process id separates processes and the counter separates calls within one; the random part
  // helps against a leftover name from an earlier process with the same id.
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(rd() % 100000);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& opts) {
  std::filesystem::path tmp = path;
  tmp += temp_suffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  opts.mode ? static_cast<mode_t>(*opts.mode) : 0644);
  if (fd < 0) fail("open", tmp);
  try {
    // The mode given to open is reduced by the umask: 0666 under umask 022 would become 0644.
    // fchmod sets the requested bits exactly.
    if (opts.mode && ::fchmod(fd, static_cast<mode_t>(*opts.mode)) != 0) fail("chmod", tmp);
    write_all(fd, data, tmp);
    if (opts.sync && g_fsync(fd) != 0 && !opts.sync_may_fail) fail("fsync", tmp);
    if (::close(fd) != 0) {
      // Marked as closed even on failure, so the handler below does not close a number that
      // another thread may have been given meanwhile.
      fd = -1;
      fail("close", tmp);
    }
    fd = -1;
    if (opts.no_replace) {
      if (::link(tmp.c_str(), path.c_str()) != 0) fail("link", path);
      ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      fail("rename", path);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (opts.sync) {
    // Make the rename itself durable.
    auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // The new content is already in place here, so a folder that cannot be opened or synced is not
    // reported as a failed write.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

namespace detail {
void set_fsync_for_tests(int (*fn)(int)) { g_fsync = fn ? fn : &::fsync; }
}  // namespace detail

void write_file_in_place(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", path);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("close", path);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // For an empty file this sets the fail bit on ss, not on in, so the result is an empty text
  // rather than no value.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::optional<std::string> read_file_or_error(const std::filesystem::path& path,
                                              FileReadError& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = {"open", errno};
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved before close, which could overwrite it.
      error = {"read", errno};
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace zv::core
