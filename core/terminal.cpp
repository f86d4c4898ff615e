/*
 * Finds the terminal width from the environment, the device or a default, and tells whether output
 * is a terminal.
 */
#include "core/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace zv::core {

int terminal_columns() {
  if (const char* env = std::getenv("COLUMNS")) {
    int n = 0;
    auto [p, ec] = std::from_chars(env, env + std::strlen(env), n);
    // The whole value must parse: "80x" falls through to the device.
    if (ec == std::errc() && *p == '\0' && n > 0) return n;
  }
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace zv::core
