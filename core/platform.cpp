#include "core/platform.hpp"

#include <sys/utsname.h>

#include <filesystem>
#include <system_error>

#include "core/console.hpp"
#include "core/paths.hpp"

namespace zv::core {

namespace fs = std::filesystem;

std::string _supervisor_platform() {
  utsname u{};
  if (::uname(&u) != 0) return "Unsupported";
  std::string name = u.sysname;
  if (name == "Linux" || name == "Darwin" || name == "Windows") return name;
  return "Unsupported";
}

std::string _launcher_path() {
  fs::path dir = _program_dir();
  fs::path launcher = dir / std::string(_LAUNCHER_FILE_NAME);
  std::error_code ec;
  if (fs::exists(launcher, ec)) return fs::canonical(launcher).string();
  // The main module's own file.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() == "libzv_core.so") return fs::canonical(entry.path()).string();
  }
  return fs::canonical(dir).string();
}

}  // namespace zv::core
