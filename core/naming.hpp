// Run names, the armed run's tracks reference, and canonical agent keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::core {

// A file-system-safe form of a topic: every run of characters other than letters, digits
// (any script), "_" and "-" becomes one "_", "_" is stripped from both ends, and the result
// is cut to `max_len` characters.
std::string safe_name(std::string_view topic, size_t max_len = 50);

// Arms the current run: `_tracks_dir()` then holds a one-component relative path made of
// `run_name`. No folder is created.
void init_tracks(std::string_view run_name);

// Sets the reference back to unset (the run's final clean-up).
void clear_tracks();

// The armed run's tracks reference, or no value while no run is armed. Safe from any thread.
std::optional<std::filesystem::path> _tracks_dir();

// Lower-cased, space-free label -> agent key.
inline constexpr std::pair<std::string_view, std::string_view> _AGENT_KEY_ALIASES[] = {
    {"phase1", "chatgpt"}, {"brief", "chatgpt"}, {"chatgpt", "chatgpt"},
    {"gemini", "gemini"},  {"claude", "claude"}, {"notebooklm", "notebooklm"},
    {"system", "system"},
};

// The canonical agent key for any agent or platform label; "system" for an empty one.
std::string normalize_agent_key(std::string_view name);

}  // namespace zv::core
