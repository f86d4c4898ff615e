// How a command ends early: Ctrl+C, or its own exit status, both unwinding to the entry.
#pragma once

namespace zv::core {

// Ctrl+C reaching the entry, as an exception (the direct-run wrapper prints the two phrases
// and exits with 130).
struct KeyboardInterrupt {};
// A command ending the process with its own status.
struct SystemExit {
  int code = 0;
};

}  // namespace zv::core
