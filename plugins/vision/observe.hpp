// The two observers that measure vision against what really happened, without acting: beside
// computer use on the miss path (`shadow_observe_then_cua`), and after a page step that
// succeeded (`observe_only`). Each takes one screenshot, asks once and appends one record to the
// shadow log.
#pragma once

#include <memory>

#include "plugins/vision/records.hpp"

namespace zv::vision {

// The Vision block of a model result (the reported time-out, the reported failure, or the
// action record).
Record _classify_observation(const ActionResult& result);

// Starts the computer-use leg once, beside one observation, and gives the leg's own outcome
// (its record, or its exception object unchanged) once both have ended, after the miss-path
// record. Fails before starting the leg only when no client can be had.
void shadow_observe_then_cua(std::shared_ptr<plugin::Call> call, plugin::ShadowArgs args,
                             plugin::DoneWith<Record> done);
// One observation and its "dom_success" record, which `done` gets.
void observe_only(std::shared_ptr<plugin::Call> call, plugin::ObserveArgs args, plugin::DoneWith<Record> done);

}  // namespace zv::vision
