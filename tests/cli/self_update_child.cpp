// The self-update and the uninstall in a process of their own (the waiter waits for it to end):
//   zvtest_self_update_child restart     the app-driven update; prints the result record
//   zvtest_self_update_child uninstall   --uninstall, as a user who is not root; its status
//   zvtest_self_update_child spawn ACTION restart   the spawner alone; prints the pid or "none"
#include <cstdio>
#include <string>

#include "cli/self_update.hpp"
#include "core/interrupt.hpp"
#include "core/paths.hpp"
#include "supervisor/service_common.hpp"

int main(int argc, char** argv) {
  zv::core::_init_paths();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "uninstall") {
    // The service manager refuses root; the scripted one stands in for a user's.
    zv::supervisor::detail::set_effective_uid_for_tests(1000);
    zv::core::install_interrupt_handler("\nCancelled.\n");
    try {
      return zv::cli::_self_uninstall();
    } catch (const zv::core::KeyboardInterrupt&) {
      return 130;
    }
  }
  if (mode == "spawn" && argc > 3) {
    auto pid = zv::cli::_spawn_detached_lifecycle(argv[2], std::string(argv[3]) == "restart", "1.0", "2.0");
    std::printf("%s\n", pid ? std::to_string(*pid).c_str() : "none");
    return 0;
  }
  const zv::Record rec = zv::cli::_perform_self_update(true, mode == "restart");
  std::printf("%s\n", zv::core::dumps_compact(rec).c_str());
  return 0;
}
