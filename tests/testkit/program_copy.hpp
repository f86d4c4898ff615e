// A copy of the built program in a folder of a test's own, so that what lies beside it (the env
// file, the launcher that `_launcher_path` names, the logs of a daemon without a state folder)
// belongs to the test: the launcher under the name given, the core, the modules the core opens
// on first use and the vision plug-in.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace zv::testkit {

// The libraries are hard links to the built ones where both folders lie on one file system. The
// core is hundreds of megabytes: tests that copy it side by side fill the disk's write-back, and
// the program's own fsyncs (its install id, its state files) then wait seconds behind it. The
// program and the tests replace a file beside the program by a rename or remove it, never write
// one in place, so a link serves as a copy.
inline void install_program_copy(const std::filesystem::path& bin,
                                 const std::filesystem::path& launcher,
                                 const std::filesystem::path& core_lib,
                                 const std::string& launcher_name = "zelvane") {
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(launcher, bin / launcher_name);
  for (const auto& e : std::filesystem::directory_iterator(core_lib.parent_path())) {
    auto name = e.path().filename().string();
    if ((name.rfind("libzv_", 0) == 0 && e.path().extension() == ".so") || name == "libvision.so") {
      std::error_code ec;
      std::filesystem::create_hard_link(e.path(), bin / name, ec);
      if (ec) std::filesystem::copy_file(e.path(), bin / name);
    }
  }
}

// Hands the trees to the user `uid` (a test that runs the program under a user of its own, as
// root): every folder and file but the libraries linked to the build's own files, which that user
// reads as they are. False, with `errno` set, at the first refused change.
inline bool give_trees_to(std::initializer_list<std::filesystem::path> tops, uid_t uid) {
  for (const auto& top : tops) {
    if (::chown(top.c_str(), uid, uid) != 0) return false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      if (e.is_regular_file() && e.hard_link_count() > 1) continue;
      if (::lchown(e.path().c_str(), uid, uid) != 0) return false;
    }
  }
  return true;
}

}  // namespace zv::testkit
