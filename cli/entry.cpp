#include "cli/entry.hpp"

#include <cstdio>
#include <string_view>

namespace zv::cli {

int entry(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::puts("usage: zelvane [-h]\n\nZelvane: multi-agent deep research on this device.");
      return 0;
    }
  }
  std::fprintf(stderr, "usage: zelvane [-h]\n");
  return 2;
}

}  // namespace zv::cli
