// The launcher's sequence around an entry that waits: loads the module, runs the entry
// through the direct-run wrapper. The entry prints "ready", then waits for a signal, or
// with "exit N" ends through SystemExit, or with "interrupt" throws KeyboardInterrupt.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/module_load.hpp"
#include "core/interrupt.hpp"

namespace {
int entry(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "wait";
  if (mode == "exit") throw zv::core::SystemExit{std::atoi(argv[2])};
  if (mode == "interrupt") throw zv::core::KeyboardInterrupt{};
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}
}  // namespace

int main(int argc, char** argv) {
  zv::cli::load_module(argc, argv);
  return zv::cli::direct_run(argc, argv, &entry);
}
