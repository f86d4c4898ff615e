// Runs the device's own locked writers twice each (the config, the clipboard, the run-duration
// history) under the home folder it is given, then prints what it saw, one line each:
// "config <workerCount read back>", "clipboard <held>,<held>", "analytics <runs in the file>".
// Used with the no-locks preload: every step must still work.
#include <cstdio>
#include <string>

#include "cloud/analytics.hpp"
#include "core/clipboard.hpp"
#include "core/device_config.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"

namespace {

asio::awaitable<void> take_clipboard_twice(std::string* out) {
  for (int i = 0; i < 2; ++i) {
    try {
      zv::core::ClipboardLock lock = co_await zv::core::acquire_clipboard_lock();
      *out += std::string(i ? "," : "") + (lock.held() ? "held" : "not held");
    } catch (const std::exception& e) {
      *out += std::string(i ? "," : "") + e.what();
    }
  }
}

}  // namespace

int main() {
  using namespace zv;
  core::_init_paths();
  try {
    core::save_worker_count(2);
    core::save_worker_count(3);
    std::printf("config %d\n", core::load_worker_count());
  } catch (const std::exception& e) {
    std::printf("config %s\n", e.what());
  }
  std::string clip;
  asio::co_spawn(core::loop(), take_clipboard_twice(&clip), asio::detached);
  core::run_loop();
  std::printf("clipboard %s\n", clip.c_str());
  try {
    cloud::record_phase_duration(1, 61.0, "ChatGPT");
    cloud::record_phase_duration(2, 62.0, "Gemini");
    auto text = core::read_file(core::ANALYTICS_PATH).value_or("{}");
    std::printf("analytics %zu\n", Record::parse(text)["runs"].size());
  } catch (const std::exception& e) {
    std::printf("analytics %s\n", e.what());
  }
  return 0;
}
