#include "core/clipboard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include <openssl/evp.h>

#include "core/cloud_hooks.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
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

namespace {

void require_held(const ClipboardLock& held) {
  if (!held.held()) throw ClipboardBusy("clipboard lock not held");
}

std::string read_tools() {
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
    // xclip ends with 1 too when the selection has no owner, or one that offers no text
    // ("target ... not available"): an empty clipboard, not a missing tool.
    if (tool == "xclip" && r.exit_code == 1 && r.err.find("not available") != std::string::npos) return {};
  }
  _warn_clipboard_tool_missing_once("Linux", tried);
  return {};
}

void clear_tools() {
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

constexpr std::chrono::milliseconds kArmStep{50};

// The text, read between two looks at its owner that agree and allow it the same way; the
// empty text when another program owns the clipboard or the owner changed while it was read.
OwnText read_own_tools(pid_t own) {
  if (own <= 0) return {read_tools()};
  const ClipboardOwner before = clipboard_owner();
  if (!before.known) return {read_tools()};
  const OwnerAllows allows = owner_allows(before, own);
  if (allows == OwnerAllows::no) return {};
  std::string text = read_tools();
  const ClipboardOwner after = clipboard_owner();
  if (!(after == before) || owner_allows(after, own) != allows) return {};
  return {std::move(text), allows == OwnerAllows::taken_over};
}

}  // namespace

OwnText get_own_clipboard(const ClipboardLock& held, pid_t own) {
  require_held(held);
  return read_own_tools(own);
}

asio::awaitable<OwnText> get_own_clipboard_async(const ClipboardLock& held, pid_t own) {
  require_held(held);
  co_return co_await run_blocking([own] { return read_own_tools(own); });
}

asio::awaitable<ClipboardOwner> clipboard_owner_async() {
  co_return co_await run_blocking([] { return clipboard_owner(); });
}

std::string get_clipboard(const ClipboardLock& held) {
  require_held(held);
  return read_tools();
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

void clear_clipboard(const ClipboardLock& held) {
  require_held(held);
  clear_tools();
}

void _warn_clipboard_not_emptied_once() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    log("[clipboard] The clipboard still holds text after it was emptied (a clipboard manager may put its last "
        "entry back) — that text is never taken for a new copy",
        "WARN");
}

bool ArmedClipboard::holds(std::string_view text) const {
  const std::string v = strip(text);
  if (std::find(earlier.begin(), earlier.end(), v) != earlier.end()) return true;
  return !v.empty() && !taken.empty() && std::find(taken.begin(), taken.end(), copy_hash(v)) != taken.end();
}

void ArmedClipboard::add(std::string_view text) {
  std::string v = strip(text);
  if (!v.empty() && !holds(v)) earlier.push_back(std::move(v));
}

// The check comes before the pool job: the job itself never sees the lock, which its caller
// may let go of once an abandoned job no longer matters.
asio::awaitable<std::string> get_clipboard_async(const ClipboardLock& held) {
  require_held(held);
  co_return co_await run_blocking([] { return read_tools(); });
}

asio::awaitable<std::string> get_clipboard_within(const ClipboardLock& held, std::chrono::milliseconds bound) {
  co_return (co_await get_own_clipboard_within(held, bound, 0)).text;
}

asio::awaitable<OwnText> get_own_clipboard_within(const ClipboardLock& held, std::chrono::milliseconds bound,
                                                  pid_t own) {
  require_held(held);
  try {
    co_return co_await with_timeout(run_blocking_abandonable([own] { return read_own_tools(own); }), io_bound(bound));
  } catch (const TimeoutError&) {
  }
  co_return OwnText{};
}

asio::awaitable<void> clear_clipboard_async(const ClipboardLock& held) {
  require_held(held);
  co_await run_blocking([] { clear_tools(); });
}

asio::awaitable<ArmedClipboard> _arm_clipboard_async(const ClipboardLock& held) {
  ArmedClipboard armed;
  // The clipboard owner's changes are followed from here on.
  co_await run_blocking([] { follow_clipboard_owner(); });
  armed.add(co_await get_clipboard_async(held));
  co_await clear_clipboard_async(held);
  auto& clock = wait_clock();
  // The settle waits for a tool's process, so it lasts its whole length on any clock.
  const auto deadline = clock.now() + io_bound(ARM_SETTLE);
  for (;;) {
    std::string left = co_await get_clipboard_async(held);
    if (left.empty()) break;
    if (clock.now() >= deadline) {
      _warn_clipboard_not_emptied_once();
      armed.add(left);
      armed.left = std::move(left);
      co_return armed;
    }
    co_await clock.sleep(kArmStep);
  }
  // A clipboard manager may put its entry back a moment after the emptying.
  for (int i = 0; i < ARM_LOOKS; ++i) {
    co_await clock.sleep(kArmStep);
    std::string left = co_await get_clipboard_async(held);
    if (!left.empty()) {
      _warn_clipboard_not_emptied_once();
      armed.add(left);
      armed.left = std::move(left);
      co_return armed;
    }
  }
  co_return armed;
}

asio::awaitable<std::pair<std::string, std::string>> _read_clipboard_after_copy(
    const ClipboardLock& held, std::function<bool(const std::string&)> accept, ClipboardPoll poll,
    ArmedClipboard armed) {
  require_held(held);
  std::string seen;
  int reads = poll.tries < 1 ? 1 : poll.tries;
  auto& clock = wait_clock();
  // The copy lands through the desktop's own tools, in real time: the pause between reads is
  // whole on any clock.
  const auto gap = io_bound(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(poll.delay)));
  for (int i = 0; i < reads; ++i) {
    if (i > 0) co_await clock.sleep(gap);
    const OwnText read = co_await get_own_clipboard_async(held, poll.own);
    std::string value = strip(read.text);
    // Empty, another program's, or a text from before the emptying back on the clipboard: no
    // copy.
    if (value.empty() || armed.holds(value)) continue;
    // Another program's text right after the browser's copy is the browser's only when its page
    // wrote it, which the caller asks.
    if (poll.taken_over) {
      std::erase(*poll.taken_over, value);
      if (read.taken_over) poll.taken_over->push_back(value);
    } else if (read.taken_over) {
      continue;
    }
    seen = value;
    if (!accept || accept(value)) co_return std::pair{value, value};
  }
  co_return std::pair{std::string(), seen};
}

ClipboardSpotRoots _clipboard_spot_roots;

std::filesystem::path _clipboard_lock_path() {
  // Before the module load has formed the path constants, the same folder from HOME.
  const auto dir = _STATE_DIR.empty() ? _home_dir() / ".zelvane" : _STATE_DIR;
  return dir / ".clipboard.lock";
}

ClipboardLock& ClipboardLock::operator=(ClipboardLock&& o) noexcept {
  if (this != &o) {
    release();
    fds_ = std::exchange(o.fds_, {});
    hold_ = std::exchange(o.hold_, 0);
  }
  return *this;
}

void ClipboardLock::release() {
  for (int fd : fds_) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  fds_.clear();
  hold_ = 0;
}

struct ClipboardLockAccess {
  static void add(ClipboardLock& lock, int fd) { lock.fds_.push_back(fd); }
  static void number(ClipboardLock& lock, std::uint64_t hold) { lock.hold_ = hold; }
};

std::filesystem::path clipboard_hold_count_path() {
  return _clipboard_lock_path().parent_path() / ".clipboard.holds";
}

std::filesystem::path late_copy_mark_path(const std::string& platform) {
  std::string name;
  for (char c : platform)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
  return _clipboard_lock_path().parent_path() / (".clipboard.late-" + name);
}

std::string _clipboard_research() {
  std::string research = hook_fb_research_id();
  if (!research.empty()) return research;
  static const std::string own = [] {
    std::random_device rd;
    return "process-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  }();
  return own;
}

std::filesystem::path taken_copies_path() { return _clipboard_lock_path().parent_path() / ".clipboard.taken"; }

std::string copy_hash(std::string_view text) {
  const std::string v = strip(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(v.data(), v.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

namespace {

struct TakenCopy {
  long long at = 0;
  std::string hash, research;
};

// The entries of the taken-copies file that read as entries and are younger than
// TAKEN_COPY_TIME at `now` (epoch ms).
std::vector<TakenCopy> read_taken(long long now) {
  std::vector<TakenCopy> out;
  const auto text = read_file(taken_copies_path());
  if (!text) return out;
  const long long window = std::chrono::duration_cast<std::chrono::milliseconds>(TAKEN_COPY_TIME).count();
  size_t from = 0;
  while (from < text->size()) {
    size_t end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(from, end - from);
    from = end + 1;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos || a == 0 || b + 1 >= line.size()) continue;
    const std::string when = line.substr(0, a), hash = line.substr(a + 1, b - a - 1);
    if (!std::all_of(when.begin(), when.end(), [](unsigned char c) { return std::isdigit(c); }) || when.size() > 18)
      continue;
    if (hash.size() != 64 ||
        !std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
      continue;
    const long long at = std::stoll(when);
    // One from ahead of the clock stands for nothing, as a late-copy mark's.
    if (at > now || now - at >= window) continue;
    out.push_back({at, hash, line.substr(b + 1)});
  }
  return out;
}

void warn_once_not_noted(const std::string& why) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    log("[clipboard] A taken copy was not noted for the device's other workers (" + why + ")", "WARN");
}

}  // namespace

void note_taken_copies(const ClipboardLock& held, const std::string& research, const std::vector<std::string>& texts) {
  require_held(held);
  const long long now = epoch_now_ms();
  std::vector<TakenCopy> entries = read_taken(now);
  bool added = false;
  for (const auto& t : texts) {
    if (strip(t).empty()) continue;
    const std::string hash = copy_hash(t);
    if (hash.empty()) continue;
    std::erase_if(entries, [&](const TakenCopy& e) { return e.hash == hash && e.research == research; });
    entries.push_back({now, hash, research});
    added = true;
  }
  if (!added) return;
  std::string out;
  for (const auto& e : entries) out += std::to_string(e.at) + " " + e.hash + " " + e.research + "\n";
  try {
    write_file_atomic(taken_copies_path(), out, {.sync = false, .mode = 0600});
  } catch (const std::exception& e) {
    warn_once_not_noted(e.what());
  }
}

std::vector<std::string> taken_by_others(const std::string& research) {
  std::vector<std::string> out;
  for (const auto& e : read_taken(epoch_now_ms()))
    if (e.research != research && std::find(out.begin(), out.end(), e.hash) == out.end()) out.push_back(e.hash);
  return out;
}

ArmedClipboard step_exclusions(const ClipboardWaits& waits) {
  ArmedClipboard out;
  for (const auto& t : waits.emptied) out.add(t);
  out.taken = taken_by_others(waits.research);
  return out;
}

void step_arming(ArmedClipboard& armed, ClipboardWaits& waits, bool emptying) {
  if (emptying)
    for (const auto& t : armed.earlier)
      if (std::find(waits.emptied.begin(), waits.emptied.end(), t) == waits.emptied.end()) waits.emptied.push_back(t);
  const ArmedClipboard step = step_exclusions(waits);
  for (const auto& t : step.earlier) armed.add(t);
  armed.taken = step.taken;
}

std::string _new_clipboard_waits_name() {
  static std::atomic<std::uint64_t> count{0};
  return std::to_string(::getpid()) + ":" + std::to_string(++count);
}

void mark_late_copy(const std::string& platform, const std::string& by) {
  try {
    write_file_atomic(late_copy_mark_path(platform), std::to_string(epoch_now_ms()) + " " + by + "\n",
                      {.sync = false, .mode = 0600});
  } catch (const std::exception& e) {
    log(std::string("[clipboard] The late-copy mark was not left (") + e.what() + ")", "WARN");
  }
}

bool late_copy_marked(const std::string& platform, const std::string& by) {
  auto text = read_file(late_copy_mark_path(platform));
  if (!text) return false;
  const std::string line = strip(*text);
  const size_t space = line.find(' ');
  const std::string when = line.substr(0, space);
  if (when.empty() || !std::all_of(when.begin(), when.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  long long at = 0;
  try {
    at = std::stoll(when);
  } catch (const std::exception&) {
    return false;
  }
  const std::string who = space == std::string::npos ? std::string() : line.substr(space + 1);
  const auto age = std::chrono::milliseconds(epoch_now_ms() - at);
  return who != by && age >= std::chrono::milliseconds(0) && age < LATE_COPY_MARK_TIME;
}

namespace {

// A name part made of what every file system takes.
std::string mark_name_part(const std::string& v, bool dots) {
  std::string out;
  for (char c : v)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (dots && c == '.')) ? c : '_';
  return out;
}

void warn_once_research_mark(const std::string& why) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) log("[clipboard] A research's copy mark was not left (" + why + ")", "WARN");
}

std::string research_mark_prefix(const std::string& site) { return ".clipboard.arm-" + mark_name_part(site, true) + "~"; }

}  // namespace

std::filesystem::path research_mark_path(const std::string& site, const std::string& holder) {
  return _clipboard_lock_path().parent_path() / (research_mark_prefix(site) + mark_name_part(holder, false));
}

void mark_research_copy(const std::string& site, const std::string& research, const std::string& holder) {
  const long long end =
      epoch_now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(RESEARCH_MARK_TIME).count();
  try {
    write_file_atomic(research_mark_path(site, holder), std::to_string(end) + " " + research + "\n",
                      {.sync = false, .mode = 0600});
  } catch (const std::exception& e) {
    warn_once_research_mark(e.what());
  }
}

void take_back_research_copy(const std::string& site, const std::string& holder) {
  std::error_code ec;
  std::filesystem::remove(research_mark_path(site, holder), ec);
}

bool another_research_marked(const std::string& site, const std::string& research) {
  const std::filesystem::path dir = _clipboard_lock_path().parent_path();
  const std::string prefix = research_mark_prefix(site);
  const long long now = epoch_now_ms();
  const long long longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(RESEARCH_MARK_TIME).count();
  bool marked = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A mark being put in place (its temporary file) is not one yet.
    if (name.rfind(prefix, 0) != 0 || name.find('.', prefix.size()) != std::string::npos) continue;
    const auto text = read_file(it->path());
    if (!text) continue;  // taken back meanwhile
    const std::string line = strip(*text);
    const size_t space = line.find(' ');
    const std::string when = line.substr(0, space);
    const std::string who = space == std::string::npos ? std::string() : line.substr(space + 1);
    long long until = -1;
    if (!when.empty() && when.size() <= 18 &&
        std::all_of(when.begin(), when.end(), [](unsigned char c) { return std::isdigit(c); }))
      until = std::stoll(when);
    // Ended, garbled, or ending further ahead than any mark is left for: it stands for nothing.
    if (until <= now || until - now > longest || who.empty()) {
      std::error_code gone;
      std::filesystem::remove(it->path(), gone);
      continue;
    }
    if (who != research) marked = true;
  }
  return marked;
}

namespace {

namespace fs = std::filesystem;

// A folder of this user alone: no link, owned by the effective user, closed to everyone else.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string owner_of(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  std::string who = "uid " + std::to_string(st.st_uid);
  if (const passwd* pw = ::getpwuid(st.st_uid); pw && pw->pw_name) who = std::string(pw->pw_name) + " (" + who + ")";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(S_ISDIR(st.st_mode) ? "a folder" : S_ISLNK(st.st_mode) ? "a link" : "not a folder") +
         " of " + who + ", mode " + mode;
}

void warn_once_squatted(const fs::path& dir) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    log("Clipboard lock: " + dir.string() + " is not this user's private folder (" + owner_of(dir) +
            ") — it is not used for the lock",
        "WARN");
}

// One spot of the lock: a file and the folder that holds it, both locked. A lock that only
// one file carried would let a second holder in once that file was removed or replaced during
// a hold (the next taker makes a new file and locks it); the folder's lock keeps it out then,
// and the file's lock keeps it out when the folder itself is made anew around it.
struct Spot {
  fs::path dir;
  std::string file;
};

// The spots of the machine where the state folder's file system gives no locks. The clipboard
// is one per machine, so spots of the machine serve every worker alike. Fixed names (no TMPDIR
// or XDG_RUNTIME_DIR, which differ from one process to another), so every worker of the user
// takes the same ones.
std::vector<Spot> machine_spots() {
  std::vector<Spot> out;
  const std::string uid = std::to_string(::geteuid());
  const fs::path runtime = _clipboard_spot_roots.runtime / uid;
  if (private_folder(runtime)) out.push_back({runtime, "zelvane-clipboard.lock"});
  const fs::path tmp = _clipboard_spot_roots.tmp / ("zelvane-" + uid);
  ::mkdir(tmp.c_str(), 0700);
  if (private_folder(tmp))
    out.push_back({tmp, "clipboard.lock"});
  else
    warn_once_squatted(tmp);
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

// The path still names the open file (a removed or replaced file is a lock nobody else sees).
bool still_named(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

int open_lockable(const fs::path& path, bool folder) {
  if (folder) return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// One try on one file or folder; on `held` its open file descriptor is in `fd`.
TryLock try_lockable(const fs::path& path, bool folder, int& fd, int& err) {
  for (int round = 0; round < 3; ++round) {
    // Each try opens the file afresh: flock belongs to the open file, so two holders in one
    // process exclude each other as two processes do.
    fd = open_lockable(path, folder);
    if (fd < 0) {
      err = errno;
      return TryLock::refused;
    }
    TryLock got = try_lock(fd, err);
    if (got == TryLock::held && still_named(fd, path)) {
      ::futimens(fd, nullptr);  // a spot in use is never old to a cleaner
      return got;
    }
    ::close(fd);
    fd = -1;
    if (got != TryLock::held) return got;
    // Removed or replaced between the open and the lock: open what the path names now.
  }
  return TryLock::busy;
}

// One try on a spot: its file, then its folder. On `held` both descriptors are in the lock;
// otherwise `refused_at` names what refused.
TryLock try_spot(const Spot& spot, ClipboardLock& lock, int& err, fs::path& refused_at) {
  const fs::path file = spot.dir / spot.file;
  int file_fd = -1, dir_fd = -1;
  TryLock got = try_lockable(file, false, file_fd, err);
  if (got != TryLock::held) {
    refused_at = file;
    return got;
  }
  got = try_lockable(spot.dir, true, dir_fd, err);
  if (got != TryLock::held) {
    ::close(file_fd);
    refused_at = spot.dir;
    return got;
  }
  ClipboardLockAccess::add(lock, file_fd);
  ClipboardLockAccess::add(lock, dir_fd);
  return TryLock::held;
}

// Said once per process: where the lock is held when the state folder gives none, or that no
// folder gives one.
std::atomic<std::uint64_t> busy_give_ups{0};

void warn_once_unavailable(const std::string& line) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) log(line, "WARN");
}

// Under the lock just taken: the hold's number, one above the last one counted beside the
// lock's file; 0 when the count cannot be kept.
std::uint64_t count_hold() {
  const fs::path path = clipboard_hold_count_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::uint64_t last = 0;
  if (n > 0) last = std::strtoull(buf, nullptr, 10);
  const std::string next = std::to_string(last + 1) + "\n";
  const bool ok = ::ftruncate(fd, 0) == 0 &&
                  ::pwrite(fd, next.data(), next.size(), 0) == static_cast<ssize_t>(next.size());
  ::close(fd);
  return ok ? last + 1 : 0;
}

// One try of the whole lock. `first_refusal` keeps the state folder's answer when it gave no
// lock; a ClipboardBusy when no spot gives one.
TryLock try_all(ClipboardLock& lock, std::string& first_refusal) {
  const fs::path home_file = _clipboard_lock_path();
  const Spot home{home_file.parent_path(), home_file.filename().string()};
  int err = 0;
  fs::path refused_at;
  TryLock got = try_spot(home, lock, err, refused_at);
  if (got == TryLock::held) ClipboardLockAccess::number(lock, count_hold());
  if (got != TryLock::refused) return got;
  if (first_refusal.empty()) first_refusal = std::string(std::strerror(err)) + ": " + refused_at.string();
  std::string where;
  for (const auto& spot : machine_spots()) {
    got = try_spot(spot, lock, err, refused_at);
    if (got == TryLock::busy) {
      lock.release();
      return got;
    }
    if (got == TryLock::held) where += (where.empty() ? "" : " and ") + (spot.dir / spot.file).string();
  }
  if (!lock.held()) {
    // No folder gives a lock: the clipboard steps fail and their fallbacks run, since an
    // unguarded clipboard could hand one worker another worker's text.
    warn_once_unavailable("Clipboard lock unavailable (" + first_refusal +
                          ") — no other folder gives one; the clipboard steps are not taken");
    throw ClipboardBusy("clipboard lock unavailable: " + first_refusal);
  }
  warn_once_unavailable("Clipboard lock held in " + where + " (the state folder gives no lock: " + first_refusal +
                        ")");
  ClipboardLockAccess::number(lock, count_hold());
  return TryLock::held;
}

}  // namespace

std::uint64_t clipboard_busy_give_ups() { return busy_give_ups.load(); }

asio::awaitable<ClipboardLock> acquire_clipboard_lock(ClipboardWaitsPtr waits) {
  std::error_code ec;
  fs::create_directories(_clipboard_lock_path().parent_path(), ec);
  std::string first_refusal;
  auto& clock = wait_clock();
  // Another worker's hold of the desktop clipboard is real time: the wait is whole on any clock.
  const auto start = clock.now();
  const auto deadline = start + io_bound(CLIPBOARD_LOCK_WAIT);
  for (;;) {
    ClipboardLock lock;
    if (try_all(lock, first_refusal) == TryLock::held) co_return lock;
    if (clock.now() >= deadline) {
      busy_give_ups.fetch_add(1);
      if (waits) waits->gave_up(CLIPBOARD_LOCK_WAIT);
      throw ClipboardBusy("clipboard busy");
    }
    try {
      co_await clock.sleep(std::chrono::milliseconds(50));
    } catch (...) {
      // The waiter's own time ran out (or it was cancelled) while another holder kept the lock:
      // its step is left for want of the lock all the same.
      busy_give_ups.fetch_add(1);
      if (waits) waits->gave_up(clock.now() - start);
      throw;
    }
  }
}

ClipboardLock try_clipboard_lock() {
  std::error_code ec;
  fs::create_directories(_clipboard_lock_path().parent_path(), ec);
  std::string first_refusal;
  ClipboardLock lock;
  try {
    (void)try_all(lock, first_refusal);
  } catch (const ClipboardBusy&) {
  }
  return lock;
}

}  // namespace zv::core
