// What the host calls in the `narrate` plug-in, beside the registration point in
// core/plugin_api.hpp. The plug-in exports these functions with C linkage.
#pragma once

#include <cstddef>

extern "C" {

// Receives output bytes; may be called more than once, in order.
typedef void (*zv_bytes_sink)(void* ctx, const unsigned char* data, size_t len);

// The right-most `fraction` (0 to 1) of a PNG image: full height, from column
// max(0, floor(width * (1 - fraction))) to the right edge, re-encoded as PNG and handed to
// `sink`. Returns 0 when it wrote the crop; anything else means the caller keeps its image.
typedef int (*zv_narrate_crop_right_fraction_fn)(const unsigned char* png, size_t len,
                                                 double fraction, zv_bytes_sink sink, void* ctx);

// Opens a new phase budget: the phase's call count and its two skip counts go back to 0.
// Call on the host's loop.
typedef void (*zv_narrate_reset_phase_budget_fn)(void);

// The narration metrics as one JSON object of nine entries (calls_total, calls_this_phase,
// successes, failures, skipped_cooldown, skipped_budget, by_model, last_latency_ms,
// last_error), handed to `sink`. Call on the host's loop.
typedef void (*zv_narrate_get_metrics_fn)(zv_bytes_sink sink, void* ctx);

}  // extern "C"

#define ZV_NARRATE_CROP_RIGHT_FRACTION_SYMBOL "zv_narrate_crop_right_fraction"
#define ZV_NARRATE_RESET_PHASE_BUDGET_SYMBOL "zv_narrate_reset_phase_budget"
#define ZV_NARRATE_GET_METRICS_SYMBOL "zv_narrate_get_metrics"
// Optional: `void zv_narrate_set_log_sink(const zv::plugin::LogSink*)` routes every line of the
// plug-in's logger "narrate" to the sink (null restores the default: warnings to standard
// error, info nowhere).
#define ZV_NARRATE_LOG_SINK_SYMBOL "zv_narrate_set_log_sink"

// ---------------------------------------------------------------------------------------------
// The panel narration, in the asynchronous form of the `vision` table (core/plugin_api.hpp):
// the call's page gives the screenshot, the keyword arguments come as one record {agent,
// phase, workflow_name, last_dom_progress, last_dom_sources, last_dom_steps_n}, and `done`
// gets the narration record {narration, progress, steps, sections, sources_observed,
// phase_signal, confidence, ...} or null when there is nothing to say (no model key, within the
// cool-down, past the phase's budget, a failed call). The plug-in exports it as
// ZV_NARRATE_PANEL_SYMBOL; `done` is called exactly once, on the host's loop.
#include <memory>

#include "core/plugin_api.hpp"

namespace zv::plugin {
using NarratePanelFn = void (*)(std::shared_ptr<Call> call, Record kwargs, DoneWith<Record> done);
}  // namespace zv::plugin

#define ZV_NARRATE_PANEL_SYMBOL "zv_narrate_panel"
