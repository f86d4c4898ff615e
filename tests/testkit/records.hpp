// Reading what the code under test recorded: the in-memory event ring as a list, and records
// compared without regard to key order.
#pragma once

#include <vector>

#include "core/record.hpp"
#include "core/state.hpp"

namespace zv::testkit {

// The events `emit_event` kept in its ring, oldest first (a copy).
inline std::vector<Record> recent_events() {
  return {core::_recent_events.items().begin(), core::_recent_events.items().end()};
}

// The store returns map keys in its own order: compare maps as unordered JSON.
inline nlohmann::json unordered(const Record& r) { return nlohmann::json::parse(r.dump()); }

}  // namespace zv::testkit
