/*
 * Finds how many seconds ago a process started by running a system tool and parsing its text. On
 * Darwin and Linux `ps` reports the elapsed time itself; on Windows `wmic` reports a creation
 * stamp, which is subtracted from the wall clock. A tool that did not finish, or text that does
 * not parse, gives an empty optional, so an unknown age is never mistaken for zero.
 */
#include "supervisor/process_age.hpp"

#include <charconv>
#include <chrono>

#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/platform_probe.hpp"

namespace zv::supervisor {

namespace {

constexpr std::chrono::milliseconds kPsTimeout{5000};
constexpr std::chrono::milliseconds kWmicTimeout{10000};

// A field that reads in full as a decimal integer, blanks around it tolerated.
std::optional<long long> read_int(std::string_view s) {
  std::string t = core::strip(s);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  long long v = 0;
  // from_chars accepts a leading '-' but not a '+', so only the plus is skipped. A value too large
  // for long long fails the check below and gives nothing.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so "1::2" gives three and read_int then refuses the middle one. The views
// point into `s`, which must outlive them.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Reads [days-][hours:]minutes:seconds: "2-03:04:05" gives 172800 + 10800 + 240 + 5 = 183845.
// Field ranges are not checked.
std::optional<double> _parse_etime(std::string_view text) {
  std::string t = core::strip(text, " \t\r\n");
  if (t.empty()) return std::nullopt;
  long long days = 0;
  std::string_view clock = t;
  if (size_t dash = t.find('-'); dash != std::string::npos) {
    auto d = read_int(std::string_view(t).substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    clock = std::string_view(t).substr(dash + 1);
  }
  auto fields = split_on(clock, ':');
  if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
  std::vector<long long> v;
  for (auto f : fields) {
    auto n = read_int(f);
    if (!n) return std::nullopt;
    v.push_back(*n);
  }
  // Minutes and seconds are taken from the end, so "05:09" is 309 seconds with no hours.
  long long h = v.size() == 3 ? v[0] : 0;
  long long m = v[v.size() - 2];
  long long s = v[v.size() - 1];
  return static_cast<double>(days) * 86400.0 + static_cast<double>(h) * 3600.0 +
         static_cast<double>(m) * 60.0 + static_cast<double>(s);
}

namespace detail {

// The empty title in "etime=" suppresses the header line; _parse_etime reads the whole output as
// one value and would reject a header.
std::vector<std::string> ps_etime_argv(pid_t pid) {
  return {"ps", "-o", "etime=", "-p", std::to_string(pid)};
}

std::vector<std::string> wmic_age_argv(pid_t pid) {
  return {"wmic", "process",      "where",       "ProcessId=" + std::to_string(pid),
          "get",  "CreationDate", "/format:list"};
}

std::optional<double> age_from_creation_date(std::string_view out, double now) {
  for (const std::string& line : core::splitlines(out)) {
    if (!line.starts_with("CreationDate=")) continue;
    std::string stamp = core::strip(std::string_view(line).substr(line.find('=') + 1), " ");
    if (stamp.size() < 14) continue;
    // Drops the fraction and zone offset; the remaining digits are read as local time.
    stamp.resize(14);
    // A stamp that is not a date ends the reading: later lines are not tried.
    if (!all_digits(stamp)) return std::nullopt;
    auto num = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
    tm.tm_sec = num(12, 2);
    // Lets mktime decide whether daylight saving applied on that date.
    tm.tm_isdst = -1;
    // mktime rewrites `tm`, so the requested fields are kept for comparison. Hours are only
    // range-checked, because mktime may shift a time inside a daylight-saving gap.
    std::tm asked = tm;
    std::time_t created = std::mktime(&tm);
    // mktime moves fields that are out of range (month 13, 30 February): no such date.
    if (created == static_cast<std::time_t>(-1) || tm.tm_year != asked.tm_year ||
        tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday || asked.tm_hour > 23 ||
        asked.tm_min > 59 || asked.tm_sec > 59) {
      return std::nullopt;
    }
    return now - static_cast<double>(created);
  }
  return std::nullopt;
}

std::optional<double> proc_age_on(std::string_view platform, pid_t pid) {
  if (platform == "Windows") return _proc_age_seconds_windows(pid);
  if (platform == "Darwin" || platform == "Linux") return _proc_age_seconds_posix(pid);
  return std::nullopt;
}

}  // namespace detail

std::optional<double> _proc_age_seconds_posix(pid_t pid) {
  core::ProcResult r = run_command(detail::ps_etime_argv(pid), kPsTimeout);
  if (!command_finished(r) || r.exit_code != 0) return std::nullopt;
  return _parse_etime(r.out);
}

std::optional<double> _proc_age_seconds_windows(pid_t pid) {
  core::ProcResult r = run_command(detail::wmic_age_argv(pid), kWmicTimeout);
  // The exit code is not consulted here: without a usable CreationDate line the parser returns
  // nothing.
  if (!command_finished(r)) return std::nullopt;
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return detail::age_from_creation_date(r.out, now);
}

// Turns exceptions into no age; the per-platform functions do not catch them.
std::optional<double> _proc_age_seconds(pid_t pid) {
  try {
    return detail::proc_age_on(_supervisor_platform(), pid);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zv::supervisor
