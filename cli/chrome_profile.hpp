// The Chrome of one worker profile, as the sign-in command sees it: finding the user's own
// Google Chrome, finding, counting and ending the Chrome processes that have the profile open,
// and closing a plain Chrome so that it writes its cookies before the profile is reused.
//
// A process belongs to the profile when its name holds "chrom" and its command line names the
// profile folder as a whole path segment; processes are never chosen by pid or window, so the
// user's own Chrome and a sibling worker's Chrome are never touched.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc.hpp"
#include "core/process_table.hpp"

namespace zv::cdp {
class Connection;
}

namespace zv::cli {

// --- discovery ---

// An environment lookup: the variable's value, none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The fixed install locations tried on `platform`, in order ("Windows", "Darwin"; none on
// every other platform, which asks the search path instead). A pure function of its inputs.
std::vector<std::string> _chrome_candidate_paths(std::string_view platform, const EnvLookup& env,
                                                 const std::filesystem::path& home);

// The user's installed Google Chrome: on Linux (and any platform but Windows and macOS)
// "google-chrome", then "google-chrome-stable" on PATH; elsewhere the first candidate that is
// a regular file (a link to one counts); then "chrome", "google-chrome", "google-chrome-stable"
// on PATH. Never a Chromium. No value when none is found; changes and logs nothing.
std::optional<std::string> _find_chrome_executable();

// --- scan, count and kill ---

// The match forms of a profile path: the normal form (Unicode lower case, "\" as "/") of the
// path as given, and of the path made absolute with links resolved when that differs.
std::vector<std::string> _profile_match_forms(const std::string& profile_dir);

// Ends every Chrome process on the profile and gives how many were signalled: killed at once,
// or with `graceful` asked to exit (SIGTERM; on Windows `taskkill /PID <pid> /T` without /F).
// Does not wait. 0 when nothing runs there or the process table cannot be loaded.
int _kill_chrome_for_profile(const std::string& profile_dir, bool graceful = false);
// The handles of the Chrome processes on the profile now, in the table's order (one scan).
std::vector<core::Process> _chrome_procs_for_profile(const std::string& profile_dir);
// How many Chrome processes have the profile open now.
int _count_chrome_for_profile(const std::string& profile_dir);
// Waits until no Chrome process has the profile open, up to `bound` of real time: a
// browser's helper processes outlive its main process for a moment, and until they are gone
// the profile reads as open elsewhere. True when none is left.
asio::awaitable<bool> _wait_profile_chrome_gone(std::string profile_dir,
                                                std::chrono::milliseconds bound);

// The polite close of a collected list: SIGTERM to each (failures ignored); on Windows one
// `taskkill` naming every pid with its own "/PID", without /F. Never throws.
void _graceful_signal_all(const std::vector<core::Process>& procs);

namespace detail {
// The same with the platform given.
int kill_chrome_for_profile_on(std::string_view platform, const std::string& profile_dir,
                               bool graceful);
void graceful_signal_all_on(std::string_view platform, const std::vector<core::Process>& procs);
}  // namespace detail

// --- the plain Chrome of the sign-in ---

// A Chrome the sign-in started for the user: its process and its idle control pipe (nothing is
// sent on it before the close, so the pages see no automation).
struct PlainChrome {
  std::optional<core::Child> child;
  std::shared_ptr<cdp::Connection> control;
};

// Starts `argv` in a session of its own (Ctrl+C at the terminal reaches only us), standard
// output and error inherited, with the control pipe on its descriptors 3 and 4. No value when
// it could not start (`error` says why).
std::optional<PlainChrome> _start_plain_chrome(const std::vector<std::string>& argv,
                                               std::string* error);

// Closes the plain Chrome so that it saves its profile: `Browser.close` on its control pipe (a
// reply or the pipe's end within 5 s); only when that fails, the platform's request (Windows
// `taskkill /PID <pid> /T`, macOS SIGTERM to the profile's Chrome, elsewhere SIGTERM to the
// process). Then up to 16 exit tests 0.5 s apart (macOS: 6 s), a hard kill of whatever Chrome
// still names the profile, and 1.5 s for the profile's lock to clear. `proc` may be null.
asio::awaitable<void> _close_chrome_gracefully(PlainChrome* proc, std::string profile_dir);

namespace detail {
asio::awaitable<void> close_chrome_gracefully_on(std::string platform, PlainChrome* proc,
                                                 std::string profile_dir);
}  // namespace detail

}  // namespace zv::cli
