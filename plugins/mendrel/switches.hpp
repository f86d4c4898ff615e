// The plug-in's switches and the places of its files, read from the environment at every call
// (nothing is cached, nothing is created on disk).
#pragma once

#include <filesystem>
#include <string>

namespace zv::mendrel {

// The switch rule: the variable's value (`fallback` when unset; set-but-empty counts as set),
// trimmed and lower-cased; off for "0", "false", "no" and "", on for anything else.
bool _flag_on(const char* name, const char* fallback = "0");

// VX_MENDREL_ENABLED.
bool is_enabled();
// The master switch, then VX_MENDREL_ACT (read only when the master switch is on).
bool act_enabled();
// The master switch, then VX_MENDREL_CAPTURE (likewise).
bool capture_enabled();

// VX_MENDREL_STATE_DIR as written (no "~" expansion), else ~/.zelvane.
std::filesystem::path _state_dir();
// VX_MENDREL_SELECTORS as written, else selectors.json in the state folder.
std::filesystem::path _selectors_path();
// Always in the state folder.
std::filesystem::path _lock_path();
std::filesystem::path _audit_log_path();
// VX_MENDREL_INTENTS as written, else mendrel_intents.json beside the plug-in's own file
// (symbolic links resolved).
std::filesystem::path _intents_path();
// The override unchanged, else "logs/mendrel_shadow.jsonl" (resp. mendrel_capture.jsonl),
// relative to the working directory when written.
std::string _shadow_log_path();
std::string _capture_log_path();

// The user's home folder: HOME, else the password database.
std::filesystem::path home_dir();

}  // namespace zv::mendrel
