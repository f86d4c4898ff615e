// The command-line entry of every process of the program: commands typed by the user, the
// supervisor daemon (--daemon-loop) and each worker (--serve).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"

namespace zv::cli {

// The commands, in the order in which they take precedence when several are given.
enum class Command {
  Help,
  Update,
  Uninstall,
  Doctor,
  Resurrect,
  Restart,
  Retire,
  Unpair,
  DaemonLoop,
  Login,
  Pair,
  Serve,
  Resume,
  OneShot
};

// What the dispatch does with a parsed command line.
struct Dispatch {
  Command command = Command::OneShot;
  // For the commands from --daemon-loop on: the worker slot and the local API port.
  std::optional<long long> worker_id;
  std::optional<long long> port;
  bool deep = false;
};

// The one command a parsed command line runs, with its worker slot and port.
Dispatch plan_dispatch(const Options& o);

// Whether the restart nudge is shown before the command.
bool shows_restart_nudge(const Options& o);

// How the command is named to the user ("--serve", "the one-shot research run").
std::string command_name(Command c);

// Runs one command line (argv[0] is the program) and returns the exit status.
int main(const std::vector<std::string>& argv);

// The program's command-line entry, called by the launcher; returns the exit status.
int entry(int argc, char** argv);

}  // namespace zv::cli
