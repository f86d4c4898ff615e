// The selector overlay selectors.json: strategies proven on a live page, per platform, intent
// and surface, with their health counters. `record_heal` is its only writer.
#pragma once

#include <functional>
#include <string>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

inline constexpr int _SELECTOR_EVICT_FAILS = 3;
inline constexpr int _PROMOTE_THRESHOLD = 3;

// "platform.intent" and a fingerprint as "platform|intent|fingerprint" (only the first "."
// changes; nothing is validated).
std::string _registry_key(const std::string& intent_key, const std::string& fingerprint);

// A string key with exactly two "|" and an object entry whose strategy_rank is a non-empty
// list of objects that each have `by` and `value`.
bool _valid_selector_entry(const Record& key, const Record& entry);

// The valid members of the stored overlay, in file order; an empty object when there is no
// readable JSON object (a debug line for text that is not JSON). No lock.
Record load_selectors();

using SelectorMutator = std::function<Record(Record)>;

// Applies `mutator` to a copy of the stored overlay under the lock and writes the result:
// keys that disappear get one "evict" audit line first; a stored file that holds no JSON
// object is moved aside (one "corrupt" audit line) rather than overwritten. Gives the overlay
// as stored afterwards, or the current one when the mutator fails, gives no object or the
// write fails. `lock_timeout` bounds the wait for the lock. Never throws.
Record persist_selectors(const SelectorMutator& mutator, double lock_timeout = 15.0);

// Records one verified outcome of `strategy_rank` for the intent on the surface: trust at the
// third success in a row, eviction at the third failure in a row.
Record record_heal(const std::string& intent_key, const std::string& fingerprint,
                   const Record& strategy_rank, bool success, double lock_timeout = 15.0);

}  // namespace zv::mendrel
