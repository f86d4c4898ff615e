#include "supervisor/interpreter_paths.hpp"

#include <filesystem>
#include <system_error>

#include "core/text.hpp"
#include "supervisor/platform_probe.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;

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
  if (core::to_lower_ascii(p.filename().string()) != from_name) return running;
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

}  // namespace zv::supervisor
