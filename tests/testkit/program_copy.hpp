// A copy of the built program in a folder of a test's own, so that what lies beside it (the env
// file, the launcher that `_launcher_path` names, the logs of a daemon without a state folder)
// belongs to the test: the launcher under the name given, the core, the modules the core opens
// on first use and the vision plug-in.
#pragma once

#include <filesystem>
#include <string>

namespace zv::testkit {

inline void install_program_copy(const std::filesystem::path& bin,
                                 const std::filesystem::path& launcher,
                                 const std::filesystem::path& core_lib,
                                 const std::string& launcher_name = "zelvane") {
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(launcher, bin / launcher_name);
  for (const auto& e : std::filesystem::directory_iterator(core_lib.parent_path())) {
    auto name = e.path().filename().string();
    if ((name.rfind("libzv_", 0) == 0 && e.path().extension() == ".so") || name == "libvision.so")
      std::filesystem::copy_file(e.path(), bin / name);
  }
}

}  // namespace zv::testkit
