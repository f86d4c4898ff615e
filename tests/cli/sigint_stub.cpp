// The launcher's sequence around a small command: loads the module, runs the entry through the
// direct-run wrapper.
//   wait          makes $HOME/pending.tmp, prints "ready", waits for Ctrl+C; its clean-up
//                 removes the file on the way out
//   emit N [wait] emits N events for users/u-exit/researches/$ZV_TEST_RID in the Firestore
//                 emulator (FIRESTORE_EMULATOR_HOST, project ZV_TEST_PROJECT) and returns at once,
//                 or with "wait" prints "ready" and waits for Ctrl+C
//   exit N        ends through SystemExit with status N
//   interrupt     throws KeyboardInterrupt
//   terminal      as "wait", with SIGTERM and SIGHUP taken as a research at the terminal takes
//                 them; its clean-up prints "cleaning" and reads one line of standard input
//                 before it removes the file
//   throw TEXT    throws an ordinary error with TEXT; `throw` alone throws a non-standard value
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <stdexcept>
#include <string_view>

#include "cli/module_load.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/research_doc.hpp"
#include "core/device_config.hpp"
#include "core/interrupt.hpp"
#include "core/naming.hpp"

namespace {

namespace fs = std::filesystem;

void wait_for_ctrl_c() {
  std::puts("ready");
  std::fflush(stdout);
  zv::core::interrupt_event().wait_blocking();
  zv::core::throw_if_interrupted();
}

// The clean-up a command owes: the temporary file goes however the command ends.
struct PendingFile {
  fs::path path;
  explicit PendingFile(fs::path p) : path(std::move(p)) { std::ofstream(path) << "partial"; }
  ~PendingFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

int entry(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "wait";
  if (mode == "exit") throw zv::core::SystemExit{std::atoi(argv[2])};
  if (mode == "interrupt") throw zv::core::KeyboardInterrupt{};
  if (mode == "throw") {
    if (argc > 2) throw std::runtime_error(argv[2]);
    throw 42;
  }
  if (mode == "emit") {
    using namespace zv::cloud;
    _firebase_db.store(std::make_shared<zv::firebase::FirestoreClient>(
        zv::firebase::FirestoreOptions{.project = std::getenv("ZV_TEST_PROJECT")}));
    set_run_identity("u-exit", std::getenv("ZV_TEST_RID"));
    zv::core::init_tracks("exit_run");
    zv::core::save_device_config(std::string("dev-exit"), std::string("u-exit"));
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) emit_event("exit_probe", std::nullopt, {}, zv::Record{{"i", i}});
    if (argc > 3) wait_for_ctrl_c();
    return 0;
  }
  if (mode == "terminal") zv::core::route_term_and_hangup_to_interrupt();
  PendingFile pending(fs::path(std::getenv("HOME")) / "pending.tmp");
  // A clean-up that lasts until the test lets it end.
  struct SlowCleanUp {
    bool on;
    ~SlowCleanUp() {
      if (!on) return;
      std::puts("cleaning");
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
    }
  } slow{mode == "terminal"};
  wait_for_ctrl_c();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zv::cli::load_module(argc, argv);
  return zv::cli::direct_run(argc, argv, &entry);
}
