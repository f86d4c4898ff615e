#include "core/claims.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/serving_claim.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::core {

namespace fs = std::filesystem;

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::mutex g_reader_mu;
// This process's writes of its slot's lock, and the removal of a dead run's lock of that slot:
// only the holder of the slot's serving claim writes it, so within this process they are all.
std::mutex g_own_lock_mu;
std::function<long long()> g_worker_count_reader;

long long worker_count() {
  std::function<long long()> reader;
  {
    std::lock_guard lk(g_reader_mu);
    reader = g_worker_count_reader;
  }
  return reader ? reader() : load_worker_count();
}

fs::path worker_file(long long worker_id, const char* suffix) {
  return _queues_dir() / (".worker." + std::to_string(worker_id) + suffix);
}

// Writes `text` to target + ".tmp" and renames it over the target, retrying a denied rename.
void write_then_rename(const fs::path& target, const std::string& text) {
  make_queues_dir();
  fs::path tmp = target;
  tmp += ".tmp";
  struct Pending {
    fs::path path;
    bool active = true;
    ~Pending() {
      if (active) ::unlink(path.c_str());
    }
  } pending{tmp};
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + tmp.string());
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
  for (int attempt = 0;; ++attempt) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) break;
    int err = errno;
    bool denied = err == EACCES || err == EPERM;
    if (!denied || attempt == 4) {
      throw std::system_error(err, std::generic_category(),
                              "cannot rename " + tmp.string() + " to " + target.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds((attempt + 1) * 10));
  }
  pending.active = false;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The files of `queues` whose names match `pattern`, in directory order.
std::vector<fs::path> matching_files(const char* pattern) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(_queues_dir(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (::fnmatch(pattern, name.c_str(), 0) == 0) out.push_back(it->path());
  }
  return out;
}

// A value taken as an integer: a JSON integer, a real number cut to its integer part, or a
// decimal string. No value otherwise.
std::optional<long long> as_integer(const Record& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) return parse_decimal_int(v.get<std::string>());
  return std::nullopt;
}

std::optional<Record> read_record(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  auto rec = parse_record(*text);
  if (!rec || !rec->is_object()) return std::nullopt;
  return rec;
}

}  // namespace

void set_worker_count_reader(std::function<long long()> reader) {
  std::lock_guard lk(g_reader_mu);
  g_worker_count_reader = std::move(reader);
}

fs::path _worker_lock_path(long long worker_id) { return worker_file(worker_id, ".lock"); }
fs::path _worker_dead_marker_path(long long worker_id) { return worker_file(worker_id, ".dead"); }

bool _pid_exists(long long pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

void _write_worker_lock(long long worker_id, const std::string& research_id,
                        const std::string& run_id) {
  try {
    Record rec;
    rec["pid"] = static_cast<long long>(::getpid());
    rec["worker_id"] = worker_id;
    rec["research_id"] = research_id;
    rec["run_id"] = run_id;
    rec["started_at"] = now_ms();
    std::lock_guard lk(g_own_lock_mu);
    write_then_rename(_worker_lock_path(worker_id), dumps(rec));
  } catch (const std::exception& e) {
    log("[worker-lock] write failed for worker " + std::to_string(worker_id) +
            " (non-fatal): " + e.what(),
        "DEBUG");
  }
}

void _write_worker_dead_marker(long long worker_id, std::optional<long long> pid,
                               long long crash_count) {
  try {
    Record rec;
    rec["worker_id"] = worker_id;
    rec["pid"] = pid ? Record(*pid) : Record(nullptr);
    rec["died_at"] = now_ms();
    rec["reason"] = "crash_loop";
    rec["crash_count"] = crash_count;
    rec["supervisor_pid"] = static_cast<long long>(::getpid());
    write_then_rename(_worker_dead_marker_path(worker_id), dumps(rec));
  } catch (const std::exception& e) {
    log("[dead-marker] write failed for worker " + std::to_string(worker_id) +
            " (non-fatal): " + e.what(),
        "DEBUG");
  }
}

void _delete_worker_lock(long long worker_id) {
  std::lock_guard lk(g_own_lock_mu);
  remove_quietly(_worker_lock_path(worker_id));
}
void _clear_worker_dead_marker(long long worker_id) {
  remove_quietly(_worker_dead_marker_path(worker_id));
}

std::set<long long> _read_dead_worker_ids() {
  std::set<long long> dead;
  std::error_code ec;
  if (!fs::is_directory(_queues_dir(), ec)) return dead;
  long long n = 1;
  try {
    n = worker_count();
  } catch (...) {
    n = 1;
  }
  const std::int64_t now = now_ms();
  for (const auto& p : matching_files(".worker.*.dead")) {
    auto rec = read_record(p);
    if (!rec) continue;
    const Record& wid = (*rec)["worker_id"];
    if (!wid.is_number_integer()) continue;
    long long k = wid.get<long long>();
    if (k < 2 || k > n) continue;
    std::int64_t died_at = 0;
    if (rec->contains("died_at") && !(*rec)["died_at"].is_null()) {
      auto d = as_integer((*rec)["died_at"]);
      if (!d) continue;
      died_at = *d;
    }
    if (now - died_at < DEAD_WORKER_MARKER_GRACE_MS) continue;
    dead.insert(k);
  }
  return dead;
}

namespace {
struct LiveLock {
  std::int64_t pid = 0;
  std::int64_t started = 0;
};

// The lock at `path` of this process's own slot names another process: a dead run's (this
// process holds the slot's serving claim, and only the claim's holder writes that lock). It
// goes, unless this process has written its own since it was read.
void remove_dead_own_lock(const fs::path& path) {
  std::lock_guard lk(g_own_lock_mu);
  auto rec = read_record(path);
  if (!rec || !rec->contains("pid")) return;
  auto pid = as_integer((*rec)["pid"]);
  if (pid && *pid == static_cast<long long>(::getpid())) return;
  remove_quietly(path);
  log("[worker-lock] " + path.filename().string() + " named PID " + (pid ? std::to_string(*pid) : "none") +
          ", a run before this worker's start — removed",
      "DEBUG");
}

// Whether the claim lock at `path` stands for a live worker's run. The slot's serving claim
// answers first: this process's own slot, held here, is live only as this process's own lock;
// another slot's is live while its claim is held and dead once it is free. Only when the claim
// cannot tell does the lock's pid count, while it exists and the lock is younger than the
// pid-reuse age.
std::optional<LiveLock> live_lock(const fs::path& path, const Record& rec, std::int64_t now) {
  std::int64_t pid = 0;
  if (rec.contains("pid") && !rec["pid"].is_null()) pid = as_integer(rec["pid"]).value_or(0);
  std::int64_t started = 0;
  if (rec.contains("started_at") && !rec["started_at"].is_null())
    started = as_integer(rec["started_at"]).value_or(0);
  std::optional<long long> wid;
  if (rec.contains("worker_id") && !rec["worker_id"].is_null()) wid = as_integer(rec["worker_id"]);
  // This process's own lock of its slot: it is alive and wrote it.
  if (wid && *wid == WORKER_ID && pid == static_cast<std::int64_t>(::getpid())) return LiveLock{pid, started};
  if (wid && *wid > 0) {
    if (*wid == WORKER_ID && _holds_serving_claim(*wid)) {
      remove_dead_own_lock(path);
      return std::nullopt;
    }
    switch (_slot_serving(*wid)) {
      case SlotServing::held:
        return LiveLock{pid, started};
      case SlotServing::free:
        return std::nullopt;
      case SlotServing::cannot_tell:
        break;
    }
  }
  if (pid == 0 || !_pid_exists(pid)) return std::nullopt;
  if (started <= 0 || now - started > _WORKER_LOCK_PID_REUSE_MAX_AGE_MS) return std::nullopt;
  return LiveLock{pid, started};
}
}  // namespace

bool _worker_lock_is_live(const fs::path& path, const Record& rec, std::int64_t now) {
  return live_lock(path, rec, now).has_value();
}

std::vector<Record> _scan_sibling_locks_for_research(const std::string& research_id,
                                                     long long exclude_worker_id) {
  std::vector<Record> out;
  std::error_code ec;
  if (!fs::is_directory(_queues_dir(), ec)) return out;
  const std::int64_t now = now_ms();
  const Record exclude(exclude_worker_id);
  for (const auto& p : matching_files(".worker.*.lock")) {
    auto rec = read_record(p);
    if (!rec) continue;
    if (!rec->contains("worker_id") || (*rec)["worker_id"].is_null()) continue;
    const Record& wid = (*rec)["worker_id"];
    std::string lock_rid;
    if (rec->contains("research_id") && (*rec)["research_id"].is_string())
      lock_rid = (*rec)["research_id"].get<std::string>();
    if (!research_id.empty() && research_id != lock_rid) continue;
    auto live = live_lock(p, *rec, now);
    if (!live) continue;
    // Only this process's own claim is left out: a live lock of another process with this
    // worker id is a run this process does not hold, and counts like a sibling's.
    if (wid == exclude && live->pid == static_cast<long long>(::getpid())) continue;
    Record claim;
    claim["worker_id"] = wid;
    claim["pid"] = live->pid;
    claim["research_id"] = lock_rid;
    claim["started_at"] = live->started;
    out.push_back(std::move(claim));
  }
  return out;
}

std::set<std::string> _live_claim_run_ids() {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(_queues_dir(), ec)) return out;
  const std::int64_t now = now_ms();
  for (const auto& p : matching_files(".worker.*.lock")) {
    auto rec = read_record(p);
    if (!rec || !live_lock(p, *rec, now)) continue;
    if (rec->contains("run_id") && (*rec)["run_id"].is_string()) {
      std::string run_id = (*rec)["run_id"].get<std::string>();
      if (!run_id.empty()) out.insert(std::move(run_id));
    }
  }
  return out;
}

std::optional<std::string> _live_claim_research_of(const std::string& run_id) {
  std::error_code ec;
  if (run_id.empty() || !fs::is_directory(_queues_dir(), ec)) return std::nullopt;
  const std::int64_t now = now_ms();
  for (const auto& p : matching_files(".worker.*.lock")) {
    auto rec = read_record(p);
    if (!rec || !live_lock(p, *rec, now)) continue;
    if (rec->contains("run_id") && (*rec)["run_id"].is_string() && (*rec)["run_id"].get<std::string>() == run_id) {
      if (rec->contains("research_id") && (*rec)["research_id"].is_string())
        return (*rec)["research_id"].get<std::string>();
      return std::string();
    }
  }
  return std::nullopt;
}

}  // namespace zv::core
