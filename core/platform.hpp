// Which platform the program runs on, where its launcher lies and which executable process
// starts run: the one platform dispatch, low enough for every folder to ask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

// "Windows", "Darwin" or "Linux" as the system reports its name; "Unsupported" for any other.
std::string _supervisor_platform();
// Tests only: `_supervisor_platform` answers `name` (any text) from now on, so the roads of the
// other platforms run here against scripted tools. Empty restores the system's answer.
void _set_supervisor_platform_for_tests(const std::string& name);

// The launcher beside the main module's file (its path made absolute with links resolved), or
// that resolved module path itself when nothing lies there. In an installed copy (the version
// folder holds zv-apps.json) it is the launcher through the applications folder's link,
// <apps>/zelvane/bin/zelvane, while `_program_dir()` stays the version folder. Worked out
// afresh at each call.
std::string _launcher_path();

// In an installed copy (the version folder holds zv-apps.json, and <apps>/zelvane/bin holds the
// launcher), the applications folder <apps>; else none. Worked out afresh at each call.
std::optional<std::filesystem::path> _installed_apps_dir();

// The program folder that service definitions name as their working folder: in an installed
// copy <apps>/zelvane/bin, through the link that every upgrade switches, so it outlives the
// version folder it leads to; else `_program_dir()`.
std::filesystem::path _stable_program_dir();

// The launcher is native, so service definitions and the supervisor's own process starts run
// "launcher, options" with no interpreter in front. On Windows it comes in two builds, a
// console one and a windowless one (lower-case file names, as compared):
inline constexpr std::string_view _CONSOLE_INTERPRETER_FILE_NAME = "zelvane.exe";
inline constexpr std::string_view _WINDOWLESS_INTERPRETER_FILE_NAME = "zelvanew.exe";

// For the scheduled task and detached daemon-loop starts: on Windows the windowless sibling
// of the running console launcher when it exists, else the running executable; on every
// other platform `_launcher_path()`.
std::string _supervisor_interpreter_exe();

// For the daemon's worker starts: on Windows the console sibling of the running windowless
// launcher when it exists, else the running executable; elsewhere `_launcher_path()`.
std::string _console_interpreter_exe();

namespace detail {
// The sibling rule on its own: when the last component of `running`, lower-cased, equals
// `from_name` and something exists at `to_name` in the same folder, that path; else `running`.
std::string interpreter_sibling(const std::string& running, std::string_view from_name,
                                std::string_view to_name);
// The two helpers for a given platform name and running executable.
std::string supervisor_interpreter_exe_on(std::string_view platform, const std::string& running);
std::string console_interpreter_exe_on(std::string_view platform, const std::string& running);
}  // namespace detail

}  // namespace zv::core
