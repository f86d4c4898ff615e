#include "core/line_reader.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/interrupt.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace {

// One question waiting for its line.
struct Pending {
  Event done;
  std::optional<std::string> line;  // none: end of input
};

struct Reader {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Pending> current;  // the question waiting now, or none
  bool started = false;
};

Reader& reader() {
  static auto* r = new Reader();  // its thread outlives static destruction
  return *r;
}

// One line of standard input without its line end; none at end of input before any byte.
std::optional<std::string> read_one_line() {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (line.empty()) return std::nullopt;
    return line;
  }
}

// The owner of standard input: reads a line only while a question waits, and gives it to the
// question waiting when it arrives.
void reader_main() {
  Reader& r = reader();
  for (;;) {
    {
      std::unique_lock lock(r.mu);
      r.cv.wait(lock, [&] { return r.current != nullptr; });
    }
    std::optional<std::string> line = read_one_line();
    std::shared_ptr<Pending> to;
    {
      std::lock_guard lock(r.mu);
      to = std::move(r.current);
      r.current.reset();
    }
    if (to) {
      to->line = std::move(line);
      to->done.set();
    }
  }
}

// Echo off on the terminal for its lifetime (nothing where standard input is no terminal).
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// Withdraws the question when it ends without its line (Ctrl+C, a cancellation).
struct Withdraw {
  std::shared_ptr<Pending> p;
  ~Withdraw() {
    Reader& r = reader();
    std::lock_guard lock(r.mu);
    if (r.current == p) r.current.reset();
  }
};

void write_out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

asio::awaitable<std::string> ask_line(std::string prompt, bool hidden) {
  auto p = std::make_shared<Pending>();
  std::optional<EchoOff> echo;
  if (hidden) echo.emplace();
  Withdraw withdraw{p};
  {
    Reader& r = reader();
    std::lock_guard lock(r.mu);
    r.current = p;
    if (!r.started) {
      std::thread(reader_main).detach();
      r.started = true;
    }
    r.cv.notify_all();
  }
  write_out(prompt);
  int which = co_await wait_first(p->done, interrupt_event());
  const bool answered = which == 0;
  if (echo && echo->active()) write_out("\n");
  if (!answered) throw KeyboardInterrupt{};
  if (!p->line) throw EndOfInput{};
  std::string line = std::move(*p->line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

std::string answer_word(const std::string& line) { return to_lower_ascii(strip(line)); }

}  // namespace zv::core
