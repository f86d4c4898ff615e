// Whether this machine's Google Chrome can be driven: a short headless launch through our
// DevTools layer on a throw-away profile, closed again at once. Google Chrome is only found,
// never installed, and nothing is fetched: the layer needs no driver part of its own.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace zv::cli {

struct ChromeReadiness {
  bool ok = false;
  // "Chrome + DevTools wrapper ready", or why the launch failed (the layer's error with
  // Chrome's own output), or "Chrome not launchable" when there is no text.
  std::string detail;
};

// One probe: the installed Google Chrome (the "chrome" channel's executable) started headless
// and closed; a launch that takes longer than `bound` is ended and its Chrome killed. Ctrl+C
// ends it the same way and travels on as KeyboardInterrupt. `auto_install` and `quiet` are
// accepted for the callers' sake and change nothing (there is nothing to install). Never throws
// for a failure of Chrome or the launch.
asio::awaitable<ChromeReadiness> _ensure_chrome_ready(
    bool auto_install = true, bool quiet = false,
    std::chrono::milliseconds bound = std::chrono::seconds(90));

// One line telling how to install Google Chrome on this operating system.
std::string _chrome_install_hint();

}  // namespace zv::cli
