/*
 * Ties what a test changes outside its own objects to object lifetimes: folders and environment
 * variables are put in place by constructors and undone by destructors. Processes are identified
 * by pid plus start time, read afresh before a signal goes out. The folder code also reports each
 * folder to the row guard, which takes over when removal here runs out of time.
 */
#include "testkit/testkit.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/proc.hpp"
#include "testkit/proc_stat.hpp"
#include "testkit/row_guard.hpp"

namespace zv::testkit {

std::string StartedProcess::start_of(pid_t pid) { return proc_stat::start_ticks_of(pid); }

StartedProcess::StartedProcess(pid_t pid) : pid_(pid), start_(start_of(pid)) {}

// An empty start time means no process was found at construction, so such an object never matches,
// even if the pid is taken later.
bool StartedProcess::same() const { return pid_ > 0 && !start_.empty() && start_of(pid_) == start_; }

bool StartedProcess::runs() const {
  return same() && !proc_stat::ended(pid_);
}

void StartedProcess::kill(int sig) const {
  if (same()) ::kill(pid_, sig);
}

void StartedProcess::kill_group(int sig) const {
  if (pid_ <= 0) return;
  const std::string now = start_of(pid_);
  // An empty `now` means the leader is gone, yet its group may live on, so the signal is still
  // sent; a different start time means the pid was reused, and nothing is sent.
  if (now.empty() || (!start_.empty() && now == start_)) ::kill(-pid_, sig);
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  std::string templ = (base / "zv-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so `templ` holds the real path afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  note_row_folder(path_, true);
}

TempDir::~TempDir() {
  // A process the test started may still be writing here as it ends (a browser's helpers, a
  // detached child): removal is tried again until nothing is left, for a few seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!std::filesystem::exists(path_, ec)) break;
    // Left for the row's guard, which removes it once the row has ended.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  note_row_folder(path_, false);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, since setenv may invalidate the pointer. An unset variable
  // leaves `old_` empty, unlike one set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// The folder member is declared first, so it exists before HOME points to it and is removed only
// after HOME is restored.
HomeTest::HomeTest() : home_env_("HOME", home_dir_.path().string()) {}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so a zero timeout still checks once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

std::string find_chromium() {
  // A non-empty value is returned unchecked; an empty one counts as unset.
  if (const char* v = std::getenv("ZV_TEST_CHROMIUM"); v && *v) return v;
  for (const char* p : {"/usr/lib/chromium/chromium"})
    if (::access(p, X_OK) == 0) return p;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
    if (auto w = core::which(name); !w.empty()) return w;
  return {};
}

}  // namespace zv::testkit
