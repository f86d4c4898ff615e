/*
 * Turns one environment setting and the fields of loosely typed records into seconds and yes-or-no
 * answers. A missing field reaches the number reading as a null pointer and counts as 0, while a
 * value such as a string throws std::invalid_argument out of the function that asked. The one
 * piece of state that changes is the set of bad setting values already reported, which a mutex
 * guards.
 */
#include "control/windows.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "core/console.hpp"
#include "core/settings.hpp"

namespace zv::control {

namespace {

constexpr long long kDefaultUnactedSec = 1800;

std::mutex warned_mu;
std::set<std::string> warned_values;  // bad settings already reported

// A stored number as a real number: null or absent is 0; anything else that is not a
// number is a conversion error.
double number_field(const Record* v, std::string_view name) {
  if (!v || v->is_null()) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  throw std::invalid_argument(fmt::format("{} is not a number: {}", name, core::dumps(*v)));
}

const Record* field(const Record& r, const char* key) {
  if (!r.is_object()) return nullptr;
  auto it = r.find(key);
  return it == r.end() ? nullptr : &*it;
}

}  // namespace

long long auto_skip_unacted_sec() {
  auto raw = core::env_value("VX_AUTO_SKIP_UNACTED_SEC");
  if (!raw) return kDefaultUnactedSec;
  // A setting of 0 is a whole number and is returned as it stands, so the armed window is 0 and no
  // deadline applies.
  if (auto v = core::parse_decimal_int(*raw)) return *v;
  bool first;
  {
    // The lock covers the insert alone and is released before logging. Of two threads that meet
    // the same bad text, one sees `second` as true and warns.
    std::lock_guard lock(warned_mu);
    first = warned_values.insert(*raw).second;
  }
  if (first) {
    core::log(fmt::format("VX_AUTO_SKIP_UNACTED_SEC={} is not a whole number; using {}",
                          core::dumps(Record(*raw)), kDefaultUnactedSec),
              "WARN");
  }
  return kDefaultUnactedSec;
}

double unacted_window_sec(bool auto_skip_on) {
  return auto_skip_on ? static_cast<double>(auto_skip_unacted_sec()) : 0.0;
}

bool is_armed_timeout(std::string_view decision, const Record& armed_sec) {
  if (decision != "timeout") return false;
  return number_field(&armed_sec, "armed_sec") > 0.0;
}

bool park_window_elapsed(const Record* parked, std::optional<double> now) {
  static const Record empty = Record::object();
  const Record& rec = parked && !parked->is_null() ? *parked : empty;
  const Record* t = field(rec, "timeout");
  const double window = t ? number_field(t, "timeout") : 300.0;
  if (window <= 0.0) return false;
  const double clock =
      now ? *now
          : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // With `since` 1000 and no `timeout` the window is 300: a clock of 1299 gives false, 1300 gives
  // true.
  return clock - number_field(field(rec, "since"), "since") >= window;
}

bool inflight_looks_done(const Record& p) {
  // The marker time is compared unrounded, so 0.5 is enough here, whereas a `done_count` of 0.5
  // truncates to 0 and is not.
  if (number_field(field(p, "done_marker_first_at"), "done_marker_first_at") > 0.0) return true;
  // An integer reading: a fractional count is truncated toward zero.
  return static_cast<long long>(number_field(field(p, "done_count"), "done_count")) > 0;
}

void void_completion_signals(Record& p) {
  // Either reading alone makes inflight_looks_done true, so both have to go back to zero together.
  p["done_count"] = 0;
  p["done_marker_first_at"] = 0.0;
}

}  // namespace zv::control
