// The supervisor's env file as a key store: the upsert and delete of one NAME='value' entry,
// the dispatchers the rest of the program calls to keep a key on this machine, the (empty)
// user-scope store, the one-time migration of the legacy key names, and `get_env`.
//
// File format: lines of NAME, "=", value. Entries this module writes are NAME='value' with
// every single quote inside the value written as '\'' (the POSIX shell form); the start-up
// loader undoes exactly that. The file is owner-only (0600) and always replaced whole by a
// complete temporary sibling and a rename.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::core {

// Name rule of both writers: an upper-case ASCII letter or "_", then upper-case letters,
// digits and "_".
inline constexpr std::string_view _LOCAL_KEY_NAME_RE = "^[A-Z_][A-Z0-9_]*$";

// Legacy variable names and the names that replace them, in migration order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2>
    _LEGACY_API_KEY_MIGRATIONS = {{
        {"CUA_API_KEY", "ANTHROPIC_API_KEY"},
        {"GOOGLE_API_KEY", "GEMINI_API_KEY"},
    }};

// The canonical entry line for a name and value: NAME='value' with '\'' for inner quotes.
std::string _env_file_line(std::string_view name, std::string_view value);

// Upsert of one entry: replaces the first entry of that name in place, or appends one. An
// empty or absent `path` means the default env file. True when the file was rewritten; false
// (with a WARN line) for a bad name, a value holding a line break or another control
// character, or a failed read or write. Never throws; never touches the process environment.
bool _save_api_key_to_env_file(std::string_view name, std::string_view value,
                               const std::optional<std::filesystem::path>& path = std::nullopt);

// Delete of every entry of that name. True when entries were removed, when there were none
// and when the file does not exist; false (with a WARN line) for a bad name or a failed read
// or write. Never throws; never touches the process environment.
bool _clear_api_key_from_env_file(std::string_view name,
                                  const std::optional<std::filesystem::path>& path = std::nullopt);

// The dispatchers: the default env file. A caller that needs the change in its own process
// sets or removes the variable itself.
bool _save_api_key_local(std::string_view name, std::string_view value);
bool _clear_api_key_local(std::string_view name);

// The operating system's per-user environment store is not used: reads answer "", writes
// change nothing and answer false.
std::string _read_user_scope_env(std::string_view name);
bool _save_api_key_to_user_scope(std::string_view name, std::string_view value);
bool _clear_api_key_from_user_scope(std::string_view name);

// Copies legacy key names to their canonical names (env file and process environment) and
// retires them, once per user account (the sentinel file marks it done). Never throws.
void _migrate_legacy_api_keys();

// The process environment's value when set and not empty, else the user-scope store's ("").
std::string get_env(std::string_view name);

}  // namespace zv::core
