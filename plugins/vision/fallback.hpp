// The three-tier wrapper for page-script call sites: the page-script operation first, then one
// vision step on the current screen (a proposed page action carried out and the operation tried
// once more), then the caller's computer-use run. No host call site uses it; it is offered to
// code that links the plug-in's sources.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plugins/vision/client.hpp"

namespace zv::vision {

// The page-script operation; called once, and once more after a vision action.
using PrimaryFn = std::function<void(plugin::DoneWith<Record>)>;
// The caller's computer-use run, with the copied flow context and vision's reason.
using CuaFallbackFn = std::function<void(Record flow_context, std::string reason, plugin::DoneWith<Record>)>;

// One of: the operation's result (first or second attempt), the vision step's declared success,
// or the computer-use run's result.
struct FallbackResult {
  std::optional<Record> value;
  std::optional<ActionResult> vision;
};

// `vision` null: the process-wide client, obtained before the operation runs.
void with_vision_fallback(std::shared_ptr<plugin::Call> call, PrimaryFn primary_fn, Record flow_context,
                          CuaFallbackFn cua_fallback, std::shared_ptr<VisionClient> vision, bool high_stakes,
                          plugin::DoneWith<FallbackResult> done);

}  // namespace zv::vision
