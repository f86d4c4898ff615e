// Tries the supervisor lock in a process of its own and writes the outcome ("held", "refused"
// or "no_lock", followed by " " and the errno when there is one) to the file named by its
// argument; a holder then keeps the lock until it is killed (or a minute has passed).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "supervisor/supervisor_lock.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::alarm(60);
  auto lock = zv::supervisor::_acquire_supervisor_lock();
  const char* word = lock.is_held() ? "held" : lock.is_refused() ? "refused" : "no_lock";
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 2;
  std::fputs(word, f);
  if (lock.error() != 0) std::fprintf(f, " %d", lock.error());
  std::fclose(f);
  std::rename(tmp.c_str(), argv[1]);
  if (!lock.is_held()) return 0;
  while (true) ::pause();
}
