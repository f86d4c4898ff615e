// The main module's one ordered initialisation (it starts every subsystem, so it stands at the
// top, next to the entry) and the direct-run wrapper of the command-line entry.
#pragma once

#include <string>

namespace zv::cli {

// The module load: every module-level value of every subsystem, in one fixed order. Called
// once by the launcher before the command-line entry; a second call does nothing. Throws the
// error of the first step that fails (for example InvalidSettingError).
void load_module(int argc, char** argv);
bool module_loaded();

// The settings the load reads from the environment (the model identifiers, the account
// service's three settings, the integer limits, the deny list and its switches), read again:
// the command-line entry calls it once the env file has set variables, so every command that
// sees the loaded environment works with the file's values (a variable already set in the
// environment keeps its value). Throws InvalidSettingError as the load does.
void read_environment_settings();

// The part of the load that fills every hook table, slot and neighbour table with the program's
// own functions, in the load's order (after the module-level state). Test harnesses that need
// the program's wiring call it, then replace the one hook they must.
void install_program_hooks();

// The host functions that the plug-ins look up (before any plug-in is opened).
void register_host_functions();

// The part of the load that fills the browser session's clipboard grant and the follow-ups'
// verified paste with brief delivery's own.
void install_brief_delivery_hooks();

// Runs the command-line entry after a complete load. Ctrl+C (SIGINT) is a cancellation the
// command observes (core/interrupt.hpp): once it has unwound (with KeyboardInterrupt, or by
// returning), an empty line and "  Cancelled.  Re-run when ready." with both phrases dimmed are
// printed and the status is 130; a KeyboardInterrupt thrown by a command does the same.
// SystemExit ends with its code; otherwise the entry's own result is the exit status. Writes
// still queued for Firestore get a few seconds to finish first. Everything else passes through.
int direct_run(int argc, char** argv, int (*entry)(int, char**));

// The text printed on Ctrl+C (colours per `_USE_COLOR`).
std::string _cancelled_text();

}  // namespace zv::cli
