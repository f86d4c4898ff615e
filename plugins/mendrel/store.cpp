#include "plugins/mendrel/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "plugins/mendrel/switches.hpp"
#include "plugins/mendrel/text.hpp"

namespace zv::mendrel {

namespace fs = std::filesystem;

// --- time stamps -----------------------------------------------------------------------------

namespace {

struct UtcParts {
  std::tm tm{};
  long micros = 0;
};

UtcParts utc_now() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  UtcParts p;
  gmtime_r(&secs, &p.tm);
  p.micros = micros;
  return p;
}

}  // namespace

std::string utc_now_iso() {
  UtcParts p = utc_now();
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &p.tm);
  std::string out = buf;
  if (p.micros) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", p.micros);
    out += frac;
  }
  return out + "+00:00";
}

std::string utc_now_compact() {
  UtcParts p = utc_now();
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &p.tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06ldZ", p.micros);
  return std::string(buf) + frac;
}

// --- the lock --------------------------------------------------------------------------------

_mendrel_lock::_mendrel_lock(double timeout) {
  try {
    std::error_code ec;
    fs::create_directories(_state_dir(), ec);
    if (ec) return;
    fd_ = ::open(_lock_path().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed.count() > timeout) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
    locked_ = false;
  }
}

_mendrel_lock::~_mendrel_lock() {
  if (fd_ < 0) return;
  if (locked_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

// --- the whole-file write --------------------------------------------------------------------

namespace {

bool all_utf8(const Record& v) {
  if (v.is_string()) return valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!valid_utf8(it.key()) || !all_utf8(it.value())) return false;
    return true;
  }
  if (v.is_array()) {
    for (const auto& x : v)
      if (!all_utf8(x)) return false;
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::atomic<unsigned long> g_temp_counter{0};

}  // namespace

bool _atomic_write_json(const fs::path& path, const Record& data, bool own_temp) {
  fs::path temp;
  bool created = false;
  try {
    std::string name = path.filename().string();
    if (own_temp)
      temp = path.parent_path() / (name + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(++g_temp_counter) + ".tmp");
    else
      temp = path.parent_path() / (name + ".tmp");
    std::error_code ec;
    if (!path.parent_path().empty()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return false;
    }
    if (!all_utf8(data)) return false;
    std::string text = core::dumps_indented(data, 2, false);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (own_temp ? O_EXCL : O_TRUNC);
    int fd = ::open(temp.c_str(), flags, 0666);
    if (fd < 0) return false;
    created = true;
    bool ok = write_all(fd, text);
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  } catch (...) {
  }
  if (created) ::unlink(temp.c_str());
  return false;
}

// --- the audit line --------------------------------------------------------------------------

namespace {

struct Mark {
  const char* file;
  int line;
  const char* function;
};
thread_local std::vector<Mark> t_marks;

}  // namespace

FrameMark::FrameMark(const char* file, int line, const char* function) {
  t_marks.push_back({file, line, function});
}
FrameMark::~FrameMark() { t_marks.pop_back(); }

std::vector<std::string> current_stack(std::size_t depth) {
  std::vector<std::string> out;
  std::size_t n = t_marks.size();
  std::size_t from = n > depth ? n - depth : 0;
  for (std::size_t i = from; i < n; ++i) {
    const Mark& m = t_marks[i];
    std::string file = fs::path(m.file).filename().string();
    out.push_back(file + ":" + std::to_string(m.line) + " in " + m.function);
  }
  return out;
}

std::string worker_id() {
  if (const char* v = std::getenv("VX_WORKER_ID")) return v;
  if (const char* v = std::getenv("ZV_WORKER_ID")) return v;
  return "?";
}

void _write_mendrel_audit(const std::string& event, const Record& detail) {
  try {
    std::error_code ec;
    fs::create_directories(_state_dir(), ec);
    if (ec) return;
    Record rec = Record::object();
    rec["ts"] = utc_now_iso();
    rec["event"] = event;
    rec["detail"] = detail;
    rec["pid"] = static_cast<long long>(::getpid());
    rec["worker_id"] = worker_id();
    Record stack = Record::array();
    for (auto& s : current_stack(5)) stack.push_back(s);
    rec["stack"] = stack;
    std::string line = core::dumps(rec) + "\n";
    int fd = ::open(_audit_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (write_all(fd, line)) ::fsync(fd);
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace zv::mendrel
