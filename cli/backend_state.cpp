#include "cli/backend_state.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "run/hand_over.hpp"
#include "supervisor/process_kill.hpp"

namespace zv::cli {

namespace fs = std::filesystem;

namespace {

// A lock field as an integer: a value that counts as false (or a missing one) is 0, a number
// is cut to its integer part, a text must hold a whole number. Throws for anything else.
long long lock_int(const Record& obj, const char* key) {
  if (!obj.contains(key) || !core::truthy(obj[key])) return 0;
  const Record& v = obj[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_boolean()) return 1;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("not a number");
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    auto s = core::strip(v.get<std::string>());
    size_t used = 0;
    long long n = std::stoll(s, &used, 10);
    if (used != s.size()) throw std::invalid_argument("not a whole number");
    return n;
  }
  throw std::invalid_argument("not a number");
}

// The text form of a field that does not count as false, else empty.
std::string text_field(const Record& obj, const char* key) {
  if (!obj.contains(key) || !core::truthy(obj[key])) return {};
  return core::text_form(obj[key]);
}

std::optional<Record> read_object(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text) return std::nullopt;
  auto rec = core::parse_record(*text);
  if (!rec || !rec->is_object()) return std::nullopt;
  return rec;
}

bool is_lock_name(const std::string& name) {
  const std::string head = ".worker.", tail = ".lock";
  return name.size() >= head.size() + tail.size() && name.rfind(head, 0) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<OngoingRun> _enumerate_ongoing_runs() {
  std::vector<OngoingRun> out;
  std::shared_ptr<const core::ProcessTable> table;
  try {
    table = core::load_process_table();
  } catch (...) {
    return out;
  }
  if (!table) return out;
  std::vector<fs::path> locks;
  fs::path dir;
  try {
    dir = core::_queues_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (is_lock_name(it->path().filename().string())) locks.push_back(it->path());
    std::sort(locks.begin(), locks.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  } catch (...) {
    return {};
  }
  const auto now_ms = core::epoch_now_ms();
  for (auto& lock : locks) {
    try {
      auto rec = read_object(lock);
      if (!rec) continue;
      long long worker = lock_int(*rec, "worker_id");
      long long pid = lock_int(*rec, "pid");
      auto run_id = core::strip(text_field(*rec, "run_id"));
      if (worker <= 0 || pid <= 0 || run_id.empty()) continue;
      // As the workers judge a sibling's lock: by the slot's serving claim first.
      if (!core::_worker_lock_is_live(lock, *rec, now_ms)) continue;
      auto run_dir = dir / run_id;
      std::error_code ec;
      if (fs::exists(run_dir / ".stop", ec)) continue;
      std::string status;
      if (auto delivery = read_object(run_dir / "delivery.json"))
        status = core::text_at(*delivery, "status");
      if (run::delivered_or_handing_over(status) || status == "stopped" || status == "paused") continue;
      std::string title = run_id;
      if (auto meta = read_object(run_dir / "meta.json")) {
        if (auto t = text_field(*meta, "title"); !t.empty())
          title = t;
        else if (auto topic = text_field(*meta, "topic"); !topic.empty())
          title = topic;
      }
      out.push_back(OngoingRun{worker, run_id, title});
    } catch (const std::exception&) {
      // A corrupt or foreign file: this lock only.
    }
  }
  return out;
}

namespace detail {

bool backend_in(const std::vector<core::ProcessInfo>& procs, pid_t own_pid,
                const std::string& launcher_name) {
  for (auto& info : procs) {
    if (info.pid == own_pid) continue;
    std::string line;
    for (size_t i = 0; i < info.cmdline.size(); ++i) {
      if (i) line += ' ';
      line += info.cmdline[i];
    }
    if (line.find("--serve") == std::string::npos && line.find("--daemon-loop") == std::string::npos)
      continue;
    auto lower = core::to_lower_ascii(line);
    if ((!launcher_name.empty() && lower.find(launcher_name) != std::string::npos) ||
        lower.find("zelvane") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace detail

bool _backend_is_running() {
  std::shared_ptr<const core::ProcessTable> table;
  try {
    table = core::load_process_table();
  } catch (...) {
    return false;
  }
  if (!table) return false;
  auto name = core::to_lower_ascii(fs::path(core::_launcher_path()).filename().string());
  // Another user's or another home folder's worker is not this installation's backend.
  std::vector<core::ProcessInfo> ours;
  for (auto& info : table->processes())
    if (supervisor::_is_this_installations(info.pid)) ours.push_back(std::move(info));
  return detail::backend_in(ours, table->current_pid(), name);
}

bool _any_ok(const std::map<long long, std::map<std::string, bool>>& results) {
  for (auto& [profile, services] : results)
    for (auto& [key, ok] : services)
      if (ok) return true;
  return false;
}

}  // namespace zv::cli
