// The panel narration entry: a screenshot of the agent's tab, its right-hand strip, and one
// schema-bound reading of the side panel from Gemini (the fallback model asked once when the
// primary fails), throttled by the cooldown and the phase budget.
#pragma once

#include <memory>
#include <string>

#include "core/plugin_api.hpp"

namespace zv::narrate {

// The user message sent with the screenshot (three lines).
std::string _user_message(const Record& kwargs);

// The Windows user-scope environment value; "" on every platform this build makes.
std::string _read_user_scope_env_safe(const std::string& name);

// `kwargs`: {agent, phase, workflow_name, last_dom_progress, last_dom_sources,
// last_dom_steps_n}. `done` gets the reading (with `_source` "vision" and `_model` the id that
// answered) or null, on the host's loop; `_M` moves only there. The key lookup, the crop and
// the requests run on threads of the plug-in's own. A cancelled call is done at once; a request
// still running runs on and its answer is dropped.
void narrate_panel(std::shared_ptr<plugin::Call> call, Record kwargs, plugin::DoneWith<Record> done);

}  // namespace zv::narrate
