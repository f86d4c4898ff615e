// One process's line of /proc/<pid>/stat, as the test kit and the fake tools read it (the
// fakes are programs of their own that link nothing else of ours, so this stays header-only).
// A pid comes round again on a busy machine: its start time tells the process apart.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace zv::testkit::proc_stat {

// The fields after the command's closing parenthesis, the state first; empty when the pid (or
// "self") names no process.
inline std::string fields_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
}
inline std::string fields_of(pid_t pid) { return fields_of(std::to_string(pid)); }

// The start time in clock ticks since boot (field 22); empty when no such process runs.
inline std::string start_ticks_of(const std::string& pid) {
  std::istringstream rest(fields_of(pid));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return field;
  return {};
}
inline std::string start_ticks_of(pid_t pid) { return start_ticks_of(std::to_string(pid)); }

// Gone, or ended and waiting to be collected.
inline bool ended(pid_t pid) {
  const std::string rest = fields_of(pid);
  return rest.empty() || rest[0] == 'Z' || rest[0] == 'X';
}

}  // namespace zv::testkit::proc_stat
