// Takes the clipboard lock in a process of its own under the home folder it is given. It
// writes "trying" to `<report>.trying` right before the acquire, then the outcome to
// `<report>`: "held <monotonic ns at the take>" or the acquire's error text. A holder keeps
// the lock until the file `<report>.release` appears, and then writes
// "<monotonic ns right before the release>" to `<report>.released`.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/clipboard.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"

namespace {

std::string now_ns() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void put(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

asio::awaitable<void> take(std::string report) {
  put(report + ".trying", "trying");
  try {
    zv::core::ClipboardLock lock = co_await zv::core::acquire_clipboard_lock();
    put(report, "held " + now_ns());
    while (!std::filesystem::exists(report + ".release")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string at = now_ns();
    lock.release();
    put(report + ".released", at);
  } catch (const std::exception& e) {
    put(report, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::alarm(120);
  zv::core::_init_paths();
  asio::co_spawn(zv::core::loop(), take(argv[1]), asio::detached);
  zv::core::run_loop();
  return 0;
}
