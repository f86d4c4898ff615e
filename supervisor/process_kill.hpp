// Force-stopping processes by pid: SIGTERM, a one-second grace, SIGKILL, then a check of which
// are gone (macOS and Linux); `taskkill /F` per pid (Windows). The count is for messages and
// totals only: a caller that must know nothing is left lists the processes again.
// Only this installation's processes are stopped: a process that runs with another home folder
// (HOME) keeps a state folder of its own, so it is another installation's program under the
// same account (a second home, a test's copy of the program), and every road that stops
// processes (the daemon's sweep, the port's recovery, --resurrect, --retire, --unpair, the
// update) leaves it running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::supervisor {

// This installation's processes, the one rule of every road that lists, counts or stops the
// program's processes (the listings of processes.hpp, the doctor, --login's running-backend
// warning, the lifecycle commands, the daemon's sweeps, the stops below): a process that runs
// as this user with this installation's home folder (HOME). One of this user whose home cannot
// be read (it ended meanwhile, its environment names none, there is no /proc) counts as ours;
// another user's process never does.
bool _is_this_installations(pid_t pid);
// The entries of `pids` that are this installation's, in their order.
std::vector<pid_t> _of_this_installation(const std::vector<pid_t>& pids);

int _kill_pids(const std::vector<pid_t>& pids);
// The number of entries whose process is gone afterwards (one already gone counts); a process
// of another home folder is not signalled and not counted.
int _kill_pids_posix(const std::vector<pid_t>& pids);
// The number of entries for which `taskkill` exited 0.
int _kill_pids_windows(const std::vector<pid_t>& pids);

namespace detail {
// Sends `sig` to `pid` (0 probes) and answers 0 on success or the errno of the failure.
using Signaller = std::function<int(pid_t pid, int sig)>;
// Whether a process that still answers the probe has in fact ended and only waits for its
// parent to collect it (a zombie).
using EndedFn = std::function<bool(pid_t pid)>;
int kill_pids_posix(const std::vector<pid_t>& pids, const Signaller& send, const EndedFn& ended);
// The home folder (HOME) a process runs with, from /proc (Linux); nullopt when it cannot be read
// (the process is gone or another user's, the environment names none, no /proc).
std::optional<std::string> process_home(pid_t pid);
using HomeFn = std::function<std::optional<std::string>(pid_t pid)>;
// The entries of `pids` whose home folder is ours, in their order; one whose home cannot be
// read stays in.
std::vector<pid_t> of_this_home(const std::vector<pid_t>& pids, const HomeFn& home_of);
// The user a process runs as (the owner of its /proc entry, Linux); nullopt when it cannot be
// told (the process is gone, no /proc).
std::optional<uid_t> process_uid(pid_t pid);
using UidFn = std::function<std::optional<uid_t>(pid_t pid)>;
// Whether `pid` belongs to the installation of user `uid` whose home folder is `home`: the rule
// of `_is_this_installations` for any user and home.
bool of_installation(pid_t pid, uid_t uid, const std::string& home, const HomeFn& home_of,
                     const UidFn& uid_of);
// The process table's view (a zombie is no process); false where there is no table.
bool process_ended(pid_t pid);
int kill_pids_on(std::string_view platform, const std::vector<pid_t>& pids);
std::vector<std::string> taskkill_argv(pid_t pid);
}  // namespace detail

}  // namespace zv::supervisor
