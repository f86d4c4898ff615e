// The terminal command reader of a command-line run: r, s and c typed at the terminal become
// the same `_controls` requests as the web app's buttons, chosen by the current pause.
#pragma once

#include <string>

#include "control/commands.hpp"

namespace zv::control {

// Starts the daemon thread "cli-cmd-reader" when standard input is a terminal; otherwise
// does nothing. Every request is handed to the loop through `post`.
void _start_cli_command_reader(PostFn post = loop_poster());

// One typed line: logs what it does and posts its requests. Lines that are blank do nothing.
void _handle_cli_command(const std::string& line, const PostFn& post);

}  // namespace zv::control
