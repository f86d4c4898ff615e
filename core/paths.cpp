#include "core/paths.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zv::core {

fs::path PROFILE_DIR;
fs::path _ENV_MIGRATION_SENTINEL;
fs::path _STATE_DIR;
fs::path RESEARCH_CONFIG_PATH;
fs::path _LEGACY_PIPE_CONFIG_PATH;
fs::path ANALYTICS_PATH;
fs::path _SUPERVISOR_PLIST_PATH;
fs::path _SUPERVISOR_UNIT_PATH;
fs::path _SUPERVISOR_ENV_FILE_DEFAULT_PATH;
fs::path _RUNNING_VERSION_PATH;
fs::path _UPDATE_RESULT_PATH;
fs::path _UPDATE_INTENT_PATH;

fs::path _home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr) return fs::path(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  throw std::runtime_error("could not determine the home directory");
}

namespace {
// Any function of this library serves as the anchor for finding its file.
void anchor() {}
}  // namespace

namespace {
std::mutex g_override_mu;
fs::path g_override;
fs::path g_default;  // what an empty override restores; empty: the module's folder
}  // namespace

void _set_program_dir_for_tests(const fs::path& dir) {
  std::lock_guard lk(g_override_mu);
  g_override = dir.empty() ? g_default : dir;
}

void _set_default_program_dir_for_tests(const fs::path& dir) {
  std::lock_guard lk(g_override_mu);
  g_default = dir;
  g_override = dir;
}

fs::path _main_module_dir() {
  static std::once_flag once;
  static fs::path dir;
  std::call_once(once, [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) != 0 && info.dli_fname != nullptr &&
        *info.dli_fname != '\0') {
      fs::path file(info.dli_fname);
      dir = file.is_absolute() ? file.parent_path() : (fs::current_path() / file).parent_path();
    } else {
      // Linked statically into a program: the folder of the executable.
      std::error_code ec;
      dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    }
  });
  return dir;
}

fs::path _program_dir() {
  {
    std::lock_guard lk(g_override_mu);
    if (!g_override.empty()) return g_override;
  }
  return _main_module_dir();
}

fs::path _queues_dir() { return _program_dir() / "queues"; }

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) fs::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return;  // made by someone else meanwhile
    throw fs::filesystem_error("cannot create directory", dir,
                               std::error_code(err, std::generic_category()));
  }
}

void make_state_dir() { make_private_dir(_home_dir() / ".zelvane"); }
void make_queues_dir() { make_private_dir(_queues_dir()); }

void _init_profile_dir() { PROFILE_DIR = _home_dir() / ".zelvane" / "browser-profile"; }

void _init_paths() {
  _ENV_MIGRATION_SENTINEL = _home_dir() / ".zelvane" / "env-migrated-v1";
  _STATE_DIR = _home_dir() / ".zelvane";
  RESEARCH_CONFIG_PATH = _STATE_DIR / "research_config.json";
  _LEGACY_PIPE_CONFIG_PATH = _STATE_DIR / "pipe_config.json";
  ANALYTICS_PATH = _STATE_DIR / "run_analytics.json";
  _SUPERVISOR_PLIST_PATH =
      _home_dir() / "Library" / "LaunchAgents" / (std::string(_SUPERVISOR_PLIST_LABEL) + ".plist");
  _SUPERVISOR_UNIT_PATH =
      _home_dir() / ".config" / "systemd" / "user" / std::string(_SUPERVISOR_UNIT_NAME);
  // An installed copy links its env file into the data folder that every version shares:
  // writers and service definitions name the file the link leads to.
  _SUPERVISOR_ENV_FILE_DEFAULT_PATH = _program_dir() / ".vx-supervisor.env";
  {
    std::error_code ec;
    if (fs::is_symlink(_SUPERVISOR_ENV_FILE_DEFAULT_PATH, ec)) {
      // Read, not resolved: the data file need not exist yet.
      fs::path target = fs::read_symlink(_SUPERVISOR_ENV_FILE_DEFAULT_PATH, ec);
      if (!ec && target.is_relative()) target = _SUPERVISOR_ENV_FILE_DEFAULT_PATH.parent_path() / target;
      if (!ec && !target.empty()) _SUPERVISOR_ENV_FILE_DEFAULT_PATH = target.lexically_normal();
    }
  }
  _RUNNING_VERSION_PATH = _STATE_DIR / "running-version.json";
  _UPDATE_RESULT_PATH = _STATE_DIR / "update_result.json";
  _UPDATE_INTENT_PATH = _STATE_DIR / "update_intent.json";
}

namespace {
// The home pages of the sign-in services are the web-app hosts above, at "/".
constexpr bool is_home_of(std::string_view page, std::string_view host) {
  return page.size() == host.size() + 9 && page.substr(0, 8) == "https://" &&
         page.substr(8, host.size()) == host && page.back() == '/';
}
static_assert(is_home_of(_LOGIN_SERVICES[0].home_page, _CHATGPT_HOST) &&
              is_home_of(_LOGIN_SERVICES[1].home_page, _GEMINI_HOST) &&
              is_home_of(_LOGIN_SERVICES[2].home_page, _CLAUDE_HOST) &&
              is_home_of(_LOGIN_SERVICES[3].home_page, _NOTEBOOKLM_HOST));
}  // namespace

}  // namespace zv::core
