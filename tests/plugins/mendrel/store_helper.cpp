// A second process on the overlay's state folder (VX_MENDREL_STATE_DIR), driven by the store
// tests:
//   hold              takes the lock, prints "locked 1" (or "locked 0"), holds it until its
//                     standard input ends, then releases it and prints "released"
//   heal N ID TIMEOUT records N successful heals, alternating a key shared by every helper and
//                     one of its own (ID), each with a lock wait of TIMEOUT seconds; prints "done"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugins/mendrel/overlay.hpp"
#include "plugins/mendrel/store.hpp"

int main(int argc, char** argv) {
  using namespace zv::mendrel;
  if (argc >= 2 && std::string(argv[1]) == "hold") {
    {
      _mendrel_lock lock(0.0);
      std::printf("locked %d\n", lock.locked() ? 1 : 0);
      std::fflush(stdout);
      char buf[64];
      while (::read(0, buf, sizeof buf) > 0) {
      }
    }
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
  }
  if (argc >= 5 && std::string(argv[1]) == "heal") {
    int n = std::atoi(argv[2]);
    std::string id = argv[3];
    double timeout = std::atof(argv[4]);
    zv::Record rank = zv::Record::array({{{"by", "role+name"}, {"value", "button|model"}}});
    for (int i = 0; i < n; ++i)
      record_heal("chatgpt.select_model", i % 2 ? "shared" : "own" + id, rank, true, timeout);
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: store_helper hold | heal N ID TIMEOUT\n");
  return 2;
}
