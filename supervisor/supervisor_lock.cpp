#include "supervisor/supervisor_lock.hpp"

#include <fcntl.h>
#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/paths.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;

SupervisorLock::SupervisorLock(SupervisorLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

SupervisorLock& SupervisorLock::operator=(SupervisorLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_ = other.state_;
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

SupervisorLock::~SupervisorLock() {
  if (fd_ >= 0) ::close(fd_);
}

SupervisorLock _acquire_supervisor_lock() {
  fs::path path;
  try {
    fs::path dir = core::_home_dir() / ".zelvane";
    fs::create_directories(dir);
    path = dir / ".supervisor.lock";
  } catch (...) {
    return SupervisorLock::no_lock();
  }
  // Appending neither empties the file nor waits, so a starting daemon never wipes the live
  // holder's pid; close-on-exec keeps the lock out of the workers the daemon starts.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return SupervisorLock::no_lock(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // Only EWOULDBLOCK says another process holds the lock. Any other answer (ENOLCK, ENOSYS,
    // EINVAL from a file system without locks) means no lock can be had here at all.
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return SupervisorLock::no_lock(err);
    }
    if (::close(fd) != 0) return SupervisorLock::no_lock(errno);
    return SupervisorLock::refused();
  }
  // Held: the file now names its holder. A failure here leaves the lock held.
  if (::ftruncate(fd, 0) == 0) {
    std::string line = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  }
  return SupervisorLock::held_file(fd);
}

}  // namespace zv::supervisor
