// The narration plug-in's module state: the settings read once when the library is loaded, the
// process-wide metrics `_M`, the per-phase budget reset and the metrics snapshot.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/plugin_api.hpp"

namespace zv::narrate {

struct Settings {
  std::string GEMINI_MODEL_PRIMARY;   // the host's GEMINI_NARRATE
  std::string GEMINI_MODEL_FALLBACK;  // the host's GEMINI_NARRATE_FALLBACK
  double GEMINI_TIMEOUT_S = 8.0;      // GEMINI_NARRATE_TIMEOUT
  long long PHASE_BUDGET = 0;         // GEMINI_NARRATE_BUDGET; 80 with VX_VISION_NARRATE on
  double MIN_GAP_S = 30.0;            // GEMINI_NARRATE_MIN_GAP_S
  double PANEL_CROP_RIGHT_FRACTION = 0.45;  // GEMINI_NARRATE_CROP
  plugin::ResolveGeminiKeyFn resolve_gemini_api_key = nullptr;  // may be absent
  plugin::HttpRequestFn http_request = nullptr;
};

// Reads the settings from the environment and binds the host's functions; throws (naming the
// setting or function) when a numeric setting does not parse or the host lacks a model id or
// its HTTP client. Every call reads afresh and empties `_M`: the library's initialisation calls
// it once (`init_once`).
void load(const zv_plugin_host* host);
// `load` the first time only: a library opened again by another caller keeps its state.
void init_once(const zv_plugin_host* host);
// The settings of the last load; throws std::logic_error before the first.
std::shared_ptr<const Settings> settings();

// The process-wide narration metrics. Read and written on the host's loop only.
struct Metrics {
  long long calls_total = 0;
  long long calls_this_phase = 0;
  double last_call_ts = 0.0;
  long long successes = 0;
  long long failures = 0;
  long long skipped_cooldown = 0;
  long long skipped_budget = 0;
  std::vector<std::pair<std::string, long long>> by_model;  // in the order first seen
  double last_latency_ms = 0.0;
  std::string last_error;
};
extern Metrics _M;

// Opens a new phase budget: `calls_this_phase`, `skipped_cooldown`, `skipped_budget` to 0.
void reset_phase_budget();
// The nine entries of the snapshot (`last_call_ts` is not one of them); `by_model` a copy.
Record get_metrics();

}  // namespace zv::narrate
