// How long a process has been running, in seconds; no value when that cannot be told (never
// zero in its place). Best-effort: nothing here throws.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::supervisor {

std::optional<double> _proc_age_seconds(pid_t pid);
// `ps -o etime= -p PID`.
std::optional<double> _proc_age_seconds_posix(pid_t pid);
// `wmic process where ProcessId=PID get CreationDate /format:list`.
std::optional<double> _proc_age_seconds_windows(pid_t pid);

// `ps`'s elapsed-time column: "MM:SS", "HH:MM:SS" or "DD-HH:MM:SS" (also "DD-MM:SS").
std::optional<double> _parse_etime(std::string_view text);

namespace detail {
std::optional<double> proc_age_on(std::string_view platform, pid_t pid);
std::vector<std::string> ps_etime_argv(pid_t pid);
std::vector<std::string> wmic_age_argv(pid_t pid);
// The age from wmic's CreationDate output, both stamps read as local wall-clock time.
// `now` is epoch seconds with fractions.
std::optional<double> age_from_creation_date(std::string_view out, double now);
}  // namespace detail

}  // namespace zv::supervisor
