// What the command line uses of the settings, paths, console chrome, worker identity and
// supervisor layers, in one place. Most functions forward to the owning module; the
// supervisor-installed probe is a small stand-in until the daemon's own exists, so that the
// command line switches to it in this file alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/console.hpp"

namespace zv::cli::standin {

// The command a user types to run the program again: "zelvane" when started through the
// installed command, else the source checkout's invocation.
std::string prog();
// The source checkout's invocation, the form in which command tables store commands.
std::string checkout_invocation();

// The state folder ~/.zelvane (not created).
std::filesystem::path state_dir();
// Creates the state folder (owner-only) with its parents; throws on failure.
void ensure_state_dir();
// The folder that holds the main module, as the loader reports it (links not resolved).
std::filesystem::path program_dir();
// The main module's own file, absolute, with symbolic links resolved.
std::filesystem::path module_file_resolved();
// The default env file beside the main module.
std::filesystem::path env_file_default_path();
// Worker 1's browser profile folder.
std::filesystem::path profile_dir();
// running-version.json in the state folder.
std::filesystem::path running_version_path();

// The worker slot of this process and the terminal-run switch.
void set_worker_id(int id);
int worker_id();
void set_cli_mode(bool on);
bool cli_mode();

// Console chrome.
std::string rule(std::string_view ch = "\u2500", std::string_view color = core::_DIM,
                 int max_width = 62);
void branded_header(std::string_view tagline_text, std::string_view tagline_color,
                    std::string_view tagline_gloss);

// Supervisor layer.
std::string supervisor_platform();
bool supervisor_installed();

// Start-up steps owned by other modules; each contains its own failures.
void migrate_state_to_home();
void migrate_legacy_api_keys();

}  // namespace zv::cli::standin
