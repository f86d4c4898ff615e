// The program's own running processes, as (pid, command line, role) records. One listing
// command per call, nothing cached; every failure of the listing gives an empty list.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::supervisor {

struct ProcRecord {
  pid_t pid = 0;
  std::string cmdline;  // exactly as the listing printed it
  std::string role;     // "daemon-loop", "serve" or "other"
  bool operator==(const ProcRecord&) const = default;
};

using ProcList = std::vector<ProcRecord>;

// The platform's lister, or an empty list on an unsupported platform (no command runs).
ProcList _enumerate_research_py_procs();
// The same listing, with no value where none could be made (the lister did not run or failed,
// an unsupported platform): for a caller that must not take "no listing" for "none of ours".
std::optional<ProcList> _list_research_py_procs();
// This installation's processes (`_is_this_installations`) whose command starts with the
// launcher, from `ps`.
ProcList _enumerate_research_py_procs_posix();
// The platform's lister, and under sudo (SUDO_UID names another user) that user's processes
// of their own home folder too: for a command run with sudo that must tell whether the user's
// backend still runs. Never for a command that stops what it lists.
ProcList _enumerate_research_py_procs_with_sudo_invoker();
// The launcher images' processes, from `wmic`.
ProcList _enumerate_research_py_procs_windows();

// "daemon-loop" when the command line contains "--daemon-loop", else "serve" when it
// contains "--serve", else "other".
std::string _proc_role(std::string_view cmdline);

namespace detail {
ProcList enumerate_on(std::string_view platform);
// `_list_research_py_procs` on `platform`.
std::optional<ProcList> list_on(std::string_view platform);
// `ps` for this user's processes, and those of `also` when it names another user.
std::vector<std::string> ps_list_argv(std::optional<uid_t> also = std::nullopt);
// The uid in SUDO_UID when it is a number naming a user other than this process's.
std::optional<uid_t> sudo_invoker_uid();
std::vector<std::string> wmic_list_argv();
// Whether a command line (as `ps` prints it) runs the launcher: its first word's file name
// is the launcher's, or it begins with `launcher_path` (a path with blanks in it) followed by
// a blank or nothing.
bool runs_launcher(std::string_view cmdline, std::string_view launcher_path);
// The records of `ps -o pid=,command=` output.
ProcList parse_ps_listing(std::string_view out, std::string_view launcher_path);
// The records of `wmic ... /format:list` output.
ProcList parse_wmic_listing(std::string_view out);
// The parent of process `pid` (the fourth field of /proc/PID/stat); none where it cannot be
// read (no such process, no /proc).
std::optional<pid_t> parent_pid(pid_t pid);
}  // namespace detail

}  // namespace zv::supervisor
