// A child process whose standard input is a terminal (a pty) or a pipe: a test types lines
// into it and reads back what it prints (standard output and error together).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

class ChildTerminal {
 public:
  // Starts `argv` (argv[0] a path). With `tty`, standard input, output and error are one
  // pty without echo; otherwise input is a pipe and output another.
  ChildTerminal(const std::vector<std::string>& argv, bool tty);
  // The same on a pty that echoes what is typed when `echo` is set (a user's terminal), with
  // `env` set in the child's environment over the test's own and the names in `unset` taken
  // out of it.
  ChildTerminal(const std::vector<std::string>& argv, bool tty, bool echo,
                const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& unset = {});
  ~ChildTerminal();
  ChildTerminal(const ChildTerminal&) = delete;
  ChildTerminal& operator=(const ChildTerminal&) = delete;

  // Types one line (a newline is added); typed into a child that has ended, it goes nowhere.
  void type(const std::string& line);
  // Ends the child's input: end-of-file on the terminal, or the pipe closed.
  void end_input();
  // Closes the terminal as closing its window does (the pty's master end goes; the kernel
  // hangs up the child's session). Nothing more is read; `wait_exit` then only reaps.
  void hang_up();
  // Ctrl+C through the pty's line discipline (SIGINT to the child's foreground group).
  void interrupt();
  // The child's process id (-1 once reaped).
  pid_t pid() const { return pid_; }
  // Whether the pty echoes input right now (false for pipes).
  bool echo_on() const;
  // Reads until `needle` appears in the output at or after byte `from`; false when the time
  // ran out first.
  bool wait_for(const std::string& needle, size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads what the child printed, waiting at most `wait` for the first of it: a test that
  // waits on something else keeps reading, so the child never blocks on a full terminal.
  void drain(std::chrono::milliseconds wait) { read_some(wait); }
  // Reads until the child closes its output, then reaps it; its exit status, -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything read so far, carriage returns removed.
  const std::string& output() const { return out_; }
  // The output's lines from `from` (a byte offset) on.
  std::vector<std::string> lines_from(size_t from) const;

 private:
  // Reads what is there, waiting at most `wait`; false at end of output.
  bool read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool tty_ = false;
  bool eof_ = false;
  std::string out_;
};

}  // namespace zv::test
