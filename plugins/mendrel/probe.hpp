// The region probe: one read-only page script that lists the candidate controls of a page
// region as short accessibility records.
#pragma once

#include <memory>
#include <string>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

inline constexpr int _PROBE_CAP = 40;

// The five named regions (composer, menu, form, document, dialog) as region specs
// {scopeSel, scopeClimb, candSel}.
const Record& REGIONS();

// The page script: a function of the parameter object {scopeSel, scopeClimb, candSel, cap,
// includeHidden}, returning the elements' records in document order.
extern const char* const PROBE_REGION_JS;

// The parameter object for `region` (a REGIONS key or a spec record). Throws
// std::invalid_argument for an unknown key ("unknown probe region: 'x'"), another kind of
// value, or a scopeClimb or cap that is no integer.
Record probe_params(const Record& region);

// Evaluates the probe in the call's page. Region errors reach `done` before any page call; a
// page failure gives an empty list and one debug line, unless the host cancelled the call,
// whose error is passed on unchanged.
void probe_region(std::shared_ptr<plugin::MendrelCall> call, Record region,
                  plugin::DoneWith<Record> done);

}  // namespace zv::mendrel
