// Which worker this process is, how users start the program again, and which browser
// profile folder belongs to which worker.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zv::core {

// How the program is started from a source checkout (the launcher as built there). Commands
// shown to users are written with this program part; the next-action block swaps in `_PROG`.
inline constexpr std::string_view _CHECKOUT_INVOCATION = "build/bin/zelvane";

// The command users type to run the program again: "zelvane" or the checkout invocation.
// Set once during module load.
extern std::string _PROG;

// This process's worker number (1 at load; set once by the command-line entry).
extern int WORKER_ID;

// Launch-mode detection from the program as invoked (the first element of the argument
// list; null when there is none). Never fails.
std::string _prog_name(const char* argv0);

// The browser profile folder of worker `n` (1 and below: PROFILE_DIR).
std::filesystem::path _profile_dir(long long n);

// Whether `cmdline` names the profile folder `profile` as a whole path segment (followed by
// "/", a space, a tab or the end). Callers pass both lower-cased with forward slashes.
bool _profile_matches_cmdline(std::string_view profile, std::string_view cmdline);

}  // namespace zv::core
