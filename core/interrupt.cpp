#include "core/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zv::core {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_signals{0};
// Counts the interrupts taken back: a clean-up bound armed for an earlier one lets go.
std::atomic<unsigned> g_generation{0};
// Whether the command's clean-up after an interrupt is bounded (a research at the terminal).
std::atomic<bool> g_bounded{false};
int g_pipe[2] = {-1, -1};
// Written by the handler on a second SIGINT and by the clean-up's bound; replaced only before the handler is installed or
// while no signal is being handled (the text is built once per process).
std::string g_cancelled;
std::mutex g_install_mu;
bool g_installed = false;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free flags");

// The longest a terminal research's clean-up runs after its interrupt before the process
// ends anyway (its own waits are shorter: the meta save's minute, the browser's close).
constexpr auto kCleanUpBound = std::chrono::seconds(100);

void end_now() {
  ssize_t n = ::write(STDOUT_FILENO, g_cancelled.data(), g_cancelled.size());
  (void)n;
  ::_exit(130);
}

// Only a Ctrl-C the user types while the first interrupt unwinds ends the process at once; a
// hang-up or termination signal again (a closed terminal sends two) changes nothing.
extern "C" void on_signal(int sig) {
  int saved = errno;
  if (g_signals.fetch_add(1) > 0) {
    if (sig == SIGINT) end_now();
    errno = saved;
    return;
  }
  g_requested.store(true);
  char b = 1;
  ssize_t n = ::write(g_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

// Ends the process once the clean-up of the interrupt it was armed for ran past its bound.
void bound_clean_up(unsigned generation) {
  std::this_thread::sleep_for(kCleanUpBound);
  if (g_generation.load() == generation && g_requested.load()) end_now();
}

// Turns the handler's byte into the event (Event::set takes a lock, which a handler may not).
void watch() {
  for (;;) {
    char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) {
      if (g_bounded.load()) std::thread(bound_clean_up, g_generation.load()).detach();
      interrupt_event().set();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

Event& interrupt_event() {
  static auto* e = new Event();  // outlives static destruction: the watcher may still set it
  return *e;
}

bool interrupt_requested() { return g_requested.load(); }

void throw_if_interrupted() {
  if (interrupt_requested()) throw KeyboardInterrupt{};
}

void request_interrupt() {
  g_requested.store(true);
  interrupt_event().set();
}

void take_back_interrupt() {
  g_generation.fetch_add(1);
  g_requested.store(false);
  g_signals.store(0);
  interrupt_event().clear();
}

void install_interrupt_handler(std::string cancelled_text) {
  std::lock_guard lk(g_install_mu);
  g_cancelled = std::move(cancelled_text);
  if (g_installed) return;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  interrupt_event();  // made before any signal can need it
  std::thread(watch).detach();
  struct sigaction sa {};
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  g_installed = true;
}

void route_term_and_hangup_to_interrupt() {
  std::lock_guard lk(g_install_mu);
  if (!g_installed) throw std::logic_error("the interrupt handler is not installed");
  struct sigaction sa {};
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  g_bounded.store(true);
}

}  // namespace zv::core
