// The shadow log and the capture log: JSON lines (ASCII, "ts" first) appended under the
// working directory, only while the master switch (and, for captures, the capture switch) is on.
#pragma once

#include <optional>
#include <string>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

// Appends {ts, ...rec} to the shadow log; a member "ts" of `rec` keeps the first place.
void shadow_log(const Record& rec);

// Appends {ts, platform, intent, ui_fingerprint, outcome_pass, snapshot} to the capture log;
// an absent or empty fingerprint is computed from the snapshot.
void capture_snapshot(const Record& platform, const std::string& intent_id, const Record& snap,
                      bool outcome_pass, const std::optional<std::string>& fingerprint);

}  // namespace zv::mendrel
