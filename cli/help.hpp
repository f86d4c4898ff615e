// The help screen: the command reference grouped by use case.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zv::cli {

using HelpRow = std::pair<std::string, std::string>;  // (command, description)

// Prints one group: bold title, rule, padded rows, an empty line. Commands are stored with
// the source checkout's invocation, shown with the current one.
void _section(const std::string& title, const std::vector<HelpRow>& rows);

// The -h / --help screen.
void run_commands_help();

}  // namespace zv::cli
