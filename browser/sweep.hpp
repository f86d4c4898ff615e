// Before a launch: leftover Chrome processes of the profile are ended, stale singleton
// entries and disposable caches removed from the profile folder.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process_table.hpp"

namespace zv::browser {

// The profile folder as process command lines name it: absolute, links resolved,
// lower-cased, "\" as "/".
std::string _profile_key(const std::filesystem::path& profile_dir);

// A process's command line as the profile test reads it: arguments joined by single
// spaces, lower-cased, "\" as "/".
std::string _cmdline_key(const std::vector<std::string>& cmdline);

struct SweepResult {
  bool swept = false;                 // false: the table could not be used, nothing paused
  std::vector<core::Process> spared;  // Chrome of this profile younger than this process
};

// Ends every Chrome ("chrome" in its name) whose command line names the profile and that
// started before this process: SIGTERM, up to 5 s on a worker thread, then SIGKILL; younger
// ones are spared. Then pauses 1 s. Lines go through `_sweep_log`.
asio::awaitable<SweepResult> _sweep_orphan_chrome(std::string profile_key);

// Kills at once every process with "chrom" in its name whose command line names the
// profile; the fallback of a failed close. Never throws.
void _kill_profile_chrome(const std::string& profile_key);

// Removes "SingletonLock", "SingletonSocket" and "SingletonCookie" (each tested as an entry
// of its own, a dangling link included) with a log line each, when `singletons`; then the
// cache folders and every "*.CHROME_DELETE" folder, silently. Files and links named like a
// cache folder stay. Never throws.
void _clean_profile_dir(const std::filesystem::path& profile_dir, bool singletons);

// Tests only: this process's start time as the sweep sees it (none: the real one).
void _set_own_start_time_for_tests(std::optional<double> seconds);

}  // namespace zv::browser
