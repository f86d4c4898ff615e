// Reports for an operator's tooling, pure over what they are given: drift verdicts per intent
// from a batch of shadow records, a confidence baseline, and the trusted overlay entries.
#pragma once

#include "core/plugin_api.hpp"

namespace zv::mendrel {

inline constexpr double _DRIFT_CONF_FLOOR = 0.35;
inline constexpr double _DRIFT_DROP_MARGIN = 0.15;

// {intent: {n, found_rate, mean_confidence, fingerprints, top_reason, verdict}} over the
// records that carry `heal_match_found`, intents in first-seen order.
Record drift_canary(const Record& records, const Record& baseline = Record());
// {intent: mean_confidence} of drift_canary without a baseline.
Record drift_baseline(const Record& records);
// [{key, strategy, success_count, promoted_ts}] of the trusted entries, most successes first
// (stable).
Record promotion_candidates(const Record& selectors);

}  // namespace zv::mendrel
