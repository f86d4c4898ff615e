/*
 * Turns a clock reading into local date-time text by formatting its whole seconds with strftime
 * and appending the microsecond rest.
 */
#include "core/timestamps.hpp"

#include <fmt/format.h>

#include <ctime>

namespace zv::core {

std::string local_isoformat(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor also rounds down before 1970, so the rest never turns negative: -0.25 s becomes second
  // -1 plus 750000 microseconds.
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  return out;
}

std::string local_isoformat_now() { return local_isoformat(std::chrono::system_clock::now()); }

}  // namespace zv::core
