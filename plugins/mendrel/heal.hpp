// The heal loop: re-finds a control by a stored or inferred selector strategy, presses it only
// when the toggle guard allows, checks the real outcome and records it in the overlay.
#pragma once

#include <functional>
#include <memory>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

// The page script: a function of {scopeSel, scopeClimb, by, value, doClick} giving
// {matched, clicked, ambiguous?, role?, text?}. Labels and texts compare in the probe's cut
// form (white space normalised, 80 UTF-16 units, lower case), so a strategy made from a probe
// finds its element.
extern const char* const _RESOLVE_CLICK_JS;

// The script's argument for `region` (a REGIONS key, a spec, or nothing: the whole document)
// and `strategy`. Throws for a scopeClimb that is no integer.
Record resolve_params(const Record& region, const Record& strategy, bool do_click);

// Resolves `strategy` in the region and clicks its one element when asked. A page failure
// gives an empty record and one debug line (the host's cancellation passes unchanged).
void resolve_and_click(std::shared_ptr<plugin::MendrelCall> call, Record region, Record strategy,
                       bool do_click, plugin::DoneWith<Record> done);

// One bounded heal attempt: {intent, tier, acted, healed, reason, fingerprint?, strategy?}.
// The overlay is written on a thread of the plug-in; the answer comes through `call->post`
// after it. An ordinary failure becomes reason "error:" and its message. A cancel of the call
// ends it at once: `done` fires once, with an error, and nothing after it reports.
void heal_once(std::shared_ptr<plugin::MendrelCall> call, plugin::HealArgs args,
               plugin::DoneWith<Record> done);

// Runs `job` on the plug-in's writer thread (one per process, in order).
void run_off_loop(std::function<void()> job);

}  // namespace zv::mendrel
