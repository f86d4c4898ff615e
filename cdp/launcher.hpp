// Finding and starting the browser process with its debugging pipe.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "cdp/types.hpp"

namespace zv::cdp {

struct LaunchOptions {
  std::string user_data_dir;  // the persistent profile folder
  std::string executable;     // empty: Chrome on PATH, then Chromium
  bool headless = false;
  Viewport viewport;
  bool no_viewport = false;     // true: leave the window's own size
  std::string xdg_config_home;  // empty: a folder beside the profile's data
  std::string xdg_cache_home;
  // Extra command-line switches. Tests pass host-resolver rules and certificate handling
  // here; the product passes none. Features named in an --enable-features among them are
  // joined with the layer's own into the one such switch the browser is given.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the browser's environment
  std::string stderr_path;                 // the browser's own output; empty: discarded
  // The ceiling of a protocol command sent without a time-out of its own; 0: the
  // ZV_CDP_COMMAND_TIMEOUT_MS setting, else 30 s.
  Millis command_timeout{0};
  // Test launches only: the switches that keep the browser off the network (background
  // networking, component updates, sync, metrics). The product's launch stays as it is.
  bool quiet = false;
};

// The browser executable to start: `setting` when given (it must be executable), otherwise
// Google Chrome on PATH, then Chromium. Empty when nothing is found.
std::string find_browser_executable(const std::string& setting = {});

// The full argument vector (without argv[0]) the browser is started with.
std::vector<std::string> browser_arguments(const LaunchOptions& opts);

struct BrowserProcess {
  pid_t pid = -1;
  int write_fd = -1;  // commands to the browser (its fd 3), a stream socket
  int read_fd = -1;   // replies and events from it (its fd 4), a stream socket
};

// Starts the browser in a session of its own; throws Error when it cannot start.
BrowserProcess spawn_browser(const std::string& executable, const LaunchOptions& opts);

}  // namespace zv::cdp
