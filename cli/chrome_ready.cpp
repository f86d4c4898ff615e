/*
 * Tells whether the installed Chrome can be driven by launching it headless on a throw-away
 * profile and closing it, and words the install hint for each platform. The probe runs
 * launch_and_close under within, which races it against a time bound and Ctrl+C and cancels it
 * when it loses. After a failed launch, leftover processes are killed by profile path, and the
 * error text is joined with Chrome's output before the folder is removed.
 */
#include "cli/chrome_ready.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "browser/launch_options.hpp"
#include "cdp/browser_context.hpp"
#include "cdp/errors.hpp"
#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/loop.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace zv::cli {

namespace fs = std::filesystem;
using namespace zv::core;

namespace {

constexpr std::string_view kDriverName = "DevTools";
constexpr std::string_view kDownloadPage = "google.com/chrome";

// Kills every process whose command line names `marker` (the throw-away profile): the probe's
// Chrome once its launch was given up on.
void kill_processes_naming(const std::string& marker) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (auto* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are a whole number, such as "4312", are processes; "self" stops strtol at
    // once and is skipped.
    if (!end || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(marker) != std::string::npos) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
}

asio::awaitable<void> launch_and_close(cdp::LaunchOptions opts) {
  auto ctx = co_await cdp::launch_persistent_context(std::move(opts));
  co_await ctx->close();
}

// Runs `body` until it ends, the bound passes (false) or Ctrl+C (KeyboardInterrupt); the body
// is cancelled and has unwound before this returns. An error of the body is rethrown.
asio::awaitable<bool> within(asio::awaitable<void> body, std::chrono::milliseconds bound) {
  auto finished = std::make_shared<Event>();
  auto run = [](asio::awaitable<void> b, std::shared_ptr<Event> fin) -> asio::awaitable<void> {
    // Set from a destructor, so the event fires on a normal end, an error and a cancellation
    // alike.
    struct Done {
      std::shared_ptr<Event> e;
      ~Done() { e->set(); }
    } done{fin};
    co_await std::move(b);
  };
  auto ex = co_await asio::this_coro::executor;
  Task task = Task::start(ex, run(std::move(body), finished));
  // The lambda takes its state as parameters, which the coroutine frame keeps; captures would die
  // with the temporary lambda object.
  Task timer = Task::start(ex, [](std::shared_ptr<Event> fin,
                                  std::chrono::milliseconds d) -> asio::awaitable<void> {
    co_await fin->wait(core::io_bound(d));  // a browser's start: real time
  }(finished, bound));
  // The timer ends when the body ends or the bound passes; Ctrl+C ends the wait at once.
  auto timer_done = std::make_shared<Event>();
  int which = 0;
  {
    Task watch = Task::start(ex, [](Task t, std::shared_ptr<Event> d) -> asio::awaitable<void> {
      co_await t.wait();
      d->set();
    }(timer, timer_done));
    which = co_await wait_first(*timer_done, interrupt_event());
    if (which != 0) {
      timer.cancel();
      co_await watch.wait();
    }
  }
  // Read before the cancel: unwinding the body also sets the event, and a launch given up on would
  // then look finished.
  const bool ended = finished->is_set();
  if (!ended) task.cancel();
  co_await task.wait();
  // Ctrl+C that comes after the body has ended is not raised here; the body's own result is given.
  if (which != 0 && !ended) throw KeyboardInterrupt{};
  if (!ended) co_return false;
  if (auto e = task.error()) std::rethrow_exception(e);
  co_return true;
}

}  // namespace

asio::awaitable<ChromeReadiness> _ensure_chrome_ready(bool auto_install, bool quiet,
                                                       std::chrono::milliseconds bound) {
  (void)auto_install;
  (void)quiet;
  const std::string exe = browser::find_chrome_channel_executable();
  // The wording matters: cli/doctor.cpp looks for "google chrome not found" in the lower-cased
  // detail to offer the install hint.
  if (exe.empty())
    co_return ChromeReadiness{false, "Google Chrome not found (looked for the \"chrome\" channel's "
                                     "executable)"};
  std::string tmpl = (fs::temp_directory_path() / "zv-chrome-probe-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) co_return ChromeReadiness{false, "Chrome not launchable"};
  const fs::path dir = tmpl;
  struct Remove {
    fs::path d;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } remove{dir};

  cdp::LaunchOptions opts;
  opts.executable = exe;
  opts.user_data_dir = (dir / "profile").string();
  opts.headless = true;
  opts.stderr_path = (dir / "chrome-output.txt").string();
  // mkdtemp made the folder's name unique, so this path picks out the probe's own processes.
  const std::string marker = opts.user_data_dir;

  std::string failure;
  bool launched = false;
  // Held back until the leftover Chrome is killed; the folder is removed after that.
  std::exception_ptr interrupted;
  try {
    launched = co_await within(launch_and_close(opts), bound);
    // Whole seconds, rounded down: 1500 ms reads as 1 s. The doctor recognises a timeout by this
    // opening text.
    if (!launched)
      failure = "Chrome did not start within " + std::to_string(bound.count() / 1000) + " s";
  } catch (const KeyboardInterrupt&) {
    interrupted = std::current_exception();
  } catch (const std::exception& e) {
    rethrow_if_cancelled();
    failure = e.what();
  }
  if (!launched) kill_processes_naming(marker);
  if (interrupted) std::rethrow_exception(interrupted);
  if (launched) co_return ChromeReadiness{true, "Chrome + " + std::string(kDriverName) +
                                                    " wrapper ready"};
  // Must be read before leaving, when Remove deletes the file along with the folder.
  std::string output = strip(read_file(opts.stderr_path).value_or(""));
  std::string detail = strip(failure + (output.empty() ? "" : " " + output));
  co_return ChromeReadiness{false, detail.empty() ? "Chrome not launchable" : detail};
}

// Must give the same text on each call: the doctor finds this step by comparing the whole string,
// to list it before pairing.
std::string _chrome_install_hint() {
  const std::string page(kDownloadPage);
  const std::string os = _supervisor_platform();
  if (os == "Windows")
    return "Install Google Chrome:  winget install --id Google.Chrome -e   (or " + page + ")";
  if (os == "Darwin")
    return "Install Google Chrome:  brew install --cask google-chrome   (or " + page + ")";
  if (os == "Linux")
    return "Install Google Chrome:  apt install google-chrome-stable  /  dnf install "
           "google-chrome-stable (add Google's repo first, or grab the .deb/.rpm from " +
           page + ")";
  return "Install Google Chrome from " + page;
}

}  // namespace zv::cli
