#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testkit/row_guard.hpp"

extern char** environ;

namespace zv::testkit {

namespace {

// The write end of the guard's standard input, or -1 with no guard.
std::atomic<int> guard_input{-1};

std::string new_token() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    token += part;
  }
  return token;
}

}  // namespace

bool start_row_guard(const std::filesystem::path& program_dir) {
  if (guard_input.load() >= 0) return true;
  // A socket, not a pipe: a note to a guard that is gone must not end the row with SIGPIPE.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
  ::shutdown(in[0], SHUT_WR);
  const std::string token = new_token();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string path = ZV_ROW_GUARD, token_arg = token, dir_arg = program_dir.string();
  char* argv[] = {path.data(), token_arg.data(), dir_arg.data(), nullptr};
  // The guard is no process of this row's, nor of a row that started this one.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZV_TEST_RUN_TOKEN=", 18) != 0) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  int status = 0;
  // The spawned process opens its handle on this one, leaves it a child of its own and ends.
  const bool armed = rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!armed) {
    ::close(in[1]);
    std::fprintf(stderr, "[testkit] the row's guard %s did not start: %s\n", path.c_str(),
                 rc != 0 ? std::strerror(rc) : "it ended with an error");
    return false;
  }
  // A folder note never waits on the guard: a full buffer loses the note, not the row's time.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  ::setenv("ZV_TEST_RUN_TOKEN", token.c_str(), 1);
  guard_input.store(in[1]);
  return true;
}

void note_row_folder(const std::filesystem::path& dir, bool made) {
  const int fd = guard_input.load();
  if (fd < 0) return;
  const std::string line = (made ? "+" : "-") + dir.string() + "\n";
  ssize_t n;
  do n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
}

}  // namespace zv::testkit
