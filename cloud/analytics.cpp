/*
 * Keeps a history of how long phases took and turns it into the expected minutes for each phase. A
 * finished phase is appended to a JSON file under a lock, and the averages are then recomputed
 * from the full list. They are held in memory as an immutable snapshot that is swapped whole, so
 * readers need neither the file nor its lock. load_analytics fills that snapshot from disk, and
 * _init_analytics connects the recorder to the event emitter. Standard exceptions while loading or
 * recording are logged as warnings and do not reach the caller.
 */
#include "cloud/analytics.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"

namespace zv::cloud {

namespace fs = std::filesystem;

namespace {

// Starts as an empty map, never a null pointer, so readers can dereference it before anything is
// loaded. A reader that still holds an older snapshot keeps it alive after a swap.
std::atomic<std::shared_ptr<const PhaseAverages>> g_averages{
    std::make_shared<const PhaseAverages>()};

// Holds an exclusive advisory lock on `<file>.lock` for its lifetime: the workers of one
// device take turns over read, append and write.
class FileTurn {
 public:
  explicit FileTurn(const fs::path& file) {
    const fs::path lock = file.string() + ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Unlike a failing flock below, a lock file that cannot be opened ends the attempt: the
    // exception reaches record_phase_duration_value, and that run is not recorded.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + lock.string());
    // Blocks until the current holder is done. A signal may interrupt the wait, in which case it
    // starts again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // A file system that gives no locks: the history is still written (atomically), only
      // two workers' appends may race.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true))
        core::log("Analytics lock unavailable (" + std::string(std::strerror(errno)) + ": " +
                      lock.string() + ") — writing the history without it",
                  "WARN");
      break;
    }
  }
  // The lock belongs to this open file, not to the process, so two threads that each hold a
  // FileTurn also take turns.
  ~FileTurn() { ::close(fd_); }  // closing drops the lock
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;

 private:
  int fd_ = -1;
};

// The file's object; an empty history when it does not exist.
Record read_history(bool* existed) {
  *existed = false;
  std::error_code ec;
  // A path that cannot be examined counts as missing here, because exists then returns false and
  // ec is not looked at.
  if (!fs::exists(core::ANALYTICS_PATH, ec)) return Record{{"runs", Record::array()}};
  *existed = true;
  core::FileReadError why;
  auto text = core::read_file_or_error(core::ANALYTICS_PATH, why);
  if (!text)
    throw std::system_error(why.err, std::generic_category(),
                            std::string(why.call) + " " + core::ANALYTICS_PATH.string());
  return Record::parse(*text);  // throws with the parser's message
}

// Exact halves go to the even number: 90 seconds is 1.5 and prints "2", and 150 seconds is 2.5 and
// also prints "2".
std::string minutes_text(double seconds) { return fmt::format("{:.0f}", seconds / 60.0); }

}  // namespace

std::shared_ptr<const PhaseAverages> _phase_averages() { return g_averages.load(); }

const AudioRange* audio_typical_range(std::string_view length) {
  for (const auto& r : _AUDIO_TYPICAL_RANGE_MIN)
    if (r.length == length) return &r;
  return nullptr;
}

std::string ExpectedMinutes::text() const {
  if (whole) return std::to_string(static_cast<long long>(value));
  return core::float_text(value);
}

Record ExpectedMinutes::json() const {
  // Yields a JSON integer, 10 rather than 10.0, when the value is whole.
  if (whole) return static_cast<long long>(value);
  return value;
}

namespace detail {

PhaseAverages averages_of(const Record& runs) {
  std::map<int, std::pair<double, long long>> sums;
  if (!runs.is_array()) throw std::runtime_error("'runs' is not a list");
  for (const auto& r : runs) {
    if (!r.is_object()) throw std::runtime_error("a 'runs' entry is not an object");
    auto p = r.find("phase");
    // An entry without an integer phase is skipped, while an entry of the wrong shape throws and
    // rejects the whole list.
    if (p == r.end() || !p->is_number_integer()) continue;
    double dur = 0;
    if (auto d = r.find("durationSec"); d != r.end()) {
      if (!d->is_number()) throw std::runtime_error("a 'durationSec' is not a number");
      dur = d->get<double>();
    }
    // Skips zero, negative and missing durations, so n is at least 1 for each phase in sums and
    // the division below is defined. Runs of 120 and 180 seconds average to 150.
    if (!(dur > 0)) continue;
    auto& [sum, n] = sums[p->get<int>()];
    sum += dur;
    ++n;
  }
  PhaseAverages out;
  for (const auto& [phase, s] : sums) out[phase] = s.first / static_cast<double>(s.second);
  return out;
}

void set_phase_averages(PhaseAverages averages) {
  g_averages.store(std::make_shared<const PhaseAverages>(std::move(averages)));
}

// The phase arrives as a JSON value and is stored unchanged. One that is not an integer stays in
// the history but does not count in the averages.
void record_phase_duration_value(const Record& phase, double duration_sec,
                                 const std::string& agent) {
  try {
    std::error_code ec;
    fs::create_directories(core::ANALYTICS_PATH.parent_path(), ec);
    PhaseAverages averages;
    {
      // The lock covers reading, appending and writing, since a second worker that read the old
      // list in between would drop this run when it wrote. It is released at the end of the block,
      // before the averages are published.
      FileTurn turn(core::ANALYTICS_PATH);
      bool existed = false;
      Record data = read_history(&existed);
      if (!data.is_object()) throw std::runtime_error("the file's top level is not an object");
      if (!data.contains("runs")) data["runs"] = Record::array();
      Record& runs = data["runs"];
      if (!runs.is_array()) throw std::runtime_error("'runs' is not a list");
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      Record rec = Record::object();
      rec["phase"] = phase;
      rec["agent"] = agent;
      // Whole seconds, with halves going to the even number. A run of 0.4 seconds is stored as 0,
      // which averages_of then skips.
      rec["durationSec"] = static_cast<long long>(std::nearbyint(duration_sec));
      rec["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(now).count();
      runs.push_back(std::move(rec));
      // The shape checks above throw before this point, so a history with an unexpected layout is
      // left as it was.
      core::write_file_atomic(core::ANALYTICS_PATH, core::dumps_indented(data, 2));
      averages = averages_of(data["runs"]);
    }
    set_phase_averages(std::move(averages));
  } catch (const std::exception& e) {
    core::log(std::string("Failed to record analytics: ") + e.what(), "WARN");
  }
}

}  // namespace detail

void load_analytics() {
  try {
    bool existed = false;
    Record data = read_history(&existed);
    if (!existed) {
      detail::set_phase_averages({});
      return;
    }
    if (!data.is_object()) throw std::runtime_error("the file's top level is not an object");
    Record runs = data.contains("runs") ? data["runs"] : Record::array();
    PhaseAverages averages = detail::averages_of(runs);
    if (!averages.empty()) {
      std::string parts;
      for (const auto& [phase, avg] : averages) {
        if (!parts.empty()) parts += ", ";
        parts += "P" + std::to_string(phase) + "=" + minutes_text(avg) + "m";
      }
      core::log("Analytics loaded: " + parts);
    }
    detail::set_phase_averages(std::move(averages));
  } catch (const std::exception& e) {
    core::log(std::string("Failed to load analytics: ") + e.what(), "WARN");
    // A failed load clears the averages, so the defaults apply. A failed recording keeps the
    // earlier ones.
    detail::set_phase_averages({});
  }
}

void record_phase_duration(int phase, double duration_sec, const std::string& agent) {
  detail::record_phase_duration_value(Record(phase), duration_sec, agent);
}

ExpectedMinutes get_expected_minutes(int phase) {
  // The local pointer keeps the map, and with it the iterator, valid even if another thread
  // publishes new averages meanwhile.
  auto averages = _phase_averages();
  if (auto it = averages->find(phase); it != averages->end()) {
    const double minutes = std::nearbyint(it->second / 60.0);
    // Never below one minute: an average of 20 seconds rounds to 0 and is raised to 1, while 400
    // seconds gives 7.
    return {std::max(1.0, minutes), true};
  }
  for (const auto& d : _DEFAULT_PHASE_MINUTES)
    if (d.phase == phase) return {d.minutes, std::floor(d.minutes) == d.minutes};
  return {10, true};
}

void _init_analytics() {
  // set_emitter_hooks replaces the whole table: keep what other owners installed.
  auto hooks = emitter_hooks();
  hooks.record_phase_duration = &detail::record_phase_duration_value;
  set_emitter_hooks(std::move(hooks));
}

}  // namespace zv::cloud
