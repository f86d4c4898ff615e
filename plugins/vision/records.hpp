// The vision plug-in's vocabulary: what loading binds, its settings and constants, the verb set,
// the records of one screenshot and one proposed action, the budget exception, the tool and the
// system prompt sent with every model call, the value normalisers that turn the model's loosely
// typed answer into record fields, and the wiring-mode switch.
//
// Coordinates travel through the plug-in as 0-1 ratios of the page's CSS viewport; they become
// CSS pixels only right before a mouse action.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugin_api.hpp"

namespace zv::vision {

// --- what loading binds ------------------------------------------------------------------------

// Bound once by `load` (the plug-in's initialisation) and never changed afterwards. A client
// keeps the one it was built under.
struct Loaded {
  double DEFAULT_TIMEOUT_S = 20.0;
  std::string MODEL_SONNET;  // the light model: every client's default
  std::string MODEL_OPUS;    // the heavy model, for high-stakes calls
  // US dollars per million tokens, in the order built (light first, then heavy).
  std::vector<std::pair<std::string, double>> _COST_PER_MTOK_INPUT;
  std::vector<std::pair<std::string, double>> _COST_PER_MTOK_OUTPUT;
  plugin::ResolveApiKeyFn resolve_api_key = nullptr;  // may be absent
  plugin::HttpRequestFn http_request = nullptr;
  // The host's model-id functions, asked again at every `loaded()`.
  plugin::ModelIdFn light_model = nullptr;
  plugin::ModelIdFn heavy_model = nullptr;
};

// Binds the model identifiers and the HTTP client from the host's table and reads
// VX_VISION_TIMEOUT_S; a missing identifier or HTTP client fails with a text naming it. A new
// load replaces the bound values and forgets the process-wide client of the one before.
void load(const zv_plugin_host* host);
// The values of the last load, with the settings as they stand now: the host loads the env
// file after the plug-in opens, so VX_VISION_TIMEOUT_S and the two model ids are read again
// here (an id the host answers empty keeps the one before). Throws std::logic_error before
// the first load.
std::shared_ptr<const Loaded> loaded();

// The call time limit from the text of VX_VISION_TIMEOUT_S (unset: no value): 20.0 unless it
// is a number above 0.
double _timeout_setting(const char* text);

// --- settings and constants --------------------------------------------------------------------

inline constexpr double TRANSPORT_RETRY_DELAY_S = 1.5;
inline constexpr double LOW_CONFIDENCE_THRESHOLD = 0.6;
inline constexpr int DEFAULT_CALL_BUDGET = 50;
inline constexpr int ACT_MAX_STEPS_DEFAULT = 8;
inline constexpr double ACT_STEP_SETTLE_S = 1.0;
inline constexpr int ACT_MAX_WAIT_MS = 10000;
inline constexpr int ACT_REPEAT_LIMIT = 3;

// The eight verbs, in their order: five page actions, then three signals to the caller.
inline constexpr std::array<std::string_view, 8> ActionVerb = {
    "click", "type", "scroll", "key", "wait", "escalate_to_cua", "declare_success",
    "declare_failure"};

// --- records -----------------------------------------------------------------------------------

// One screenshot's viewport: CSS pixels, device pixel ratio, capture time (epoch seconds).
struct ImgMeta {
  int width_css;
  int height_css;
  double dpr;
  double captured_at;
};

// The typed result of one vision call (and the terminal result of an act loop). A value: where
// a field must differ, a changed copy is made.
struct ActionResult {
  std::string action;
  std::string reason;
  double confidence = 0.0;
  std::string next_expected_state;
  std::optional<double> x_ratio;
  std::optional<double> y_ratio;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<double> scroll_dy_ratio;
  std::optional<std::int64_t> duration_ms;
  bool low_confidence = false;
  std::string model_used;
  double latency_ms = 0.0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;

  // Every field, in order, absent ones as null.
  Record to_record() const;
};

// The client's per-run budget of model calls is used up: the step belongs to computer use.
class BudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Failures of reading a value, named by these types in failure reasons.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class OverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- the model's instructions ------------------------------------------------------------------

// The one tool of every vision call, in the Messages API's tool format.
const Record& _PROPOSE_ACTION_TOOL();
// The system prompt of every vision call.
extern const std::string _SYSTEM_PROMPT;

// --- wiring mode -------------------------------------------------------------------------------

// "off", "shadow", "tier2" or "tier3", from VX_VISION_TIER at every call ("act" is "tier2";
// unset or anything else is "off").
std::string is_vision_enabled();

// --- value normalisers -------------------------------------------------------------------------

// Absent (null) and "" give no value; any other value its plain text.
std::optional<std::string> _opt_str(const Record& v);
// A number, or a text in decimal notation; no value for anything else. Infinities and NaN pass.
std::optional<double> _opt_float(const Record& v);
// An integer, a real truncated toward zero, or a decimal-integer text; no value otherwise.
// An infinite real throws OverflowError.
std::optional<std::int64_t> _opt_int(const Record& v);
// A 0-1 ratio: a value above 1.5 is taken for pixels and divided by `dim` when that is known
// (above 0); then clamped to [0, 1]. No value when unreadable or not finite.
std::optional<double> _norm_ratio(const Record& v, std::optional<double> dim);
// Standard Base64 with padding, no line breaks.
std::string _b64(std::string_view data);

// --- texts -------------------------------------------------------------------------------------

// A value as plain text: a text unchanged, integers in decimal, reals in their shortest form,
// True/False/None, lists and mappings as one-line JSON.
std::string plain_text(const Record& v);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, size_t n);
// Reads a real in decimal notation, surrounding white space allowed; no value otherwise.
std::optional<double> parse_real(std::string_view text);

}  // namespace zv::vision
