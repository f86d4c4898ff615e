// The device document's `updateStatus`: the one channel through which the backend tells the
// web app what became of an update it asked for.
#pragma once

#include <string>

#include "core/record.hpp"

namespace zv::serve {

// Replaces the whole `updateStatus` map of `devices/{device_id}` with `status` stamped with
// `at` (epoch ms; a caller's own `at` is overwritten), as a field update of the existing
// document. True when it landed; false (after a WARN line) when it did not or no client is
// up. Blocking; never throws for an ordinary failure.
bool _write_update_status(const std::string& device_id, const Record& status);

}  // namespace zv::serve
