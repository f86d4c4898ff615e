#include "core/serving_claim.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/worker.hpp"

namespace zv::core {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::map<std::string, int> g_held;  // claim file -> its open, locked descriptor in this process

bool alive(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<long long> pid_in(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  long long v = 0;
  int digits = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && digits < 12; ++i, ++digits)
    v = v * 10 + (buf[i] - '0');
  if (digits == 0 || (digits < n && buf[digits] != '\n')) return std::nullopt;
  return v;
}

// The holder writes its pid just after its lock is granted: a look in between finds the file
// empty or naming the holder before it. A moment's patience covers that step.
long long holder_named_by(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    if (auto pid = pid_in(fd); pid && alive(*pid)) return *pid;
    if (std::chrono::steady_clock::now() >= until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int open_claim_file(long long worker_id, int& error) {
  const fs::path path = _serving_claim_path(worker_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Appending empties nothing, so a refused start never wipes the holder's pid.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  error = fd < 0 ? errno : 0;
  return fd;
}

}  // namespace

fs::path _serving_claim_path(long long worker_id) {
  fs::path path = _profile_dir(worker_id);
  path += ".serving";
  return path;
}

ServingClaimOutcome _take_serving_claim(long long worker_id) {
  std::lock_guard lock(g_mu);
  const std::string key = _serving_claim_path(worker_id).string();
  if (g_held.count(key)) return {ServingClaimOutcome::State::held, ::getpid(), 0};
  int error = 0;
  const int fd = open_claim_file(worker_id, error);
  if (fd < 0) return {ServingClaimOutcome::State::no_lock, 0, error};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // Only EWOULDBLOCK says another process holds it; any other answer means no lock here.
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return {ServingClaimOutcome::State::no_lock, 0, err};
    }
    const long long holder = holder_named_by(fd);
    ::close(fd);
    return {ServingClaimOutcome::State::refused, holder, 0};
  }
  // Held: the file now names this process. A failure here leaves the claim held.
  if (::ftruncate(fd, 0) == 0) {
    const std::string line = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  }
  g_held[key] = fd;
  return {ServingClaimOutcome::State::held, ::getpid(), 0};
}

std::optional<long long> _serving_claim_holder(long long worker_id) {
  const fs::path path = _serving_claim_path(worker_id);
  {
    std::lock_guard lock(g_mu);
    if (g_held.count(path.string())) return static_cast<long long>(::getpid());
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // never made: nobody has served the slot
  std::optional<long long> out;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) out = holder_named_by(fd);
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return out;
}

SlotServing _slot_serving(long long worker_id) {
  if (_holds_serving_claim(worker_id)) return SlotServing::held;
  const fs::path path = _serving_claim_path(worker_id);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SlotServing::cannot_tell;
  SlotServing out = SlotServing::cannot_tell;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    out = SlotServing::free;
  } else if (errno == EWOULDBLOCK) {
    out = SlotServing::held;
  }
  ::close(fd);
  return out;
}

bool _holds_serving_claim(long long worker_id) {
  std::lock_guard lock(g_mu);
  return g_held.count(_serving_claim_path(worker_id).string()) > 0;
}

}  // namespace zv::core
