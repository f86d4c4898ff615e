// A run of another process in a run folder, as a run at the terminal or a sibling worker is:
// a child process that holds the folder's run lock (and says who it is in the lock file) until
// the test lets it go or ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "run/folder_lock.hpp"

namespace zv::testkit {

class FolderHolder {
 public:
  // Returns once the child holds the lock of `folder` (which must exist).
  FolderHolder(const std::filesystem::path& folder, const std::string& who) {
    const std::string file = (folder / run::kFolderLockName).string();
    const std::string line = who + "\n";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only plain system calls after the fork.
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) < 0) ::_exit(1);
      if (::write(ready[1], "1", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1) {
      release();
      throw std::runtime_error("the child could not lock " + file);
    }
  }
  FolderHolder(const FolderHolder&) = delete;
  FolderHolder& operator=(const FolderHolder&) = delete;
  ~FolderHolder() { release(); }

  long long pid() const { return pid_; }

  // The child ends, and the kernel lets go of its lock.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace zv::testkit
