// A command-line run in miniature for the terminal reader's tests: the run's pause state
// comes from the arguments (phase, pause reason, target agent, agent of a live paid-tier
// card), every request the reader hands to the loop is printed as "[posted] <call>", and the
// program ends once the reader's thread has ended (or at once when none was started).
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"

namespace {

bool reader_thread_alive() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (auto* ent = ::readdir(dir)) {
    if (ent->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "cli-cmd-reader") found = true;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv::control;
  const std::string arg_phase = argc > 1 ? argv[1] : "0";
  const std::string reason = argc > 2 ? argv[2] : "";
  const std::string target = argc > 3 ? argv[3] : "";
  const std::string pro_agent = argc > 4 ? argv[4] : "";
  _init_controls();
  _runtime.phase = std::stoi(arg_phase);
  _controls.pause_reason.set(reason);
  _controls.pause_target_agent.set(target);
  if (!pro_agent.empty()) {
    _controls.pro_alert_emitted.add({_runtime.phase.load(), pro_agent});
    _controls.last_pro_agent.set(pro_agent);
  }
  _start_cli_command_reader([](std::string what, std::function<void()>) {
    std::printf("[posted] %s\n", what.c_str());
    std::fflush(stdout);
  });
  if (!reader_thread_alive()) {
    std::printf("reader: none\n");
    return 0;
  }
  std::printf("reader: started\n");
  std::fflush(stdout);
  // The reader ends with its input; the test waits for this line.
  while (reader_thread_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("reader: ended\n");
  std::fflush(stdout);
  return 0;
}
