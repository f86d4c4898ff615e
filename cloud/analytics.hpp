// How long each phase of a run takes on this device: the history in `run_analytics.json`
// (shared by every worker of the device), the averages in memory, and the expected minutes
// that progress copy and the queue's estimates quote.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.hpp"

namespace zv::cloud {

// Phase number -> mean duration in seconds. Always replaced whole, never changed in place, so
// a reader on any thread sees the old map or the new one.
using PhaseAverages = std::map<int, double>;
std::shared_ptr<const PhaseAverages> _phase_averages();

// Expected minutes per phase when no average exists; any other phase gets 10.
struct PhaseMinutes {
  int phase;
  double minutes;
};
inline constexpr PhaseMinutes _DEFAULT_PHASE_MINUTES[] = {{0, 0.2}, {1, 27}, {2, 55},
                                                           {3, 15},  {4, 8},  {5, 4}};

// The queue's estimate of each phase in milliseconds when no average exists (phases 4 and 5
// are the web app's server's); 3,060,000 ms for a whole run.
struct PhaseMs {
  int phase;
  long long ms;
};
inline constexpr PhaseMs QUEUE_ETA_PHASE_MS[] = {{0, 30000},   {1, 420000}, {2, 1320000},
                                                  {3, 1080000}, {4, 180000}, {5, 30000}};

// NotebookLM's typical audio generation time in minutes (low, high) by podcast length.
struct AudioRange {
  std::string_view length;
  int low, high;
};
inline constexpr AudioRange _AUDIO_TYPICAL_RANGE_MIN[] = {
    {"short", 5, 10}, {"default", 10, 20}, {"long", 30, 45}};
// The range for `length`; none for an unknown length.
const AudioRange* audio_typical_range(std::string_view length);

// Expected minutes in the form they are kept: a whole number from an average or most table
// entries, a fraction for phase 0's default.
struct ExpectedMinutes {
  double value = 0;
  bool whole = true;
  operator double() const { return value; }  // NOLINT: a number wherever one is asked
  std::string text() const;                   // "27", "0.2"
  Record json() const;                        // 27 or 0.2
};

// Replaces the averages from the file (empty when it is missing); a failure logs
// "Failed to load analytics: ..." at WARN and empties them.
void load_analytics();

// Appends {phase, agent, durationSec (rounded, halves to even), timestamp (epoch seconds)} to
// the file and replaces the averages from everything the file then holds, other workers'
// records included. A file that does not parse is left as it is and gets no record (the
// averages stay frozen until it is mended). Workers of one device take turns through an
// advisory lock on a sibling file, and the file is replaced through a rename, so neither a
// second writer nor a kill mid-write can lose records or leave half a file. Failures log
// "Failed to record analytics: ..." at WARN; nothing is raised.
void record_phase_duration(int phase, double duration_sec, const std::string& agent = "");

// The average in whole minutes (at least 1, halves to even) when one exists, else the table.
ExpectedMinutes get_expected_minutes(int phase);

// Load step: the event emitter records every completed phase's duration here.
void _init_analytics();

namespace detail {
// The record path the emitter takes: `phase` as the event carried it.
void record_phase_duration_value(const Record& phase, double duration_sec,
                                 const std::string& agent);
// The averaging rule over a `runs` list (throws on entries that are not records).
PhaseAverages averages_of(const Record& runs);
void set_phase_averages(PhaseAverages averages);
}  // namespace detail

}  // namespace zv::cloud
