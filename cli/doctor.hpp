// The doctor (`--doctor`): one pass over the pairing, the Firestore connection, Chrome, the
// platform's supervisor, the program's processes and port 8000 and, on Linux, the graphical
// session's variables; a few faults are repaired on the spot, the rest become manual steps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "supervisor/ports.hpp"

namespace zv::cli {

// One doctor run's report: its line writers and what they count.
struct DoctorReport {
  int issues_found = 0;
  int fixes_applied = 0;
  std::vector<std::string> manual_actions;
  // A repair it tried failed: the service manager refused it, or a restart it made left the
  // backend down.
  bool repair_failed = false;
  // The systemd unit file is there (Linux): a unit that is not installed is never restarted.
  bool unit_installed = false;
  // The settings' step that asks for the backend to start again to read the env file (empty
  // for none): a restart of the unit the doctor makes takes it over.
  std::string restart_to_read;
  // The supervised worker whose health the settings check asked for and which gave no answer of
  // its own (0: answered, or none asked): the process section names it instead of "running".
  pid_t unanswered_worker = 0;

  // "  ✓  label  · detail" (no suffix for an empty detail); counts nothing.
  void _ok(const std::string& label, const std::string& detail = "");
  // The same with "⚠"; one more issue.
  void _warn(const std::string& label, const std::string& detail = "");
  // The same with "✗"; one more issue.
  void _fail(const std::string& label, const std::string& detail = "");
  // "     → label"; one more fix.
  void _fix(const std::string& label);
};

// Prints the whole report, each manual step once. The exit status: 1 when a repair it tried
// failed (refused by the service manager, or a restart that left the backend down), else 0;
// no verdict changes it otherwise. Ctrl+C is not caught.
int run_doctor();

// The holders of the worker's address at port 8000 in `ss -ltnp` output: every process (its
// "pid=" value and its program's name) of the lines whose local address is the one the worker
// binds (127.0.0.1 or every address, `supervisor::detail::holds_worker_address`), an empty list
// for a bound address whose holder is not shown; no value when nothing holds that address.
std::optional<std::vector<supervisor::PortHolder>> _port_8000_holders(const std::string& ss_output);

}  // namespace zv::cli
