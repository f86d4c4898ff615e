// Stands in for a Chrome process in the sweep tests: it sits still until a signal ends it,
// and with --ignore-sigterm it outlives the polite one.
#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--ignore-sigterm") == 0) ::signal(SIGTERM, SIG_IGN);
  for (;;) ::pause();
}
