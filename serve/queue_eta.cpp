/*
 * Turns what the device document says of the current run into a waiting time in milliseconds. The
 * reader stamps the clock, loads the document, converts its loosely typed fields to integers and
 * hands them to the arithmetic, which adds up per-phase estimates. Those are looked up anew for
 * each call, so a changed average shows in the next result. An unreadable input ends as -1, which
 * stays distinct from 0, a start expected at once.
 */
#include "serve/queue_eta.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cloud/analytics.hpp"
#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::serve {

std::int64_t _phase_estimate_ms(int phase) {
  try {
    auto averages = cloud::_phase_averages();
    if (averages) {
      auto it = averages->find(phase);
      // Checked before the cast, because converting NaN or infinity to an integer is undefined. A
      // usable mean of 12.3456 s gives 12345 ms.
      if (it != averages->end() && std::isfinite(it->second) && it->second > 0)
        return static_cast<std::int64_t>(it->second * 1000.0);
    }
  } catch (const std::exception&) {
    // An unusable average falls back to the table.
  }
  for (const auto& row : cloud::QUEUE_ETA_PHASE_MS)
    if (row.phase == phase) return row.ms;
  return 0;
}

std::int64_t _typical_run_ms() {
  std::int64_t sum = 0;
  for (int p = 0; p <= 5; ++p) sum += _phase_estimate_ms(p);
  return sum;
}

std::int64_t _estimate_queue_eta_ms(std::int64_t head_phase, std::int64_t head_phase_started_at_ms,
                                    std::int64_t position, std::int64_t worker_count) {
  if (position < 1) return 0;
  // Clamped while still 64 bits wide, then narrowed: a phase of 9 counts as 5 and leaves no later
  // phases, -1 counts as 0.
  int h = static_cast<int>(std::clamp<std::int64_t>(head_phase, 0, 5));
  std::int64_t estimate = _phase_estimate_ms(h);
  std::int64_t now = core::epoch_now_ms();
  std::int64_t rest = estimate;
  if (head_phase_started_at_ms > 0) {
    // A start stamped ahead of this clock counts as zero elapsed, so the rest never exceeds the
    // phase estimate; a phase that overran its estimate has a rest of 0 and takes nothing off the
    // later phases.
    std::int64_t elapsed = std::max<std::int64_t>(0, now - head_phase_started_at_ms);
    rest = std::max<std::int64_t>(0, estimate - elapsed);
  }
  std::int64_t later = 0;
  for (int p = h + 1; p <= 5; ++p) later += _phase_estimate_ms(p);
  std::int64_t workers = std::max<std::int64_t>(1, worker_count);
  // With 2 workers, positions 1 and 2 give 0 rotations, 3 and 4 give 1, and 5 gives 2.
  std::int64_t rotations = std::max<std::int64_t>(0, (position - 1) / workers);
  return rest + later + _typical_run_ms() * rotations;
}

namespace detail {

std::int64_t field_int(const Record& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float " + core::dumps(value) + " to integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string t = core::strip(value.get_ref<const std::string&>());
    // Skips one sign, so "+7" passes, while a lone "-" leaves no digits and "4.5" fails on the
    // point.
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    bool digits = i < t.size() &&
                  std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // Digits beyond the 64-bit range make `stoll` throw; that is swallowed here so that they end
      // in the same invalid_argument as other bad text.
      try {
        return std::stoll(t);
      } catch (const std::exception&) {
      }
    }
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                core::dumps(value));
  }
  throw std::invalid_argument("int() argument must be a string or a number, not " +
                              std::string(value.type_name()));
}

}  // namespace detail

std::pair<std::int64_t, std::int64_t> _read_eta_inputs_and_compute(std::int64_t position) {
  // Taken before any read, so failures carry a time as well.
  const std::int64_t computed_at = core::epoch_now_ms();
  auto db = cloud::_firebase_db.load();
  if (!db) return {-1, computed_at};
  try {
    auto device_id = core::load_device_id();
    if (!device_id) return {-1, computed_at};
    firebase::DocumentSnapshot snap = db->document(cloud::device_doc::path(*device_id)).get();
    if (!snap.exists()) return {-1, computed_at};
    const Record& d = snap.data();
    namespace dd = cloud::device_doc;
    std::int64_t phase =
        core::truthy(d, dd::currentRunPhase) ? detail::field_int(d[dd::currentRunPhase]) : 0;
    std::int64_t started = core::truthy(d, dd::currentRunPhaseStartedAt)
                               ? detail::field_int(d[dd::currentRunPhaseStartedAt])
                               : 0;
    std::int64_t workers = 1;
    if (core::truthy(d, dd::workerCount))
      workers = detail::field_int(d[dd::workerCount]);
    else if (int local = core::load_worker_count(); local)
      workers = local;
    return {_estimate_queue_eta_ms(phase, started, position, workers), computed_at};
  } catch (const std::exception& e) {
    core::log(std::string("[queue-eta] device-doc read failed (best-effort): ") + e.what(),
              "DEBUG");
    return {-1, computed_at};
  }
}

}  // namespace zv::serve
