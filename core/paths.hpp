// Where the program keeps its files: the state folder in the home folder, the program
// folder beside the main module, the supervisor's names and the sign-in services.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::core {

namespace fs = std::filesystem;

// The user's home folder: HOME when set, else the account's home folder. Asked afresh at
// every call. Throws std::runtime_error when neither exists.
fs::path _home_dir();

// The folder of the main module's file (libzv_core.so) as the loader reports it; symbolic
// links are not resolved. The same value for the life of the process.
fs::path _program_dir();
// The same folder as the loader reports it, whatever a test set with the call below: where
// the modules loaded on first use lie.
fs::path _main_module_dir();
// Tests only: stands in for the module's folder so each test owns its `queues`. Empty
// restores the default below.
void _set_program_dir_for_tests(const fs::path& dir);
// Tests only: the folder that stands in when no test set one (the test process's own
// program folder), and sets it now. Empty: the module's folder.
void _set_default_program_dir_for_tests(const fs::path& dir);

// `queues` beside the main module: run folders, worker claim locks and dead markers, queue
// snapshots.
fs::path _queues_dir();

// Creates `dir` (with missing parents) readable by the owner only when it is new; an
// existing folder is left as it is. Throws std::filesystem::filesystem_error.
void make_private_dir(const fs::path& dir);
// The state folder, created on first write (owner-only).
void make_state_dir();
// `queues`, created on first write (owner-only).
void make_queues_dir();

// Supervisor identifiers.
inline constexpr std::string_view _SUPERVISOR_TASK_NAME = "ZelvaneBackend";
inline constexpr std::string_view _SUPERVISOR_PLIST_LABEL = "com.vxresearch.supervisor";
inline constexpr std::string_view _SUPERVISOR_UNIT_NAME = "vxresearch-supervisor.service";

// File name of the login marker, which lies in the state folder.
inline constexpr std::string_view _LOGIN_MARKER_NAME = "login_in_progress.json";

// Path constants, formed once during module load (by `_init_paths`) and never reassigned.
extern fs::path PROFILE_DIR;                        // ~/.zelvane/browser-profile
extern fs::path _ENV_MIGRATION_SENTINEL;            // ~/.zelvane/env-migrated-v1
extern fs::path _STATE_DIR;                         // ~/.zelvane
extern fs::path RESEARCH_CONFIG_PATH;               // research_config.json
extern fs::path _LEGACY_PIPE_CONFIG_PATH;           // pipe_config.json
extern fs::path ANALYTICS_PATH;                     // run_analytics.json
extern fs::path _SUPERVISOR_PLIST_PATH;             // ~/Library/LaunchAgents/<label>.plist
extern fs::path _SUPERVISOR_UNIT_PATH;              // ~/.config/systemd/user/<unit>
extern fs::path _SUPERVISOR_ENV_FILE_DEFAULT_PATH;  // <program folder>/.vx-supervisor.env
extern fs::path _RUNNING_VERSION_PATH;              // running-version.json
extern fs::path _UPDATE_RESULT_PATH;                // update_result.json
extern fs::path _UPDATE_INTENT_PATH;                // update_intent.json

// Worker 1's profile folder; formed before the other constants.
void _init_profile_dir();
// The remaining path constants, in their order.
void _init_paths();

// Host names of the platforms' web apps and of the account sign-in pages they send a
// signed-out user to. Every table that names one of these hosts takes it from here.
inline constexpr std::string_view _CHATGPT_HOST = "chatgpt.com";
inline constexpr std::string_view _GEMINI_HOST = "gemini.google.com";
inline constexpr std::string_view _CLAUDE_HOST = "claude.ai";
inline constexpr std::string_view _NOTEBOOKLM_HOST = "notebooklm.google.com";
// OpenAI's account sign-in host.
inline constexpr std::string_view _OPENAI_SIGNIN_HOST = "auth.openai.com";
// Google's account host (sign-in pages and the account picker).
inline constexpr std::string_view _GOOGLE_ACCOUNTS_HOST = "accounts.google.com";
// The makers' own domains.
inline constexpr std::string_view _OPENAI_DOMAIN = "openai.com";
inline constexpr std::string_view _ANTHROPIC_DOMAIN = "anthropic.com";
// Microsoft's account sign-in host.
inline constexpr std::string_view _MICROSOFT_SIGNIN_HOST = "login.live.com";
// ChatGPT's host under the OpenAI domain.
inline constexpr std::string_view _CHATGPT_OPENAI_HOST = "chat.openai.com";
// The domain on which ChatGPT serves sandboxed user content (the Deep Research panel frame).
inline constexpr std::string_view _CHATGPT_USER_CONTENT_DOMAIN = "oaiusercontent.com";
// Gemini's host from before the service took its present name.
inline constexpr std::string_view _GEMINI_FORMER_HOST = "bard.google.com";
// The host Claude publishes artifacts on, and NotebookLM's second host name.
inline constexpr std::string_view _CLAUDE_PUBLISH_HOST = "claude.site";
inline constexpr std::string_view _NOTEBOOKLM_HOST_ALT = "notebooklm.google";
// Google's apex domain, its short-link host, the Docs host and the Gmail web host.
inline constexpr std::string_view _GOOGLE_APEX_DOMAIN = "google.com";
inline constexpr std::string_view _GOOGLE_SHORT_LINK_HOST = "g.co";
inline constexpr std::string_view _GOOGLE_DOCS_HOST = "docs.google.com";
inline constexpr std::string_view _GMAIL_HOST = "mail.google.com";
// Google's account settings host and the Drive host.
inline constexpr std::string_view _GOOGLE_MYACCOUNT_HOST = "myaccount.google.com";
inline constexpr std::string_view _GOOGLE_DRIVE_HOST = "drive.google.com";
// YouTube's web host (also its apex domain), its short-link host and the Studio host.
inline constexpr std::string_view _YOUTUBE_HOST = "youtube.com";
inline constexpr std::string_view _YOUTUBE_SHORT_LINK_HOST = "youtu.be";
inline constexpr std::string_view _YOUTUBE_STUDIO_HOST = "studio.youtube.com";

// URL fragments (lower case) that mark a sign-in page, in the order they are tried: OpenAI's
// sign-in host, Google's account pages, Microsoft's sign-in host, Claude's log-in and
// sign-up pages. Each is tested as a plain substring of the whole lower-cased URL.
inline constexpr std::array<std::string_view, 9> _LOGIN_HOST_NEGATIVES = {
    "auth.openai.com",
    "accounts.google.com/signin",
    "accounts.google.com/servicelogin",
    "accounts.google.com/v3/signin",
    "accounts.google.com/interactivelogin",
    "accounts.google.com/accountchooser",
    "login.live.com",
    "claude.ai/login",
    "claude.ai/signup",
};

// One row of the sign-in services table.
struct LoginService {
  std::string_view label;
  std::string_view home_page;
  std::string_view key;
};

// The services the user signs in to, in the order every consumer walks them.
inline constexpr std::array<LoginService, 4> _LOGIN_SERVICES = {{
    {"ChatGPT", "https://chatgpt.com/", "chatgpt"},
    {"Gemini", "https://gemini.google.com/", "gemini"},
    {"Claude", "https://claude.ai/", "claude"},
    {"NotebookLM", "https://notebooklm.google.com/", "notebooklm"},
}};

}  // namespace zv::core
