// Captures what a call prints on standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace zv::core::test
