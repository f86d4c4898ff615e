#include "core/login_marker.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/process_table.hpp"
#include "core/record.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A decimal number as a string may hold it, white space around it allowed.
std::optional<double> number_text(const std::string& raw) {
  auto s = strip(raw);
  if (s.empty() || s.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// The time stamp in milliseconds: a number (true and false count as 1 and 0) or a string
// holding one. No value for anything else, null included.
std::optional<double> marker_ts(const Record& ts) {
  if (ts.is_boolean()) return ts.get<bool>() ? 1.0 : 0.0;
  if (ts.is_number()) return ts.get<double>();
  if (ts.is_string()) return number_text(ts.get<std::string>());
  return std::nullopt;
}

bool falsy(const Record& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The pid as a whole number: 0 for a missing or false-like value; no value when it is
// neither false-like nor convertible (a word, "4.2", a list).
std::optional<long long> marker_pid(const Record& pid) {
  if (falsy(pid)) return 0;
  if (pid.is_boolean()) return 1;
  if (pid.is_number_unsigned())
    return static_cast<long long>(std::min<unsigned long long>(
        pid.get<unsigned long long>(), std::numeric_limits<long long>::max()));
  if (pid.is_number_integer()) return pid.get<long long>();
  if (pid.is_number_float()) {
    double d = pid.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (pid.is_string()) {
    auto s = strip(pid.get<std::string>());
    if (auto n = parse_decimal_int(s)) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path _login_marker_path() {
  return _home_dir() / ".zelvane" / std::string(_LOGIN_MARKER_NAME);
}

void _write_login_marker() {
  try {
    auto path = _login_marker_path();
    make_private_dir(path.parent_path());
    auto ts = static_cast<long long>(wall_seconds() * 1000);
    write_file_atomic(path, fmt::format("{{\"ts\": {}, \"pid\": {}}}", ts, ::getpid()));
  } catch (...) {
  }
}

void _clear_login_marker() {
  try {
    std::error_code ec;
    std::filesystem::remove(_login_marker_path(), ec);
  } catch (...) {
  }
}

bool _login_interrupt_active(long long max_age_sec) {
  long long pid = 0;
  try {
    auto path = _login_marker_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    auto text = read_file(path);
    if (!text) return false;
    auto data = Record::parse(*text, nullptr, false);
    if (data.is_discarded() || !data.is_object()) return false;
    auto ts_ms = data.contains("ts") ? marker_ts(data["ts"]) : std::optional<double>(0.0);
    if (!ts_ms) return false;
    double ts = *ts_ms / 1000.0;
    if (!(ts > 0 && wall_seconds() - ts < static_cast<double>(max_age_sec))) return false;
    auto p = data.contains("pid") ? marker_pid(data["pid"]) : std::optional<long long>(0);
    if (!p) return false;
    pid = *p;
  } catch (...) {
    return false;
  }
  if (pid <= 0) return true;
  // A pid no process can have is not alive.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  try {
    return load_process_table()->pid_exists(static_cast<pid_t>(pid));
  } catch (...) {
    return true;
  }
}

}  // namespace zv::core
