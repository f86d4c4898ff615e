// Standard input of the test process read from a fixed text, for questions asked in process:
// the lines given, then end of input. The real standard input is back when the value ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace zv::testkit {

class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "no pipe for standard input";
      return;
    }
    // A pipe holds 64 KiB: far more than the answers of one case.
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "the answers did not fit into the pipe";
    ::close(fds[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace zv::testkit
