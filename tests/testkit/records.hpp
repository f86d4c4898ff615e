// Reading what the code under test recorded: the in-memory event ring as a list, and records
// compared without regard to key order.
#pragma once

#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/state.hpp"

namespace zv::testkit {

// The events `emit_event` kept in its ring, oldest first (a copy).
inline std::vector<Record> recent_events() {
  return {core::_recent_events.items().begin(), core::_recent_events.items().end()};
}

// The ring's events of `type`, oldest first.
inline std::vector<Record> recent_events_of(const std::string& type) {
  std::vector<Record> out;
  for (const auto& e : core::_recent_events.items())
    if (e.value("type", std::string()) == type) out.push_back(e);
  return out;
}

// The keys of an object record, in their order.
inline std::vector<std::string> keys_of(const Record& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// The store returns map keys in its own order: compare maps as unordered JSON.
inline nlohmann::json unordered(const Record& r) { return nlohmann::json::parse(r.dump()); }

}  // namespace zv::testkit
