#include "run/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

int lock_nb(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r;
}

// What the lock file says of its holder; empty when it says nothing (yet).
std::string read_holder(int fd) {
  std::string out;
  char buf[512];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
    if (out.size() > 4096) break;
  }
  return core::strip(out);
}

std::string described(const std::string& said) {
  return said.empty() ? std::string("another run") : said;
}

// The folders this process's runs hold.
std::mutex held_mu;
std::set<std::string>& held_here() {
  static auto* held = new std::set<std::string>();  // outlives static destruction
  return *held;
}
std::string key_of(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(folder, ec);
  return (ec ? folder : canonical).lexically_normal().string();
}

// Whether `file` still names the file open on `fd`.
bool names_file(const fs::path& file, int fd) {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd, &open_st) != 0 || ::stat(file.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace

FolderLock::~FolderLock() {
  {
    std::lock_guard lock(held_mu);
    held_here().erase(key_of(folder_));
  }
  if (fd_ >= 0) ::close(fd_);  // the lock goes with its descriptor
}

std::shared_ptr<FolderLock> FolderLock::take(const fs::path& folder, const std::string& who, std::string* holder) {
  return take_attempt(folder, who, holder, 1);
}

std::shared_ptr<FolderLock> FolderLock::take_attempt(const fs::path& folder, const std::string& who,
                                                     std::string* holder, int attempt) {
  const fs::path file = folder / kFolderLockName;
  // Close-on-exec: a Chrome or a tool the run starts must not keep the folder after the run.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  if (lock_nb(fd) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      // Only a lock another holds refuses a run as in use: any other failure (a file system
      // that gives no locks) is that failure, never "in use".
      ::close(fd);
      throw FolderLockError("cannot lock " + file.string() + ": " + std::strerror(err));
    }
    if (holder) *holder = described(read_holder(fd));
    ::close(fd);
    return nullptr;
  }
  // A removal of the folder may have unlinked the file between its open and its lock: a lock
  // on a file the folder no longer names holds nothing, so the folder is looked at again.
  if (!names_file(file, fd)) {
    ::close(fd);
    if (attempt < 3) return take_attempt(folder, who, holder, attempt + 1);
    throw FolderLockError("cannot lock " + file.string() + ": the run folder was removed meanwhile");
  }
  const std::string line = who + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) < 0) {
    // Who holds it is only said, never needed: the lock stands without it.
  }
  {
    std::lock_guard lock(held_mu);
    held_here().insert(key_of(folder));
  }
  return std::shared_ptr<FolderLock>(new FolderLock(folder, fd));
}

bool held_by_another_process(const fs::path& folder) {
  {
    std::lock_guard lock(held_mu);
    if (held_here().count(key_of(folder))) return false;
  }
  return folder_holder(folder).has_value();
}

std::optional<std::string> folder_holder(const fs::path& folder) {
  const fs::path file = folder / kFolderLockName;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (lock_nb(fd) != 0 && errno == EWOULDBLOCK) out = described(read_holder(fd));
  ::close(fd);  // a lock taken for the look goes with the descriptor
  return out;
}

namespace {

bool holds_only_its_lock(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kFolderLockName) return false;
  return !ec;
}

}  // namespace

void remove_empty_run_folder(const fs::path& folder) {
  if (!holds_only_its_lock(folder)) return;
  // Under the folder's lock: a run that took the folder meantime keeps it.
  std::shared_ptr<FolderLock> lock;
  try {
    lock = FolderLock::take(folder, "the removal of an unused run folder (process " +
                                        std::to_string(static_cast<long long>(::getpid())) + ")");
    if (!lock) return;
  } catch (const FolderLockError&) {
    // A folder that gives no locks gives none to a run either.
  } catch (const std::exception&) {
    return;
  }
  if (!holds_only_its_lock(folder)) return;
  std::error_code ec;
  fs::remove(folder / kFolderLockName, ec);
  fs::remove(folder, ec);
}

std::string this_run_holder() {
  const std::string pid = std::to_string(static_cast<long long>(::getpid()));
  const std::string slot = std::to_string(core::WORKER_ID);
  const std::string road =
      core::_cli_mode ? "the run at the terminal in worker slot " + slot : "worker " + slot + "'s served run";
  return road + " (process " + pid + ")";
}

std::string folder_in_use_text(const fs::path& folder, const std::string& holder) {
  return "the run folder " + folder.filename().string() + " is in use by " + holder +
         " — one run works in a folder at a time. Let that run end first (Ctrl+C in its terminal ends a run "
         "there), then go on with this folder.";
}

}  // namespace zv::run
