// Conditions on a write and what a write reports back.
#pragma once

#include <optional>

#include "firebase/values.hpp"

namespace zv::firebase {

// A write that only happens when the document exists (or not), or when its last update time
// is exactly the given one. Otherwise the write fails with FAILED_PRECONDITION (NOT_FOUND for
// an update of a missing document).
struct Precondition {
  std::optional<bool> exists;
  std::optional<Timestamp> update_time;

  static Precondition document_exists(bool exists = true) {
    return Precondition{exists, std::nullopt};
  }
  static Precondition last_update_time(const Timestamp& t) { return Precondition{std::nullopt, t}; }
  bool empty() const { return !exists && !update_time; }
};

struct WriteResult {
  // The document's update time after the write; none for a delete of a missing document.
  std::optional<Timestamp> update_time;
};

}  // namespace zv::firebase
