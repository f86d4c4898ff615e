// The small `zelvane` executable: loads the core, then hands the command line to its entry.
#include <cstdio>
#include <exception>

#include "cli/entry.hpp"
#include "cli/module_load.hpp"

int main(int argc, char** argv) {
  try {
    zv::cli::load_module(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvane: %s\n", e.what());
    return 1;
  }
  return zv::cli::direct_run(argc, argv, &zv::cli::entry);
}
