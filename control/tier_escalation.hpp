// Tier escalations: a UI step that page scripts ("dom") could not do is handed to computer
// use ("cua"). One record per operation and agent counts the moves by target tier within a
// 30-minute window and keeps the last 50; every move is also published as a
// "tier_transition" event. The records live for one run, in `core::_tier_escalations`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "core/state.hpp"

namespace zv::control {

// Length of the counting window, in seconds.
inline constexpr double _TIER_WINDOW_SEC = 1800;

class TierEscalation : public core::TierEscalationRecord {
 public:
  explicit TierEscalation(std::string op, std::string agent = {});

  std::string op;                    // as the first caller gave it
  std::string agent;                 // as the first caller gave it (not normalised)
  Record attempts;                   // tier -> moves in the window; "T0".."T3" at first
  double window_start = 0;           // epoch seconds
  Record history = Record::array();  // {tier, ts_ms, reason, attempt}, oldest first, <= 50

  // Records one move into `tier`; returns that tier's new count (1-based).
  std::int64_t record(const std::string& tier, std::string_view reason = {});
  Record to_dict() const;
  // Throws on data of the wrong kind (an `attempts` that is no map, a `window_start` that is
  // no number).
  static TierEscalation from_dict(const Record& d);
};

// "<op>:<agent lower-cased>"; the operation keeps its case.
std::string _tier_key(std::string_view op, std::string_view agent = {});
// The record stored under `key`, or null; creates nothing (the hotspot dispatch's look-up).
std::shared_ptr<TierEscalation> find_tier_escalation(const std::string& key);
// The record of (op, agent), created (with the caller's agent text) when there is none.
std::shared_ptr<TierEscalation> get_tier_escalation(std::string_view op,
                                                    std::string_view agent = {});
// Empties the registry in place.
void reset_tier_escalations();

struct TierTransition {
  int phase = 0;
  std::string agent;
  std::string op;
  std::string from_tier;
  std::string to_tier;
  std::string reason;
};
// Records the move and publishes it; never throws (a failed record gives attempt 0).
// Callers name every field: emit_tier_transition({.phase = 2, .agent = "claude", ...}).
void emit_tier_transition(const TierTransition& t);

namespace detail {
// Wall time in epoch seconds (replaceable for tests).
extern double (*tier_clock_sec)();
}  // namespace detail

}  // namespace zv::control
