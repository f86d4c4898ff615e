#include "core/platform.hpp"

#include <sys/utsname.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace fs = std::filesystem;

namespace {
std::mutex g_platform_mu;
std::string g_platform_override;
}  // namespace

void _set_supervisor_platform_for_tests(const std::string& name) {
  std::lock_guard lk(g_platform_mu);
  g_platform_override = name;
}

std::string _supervisor_platform() {
  {
    std::lock_guard lk(g_platform_mu);
    if (!g_platform_override.empty()) return g_platform_override;
  }
  utsname u{};
  if (::uname(&u) != 0) return "Unsupported";
  std::string name = u.sysname;
  if (name == "Linux" || name == "Darwin" || name == "Windows") return name;
  return "Unsupported";
}

std::optional<fs::path> _installed_apps_dir() {
  std::error_code ec;
  const fs::path version_dir = fs::absolute(_program_dir(), ec).parent_path();
  if (ec) return std::nullopt;
  const fs::path apps = version_dir.parent_path();
  if (fs::is_regular_file(version_dir / "zv-apps.json", ec) &&
      fs::is_regular_file(apps / "zelvane" / "bin" / std::string(_LAUNCHER_FILE_NAME), ec))
    return apps;
  return std::nullopt;
}

fs::path _stable_program_dir() {
  if (auto apps = _installed_apps_dir()) return *apps / "zelvane" / "bin";
  return _program_dir();
}

std::string _launcher_path() {
  // An installed copy: its launcher is named through the applications folder's link, so
  // service definitions and worker starts follow the link when an upgrade switches it.
  if (auto apps = _installed_apps_dir())
    return (*apps / "zelvane" / "bin" / std::string(_LAUNCHER_FILE_NAME)).string();
  // The main module's file as the loader reports its folder; it need not exist. Links are
  // resolved first, so a module reached through a link finds the launcher beside its target.
  fs::path module_file = fs::weakly_canonical(fs::absolute(_program_dir() / "libzv_core.so"));
  fs::path sibling = module_file.parent_path() / std::string(_LAUNCHER_FILE_NAME);
  // Links followed (a dangling one counts as missing); errors other than "not found" throw.
  if (fs::exists(sibling)) return sibling.string();
  return module_file.string();
}

namespace {

// The running executable as the system reports it.
std::string running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return _launcher_path();
  return exe.string();
}

}  // namespace

namespace detail {

std::string interpreter_sibling(const std::string& running, std::string_view from_name,
                                std::string_view to_name) {
  fs::path p(running);
  if (to_lower_ascii(p.filename().string()) != from_name) return running;
  fs::path sibling = p.parent_path() / std::string(to_name);
  // Links followed; anything other than "not found" reaches the caller.
  if (fs::exists(sibling)) return sibling.string();
  return running;
}

std::string supervisor_interpreter_exe_on(std::string_view platform, const std::string& running) {
  if (platform != "Windows") return _launcher_path();
  return interpreter_sibling(running, _CONSOLE_INTERPRETER_FILE_NAME,
                             _WINDOWLESS_INTERPRETER_FILE_NAME);
}

std::string console_interpreter_exe_on(std::string_view platform, const std::string& running) {
  if (platform != "Windows") return _launcher_path();
  return interpreter_sibling(running, _WINDOWLESS_INTERPRETER_FILE_NAME,
                             _CONSOLE_INTERPRETER_FILE_NAME);
}

}  // namespace detail

std::string _supervisor_interpreter_exe() {
  std::string platform = _supervisor_platform();
  return detail::supervisor_interpreter_exe_on(
      platform, platform == "Windows" ? running_executable() : std::string());
}

std::string _console_interpreter_exe() {
  std::string platform = _supervisor_platform();
  return detail::console_interpreter_exe_on(
      platform, platform == "Windows" ? running_executable() : std::string());
}

}  // namespace zv::core
