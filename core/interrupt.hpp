// How a command ends early: Ctrl+C, or its own exit status, both unwinding to the entry.
//
// Ctrl+C is a cancellation, not an abrupt end: the first SIGINT sets `interrupt_event()`, which
// waits and sleeps observe (a small watcher thread sets it, since a signal handler may do almost
// nothing). The running command sees it, unwinds through its clean-up and ends with
// KeyboardInterrupt, which the direct-run wrapper turns into "Cancelled." and status 130. A
// second SIGINT while the first is still unwinding ends the process at once with the same line;
// a second SIGTERM or SIGHUP does nothing.
#pragma once

#include <string>

#include "core/loop.hpp"

namespace zv::core {

// Ctrl+C reaching the entry, as an exception (the direct-run wrapper prints the two phrases
// and exits with 130).
struct KeyboardInterrupt {};
// A command ending the process with its own status.
struct SystemExit {
  int code = 0;
};

// Installs the SIGINT handler and its watcher; `cancelled_text` is what a second SIGINT writes
// before it ends the process. Calling it again only replaces the text.
void install_interrupt_handler(std::string cancelled_text);

// SIGTERM and SIGHUP (a closed terminal) end the command as Ctrl+C does, and the clean-up after
// any of the three is bounded (past the bound the process ends as at a second Ctrl+C): for the
// commands that run a research at the terminal. After `install_interrupt_handler`.
void route_term_and_hangup_to_interrupt();

// Set once Ctrl+C was pressed (or `request_interrupt` called); never cleared.
Event& interrupt_event();
bool interrupt_requested();
// Throws KeyboardInterrupt once Ctrl+C was pressed.
void throw_if_interrupted();
// What the first SIGINT does, for callers that cancel the same way (and tests).
void request_interrupt();

// Takes a Ctrl+C back once a command has handled it and carries on: the flag, the event and
// the press count start again, so later waits run and the next Ctrl+C is a first press again.
void take_back_interrupt();

}  // namespace zv::core
