// A command-line run in miniature for the terminal reader's tests: the run's pause state
// comes from the arguments (phase, pause reason, target agent, agent of a live paid-tier
// card, the card a phase decision wait waits on as JSON, the phase whose skippable wait runs),
// every request the reader hands to
// the loop is printed as "[posted] <call>" and then run against the real run controls, and
// once the reader's thread has ended the program prints the state the calls left
// ("state: ...") and ends (at once when no reader started).
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"

namespace {

int reader_threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  int found = 0;
  while (auto* ent = ::readdir(dir)) {
    if (ent->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "cli-cmd-reader") ++found;
  }
  ::closedir(dir);
  return found;
}
bool reader_thread_alive() { return reader_threads() > 0; }

// What the calls changed in the run controls, in a fixed order: "resume", "stop",
// "retry_phase N", "skip_phase N", "skip_init_verify", "continue_anyway", "skip_agent K",
// "decision D" (" for K" with an agent), "continue_free K"; "none" when nothing changed.
std::string controls_state() {
  using zv::control::_controls;
  std::vector<std::string> parts;
  if (_controls.resume_event.is_set()) parts.push_back("resume");
  if (_controls.is_stop()) parts.push_back("stop");
  for (int p : _controls.retry_phase_requested) parts.push_back("retry_phase " + std::to_string(p));
  for (int p : _controls.skipped_phases) parts.push_back("skip_phase " + std::to_string(p));
  if (_controls.skip_init_verify) parts.push_back("skip_init_verify");
  if (_controls.continue_anyway) parts.push_back("continue_anyway");
  for (const auto& k : _controls.skipped_agents.items()) parts.push_back("skip_agent " + k);
  if (_controls.pending_agent_decision) {
    std::string d = "decision " + *_controls.pending_agent_decision;
    if (!_controls.pending_agent_decision_agent.empty())
      d += " for " + _controls.pending_agent_decision_agent;
    parts.push_back(d);
  }
  for (const auto& k : _controls.pro_ack_agents) parts.push_back("continue_free " + k);
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out.empty() ? "none" : out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv::control;
  const std::string arg_phase = argc > 1 ? argv[1] : "0";
  const std::string reason = argc > 2 ? argv[2] : "";
  const std::string target = argc > 3 ? argv[3] : "";
  const std::string pro_agent = argc > 4 ? argv[4] : "";
  const std::string waiting_card = argc > 5 ? argv[5] : "";
  const std::string skippable = argc > 6 ? argv[6] : "";
  _init_controls();
  std::optional<SkippableWait> wait;
  if (!skippable.empty()) wait.emplace(std::stoi(skippable));
  _runtime.phase = std::stoi(arg_phase);
  _controls.pause_reason.set(reason);
  _controls.pause_target_agent.set(target);
  if (!pro_agent.empty()) {
    _controls.pro_alert_emitted.add({_runtime.phase.load(), pro_agent});
    _controls.last_pro_agent.set(pro_agent);
  }
  if (!waiting_card.empty()) _controls.waiting_card.set(zv::Record::parse(waiting_card));
  // The reader's thread is the only poster: the calls run there, one at a time. A second
  // start (a run started again in the process) starts no second reader.
  for (int i = 0; i < 2; ++i)
    _start_cli_command_reader([](std::string what, std::function<void()> fn) {
      std::printf("[posted] %s\n", what.c_str());
      std::fflush(stdout);
      fn();
    });
  if (!reader_thread_alive()) {
    std::printf("reader: none\n");
    return 0;
  }
  std::printf("readers: %d\n", reader_threads());
  std::printf("reader: started\n");
  std::fflush(stdout);
  // The reader ends with its input; the test waits for this line.
  while (reader_thread_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("state: %s\n", controls_state().c_str());
  std::printf("reader: ended\n");
  std::fflush(stdout);
  return 0;
}
