// The vision shadow log (one JSON object per line, telemetry only, never read back) and the
// fixture harvest (every screenshot sent to the model also saved as a PNG, when switched on).
// Neither raises into its caller; a failure costs the record or the file and one debug line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "plugins/vision/records.hpp"

namespace zv::vision {

// VX_VISION_SHADOW_LOG when set and not empty, else logs/vision_shadow.jsonl; read every time.
std::string _shadow_log_path();
// Appends `rec` as one line (", " and ": " separators, non-ASCII as \u escapes, NaN tokens),
// with a single write on a file opened for appending. On the loop.
void _append_shadow_record(const Record& rec);
// The eleven members of the action record of `result`.
Record _observe_action_record(const ActionResult& result);
// The five envelope members: ts (UTC, whole seconds), run_id, hotspot_id, phase, agent.
Record _shadow_envelope(const std::optional<std::string>& run_id, const std::string& hotspot_id,
                        const Record& flow_context);

// One path component of an id: every run of characters other than letters, digits, "_" and "-"
// becomes "_", "_" is stripped from both ends, at most 50 characters; `empty` when nothing is
// left.
std::string _path_component(const std::string& id, const std::string& empty);
// With VX_VISION_FIXTURE_AUTO "1", "true" or "yes" (trimmed, case kept): writes `image` to
// tests/fixtures/vision/auto/<hotspot>/<run or "run">_<epoch seconds>.png on a thread of the
// plug-in's own and gives the path written; else, or when the write failed, no value.
void _harvest_fixture(std::shared_ptr<plugin::Call> call, std::string image, const std::string& hotspot_id,
                      const std::optional<std::string>& run_id,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace zv::vision
