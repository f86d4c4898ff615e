// Preloaded into a test's child process (LD_PRELOAD), it makes the folder named by
// ZVTEST_NO_LOCKS_DIR behave like a file system without advisory locks: every flock on a file
// under it fails with the errno named by ZVTEST_NO_LOCKS_ERRNO (ENOLCK, ENOSYS, EINVAL or
// EWOULDBLOCK; ENOLCK when unset). Files elsewhere lock as usual.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int errno_named(const char* name) {
  if (name == nullptr) return ENOLCK;
  if (std::strcmp(name, "ENOSYS") == 0) return ENOSYS;
  if (std::strcmp(name, "EINVAL") == 0) return EINVAL;
  if (std::strcmp(name, "EWOULDBLOCK") == 0) return EWOULDBLOCK;
  return ENOLCK;
}

bool under_refusing_dir(int fd) {
  const char* dir = std::getenv("ZVTEST_NO_LOCKS_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  std::string prefix = dir;
  if (!prefix.ends_with("/")) prefix += "/";
  return std::strncmp(target, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  if (under_refusing_dir(fd)) {
    errno = errno_named(std::getenv("ZVTEST_NO_LOCKS_ERRNO"));
    return -1;
  }
  using Real = int (*)(int, int);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, operation);
}
