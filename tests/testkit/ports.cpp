#include "testkit/ports.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::testkit {
namespace {

constexpr int kLow = 12000;
constexpr int kHigh = 20000;  // the emulator fixtures' ports start here

// The first port of the kernel's ephemeral range (32768 unless configured lower).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  return in >> low >> high ? low : 32768;
}

bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kLockDir = "/tmp/zv-test-ports";

// The shared lock folder, opened without following a link: a real folder, owned by this user or
// root, or world-writable with the sticky bit (made by another user of the machine). -1 when it
// is none of these.
int lock_dir() {
  if (::mkdir(kLockDir, 0777) == 0) ::chmod(kLockDir, 01777);
  const int fd = ::open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                  (st.st_uid == ::geteuid() || st.st_uid == 0 ||
                   (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH));
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes the port's lock for the rest of the process; false when another process holds it. The
// lock file is readable by every user (a read-only descriptor is enough for the lock), so the
// tests of any user of the machine share it; a link in its place is not followed.
bool reserve(int dir, int port, std::vector<int>& held) {
  const std::string name = std::to_string(port);
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (st.st_uid == ::geteuid()) ::fchmod(fd, 0644);  // whatever the umask made of it
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  held.push_back(fd);
  return true;
}

}  // namespace

int unused_ports(int n) {
  static std::mutex mu;
  static std::vector<int> held;  // this process's reservations, kept open until it exits
  const std::lock_guard lock(mu);
  static const int dir = lock_dir();
  if (dir < 0)
    throw std::runtime_error(std::string("no port for the test: the lock folder ") + kLockDir +
                             " is a link or another user's private folder");
  const int high = std::min(kHigh, ephemeral_low());
  const int span = high - kLow - n;
  if (n < 1 || span <= 0) throw std::runtime_error("no port for the test: no room below the ephemeral range");
  std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int start = static_cast<int>(rng() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int base = kLow + (start + i) % span;
    std::vector<int> mine;
    bool ok = true;
    for (int p = base; p < base + n && ok; ++p) ok = reserve(dir, p, mine) && bindable(p);
    if (ok) {
      held.insert(held.end(), mine.begin(), mine.end());
      return base;
    }
    for (int fd : mine) ::close(fd);
  }
  throw std::runtime_error("no port for the test: every port from " + std::to_string(kLow) + " to " +
                           std::to_string(high) + " is taken or locked");
}

}  // namespace zv::testkit
