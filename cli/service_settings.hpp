// The account settings as the supervised backend sees them. Its service definition (the
// systemd unit, the LaunchAgent, the logon task) passes only the default env file, so a
// setting that a command had from the shell or from another `--env-file` file reaches the
// backend only once it is written there. The arming commands (`--pair` with On Startup,
// `--resurrect`, `--restart`) write it, and the doctor names what the backend lacks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::cli {

// One account setting that this process has and the default env file does not give the
// backend: absent there, or there with another value.
struct ServiceSettingGap {
  std::string name;
  bool differs = false;  // the file holds another value
};

// The settings this process runs with (`PROJECT_ID`, `WEB_API_KEY`, `FE_BASE_URL`, in that
// order) that the default env file lacks or holds otherwise. A setting this process lacks is
// not a gap: there is nothing to hand on. Never throws.
std::vector<ServiceSettingGap> _service_setting_gaps();

// The account settings that process `pid` runs with, read from its own environment
// (/proc/PID/environ): name to value, a setting it lacks (or has blank) absent. None when that
// environment cannot be read. Never throws.
std::optional<std::map<std::string, std::string>> _process_settings(pid_t pid);

// Worker 1 of the running supervised backend: this installation's `--serve` process without a
// `--worker-id` above 1 whose parent is one of this installation's `--daemon-loop` processes.
// None when no such worker runs. Never throws.
std::optional<pid_t> _supervised_worker();

// The settings this process runs with that the running supervised worker has otherwise (all
// with `differs` set). A worker gets from its daemon what the daemon read from the env file at
// its own start, and its own read of the file keeps a value it got so: a value changed in the
// file since reaches it only when the daemon starts again. A setting its start environment
// lacks it read from the file at its own start, which the file's check covers. Empty when no
// supervised worker runs or its environment cannot be read; `worker` gets its pid when one was
// read. Never throws.
std::vector<ServiceSettingGap> _running_backend_gaps(std::optional<pid_t>* worker = nullptr);

// The settings the default env file holds (not blank) that the running supervised worker runs
// without, or with another value (`differs` set). When the worker says what it holds (its
// local API's health answer names them, never their values; an answer is taken only with the
// worker's own pid and home folder), each given setting it lacks, and each that its start
// environment holds otherwise (that value wins over the file's); `answered` is set then.
// Otherwise they are inferred: a worker reads the file at its own start and never again, so
// only a file changed since (its change time after the worker's start, from /proc/PID/stat)
// may hold what it never read, and each setting the file gives that the worker's start
// environment lacks, or holds otherwise, is named. Empty when no supervised worker runs, or it
// does not say and its start or environment cannot be read, or the file has not changed since
// it started; `worker` gets its pid when one was read. Never throws.
// `reply` gets what the worker's health request got (`not_asked` when no supervised worker
// runs); `worker` gets its pid when it gave no answer too.
// What the supervised worker's health request got: nothing asked (no supervised worker runs),
// no answer of its own within the wait (refused, timed out, another process's answer), its
// answer without the settings it holds (an older worker), or its answer naming them.
enum class WorkerAnswer { not_asked, none, without_settings, with_settings };

std::vector<ServiceSettingGap> _unread_file_settings(std::optional<pid_t>* worker = nullptr,
                                                     bool* answered = nullptr, WorkerAnswer* reply = nullptr);

// Which of the settings the store's client is made of (`PROJECT_ID`, `WEB_API_KEY`) the
// backend runs without: neither the running supervised worker's start environment (when one
// runs) nor the default env file gives them. Never throws.
std::vector<std::string> _backend_missing_settings();

// The two readings the file's check compares: when process `pid` started (from /proc/PID/stat's
// start in clock ticks after boot, and the boot's wall time) and when the file at `path` last
// changed (its status change time). None when it cannot be read. Never throws.
std::optional<std::chrono::system_clock::time_point> _process_started_at(pid_t pid);
std::optional<std::chrono::system_clock::time_point> _file_changed_at(const std::filesystem::path& path);

// "A", "A and B", "A, B and C".
std::string _joined_names(const std::vector<std::string>& names);

// Writes each gap into the default env file, as the API keys are written. The lines to show
// (none when there was no gap): one "✓" line naming what was written and where, and one "⚠"
// line naming what could not be written. Never throws.
std::vector<std::string> _hand_settings_to_service();

}  // namespace zv::cli
