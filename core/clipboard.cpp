#include "core/clipboard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"

namespace zv::core {

std::set<std::string> _clipboard_tool_missing_warned;

namespace {

constexpr std::chrono::seconds kToolTimeout{5};

// The warned set is reached from whichever thread reads the clipboard.
std::mutex warned_mu;

bool wayland_session() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return w && *w;
}

}  // namespace

std::string get_clipboard() {
  static const std::vector<std::vector<std::string>> readers = {
      {"wl-paste", "--no-newline"},
      {"xclip", "-selection", "clipboard", "-o"},
  };
  std::vector<std::string> tried;
  for (const auto& argv : readers) {
    const std::string& tool = argv[0];
    tried.push_back(tool);
    ProcResult r = run_process(argv, {.timeout = kToolTimeout});
    if (!r.started || r.timed_out || r.term_signal != 0) continue;
    if (r.exit_code == 0) {
      // Text that does not decode counts as a failure of this tool.
      if (valid_utf8(r.out) != r.out) continue;
      return strip(r.out);
    }
    // wl-paste ends with 1 when there is nothing to paste; that only means "empty" inside
    // a Wayland session. Elsewhere it fails the same way for want of a compositor, and
    // xclip must still be asked.
    if (tool == "wl-paste" && r.exit_code == 1 && wayland_session()) return {};
  }
  _warn_clipboard_tool_missing_once("Linux", tried);
  return {};
}

void _warn_clipboard_tool_missing_once(const std::string& platform_label,
                                       const std::vector<std::string>& tried) {
  {
    std::lock_guard lk(warned_mu);
    if (!_clipboard_tool_missing_warned.insert(platform_label).second) return;
  }
  std::string names;
  for (const auto& t : tried) names += (names.empty() ? "" : ", ") + t;
  log("[clipboard] No usable clipboard tool found on " + platform_label + " (tried: " + names +
          "). Install wl-clipboard (Wayland) or xclip (X11) for clipboard-based extraction to work.",
      "WARN");
}

void clear_clipboard() {
  // wl-copy is often installed where no Wayland compositor runs: there it starts and fails,
  // and the X11 clipboard still holds the old text. Any tool that did not clear hands over.
  ProcResult r = run_process({"wl-copy", "--clear"}, {.timeout = kToolTimeout});
  if (r.started && !r.timed_out && r.term_signal == 0 && r.exit_code == 0) return;
  // xclip stays behind as the owner of the (now empty) selection and keeps whatever stdout
  // and stderr it was given: with pipes the call would wait out the whole time-out.
  run_process({"xclip", "-selection", "clipboard", "-i"}, {.stdin_text = std::string(),
                                                           .out = Stdio::Null,
                                                           .err = Stdio::Null,
                                                           .timeout = kToolTimeout});
}

namespace {
constexpr std::chrono::milliseconds kArmStep{50};
}

void _arm_clipboard() {
  clear_clipboard();
  const auto deadline = std::chrono::steady_clock::now() + ARM_SETTLE;
  while (!get_clipboard().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kArmStep);
  }
}

asio::awaitable<std::string> get_clipboard_async() {
  co_return co_await run_blocking([] { return get_clipboard(); });
}

asio::awaitable<void> clear_clipboard_async() {
  co_await run_blocking([] { clear_clipboard(); });
}

asio::awaitable<void> _arm_clipboard_async() {
  co_await clear_clipboard_async();
  auto& clock = wait_clock();
  // The settle waits for a tool's process, so it lasts its whole length on any clock.
  const auto deadline = clock.now() + io_bound(ARM_SETTLE);
  while (!(co_await get_clipboard_async()).empty()) {
    if (clock.now() >= deadline) co_return;
    co_await clock.sleep(kArmStep);
  }
}

asio::awaitable<std::pair<std::string, std::string>> _read_clipboard_after_copy(
    std::function<bool(const std::string&)> accept, ClipboardPoll poll) {
  std::string seen;
  int reads = poll.tries < 1 ? 1 : poll.tries;
  for (int i = 0; i < reads; ++i) {
    if (i > 0) co_await sleep_for(std::chrono::duration<double>(poll.delay));
    std::string value = strip(co_await get_clipboard_async());
    if (value.empty()) continue;
    seen = value;
    if (!accept || accept(value)) co_return std::pair{value, value};
  }
  co_return std::pair{std::string(), seen};
}

std::filesystem::path _clipboard_lock_path() {
  // Before the module load has formed the path constants, the same folder from HOME.
  const auto dir = _STATE_DIR.empty() ? _home_dir() / ".zelvane" : _STATE_DIR;
  return dir / ".clipboard.lock";
}

ClipboardLock& ClipboardLock::operator=(ClipboardLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void ClipboardLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

namespace {

namespace fs = std::filesystem;

// A folder of this user alone: no link, owned by the effective user, closed to everyone else.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The places of the lock where the state folder's file system gives no locks. The clipboard is
// one per machine, so a lock in a folder of the machine serves every worker alike: the user's
// runtime folder when it is there, else a private folder of the system's temporary folder.
// Fixed names (no TMPDIR or XDG_RUNTIME_DIR, which differ from one process to another), so
// every worker of the user takes the same file.
std::vector<fs::path> machine_lock_paths() {
  std::vector<fs::path> out;
  const std::string uid = std::to_string(::geteuid());
  const fs::path runtime = fs::path("/run/user") / uid;
  if (private_folder(runtime)) out.push_back(runtime / "zelvane-clipboard.lock");
  const fs::path tmp = fs::path("/tmp") / ("zelvane-" + uid);
  ::mkdir(tmp.c_str(), 0700);
  if (private_folder(tmp)) out.push_back(tmp / "clipboard.lock");
  return out;
}

enum class TryLock { held, busy, refused };

// One try of the lock on the open file `fd`; `refused` when its file system gives no locks
// (only EWOULDBLOCK says another holder has it).
TryLock try_lock(int fd, int& err) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TryLock::held;
  err = errno;
  return err == EWOULDBLOCK || err == EINTR ? TryLock::busy : TryLock::refused;
}

void warn_once_unavailable(const std::string& first_refusal, const std::string& then) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) log("Clipboard lock unavailable (" + first_refusal + ") — " + then, "WARN");
}

}  // namespace

asio::awaitable<ClipboardLock> acquire_clipboard_lock() {
  std::vector<fs::path> spots{_clipboard_lock_path()};
  std::error_code ec;
  fs::create_directories(spots[0].parent_path(), ec);
  std::string first_refusal;  // the state folder's answer, when it gave no lock
  bool machine_spots = false;
  auto& clock = wait_clock();
  // Another worker's hold of the desktop clipboard is real time: the wait is whole on any clock.
  const auto deadline = clock.now() + io_bound(CLIPBOARD_LOCK_WAIT);
  for (size_t at = 0;; ++at) {
    if (at == spots.size() && !machine_spots) {
      machine_spots = true;
      for (auto& p : machine_lock_paths()) spots.push_back(std::move(p));
    }
    if (at == spots.size()) {
      // No folder gives a lock: the clipboard steps fail and their fallbacks run, since an
      // unguarded clipboard could hand one worker another worker's text.
      warn_once_unavailable(first_refusal, "no other folder gives one; the clipboard steps are not taken");
      throw ClipboardBusy("clipboard lock unavailable: " + first_refusal);
    }
    const fs::path& path = spots[at];
    // Each acquire opens the file afresh: flock belongs to the open file, so two holders in one
    // process exclude each other as two processes do.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int err = errno;
    ClipboardLock lock(fd);
    TryLock got = fd < 0 ? TryLock::refused : try_lock(fd, err);
    while (got == TryLock::busy) {
      if (clock.now() >= deadline) throw ClipboardBusy("clipboard busy");
      co_await clock.sleep(std::chrono::milliseconds(50));
      got = try_lock(fd, err);
    }
    if (got == TryLock::held) {
      if (at > 0) warn_once_unavailable(first_refusal, "taking it in " + path.string());
      co_return lock;
    }
    if (first_refusal.empty()) first_refusal = std::string(std::strerror(err)) + ": " + path.string();
  }
}

}  // namespace zv::core
