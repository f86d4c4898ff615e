// Captures what a call prints on standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zv::core::test {

template <class F>
std::string captured(F fn) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Log lines without their "[HH:MM:SS] " prefix.
inline std::vector<std::string> log_tails(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    lines.push_back(line.size() >= 11 && line[0] == '[' && line[9] == ']' ? line.substr(11) : line);
    start = end + 1;
  }
  return lines;
}

// The log lines of `out` (as `log_tails` gives them) that contain `part`.
inline std::vector<std::string> lines_with(const std::string& out, const std::string& part) {
  std::vector<std::string> hits;
  for (auto& l : log_tails(out))
    if (l.find(part) != std::string::npos) hits.push_back(l);
  return hits;
}

}  // namespace zv::core::test

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zv::core::test {

// Points standard output at a file for its lifetime; the file can be read while it runs
// (writers that flush, such as a spinner's frames, are visible at once).
class StdoutFile {
 public:
  explicit StdoutFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutFile(const StdoutFile&) = delete;
  StdoutFile& operator=(const StdoutFile&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Keeps the colour switch for one scope and restores it after.
struct ColorSwitch {
  bool old;
  explicit ColorSwitch(bool on);
  ~ColorSwitch();
};

}  // namespace zv::core::test
