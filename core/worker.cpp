/*
 * Works out the command shown to users, the profile folder of a worker, and whether a command line
 * mentions such a folder.
 */
#include "core/worker.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"

namespace zv::core {

std::string _PROG;
int WORKER_ID = 1;

std::string _prog_name(const char* argv0) {
  try {
    std::string invoked = argv0 != nullptr ? std::string(argv0) : std::string();
    size_t slash = invoked.rfind('/');
    std::string name = slash == std::string::npos ? invoked : invoked.substr(slash + 1);
    // The suffix is tested on a lower-cased copy, so "Zelvane.EXE" also yields "zelvane".
    if (to_lower_ascii(name).ends_with(".exe")) name.resize(name.size() - 4);
    if (to_lower_ascii(name) == "zelvane") return "zelvane";
  } catch (...) {
  }
  return std::string(_CHECKOUT_INVOCATION);
}

std::filesystem::path _profile_dir(long long n) {
  if (n <= 1) return PROFILE_DIR;
  return _home_dir() / ".zelvane" / ("browser-profile-" + std::to_string(n));
}

bool _profile_matches_cmdline(std::string_view profile, std::string_view cmdline) {
  std::string_view p = profile;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t at = cmdline.find(p, pos);
    if (at == std::string_view::npos) return false;
    size_t end = at + p.size();
    if (end >= cmdline.size()) return true;
    char c = cmdline[end];
    // Any other character means a longer name: "browser-profile-1" found in "browser-profile-12"
    // stops at "2", and the search goes on behind it.
    if (c == '/' || c == ' ' || c == '\t') return true;
    pos = end + 1;
  }
}

}  // namespace zv::core
