#include "testkit/own_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace zv::testkit {

namespace {

// The holder: the server runs in the background with the ready pipe on its descriptor 3; the
// shell lets its own copy of that pipe go, then waits on its standard input (the life pipe),
// which ends when the test process ends, and stops the server then.
constexpr const char* kHolder =
    "Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 </dev/null >/dev/null 2>\"$1\" &\n"
    "x=$!\n"
    "exec 3>&-\n"
    "read -r _ || :\n"
    "kill \"$x\" 2>/dev/null\n"
    "wait \"$x\"\n";

std::string start() {
  int ready[2], life[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(life, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("zv-xvfb-" + std::to_string(::getpid()) + ".log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, life[0], 0);
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string script = kHolder, log_arg = log.string();
  char sh[] = "/bin/sh", c[] = "-c", name[] = "zv-xvfb";
  char* argv[] = {sh, c, script.data(), name, log_arg.data(), nullptr};
  pid_t holder = 0;
  const int rc = ::posix_spawn(&holder, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(life[0]);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(life[1]);
    ::close(ready[0]);
    throw std::runtime_error(std::string("could not start Xvfb's holder: ") + std::strerror(rc));
  }
  // life[1] stays open (close-on-exec, so nothing this process starts holds it) until the
  // process ends; the holder is never waited for, so it is not collected under anyone.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[32];
    const ssize_t got = ::read(ready[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the server ended without a display
    number.append(buf, static_cast<size_t>(got));
  }
  ::close(ready[0]);
  const size_t end = number.find('\n');
  if (end == std::string::npos || end == 0) {
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::close(life[1]);
    std::error_code ec;
    std::filesystem::remove(log, ec);
    throw std::runtime_error("Xvfb did not start (Debian package xvfb): " + said);
  }
  // The server keeps its own descriptor of the log; the name is not needed any more.
  std::error_code ec;
  std::filesystem::remove(log, ec);
  return ":" + number.substr(0, end);
}

}  // namespace

std::string own_display() {
  static std::mutex mutex;
  static std::string display;
  std::lock_guard<std::mutex> hold(mutex);
  if (display.empty()) {
    display = start();
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  return display;
}

}  // namespace zv::testkit
