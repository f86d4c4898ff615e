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

// Takes the port's lock for the rest of the process; false when another process holds it.
bool reserve(int port, std::vector<int>& held) {
  const std::string dir = "/tmp/zv-test-ports";
  if (::mkdir(dir.c_str(), 0777) == 0) ::chmod(dir.c_str(), 01777);
  const std::string file = dir + "/" + std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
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
  const int high = std::min(kHigh, ephemeral_low());
  const int span = high - kLow - n;
  if (n < 1 || span <= 0) return 0;
  std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int start = static_cast<int>(rng() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int base = kLow + (start + i) % span;
    std::vector<int> mine;
    bool ok = true;
    for (int p = base; p < base + n && ok; ++p) ok = reserve(p, mine) && bindable(p);
    if (ok) {
      held.insert(held.end(), mine.begin(), mine.end());
      return base;
    }
    for (int fd : mine) ::close(fd);
  }
  return 0;
}

}  // namespace zv::testkit
