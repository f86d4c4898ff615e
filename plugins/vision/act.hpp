// The act loop: vision drives the page toward a mission one bounded step at a time (look, ask,
// check the rails, act, settle), until the model gives a terminal verb or a rail fires; every
// failure inside a step becomes a synthesized escalation, so the host can always fall back on
// computer use. Every proposal and the end go to the shadow log with `source` "act".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "plugins/vision/records.hpp"

namespace zv::vision {

// The mission text the loop sends with every step: none for a mission prompt that is none or
// empty; else the prompt between the multi-step header and the closing line.
std::optional<std::string> _act_mission_text(const std::optional<std::string>& mission_prompt);
// A terminal "escalate_to_cua" result the loop made itself (model_used "act_loop").
ActionResult _act_synth(const std::string& reason);

// The loop through the host's call; `done` gets the terminal result, or the error of the set-up
// (no client can be had, a flow context that is no mapping). A cancelled call ends the loop where
// it stands, without a final record.
void act_loop(std::shared_ptr<plugin::Call> call, plugin::ActArgs args,
              plugin::DoneWith<ActionResult> done);

}  // namespace zv::vision
